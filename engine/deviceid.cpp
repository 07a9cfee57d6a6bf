// SPDX-License-Identifier: GPL-3.0-or-later
#include "deviceid.h"

#include <QRandomGenerator>

namespace engine {

// Joins three drawn numbers, last first; bounded(9000u) yields 0 to 8999, so adding 1000 always
// gives four digits.
QString newDeviceId(QRandomGenerator& generator) {
    const quint32 d1 = generator.bounded(9000u) + 1000u;
    const quint32 d2 = generator.bounded(9000u) + 1000u;
    const quint32 d3 = generator.bounded(9000u) + 1000u;
    return QStringLiteral("%1%2%3").arg(d3).arg(d2).arg(d1);
}

} // namespace engine
