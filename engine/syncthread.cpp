#include "syncthread.h"

#include "displaytext.h"
#include "mboxsink.h"

#include <eas/codec.hpp>
#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/itemoperations.hpp>
#include <eas/sync.hpp>

#include <boost/shared_ptr.hpp>

#include <QLocale>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
// The allocator is tuned where it is glibc's own: a sanitizer brings an allocator of its own, and
// glibc's arena bookkeeping then fails at thread exit when it is tuned and trimmed beside it.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_SANITIZED_ALLOCATOR
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_SANITIZED_ALLOCATOR
#endif
#endif
#if defined(__GLIBC__) && !defined(QUILLMERE_SANITIZED_ALLOCATOR)
#define QUILLMERE_TUNE_GLIBC_MALLOC
#include <malloc.h>
#endif

namespace engine {

namespace {

// Pages in a row with MoreAvailable and nothing added before the folder is given up.
const int maxEmptyPages = 50;
// A page's MIME text aimed at: the Sync window is sized so that a page of average messages
// holds about half of this, and every message's text in the Sync answer is cut at this size
// divided by the window, so that no answer (and no group of items fetched together) holds much
// more than this, whatever the messages are like. Pages this size keep the few buffers a page
// passes through small enough to stay warm, and still carry several round trips' worth of data
// at the speeds and distances of mail services.
const std::size_t pageBytes = 4u << 20;
// Longest text of one message that a Sync answer carries; longer messages are fetched whole.
const std::uint32_t maxTruncation = 1u << 20;
// Messages of a size that the Sync answer does not tell fetched in one request: each counts as
// large as the largest message fetched so far (the first one goes alone), and only a few go
// together, so that an answer holds a small multiple of the largest message.
const std::size_t maxUnsizedPerFetch = 4;
const std::int32_t firstWindow = 25;
const std::int32_t maxWindow = 512; // the protocol's largest WindowSize

std::string latin1(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// The Sync window: grows while pages stay small, shrinks at once for large messages.
class PageSizer {
public:
    std::int32_t window() const { return window_; }
    std::uint32_t truncation() const {
        return std::uint32_t(
            std::min<std::size_t>(maxTruncation, pageBytes / std::size_t(window_)));
    }
    void pageDone(std::size_t messages, std::size_t bytes) {
        if (messages == 0)
            return;
        const std::size_t average = std::max<std::size_t>(bytes / messages, 1);
        const std::size_t fits = std::max<std::size_t>(pageBytes / (2 * average), 1);
        window_ = std::int32_t(
            std::min<std::size_t>({fits, std::size_t(window_) * 2, std::size_t(maxWindow)}));
    }

private:
    std::int32_t window_ = firstWindow;
};

// A message's size as far as the Sync answer tells it.
std::size_t sizeOf(const eas::sync::message& m) {
    const std::size_t estimated = std::size_t(std::max<std::int32_t>(m.estimated_data_size, 0));
    return std::max(estimated, m.data.size());
}

// A page's texts pass through a few buffers of about a page each (the answer, the decoded texts,
// the mailbox records) on the worker and the store's commit thread. Memory that the system hands
// out afresh costs a page fault per 4 KB, far more than copying the same bytes, so these buffers
// should come back warm for the next page: blocks up to 32 MB are served from the heap (glibc
// would map each one of its own until its adaptive threshold has grown), and each heap keeps up
// to 64 MB of freed memory instead of giving it back at once. A worker that ends gives back what
// is free.
void keepPageBuffersWarm() {
#ifdef QUILLMERE_TUNE_GLIBC_MALLOC
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
#endif
}

void giveBackFreeMemory() {
#ifdef QUILLMERE_TUNE_GLIBC_MALLOC
    malloc_trim(0);
#endif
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
    std::lock_guard<std::mutex> guard(connectionMutex);
    if (activeConnection)
        activeConnection->cancel();
}

void SyncThread::setConnection(eas::connection* connection) {
    std::lock_guard<std::mutex> guard(connectionMutex);
    activeConnection = connection;
    if (connection && canceled.load(std::memory_order_relaxed))
        connection->cancel();
}

bool SyncThread::checkCanceled() {
    if (!canceled.load(std::memory_order_relaxed))
        return false;
    fail(Error::of(Error::Kind::Canceled), tr("Canceled by the user"));
    return true;
}

void SyncThread::fail(Error error, const QString& text) {
    {
        std::lock_guard<std::mutex> guard(errorMutex);
        ended = std::move(error);
    }
    emit downloadError(text);
}

Error SyncThread::error() const {
    std::lock_guard<std::mutex> guard(errorMutex);
    return ended;
}

void SyncThread::run() {
    keepPageBuffersWarm();
    {
        std::lock_guard<std::mutex> guard(errorMutex);
        ended = Error();
    }
    try {
        downloadFolder();
    } catch (const eas::unauthorized_error&) {
        fail(Error::of(Error::Kind::SignInRefused), tr("Authentication error. Changed password?"));
    } catch (const eas::connection_error& e) {
        if (!canceled.load(std::memory_order_relaxed) &&
            (e.kind() == eas::failure::remote_wipe || e.kind() == eas::failure::provisioning))
            fail(Error::of(Error::Kind::DeviceRefused, QString::fromStdString(e.what())),
                 QString::fromStdString(e.what()));
        else if (canceled.load(std::memory_order_relaxed))
            fail(Error::of(Error::Kind::Canceled), tr("Canceled by the user"));
        else
            fail(Error::of(Error::Kind::Connection, QString::fromStdString(e.what())),
                 tr("Connection error. Still connected?"));
    } catch (...) {
        fail(Error::of(Error::Kind::Other), tr("Unknown error. Please try again."));
    }
    setConnection(nullptr);
    giveBackFreeMemory();
}

namespace {

// Clears the worker's pointer to its connection when the connection goes.
struct ConnectionScope {
    std::function<void(eas::connection*)> set;
    ConnectionScope(std::function<void(eas::connection*)> set, eas::connection* connection)
        : set(std::move(set)) {
        this->set(connection);
    }
    ~ConnectionScope() { set(nullptr); }
};

// The last exchange failed because its answer, though WBXML, holds something that cannot be
// read: not a failed transfer, not an answer of another kind (a proxy's page) nor one over the
// size limit. When that answer carried one message, that message cannot be read.
bool unreadableAnswer(const eas::connection& connection) {
    const int why = connection.last_decode_error();
    return why != 0 && why != eas::decode_error::not_wbxml && why != eas::decode_error::too_large;
}

bool serverForgotUs(int status) {
    // Invalid sync key, or a collection the server does not know under that key.
    return status == 3 || status == 8;
}

} // namespace

void SyncThread::downloadFolder() {
    MboxSink mailbox(directory, credentials, folderId, folderName);
    ItemSink& store = mailbox;
    // What the run added, once its last commit has ended (on every way out).
    struct Tally {
        SyncThread& thread;
        ItemSink& store;
        ~Tally() {
            store.finishCommits();
            thread.savedCount = store.addedMessages();
            thread.savedSize = store.addedBytes();
        }
    } tally{*this, store};
    Error opened;
    QString syncKey = store.prepare(resume, opened);
    if (opened) {
        fail(opened, opened.detail);
        return;
    }
    for (const QString& notice : store.notices())
        emit folderNotice(notice);
    for (const QString& warning : store.warnings()) {
        emit folderNotice(warning);
        emit folderWarning(warning);
    }

    eas::connection connection(credentials.server, credentials.user, credentials.password,
                               credentials.deviceId);
    credentials.configure(connection);
    ConnectionScope scope([this](eas::connection* c) { setConnection(c); }, &connection);
    boost::shared_ptr<eas::sync::response> sync;
    PageSizer sizer;
    // Bodies come in the Sync answers until an answer shows that the server ignores MIMESupport;
    // from then on the folder gets plain Sync requests and every message is fetched.
    bool mimeInSync = true;
    // This page's bodies could not be decoded: it is asked for again without them.
    bool plainPage = false;
    std::size_t largestFetched = 0;
    auto syncRequest = [&](const QString& key) {
        if (mimeInSync && !plainPage)
            return eas::sync::request(latin1(key), folderId, eas::sync::no_filter,
                                      eas::sync::mime_bodies(sizer.truncation()), sizer.window(),
                                      0);
        return eas::sync::request(latin1(key), folderId, eas::sync::no_filter,
                                  eas::sync::truncate_all, sizer.window(), 0);
    };

    auto syncRefused = [this](int status) {
        // Status 8: the server does not know the collection (any more).
        const QString text = tr("Sync: server returned status %1").arg(status);
        Error error = Error::status("Sync", status, text);
        if (status == 8)
            error.kind = Error::Kind::FolderGone;
        fail(std::move(error), text);
    };

    auto initialExchange = [&]() -> bool {
        connection.send(syncRequest(QStringLiteral("0")), sync);
        if (sync->status != eas::errc::success) {
            syncRefused(sync->status);
            return false;
        }
        syncKey = QString::fromLatin1(sync->sync_key.data(), int(sync->sync_key.size()));
        return true;
    };

    bool mayRestart = false;
    if (syncKey.isEmpty() || syncKey == QLatin1String("0")) {
        if (!initialExchange())
            return;
    } else {
        mayRestart = true;
    }

    bool restarted = false;
    const int skippedBefore = store.skipped();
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
        const Error failure = store.finishCommits();
        if (failure)
            fail(failure, failure.detail);
        else
            reportSkipped();
    };

    // Once a message is skipped, the key that came before its page: every later commit keeps
    // it, so that the next run asks for that page again.
    QString heldKey;
    auto skipMessage = [&](const eas::sync::message& message, const std::string& serverId) {
        if (heldKey.isEmpty())
            heldKey = syncKey;
        const QString subject =
            QString::fromUtf8(message.subject.data(), qsizetype(message.subject.size()));
        const QString id = QString::fromUtf8(serverId.data(), qsizetype(serverId.size()));
        emit messageSkipped(subject, id);
        emit folderNotice(tr("The message \"%1\" (ServerId %2) could not be read and was "
                             "skipped; the next download tries it again")
                              .arg(displayText(subject), displayText(id)));
    };

    int messageCount = 0;
    int emptyPages = 0;
    for (;;) {
        if (checkCanceled())
            return;

        plainPage = false;
        try {
            connection.send(syncRequest(syncKey), sync);
        } catch (const eas::connection_error&) {
            if (!mimeInSync || !unreadableAnswer(connection))
                throw;
            // The same key again (servers answer a repeated key with the same page), and each
            // message fetched on its own.
            plainPage = true;
            connection.send(syncRequest(syncKey), sync);
        }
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
            syncRefused(sync->status);
            return;
        }
        if (sync->empty) {
            finish();
            return;
        }

        Error failure = store.beginBatch();
        if (failure) {
            fail(failure, failure.detail);
            return;
        }

        if (mimeInSync && !plainPage && !sync->added.empty() && !sync->mime_bodies)
            mimeInSync = false;
        const bool bodiesHere = sync->mime_bodies;
        auto& added = sync->added;
        auto needsFetch = [&](const eas::sync::message& message) {
            return !(bodiesHere && message.whole_mime);
        };
        // Texts fetched ahead for the messages of this page, by ServerId.
        std::map<std::string, std::string> fetched;
        // ServerIds named in a request of several Fetch elements: one the answer left out is
        // then asked for alone.
        std::vector<std::string> askedFor;
        std::size_t pageSize = 0;
        for (std::size_t i = 0; i < added.size(); ++i) {
            if (checkCanceled()) {
                store.abandonBatch();
                return;
            }
            const std::string& serverId = added[i].first;
            eas::sync::message& message = added[i].second;
            const std::size_t announced = sizeOf(message);
            if (store.alreadyStored(serverId)) {
                pageSize += announced;
                store.appendMessage(message.from, message.date_received, std::string(), serverId);
                continue;
            }
            ++messageCount;
            emit currentFolderMessage(messageCount);

            std::string mime;
            if (!needsFetch(message)) {
                mime.swap(message.data);
            } else {
                auto found = fetched.find(serverId);
                if (found == fetched.end() &&
                    std::find(askedFor.begin(), askedFor.end(), serverId) == askedFor.end()) {
                    // One request fetches this message and the next ones that need it, up to
                    // a page's worth.
                    std::vector<std::string> ids;
                    std::size_t bytes = 0;
                    std::size_t unsized = 0;
                    for (std::size_t j = i; j < added.size(); ++j) {
                        const eas::sync::message& next = added[j].second;
                        if (!needsFetch(next) || store.alreadyStored(added[j].first))
                            continue;
                        const std::size_t size = sizeOf(next);
                        const std::size_t counted = size > 0 ? size : largestFetched;
                        if (!ids.empty() &&
                            (bytes + counted > pageBytes ||
                             (size == 0 && (largestFetched == 0 || unsized == maxUnsizedPerFetch))))
                            break;
                        bytes += counted;
                        unsized += size == 0 ? 1 : 0;
                        ids.push_back(added[j].first);
                    }
                    askedFor.insert(askedFor.end(), ids.begin(), ids.end());
                    // The cut texts are no longer needed.
                    for (std::size_t j = i; j < added.size(); ++j)
                        if (needsFetch(added[j].second))
                            std::string().swap(added[j].second.data);
                    boost::shared_ptr<eas::itemoperations::multi_fetch_response> answer;
                    try {
                        connection.send(
                            eas::itemoperations::multi_fetch_request(sync->collection_id, ids),
                            answer);
                    } catch (const eas::connection_error&) {
                        // One of them may be unreadable: each is asked for alone.
                        if (!unreadableAnswer(connection))
                            throw;
                        answer.reset(new eas::itemoperations::multi_fetch_response(std::string()));
                    }
                    if (answer->status != eas::errc::success) {
                        fail(Error::status(
                                 "ItemOperations", answer->status,
                                 tr("Fetch: server returned status %1").arg(answer->status)),
                             tr("Fetch: server returned status %1").arg(answer->status));
                        store.abandonBatch();
                        return;
                    }
                    for (auto& result : answer->results) {
                        // Only what was asked for is kept.
                        if (std::find(ids.begin(), ids.end(), result.server_id) == ids.end())
                            continue;
                        if (result.status != eas::errc::success) {
                            fail(Error::status(
                                     "ItemOperations", result.status,
                                     tr("Fetch: server returned status %1").arg(result.status)),
                                 tr("Fetch: server returned status %1").arg(result.status));
                            store.abandonBatch();
                            return;
                        }
                        largestFetched = std::max(largestFetched, result.data.size());
                        fetched[result.server_id].swap(result.data);
                    }
                    answer.reset();
                    found = fetched.find(serverId);
                }
                if (found != fetched.end()) {
                    mime.swap(found->second);
                    fetched.erase(found);
                } else {
                    // Left out of the answer: asked for alone.
                    const eas::itemoperations::fetch_request single(sync->collection_id, serverId);
                    boost::shared_ptr<eas::itemoperations::fetch_response> alone;
                    try {
                        connection.send(single, alone);
                    } catch (const eas::connection_error&) {
                        if (!unreadableAnswer(connection))
                            throw;
                        skipMessage(message, serverId);
                        pageSize += announced;
                        continue;
                    }
                    if (alone->status != eas::errc::success) {
                        fail(Error::status(
                                 "ItemOperations", alone->status,
                                 tr("Fetch: server returned status %1").arg(alone->status)),
                             tr("Fetch: server returned status %1").arg(alone->status));
                        store.abandonBatch();
                        return;
                    }
                    largestFetched = std::max(largestFetched, alone->data.size());
                    mime.swap(alone->data);
                }
            }

            pageSize += std::max(announced, mime.size());
            failure = store.appendMessage(message.from, message.date_received, mime, serverId);
            if (failure) {
                fail(failure, failure.detail);
                return;
            }
        }
        fetched.clear();
        // A cancel during the page's last message stops before its commit.
        if (checkCanceled()) {
            store.abandonBatch();
            return;
        }

        syncKey = QString::fromLatin1(sync->sync_key.data(), int(sync->sync_key.size()));
        failure = store.commitBatch(heldKey.isEmpty() ? syncKey : heldKey);
        if (failure) {
            fail(failure, failure.detail);
            return;
        }
        // What the finished commits added so far, for the progress of the run.
        savedCount = store.addedMessages();
        savedSize = store.addedBytes();
        sizer.pageDone(added.size(), pageSize);

        // Servers also mark the last page with a plain reply: nothing added and nothing more
        // available. Asking again would only bring the same reply back.
        if (sync->added.empty() && !sync->more_available) {
            finish();
            return;
        }
        // A server that keeps promising more without sending any would keep us here forever.
        emptyPages = sync->added.empty() ? emptyPages + 1 : 0;
        if (emptyPages >= maxEmptyPages) {
            {
                const QString text =
                    tr("Sync: server sent %1 pages without messages").arg(emptyPages);
                fail(Error::of(Error::Kind::Other, text), text);
            }
            return;
        }
    }
}

} // namespace engine
