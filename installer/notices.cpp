#include "notices.h"

#include <windows.h>

// The Russian texts are Windows-1251 bytes written as escapes, so that they
// stay the same whatever encoding the compiler assumes for this file. They
// are constant expressions, so that the check below can read them.

// "VELDOR поправлены!!!"
extern constexpr char NOTICE_PATCHED[] = "VELDOR \xef\xee\xef\xf0\xe0\xe2\xeb\xe5\xed\xfb!!!";
// "Не могу открыть файл! Выйдите из VELDOR или переустановите его."
extern constexpr char NOTICE_CANNOT_OPEN[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xee\xf2\xea\xf0\xfb\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
extern constexpr char NOTICE_NO_MEMORY[] = "Memory Luck!";
// "Не могу создать файл! Выйдите из VELDOR или переустановите его."
extern constexpr char NOTICE_CANNOT_CREATE[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xf1\xee\xe7\xe4\xe0\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
// "Не могу записать файл! Выйдите из VELDOR или переустановите его."
extern constexpr char NOTICE_CANNOT_WRITE[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xe7\xe0\xef\xe8\xf1\xe0\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
// "VELDOR не установлены!!!"
extern constexpr char NOTICE_NOT_INSTALLED[] = "VELDOR \xed\xe5 \xf3\xf1\xf2\xe0\xed\xee\xe2\xeb\xe5\xed\xfb!!!";

// "Успех"
extern constexpr char CAPTION_SUCCESS[] = "\xd3\xf1\xef\xe5\xf5";
extern constexpr char CAPTION_NO_MEMORY[] = "Error";
// "Ошибка"
extern constexpr char CAPTION_ERROR[] = "\xce\xf8\xe8\xe1\xea\xe0";

// In characters, the NUL included: room for the longest text and caption.
#define NOTICE_TEXT_SIZE 80
#define NOTICE_CAPTION_SIZE 8

// Every notice with the caption it is shown with (NULL: the path of the
// file it is about), so that one check covers them all.
struct Notice {
    const char *text;
    const char *caption;
};
static constexpr Notice NOTICES[] = {
    {NOTICE_PATCHED, CAPTION_SUCCESS},
    {NOTICE_CANNOT_OPEN, NULL},
    {NOTICE_NO_MEMORY, CAPTION_NO_MEMORY},
    {NOTICE_CANNOT_CREATE, NULL},
    {NOTICE_CANNOT_WRITE, NULL},
    {NOTICE_NOT_INSTALLED, CAPTION_ERROR},
};

static constexpr bool FitsIn(const char *text, int size)
{
    for (int i = 0; i < size; i++)
        if (text[i] == '\0')
            return true;
    return false;
}

static constexpr bool NoticesFit(void)
{
    for (const Notice &notice : NOTICES)
        if (!FitsIn(notice.text, NOTICE_TEXT_SIZE) ||
            (notice.caption != NULL && !FitsIn(notice.caption, NOTICE_CAPTION_SIZE)))
            return false;
    return true;
}
static_assert(NoticesFit(), "a notice text or caption outgrows its buffer");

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
