// What the elevated process turns off before it reads any outside input.
#ifndef INSTALLER_HARDEN_H
#define INSTALLER_HARDEN_H

// Restricts the DLL search to System32 and sets the mitigation policies
// that keep an elevated write from following a planted junction. Every
// failure is ignored: a system without them is patched all the same.
void HardenProcess(void);

#endif
