// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ACCOUNTSRUN_H
#define ACCOUNTSRUN_H

#include "backupconfig.h"
#include "backupoptions.h"
#include "networksetup.h"

#include <QString>

#include <vector>

class StopSignals;

// The options of one account of the configuration file: its keys, with the command line's
// options over them (see backupHelpText(): with one account the command line replaces its
// server, folders, classes and password source; with several only its classes).
BackupOptions optionsForAccount(const AccountConfig& account, const ParsedArguments& parsed,
                                bool oneOfSeveral);

// The accounts the command line names, in its order (--all: the file's order, within the
// shard); false with `error` for a name the file does not have.
bool chooseAccounts(const BackupConfig& config, const AccountChoice& choice,
                    std::vector<const AccountConfig*>& chosen, QString* error);

// The worse of two exit statuses, in this order: stopped by a signal, usage (an account's
// settings), sign-in refused, server unreachable, destination, folder failed, complete.
int worseExitCode(int a, int b);

// Runs the configuration file's accounts the command line names, one after the other; a failing
// account does not stop the next. Returns the worst exit status.
int runAccounts(const ParsedArguments& parsed, StopSignals& stop,
                const engine::NetworkSetup& networkSetup);

#endif
