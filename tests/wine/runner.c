/* Test runner, run under Wine: starts a program with an exact application
 * name and command line, presses OK on each message box it shows, and logs
 * the boxes' caption and text, as ANSI bytes and as the UTF-16 they are
 * shown in, and the program's exit status.
 *
 *   runner.exe [-wait BOX-FILE] LOG APPLICATION|- COMMAND-LINE [TIMEOUT-MS [HOLD-FILE [SHARE]]]
 *
 * The arguments are taken as UTF-16, so that paths the ANSI code page
 * cannot spell reach the program as they are.
 * With "-" the system finds the program from the command line, as a shell
 * would. HOLD-FILE is kept open for reading while the program runs, as a
 * running game holds its files, sharing what SHARE says (the FILE_SHARE_
 * flags as a number; none by default). The log holds one line per box,
 * "notice <text> <caption> <text UTF-16> <caption UTF-16>" all in hex,
 * then "exit <status>" or "timeout".
 *
 * With -wait, before pressing OK on a box the runner writes the box's place
 * on the screen, "<left> <top> <right> <bottom>", to BOX-FILE and waits
 * (within the timeout) until that file is gone, so that something outside
 * can take a picture of the box first; "picture-timeout" in the log if it
 * is never removed. */
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <windows.h>

#define MSGBOX_TEXT_ID 0xFFFF

struct Search {
    DWORD processId;
    HWND box;
};

static BOOL CALLBACK FindBox(HWND window, LPARAM param)
{
    struct Search *search = (struct Search *)param;
    DWORD owner = 0;
    char className[16];
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && IsWindowVisible(window) &&
        GetClassNameA(window, className, sizeof className) && strcmp(className, "#32770") == 0) {
        search->box = window;
        return FALSE;
    }
    return TRUE;
}

static void LogHex(FILE *log, const char *text)
{
    fputc(' ', log);
    if (*text == '\0')
        fputc('-', log);
    for (; *text; text++)
        fprintf(log, "%02x", (unsigned char)*text);
}

static void LogHexW(FILE *log, const WCHAR *text)
{
    fputc(' ', log);
    if (*text == 0)
        fputc('-', log);
    for (; *text; text++)
        fprintf(log, "%02x%02x", *text & 0xFF, *text >> 8);
}

/* Writes the box's rectangle to `file` (whole, through a rename) and waits
 * until the file is removed. */
static BOOL WaitForPicture(const WCHAR *file, HWND box, DWORD timeout)
{
    WCHAR partial[MAX_PATH + 8];
    RECT rect;
    if (!GetWindowRect(box, &rect) || lstrlenW(file) >= MAX_PATH)
        return FALSE;
    wsprintfW(partial, L"%s.new", file);
    FILE *out = _wfopen(partial, L"w");
    if (out == NULL)
        return FALSE;
    fprintf(out, "%ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
    fclose(out);
    if (!MoveFileExW(partial, file, MOVEFILE_REPLACE_EXISTING))
        return FALSE;
    for (DWORD waited = 0; GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES; waited += 20) {
        if (waited > timeout)
            return FALSE;
        Sleep(20);
    }
    return TRUE;
}

int wmain(int argc, WCHAR **argv)
{
    const WCHAR *boxFile = NULL;
    if (argc > 2 && wcscmp(argv[1], L"-wait") == 0) {
        boxFile = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 4)
        return 100;
    FILE *log = _wfopen(argv[1], L"w");
    if (log == NULL)
        return 101;
    const WCHAR *application = wcscmp(argv[2], L"-") == 0 ? NULL : argv[2];
    DWORD timeout = argc > 4 ? (DWORD)_wtol(argv[4]) : 20000;
    DWORD share = argc > 6 ? (DWORD)_wtol(argv[6]) : 0;
    if (argc > 5 && CreateFileW(argv[5], GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL) ==
                        INVALID_HANDLE_VALUE) {
        fprintf(log, "hold-failed %lu\n", GetLastError());
        fclose(log);
        return 104;
    }

    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    WCHAR commandLine[4096];
    lstrcpynW(commandLine, argv[3], 4096);
    if (!CreateProcessW(application, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &process)) {
        fprintf(log, "start-failed %lu\n", GetLastError());
        fclose(log);
        return 102;
    }

    DWORD waited = 0;
    while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
        waited += 20;
        if (waited > timeout) {
            TerminateProcess(process.hProcess, 255);
            fprintf(log, "timeout\n");
            fclose(log);
            return 103;
        }
        struct Search search = {process.dwProcessId, NULL};
        EnumWindows(FindBox, (LPARAM)&search);
        if (search.box == NULL)
            continue;
        char caption[1024] = "", text[1024] = "";
        WCHAR captionW[1024] = {0}, textW[1024] = {0};
        GetWindowTextA(search.box, caption, sizeof caption);
        GetDlgItemTextA(search.box, MSGBOX_TEXT_ID, text, sizeof text);
        GetWindowTextW(search.box, captionW, 1024);
        GetDlgItemTextW(search.box, MSGBOX_TEXT_ID, textW, 1024);
        fprintf(log, "notice");
        LogHex(log, text);
        LogHex(log, caption);
        LogHexW(log, textW);
        LogHexW(log, captionW);
        fputc('\n', log);
        if (boxFile != NULL && !WaitForPicture(boxFile, search.box, timeout))
            fprintf(log, "picture-timeout\n");
        fflush(log);
        PostMessageA(search.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     (LPARAM)GetDlgItem(search.box, IDOK));
        /* Wait for this box to go before looking for the next one. */
        while (IsWindow(search.box) &&
               WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT)
            ;
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    fprintf(log, "exit %lu\n", status);
    fclose(log);
    return 0;
}
