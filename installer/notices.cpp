#include "notices.h"

#include <stdlib.h>
#include <windows.h>

#include "extract.h"

// The Russian texts are Windows-1251 bytes written as escapes, so that they
// stay the same whatever encoding the compiler assumes for this file. They
// are constant expressions, so that the check below can read them.

// "VELDOR поправлены!!!"
static constexpr char NOTICE_PATCHED[] = "VELDOR \xef\xee\xef\xf0\xe0\xe2\xeb\xe5\xed\xfb!!!";
// "Не могу открыть файл! Выйдите из VELDOR или переустановите его."
static constexpr char NOTICE_CANNOT_OPEN[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xee\xf2\xea\xf0\xfb\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
static constexpr char NOTICE_NO_MEMORY[] = "Memory Luck!";
// "Не могу создать файл! Выйдите из VELDOR или переустановите его."
static constexpr char NOTICE_CANNOT_CREATE[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xf1\xee\xe7\xe4\xe0\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
// "Не могу записать файл! Выйдите из VELDOR или переустановите его."
static constexpr char NOTICE_CANNOT_WRITE[] =
    "\xcd\xe5 \xec\xee\xe3\xf3 \xe7\xe0\xef\xe8\xf1\xe0\xf2\xfc \xf4\xe0\xe9\xeb! "
    "\xc2\xfb\xe9\xe4\xe8\xf2\xe5 \xe8\xe7 VELDOR \xe8\xeb\xe8 "
    "\xef\xe5\xf0\xe5\xf3\xf1\xf2\xe0\xed\xee\xe2\xe8\xf2\xe5 \xe5\xe3\xee.";
// "VELDOR не установлены!!!"
static constexpr char NOTICE_NOT_INSTALLED[] = "VELDOR \xed\xe5 \xf3\xf1\xf2\xe0\xed\xee\xe2\xeb\xe5\xed\xfb!!!";

// "Успех"
static constexpr char CAPTION_SUCCESS[] = "\xd3\xf1\xef\xe5\xf5";
static constexpr char CAPTION_NO_MEMORY[] = "Error";
// "Ошибка"
static constexpr char CAPTION_ERROR[] = "\xce\xf8\xe8\xe1\xea\xe0";

// In characters, the NUL included: room for the longest text and caption.
#define NOTICE_TEXT_SIZE 80
#define NOTICE_CAPTION_SIZE 8

// What a notice's caption is: a fixed text, or a path shown whole.
enum CaptionKind : BYTE { FIXED_CAPTION, OWN_PATH_CAPTION, TARGET_PATH_CAPTION };

struct OutcomeRow {
    BYTE outcome;
    BYTE captionKind;
    BYTE status; // the process's exit status
    const char *text;
    const char *caption; // a fixed caption's text, NULL for a path
};

// Every outcome of a run: its notice, the caption it is shown with, and the
// exit status: 0 patched, 1 not installed, 22 a failure of the files (a
// patch file that cannot be mapped included).
static constexpr OutcomeRow OUTCOMES[OUTCOME_COUNT] = {
    {OUTCOME_PATCHED, FIXED_CAPTION, 0, NOTICE_PATCHED, CAPTION_SUCCESS},
    {OUTCOME_CANNOT_OPEN, OWN_PATH_CAPTION, 22, NOTICE_CANNOT_OPEN, NULL},
    {OUTCOME_NO_MEMORY, FIXED_CAPTION, 22, NOTICE_NO_MEMORY, CAPTION_NO_MEMORY},
    {OUTCOME_CANNOT_CREATE, TARGET_PATH_CAPTION, 22, NOTICE_CANNOT_CREATE, NULL},
    {OUTCOME_CANNOT_WRITE, TARGET_PATH_CAPTION, 22, NOTICE_CANNOT_WRITE, NULL},
    {OUTCOME_NOT_INSTALLED, FIXED_CAPTION, 1, NOTICE_NOT_INSTALLED, CAPTION_ERROR},
};

static constexpr bool FitsIn(const char *text, int size)
{
    for (int i = 0; i < size; i++)
        if (text[i] == '\0')
            return true;
    return false;
}

// Each row stands at its outcome's place, and its texts fit the buffers
// they are converted into.
static constexpr bool OutcomesHold(void)
{
    for (int i = 0; i < OUTCOME_COUNT; i++) {
        const OutcomeRow &row = OUTCOMES[i];
        if (row.outcome != i || !FitsIn(row.text, NOTICE_TEXT_SIZE) ||
            (row.captionKind == FIXED_CAPTION) != (row.caption != NULL) ||
            (row.caption != NULL && !FitsIn(row.caption, NOTICE_CAPTION_SIZE)))
            return false;
    }
    return true;
}
static_assert(OutcomesHold(), "an outcome's row is out of place, or outgrows a buffer");

// The texts are converted from Windows-1251, whatever the system's ANSI
// code page, and shown through the wide message box, so that they read as
// Russian on every system; a path caption is shown as the UTF-16 it is.
// Only a system without the code page's table gets the bytes as they are
// (and a path notice then the system's default caption).
int ShowOutcome(Outcome outcome, const WCHAR *path)
{
    const OutcomeRow &row = OUTCOMES[outcome];
    WCHAR wideText[NOTICE_TEXT_SIZE];
    WCHAR captionBuffer[NOTICE_CAPTION_SIZE];
    const WCHAR *wideCaption = path;
    if (row.captionKind == FIXED_CAPTION)
        wideCaption = MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, row.caption, -1,
                                          captionBuffer, NOTICE_CAPTION_SIZE)
                          ? captionBuffer
                          : NULL;
    if (wideCaption != NULL && MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, row.text, -1,
                                                   wideText, NOTICE_TEXT_SIZE))
        return MessageBoxW(NULL, wideText, wideCaption, MB_OK);
    return MessageBoxA(NULL, row.text, row.caption, MB_OK);
}

[[noreturn]] void EndRun(Outcome outcome, HKEY key, const Held *held)
{
    BOOL newLeft = held->newCreated && !DeleteFileW(held->newPath);
    if (held->view != NULL)
        UnmapViewOfFile(held->view);
    if (held->mapping != NULL)
        CloseHandle(held->mapping);
    if (held->source != NULL)
        CloseHandle(held->source);
    const OutcomeRow &row = OUTCOMES[outcome];
    ShowOutcome(outcome,
                row.captionKind == OWN_PATH_CAPTION ? held->ownPath : held->targetPath);
    // A program that held the new file when it was to be deleted has let
    // go by the time the player has read the notice.
    if (newLeft)
        DeleteFileW(held->newPath);
    // After the notice, as where the extraction ends the run and the end
    // of the process releases the key.
    if (key != NULL)
        RegCloseKey(key);
    exit(row.status);
}
