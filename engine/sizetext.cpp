// SPDX-License-Identifier: GPL-3.0-or-later
#include "sizetext.h"

namespace engine {

// Formats bytes through the locale: 1500 gives 1.5 kB in English.
QString sizeText(qint64 bytes, const QLocale& locale) {
    return locale.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace engine
