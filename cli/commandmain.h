// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef COMMANDMAIN_H
#define COMMANDMAIN_H

#include "networksetup.h"

// The whole command, from its arguments to its exit status (see exitcodes.h). `networkSetup`
// is for the command's own tests; the program passes none.
int runBackupCommand(int argc, char* argv[], const engine::NetworkSetup& networkSetup = {});

#endif
