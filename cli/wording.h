// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WORDING_H
#define WORDING_H

#include <QString>
#include <QtGlobal>

// The command's words for counted things, in one place so that every line and summary says
// "1 folder" and "2 folders" alike: the number with the user's digit grouping, then the
// singular or the plural.
QString counted(qint64 n, const QString& one, const QString& many);

// The same for the common words: "1 new message", "3 folders", "1 item"...
inline QString countedFolders(qint64 n) {
    return counted(n, QStringLiteral("folder"), QStringLiteral("folders"));
}

#endif
