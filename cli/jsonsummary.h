#ifndef JSONSUMMARY_H
#define JSONSUMMARY_H

#include "folderoutcome.h"

#include <QByteArray>
#include <QString>

#include <vector>

// The --json summary: {"destination": ..., "exit_code": N, "folders": [{"name", "file",
// "mailbox" (the file relative to the destination), "new_messages", "bytes", "status"
// ("complete", "failed" or "stopped"), "error" (null unless the folder did not complete),
// "skipped", "notices"}], "notices": [what was told of folders not in the run], "gone":
// [{"path", "mailbox"}: saved folders no longer on the server, whose mailboxes are kept]},
// indented, ending in a newline.
QByteArray jsonSummary(const QString& destination, int exitCode,
                       const std::vector<FolderOutcome>& folders, const QStringList& notices = {},
                       const std::vector<GoneOutcome>& gone = {});

QString statusName(FolderOutcome::Status status);

#endif
