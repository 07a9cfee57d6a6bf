// SPDX-License-Identifier: GPL-3.0-or-later
#include "folderdownload.h"

#include "displaytext.h"
#include "fetchplan.h"
#include "itemsink.h"
#include "streamedfetch.h"
#include "syncpager.h"

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/itemoperations.hpp>
#include <eas/sync.hpp>

#include <boost/shared_ptr.hpp>

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace engine {

namespace {

// The worker's words are those of its thread.
QString tr(const char* text) {
    return QCoreApplication::translate("engine::SyncThread", text);
}

std::vector<FetchPlan::Item> planItems(const eas::sync::response& page) {
    std::vector<FetchPlan::Item> items;
    items.reserve(page.added.size());
    for (const auto& [serverId, message] : page.added) {
        FetchPlan::Item item;
        item.serverId = serverId;
        item.wholeText = page.mime_bodies && message.whole_mime;
        item.announced = std::size_t(std::max<std::int32_t>(message.estimated_data_size, 0));
        item.textSize = message.data.size();
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace

FolderDownload::FolderDownload(ItemSink& sink, std::string folderId, DownloadReports& reports)
    : sink(sink), folderId(std::move(folderId)), reports(reports) {}

FolderDownload::~FolderDownload() = default;

bool FolderDownload::stop(const Error& error, const QString& text) {
    reports.failed(error, text);
    return false;
}

bool FolderDownload::stopIfRequested() {
    if (!reports.stopRequested())
        return false;
    stop(Error::of(Error::Kind::Canceled), tr("Canceled by the user"));
    return true;
}

Error syncRefusal(int status) {
    Error error = Error::status("Sync", status, tr("Sync: server returned status %1").arg(status));
    // Status 8: the server does not know the collection (any more).
    if (status == 8)
        error.kind = Error::Kind::FolderGone;
    return error;
}

bool FolderDownload::refused(int status) {
    const Error error = syncRefusal(status);
    return stop(error, error.detail);
}

bool FolderDownload::fetchRefused(int status) {
    const QString text = tr("Fetch: server returned status %1").arg(status);
    stop(Error::status("ItemOperations", status, text), text);
    sink.abandonBatch();
    return false;
}

bool FolderDownload::open(bool resume) {
    Error opened;
    startKey = sink.prepare(resume, opened);
    if (opened)
        return stop(opened, opened.detail);
    for (const QString& notice : sink.notices())
        reports.notice(notice);
    for (const QString& warning : sink.warnings()) {
        reports.notice(warning);
        reports.warning(warning);
    }
    return true;
}

// The normal end: the last commit must have reached the disk.
bool FolderDownload::finish() {
    const Error failure = sink.finishCommits();
    if (failure)
        return stop(failure, failure.detail);
    // The folder is whole up to the server's end: a mailbox taken over after a server reset no
    // longer needs its stored messages looked up by their text. A message that could not be
    // read is still to come, so the lookup stays until it has been.
    if (heldKey.isEmpty()) {
        const Error completing = sink.folderComplete();
        if (completing)
            return stop(completing, completing.detail);
    }
    const int skipped = sink.skipped() - skippedBefore;
    const QString reset = tr("Server state was reset; %L1 messages already saved were skipped");
    if (sink.adoptedAfterReset()) {
        // Seen without asking for details: the user may wonder why nothing new came.
        reports.notice(reset.arg(skipped));
        reports.warning(reset.arg(skipped));
    } else if (restarted)
        reports.notice(reset.arg(skipped));
    else if (skipped > 0)
        reports.notice(
            tr("%1 messages already saved were skipped").arg(QLocale().toString(skipped)));
    return true;
}

namespace {

// Asks for the next page on a thread of its own while the worker stores the page before it.
// One thread serves the folder's whole download, so that the buffers its answers pass through
// stay warm from page to page. Whatever happens, the thread has ended when this object is gone:
// a request no longer wanted is abandoned (its connection canceled) and waited for.
class PageAhead {
public:
    PageAhead(SyncPager& pager, eas::connection& connection)
        : pager(pager), connection(connection) {}
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;
    ~PageAhead() {
        if (!thread.joinable())
            return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (pending) {
                connection.cancel();
                changed.wait(lock, [this]() { return answered; });
            }
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Asks for the next page.
    void start() {
        if (!thread.joinable())
            thread = std::thread([this]() { serve(); });
        {
            std::lock_guard<std::mutex> lock(mutex);
            asked = true;
            answered = false;
            pending = true;
        }
        changed.notify_all();
    }
    // A page was asked for and not taken yet.
    bool started() const { return pending; }
    // Waits for the page; throws what asking for it threw.
    SyncPager::Next join() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this]() { return answered; });
        pending = false;
        if (failure) {
            std::exception_ptr thrown;
            thrown.swap(failure);
            std::rethrow_exception(thrown);
        }
        return outcome;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this]() { return asked || quit; });
            if (quit)
                return;
            asked = false;
            lock.unlock();
            SyncPager::Next next = SyncPager::Next::End;
            std::exception_ptr thrown;
            try {
                next = pager.next();
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            outcome = next;
            failure = thrown;
            answered = true;
            changed.notify_all();
        }
    }

    SyncPager& pager;
    eas::connection& connection;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;    // a request waits for the thread
    bool answered = false; // the request's outcome is in
    bool pending = false;  // asked for and not taken (the worker's own)
    bool quit = false;
    SyncPager::Next outcome = SyncPager::Next::End;
    std::exception_ptr failure;
};

} // namespace

