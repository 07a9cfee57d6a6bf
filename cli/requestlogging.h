// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REQUESTLOGGING_H
#define REQUESTLOGGING_H

#include "runtime.h"

#include <QString>

// --verbose: every exchange with the server as one line on standard error,
// "quillmere-backup: Sync -> 200 in 0.123 s". Only the command, the status and the time:
// never a credential, a header or a message.
void startRequestLogging();
void stopRequestLogging();

QString requestLogLine(const engine::RequestRecord& record);

#endif
