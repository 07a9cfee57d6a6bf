#include "mainwindow.h"

#include <QApplication>
#include <eas/initialize.hpp>

int main(int argc, char* argv[]) {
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
