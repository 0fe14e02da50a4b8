// The installation run: find the game, replace its script, report.
#ifndef INSTALLER_INSTALL_H
#define INSTALLER_INSTALL_H

// Leaves a console of its own, hardens the process and runs the whole
// installation; the result is the process exit status: 0 patched, 1 not
// installed, EXIT_FILE_ERROR (22) any file failure. Most file failures do
// not return: ExtractPayload shows the notice and ends the process with
// EXIT_FILE_ERROR itself, and the end of the process releases the registry
// key.
int RunInstallation(void);

#endif
