// The benchmark's yardstick: a program that does nothing, built like the
// installer and importing from the same system DLLs, so that the time Wine
// takes to start it and load them is what the installer's run is set
// against. Its calls never run (argc is never that large) but keep the
// imports. Built with -DSHOW_NOTICE it also shows one message box, as
// every run of the installer does.
#include <windows.h>

int main(int argc, char **)
{
    if (argc > 1000) {
        HKEY key = NULL;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &key);
        MessageBoxA(NULL, "", "", MB_OK);
    }
#ifdef SHOW_NOTICE
    MessageBoxA(NULL, "", "", MB_OK);
#endif
    return 0;
}
