// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_PRIVATE_SETTINGS_H
#define TESTSUPPORT_PRIVATE_SETTINGS_H

#include <QTemporaryDir>

namespace testsupport {

/// For a benchmark's main(): while it lives, settings go to a temporary folder instead of the
/// user's own, under the program's names, and the client library is initialised (the caller
/// still calls eas::cleanup() at its end).
class private_settings {
public:
    private_settings();

private:
    QTemporaryDir config_;
};

} // namespace testsupport

#endif
