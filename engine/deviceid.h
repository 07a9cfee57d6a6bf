// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DEVICEID_H
#define DEVICEID_H

#include <QString>

class QRandomGenerator;

namespace engine {

// A new device identifier: 12 decimal digits. Three numbers d1, d2, d3 are drawn in that order,
// each between 1000 and 9999, and written third draw first: d3 d2 d1. The sign-in uses the
// system's secure source, so separate installations do not share an identifier.
QString newDeviceId(QRandomGenerator& generator);

} // namespace engine

#endif
