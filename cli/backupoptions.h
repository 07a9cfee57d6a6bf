#ifndef BACKUPOPTIONS_H
#define BACKUPOPTIONS_H

#include <QString>
#include <QStringList>

// What one invocation of the command asks for.
struct BackupOptions {
    QString user;
    QString server; // as accepted ("scheme://host[:port]"); empty: found by Autodiscover
    bool passwordFileGiven = false;
    QString passwordFile; // "-" for standard input
    bool deviceCode = false;
    bool remember = false;
    QStringList folders;   // paths or names; both empty: every mail folder
    QStringList folderIds; // server ids
    bool listFolders = false;
    bool restart = false;
    bool reorganize = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    QString protocol;    // the newest ActiveSync version to use; empty: the setting's
    int jobs = 0;        // requests in flight at once (1..64); 0: the setting's
    QString destination; // absolute; may be empty only with listFolders
};

struct ParsedArguments {
    enum class Action { Run, ShowHelp, ShowVersion, UsageError };
    Action action = Action::Run;
    BackupOptions options;
    QString error; // for UsageError: one line saying what is wrong
};

// Reads the arguments (program name first). "--help" and "--version" win over everything else,
// so they answer even beside a mistake.
ParsedArguments parseBackupArguments(const QStringList& arguments);

// The texts for --help and --version, each ending in a newline.
QString backupHelpText();
QString backupVersionText();

#endif
