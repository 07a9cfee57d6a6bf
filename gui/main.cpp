#include "commandline.h"
#include "imageresources.h"
#include "wizardcontroller.h"

#include "applicationidentity.h"
#include "runtime.h"
#include <QApplication>
#include <QStringList>
#include <QTextStream>
#include <sys/prctl.h>

using namespace engine;

namespace {

// "--help" and "--version" are answered before any toolkit object exists, so they need no display.
int answerInformationRequest(CommandLineRequest request, const QStringList& arguments) {
    QTextStream out(stdout);
    out << (request == CommandLineRequest::ShowHelp ? helpText(arguments.value(0)) : versionText());
    out.flush();
    return out.status() == QTextStream::Ok ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLineRequest request = commandLineRequest(arguments);
    if (request != CommandLineRequest::RunWizard)
        return answerInformationRequest(request, arguments);

    // The password lives in this process's memory: no core dump may carry it to the disk.
    prctl(PR_SET_DUMPABLE, 0);
    // The network library is ready first and released last: after the wizard, its estimator's
    // connection, the sign-in threads (which the application's thread pool waits for) and the
    // application object are gone.
    const Runtime runtime;
    setApplicationIdentity();
    QCoreApplication::setApplicationVersion(applicationVersion());

    int result = 0;
    {
        QApplication application(argc, argv);
        QApplication::setWindowIcon(applicationIcon());
        // Lets the desktop match the windows to the installed launcher and its icon.
        QGuiApplication::setDesktopFileName(QStringLiteral("example.tavrenic.Quillmere"));
        {
            WizardController wizard;
            result = application.exec();
        }
    }
    return result;
}
