// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandline.h"

#include <QFileInfo>

#ifndef QUILLMERE_VERSION
#error "the build defines QUILLMERE_VERSION"
#endif

namespace {

// Reads the command line and builds the texts that answer it. parseCommandLine walks the arguments
// once, left to right, asks toolkitOption about those it does not know itself, and returns the
// result by value. Its error field holds only the bare problem; usageErrorText puts the program's
// name in front and the hint about the help behind. That name is cut here to the last part of the
// path, so "/usr/bin/quillmere" becomes "quillmere", and a fixed name steps in when nothing is
// left.
QString programNameOf(const QString& programName) {
    const QString name = QFileInfo(programName).fileName();
    return name.isEmpty() ? QStringLiteral("quillmere") : name;
}

// The toolkit's options (QGuiApplication and QApplication), with whether each takes a value.
// Both "-name" and "--name" reach the toolkit.
bool toolkitOption(const QString& argument, bool* takesValue) {
    static const char* const withValue[] = {"platform",
                                            "platformpluginpath",
                                            "platformtheme",
                                            "plugin",
                                            "qwindowgeometry",
                                            "qwindowicon",
                                            "qwindowtitle",
                                            "style",
                                            "stylesheet",
                                            "display",
                                            "geometry",
                                            "title",
                                            "name",
                                            "session",
                                            "qmljsdebugger"};
    static const char* const alone[] = {"reverse", "nograb", "dograb", "sync", "widgetcount"};
    // The caller has checked for a leading "-", so one or two characters can go without a look:
    // "-style" and "--style" both become "style".
    QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    const int equals = name.indexOf(QLatin1Char('='));
    // "-style=fusion" carries its value, so the argument after it is read as usual; "-style
    // fusion" makes the caller skip one more.
    const bool valueAttached = equals >= 0;
    if (valueAttached)
        name.truncate(equals);
    for (const char* option : withValue) {
        if (name == QLatin1String(option)) {
            *takesValue = !valueAttached;
            return true;
        }
    }
    for (const char* option : alone) {
        // These take no value, so "-reverse=1" matches nothing and ends up as an unknown option.
        if (name == QLatin1String(option) && !valueAttached) {
            *takesValue = false;
            return true;
        }
    }
    return false;
}

} // namespace

CommandLine parseCommandLine(const QStringList& arguments) {
    CommandLine line;
    // Index 0 is the program's name. An empty list or the name alone skips the loop and leaves the
    // defaults: run the wizard, not verbose.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            if (i + 1 < arguments.size()) {
                line.request = CommandLineRequest::UsageError;
                line.error = QStringLiteral("unexpected argument '%1'").arg(arguments.at(i + 1));
            }
            // Nothing behind "--" is read as an option, so "-- --help" is a usage error and does
            // not show the help.
            break;
        }
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help") ||
            argument == QLatin1String("-?")) {
            // Returns at once, so later arguments are not looked at. A bad argument before this
            // one may have left its text in error, which counts only together with UsageError.
            line.request = CommandLineRequest::ShowHelp;
            return line;
        }
        if (argument == QLatin1String("--version")) {
            line.request = CommandLineRequest::ShowVersion;
            return line;
        }
        if (argument == QLatin1String("-v") || argument == QLatin1String("--verbose")) {
            line.verbose = true;
            continue;
        }
        bool takesValue = false;
        // A lone "-" is not offered to the toolkit and is reported below as an unknown option; an
        // empty argument has no dash and becomes an unexpected one.
        if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1 &&
            toolkitOption(argument, &takesValue)) {
            // Steps over the value, or "offscreen" in "-platform offscreen" would be a usage
            // error. The value is skipped whatever it looks like, and when it is absent at the end
            // of the list the loop simply ends.
            if (takesValue)
                ++i;
            continue;
        }
        // The first problem is the one told; a later --help or --version still wins.
        if (line.request != CommandLineRequest::UsageError) {
            line.request = CommandLineRequest::UsageError;
            line.error = argument.startsWith(QLatin1Char('-'))
                             ? QStringLiteral("unknown option '%1'").arg(argument)
                             : QStringLiteral("unexpected argument '%1'").arg(argument);
        }
    }
    return line;
}

CommandLineRequest commandLineRequest(const QStringList& arguments) {
    return parseCommandLine(arguments).request;
}

QString helpText(const QString& programName) {
    return QStringLiteral(
               "Usage: %1 [options]\n"
               "Copies the mail of an Exchange ActiveSync account to the local disk, one mbox\n"
               "file per folder, and keeps the copy up to date on later runs.\n"
               "\n"
               "Without options a wizard opens: sign in, choose the folders and a destination,\n"
               "and watch the messages arrive.\n"
               "\n"
               "Options:\n"
               "  -h, --help     Show this help and exit.\n"
               "      --version  Show the program's version and exit.\n"
               "  -v, --verbose  Write what the wizard does to the standard error.\n"
               "\n"
               "The Qt toolkit's own options are accepted too (for example -platform or -style).\n")
        .arg(programNameOf(programName));
}

QString versionText() {
    return QStringLiteral("Quillmere %1\n").arg(applicationVersion());
}

QString usageErrorText(const QString& programName, const QString& error) {
    const QString name = programNameOf(programName);
    // Both texts go in with one arg() call, which fills the two places of %1 and leaves alone a
    // "%1" that the user typed as part of the error. Two chained calls would replace that one too.
    return QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(name, error);
}

QString applicationVersion() {
    // QStringLiteral builds the string at compile time, so the macro has to be a quoted string
    // literal.
    return QStringLiteral(QUILLMERE_VERSION);
}
