#include "mainwindow.h"

#include <QApplication>
#include <eas/initialize.hpp>
#include <sys/prctl.h>

int main(int argc, char* argv[]) {
    // The password lives in this process's memory: no core dump may carry it to the disk.
    prctl(PR_SET_DUMPABLE, 0);
    eas::initialize();
    QCoreApplication::setOrganizationName(QStringLiteral("Tavrenic"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tavrenic.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));

    int result = 0;
    {
        QApplication application(argc, argv);
        {
            MainWindow mainWindow;
            result = application.exec();
            eas::cleanup();
        }
    }
    return result;
}
