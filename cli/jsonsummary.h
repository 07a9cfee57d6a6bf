// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef JSONSUMMARY_H
#define JSONSUMMARY_H

#include "folderoutcome.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <vector>

// The --json summary: {"destination": ..., "exit_code": N, "folders": [{"name", "class"
// ("mail", "contacts", "calendar" or "tasks"), "file",
// "mailbox" (the file relative to the destination), "new_messages", "bytes", "status"
// ("complete", "failed" or "stopped"), "error" (null unless the folder did not complete),
// "skipped", "notices"}], "notices": [what was told of folders not in the run], "gone":
// [{"path", "mailbox"}: saved folders no longer on the server, whose mailboxes are kept]},
// indented, ending in a newline.
QByteArray jsonSummary(const QString& destination, int exitCode,
                       const std::vector<FolderOutcome>& folders, const QStringList& notices = {},
                       const std::vector<GoneOutcome>& gone = {});

// The same as an object, for a summary of several accounts.
QJsonObject jsonSummaryObject(const QString& destination, int exitCode,
                              const std::vector<FolderOutcome>& folders,
                              const QStringList& notices = {},
                              const std::vector<GoneOutcome>& gone = {});

// The summary of several accounts' runs: {"exit_code": the worst, "accounts": [each run's
// object with "account" (its name in the configuration file), "user" and "error" (null, or why
// the run ended before its folders) added]}, indented, ending in a newline.
QByteArray accountsJsonSummary(int exitCode, const QJsonArray& accounts);

// One folder of --list-folders --json.
struct FolderListing {
    QString path; // its names from the top, joined with '/'
    QString name;
    QString parentId;
    int type = 0;
    QString typeName;  // "inbox", "contacts", ...
    QString itemClass; // "mail", "contacts", "calendar", "tasks" or "" for other folders
    int estimate = -1; // -1: unknown
    QString id;
};

// --list-folders --json: [{"path", "name", "parent_id", "type" (the number), "type_name",
// "class", "estimate" (null when unknown), "id"}], indented, ending in a newline.
QByteArray folderListJson(const std::vector<FolderListing>& folders);

QString statusName(FolderOutcome::Status status);

#endif
