// SPDX-License-Identifier: GPL-3.0-or-later
#include "wording.h"

#include "terminalprogress.h"

// Only exactly 1 takes the singular: 0 and negative counts use `many`.
QString counted(qint64 n, const QString& one, const QString& many) {
    return TerminalProgress::number(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}
