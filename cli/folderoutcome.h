// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FOLDEROUTCOME_H
#define FOLDEROUTCOME_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <utility>
#include <vector>

// How one folder's download went, as the summary reports it.
struct FolderOutcome {
    enum class Status { Complete, Failed, Stopped };

    QString name;
    QString itemClass; // "mail", "contacts", "calendar" or "tasks"
    QString file;      // the mailbox path (a folder of item files for the other classes)
    QString mailbox;   // the same, relative to the destination
    qint64 newMessages = 0;
    qint64 bytes = 0; // bytes this run added to the mailbox
    Status status = Status::Failed;
    QString error; // empty unless Failed (or Stopped)
    // Messages that could not be read and were skipped (the next run tries them again): their
    // subjects and ServerIds, as the server sent them.
    std::vector<std::pair<QString, QString>> skipped;
    // What the run told about the folder: its mailbox renamed or moved with it, a server reset,
    // messages already saved that were skipped...
    QStringList notices;
};

// A saved folder that is no longer on the server: its path of names and its mailbox (relative
// to the destination), which is kept.
struct GoneOutcome {
    QString path;
    QString mailbox;
};

#endif
