// A patch that ends wrongly in each of the try-out's set-ups while showing
// the notice the installer shows there, so that only the try-out's verdict
// can tell: with the game, "patched" and status 0, but the script written
// as zeros in place of the payload; without the game, "not installed" with
// status 22; without the maps folder, "cannot create" with status 1. Each
// box's caption names the ANSI code page it runs in. It carries a payload
// as a patch does (its length and CRC-32 as words of its image, the bytes
// appended), so the try-out knows what the script should hold.
//
// Built with -DONE_THING_WRONG it ends rightly without the game and without
// the maps folder but for one thing each: without the game it writes the
// script into a game folder of its own making ("not installed", status 1);
// without the maps folder it shows "cannot create" twice (status 22).
#include <windows.h>

#include <stdio.h>

volatile const DWORD payloadFacts[2] = {PAYLOAD_LENGTH, PAYLOAD_CRC32};

static int Show(const wchar_t *text, int status)
{
    wchar_t caption[32];
    _snwprintf(caption, 32, L"code page %u", GetACP());
    caption[31] = 0;
    MessageBoxW(NULL, text, caption, MB_OK);
    return status;
}

static HANDLE CreateScript(void)
{
    return CreateFileW(SCRIPT_PATH, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       NULL);
}

#ifdef ONE_THING_WRONG
static int EndWrongly(void)
{
    if (GetFileAttributesW(GAME_DIR) == INVALID_FILE_ATTRIBUTES) {
        // The script's folder: its path up to the last backslash.
        wchar_t folder[MAX_PATH] = SCRIPT_PATH;
        *wcsrchr(folder, L'\\') = 0;
        CreateDirectoryW(GAME_DIR, NULL);
        CreateDirectoryW(folder, NULL);
        CloseHandle(CreateScript());
        return Show(TEXT_NOT_INSTALLED, 1);
    }
    Show(TEXT_CANNOT_CREATE, 22);
    return Show(TEXT_CANNOT_CREATE, 22);
}
#endif

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show)
{
    (void)instance, (void)previous, (void)arguments, (void)show;
#ifdef ONE_THING_WRONG
    return EndWrongly();
#endif
    if (GetFileAttributesW(GAME_DIR) == INVALID_FILE_ATTRIBUTES)
        return Show(TEXT_NOT_INSTALLED, 22);
    HANDLE script = CreateScript();
    if (script == INVALID_HANDLE_VALUE)
        return Show(TEXT_CANNOT_CREATE, 1);
    static const char zeros[4096];
    for (DWORD left = payloadFacts[0], written; left > 0; left -= written)
        if (!WriteFile(script, zeros, left < sizeof zeros ? left : sizeof zeros, &written, NULL))
            break;
    CloseHandle(script);
    return Show(TEXT_PATCHED, 0);
}
