// SPDX-License-Identifier: GPL-3.0-or-later
#include "requestlogging.h"

#include <cmath>
#include <cstdio>
#include <mutex>

// Turns a request record into one line of text and writes it to standard error through an observer
// registered with the engine. Starting installs that observer, and stopping replaces it with an
// empty one.
QString requestLogLine(const engine::RequestRecord& record) {
    const QString outcome = record.error.empty() ? QString::number(record.http_status)
                                                 : QString::fromStdString(record.error);
    QString line = QStringLiteral("quillmere-backup: %1 -> %2 in %3 s")
                       .arg(QString::fromStdString(record.command), outcome)
                       .arg(record.seconds, 0, 'f', 3);
    if (record.pause_seconds > 0) {
        // Whole seconds, or tenths for a short pause.
        const double tenths = std::ceil(record.pause_seconds * 10) / 10;
        // Both roundings go up, so the line doesn't promise a shorter wait than the server asked
        // for: 2.31 s is shown as 2.4, 3.0 as 3 and 12.31 as 13.
        const QString wait = tenths < 10 && tenths != std::floor(tenths)
                                 ? QString::number(tenths, 'f', 1)
                                 : QString::number(std::ceil(record.pause_seconds), 'f', 0);
        line += QStringLiteral("; the server asked to wait %1 s").arg(wait);
    }
    return line;
}

void startRequestLogging() {
    engine::observeRequests([](const engine::RequestRecord& record) {
        static std::mutex outputMutex;
        const QByteArray text = requestLogLine(record).toLocal8Bit() + '\n';
        // The text is built before the lock is taken, so threads wait only for the output itself
        // and their lines do not mix.
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fputs(text.constData(), stderr);
        std::fflush(stderr);
    });
}

void stopRequestLogging() {
    engine::observeRequests(engine::RequestObserver());
}
