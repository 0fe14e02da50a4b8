#include "case_table.h"

#include "patch_file.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

const std::vector<CaseColumn> &CaseColumns()
{
    static const std::vector<CaseColumn> columns = {
        {"name", &Case::name},     {"where", &Case::where},     {"registry", &Case::registry},
        {"start", &Case::start},   {"own", &Case::own},         {"patch", &Case::patch},
        {"target", &Case::target}, {"display", &Case::display}, {"notices", &Case::notices},
        {"stage", &Case::stage},   {"fault", &Case::fault},
    };
    return columns;
}

std::vector<Case> ReadCases(const std::string &file)
{
    std::vector<Case> cases;
    for (const std::string &text : DataLines(file)) {
        std::istringstream fields(text);
        Case line;
        for (const CaseColumn &column : CaseColumns())
            fields >> line.*column.field;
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

// A line of tests/calls.txt, its words spelled out: WORD*N and
// WORD*MIN-MAX repeat a call or a line of calls.
static std::vector<Repeated> CallsOfLine(const std::string &stage)
{
    static std::map<std::string, std::vector<Repeated>> stages;
    if (stages.empty()) {
        for (const std::string &text : DataLines(CALLS_FILE)) {
            std::istringstream words(text);
            std::string name, word;
            words >> name;
            std::vector<Repeated> &line = stages[name];
            while (words >> word) {
                Repeated repeated;
                size_t star = word.find('*');
                if (star != std::string::npos) {
                    std::string count = word.substr(star + 1);
                    size_t dash = count.find('-');
                    repeated.min = std::stoi(count.substr(0, dash));
                    repeated.max = dash == std::string::npos ? repeated.min
                                                             : std::stoi(count.substr(dash + 1));
                    word = word.substr(0, star);
                }
                if (islower((unsigned char)word[0])) {
                    EXPECT_TRUE(stages.count(word)) << "unknown line " << word;
                    for (const Repeated &part : stages[word]) {
                        if (star == std::string::npos) {
                            line.push_back(part);
                            continue;
                        }
                        EXPECT_TRUE(part.min == 1 && part.max == 1)
                            << "a repeat inside the repeated line " << word;
                        repeated.calls.insert(repeated.calls.end(), part.calls.begin(),
                                              part.calls.end());
                    }
                    if (star == std::string::npos)
                        continue;
                } else {
                    size_t colon = word.find(':');
                    repeated.calls.push_back(
                        {word.substr(0, colon),
                         colon == std::string::npos ? "" : word.substr(colon + 1)});
                }
                line.push_back(repeated);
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

// Whether made holds calls' functions from at on.
static bool MadeAt(const std::vector<std::string> &made, size_t at,
                   const std::vector<ExpectedCall> &calls)
{
    if (made.size() < at + calls.size())
        return false;
    for (size_t i = 0; i < calls.size(); i++)
        if (made[at + i] != calls[i].function)
            return false;
    return true;
}

std::vector<Repeated> RepeatsOfRun(const Case &line)
{
    std::vector<Repeated> repeats;
    std::vector<std::string> parts = {line.start == "console" ? "own-console" : "console",
                                      "start"};
    if (KeyIn64BitViewAlone(line))
        parts.push_back("view64");
    parts.push_back(line.stage);
    for (const std::string &part : parts) {
        std::vector<Repeated> more = CallsOfLine(part);
        repeats.insert(repeats.end(), more.begin(), more.end());
    }
    return repeats;
}

std::vector<ExpectedCall> CallsOfRun(const Case &line, const std::vector<std::string> &made)
{
    // A range takes as many repeats as the run made there, within it.
    std::vector<ExpectedCall> calls;
    size_t at = 0;
    for (const Repeated &repeated : RepeatsOfRun(line)) {
        int times = repeated.min;
        if (repeated.max > repeated.min) {
            times = 0;
            while (times < repeated.max &&
                   MadeAt(made, at + times * repeated.calls.size(), repeated.calls))
                times++;
            times = std::max(times, repeated.min);
        }
        for (int i = 0; i < times; i++)
            calls.insert(calls.end(), repeated.calls.begin(), repeated.calls.end());
        at += times * repeated.calls.size();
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
        TwoWordsAndText row;
        std::string rest;
        SplitFirstWord(line, &row.first, &rest);
        SplitFirstWord(rest, &row.second, &row.text);
        rows.push_back(row);
    }
    return rows;
}

// A notice of notices.txt: its exit status, its caption rule and its text
// as UTF-8.
struct Notice {
    int status;
    std::string caption, text;
};

// Notices by name.
static const std::map<std::string, Notice> &Notices()
{
    static std::map<std::string, Notice> notices;
    if (notices.empty())
        for (const std::string &line : DataLines(NOTICES_FILE)) {
            std::string name, status, rest;
            SplitFirstWord(line, &name, &rest);
            SplitFirstWord(rest, &status, &rest);
            Notice notice;
            notice.status = std::stoi(status);
            SplitFirstWord(rest, &notice.caption, &notice.text);
            notices[name] = notice;
        }
    return notices;
}

static const Notice *FindNotice(const std::string &name)
{
    auto found = Notices().find(name);
    EXPECT_NE(found, Notices().end()) << "unknown notice " << name;
    return found == Notices().end() ? nullptr : &found->second;
}

std::string NoticeText(const std::string &name)
{
    const Notice *notice = FindNotice(name);
    return notice ? Convert(notice->text, "CP1251", "UTF-8") : "";
}

std::string FromCodePage1251(const std::string &bytes)
{
    return Convert(bytes, "UTF-8", "CP1251");
}

std::vector<std::pair<std::string, std::string>> ShownNotices(const std::vector<fake::Call> &calls)
{
    std::vector<std::pair<std::string, std::string>> shown;
    for (const fake::Call &call : calls) {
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

std::string LongDir(size_t length, const std::string &root, const std::string &letter)
{
    std::string path = root;
    size_t characters = fake::Utf16(root).size();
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

std::string InstallDir(const std::string &dirName)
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

// A patch column's bytes, from the payload: each byte kind's maker.
using PatchMaker = std::string (*)(const std::string &payload);

static std::string Sample(const std::string &payload)
{
    return Image() + payload;
}

static std::string SignedSample(const std::string &payload)
{
    return Signed(Sample(payload));
}

static std::string Changed(std::string patch, size_t offset, char mask)
{
    patch[offset] ^= mask;
    return patch;
}

static std::string With32(std::string patch, size_t offset, uint32_t value)
{
    Put32(patch, offset, value);
    return patch;
}

static const std::map<std::string, PatchMaker> PATCH_KINDS = {
    {"sample", Sample},
    {"random", Sample},
    {"odd", Sample},
    {"bare", [](const std::string &) { return Image(); }},
    {"damaged",
     [](const std::string &p) { return Changed(Sample(p), Sample(p).size() - 1, (char)0xFF); }},
    {"extra", [](const std::string &p) { return Sample(p) + "0123456789"; }},
    {"byte", [](const std::string &p) { return p.substr(p.size() - 1); }},
    {"short", [](const std::string &p) { return p.substr(1); }},
    {"payload", [](const std::string &p) { return p; }},
    {"empty", [](const std::string &) { return std::string(); }},
    {"signed", SignedSample},
    {"signed-odd", SignedSample},
    {"signed-aligned", SignedSample},
    {"signed-flipped",
     [](const std::string &p) { return Changed(SignedSample(p), IMAGE_LENGTH + p.size() / 2,
                                               (char)0xFF); }},
    {"signed-appended", [](const std::string &p) { return SignedSample(p) + "0123456789"; }},
    {"signed-padding",
     [](const std::string &p) {
         size_t payloadEnd = IMAGE_LENGTH + p.size();
         EXPECT_NE(payloadEnd % 8, 0u) << "a payload with no padding";
         return Changed(SignedSample(p), payloadEnd, 1);
     }},
    {"signed-cut",
     [](const std::string &p) {
         std::string patch = SignedSample(p);
         return patch.substr(0, patch.size() - 16);
     }},
    {"table-past-end",
     [](const std::string &p) {
         std::string patch = SignedSample(p);
         return WithEntry(patch, (uint32_t)patch.size() + 8, TABLE_LENGTH);
     }},
    {"table-in-image",
     [](const std::string &p) { return WithEntry(SignedSample(p), 512, TABLE_LENGTH); }},
    {"table-misaligned",
     [](const std::string &p) {
         return WithEntry(Sample(p), (uint32_t)Sample(p).size(), TABLE_LENGTH) +
                CertificateTable(TABLE_LENGTH);
     }},
    {"table-too-small",
     [](const std::string &p) {
         std::string padded = Sample(p) + std::string((8 - Sample(p).size() % 8) % 8, '\0');
         return WithEntry(padded, (uint32_t)padded.size(), 4) + std::string("\x04\0\0\0", 4);
     }},
    {"sections-past-end",
     [](const std::string &p) { return With32(SignedSample(p), FIRST_SECTION_RAW_SIZE,
                                              0x7FFFFFFF); }},
    // The headers moved to the end of the file, where their one section
    // header runs 20 bytes past it.
    {"section-table-past-end",
     [](const std::string &p) {
         std::string patch = SignedSample(p);
         size_t headers = SECTION_TABLE - PE_HEADER;
         size_t moved = patch.size() - headers - 20;
         patch.replace(moved, headers, patch.substr(PE_HEADER, headers));
         return With32(patch, 0x3C, (uint32_t)moved);
     }},
    // Raw data whose offset and size add up past 4 GiB.
    {"sections-wrap",
     [](const std::string &p) {
         std::string patch = With32(SignedSample(p), FIRST_SECTION_RAW_SIZE, 0x2000);
         return With32(patch, FIRST_SECTION_RAW_SIZE + 4, 0xFFFFF000u);
     }},
    // Eight more zeros than the boundary needs, the table still aligned.
    {"signed-long-padding",
     [](const std::string &p) { return Signed(Sample(p) + std::string(8, '\0')); }},
    // An entry with an offset and no size is no table at all.
    {"table-size-zero", [](const std::string &p) { return WithEntry(Sample(p), 8, 0); }},
    {"optional-header-past-end",
     [](const std::string &p) {
         std::string patch = SignedSample(p);
         EXPECT_LT(patch.size(), OPTIONAL_HEADER + 0xFFFF) << "the patch holds the header";
         Put16(patch, PE_HEADER + 20, 0xFFFF);
         return patch;
     }},
    {"headers-past-end",
     [](const std::string &p) { return With32(SignedSample(p), HEADERS_SIZE, 0xFFFFFFF0u); }},
    // Entry 4 is past the directories the header counts: not read.
    {"no-certificate-entry",
     [](const std::string &p) { return With32(WithEntry(Sample(p), 8, 8), DIRECTORY_COUNT, 4); }},
};

// A patch column that places the sample patch other than as a plain file
// at the own folder's path: each one's placing, given where the patch
// lies; it returns false if no file is written there.
using Placement = bool (*)(Staged *staged, std::string *own);

static const std::map<std::string, Placement> PLACEMENTS = {
    // Held open for writing by another process.
    {"held",
     [](Staged *staged, std::string *own) {
         staged->scenario.holds.push_back({*own, GENERIC_WRITE, FILE_SHARE_READ});
         return true;
     }},
    // Lying at the target's path and started from there.
    {"self",
     [](Staged *staged, std::string *own) {
         *own = staged->target;
         return true;
     }},
    // Named by the system by a path longer than MAX_PATH, and not there.
    {"deep",
     [](Staged *, std::string *own) {
         *own = own->substr(0, own->rfind('\\')) + "\\" + std::string(300, 'p') + ".exe";
         return false;
     }},
    {"missing", [](Staged *, std::string *) { return false; }},
};

static fake::Fault ParseFault(const std::string &column)
{
    fake::Fault fault;
    std::string name = column.substr(0, column.find('='));
    size_t hash = name.find('#');
    fault.function = name.substr(0, hash);
    if (hash != std::string::npos) {
        std::string calls = name.substr(hash + 1);
        fault.nth = std::stoi(calls);
        if (calls.find('-') != std::string::npos)
            fault.last = std::stoi(calls.substr(calls.find('-') + 1));
    }
    if (column.find('=') != std::string::npos) {
        std::string value = column.substr(column.find('=') + 1);
        if (value == "short")
            fault.shortBy = 1;
        else if (value == "counted")
            fault.counted = true;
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

// A registry column's value kinds: the value each stores for a directory's
// text as UTF-16 bytes, without its NUL.
using ValueMaker = fake::RegValue (*)(const std::string &text);

static fake::RegValue Value(DWORD type, const std::string &data)
{
    fake::RegValue value;
    value.name = GameFact("value");
    value.type = type;
    value.data = data;
    return value;
}

static const std::string NUL(2, '\0');

static const std::map<std::string, ValueMaker> VALUE_KINDS = {
    {"sz", [](const std::string &text) { return Value(REG_SZ, text + NUL); }},
    // Stored without its NUL, or with a stray byte after the last letter.
    {"sznul", [](const std::string &text) { return Value(REG_SZ, text); }},
    {"szodd", [](const std::string &text) { return Value(REG_SZ, text + "A"); }},
    {"expand", [](const std::string &text) { return Value(REG_EXPAND_SZ, text + NUL); }},
    {"multi", [](const std::string &text) { return Value(REG_MULTI_SZ, text + NUL + NUL); }},
    {"dword",
     [](const std::string &) { return Value(REG_DWORD, std::string("\x01\0\0\0", 4)); }},
};

// One registry view's key as a registry column gives it (none, key,
// sz:DIR, ...): whether it exists, its value, the directory's name.
static bool StageKey(const Case &line, const std::string &view, std::vector<fake::RegValue> *values,
                     std::string *dirName)
{
    std::string kind = view.substr(0, view.find(':'));
    *dirName = view.find(':') == std::string::npos ? "" : view.substr(kind.size() + 1);
    if (kind == "none" || kind == "key")
        return kind == "key";
    auto found = VALUE_KINDS.find(kind);
    if (found == VALUE_KINDS.end()) {
        ADD_FAILURE() << "unknown registry value " << line.registry;
        return true;
    }
    values->push_back(
        found->second(fake::Utf16Bytes(dirName->empty() ? "" : InstallDir(*dirName))));
    return true;
}

// A target column's layout of the game folder, its script and whatever
// holds it: each kind's maker, given the folder and the staged run.
using TargetMaker = void (*)(const DriveC &drive, const std::string &game, Staged *staged);

static void MapsFolder(const DriveC &drive, const std::string &game, Staged *)
{
    MakeDirectories(drive.Host(game + "\\maps"));
}

static void OldTarget(const DriveC &drive, const std::string &game, Staged *staged)
{
    MapsFolder(drive, game, staged);
    WriteHostFile(staged->targetHost, OldScript());
}

static void ReadOnlyTarget(const DriveC &drive, const std::string &game, Staged *staged)
{
    OldTarget(drive, game, staged);
    chmod(staged->targetHost.c_str(), 0444);
}

// The old script, held open by another process with that access and
// sharing, as by the running game, until the run's letGoAtSleep-th pause
// (0: to the end); read-only, and hidden too, if readOnly.
template <DWORD access, DWORD share, bool readOnly = false, int letGoAtSleep = 0>
static void HeldTarget(const DriveC &drive, const std::string &game, Staged *staged)
{
    if (readOnly) {
        ReadOnlyTarget(drive, game, staged);
        staged->scenario.fileAttributes[staged->target] =
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    } else {
        OldTarget(drive, game, staged);
    }
    staged->scenario.holds.push_back({staged->target, access, share, letGoAtSleep});
}

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The old script, and files at the first count names of the new one.
template <int count>
static void TakenNames(const DriveC &drive, const std::string &game, Staged *staged)
{
    OldTarget(drive, game, staged);
    for (int attempt = 0; attempt < count; attempt++) {
        char name[16];
        snprintf(name, sizeof(name), "~%08x%d.tmp", (unsigned)staged->scenario.processId,
                 attempt);
        WriteHostFile(drive.Host(game + "\\maps\\" + name), "another run's");
    }
}

// A symbolic link at the script's name to a file outside the game, the
// old script, with the link's and the file's own read-only attributes.
template <bool linkReadOnly, bool fileReadOnly>
static void LinkTarget(const DriveC &drive, const std::string &game, Staged *staged)
{
    MapsFolder(drive, game, staged);
    std::string linked = drive.Host(Folder("link", "script"));
    MakeDirectories(linked.substr(0, linked.rfind('/')));
    WriteHostFile(linked, OldScript());
    if (fileReadOnly)
        chmod(linked.c_str(), 0444);
    symlink(linked.c_str(), staged->targetHost.c_str());
    if (linkReadOnly)
        staged->scenario.linkAttributes[staged->target] =
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
}

// The old script, and a virus scanner that holds each file the run writes
// from its close until the run's third pause, or until a notice shows.
template <int letGoAtSleep>
static void ScannedTarget(const DriveC &drive, const std::string &game, Staged *staged)
{
    OldTarget(drive, game, staged);
    staged->scenario.scanner.on = true;
    staged->scenario.scanner.letGoAtSleep = letGoAtSleep;
}

static const std::map<std::string, TargetMaker> TARGET_KINDS = {
    {"old", OldTarget},
    {"readonly", ReadOnlyTarget},
    {"readonly-only",
     [](const DriveC &drive, const std::string &game, Staged *staged) {
         ReadOnlyTarget(drive, game, staged);
         staged->scenario.fileAttributes[staged->target] = 0;
     }},
    {"absent", MapsFolder},
    {"nomaps", [](const DriveC &, const std::string &, Staged *) {}},
    {"folder",
     [](const DriveC &drive, const std::string &game, Staged *staged) {
         MapsFolder(drive, game, staged);
         MakeDirectories(staged->targetHost);
     }},
    {"held", HeldTarget<GENERIC_READ | GENERIC_WRITE, 0>},
    {"shared", HeldTarget<GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE>},
    {"readshared", HeldTarget<GENERIC_READ, FILE_SHARE_READ>},
    {"heldshared", HeldTarget<GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true>},
    {"helddelete", HeldTarget<GENERIC_READ, SHARE_ALL>},
    {"helddelete-readonly", HeldTarget<GENERIC_READ, SHARE_ALL, true>},
    {"helddelete-lets-go", HeldTarget<GENERIC_READ, SHARE_ALL, false, 3>},
    // Left by earlier runs that had the same process id: the first name,
    // the first nine, and all ten.
    {"taken", TakenNames<1>},
    {"nine-taken", TakenNames<9>},
    {"all-taken", TakenNames<10>},
    {"symlink", LinkTarget<false, false>},
    {"symlink-readonly", LinkTarget<false, true>},
    {"readonly-link", LinkTarget<true, false>},
    {"dangling",
     [](const DriveC &drive, const std::string &game, Staged *staged) {
         MapsFolder(drive, game, staged);
         std::string dangling = drive.Host(Folder("link", "dangling"));
         MakeDirectories(dangling.substr(0, dangling.rfind('/')));
         symlink(dangling.c_str(), staged->targetHost.c_str());
     }},
    {"scanned", ScannedTarget<3>},
    {"scannedlong", ScannedTarget<0>},
};

static const std::map<std::string, int> DISPLAY_KINDS = {{"yes", IDOK}, {"no", 0}};

// Whether path lies on a drive of the fake layer's machine: a letter A-Z (of
// either case), a colon and a backslash.
static bool OnDrive(const std::string &path)
{
    static const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return path.size() >= 3 && letters.find(path[0]) != std::string::npos && path[1] == ':' &&
           path[2] == '\\';
}

Staged StageCase(const Case &line, const DriveC &drive, const std::string &payload)
{
    Staged staged;
    fake::Scenario &scenario = staged.scenario;
    scenario.driveC = drive.root;
    EXPECT_TRUE(line.start == "plain" || line.start == "console")
        << "the fake layer starts the patch with a console of its own or a shared one only";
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
    scenario.keyPath = GameFact("key");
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
    const std::string &script = GameFact("script");
    if (!otherDirName.empty()) {
        std::string other = InstallDir(otherDirName);
        MakeDirectories(drive.Host(other + "\\maps"));
        WriteHostFile(drive.Host(other + script), OldScript());
    }
    staged.directory = dirName.empty() ? "" : InstallDir(dirName);
    const std::string &directory = staged.directory;
    staged.target = directory + script;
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
    // A device path of a drive leads where the drive's own path does; a
    // network path, or a "drive" that is no letter, leads nowhere here.
    if (game.compare(0, 4, "\\\\?\\") == 0 || game.compare(0, 4, "\\\\.\\") == 0)
        game.erase(0, 4);
    if (!OnDrive(game))
        game.clear();
    if (!game.empty()) {
        staged.targetHost = drive.Host(game + script);
        staged.targetKey = Collapse(staged.targetHost.substr(drive.root.size()));
    }

    auto target = TARGET_KINDS.find(line.target);
    if (target == TARGET_KINDS.end())
        ADD_FAILURE() << "unknown target " << line.target;
    else if (!game.empty()) {
        MakeDirectories(drive.Host(game));
        target->second(drive, game, &staged);
    }
    if (Folders().count("beside") && Folders().at("beside").count(dirName)) {
        std::string beside = Folder("beside", dirName);
        MakeDirectories(drive.Host(beside + "\\maps"));
        WriteHostFile(drive.Host(beside + script), OldScript());
    }

    std::string own = Folder("own", line.own);
    MakeDirectories(drive.Host(own.substr(0, own.rfind('\\'))));
    auto bytes = PATCH_KINDS.find(line.patch);
    auto placement = PLACEMENTS.find(line.patch);
    bool written = true;
    if (bytes != PATCH_KINDS.end())
        staged.patch = bytes->second(payload);
    else if (placement != PLACEMENTS.end())
        written = placement->second(&staged, &own);
    else
        ADD_FAILURE() << "unknown patch " << line.patch;
    if (written && placement != PLACEMENTS.end())
        staged.patch = Sample(payload);
    if (written)
        WriteHostFile(drive.Host(own), staged.patch);
    if (Folders().count("beside") && Folders().at("beside").count(line.own)) {
        // Another patch, of another payload, where the look-alike leads.
        std::string beside = Folder("beside", line.own);
        MakeDirectories(drive.Host(beside.substr(0, beside.rfind('\\'))));
        WriteHostFile(drive.Host(beside), Image() + std::string(payload.rbegin(), payload.rend()));
    }
    scenario.modulePath = own;

    auto display = DISPLAY_KINDS.find(line.display);
    if (display == DISPLAY_KINDS.end())
        ADD_FAILURE() << "unknown display " << line.display;
    else
        scenario.messageBoxResult = display->second;
    // Faults joined by "+" all hold.
    std::istringstream faults(line.fault == "-" ? "" : line.fault);
    for (std::string fault; std::getline(faults, fault, '+');)
        scenario.faults.push_back(ParseFault(fault));
    return staged;
}

// tests/arguments.txt: a call's name (FUNCTION#N, FUNCTION:ROLE or
// FUNCTION) -> its fixed arguments, one word each.
static const std::map<std::string, std::vector<std::string>> &FixedArguments()
{
    static std::map<std::string, std::vector<std::string>> calls;
    if (calls.empty()) {
        for (const std::string &text : DataLines(ARGUMENTS_FILE)) {
            std::istringstream words(text);
            std::string name;
            words >> name;
            std::vector<std::string> &arguments = calls[name];
            for (std::string word; words >> word;)
                arguments.push_back(word);
        }
    }
    return calls;
}

// Checks a call's arguments against its line of tests/arguments.txt, if it
// has one; nth counts its calls in the run from 1.
static void CheckFixedArguments(const fake::Call &call, const std::string &role, int nth)
{
    const std::string &name = call.function;
    const auto &calls = FixedArguments();
    auto line = calls.find(name + "#" + std::to_string(nth));
    if (line == calls.end())
        line = calls.find(name + ":" + role);
    if (line == calls.end())
        line = calls.find(name);
    if (line == calls.end())
        return;
    SCOPED_TRACE(line->first);
    const std::vector<std::string> &words = line->second;
    ASSERT_LE(words.size(), call.args.size()) << "more arguments than the call has";
    size_t pointed = 0;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string &word = words[i];
        uint64_t value = call.args[i];
        SCOPED_TRACE("argument " + std::to_string(i + 1));
        if (word == "*")
            continue;
        if (word == "+")
            EXPECT_NE(value, 0u);
        else if (word == ">0")
            EXPECT_GT((int32_t)(uint32_t)value, 0);
        else if (word[0] == '=')
            EXPECT_EQ(call.strings[i], GameFact(word.substr(1)));
        else if (word[0] == '&') {
            EXPECT_NE(value, 0u);
            ASSERT_LT(pointed, call.pointed.size()) << "no word read through the pointer";
            EXPECT_EQ(call.pointed[pointed++], (uint32_t)std::stoll(word.substr(1), nullptr, 0));
        } else
            EXPECT_EQ((uint32_t)value, (uint32_t)std::stoll(word, nullptr, 0));
    }
}

// The handles passed between the calls, and what the calls' arguments that
// vary from run to run depend on.
struct Handles {
    std::map<std::string, uint64_t> byRole;
    std::map<std::string, int> counts; // calls of each function so far
    uint64_t size = 0;
    std::string newPath;     // the new script's
    uint64_t attributes = 0; // the target's, as first read
    int attempts = 0;        // new files tried so far
    uint64_t firstOpen = 0;  // the first RegOpenKeyExA's result
    bool cleared = false;    // the target's read-only bit cleared, not yet put back
};

// The arguments that vary from run to run: handles, paths and sizes.
static void CheckArguments(const fake::Call &call, const std::string &role, const Staged &staged,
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
    if (name == "RegOpenKeyExA") {
        // The 64-bit view only after the key was not found in the 32-bit one.
        if (handles.counts.at(name) == 2)
            EXPECT_EQ(handles.firstOpen, (uint64_t)ERROR_FILE_NOT_FOUND);
    } else if (name == "RegQueryValueExW") {
        EXPECT_EQ(a[0], handle("key"));
    } else if (name == "CreateFileW" && role == "source") {
        EXPECT_EQ(call.strings[0], own);
    } else if (name == "GetFileSize") {
        EXPECT_EQ(a[0], handle("source"));
    } else if (name == "CreateFileMappingA") {
        EXPECT_EQ(a[0], handle("source"));
        EXPECT_EQ(a[4], handles.size);
    } else if (name == "MapViewOfFile") {
        EXPECT_EQ(a[0], handle("mapping"));
    } else if (name == "GetFileAttributesW") {
        EXPECT_EQ(call.strings[0], staged.target);
    } else if (name == "CreateFileW" && role == "name") {
        EXPECT_EQ(call.strings[0], staged.target);
    } else if (name == "SetFileInformationByHandle" || name == "SetFileAttributesW") {
        // The read-only bit cleared, then after a rename that still failed
        // the attributes as they were; never the link's own reparse bit.
        // By handle on the name, or where the system lacks that call by the
        // target's path.
        DWORD found = (DWORD)handles.attributes & ~FILE_ATTRIBUTE_REPARSE_POINT;
        DWORD expected = handles.cleared ? found : found & ~FILE_ATTRIBUTE_READONLY;
        expected = expected ? expected : FILE_ATTRIBUTE_NORMAL;
        if (name == "SetFileAttributesW") {
            EXPECT_EQ(call.strings[0], staged.target);
            EXPECT_EQ(a[1], expected);
        } else {
            EXPECT_EQ(a[0], handle("name"));
            ASSERT_EQ(call.pointed.size(), 1u);
            EXPECT_EQ(call.pointed[0], expected);
        }
    } else if (name == "CreateFileW") {
        // Beside the target, a name of this process's own, never opening
        // a file that exists.
        // Each name taken moves to the next attempt digit.
        char name[16];
        snprintf(name, sizeof(name), "~%08x%d.tmp", (unsigned)staged.scenario.processId,
                 handles.attempts);
        EXPECT_EQ(call.strings[0],
                  staged.target.substr(0, staged.target.find_last_of("\\/") + 1) + name);
    } else if (name == "FlushFileBuffers") {
        EXPECT_EQ(a[0], handle("new"));
    } else if (name == "MoveFileExW") {
        EXPECT_EQ(call.strings[0], handles.newPath);
        EXPECT_EQ(call.strings[1], staged.target);
    } else if (name == "DeleteFileW") {
        EXPECT_EQ(call.strings[0], handles.newPath);
    } else if (name == "WriteFile") {
        // Straight from the view, where the payload lies in the file.
        EXPECT_EQ(a[0], handle("new"));
        EXPECT_EQ(a[1], handle("view") + staged.patch.rfind(payload));
        EXPECT_EQ(a[2], payload.size());
    }
}

void CheckRun(const Case &line, const Staged &staged, const RunResult &run,
              const std::map<std::string, std::string> &before,
              const std::map<std::string, std::string> &after, const std::string &payload)
{
    // The run ends with its last notice's status.
    const Notice *last = FindNotice(line.notices.substr(line.notices.rfind(',') + 1));
    EXPECT_EQ(run.status, last ? last->status : -1);

    // A function the system lacks is never called.
    std::vector<std::string> names, expectedNames;
    for (const fake::Call &call : run.calls)
        names.push_back(call.function);
    std::vector<ExpectedCall> expected;
    for (const ExpectedCall &call : CallsOfRun(line, names)) {
        bool lacked = false;
        for (const fake::Fault &fault : staged.scenario.faults)
            lacked = lacked || (fault.absent && fault.function == call.function);
        if (!lacked)
            expected.push_back(call);
    }
    for (const ExpectedCall &call : expected)
        expectedNames.push_back(call.function);
    EXPECT_EQ(names, expectedNames);
    if (names != expectedNames)
        return;

    Handles handles;
    for (size_t i = 0; i < run.calls.size(); i++) {
        const fake::Call &call = run.calls[i];
        const std::string &role = expected[i].role;
        int nth = ++handles.counts[call.function];
        CheckFixedArguments(call, role, nth);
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
        if ((call.function == "SetFileInformationByHandle" || call.function == "SetFileAttributesW") &&
            call.result)
            handles.cleared = !handles.cleared;
        if (call.function == "CreateFileW" && role != "source" && role != "name") {
            handles.newPath = call.strings[0];
            handles.attempts++;
        }
        if (call.function == "RegOpenKeyExA" && nth == 1)
            handles.firstOpen = call.result;
    }

    // The notices as the wide message box was handed them, letter for
    // letter, whether or not they could be shown; a path caption whole.
    const std::string &own = staged.scenario.modulePath;
    std::string ownCaption = own.size() < 260 ? own : own.substr(0, 259);
    if (line.fault.compare(0, 18, "GetModuleFileNameW") == 0)
        ownCaption = "";
    std::vector<std::pair<std::string, std::string>> notices;
    std::istringstream names_(line.notices);
    for (std::string notice; std::getline(names_, notice, ',');) {
        std::string caption = Notices().count(notice) ? Notices().at(notice).caption : "";
        caption = caption == "<own>" ? ownCaption : caption == "<target>" ? staged.target : caption;
        notices.push_back({FromCodePage1251(NoticeText(notice)), caption});
    }
    EXPECT_EQ(ShownNotices(run.calls), notices);

    // Nothing is left open but the key of a run that ends inside the
    // extraction (the stage's calls hold which runs close it).
    std::vector<std::string> leftOpen;
    if (KeyLeftToProcessEnd(run))
        leftOpen.push_back("key " + GameFact("key"));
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
    // A link's own attributes, which no file on the host holds, are as
    // they were after a failed run; a successful one replaced the link.
    if (run.status != 0) {
        for (auto &link : staged.scenario.linkAttributes)
            EXPECT_EQ(fake::LinkAttributesOf(link.first), link.second) << "the link " << link.first;
        // And a file's, read-only (in the host's mode, compared above) and
        // hidden alike.
        for (auto &file : staged.scenario.fileAttributes)
            EXPECT_EQ(fake::AttributesOf(file.first) & ~FILE_ATTRIBUTE_READONLY, file.second)
                << "the file " << file.first;
    }
}
