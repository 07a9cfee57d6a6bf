// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandline.h"
#include "imageresources.h"
#include "wizardcontroller.h"

#include "applicationidentity.h"
#include "runtime.h"
#include <QApplication>
#include <QStringList>
#include <QTextStream>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sys/prctl.h>

using namespace engine;

namespace {

// "--help", "--version" and a usage error are answered before any toolkit object exists, so
// they need no display.
int answerWithoutWindow(const CommandLine& line, const QStringList& arguments) {
    if (line.request == CommandLineRequest::UsageError) {
        QTextStream err(stderr);
        err << usageErrorText(arguments.value(0), line.error);
        err.flush();
        return 2;
    }
    QTextStream out(stdout);
    out << (line.request == CommandLineRequest::ShowHelp ? helpText(arguments.value(0))
                                                         : versionText());
    out.flush();
    return out.status() == QTextStream::Ok ? 0 : 1;
}

// --verbose: every exchange with the server, one line each on the standard error, as the
// command writes them. Never a credential: the records hold none.
void logRequests() {
    observeRequests([](const RequestRecord& record) {
        static std::mutex outputMutex;
        const QString outcome = record.error.empty() ? QString::number(record.http_status)
                                                     : QString::fromStdString(record.error);
        QString line = QStringLiteral("quillmere: %1 -> %2 in %3 s")
                           .arg(QString::fromStdString(record.command), outcome)
                           .arg(record.seconds, 0, 'f', 3);
        if (record.pause_seconds > 0)
            line += QStringLiteral("; the server asked to wait %1 s")
                        .arg(std::ceil(record.pause_seconds), 0, 'f', 0);
        const QByteArray text = line.toLocal8Bit() + '\n';
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fputs(text.constData(), stderr);
        std::fflush(stderr);
    });
}

} // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parseCommandLine(arguments);
    if (line.request != CommandLineRequest::RunWizard)
        return answerWithoutWindow(line, arguments);

    // The password lives in this process's memory: no core dump may carry it to the disk.
    prctl(PR_SET_DUMPABLE, 0);
    // The network library is ready first and released last: after the wizard, its estimator's
    // connection, the sign-in threads (which the application's thread pool waits for) and the
    // application object are gone.
    const Runtime runtime;
    setApplicationIdentity();
    QCoreApplication::setApplicationVersion(applicationVersion());
    if (line.verbose)
        logRequests();

    int result = 0;
    {
        QApplication application(argc, argv);
        QApplication::setWindowIcon(applicationIcon());
        // Lets the desktop match the window to the installed launcher and its icon.
        QGuiApplication::setDesktopFileName(QStringLiteral(QUILLMERE_DESKTOP_ID));
        // The wizard's window decides when the program ends (asking first during a download).
        QApplication::setQuitOnLastWindowClosed(false);
        {
            WizardController wizard;
            result = application.exec();
        }
    }
    if (line.verbose)
        observeRequests(RequestObserver());
    return result;
}
