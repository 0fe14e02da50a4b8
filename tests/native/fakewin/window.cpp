// What the player sees: the console the process starts with, and the
// message box a notice is shown in, its Windows-1251 text made UTF-16
// first.
#include "internal.h"

#include <iconv.h>
#include <string.h>

using namespace fake;

DWORD GetConsoleProcessList(LPDWORD processIds, DWORD count)
{
    Call &call = Record("GetConsoleProcessList", {(uintptr_t)processIds, count});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, (DWORD)0, FaultError(*fault));
    DWORD attached = state.scenario.consoleProcesses;
    if (!processIds || count == 0)
        return Finish(call, (DWORD)0, ERROR_INVALID_PARAMETER);
    if (attached == 0)
        return Finish(call, (DWORD)0, ERROR_INVALID_HANDLE);
    // This process first; the list is filled only if it all fits.
    for (DWORD i = 0; i < attached && attached <= count; i++)
        processIds[i] = 1000 + i;
    return Finish(call, attached, 0);
}

BOOL FreeConsole(void)
{
    Call &call = Record("FreeConsole", {});
    if (const Fault *fault = FaultFor(call))
        return Finish(call, FALSE, FaultError(*fault));
    if (state.scenario.consoleProcesses == 0)
        return Finish(call, FALSE, ERROR_INVALID_PARAMETER);
    state.scenario.consoleProcesses = 0;
    return Finish(call, TRUE, 0);
}

// The scenario's answer to a box, recorded as call's result.
static int Answer(Call &call)
{
    if (const Fault *fault = FaultFor(call))
        return Finish(call, 0, FaultError(*fault));
    // The player reads the notice; a scanner is done by then.
    if (state.scenario.scanner.letGoAtSleep == 0)
        ScannerLetsGo();
    int answer = state.scenario.messageBoxResult;
    return Finish(call, answer, answer ? 0 : ERROR_NOT_ENOUGH_MEMORY);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    return Answer(Record("MessageBoxA",
                         {(uintptr_t)owner, (uintptr_t)text, (uintptr_t)caption, type},
                         {"", Text(text), Text(caption)}));
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    return Answer(Record("MessageBoxW",
                         {(uintptr_t)owner, (uintptr_t)text, (uintptr_t)caption, type},
                         {"", Utf8(text), Utf8(caption)}));
}

// The code point of each byte that Windows-1251 defines.
static const std::map<unsigned char, uint32_t> &CodePage1251()
{
    static std::map<unsigned char, uint32_t> points;
    if (points.empty()) {
        iconv_t convert = iconv_open("UTF-32LE", "CP1251");
        for (int b = 1; b < 256; b++) {
            char in = (char)b;
            uint32_t point = 0;
            char *from = &in, *to = (char *)&point;
            size_t inLeft = 1, outLeft = sizeof(point);
            if (iconv(convert, &from, &inLeft, &to, &outLeft) != (size_t)-1)
                points[(unsigned char)b] = point;
        }
        iconv_close(convert);
    }
    return points;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR bytes, int bytesLength, LPWSTR wide,
                        int wideSize)
{
    Call &call = Record("MultiByteToWideChar",
                        {codePage, flags, (uintptr_t)bytes, (uint64_t)(int64_t)bytesLength,
                         (uintptr_t)wide, (uint64_t)(int64_t)wideSize},
                        {"", "", Text(bytes)});
    auto failed = [&](DWORD error) {
        Scribble(wide, wideSize > 0 ? (size_t)wideSize * sizeof(WCHAR) : 0);
        return Finish(call, 0, error);
    };
    if (const Fault *fault = FaultFor(call))
        return failed(FaultError(*fault));
    // The only conversion the installer asks for: a whole NUL-terminated
    // Windows-1251 string into a buffer; every letter of it is one UTF-16
    // unit.
    if (codePage != 1251 || (flags & ~MB_ERR_INVALID_CHARS) || !bytes || bytesLength != -1 ||
        !wide || wideSize <= 0)
        return failed(ERROR_INVALID_PARAMETER);
    std::u16string out;
    for (const char *at = bytes;; at++) {
        auto found = CodePage1251().find((unsigned char)*at);
        if (*at && found == CodePage1251().end() && (flags & MB_ERR_INVALID_CHARS))
            return failed(ERROR_NO_UNICODE_TRANSLATION);
        out += !*at ? u'\0' : found == CodePage1251().end() ? u'\xFFFD' : (char16_t)found->second;
        if (!*at)
            break;
    }
    if (out.size() > (size_t)wideSize)
        return failed(ERROR_INSUFFICIENT_BUFFER);
    memcpy(wide, out.data(), out.size() * sizeof(WCHAR));
    return Finish(call, (int)out.size(), 0);
}
