// The installation run: find the game, replace its script, report.
#ifndef INSTALLER_INSTALL_H
#define INSTALLER_INSTALL_H

#define INSTALL_KEY "Software\\Zarvek INC."
#define INSTALL_DIR_VALUE "VELDORDIR"
#define TARGET_SUFFIX "\\maps\\subway.scr"
#define INSTALL_PATH_SIZE 256

#define EXIT_NOT_INSTALLED 1

// Runs the whole installation and returns the process exit status:
// 0 patched, 1 not installed, EXIT_FILE_ERROR (22) any file failure.
int RunInstallation(void);

#endif
