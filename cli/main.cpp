// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandmain.h"

// Passes the arguments on and returns the command's exit status.
int main(int argc, char* argv[]) {
    return runBackupCommand(argc, argv);
}
