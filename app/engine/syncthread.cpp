#include "syncthread.h"

#include "mailboxstore.h"

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/itemoperations.hpp>
#include <eas/sync.hpp>

#include <boost/shared_ptr.hpp>

#include <utility>

namespace {

const std::int32_t windowSize = 25;

eas::sync::request syncRequest(const QString& syncKey, const std::string& folderId) {
    const QByteArray key = syncKey.toLatin1();
    return eas::sync::request(std::string(key.constData(), std::size_t(key.size())), folderId,
                              eas::sync::no_filter, eas::sync::truncate_all, windowSize, 0);
}

} // namespace

SyncThread::SyncThread(LoginCredentials credentials, std::string folderId, std::string folderName,
                       QString directory, bool resume, QObject* parent)
    : QThread(parent), credentials(std::move(credentials)), folderId(std::move(folderId)),
      folderName(std::move(folderName)), directory(std::move(directory)),
      mailboxPath(mailboxPathFor(this->directory, this->folderName)), resume(resume),
      canceled(false) {}

void SyncThread::cancel() {
    canceled.store(true, std::memory_order_relaxed);
}

bool SyncThread::checkCanceled() {
    if (!canceled.load(std::memory_order_relaxed))
        return false;
    emit downloadError(tr("Canceled by the user"));
    return true;
}

void SyncThread::run() {
    try {
        downloadFolder();
    } catch (const eas::unauthorized_error&) {
        emit downloadError(tr("Authentication error. Changed password?"));
    } catch (const eas::connection_error&) {
        emit downloadError(tr("Connection error. Still connected?"));
    } catch (...) {
        emit downloadError(tr("Unknown error. Please try again."));
    }
}

void SyncThread::downloadFolder() {
    MailboxStore store(mailboxPath, credentials.user);
    QString syncKey = store.prepare(resume);

    eas::connection connection(credentials.server, credentials.user, credentials.password,
                               credentials.deviceId);
    credentials.configure(connection);
    boost::shared_ptr<eas::sync::response> sync;
    boost::shared_ptr<eas::itemoperations::fetch_response> fetch;

    if (syncKey.isEmpty() || syncKey == QLatin1String("0")) {
        connection.send(syncRequest(QStringLiteral("0"), folderId), sync);
        if (sync->status != eas::errc::success) {
            emit downloadError(tr("Sync: server returned status %1").arg(sync->status));
            return;
        }
        syncKey = QString::fromLatin1(sync->sync_key.data(), int(sync->sync_key.size()));
    }

    int messageCount = 0;
    for (;;) {
        if (checkCanceled())
            return;

        connection.send(syncRequest(syncKey, folderId), sync);
        if (sync->status != eas::errc::success) {
            emit downloadError(tr("Sync: server returned status %1").arg(sync->status));
            return;
        }
        if (sync->empty)
            return;

        QString failure = store.beginBatch();
        if (!failure.isEmpty()) {
            emit downloadError(failure);
            return;
        }

        for (const auto& added : sync->added) {
            if (checkCanceled()) {
                store.abandonBatch();
                return;
            }
            ++messageCount;
            emit currentFolderMessage(messageCount);

            const eas::itemoperations::fetch_request request(sync->collection_id, added.first);
            std::string text;
            connection.execute(request.command(), request.xml(), text);
            fetch.reset(new eas::itemoperations::fetch_response(text));
            if (fetch->status != eas::errc::success) {
                emit downloadError(tr("Fetch: server returned status %1").arg(fetch->status));
                store.abandonBatch();
                return;
            }

            failure =
                store.appendMessage(added.second.from, added.second.date_received, fetch->data);
            if (!failure.isEmpty()) {
                emit downloadError(failure);
                return;
            }
        }

        syncKey = QString::fromLatin1(sync->sync_key.data(), int(sync->sync_key.size()));
        failure = store.commitBatch(syncKey);
        if (!failure.isEmpty()) {
            emit downloadError(failure);
            return;
        }

        // Servers also mark the last page with a plain reply: nothing added and nothing more
        // available. Asking again would only bring the same reply back.
        if (sync->added.empty() && !sync->more_available)
            return;
    }
}
