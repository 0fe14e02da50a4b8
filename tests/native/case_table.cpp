#include "case_table.h"

#include "patch_file.h"

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

static const char TARGET_SUFFIX_TEXT[] = "\\maps\\subway.scr";
static const char OLD_SCRIPT_LINE[] = "; old subway.scr\r\n";
static std::vector<std::string> DataLines(const std::string &file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    EXPECT_TRUE(in.good()) << "cannot read " << file;
    for (std::string text; std::getline(in, text);)
        if (!text.empty() && text[0] != '#')
            lines.push_back(text);
    return lines;
}

std::vector<Case> ReadCases(const std::string &file)
{
    std::vector<Case> cases;
    for (const std::string &text : DataLines(file)) {
        std::istringstream fields(text);
        Case line;
        fields >> line.name >> line.where >> line.registry >> line.start >> line.own >>
            line.patch >> line.target >> line.display >> line.notices >> line.status >>
            line.stage >> line.fault;
        std::string extra;
        if (line.fault.empty() || (fields >> extra)) {
            ADD_FAILURE() << "bad case line: " << text;
            continue;
        }
        cases.push_back(line);
    }
    return cases;
}

std::string PayloadOf(const Case &line)
{
    std::string kind = line.patch.substr(line.patch.rfind('-') + 1);
    return kind == "random" || kind == "odd" || kind == "aligned" ? kind : "sample";
}

static std::vector<ExpectedCall> CallsOfLine(const std::string &stage)
{
    static std::map<std::string, std::vector<ExpectedCall>> stages;
    if (stages.empty()) {
        for (const std::string &text : DataLines(CALLS_FILE)) {
            std::istringstream words(text);
            std::string name, word;
            words >> name;
            std::vector<ExpectedCall> &calls = stages[name];
            while (words >> word) {
                if (islower((unsigned char)word[0])) {
                    EXPECT_TRUE(stages.count(word)) << "unknown line " << word;
                    calls.insert(calls.end(), stages[word].begin(), stages[word].end());
                    continue;
                }
                size_t colon = word.find(':');
                calls.push_back({word.substr(0, colon),
                                 colon == std::string::npos ? "" : word.substr(colon + 1)});
            }
        }
    }
    EXPECT_TRUE(stages.count(stage)) << "unknown stage " << stage;
    return stages[stage];
}

// The 64-bit view's key alone: a registry column of sz64:DIR.
static bool KeyIn64BitViewAlone(const Case &line)
{
    return line.registry.compare(0, 5, "sz64:") == 0;
}

std::vector<ExpectedCall> CallsOfRun(const Case &line)
{
    std::vector<ExpectedCall> calls;
    std::vector<std::string> parts = {line.start == "console" ? "own-console" : "console",
                                      "start"};
    if (KeyIn64BitViewAlone(line))
        parts.push_back("view64");
    parts.push_back(line.stage);
    for (const std::string &part : parts) {
        std::vector<ExpectedCall> more = CallsOfLine(part);
        calls.insert(calls.end(), more.begin(), more.end());
    }
    return calls;
}

static std::string Convert(const std::string &text, const char *to, const char *from)
{
    iconv_t convert = iconv_open(to, from);
    std::string out(text.size() * 4 + 4, '\0');
    char *in = const_cast<char *>(text.data());
    char *dest = &out[0];
    size_t inLeft = text.size(), outLeft = out.size();
    size_t done = iconv(convert, &in, &inLeft, &dest, &outLeft);
    iconv_close(convert);
    out.resize(out.size() - outLeft);
    return done == (size_t)-1 ? std::string() : out;
}

// A data line of two words and a text that may hold blanks.
struct TwoWordsAndText {
    std::string first, second, text;
};

static std::vector<TwoWordsAndText> TwoWordLines(const std::string &file)
{
    std::vector<TwoWordsAndText> rows;
    for (const std::string &line : DataLines(file)) {
        std::istringstream fields(line);
        TwoWordsAndText row;
        fields >> row.first >> row.second >> std::ws;
        std::getline(fields, row.text);
        while (!row.text.empty() && row.text.back() == ' ')
            row.text.pop_back();
        rows.push_back(row);
    }
    return rows;
}

// Notices by name: (text as UTF-8, caption rule).
static const std::map<std::string, std::pair<std::string, std::string>> &Notices()
{
    static std::map<std::string, std::pair<std::string, std::string>> notices;
    if (notices.empty())
        for (const TwoWordsAndText &row : TwoWordLines(NOTICES_FILE))
            notices[row.first] = {row.text, row.second};
    return notices;
}

