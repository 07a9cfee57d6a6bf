#ifndef JSONSUMMARY_H
#define JSONSUMMARY_H

#include "folderoutcome.h"

#include <QByteArray>
#include <QString>

#include <vector>

// The --json summary: {"destination": ..., "exit_code": N, "folders": [{"name", "file",
// "new_messages", "bytes", "status" ("complete", "failed" or "stopped"), "error" (null unless
// the folder did not complete)}]}, indented, ending in a newline.
QByteArray jsonSummary(const QString& destination, int exitCode,
                       const std::vector<FolderOutcome>& folders);

QString statusName(FolderOutcome::Status status);

#endif