bool FolderDownload::run(eas::connection& connection, const FetchConnection& fetchConnection) {
    SyncPager paging(connection, folderId, startKey,
                     PageSizing::firstWindow(sink.settledWindow(), expected));
    // The fetch connection is the page loop's, for as long as it runs.
    struct Attached {
        FolderDownload& download;
        ~Attached() {
            download.fetcher = nullptr;
            download.page = nullptr;
        }
    } attached{*this};
    fetcher = &fetchConnection;
    if (paging.needsStart()) {
        if (!paging.start())
            return refused(paging.status());
        firstAfterStart = true;
    }
    skippedBefore = sink.skipped();
    if (stopIfRequested())
        return false;
    SyncPager::Next next = paging.next();
    PageAhead ahead(paging, connection);
    for (;;) {
        // Once only: an empty first page after the start is asked for again when messages are
        // expected (or their count is unknown).
        const bool askAgain = firstAfterStart && expected != 0;
        firstAfterStart = false;
        if (next == SyncPager::Next::ServerForgot) {
            // The server lost what it told us: start the folder again; what is already in the
            // mailbox is skipped.
            restarted = true;
            sink.restartFromBeginning();
            if (!paging.start())
                return refused(paging.status());
            firstAfterStart = true;
            if (stopIfRequested())
                return false;
            next = paging.next();
            continue;
        }
        if (next == SyncPager::Next::Refused)
            return refused(paging.status());
        if (next == SyncPager::Next::End) {
            if (askAgain) {
                if (stopIfRequested())
                    return false;
                next = paging.next();
                continue;
            }
            // A folder with nothing in it keeps the key it was started with, so that the next
            // run goes on from there instead of starting it again.
            if (!committedAny && paging.syncKey() != startKey &&
                !keepKey(paging.syncKey(), paging.window()))
                return false;
            return finish();
        }

        // The page is here: its key and the next window are known at once. When some of its
        // messages must be fetched, the next page is asked for beside those fetches. A page
        // whose texts all came in the answer is stored first: that takes far less than a round
        // trip, and a page stopped before its commit then leaves the server at a key the saved
        // state can resume from (a server accepts the key before its last one, no older).
        const QString askedWith = paging.syncKey();
        const QString endsOn = paging.pageKey();
        const SyncPager::After after = paging.advance();
        const int window = paging.window();
        const boost::shared_ptr<eas::sync::response> arrived = paging.takePage();
        const bool more = after == SyncPager::After::More ||
                          (after == SyncPager::After::End && askAgain && arrived->added.empty());
        if (more && needsFetching(*arrived) && !reports.stopRequested())
            ahead.start();
        if (!storePage(*arrived, askedWith, endsOn, window))
            return false;
        if (after == SyncPager::After::EndlessEmpty) {
            const QString text =
                tr("Sync: server sent %1 pages without messages").arg(paging.emptyPages());
            return stop(Error::of(Error::Kind::Other, text), text);
        }
        if (!more)
            return finish();
        if (ahead.started()) {
            next = ahead.join();
        } else {
            if (stopIfRequested())
                return false;
            next = paging.next();
        }
    }
}

bool FolderDownload::needsFetching(const eas::sync::response& arrived) const {
    for (const auto& [serverId, message] : arrived.added)
        if (!(arrived.mime_bodies && message.whole_mime) && !sink.alreadyStored(serverId))
            return true;
    return false;
}

bool FolderDownload::keepKey(const QString& key, int window) {
    Error failure = sink.beginBatch();
    if (!failure) {
        sink.keepWindow(window);
        failure = sink.commitBatch(heldKey.isEmpty() ? key : heldKey);
    }
    if (failure)
        return stop(failure, failure.detail);
    committedAny = true;
    return true;
}

bool FolderDownload::storePage(eas::sync::response& arrived, const QString& askedWith,
                               const QString& endsOn, int window) {
    const Error opened = sink.beginBatch();
    if (opened)
        return stop(opened, opened.detail);
    page = &arrived;
    pageAskedWith = askedWith;
    FetchPlan plan(planItems(arrived), FetchPlan::forPages());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (stopIfRequested()) {
            sink.abandonBatch();
            return false;
        }
        if (!storeMessage(plan, i))
            return false;
    }
    fetched.clear();
    page = nullptr;
    // A cancel during the page's last message stops before its commit.
    if (stopIfRequested()) {
        sink.abandonBatch();
        return false;
    }
    // The next download starts from the window this one has come to.
    sink.keepWindow(window);
    const Error failure = sink.commitBatch(heldKey.isEmpty() ? endsOn : heldKey);
    if (failure)
        return stop(failure, failure.detail);
    committedAny = true;
    return true;
}

