#ifndef COMMANDLINE_H
#define COMMANDLINE_H

#include <QString>
#include <QStringList>

// The options the program answers without opening a window. They are looked for before the
// application object exists, so that "--help" and "--version" work where no display is
// reachable. Every other argument is left to the toolkit (-platform, -style, ...).
enum class CommandLineRequest { RunWizard, ShowHelp, ShowVersion };

// What the arguments (program name first) ask for. "-h", "--help" and "-?" ask for the help,
// "-v" and "--version" for the version; the first of them wins. A lone "--" ends the options.
CommandLineRequest commandLineRequest(const QStringList& arguments);

// The texts printed for the two requests, each ending in a newline.
QString helpText(const QString& programName);
QString versionText();

// The program's version, "major.minor.patch".
QString applicationVersion();

#endif
