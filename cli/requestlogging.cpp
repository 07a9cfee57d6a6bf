#include "requestlogging.h"

#include <cstdio>
#include <mutex>

QString requestLogLine(const engine::RequestRecord& record) {
    const QString outcome = record.error.empty() ? QString::number(record.http_status)
                                                 : QString::fromStdString(record.error);
    return QStringLiteral("quillmere-backup: %1 -> %2 in %3 s")
        .arg(QString::fromStdString(record.command), outcome)
        .arg(record.seconds, 0, 'f', 3);
}

void startRequestLogging() {
    engine::observeRequests([](const engine::RequestRecord& record) {
        static std::mutex outputMutex;
        const QByteArray text = requestLogLine(record).toLocal8Bit() + '\n';
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fputs(text.constData(), stderr);
        std::fflush(stderr);
    });
}

void stopRequestLogging() {
    engine::observeRequests(engine::RequestObserver());
}
