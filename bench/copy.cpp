// The benchmark's copy: Wine's own CopyFileW of the payload to the target,
//   copy SOURCE TARGET [flush]
// followed, with a third argument, by FlushFileBuffers on the copy, as the
// benchmark asks for when the installer flushes: the same durable work.
// Then it shows one message box, as every run of the installer does:
// importing USER32 and showing the box cost tens of milliseconds of every
// run even with no display, so a copy without them would not compare with
// the installer.
#include <windows.h>

int main(int argc, char **argv)
{
    WCHAR source[MAX_PATH], target[MAX_PATH];
    if (argc < 3 || !MultiByteToWideChar(CP_ACP, 0, argv[1], -1, source, MAX_PATH) ||
        !MultiByteToWideChar(CP_ACP, 0, argv[2], -1, target, MAX_PATH) ||
        !CopyFileW(source, target, FALSE))
        return 1;
    if (argc > 3) {
        HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE || !FlushFileBuffers(file) || !CloseHandle(file))
            return 1;
    }
    MessageBoxW(NULL, L"", L"", MB_OK);
    return 0;
}
