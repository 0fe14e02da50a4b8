// What the elevated process turns off before it reads any outside input.
#ifndef INSTALLER_HARDEN_H
#define INSTALLER_HARDEN_H

#include <windows.h>

// Restricts the DLL search to System32 (where the system cannot, takes the
// current directory out of it) and sets three mitigation policies. Only
// redirection trust concerns the write: an elevated write does not follow
// a junction a non-administrator planted. The image load policy refuses
// DLLs from remote shares and low-integrity files and prefers System32's;
// the extension point policy refuses AppInit DLLs, hooks and IMEs. Every
// failure is ignored: a system without them is patched all the same.
void HardenProcess(void);

// A function of kernel32 that older systems lack, or NULL: looked up at run
// time, so that the loader of such a system still starts the patch.
FARPROC Kernel32Function(const char *name);

#endif
