/*
 * Pages through one folder with Sync and turns each page into one batch of a MailboxStore. Each
 * request carries the key that the previous reply gave, and the store saves a page's key together
 * with its messages, so a later run resumes after the last committed page. downloadFolder()
 * reports the failures it can tell from a status or a store message, while run() turns exceptions
 * into the same signal. cancel() reaches the worker from another thread through an atomic flag and
 * a connection pointer guarded by a mutex.
 */
#include "syncthread.h"

#include "mailboxstore.h"

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/itemoperations.hpp>
#include <eas/sync.hpp>

#include <boost/shared_ptr.hpp>

#include <QLocale>

#include <functional>
#include <utility>

namespace {

const std::int32_t windowSize = 25;
// Pages in a row with MoreAvailable and nothing added before the folder is given up.
const int maxEmptyPages = 50;

// The key goes out as Latin-1 and is read back from replies the same way, so each of its bytes
// survives the trip through QString unchanged.
eas::sync::request syncRequest(const QString& syncKey, const std::string& folderId) {
    const QByteArray key = syncKey.toLatin1();
    return eas::sync::request(std::string(key.constData(), std::size_t(key.size())), folderId,
                              eas::sync::no_filter, eas::sync::truncate_all, windowSize, 0);
}

} // namespace

// The path is built from this->directory and this->folderName because the parameters of the same
// names have been moved from by then. This relies on both members being declared before
// mailboxPath, since members are initialized in declaration order.
SyncThread::SyncThread(LoginCredentials credentials, std::string folderId, std::string folderName,
                       QString directory, bool resume, QObject* parent)
    : QThread(parent), credentials(std::move(credentials)), folderId(std::move(folderId)),
      folderName(std::move(folderName)), directory(std::move(directory)),
      mailboxPath(mailboxPathFor(this->directory, this->folderName)), resume(resume),
      canceled(false) {}

void SyncThread::cancel() {
    // The flag is set before the mutex is taken. If the worker registers its connection later,
    // setConnection() sees the flag; if it registered earlier, the pointer is found here. Either
    // way the request is canceled.
    canceled.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(connectionMutex);
    if (activeConnection)
        activeConnection->cancel();
}

// The mutex is held across cancel() calls too, so clearing the pointer waits until another thread
// has finished using the connection.
void SyncThread::setConnection(eas::connection* connection) {
    std::lock_guard<std::mutex> guard(connectionMutex);
    activeConnection = connection;
    if (connection && canceled.load(std::memory_order_relaxed))
        connection->cancel();
}

// Reports the cancellation itself, so a caller that gets true must return without emitting another
// downloadError.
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
        // A canceled request can surface as a connection error, so the flag decides which of the
        // two texts the user sees.
        if (canceled.load(std::memory_order_relaxed))
            emit downloadError(tr("Canceled by the user"));
        else
            emit downloadError(tr("Connection error. Still connected?"));
    } catch (...) {
        emit downloadError(tr("Unknown error. Please try again."));
    }
    setConnection(nullptr);
}

namespace {

// Clears the worker's pointer to its connection when the connection goes.
struct ConnectionScope {
    std::function<void(eas::connection*)> set;
    // The parameter hides the member and is empty after the move, hence this->set in the body.
    ConnectionScope(std::function<void(eas::connection*)> set, eas::connection* connection)
        : set(std::move(set)) {
        this->set(connection);
    }
    ~ConnectionScope() { set(nullptr); }
};

bool serverForgotUs(int status) {
    // Invalid sync key, or a collection the server does not know under that key.
    return status == 3 || status == 8;
}

} // namespace

