// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DESTINATIONCHECK_H
#define DESTINATIONCHECK_H

#include <QString>
#include <QtGlobal>

// What the user typed as a destination, as a clean absolute path: blanks around it dropped, a
// leading "~" taken as the home folder. Empty when the text is empty or not an absolute path.
QString destinationPath(const QString& typed);

// Makes sure the mailboxes can be written to `path` (an absolute path): the folder exists, or is
// created with any missing parents; a file can be created in it; and, when `neededBytes` is
// more than zero, its drive has at least that much room. Returns an empty text when all holds,
// otherwise one sentence for the user that says what is wrong.
QString prepareDestination(const QString& path, qint64 neededBytes);

#endif