std::string NoticeText(const std::string &name)
{
    auto found = Notices().find(name);
    EXPECT_NE(found, Notices().end()) << "unknown notice " << name;
    return found == Notices().end() ? "" : Convert(found->second.first, "CP1251", "UTF-8");
}

std::string FromCodePage1251(const std::string &bytes)
{
    return Convert(bytes, "UTF-8", "CP1251");
}

std::vector<std::pair<std::string, std::string>> ShownNotices(const std::vector<stub::Call> &calls)
{
    std::vector<std::pair<std::string, std::string>> shown;
    for (const stub::Call &call : calls) {
        if (call.function == "MessageBoxW")
            shown.push_back({call.strings[1], call.strings[2]});
        else if (call.function == "MessageBoxA")
            shown.push_back({FromCodePage1251(call.strings[1]), FromCodePage1251(call.strings[2])});
    }
    return shown;
}

// tests/folders.txt: kind -> name -> path; "-" stands for "".
static const std::map<std::string, std::map<std::string, std::string>> &Folders()
{
    static std::map<std::string, std::map<std::string, std::string>> folders;
    if (folders.empty())
        for (const TwoWordsAndText &row : TwoWordLines(FOLDERS_FILE))
            folders[row.first][row.second] = row.text == "-" ? "" : row.text;
    return folders;
}

static std::string Folder(const std::string &kind, const std::string &name)
{
    auto found = Folders().find(kind);
    if (found == Folders().end() || !found->second.count(name)) {
        ADD_FAILURE() << "unknown " << kind << " " << name;
        return "C:\\unknown";
    }
    return found->second.at(name);
}

// A directory of exactly length characters: root, then segments of up to
// 100 letters, none shorter than 2.
static std::string LongDir(size_t length, const std::string &root, const std::string &letter)
{
    std::string path = root;
    size_t characters = stub::Utf16(root).size();
    while (characters < length) {
        size_t remaining = length - characters - 1;
        size_t segment = remaining < 100 ? remaining : 100;
        if (remaining - segment > 0 && remaining - segment < 2)
            segment -= 2;
        path += "\\";
        for (size_t i = 0; i < segment; i++)
            path += letter;
        characters += 1 + segment;
    }
    return path;
}

static std::string InstallDir(const std::string &dirName)
{
    for (auto &entry : Folders().at("long")) {
        const std::string &prefix = entry.first;
        if (dirName.compare(0, prefix.size(), prefix) == 0 && dirName.size() > prefix.size() &&
            isdigit((unsigned char)dirName[prefix.size()])) {
            std::istringstream rootAndLetter(entry.second);
            std::string root, letter;
            rootAndLetter >> root >> letter;
            return LongDir(std::stoul(dirName.substr(prefix.size())), root, letter);
        }
    }
    return Folder("dir", dirName);
}

