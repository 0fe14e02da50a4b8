/* Test runner, run under Wine: starts a program with an exact application
 * name and command line, presses OK on each message box it shows, and logs
 * the boxes' caption and text, as ANSI bytes and as the UTF-16 they are
 * shown in, and the program's exit status.
 *
 *   runner.exe [-console] [-wait BOX-FILE] LOG APPLICATION|- COMMAND-LINE
 *              [TIMEOUT-MS [HOLD-FILE [SHARE]]]
 *
 * The arguments are taken as UTF-16, so that paths the ANSI code page
 * cannot spell reach the program as they are.
 * With "-" the system finds the program from the command line, as a shell
 * would. HOLD-FILE is kept open for reading while the program runs, as a
 * running game holds its files, sharing what SHARE says (the FILE_SHARE_
 * flags as a number; none by default). The log holds one line per box,
 * "notice <text> <caption> <text UTF-16> <caption UTF-16>" all in hex,
 * what the box's window and its static control hold as the box is shown,
 * each followed by a line "window <class> <title UTF-16>" for every other
 * visible top-level window on the screen then (a console window beside the
 * box), then "exit <status>" or "timeout".
 *
 * With -console the program gets a console of its own
 * (CREATE_NEW_CONSOLE), as when a file manager starts it; the other
 * windows are then read once the run's consoles have settled: the console
 * window of a conhost the box's program started goes with that conhost,
 * which ends a moment after the program leaves its console, and one that
 * another program of the run holds (cmd's) shows its window a moment after
 * it starts. Each is waited for, up to CONSOLE_SETTLE_LIMIT_MS; one still
 * unsettled then is logged as "unsettled <conhost's process id>". A box is
 * the program's or, when it is started through cmd, that of a program cmd
 * starts.
 *
 * With -wait, before pressing OK on a box the runner writes the box's place
 * on the screen, "<left> <top> <right> <bottom>", to BOX-FILE and waits
 * (within the timeout) until that file is gone, so that something outside
 * can take a picture of the box first; "picture-timeout" in the log if it
 * is never removed.
 *
 *   runner.exe -rename LOG FROM TO
 *
 * renames FROM over TO (MoveFileExW, replacing it, write-through, as the
 * installer renames) and logs "renamed <error>", 0 for a rename that
 * worked: what this Wine does with a rename over a read-only file.
 *
 *   runner.exe -hold LOG FOLDER MS
 *
 * plays a virus scanner instead, starting nothing: it opens the one
 * "~*.tmp" file in FOLDER for reading, sharing reading only, logs "hold
 * <name UTF-16>", and lets go of it ("released") MS milliseconds after a
 * file LOG.release appears or, with MS 0, once a box is up; it then
 * presses OK on the first box any program shows, logging it as above, and
 * logs "exit -". */
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <windows.h>
#include <tlhelp32.h>

#define MSGBOX_TEXT_ID 0xFFFF
#define CONSOLE_SETTLE_LIMIT_MS 10000

struct Search {
    DWORD processId;
    HWND box;
    FILE *log;
};

/* Whether process is the one started or a child of it. */
static BOOL IsStartedOrChild(DWORD process, DWORD started)
{
    if (process == started)
        return TRUE;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    BOOL found = FALSE;
    entry.dwSize = sizeof entry;
    if (snapshot == INVALID_HANDLE_VALUE)
        return FALSE;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry))
        found = entry.th32ProcessID == process && entry.th32ParentProcessID == started;
    CloseHandle(snapshot);
    return found;
}

/* Whether process shows a visible top-level window. */
static BOOL CALLBACK FindVisibleWindowOf(HWND window, LPARAM param)
{
    DWORD *process = (DWORD *)param, owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == *process && IsWindowVisible(window)) {
        *process = 0;
        return FALSE;
    }
    return TRUE;
}

static BOOL ShowsWindow(DWORD process)
{
    EnumWindows(FindVisibleWindowOf, (LPARAM)&process);
    return process == 0;
}

/* The first conhost of the run (started by the started program or a child
 * of it) that has not settled, or 0: one the box's program started must
 * have ended, any other must show its window. */
static DWORD UnsettledConsole(DWORD started, DWORD boxOwner)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    DWORD unsettled = 0;
    entry.dwSize = sizeof entry;
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !unsettled;
         more = Process32NextW(snapshot, &entry))
        if (lstrcmpiW(entry.szExeFile, L"conhost.exe") == 0 &&
            IsStartedOrChild(entry.th32ParentProcessID, started) &&
            (entry.th32ParentProcessID == boxOwner || !ShowsWindow(entry.th32ProcessID)))
            unsettled = entry.th32ProcessID;
    CloseHandle(snapshot);
    return unsettled;
}

/* Waits until the run's consoles have settled, logging one that has not
 * within CONSOLE_SETTLE_LIMIT_MS. */
static void WaitForConsoles(FILE *log, DWORD started, HWND box)
{
    DWORD boxOwner = 0, unsettled;
    GetWindowThreadProcessId(box, &boxOwner);
    for (DWORD waited = 0; (unsettled = UnsettledConsole(started, boxOwner)) != 0; waited += 20) {
        if (waited > CONSOLE_SETTLE_LIMIT_MS) {
            fprintf(log, "unsettled %lu\n", unsettled);
            return;
        }
        Sleep(20);
    }
}

