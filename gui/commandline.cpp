#include "commandline.h"

#include <QFileInfo>

#ifndef QUILLMERE_VERSION
#error "the build defines QUILLMERE_VERSION"
#endif

CommandLineRequest commandLineRequest(const QStringList& arguments) {
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help") ||
            argument == QLatin1String("-?"))
            return CommandLineRequest::ShowHelp;
        if (argument == QLatin1String("-v") || argument == QLatin1String("--version"))
            return CommandLineRequest::ShowVersion;
    }
    return CommandLineRequest::RunWizard;
}

QString helpText(const QString& programName) {
    QString name = QFileInfo(programName).fileName();
    if (name.isEmpty())
        name = QStringLiteral("quillmere");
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
               "  -v, --version  Show the program's version and exit.\n"
               "\n"
               "Other arguments are passed to the Qt toolkit (for example -platform or -style).\n")
        .arg(name);
}

QString versionText() {
    return QStringLiteral("Quillmere %1\n").arg(applicationVersion());
}

QString applicationVersion() {
    return QStringLiteral(QUILLMERE_VERSION);
}
