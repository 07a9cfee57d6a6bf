// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef APPLICATIONIDENTITY_H
#define APPLICATIONIDENTITY_H

namespace engine {

// Sets the organization and application names that the program's settings and data live under
// (QSettings, QStandardPaths). Call it before the first QSettings is made.
void setApplicationIdentity();

} // namespace engine

#endif
