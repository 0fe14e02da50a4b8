#include "harness.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "install.h"

// The link wraps exit(): while a run is active it jumps back to the run's
// start instead of ending the test process. Outside a run (the test
// framework, the fuzzer) it is the real exit.
static jmp_buf exitJump;
static bool runActive;
static int exitStatus;

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (!runActive)
        __real_exit(status);
    runActive = false;
    exitStatus = status;
    longjmp(exitJump, 1);
}

RunResult RunInstaller(const fake::Scenario &scenario)
{
    RunResult result;
    fake::Begin(scenario);
    runActive = true;
    // Every run ends through exit(), which comes back here.
    if (setjmp(exitJump) == 0)
        RunInstallation();
    result.status = exitStatus;
    result.calls = fake::Calls();
    result.leftOpen = fake::OpenObjects();
    fake::EndProcess();
    return result;
}

bool KeyLeftToProcessEnd(const RunResult &run)
{
    bool opened = false, extracting = false, noView = false;
    for (const fake::Call &call : run.calls) {
        opened |= call.function == "RegOpenKeyExA" && call.result == 0;
        // The patch file's opening is the run's first CreateFileW.
        extracting |= call.function == "CreateFileW";
        noView |= call.function == "MapViewOfFile" && call.result == 0;
    }
    return opened && extracting && run.status == 22 && !noView;
}

DriveC::DriveC()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fakewin-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        abort();
    root = std::string(name.data()) + "/C";
    mkdir(root.c_str(), 0755);
}

DriveC::~DriveC()
{
    std::error_code ignored;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root.substr(0, root.size() - 2), ignored);
}

std::string DriveC::Host(const std::string &windowsPath) const
{
    std::string host = root;
    char letter = (char)toupper((unsigned char)windowsPath[0]);
    if (letter != 'C')
        host += std::string("/") + letter + ":";
    for (char c : windowsPath.substr(2))
        host += c == '\\' ? '/' : c;
    return host;
}

void DriveC::Clear() const
{
    for (auto &entry : std::filesystem::directory_iterator(root))
        std::filesystem::remove_all(entry.path());
}

std::string ReadHostFile(const std::string &hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteHostFile(const std::string &hostPath, const std::string &bytes)
{
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

void MakeDirectories(const std::string &hostPath)
{
    std::filesystem::create_directories(hostPath);
}

std::map<std::string, std::string> Snapshot(const std::string &root)
{
    std::map<std::string, std::string> entries;
    for (auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat info;
        std::string path = entry.path().string();
        lstat(path.c_str(), &info);
        std::string state = std::to_string(info.st_mode) + " ";
        if (S_ISREG(info.st_mode))
            state += ReadHostFile(path);
        entries[path.substr(root.size())] = state;
    }
    return entries;
}

std::vector<std::string> DataLines(const std::string &file)
{
    std::ifstream in(file);
    if (!in.good()) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        abort();
    }
    std::vector<std::string> lines;
    for (std::string text; std::getline(in, text);)
        if (!text.empty() && text[0] != '#')
            lines.push_back(text);
    return lines;
}

void SplitFirstWord(const std::string &line, std::string *word, std::string *rest)
{
    std::istringstream fields(line);
    fields >> *word >> std::ws;
    std::getline(fields, *rest);
    while (!rest->empty() && rest->back() == ' ')
        rest->pop_back();
}

const std::string &GameFact(const std::string &name)
{
    static std::map<std::string, std::string> facts;
    if (facts.empty()) {
        for (const char *file : {GAME_FILE, OLD_SCRIPT_FILE}) {
            for (const std::string &line : DataLines(file)) {
                std::string fact, text;
                SplitFirstWord(line, &fact, &text);
                facts[fact] = text;
            }
        }
    }
    auto found = facts.find(name);
    if (found == facts.end()) {
        fprintf(stderr, "no game fact %s in %s or %s\n", name.c_str(), GAME_FILE,
                OLD_SCRIPT_FILE);
        abort();
    }
    return found->second;
}

std::string OldScript()
{
    std::string old;
    for (int i = std::stoi(GameFact("old-lines")); i > 0; i--)
        old += GameFact("old-script") + "\r\n";
    return old;
}
