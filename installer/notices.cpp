#include "notices.h"

#include <windows.h>

// The Russian texts are Windows-1251 bytes written as escapes, so that they
// stay the same whatever encoding the compiler assumes for this file.

// "VELDOR поправлены!!!"
const char NOTICE_PATCHED[] = "VELDOR \xef\xee\xef\xf0\xe0\xe2\xeb\xe5\xed\xfb!!!";
// "Не могу открыть файл! Выйдите из VELDOR или переустановите его."
const char NOTICE_CANNOT_OPEN[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xee\xf2\xea\xf0\xfb\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
const char NOTICE_NO_MEMORY[] = "Memory Luck!";
// "Не могу создать файл! Выйдите из VELDOR или переустановите его."
const char NOTICE_CANNOT_CREATE[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xf1\xee\xe7\xe4\xe0\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
// "Не могу записать файл! Выйдите из VELDOR или переустановите его."
const char NOTICE_CANNOT_WRITE[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xe7\xe0\xef\xe8\xf1\xe0\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
// "VELDOR не установлены!!!"
const char NOTICE_NOT_INSTALLED[] = "VELDOR \xed\xe5 \xf3\xf1\xf2\xe0\xed\xee\xe2\xeb\xe5\xed\xfb!!!";

// "Успех"
const char CAPTION_SUCCESS[] = "\xd3\xf1\xef\xe5\xf5";
const char CAPTION_NO_MEMORY[] = "Error";
// "Ошибка"
const char CAPTION_ERROR[] = "\xce\xf8\xe8\xe1\xea\xe0";

int ShowNotice(const char *text, const char *caption)
{
    return MessageBoxA(NULL, text, caption, MB_OK);
}

int ShowPathNotice(const char *text, const WCHAR *path)
{
    // No best fit: a look-alike letter would name another file than the
    // one meant. A path holds fewer than MAX_PATH characters, each at most
    // three bytes in any ANSI code page; UTF-8 takes no flags, and spells
    // every letter anyway.
    char caption[3 * MAX_PATH];
    if (!WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path, -1, caption, sizeof(caption),
                             NULL, NULL) &&
        !WideCharToMultiByte(CP_ACP, 0, path, -1, caption, sizeof(caption), NULL, NULL))
        caption[0] = '\0';
    return ShowNotice(text, caption);
}
