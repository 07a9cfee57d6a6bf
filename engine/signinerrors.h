// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIGNINERRORS_H
#define SIGNINERRORS_H

#include <QString>
#include <eas/errors.hpp>

namespace engine {

// What the sign-in page tells the user about a failed attempt: one text per kind of failure.
// `detail` (the library's own message) is shown only for failures not told apart otherwise.
QString signInErrorText(eas::failure kind, const QString& detail, bool clientIdConfigured);

// The title of the message box for a failed attempt.
QString signInErrorTitle();

} // namespace engine

#endif
