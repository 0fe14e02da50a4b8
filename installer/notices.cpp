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

// In characters, the NUL included: room for the longest text and caption.
#define NOTICE_TEXT_SIZE 80
#define NOTICE_CAPTION_SIZE 8
static_assert(sizeof(NOTICE_CANNOT_OPEN) <= NOTICE_TEXT_SIZE &&
                  sizeof(NOTICE_CANNOT_CREATE) <= NOTICE_TEXT_SIZE &&
                  sizeof(NOTICE_CANNOT_WRITE) <= NOTICE_TEXT_SIZE,
              "a notice text outgrows its buffer");
static_assert(sizeof(CAPTION_SUCCESS) <= NOTICE_CAPTION_SIZE &&
                  sizeof(CAPTION_NO_MEMORY) <= NOTICE_CAPTION_SIZE &&
                  sizeof(CAPTION_ERROR) <= NOTICE_CAPTION_SIZE,
              "a caption outgrows its buffer");

// The texts are converted from Windows-1251, whatever the system's ANSI
// code page, and shown through the wide message box, so that they read as
// Russian on every system; a path caption is shown as the UTF-16 it is.
// Only a system without the code page's table gets the bytes as they are
// (and a path notice then the system's default caption).
static int ShowConverted(const char *text, const char *caption, const WCHAR *wideCaption)
{
    WCHAR wideText[NOTICE_TEXT_SIZE];
    WCHAR captionBuffer[NOTICE_CAPTION_SIZE];
    if (wideCaption == NULL && MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, caption, -1,
                                                   captionBuffer, NOTICE_CAPTION_SIZE))
        wideCaption = captionBuffer;
    if (wideCaption != NULL &&
        MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, text, -1, wideText, NOTICE_TEXT_SIZE))
        return MessageBoxW(NULL, wideText, wideCaption, MB_OK);
    return MessageBoxA(NULL, text, caption, MB_OK);
}

int ShowNotice(const char *text, const char *caption)
{
    return ShowConverted(text, caption, NULL);
}

int ShowPathNotice(const char *text, const WCHAR *path)
{
    return ShowConverted(text, NULL, path);
}
