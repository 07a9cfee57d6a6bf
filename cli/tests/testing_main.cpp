// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-backup-testing: the command as users run it, with the network setup of its tests
// (testnetwork.h). Never installed.
#include "commandmain.h"
#include "testnetwork.h"

int main(int argc, char* argv[]) {
    return runBackupCommand(argc, argv, &applyTestNetwork);
}
