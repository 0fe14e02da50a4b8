// Keeps Wine's desktop up while the benchmark runs. Wine closes a desktop
// a second after the last program using it exits, and the next program
// that needs one waits for a new desktop process to start: from a fraction
// of a second to over ten, unevenly. Using the desktop for the whole
// session, this program keeps that cost out of every measured run.
//
// It first shows a message box itself, which returns only once the
// desktop is up, and writes what MessageBoxA returned (anything but IDOK:
// the box could not be shown, as without a display) as a line on its
// standard output. Then it waits for its standard input to close.
#include <windows.h>

int main()
{
    char line[16];
    int length = wsprintfA(line, "%d\n", MessageBoxA(NULL, "", "", MB_OK));
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &done, NULL);
    char byte;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &done, NULL) && done)
        ;
    return 0;
}