bool FolderDownload::storeMessage(FetchPlan& plan, std::size_t index) {
    auto& [serverId, message] = page->added[index];
    if (sink.alreadyStored(serverId)) {
        sink.appendMessage(message.from, message.date_received, std::string(), serverId);
        return true;
    }
    ++messageCount;
    reports.messageStarted(messageCount);
    if (plan.streamed(index))
        return streamMessage(message, serverId);

    std::string mime;
    const Text text = textOf(plan, index, mime);
    if (text == Text::Failed)
        return false;
    if (text == Text::Skipped)
        return true;
    const Error failure = sink.appendMessage(message.from, message.date_received, mime, serverId);
    return failure ? stop(failure, failure.detail) : true;
}

// A message too large to hold whole goes into the batch as it arrives.
bool FolderDownload::streamMessage(eas::sync::message& message, const std::string& serverId) {
    std::string().swap(message.data); // the cut text is not needed
    const StreamedFetch result = fetchStreamed((*fetcher)(), page->collection_id, serverId,
                                               message.from, message.date_received, sink);
    switch (result.outcome) {
    case StreamedFetch::Outcome::Stored:
        largestFetched = std::max(largestFetched, result.bytes);
        return true;
    case StreamedFetch::Outcome::Unreadable:
        skipUnreadable(message, serverId);
        return true;
    case StreamedFetch::Outcome::Refused:
        return fetchRefused(result.status);
    case StreamedFetch::Outcome::Failed:
        break;
    }
    stop(result.error, result.error.detail);
    sink.abandonBatch();
    return false;
}

FolderDownload::Text FolderDownload::textOf(FetchPlan& plan, std::size_t index, std::string& mime) {
    auto& added = page->added;
    const std::vector<std::string> group =
        plan.groupFor(index, largestFetched,
                      [this](const std::string& serverId) { return sink.alreadyStored(serverId); });
    if (!group.empty()) {
        // The cut texts are no longer needed.
        for (std::size_t j = index; j < added.size(); ++j)
            if (plan.needsFetch(j))
                std::string().swap(added[j].second.data);
        if (!fetchGroup(plan, group))
            return Text::Failed;
    }
    auto& [serverId, message] = added[index];
    switch (plan.sourceOf(index)) {
    case FetchPlan::Source::Answer:
        mime.swap(message.data);
        return Text::Got;
    case FetchPlan::Source::Group: {
        const auto found = fetched.find(serverId);
        mime.swap(found->second);
        fetched.erase(found);
        return Text::Got;
    }
    case FetchPlan::Source::Alone:
    case FetchPlan::Source::Streamed:
        break;
    }
    // Left out of the answer: asked for alone.
    return fetchAlone(message, serverId, mime);
}

bool FolderDownload::fetchGroup(FetchPlan& plan, const std::vector<std::string>& serverIds) {
    eas::connection& connection = (*fetcher)();
    boost::shared_ptr<eas::itemoperations::multi_fetch_response> answer;
    try {
        connection.send(eas::itemoperations::multi_fetch_request(page->collection_id, serverIds),
                        answer);
    } catch (const eas::connection_error&) {
        // One of them may be unreadable: each is asked for alone.
        if (!lastAnswerUnreadable(connection))
            throw;
        answer.reset(new eas::itemoperations::multi_fetch_response(std::string()));
    }
    if (answer->status != eas::errc::success)
        return fetchRefused(answer->status);
    for (auto& result : answer->results) {
        // Only what was asked for is kept.
        if (!plan.received(result.server_id))
            continue;
        if (result.status != eas::errc::success)
            return fetchRefused(result.status);
        largestFetched = std::max(largestFetched, result.data.size());
        fetched[result.server_id].swap(result.data);
    }
    return true;
}

FolderDownload::Text FolderDownload::fetchAlone(eas::sync::message& message,
                                                const std::string& serverId, std::string& mime) {
    eas::connection& connection = (*fetcher)();
    const eas::itemoperations::fetch_request single(page->collection_id, serverId);
    boost::shared_ptr<eas::itemoperations::fetch_response> alone;
    try {
        connection.send(single, alone);
    } catch (const eas::connection_error&) {
        if (!lastAnswerUnreadable(connection))
            throw;
        skipUnreadable(message, serverId);
        return Text::Skipped;
    }
    if (alone->status != eas::errc::success) {
        fetchRefused(alone->status);
        return Text::Failed;
    }
    largestFetched = std::max(largestFetched, alone->data.size());
    mime.swap(alone->data);
    return Text::Got;
}

void FolderDownload::skipUnreadable(const eas::sync::message& message,
                                    const std::string& serverId) {
    if (heldKey.isEmpty())
        heldKey = pageAskedWith;
    const QString subject =
        QString::fromUtf8(message.subject.data(), qsizetype(message.subject.size()));
    const QString id = QString::fromUtf8(serverId.data(), qsizetype(serverId.size()));
    reports.unreadableSkipped(subject, id);
    reports.notice(tr("The message \"%1\" (ServerId %2) could not be read and was "
                      "skipped; the next download tries it again")
                       .arg(displayText(subject), displayText(id)));
}

} // namespace engine