// The patch file of a line's patch column, or false if it names none.
static bool PatchBytes(const std::string &kind, const std::string &payload, std::string *patch)
{
    std::string sample = Image() + payload;
    std::string signedPatch = Signed(sample);
    size_t payloadEnd = IMAGE_LENGTH + payload.size();
    if (kind == "sample" || kind == "random" || kind == "odd" || kind == "held" ||
        kind == "self")
        *patch = sample;
    else if (kind == "bare")
        *patch = Image();
    else if (kind == "damaged")
        *patch = sample.substr(0, sample.size() - 1) + (char)(sample.back() ^ 0xFF);
    else if (kind == "extra")
        *patch = sample + "0123456789";
    else if (kind == "byte")
        *patch = payload.substr(payload.size() - 1);
    else if (kind == "short")
        *patch = payload.substr(1);
    else if (kind == "payload")
        *patch = payload;
    else if (kind == "empty")
        *patch = "";
    else if (kind == "signed" || kind == "signed-odd" || kind == "signed-aligned")
        *patch = signedPatch;
    else if (kind == "signed-flipped") {
        *patch = signedPatch;
        (*patch)[IMAGE_LENGTH + payload.size() / 2] ^= 0xFF;
    } else if (kind == "signed-appended")
        *patch = signedPatch + "0123456789";
    else if (kind == "signed-padding") {
        *patch = signedPatch;
        EXPECT_NE(payloadEnd % 8, 0u) << "a payload with no padding";
        (*patch)[payloadEnd] = 1;
    } else if (kind == "signed-cut")
        *patch = signedPatch.substr(0, signedPatch.size() - 16);
    else if (kind == "table-past-end")
        *patch = WithEntry(signedPatch, (uint32_t)signedPatch.size() + 8, TABLE_LENGTH);
    else if (kind == "table-in-image")
        *patch = WithEntry(signedPatch, 512, TABLE_LENGTH);
    else if (kind == "table-misaligned")
        *patch = WithEntry(sample, (uint32_t)sample.size(), TABLE_LENGTH) +
                 CertificateTable(TABLE_LENGTH);
    else if (kind == "table-too-small") {
        std::string padded = sample + std::string((8 - sample.size() % 8) % 8, '\0');
        *patch = WithEntry(padded, (uint32_t)padded.size(), 4) + std::string("\x04\0\0\0", 4);
    } else if (kind == "sections-past-end") {
        *patch = signedPatch;
        Put32(*patch, FIRST_SECTION_RAW_SIZE, 0x7FFFFFFF);
    } else if (kind == "section-table-past-end") {
        // The headers moved to the end of the file, where their one section
        // header runs 20 bytes past it.
        *patch = signedPatch;
        size_t headers = SECTION_TABLE - PE_HEADER;
        size_t moved = patch->size() - headers - 20;
        patch->replace(moved, headers, signedPatch.substr(PE_HEADER, headers));
        Put32(*patch, 0x3C, (uint32_t)moved);
    } else if (kind == "sections-wrap") {
        // Raw data whose offset and size add up past 4 GiB.
        *patch = signedPatch;
        Put32(*patch, FIRST_SECTION_RAW_SIZE, 0x2000);
        Put32(*patch, FIRST_SECTION_RAW_SIZE + 4, 0xFFFFF000u);
    } else if (kind == "signed-long-padding") {
        // Eight more zeros than the boundary needs, the table still aligned.
        *patch = Signed(sample + std::string(8, '\0'));
    } else if (kind == "table-size-zero") {
        // An entry with an offset and no size is no table at all.
        *patch = WithEntry(sample, 8, 0);
    } else if (kind == "optional-header-past-end") {
        *patch = signedPatch;
        EXPECT_LT(patch->size(), OPTIONAL_HEADER + 0xFFFF) << "the patch holds the header";
        Put16(*patch, PE_HEADER + 20, 0xFFFF);
    } else if (kind == "headers-past-end") {
        *patch = signedPatch;
        Put32(*patch, HEADERS_SIZE, 0xFFFFFFF0u);
    } else if (kind == "no-certificate-entry") {
        // Entry 4 is past the directories the header counts: not read.
        *patch = WithEntry(sample, 8, 8);
        Put32(*patch, DIRECTORY_COUNT, 4);
    } else
        return kind == "missing" || kind == "deep";
    return true;
}

static stub::Fault ParseFault(const std::string &column)
{
    stub::Fault fault;
    std::string name = column.substr(0, column.find('='));
    size_t hash = name.find('#');
    fault.function = name.substr(0, hash);
    if (hash != std::string::npos)
        fault.nth = std::stoi(name.substr(hash + 1));
    if (column.find('=') != std::string::npos) {
        std::string value = column.substr(column.find('=') + 1);
        if (value == "short")
            fault.shortBy = 1;
        else if (value == "absent")
            fault.absent = true;
        else
            fault.error = (DWORD)std::stoul(value);
    }
    return fault;
}

static std::string Collapse(std::string path)
{
    for (size_t at; (at = path.find("//")) != std::string::npos;)
        path.erase(at, 1);
    return path;
}

static std::string OldScript()
{
    std::string old;
    for (int i = 0; i < 3000; i++)
        old += OLD_SCRIPT_LINE;
    return old;
}