/* A box of the started program, or with processId 0 of any program. */
static BOOL CALLBACK FindBox(HWND window, LPARAM param)
{
    struct Search *search = (struct Search *)param;
    DWORD owner = 0;
    char className[16];
    GetWindowThreadProcessId(window, &owner);
    if (IsWindowVisible(window) && GetClassNameA(window, className, sizeof className) &&
        strcmp(className, "#32770") == 0 &&
        (search->processId == 0 || IsStartedOrChild(owner, search->processId))) {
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

/* Logs every visible top-level window but the box. */
static BOOL CALLBACK LogOtherWindow(HWND window, LPARAM param)
{
    const struct Search *search = (const struct Search *)param;
    char className[256];
    WCHAR title[1024] = {0};
    if (window == search->box || !IsWindowVisible(window) ||
        !GetClassNameA(window, className, sizeof className))
        return TRUE;
    GetWindowTextW(window, title, 1024);
    fprintf(search->log, "window %s", className);
    LogHexW(search->log, title);
    fputc('\n', search->log);
    return TRUE;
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

/* Logs a box as shown, and the other windows beside it; with consoles,
 * once the run's consoles have settled. */
static void LogBox(FILE *log, struct Search *search, BOOL consoles)
{
    char caption[1024] = "", text[1024] = "";
    WCHAR captionW[1024] = {0}, textW[1024] = {0};
    GetWindowTextA(search->box, caption, sizeof caption);
    GetDlgItemTextA(search->box, MSGBOX_TEXT_ID, text, sizeof text);
    GetWindowTextW(search->box, captionW, 1024);
    GetDlgItemTextW(search->box, MSGBOX_TEXT_ID, textW, 1024);
    fprintf(log, "notice");
    LogHex(log, text);
    LogHex(log, caption);
    LogHexW(log, textW);
    LogHexW(log, captionW);
    fputc('\n', log);
    if (consoles)
        WaitForConsoles(log, search->processId, search->box);
    EnumWindows(LogOtherWindow, (LPARAM)search);
}

static void PressOk(HWND box)
{
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(box, IDOK));
}

/* The scanner of -hold: 0 once it has held the file and pressed OK. */
static int Hold(FILE *log, const WCHAR *logPath, const WCHAR *folder, DWORD holdMs)
{
    WCHAR pattern[MAX_PATH], path[MAX_PATH], release[MAX_PATH];
    WIN32_FIND_DATAW found;
    if (lstrlenW(folder) > MAX_PATH - 16 || lstrlenW(logPath) > MAX_PATH - 16)
        return 105;
    wsprintfW(release, L"%s.release", logPath);
    wsprintfW(pattern, L"%s\\~*.tmp", folder);
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        fprintf(log, "hold-failed %lu\n", GetLastError());
        return 104;
    }
    FindClose(search);
    wsprintfW(path, L"%s\\%s", folder, found.cFileName);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(log, "hold-failed %lu\n", GetLastError());
        return 104;
    }
    fprintf(log, "hold");
    LogHexW(log, found.cFileName);
    fputc('\n', log);
    fflush(log);
    if (holdMs) {
        for (DWORD waited = 0; GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES;
             waited += 20) {
            if (waited > 20000) {
                fprintf(log, "timeout\n");
                return 103;
            }
            Sleep(20);
        }
        Sleep(holdMs);
        CloseHandle(file);
        fprintf(log, "released\n");
        fflush(log);
    }
    struct Search box = {0, NULL, log};
    for (DWORD waited = 0; box.box == NULL; waited += 20) {
        if (waited > 20000) {
            fprintf(log, "timeout\n");
            return 103;
        }
        Sleep(20);
        EnumWindows(FindBox, (LPARAM)&box);
    }
    LogBox(log, &box, FALSE);
    if (!holdMs) {
        CloseHandle(file);
        fprintf(log, "released\n");
    }
    fflush(log);
    PressOk(box.box);
    fprintf(log, "exit -\n");
    return 0;
}

int wmain(int argc, WCHAR **argv)
{
    if (argc == 5 && wcscmp(argv[1], L"-rename") == 0) {
        FILE *log = _wfopen(argv[2], L"w");
        if (log == NULL)
            return 101;
        BOOL renamed = MoveFileExW(argv[3], argv[4],
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        fprintf(log, "renamed %lu\n", renamed ? 0 : GetLastError());
        fclose(log);
        return 0;
    }
    if (argc == 5 && wcscmp(argv[1], L"-hold") == 0) {
        FILE *log = _wfopen(argv[2], L"w");
        if (log == NULL)
            return 101;
        int status = Hold(log, argv[2], argv[3], (DWORD)_wtol(argv[4]));
        fclose(log);
        return status;
    }
    const WCHAR *boxFile = NULL;
    DWORD creationFlags = 0;
    if (argc > 1 && wcscmp(argv[1], L"-console") == 0) {
        creationFlags = CREATE_NEW_CONSOLE;
        argc--;
        argv++;
    }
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
    if (!CreateProcessW(application, commandLine, NULL, NULL, FALSE, creationFlags, NULL, NULL,
                        &startup, &process)) {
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
        struct Search search = {process.dwProcessId, NULL, log};
        EnumWindows(FindBox, (LPARAM)&search);
        if (search.box == NULL)
            continue;
        LogBox(log, &search, (creationFlags & CREATE_NEW_CONSOLE) != 0);
        if (boxFile != NULL && !WaitForPicture(boxFile, search.box, timeout))
            fprintf(log, "picture-timeout\n");
        fflush(log);
        PressOk(search.box);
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
