// SPDX-License-Identifier: GPL-3.0-or-later
#include "syncthread.h"

#include "folderdownload.h"
#include "mboxsink.h"
#include "pimdownload.h"
#include "vdirsink.h"

#include <eas/connection.hpp>
#include <eas/errors.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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

// A page's texts pass through a few buffers of about a page each (the answer, the decoded texts,
// the mailbox records) on the worker and the store's commit thread. Memory that the system hands
// out afresh costs a page fault per 4 KB, far more than copying the same bytes, so these buffers
// should come back warm for the next page: blocks up to 32 MB are served from the heap (glibc
// would map each one of its own until its adaptive threshold has grown), and each heap keeps up
// to 64 MB of freed memory instead of giving it back at once. What is free is given back once,
// when the run's last worker has ended (SyncThread::giveBackFreeMemory()): a trim looks at every
// thread's heap, so one per worker costs more than the downloads of small folders.
void keepPageBuffersWarm() {
#ifdef QUILLMERE_TUNE_GLIBC_MALLOC
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
#endif
}

} // namespace

void SyncThread::giveBackFreeMemory() {
#ifdef QUILLMERE_TUNE_GLIBC_MALLOC
    malloc_trim(0);
#endif
}

SyncThread::SyncThread(LoginCredentials credentials, std::string folderId, std::string folderName,
                       QString directory, bool resume, QObject* parent)
    : QThread(parent), credentials(std::move(credentials)), folderId(std::move(folderId)),
      folderName(std::move(folderName)), directory(std::move(directory)),
      mailboxPath(mailboxPathFor(this->directory, this->folderName)), resume(resume),
      canceled(false) {}

void SyncThread::setPlace(const FolderPlace& where) {
    place = where;
    placed = true;
    mailboxPath = directory + QLatin1Char('/') + place.treeFile();
}

void SyncThread::cancel() {
    canceled.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(connectionMutex);
    for (eas::connection* connection : {activeConnection, fetchConnection})
        if (connection)
            connection->cancel();
}

void SyncThread::setConnection(eas::connection* connection) {
    std::lock_guard<std::mutex> guard(connectionMutex);
    activeConnection = connection;
    if (connection && canceled.load(std::memory_order_relaxed))
        connection->cancel();
}

void SyncThread::setFetchConnection(eas::connection* connection) {
    std::lock_guard<std::mutex> guard(connectionMutex);
    fetchConnection = connection;
    if (connection && canceled.load(std::memory_order_relaxed))
        connection->cancel();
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
        else if (!canceled.load(std::memory_order_relaxed) && e.kind() == eas::failure::server_busy)
            // The server kept asking for pauses: busy, not a lost connection.
            fail(Error::of(Error::Kind::ServerBusy, QString::fromStdString(e.what())),
                 tr("The server is busy and asked us to wait; try again later"));
        else if (canceled.load(std::memory_order_relaxed))
            fail(Error::of(Error::Kind::Canceled), tr("Canceled by the user"));
        else
            fail(Error::of(Error::Kind::Connection, QString::fromStdString(e.what())),
                 tr("Connection error. Still connected?"));
    } catch (...) {
        fail(Error::of(Error::Kind::Other), tr("Unknown error. Please try again."));
    }
    setConnection(nullptr);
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

} // namespace

// What the folder's download tells, as the thread's signals.
class SyncThread::Reports : public DownloadReports {
public:
    explicit Reports(SyncThread& thread) : thread(thread) {}

    bool stopRequested() const override { return thread.canceled.load(std::memory_order_relaxed); }
    void failed(const Error& error, const QString& text) override { thread.fail(error, text); }
    void messageStarted(int count) override { emit thread.currentFolderMessage(count); }
    void notice(const QString& text) override { emit thread.folderNotice(text); }
    void warning(const QString& text) override { emit thread.folderWarning(text); }
    void unreadableSkipped(const QString& subject, const QString& serverId) override {
        emit thread.messageSkipped(subject, serverId);
    }

private:
    SyncThread& thread;
};

void SyncThread::downloadItems() {
    VdirSink store(directory, credentials, place);
    if (handedClaim) {
        store.takeClaim(*handedClaim);
        handedClaim.reset();
    }
    store.setCommitObserver([this](std::int64_t items, std::int64_t bytes) {
        savedCount = items;
        savedSize = bytes;
    });
    Reports reports(*this);
    PimDownload download(store, folderId, place.type, reports);
    if (!download.open(resume))
        return;
    eas::connection connection(credentials.server, credentials.user, credentials.source,
                               credentials.deviceId);
    credentials.configure(connection);
    ConnectionScope scope([this](eas::connection* c) { setConnection(c); }, &connection);
    download.run(connection);
    savedCount = store.addedItems();
    savedSize = store.addedBytes();
}

void SyncThread::downloadFolder() {
    if (placed && place.isVdir()) {
        // Contacts, calendar items and tasks: a vdir of item files.
        downloadItems();
        return;
    }
    std::optional<MboxSink> mailbox;
    if (placed)
        mailbox.emplace(directory, credentials, place);
    else
        mailbox.emplace(directory, credentials, folderId, folderName);
    if (handedClaim) {
        // Claimed with the other folders of the run before the workers started: taken once.
        mailbox->takeClaim(*handedClaim);
        handedClaim.reset();
    }
    ItemSink& store = *mailbox;
    // The run's progress follows each commit as soon as it is durable (on the sink's commit
    // thread); this thread object outlives the sink.
    store.setCommitObserver([this](std::int64_t messages, std::int64_t bytes) {
        savedCount = messages;
        savedSize = bytes;
    });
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
    Reports reports(*this);
    FolderDownload download(store, folderId, reports);
    download.setExpected(expectedCount.load());
    if (!download.open(resume))
        return;

    eas::connection connection(credentials.server, credentials.user, credentials.source,
                               credentials.deviceId);
    credentials.configure(connection);
    ConnectionScope scope([this](eas::connection* c) { setConnection(c); }, &connection);
    // The fetches' connection, made when a page first has something to fetch: the same account,
    // credentials, policy and request gate. Its scope ends before it goes.
    std::unique_ptr<eas::connection> fetcher;
    std::optional<ConnectionScope> fetcherScope;
    download.run(connection, [this, &fetcher, &fetcherScope]() -> eas::connection& {
        if (!fetcher) {
            fetcher = credentials.connect();
            fetcherScope.emplace([this](eas::connection* c) { setFetchConnection(c); },
                                 fetcher.get());
        }
        return *fetcher;
    });
}

} // namespace engine
