// SPDX-License-Identifier: GPL-3.0-or-later
#include "jsonsummary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Turns the results of runs and folder listings into JSON. The functions that return bytes give
// indented documents, while jsonSummaryObject() returns the bare object, so that the same fields
// serve a single run and one account among several. Nothing here decides an outcome: exit codes
// and statuses come from the caller, and this code only maps them. Missing values become JSON null
// and empty lists become empty arrays, so the keys are present whatever the values.
QString statusName(FolderOutcome::Status status) {
    switch (status) {
    case FolderOutcome::Status::Complete:
        return QStringLiteral("complete");
    case FolderOutcome::Status::Stopped:
        return QStringLiteral("stopped");
    // Failed leaves the switch and shares the final return, so a value outside the enum is also
    // reported as "failed" and never as "complete".
    case FolderOutcome::Status::Failed:
        break;
    }
    return QStringLiteral("failed");
}

QByteArray jsonSummary(const QString& destination, int exitCode,
                       const std::vector<FolderOutcome>& folders, const QStringList& notices,
                       const std::vector<GoneOutcome>& gone) {
    return QJsonDocument(jsonSummaryObject(destination, exitCode, folders, notices, gone))
        .toJson(QJsonDocument::Indented);
}

// Takes each account's object as it stands and does not work out the exit code from them: the
// caller passes both, already settled.
QByteArray accountsJsonSummary(int exitCode, const QJsonArray& accounts) {
    QJsonObject root;
    root.insert(QStringLiteral("exit_code"), exitCode);
    root.insert(QStringLiteral("accounts"), accounts);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// The top level is an array in the order of the input, so no folders gives an empty array.
QByteArray folderListJson(const std::vector<FolderListing>& folders) {
    QJsonArray list;
    for (const FolderListing& folder : folders) {
        QJsonObject entry;
        entry.insert(QStringLiteral("path"), folder.path);
        entry.insert(QStringLiteral("name"), folder.name);
        entry.insert(QStringLiteral("class"), folder.itemClass);
        entry.insert(QStringLiteral("parent_id"), folder.parentId);
        entry.insert(QStringLiteral("type"), folder.type);
        entry.insert(QStringLiteral("type_name"), folder.typeName);
        entry.insert(QStringLiteral("class"), folder.itemClass);
        // A default QJsonValue is null, which keeps an unknown count apart from an empty folder:
        // -1 is written as null, 0 as 0.
        entry.insert(QStringLiteral("estimate"),
                     folder.estimate >= 0 ? QJsonValue(folder.estimate) : QJsonValue());
        entry.insert(QStringLiteral("id"), folder.id);
        list.append(entry);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Indented);
}

// Builds the object that jsonSummary() prints. QJsonObject keeps its keys sorted, so the order of
// the inserts does not show in the output; the arrays do keep the order of their vectors.
QJsonObject jsonSummaryObject(const QString& destination, int exitCode,
                              const std::vector<FolderOutcome>& folders, const QStringList& notices,
                              const std::vector<GoneOutcome>& gone) {
    QJsonArray list;
    for (const FolderOutcome& folder : folders) {
        QJsonObject entry;
        entry.insert(QStringLiteral("name"), folder.name);
        entry.insert(QStringLiteral("class"), folder.itemClass);
        entry.insert(QStringLiteral("file"), folder.file);
        entry.insert(QStringLiteral("mailbox"), folder.mailbox);
        // The 64-bit counts go in as doubles, which hold whole numbers exactly up to 2^53, far
        // above any likely message or byte count.
        entry.insert(QStringLiteral("new_messages"), double(folder.newMessages));
        entry.insert(QStringLiteral("bytes"), double(folder.bytes));
        entry.insert(QStringLiteral("status"), statusName(folder.status));
        // Depends on the text and not on the status: a stopped folder without an error text gets
        // null too.
        entry.insert(QStringLiteral("error"),
                     folder.error.isEmpty() ? QJsonValue() : QJsonValue(folder.error));
        QJsonArray skipped;
        // The pair holds the subject first and the ServerId second; swapping them would still
        // compile.
        for (const auto& message : folder.skipped)
            skipped.append(QJsonObject{{QStringLiteral("subject"), message.first},
                                       {QStringLiteral("server_id"), message.second}});
        entry.insert(QStringLiteral("skipped"), skipped);
        entry.insert(QStringLiteral("notices"), QJsonArray::fromStringList(folder.notices));
        list.append(entry);
    }
    QJsonArray goneList;
    for (const GoneOutcome& folder : gone)
        goneList.append(QJsonObject{{QStringLiteral("path"), folder.path},
                                    {QStringLiteral("mailbox"), folder.mailbox}});
    QJsonObject root;
    root.insert(QStringLiteral("destination"), destination);
    root.insert(QStringLiteral("exit_code"), exitCode);
    root.insert(QStringLiteral("folders"), list);
    root.insert(QStringLiteral("notices"), QJsonArray::fromStringList(notices));
    root.insert(QStringLiteral("gone"), goneList);
    return root;
}
