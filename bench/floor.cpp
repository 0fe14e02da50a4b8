// The benchmark's floor: only the work no patch can avoid, built like the
// installer and carrying the same payload after its image. It reads the
// game's folder from the registry, maps its own file, creates the target,
// writes the payload to it from the view in 1 MiB pieces, as the installer
// does (and flushes it when started
// with an argument, as the benchmark does when the installer flushes),
// and shows one message box. It checks nothing: every failure just ends
// it with status 1. The game's facts (GAME_KEY, GAME_VALUE, GAME_SCRIPT)
// come from game.txt through bench/bench.cmake.
#include <windows.h>

#include "payload_identity.h"

int main(int argc, char **)
{
    HKEY key;
    WCHAR target[MAX_PATH], own[MAX_PATH];
    DWORD size = sizeof target - sizeof GAME_SCRIPT;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, GAME_KEY, 0, KEY_READ, &key) ||
        RegQueryValueExW(key, GAME_VALUE, NULL, NULL, (BYTE *)target, &size))
        return 1;
    RegCloseKey(key);
    lstrcatW(target, GAME_SCRIPT);

    GetModuleFileNameW(NULL, own, MAX_PATH);
    HANDLE source = CreateFileW(own, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    DWORD fileSize = GetFileSize(source, NULL);
    HANDLE mapping = CreateFileMappingW(source, NULL, PAGE_READONLY, 0, 0, NULL);
    const BYTE *view = (const BYTE *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (view == NULL || file == INVALID_HANDLE_VALUE)
        return 1;
    const BYTE *payload = view + fileSize - PAYLOAD_LENGTH;
    for (DWORD done = 0, written = 0; done < PAYLOAD_LENGTH; done += written) {
        DWORD piece = PAYLOAD_LENGTH - done < (1UL << 20) ? PAYLOAD_LENGTH - done : 1UL << 20;
        if (!WriteFile(file, payload + done, piece, &written, NULL) || written != piece)
            return 1;
    }
    if ((argc > 1 && !FlushFileBuffers(file)) || !CloseHandle(file))
        return 1;
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(source);
    MessageBoxA(NULL, "", "", MB_OK);
    return 0;
}
