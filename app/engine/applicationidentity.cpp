#include "applicationidentity.h"

#include <QCoreApplication>

void setApplicationIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Tavrenic"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tavrenic.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
}
