// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BACKUPOPTIONS_H
#define BACKUPOPTIONS_H

#include <QString>
#include <QStringList>

#include "mailfolders.h"

// What one invocation of the command asks for.
struct BackupOptions {
    QString user;
    QString server;        // as accepted ("scheme://host[:port]"); empty: found by Autodiscover
    QString serverAsGiven; // the same as written, for the secret store's key
    bool passwordFileGiven = false;
    QString passwordFile;         // "-" for standard input
    bool passwordKeyring = false; // the password kept in the desktop's secret store
    bool deviceCode = false;
    bool remember = false;
    QStringList folders;   // paths or names; both empty: every folder of the classes
    QStringList folderIds; // server ids
    unsigned classes = engine::AllClasses; // the item classes to back up
    bool listFolders = false;
    bool restart = false;
    bool reorganize = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    QString protocol;    // the newest ActiveSync version to use; empty: the setting's
    int jobs = 0;        // requests in flight at once (1..64); 0: the setting's
    QString destination; // absolute; may be empty only with listFolders
    // The configuration file's account this run is for; empty for an account given with --user.
    QString account;
    // One account of several: its lines are told apart by its name, and its summary goes to
    // the command's end instead of being printed by the run.
    bool oneOfSeveral = false;
};

// Which accounts of the configuration file the command runs, and the file.
struct AccountChoice {
    QString configFile; // empty: the default file
    bool all = false;
    QStringList names;
    int shardIndex = 0;
    int shardCount = 0; // 0: no --shard
    // The command-line options that override an account's keys.
    bool serverGiven = false;
    bool foldersGiven = false;
    bool classesGiven = false;
    bool passwordGiven = false; // --password-file or --password-keyring
    bool deviceCodeGiven = false;

    // True when the command runs accounts of the configuration file (not --user).
    bool fromConfig() const { return all || !names.isEmpty(); }
};

struct ParsedArguments {
    enum class Action { Run, ShowHelp, ShowVersion, UsageError };
    Action action = Action::Run;
    BackupOptions options;
    AccountChoice accounts;
    QString error; // for UsageError: one line saying what is wrong
};

// Reads the arguments (program name first). "--help" and "--version" win over everything else,
// so they answer even beside a mistake.
ParsedArguments parseBackupArguments(const QStringList& arguments);

// The texts for --help and --version, each ending in a newline.
QString backupHelpText();
QString backupVersionText();

#endif
