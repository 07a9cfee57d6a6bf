// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIZETEXT_H
#define SIZETEXT_H

#include <QLocale>
#include <QString>

namespace engine {

// A size in bytes as both front ends show it: decimal units (kB, MB, GB: powers of 1000, as
// GNOME shows sizes) with one decimal, in `locale`'s digits.
QString sizeText(qint64 bytes, const QLocale& locale = QLocale());

} // namespace engine

#endif
