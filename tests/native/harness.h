// Runs the installer's whole flow over the fake layer, in this process.
#ifndef NATIVE_HARNESS_H
#define NATIVE_HARNESS_H

#include <map>
#include <string>
#include <vector>

#include "fakewin/fakewin.h"

struct RunResult {
    int status = -1;
    std::vector<fake::Call> calls;
    std::vector<std::string> leftOpen;   // objects still open when it ended
};

// Runs RunInstallation() once in the scenario. Its call to exit() comes
// back here as the run's status; every object still open is then released,
// as the end of a process would.
RunResult RunInstaller(const fake::Scenario &scenario);

// Whether the run's end may leave the registry key to the end of the
// process, from how far the run got and how it ended, not from whether it
// closed the key: only a failure of the files inside the extraction (the
// patch file's opening tried, status 22, the view not the failure) ends the
// run there, without the key.
bool KeyLeftToProcessEnd(const RunResult &run);

// A fresh folder that stands for C:, removed by the destructor; the other
// drives lie inside it, as the fake layer places them.
struct DriveC {
    DriveC();
    ~DriveC();
    // Where a path of a drive (X:\...) lies on the host.
    std::string Host(const std::string &windowsPath) const;
    void Clear() const;
    std::string root;
};

std::string ReadHostFile(const std::string &hostPath);
void WriteHostFile(const std::string &hostPath, const std::string &bytes);
void MakeDirectories(const std::string &hostPath);

// Every folder and file under root: path -> mode and contents.
std::map<std::string, std::string> Snapshot(const std::string &root);

// The lines of a data file that are neither blank nor a comment;
// a file that cannot be read ends the process.
std::vector<std::string> DataLines(const std::string &file);

// A line's first word, and the text after it without the blanks around it.
void SplitFirstWord(const std::string &line, std::string *word, std::string *rest);

// A fact about the game: its registry key, value name and script path
// (game.txt), or the old script's placeholder (tests/old-script.txt); an
// unknown name ends the process.
const std::string &GameFact(const std::string &name);

// The placeholder for the game's own script, as tests/old-script.txt gives it.
std::string OldScript();

#endif
