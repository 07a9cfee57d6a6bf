// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <QString>
#include <QStringList>

// The program's own options. They are read before the application object exists, so that
// "--help", "--version" and a mistyped option are answered where no display is reachable.
// The toolkit's own options (-platform, -style, -display, ...) are left to it.
enum class CommandLineRequest { RunWizard, ShowHelp, ShowVersion, UsageError };

struct CommandLine {
    CommandLineRequest request = CommandLineRequest::RunWizard;
    // -v, --verbose: the wizard writes what it does to the standard error, as the command does.
    bool verbose = false;
    // For UsageError: what was wrong, in one line.
    QString error;
};

// What the arguments (program name first) ask for. "-h", "--help" and "-?" ask for the help,
// "--version" (long only: "-v" means --verbose, as in quillmere-backup) for the version; the
// first of them wins. Any other argument starting with "-" that neither the program nor the
// toolkit knows is a usage error. A lone "--" ends the options; the wizard takes no other
// arguments.
CommandLine parseCommandLine(const QStringList& arguments);
CommandLineRequest commandLineRequest(const QStringList& arguments);

// The texts printed for the requests, each ending in a newline. The usage error names the
// program and says how to get the help.
QString helpText(const QString& programName);
QString versionText();
QString usageErrorText(const QString& programName, const QString& error);

// The program's version, "major.minor.patch".
QString applicationVersion();

#endif