// One registry view's key as a registry column gives it (none, key,
// sz:DIR, ...): whether it exists, its value, the directory's name.
static bool StageKey(const Case &line, const std::string &spec, std::vector<stub::RegValue> *values,
                     std::string *dirName)
{
    std::string kind = spec.substr(0, spec.find(':'));
    *dirName = spec.find(':') == std::string::npos ? "" : spec.substr(kind.size() + 1);
    stub::RegValue value;
    value.name = "VELDORDIR";
    std::string text = stub::Utf16Bytes(dirName->empty() ? "" : InstallDir(*dirName));
    std::string nul(2, '\0');
    if (kind == "sz" || kind == "sznul" || kind == "szodd") {
        value.type = 1;
        // Stored without its NUL, or with a stray byte after the last letter.
        value.data = kind == "sz" ? text + nul : kind == "sznul" ? text : text + "A";
    } else if (kind == "expand") {
        value.type = 2;
        value.data = text + nul;
    } else if (kind == "multi") {
        value.type = 7;
        value.data = text + nul + nul;
    } else if (kind == "dword") {
        value.type = 4;
        value.data = std::string("\x01\0\0\0", 4);
    } else if (kind != "none" && kind != "key") {
        ADD_FAILURE() << "unknown registry value " << line.registry;
    }
    if (kind != "none" && kind != "key")
        values->push_back(value);
    return kind != "none";
}

Staged StageCase(const Case &line, const DriveC &drive, const std::string &payload)
{
    Staged staged;
    stub::Scenario &scenario = staged.scenario;
    scenario.driveC = drive.root;
    scenario.currentDirectory = "C:\\";
    EXPECT_TRUE(line.start == "plain" || line.start == "console")
        << "the stand-in starts the patch with a console of its own or a shared one only";
    scenario.consoleProcesses = line.start == "console" ? 1 : 2;

    // The 32-bit view's key, then after a "+" the 64-bit view's (sz64:DIR).
    std::string view32 = line.registry, view64;
    if (view32.find('+') != std::string::npos) {
        view64 = view32.substr(view32.find('+') + 1);
        view32 = view32.substr(0, view32.find('+'));
    } else if (KeyIn64BitViewAlone(line)) {
        view64 = view32;
        view32 = "none";
    }
    scenario.keyPath = "Software\\Zarvek INC.";
    std::string dirName, otherDirName;
    scenario.keyExists = StageKey(line, view32, &scenario.values, &dirName);
    if (!view64.empty()) {
        EXPECT_EQ(view64.compare(0, 5, "sz64:"), 0) << "the 64-bit view holds sz64:DIR";
        view64.replace(0, 4, "sz");
        scenario.keyExists64 = StageKey(line, view64, &scenario.values64, &otherDirName);
    }
    // The 32-bit view's key decides alone; the other game stays as it is.
    if (!scenario.keyExists)
        std::swap(dirName, otherDirName);
    if (!otherDirName.empty()) {
        std::string other = InstallDir(otherDirName);
        MakeDirectories(drive.Host(other + "\\maps"));
        WriteHostFile(drive.Host(other + TARGET_SUFFIX_TEXT), OldScript());
    }
    staged.directory = dirName.empty() ? "" : InstallDir(dirName);
    const std::string &directory = staged.directory;
    staged.target = directory + TARGET_SUFFIX_TEXT;
    // Where the game lies: where the value leads from the folder the patch
    // is started from.
    std::string game = directory;
    if (Folders().count("from") && Folders().at("from").count(dirName)) {
        std::istringstream startAndGame(Folder("from", dirName));
        startAndGame >> scenario.currentDirectory >> game;
    }
    std::replace(game.begin(), game.end(), '/', '\\');
    while (!game.empty() && game.back() == '\\')
        game.pop_back();
    if (game.compare(0, 2, "C:") == 0) {
        staged.targetHost = drive.Host(game + TARGET_SUFFIX_TEXT);
        staged.targetKey = Collapse(staged.targetHost.substr(drive.root.size()));
    }

    if (!game.empty()) {
        MakeDirectories(drive.Host(game));
        if (line.target != "nomaps")
            MakeDirectories(drive.Host(game + "\\maps"));
        if (line.target == "folder")
            MakeDirectories(staged.targetHost);
        else if (line.target != "absent" && line.target != "nomaps")
            WriteHostFile(staged.targetHost, OldScript());
        if (line.target == "readonly" || line.target == "heldshared")
            chmod(staged.targetHost.c_str(), 0444);
        if (line.target == "taken") {
            // Left by an earlier run that had the same process id.
            char name[16];
            snprintf(name, sizeof(name), "~%08x0.tmp", (unsigned)scenario.processId);
            WriteHostFile(drive.Host(game + "\\maps\\" + name), "another run's");
        }
    }
    if (Folders().count("beside") && Folders().at("beside").count(dirName)) {
        std::string beside = Folder("beside", dirName);
        MakeDirectories(drive.Host(beside + "\\maps"));
        WriteHostFile(drive.Host(beside + TARGET_SUFFIX_TEXT), OldScript());
    }
    if (line.target == "held")
        scenario.holds.push_back({staged.target, 0x80000000u | 0x40000000u, 0});
    else if (line.target == "shared")
        scenario.holds.push_back({staged.target, 0x80000000u | 0x40000000u, 1 | 2});
    else if (line.target == "readshared")
        scenario.holds.push_back({staged.target, 0x80000000u, 1});
    else if (line.target == "heldshared")
        scenario.holds.push_back({staged.target, 0x80000000u, 1 | 2});
    else if (line.target == "helddelete")
        scenario.holds.push_back({staged.target, 0x80000000u, 1 | 2 | 4});
    else if (line.target != "old" && line.target != "readonly" && line.target != "absent" &&
             line.target != "nomaps" && line.target != "folder" && line.target != "heldshared" &&
             line.target != "helddelete" && line.target != "taken")
        ADD_FAILURE() << "unknown target " << line.target;

    std::string own = Folder("own", line.own);
    MakeDirectories(drive.Host(own.substr(0, own.rfind('\\'))));
    if (!PatchBytes(line.patch, payload, &staged.patch))
        ADD_FAILURE() << "unknown patch " << line.patch;
    if (line.patch == "deep")
        own = own.substr(0, own.rfind('\\')) + "\\" + std::string(300, 'p') + ".exe";
    if (line.patch == "self")
        own = staged.target;
    if (line.patch != "missing" && line.patch != "deep")
        WriteHostFile(drive.Host(own), staged.patch);
    if (Folders().count("beside") && Folders().at("beside").count(line.own)) {
        // Another patch, of another payload, where the look-alike leads.
        std::string beside = Folder("beside", line.own);
        MakeDirectories(drive.Host(beside.substr(0, beside.rfind('\\'))));
        WriteHostFile(drive.Host(beside), Image() + std::string(payload.rbegin(), payload.rend()));
    }
    if (line.patch == "held")
        scenario.holds.push_back({own, 0x40000000u, 1});
    scenario.modulePath = own;

    if (line.display == "no")
        scenario.messageBoxResult = 0;
    else if (line.display != "yes")
        ADD_FAILURE() << "unknown display " << line.display;
    if (line.fault != "-")
        scenario.faults.push_back(ParseFault(line.fault));
    return staged;
}