// The store is created here, not in the constructor, because it belongs to the thread that creates
// it and this runs on the worker. Every early return below has already emitted its error, directly
// or through checkCanceled() or initialExchange().
void SyncThread::downloadFolder() {
    MailboxStore store(directory, credentials, folderId, folderName);
    QString syncKey = store.prepare(resume);
    if (!store.error().isEmpty()) {
        emit downloadError(store.error());
        return;
    }
    for (const QString& notice : store.notices())
        emit folderNotice(notice);

    eas::connection connection(credentials.server, credentials.user, credentials.password,
                               credentials.deviceId);
    credentials.configure(connection);
    // Declared after the connection, so it is destroyed first: the shared pointer is cleared
    // before the connection goes, also when an exception leaves this function.
    ConnectionScope scope([this](eas::connection* c) { setConnection(c); }, &connection);
    boost::shared_ptr<eas::sync::response> sync;
    boost::shared_ptr<eas::itemoperations::fetch_response> fetch;

    // Trades key "0" for a first real key and stores it in syncKey. Messages are asked for only by
    // the next request, which carries that key.
    auto initialExchange = [&]() -> bool {
        connection.send(syncRequest(QStringLiteral("0"), folderId), sync);
        if (sync->status != eas::errc::success) {
            emit downloadError(tr("Sync: server returned status %1").arg(sync->status));
            return false;
        }
        syncKey = QString::fromLatin1(sync->sync_key.data(), int(sync->sync_key.size()));
        return true;
    };

    // True only until the first accepted reply to a key taken from the saved state. Such a key can
    // be out of date; one obtained in this run is not given a second chance.
    bool mayRestart = false;
    if (syncKey.isEmpty() || syncKey == QLatin1String("0")) {
        if (!initialExchange())
            return;
    } else {
        mayRestart = true;
    }

    bool restarted = false;
    const int skippedBefore = store.skipped();
    // After a restart the notice is sent even when the count is 0, because the reset itself is
    // worth telling.
    auto reportSkipped = [&]() {
        const int skipped = store.skipped() - skippedBefore;
        if (restarted)
            emit folderNotice(tr("Server state was reset; %1 messages already saved were skipped")
                                  .arg(QLocale().toString(skipped)));
        else if (skipped > 0)
            emit folderNotice(
                tr("%1 messages already saved were skipped").arg(QLocale().toString(skipped)));
    };

    // The normal end: the last commit must have reached the disk.
    auto finish = [&]() {
        const QString failure = store.finishCommits();
        if (!failure.isEmpty())
            emit downloadError(failure);
        else
            reportSkipped();
    };

    int messageCount = 0;
    int emptyPages = 0;
    for (;;) {
        if (checkCanceled())
            return;

        connection.send(syncRequest(syncKey, folderId), sync);
        // For example, a saved key answered with status 3 leads to one restart from "0". If the
        // next reply has status 3 again, restarted is already true and the status is reported as
        // an error.
        if (mayRestart && !restarted && serverForgotUs(sync->status)) {
            // The server lost what it told us: start the folder again; what is already in
            // the mailbox is skipped.
            restarted = true;
            store.restartFromBeginning();
            if (!initialExchange())
                return;
            continue;
        }
        mayRestart = false;
        if (sync->status != eas::errc::success) {
            emit downloadError(tr("Sync: server returned status %1").arg(sync->status));
            return;
        }
        // An empty reply opens no batch and its key is not read, so the saved key stays that of
        // the last committed page.
        if (sync->empty) {
            finish();
            return;
        }

        QString failure = store.beginBatch();
        if (!failure.isEmpty()) {
            emit downloadError(failure);
            return;
        }

        for (const auto& added : sync->added) {
            // Dropping the batch also drops this page's key, so a resumed run asks for the whole
            // page again.
            if (checkCanceled()) {
                store.abandonBatch();
                return;
            }
            // Testing the id first saves the fetch. The call with an empty text only adds to the
            // skipped count, and messageCount does not move.
            if (store.alreadyStored(added.first)) {
                store.appendMessage(added.second.from, added.second.date_received, std::string(),
                                    added.first);
                continue;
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

            failure = store.appendMessage(added.second.from, added.second.date_received,
                                          fetch->data, added.first);
            // No abandonBatch() here: appendMessage() has already abandoned the batch when it
            // returns a message.
            if (!failure.isEmpty()) {
                emit downloadError(failure);
                return;
            }
        }

        // The key advances only after every message of the page was appended or skipped;
        // committing it earlier would lose the rest of the page on resume.
        syncKey = QString::fromLatin1(sync->sync_key.data(), int(sync->sync_key.size()));
        failure = store.commitBatch(syncKey);
        if (!failure.isEmpty()) {
            emit downloadError(failure);
            return;
        }

        // Servers also mark the last page with a plain reply: nothing added and nothing more
        // available. Asking again would only bring the same reply back.
        if (sync->added.empty() && !sync->more_available) {
            finish();
            return;
        }
        // A server that keeps promising more without sending any would keep us here forever.
        emptyPages = sync->added.empty() ? emptyPages + 1 : 0;
        // Only consecutive pages count: 49 empty pages followed by one with a message bring the
        // counter back to 0, while the 50th in a row ends the run. A page whose messages were all
        // skipped is not empty.
        if (emptyPages >= maxEmptyPages) {
            emit downloadError(tr("Sync: server sent %1 pages without messages").arg(emptyPages));
            return;
        }
    }
}
