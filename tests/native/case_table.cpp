#include "case_table.h"

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// The layout every case shares; the same as the Wine suite's.
static const char GAME_DIR[] = "C:\\Games\\Veldor";
static const char TARGET_SUFFIX_TEXT[] = "\\maps\\subway.scr";
static const char PATCH_DIR[] = "C:\\dl";
static const char OLD_SCRIPT_LINE[] = "; old subway.scr\r\n";
// Stands for the installer's image in front of the payload.
static const size_t IMAGE_LENGTH = 20992;

std::vector<Case> ReadCases(const std::string &file)
{
    std::vector<Case> cases;
    std::ifstream in(file);
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream fields(text);
        Case line;
        fields >> line.name >> line.where >> line.registry >> line.start >> line.patch >>
            line.target >> line.display >> line.notices >> line.status >> line.stage >> line.fault;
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
    return line.patch == "random" || line.patch == "odd" ? line.patch : "sample";
}

std::string FromUtf8(const std::string &text)
{
    iconv_t convert = iconv_open("CP1251", "UTF-8");
    std::string out(text.size(), '\0');
    char *in = const_cast<char *>(text.data());
    char *to = &out[0];
    size_t inLeft = text.size(), outLeft = out.size();
    size_t done = iconv(convert, &in, &inLeft, &to, &outLeft);
    iconv_close(convert);
    if (done == (size_t)-1)
        ADD_FAILURE() << "not convertible to Windows-1251: " << text;
    out.resize(out.size() - outLeft);
    return out;
}

std::string NoticeText(const std::string &name)
{
    static const std::map<std::string, std::string> texts = {
        {"PATCHED", "VELDOR поправлены!!!"},
        {"CANNOT_OPEN", "Не могу открыть файл! Выйдите из VELDOR или переустановите его."},
        {"NO_MEMORY", "Memory Luck!"},
        {"CANNOT_CREATE", "Не могу создать файл! Выйдите из VELDOR или переустановите его."},
        {"CANNOT_WRITE", "Не могу записать файл! Выйдите из VELDOR или переустановите его."},
        {"NOT_INSTALLED", "VELDOR не установлены!!!"},
    };
    auto found = texts.find(name);
    EXPECT_NE(found, texts.end()) << "unknown notice " << name;
    return found == texts.end() ? "" : FromUtf8(found->second);
}

// A fixed caption, or "own" / "target" for the path that stands in its place.
static std::string NoticeCaption(const std::string &name)
{
    if (name == "PATCHED")
        return FromUtf8("Успех");
    if (name == "NO_MEMORY")
        return "Error";
    if (name == "NOT_INSTALLED")
        return FromUtf8("Ошибка");
    return name == "CANNOT_OPEN" ? "own" : "target";
}

// An install directory whose path is exactly length characters.
static std::string LongDir(size_t length)
{
    std::string path = "C:\\L";
    while (path.size() < length) {
        size_t remaining = length - path.size() - 1;
        size_t segment = remaining < 100 ? remaining : 100;
        if (remaining - segment > 0 && remaining - segment < 2)
            segment -= 2;
        path += "\\" + std::string(segment, 'd');
    }
    return path;
}

static std::string InstallDir(const std::string &dirName)
{
    if (dirName == "game")
        return GAME_DIR;
    if (dirName == "game\\")
        return std::string(GAME_DIR) + "\\";
    if (dirName == "cyrillic")
        return FromUtf8("C:\\Игры\\VELDOR");
    if (dirName == "empty")
        return "";
    if (dirName.compare(0, 4, "long") == 0)
        return LongDir(std::stoul(dirName.substr(4)));
    ADD_FAILURE() << "unknown directory " << dirName;
    return GAME_DIR;
}