// The fixed arguments of the calls that have them, and the handles passed
// between the calls.
struct Handles {
    std::map<std::string, uint64_t> byRole;
    uint64_t size = 0;
    std::string newPath;     // the new script's
    uint64_t attributes = 0; // the target's, as first read
    bool restore = false;    // the rename failed: they are put back
    int attempts = 0;        // new files tried so far
    int opens = 0;           // RegOpenKeyExA calls so far
    uint64_t firstOpen = 0;  // and the first one's result
};

static void CheckArguments(const stub::Call &call, const std::string &role, const Staged &staged,
                           const Handles &handles, const std::string &payload)
{
    const std::vector<uint64_t> &a = call.args;
    const std::string &name = call.function;
    const std::string &own = staged.scenario.modulePath;
    auto handle = [&](const char *role) {
        auto found = handles.byRole.find(role);
        return found == handles.byRole.end() ? ~0ull : found->second;
    };
    SCOPED_TRACE(name);
    if (name == "SetDefaultDllDirectories") {
        EXPECT_EQ(a[0], 0x800u);
    } else if (name == "RegOpenKeyExA") {
        // The 32-bit view, then (only after the key was not found there)
        // the 64-bit one.
        EXPECT_EQ(a[0], 0xFFFFFFFF80000002u);
        EXPECT_EQ(call.strings[1], "Software\\Zarvek INC.");
        EXPECT_EQ(a[2], 0u);
        EXPECT_EQ(a[3], handles.opens == 0 ? 0x20019u : 0x20119u);
        if (handles.opens == 1)
            EXPECT_EQ(handles.firstOpen, (uint64_t)ERROR_FILE_NOT_FOUND);
    } else if (name == "GetConsoleProcessList") {
        EXPECT_NE(a[0], 0u);
        EXPECT_GE(a[1], 1u);
    } else if (name == "RegQueryValueExW") {
        EXPECT_EQ(a[0], handle("key"));
        EXPECT_EQ(call.strings[1], "VELDORDIR");
        EXPECT_EQ(a[2], 0u);
        EXPECT_NE(a[3], 0u);
        EXPECT_NE(a[4], 0u);
        EXPECT_EQ(a[6], 256u * 2);
    } else if (name == "GetModuleFileNameW") {
        EXPECT_EQ(a[0], 0u);
        EXPECT_EQ(a[2], 260u);
    } else if (name == "CreateFileW" && role == "source") {
        EXPECT_EQ(call.strings[0], own);
        EXPECT_EQ(std::vector<uint64_t>(a.begin() + 1, a.end()),
                  (std::vector<uint64_t>{0x80000000u, 1, 0, 3, 0x10000000u, 0}));
    } else if (name == "GetFileSize") {
        EXPECT_EQ(a, (std::vector<uint64_t>{handle("source"), 0}));
    } else if (name == "CreateFileMappingA") {
        EXPECT_EQ(a, (std::vector<uint64_t>{handle("source"), 0, 2, 0, handles.size, 0}));
    } else if (name == "MapViewOfFile") {
        EXPECT_EQ(a, (std::vector<uint64_t>{handle("mapping"), 4, 0, 0, 0}));
    } else if (name == "GetFileAttributesW") {
        EXPECT_EQ(call.strings[0], staged.target);
    } else if (name == "SetFileAttributesW") {
        // Normal before the rename; after a failed one, as they were.
        EXPECT_EQ(call.strings[0], staged.target);
        EXPECT_EQ(a[1], handles.restore ? handles.attributes : 0x80u);
    } else if (name == "CreateFileW") {
        // Beside the target, a name of this process's own, never opening
        // a file that exists.
        // Each name taken moves to the next attempt digit.
        char name[16];
        snprintf(name, sizeof(name), "~%08x%d.tmp", (unsigned)staged.scenario.processId,
                 handles.attempts);
        EXPECT_EQ(call.strings[0],
                  staged.target.substr(0, staged.target.find_last_of("\\/") + 1) + name);
        EXPECT_EQ(std::vector<uint64_t>(a.begin() + 1, a.end()),
                  (std::vector<uint64_t>{0x40000000u, 0, 0, 1, 0x80u, 0}));
    } else if (name == "FlushFileBuffers") {
        EXPECT_EQ(a[0], handle("new"));
    } else if (name == "MoveFileExW") {
        EXPECT_EQ(call.strings[0], handles.newPath);
        EXPECT_EQ(call.strings[1], staged.target);
        EXPECT_EQ(a[2], 9u);
    } else if (name == "DeleteFileW") {
        EXPECT_EQ(call.strings[0], handles.newPath);
    } else if (name == "WriteFile") {
        // Straight from the view, where the payload lies in the file.
        EXPECT_EQ(a[0], handle("new"));
        EXPECT_EQ(a[1], handle("view") + staged.patch.rfind(payload));
        EXPECT_EQ(a[2], payload.size());
        EXPECT_NE(a[3], 0u);
        EXPECT_EQ(a[4], 0u);
    } else if (name == "MultiByteToWideChar") {
        // From Windows-1251, refusing a byte it does not define, the whole
        // text with its NUL.
        EXPECT_EQ(a[0], 1251u);
        EXPECT_EQ(a[1], 8u);
        EXPECT_EQ(a[3], ~0ull);
        EXPECT_NE(a[4], 0u);
        EXPECT_GT((int64_t)a[5], 0);
    } else if (name == "MessageBoxA" || name == "MessageBoxW") {
        EXPECT_EQ(a[0], 0u);
        EXPECT_EQ(a[3], 0u);
    }
}

