// Windows paths on the host: the scenario's C: folder stands for the drive
// C:, and another drive X: for its folder "X:" inside it, a name no path on
// C: reaches. Names are found as Windows finds them, ignoring the case of
// ASCII letters.
#include "internal.h"

#include <ctype.h>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace fake {

// Finds name in folder as Windows would: ignoring the case of ASCII letters.
static std::string MatchName(const std::string &folder, const std::string &name)
{
    struct stat info;
    if (lstat((folder + "/" + name).c_str(), &info) == 0)
        return name;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return name;
    std::string found = name;
    while (struct dirent *entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

static std::vector<std::string> SplitComponents(const std::string &path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path + "\\") {
        if (c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

std::string HostPath(const std::string &path, DWORD *error)
{
    std::string windows = path;
    for (char &c : windows)
        if (c == '/')
            c = '\\';
    if (Utf16(windows).size() >= MAX_PATH) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return "";
    }
    // A device path of a drive names what the drive's own path names.
    if ((windows.compare(0, 4, "\\\\?\\") == 0 || windows.compare(0, 4, "\\\\.\\") == 0) &&
        windows.size() >= 6 && isalpha((unsigned char)windows[4]) && windows[5] == ':')
        windows.erase(0, 4);
    if (windows.compare(0, 2, "\\\\") == 0) {
        *error = ERROR_BAD_NETPATH;
        return "";
    }
    // Make it absolute: a drive-rooted path, a path rooted on the current
    // drive, or one relative to the current directory.
    const std::string &current = state.scenario.currentDirectory;
    std::string full;
    if (windows.size() >= 2 && windows[1] == ':') {
        if (windows.size() >= 3 && windows[2] == '\\')
            full = windows;
        else if (toupper(windows[0]) == toupper(current[0]))
            full = current + "\\" + windows.substr(2);
        else
            full = windows.substr(0, 2) + "\\" + windows.substr(2);
    } else if (!windows.empty() && windows[0] == '\\') {
        full = current.substr(0, 2) + windows;
    } else {
        full = current + "\\" + windows;
    }
    char letter = (char)toupper((unsigned char)full[0]);
    if (letter < 'A' || letter > 'Z' || state.scenario.driveC.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return "";
    }
    std::vector<std::string> parts;
    for (std::string part : SplitComponents(full.substr(3))) {
        for (unsigned char c : part) {
            if (c < 32 || std::string("<>:\"|?*").find(c) != std::string::npos) {
                *error = ERROR_INVALID_NAME;
                return "";
            }
        }
        if (part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Windows drops trailing dots and blanks from the last name.
    while (!parts.empty()) {
        std::string &last = parts.back();
        while (!last.empty() && (last.back() == '.' || last.back() == ' '))
            last.pop_back();
        if (!last.empty())
            break;
        parts.pop_back();
    }
    std::string host = state.scenario.driveC;
    if (letter != 'C')
        host += std::string("/") + letter + ":";
    for (const std::string &part : parts)
        host += "/" + MatchName(host, part);
    return host;
}

} // namespace fake
