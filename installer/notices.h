// Every text the installer can show, and the one way it shows them.
#ifndef INSTALLER_NOTICES_H
#define INSTALLER_NOTICES_H

#include <windows.h>

extern const char NOTICE_PATCHED[];
extern const char NOTICE_CANNOT_OPEN[];
extern const char NOTICE_NO_MEMORY[];
extern const char NOTICE_CANNOT_CREATE[];
extern const char NOTICE_CANNOT_WRITE[];
extern const char NOTICE_NOT_INSTALLED[];

extern const char CAPTION_SUCCESS[];
extern const char CAPTION_NO_MEMORY[];
extern const char CAPTION_ERROR[];

// Shows a modal box with one OK button and no owner; returns IDOK once the
// user has dismissed it, 0 if the box could not be shown. Text and caption
// are Windows-1251.
int ShowNotice(const char *text, const char *caption);

// Shows text with a path as its caption, the path whole as it is.
int ShowPathNotice(const char *text, const WCHAR *path);

#endif