void CheckRun(const Case &line, const Staged &staged, const RunResult &run,
              const std::map<std::string, std::string> &before,
              const std::map<std::string, std::string> &after, const std::string &payload)
{
    EXPECT_EQ(run.status, std::stoi(line.status));

    // A function the system lacks is never called.
    std::vector<ExpectedCall> expected;
    for (const ExpectedCall &call : CallsOfRun(line))
        if (!(staged.scenario.faults.size() && staged.scenario.faults[0].absent &&
              staged.scenario.faults[0].function == call.function))
            expected.push_back(call);
    std::vector<std::string> names, expectedNames;
    for (const stub::Call &call : run.calls)
        names.push_back(call.function);
    for (const ExpectedCall &call : expected)
        expectedNames.push_back(call.function);
    EXPECT_EQ(names, expectedNames);
    if (names != expectedNames)
        return;

    Handles handles;
    std::vector<std::pair<uint64_t, uint64_t>> policies;
    for (size_t i = 0; i < run.calls.size(); i++) {
        const stub::Call &call = run.calls[i];
        const std::string &role = expected[i].role;
        CheckArguments(call, role, staged, handles, payload);
        bool release = call.function == "CloseHandle" || call.function == "UnmapViewOfFile" ||
                       call.function == "RegCloseKey";
        if (release) {
            // A release that fails without a fault behind it released
            // something that was not open.
            EXPECT_EQ(call.args[0], handles.byRole[role]) << call.function << " of the " << role;
            EXPECT_TRUE(call.injected ||
                        call.result == (call.function == "RegCloseKey" ? 0u : 1u))
                << "release of " << call.args[0] << " failed";
        } else if (!role.empty()) {
            handles.byRole[role] = call.function == "RegOpenKeyExA" ? call.outCount : call.result;
        }
        if (call.function == "GetFileSize")
            handles.size = call.result;
        if (call.function == "GetFileAttributesW")
            handles.attributes = call.result;
        if (call.function == "CreateFileW" && role != "source") {
            handles.newPath = call.strings[0];
            handles.attempts++;
        }
        if (call.function == "MoveFileExW")
            handles.restore = call.result == 0;
        if (call.function == "RegOpenKeyExA" && handles.opens++ == 0)
            handles.firstOpen = call.result;
        if (call.function == "SetProcessMitigationPolicy") {
            EXPECT_EQ(call.args[2], 4u);
            policies.push_back({call.args[0], call.outCount});
        }
    }
    // Redirection trust, image load and extension point policies, each
    // with its flags word.
    if (!policies.empty())
        EXPECT_EQ(policies, (std::vector<std::pair<uint64_t, uint64_t>>{{16, 1}, {10, 7}, {6, 1}}));

    // The notices as the wide message box was handed them, letter for
    // letter, whether or not they could be shown; a path caption whole.
    const std::string &own = staged.scenario.modulePath;
    std::string ownCaption = own.size() < 260 ? own : own.substr(0, 259);
    if (line.fault.compare(0, 18, "GetModuleFileNameW") == 0)
        ownCaption = "";
    std::vector<std::pair<std::string, std::string>> notices;
    std::istringstream names_(line.notices);
    for (std::string notice; std::getline(names_, notice, ',');) {
        std::string caption = Notices().count(notice) ? Notices().at(notice).second : "";
        caption = caption == "<own>" ? ownCaption : caption == "<target>" ? staged.target : caption;
        notices.push_back({FromCodePage1251(NoticeText(notice)), caption});
    }
    EXPECT_EQ(ShownNotices(run.calls), notices);

    // A run that returns has released everything; one that ends the process
    // leaves the key open, and the patch file too if it had mapped it.
    std::vector<std::string> leftOpen;
    if (run.exited) {
        leftOpen.push_back("key Software\\Zarvek INC.");
        if (line.stage == "create")
            leftOpen.insert(leftOpen.end(),
                            {"file " + own, "mapping of " + own, "view of " + own});
    }
    std::sort(leftOpen.begin(), leftOpen.end());
    std::vector<std::string> open = run.leftOpen;
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, leftOpen);

    // Only a run that succeeded changes a file: the target alone, which
    // then holds the payload. A failed one leaves no file behind.
    std::map<std::string, std::string> unchanged = before, now = after;
    if (run.status == 0) {
        std::string written = ReadHostFile(staged.targetHost);
        EXPECT_TRUE(written == payload) << "the target is " << written.size()
                                        << " bytes, expected " << payload.size();
        struct stat info;
        EXPECT_EQ(stat(staged.targetHost.c_str(), &info), 0);
        EXPECT_TRUE(info.st_mode & S_IWUSR) << "the target is still read-only";
        unchanged.erase(staged.targetKey);
        now.erase(staged.targetKey);
    }
    for (auto &entry : now)
        EXPECT_TRUE(unchanged.count(entry.first) && unchanged[entry.first] == entry.second)
            << "created or changed: " << entry.first;
    for (auto &entry : unchanged)
        EXPECT_TRUE(now.count(entry.first)) << "removed: " << entry.first;
}
