// The run's outcomes, each with its notice and exit status, and the one way
// a run ends.
#ifndef INSTALLER_NOTICES_H
#define INSTALLER_NOTICES_H

#include <windows.h>

struct Held;

// How a run ends: one row each in the outcome table of notices.cpp.
enum Outcome {
    OUTCOME_PATCHED,
    OUTCOME_CANNOT_OPEN,
    OUTCOME_NO_MEMORY,
    OUTCOME_CANNOT_CREATE,
    OUTCOME_CANNOT_WRITE,
    OUTCOME_NOT_INSTALLED,
    OUTCOME_COUNT
};

// Ends the run: deletes the new script held, if any, and releases the
// patch file, so that no file of the patch is held while the player reads
// the notice; shows the outcome's notice (its caption the patch file's or
// the script's path where the outcome's is a path); deletes the new script
// once more if the first try failed; closes key unless it is NULL; and
// ends the process with the outcome's exit status.
[[noreturn]] void EndRun(Outcome outcome, HKEY key, const Held *held);

// Shows the outcome's notice in a modal box with one OK button and no
// owner, path as its caption where the outcome's caption is a path;
// returns IDOK once the user has dismissed it, 0 if the box could not be
// shown.
int ShowOutcome(Outcome outcome, const WCHAR *path);

#endif