static std::string Image()
{
    std::string image(IMAGE_LENGTH, '\0');
    uint32_t seed = 12345;
    for (char &c : image) {
        seed = seed * 1103515245u + 12345u;
        c = (char)(seed >> 24);
    }
    image.replace(0, 2, "MZ");
    return image;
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

Staged StageCase(const Case &line, const DriveC &drive, const std::string &payload)
{
    Staged staged;
    stub::Scenario &scenario = staged.scenario;
    scenario.driveC = drive.root;
    scenario.currentDirectory = "C:\\";
    EXPECT_EQ(line.start, "plain") << "the stand-in starts the patch one way only";

    std::string kind = line.registry.substr(0, line.registry.find(':'));
    std::string dirName =
        line.registry.find(':') == std::string::npos ? "" : line.registry.substr(kind.size() + 1);
    staged.directory = dirName.empty() ? "" : InstallDir(dirName);
    const std::string &directory = staged.directory;
    staged.target = directory + TARGET_SUFFIX_TEXT;
    if (directory.compare(0, 3, "C:\\") == 0) {
        staged.targetHost = drive.Host(staged.target);
        staged.targetKey = Collapse(staged.targetHost.substr(drive.root.size()));
    }

    scenario.keyExists = kind != "none";
    scenario.keyPath = "Software\\Zarvek INC.";
    stub::RegValue value;
    value.name = "VELDORDIR";
    if (kind == "sz" || kind == "sznul") {
        value.type = 1;
        value.data = kind == "sz" ? directory + '\0' : directory;
    } else if (kind == "expand") {
        value.type = 2;
        value.data = directory + '\0';
    } else if (kind == "multi") {
        value.type = 7;
        value.data = directory + '\0' + '\0';
    } else if (kind == "dword") {
        value.type = 4;
        value.data = std::string("\x01\0\0\0", 4);
    } else if (kind != "none" && kind != "key") {
        ADD_FAILURE() << "unknown registry value " << line.registry;
    }
    if (kind != "none" && kind != "key")
        scenario.values.push_back(value);

    std::string old;
    for (int i = 0; i < 3000; i++)
        old += OLD_SCRIPT_LINE;
    if (!directory.empty()) {
        std::string game = directory;
        while (!game.empty() && game.back() == '\\')
            game.pop_back();
        MakeDirectories(drive.Host(game));
        if (line.target != "nomaps")
            MakeDirectories(drive.Host(game + "\\maps"));
        if (line.target == "folder")
            MakeDirectories(staged.targetHost);
        else if (line.target != "absent" && line.target != "nomaps")
            WriteHostFile(staged.targetHost, old);
        if (line.target == "readonly")
            chmod(staged.targetHost.c_str(), 0444);
    }
    if (line.target == "held")
        scenario.holds.push_back({staged.target, 0x80000000u | 0x40000000u, 0});
    else if (line.target == "shared")
        scenario.holds.push_back({staged.target, 0x80000000u | 0x40000000u, 1 | 2});
    else if (line.target == "readshared")
        scenario.holds.push_back({staged.target, 0x80000000u, 1});
    else if (line.target != "old" && line.target != "readonly" && line.target != "absent" &&
             line.target != "nomaps" && line.target != "folder")
        ADD_FAILURE() << "unknown target " << line.target;

    MakeDirectories(drive.Host(PATCH_DIR));
    std::string own = std::string(PATCH_DIR) + "\\patch.exe";
    std::string patch;
    std::string sample = Image() + payload;
    if (line.patch == "sample" || line.patch == "random" || line.patch == "odd" ||
        line.patch == "held" || line.patch == "self")
        patch = sample;
    else if (line.patch == "bare")
        patch = Image();
    else if (line.patch == "damaged")
        patch = sample.substr(0, sample.size() - 1) + (char)(sample.back() ^ 0xFF);
    else if (line.patch == "extra")
        patch = sample + "0123456789";
    else if (line.patch == "byte")
        patch = payload.substr(payload.size() - 1);
    else if (line.patch == "short")
        patch = payload.substr(1);
    else if (line.patch == "payload")
        patch = payload;
    else if (line.patch == "deep")
        own = std::string(PATCH_DIR) + "\\" + std::string(300, 'p') + ".exe";
    else if (line.patch != "empty" && line.patch != "missing")
        ADD_FAILURE() << "unknown patch " << line.patch;
    if (line.patch == "self")
        own = staged.target;
    if (line.patch != "missing" && line.patch != "deep")
        WriteHostFile(drive.Host(own), patch);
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

// The calls a run makes, by how far it gets.
static std::vector<std::string> CallsOfStage(const std::string &stage)
{
    const std::vector<std::string> openAndMap = {
        "RegOpenKeyExA", "RegQueryValueExA", "GetModuleFileNameA", "CreateFileA",
        "GetFileSize",   "CreateFileMappingA", "MapViewOfFile"};
    const std::vector<std::string> written = {
        "SetFileAttributesA", "CreateFileA", "WriteFile",   "CloseHandle",
        "UnmapViewOfFile",    "CloseHandle", "CloseHandle", "MessageBoxA"};
    std::vector<std::string> calls = openAndMap;
    if (stage == "no-key")
        return {"RegOpenKeyExA", "MessageBoxA"};
    if (stage == "no-value")
        return {"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey", "MessageBoxA"};
    if (stage == "no-module")
        return {"RegOpenKeyExA", "RegQueryValueExA", "GetModuleFileNameA", "RegCloseKey",
                "MessageBoxA"};
    if (stage == "open")
        return {"RegOpenKeyExA", "RegQueryValueExA", "GetModuleFileNameA", "CreateFileA",
                "MessageBoxA"};
    if (stage == "no-mapping")
        calls.insert(calls.end(), {"CloseHandle", "MessageBoxA", "RegCloseKey"});
    else if (stage == "no-view")
        calls.insert(calls.end(), {"CloseHandle", "CloseHandle", "MessageBoxA", "RegCloseKey"});
    else if (stage == "refused")
        calls.insert(calls.end(),
                     {"UnmapViewOfFile", "CloseHandle", "CloseHandle", "MessageBoxA"});
    else if (stage == "create")
        calls.insert(calls.end(), {"SetFileAttributesA", "CreateFileA", "MessageBoxA"});
    else if (stage == "write")
        calls.insert(calls.end(), written.begin(), written.end());
    else if (stage == "done") {
        calls.insert(calls.end(), written.begin(), written.end());
        calls.push_back("RegCloseKey");
    } else
        ADD_FAILURE() << "unknown stage " << stage;
    return calls;
}

void CheckRun(const Case &line, const Staged &staged, const RunResult &run,
              const std::map<std::string, std::string> &before,
              const std::map<std::string, std::string> &after, const std::string &payload)
{
    EXPECT_EQ(run.status, std::stoi(line.status));

    std::vector<std::string> names;
    for (const stub::Call &call : run.calls)
        names.push_back(call.function);
    EXPECT_EQ(names, CallsOfStage(line.stage));

    // The fixed arguments of each call, and the handles passed between them.
    const std::string &own = staged.scenario.modulePath;
    uint64_t key = 0, source = 0, size = 0, mapping = 0, view = 0, target = 0;
    bool sourceOpened = false;
    const stub::Call *write = nullptr;
    std::vector<std::pair<std::string, std::string>> boxes;
    std::vector<std::pair<std::string, uint64_t>> releases;
    for (const stub::Call &call : run.calls) {
        const std::vector<uint64_t> &a = call.args;
        const std::string &name = call.function;
        SCOPED_TRACE(name);
        if (name == "RegOpenKeyExA") {
            EXPECT_EQ(a[0], 0xFFFFFFFF80000002u);
            EXPECT_EQ(call.strings[1], "Software\\Zarvek INC.");
            EXPECT_EQ(a[2], 0u);
            EXPECT_EQ(a[3], 0x20019u);
            key = call.outCount;
        } else if (name == "RegQueryValueExA") {
            EXPECT_EQ(a[0], key);
            EXPECT_EQ(call.strings[1], "VELDORDIR");
            EXPECT_EQ(a[2], 0u);
            EXPECT_NE(a[3], 0u);
            EXPECT_NE(a[4], 0u);
            EXPECT_EQ(a[6], 256u);
        } else if (name == "GetModuleFileNameA") {
            EXPECT_EQ(a[0], 0u);
            EXPECT_EQ(a[2], 260u);
        } else if (name == "CreateFileA" && !sourceOpened) {
            EXPECT_EQ(call.strings[0], own);
            EXPECT_EQ(std::vector<uint64_t>(a.begin() + 1, a.end()),
                      (std::vector<uint64_t>{0x80000000u, 1, 0, 3, 0x10000000u, 0}));
            source = call.result;
            sourceOpened = true;
        } else if (name == "GetFileSize") {
            EXPECT_EQ(a, (std::vector<uint64_t>{source, 0}));
            size = call.result;
        } else if (name == "CreateFileMappingA") {
            EXPECT_EQ(a, (std::vector<uint64_t>{source, 0, 2, 0, size, 0}));
            mapping = call.result;
        } else if (name == "MapViewOfFile") {
            EXPECT_EQ(a, (std::vector<uint64_t>{mapping, 4, 0, 0, 0}));
            view = call.result;
        } else if (name == "SetFileAttributesA") {
            EXPECT_EQ(call.strings[0], staged.target);
            EXPECT_EQ(a[1], 0x80u);
        } else if (name == "CreateFileA") {
            EXPECT_EQ(call.strings[0], staged.target);
            EXPECT_EQ(std::vector<uint64_t>(a.begin() + 1, a.end()),
                      (std::vector<uint64_t>{0xC0000000u, 3, 0, 2, 0x10000000u, 0}));
            target = call.result;
        } else if (name == "WriteFile") {
            EXPECT_EQ(a[0], target);
            EXPECT_EQ(a[1], view + size - payload.size());
            EXPECT_EQ(a[2], payload.size());
            EXPECT_NE(a[3], 0u);
            EXPECT_EQ(a[4], 0u);
            write = &call;
        } else if (name == "MessageBoxA") {
            EXPECT_EQ(a[0], 0u);
            EXPECT_EQ(a[3], 0u);
            boxes.push_back({call.strings[1], call.strings[2]});
        } else if (name == "RegCloseKey") {
            EXPECT_EQ(a[0], key);
        }
        // A release that fails without a fault behind it released something
        // that was not open.
        if (name == "CloseHandle" || name == "UnmapViewOfFile" || name == "RegCloseKey") {
            releases.push_back({name, a[0]});
            EXPECT_TRUE(call.injected || call.result == (name == "RegCloseKey" ? 0u : 1u))
                << "release of " << a[0] << " failed";
        }
    }

    // The notices, byte for byte, whether or not they could be shown.
    std::string ownCaption = own.size() < 260 ? own : own.substr(0, 259);
    if (line.fault.compare(0, 18, "GetModuleFileNameA") == 0)
        ownCaption = "";
    std::vector<std::pair<std::string, std::string>> notices;
    std::istringstream names_(line.notices);
    for (std::string notice; std::getline(names_, notice, ',');) {
        std::string caption = NoticeCaption(notice);
        caption = caption == "own" ? ownCaption : caption == "target" ? staged.target : caption;
        notices.push_back({NoticeText(notice), caption});
    }
    EXPECT_EQ(boxes, notices);

    typedef std::vector<std::pair<std::string, uint64_t>> Releases;
    const Releases written = {{"CloseHandle", target},
                              {"UnmapViewOfFile", view},
                              {"CloseHandle", mapping},
                              {"CloseHandle", source}};
    std::map<std::string, Releases> releasesByStage = {
        {"no-key", {}},
        {"no-value", {{"RegCloseKey", key}}},
        {"no-module", {{"RegCloseKey", key}}},
        {"open", {}},
        {"no-mapping", {{"CloseHandle", source}, {"RegCloseKey", key}}},
        {"no-view", {{"CloseHandle", mapping}, {"CloseHandle", source}, {"RegCloseKey", key}}},
        {"refused", {{"UnmapViewOfFile", view}, {"CloseHandle", mapping}, {"CloseHandle", source}}},
        {"create", {}},
        {"write", written},
        {"done", written},
    };
    releasesByStage["done"].push_back({"RegCloseKey", key});
    EXPECT_EQ(releases, releasesByStage[line.stage]);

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

    // Only a run that wrote changes a file: the target alone.
    std::map<std::string, std::string> unchanged = before, now = after;
    if (run.status == 0 || line.stage == "write") {
        std::string expected = payload;
        if (write)
            expected = payload.substr(0, write->outCount);
        std::string written = ReadHostFile(staged.targetHost);
        EXPECT_TRUE(written == expected) << "the target is " << written.size()
                                         << " bytes, expected " << expected.size();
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
