// The installation run: find the game, replace its script, report.
#ifndef INSTALLER_INSTALL_H
#define INSTALLER_INSTALL_H

// Leaves a console of its own, hardens the process and runs the whole
// installation, which ends the process through EndRun with its outcome's
// exit status: 0 patched, 1 not installed, 22 a failure of the files.
[[noreturn]] void RunInstallation(void);

#endif
