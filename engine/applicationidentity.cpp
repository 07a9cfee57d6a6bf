// SPDX-License-Identifier: GPL-3.0-or-later
#include "applicationidentity.h"

#include <QCoreApplication>

namespace engine {

// Stores two names and a domain through QCoreApplication's static setters, which work even before
// an application object exists.
void setApplicationIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Tavrenic"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tavrenic.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
}

} // namespace engine
