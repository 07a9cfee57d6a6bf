// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/private_settings.h"

#include <QFile>
#include <QtGlobal>

#include "applicationidentity.h"
#include "eas/initialize.hpp"

using namespace engine;

namespace testsupport {

// Points the configuration directory at the temporary folder, then sets the application identity
// and initialises the client library.
private_settings::private_settings() {
    // Must precede the first QSettings, which derives its default path from this variable.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_.path()));
    setApplicationIdentity();
    eas::initialize();
}

} // namespace testsupport
