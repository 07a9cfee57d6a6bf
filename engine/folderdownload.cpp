#include "folderdownload.h"

#include "displaytext.h"
#include "fetchplan.h"
#include "itemsink.h"
#include "syncpager.h"

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/itemoperations.hpp>
#include <eas/sync.hpp>

#include <boost/shared_ptr.hpp>

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <utility>

namespace engine {

namespace {

// Messages of a size that the Sync answer does not tell fetched in one request: each counts as
// large as the largest message fetched so far (the first one goes alone), and only a few go
// together, so that an answer holds a small multiple of the largest message.
const std::size_t maxUnsizedPerFetch = 4;

// The worker's words are those of its thread.
QString tr(const char* text) {
    return QCoreApplication::translate("engine::SyncThread", text);
}

// A message's size as far as the Sync answer tells it.
std::size_t sizeOf(const eas::sync::message& m) {
    const std::size_t estimated = std::size_t(std::max<std::int32_t>(m.estimated_data_size, 0));
    return std::max(estimated, m.data.size());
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

bool FolderDownload::refused(int status) {
    // Status 8: the server does not know the collection (any more).
    const QString text = tr("Sync: server returned status %1").arg(status);
    Error error = Error::status("Sync", status, text);
    if (status == 8)
        error.kind = Error::Kind::FolderGone;
    return stop(error, text);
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

bool FolderDownload::run(eas::connection& connection) {
    SyncPager paging(connection, folderId, startKey);
    // The connection and the pager are the page loop's, for as long as it runs.
    struct Attached {
        FolderDownload& download;
        ~Attached() {
            download.connection = nullptr;
            download.pager = nullptr;
        }
    } attached{*this};
    this->connection = &connection;
    pager = &paging;
    if (paging.needsStart()) {
        if (!paging.start())
            return refused(paging.status());
        firstAfterStart = true;
    }
    skippedBefore = sink.skipped();
    for (;;) {
        if (stopIfRequested())
            return false;
        const SyncPager::Next next = paging.next();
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
            continue;
        }
        if (next == SyncPager::Next::Refused)
            return refused(paging.status());
        if (next == SyncPager::Next::End) {
            if (askAgain)
                continue;
            // A folder with nothing in it keeps the key it was started with, so that the next
            // run goes on from there instead of starting it again.
            if (!committedAny && paging.syncKey() != startKey && !keepKey(paging.syncKey()))
                return false;
            return finish();
        }
        const bool emptyPage = paging.page().added.empty();
        std::size_t bytes = 0;
        if (!storePage(bytes))
            return false;
        const SyncPager::After after = paging.pageDone(bytes);
        if (after == SyncPager::After::End) {
            if (askAgain && emptyPage)
                continue;
            return finish();
        }
        if (after == SyncPager::After::EndlessEmpty) {
            const QString text =
                tr("Sync: server sent %1 pages without messages").arg(paging.emptyPages());
            return stop(Error::of(Error::Kind::Other, text), text);
        }
    }
}

bool FolderDownload::keepKey(const QString& key) {
    Error failure = sink.beginBatch();
    if (!failure)
        failure = sink.commitBatch(heldKey.isEmpty() ? key : heldKey);
    if (failure)
        return stop(failure, failure.detail);
    committedAny = true;
    return true;
}

bool FolderDownload::storePage(std::size_t& bytes) {
    const Error opened = sink.beginBatch();
    if (opened)
        return stop(opened, opened.detail);
    FetchPlan plan(planItems(pager->page()), {pageTextBytes, maxUnsizedPerFetch});
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (stopIfRequested()) {
            sink.abandonBatch();
            return false;
        }
        if (!storeMessage(plan, i, bytes))
            return false;
    }
    fetched.clear();
    // A cancel during the page's last message stops before its commit.
    if (stopIfRequested()) {
        sink.abandonBatch();
        return false;
    }
    const Error failure = sink.commitBatch(heldKey.isEmpty() ? pager->pageKey() : heldKey);
    if (failure)
        return stop(failure, failure.detail);
    committedAny = true;
    return true;
}

bool FolderDownload::storeMessage(FetchPlan& plan, std::size_t index, std::size_t& bytes) {
    auto& [serverId, message] = pager->page().added[index];
    const std::size_t announced = sizeOf(message);
    if (sink.alreadyStored(serverId)) {
        bytes += announced;
        sink.appendMessage(message.from, message.date_received, std::string(), serverId);
        return true;
    }
    ++messageCount;
    reports.messageStarted(messageCount);

    std::string mime;
    const Text text = textOf(plan, index, mime);
    if (text == Text::Failed)
        return false;
    if (text == Text::Skipped) {
        bytes += announced;
        return true;
    }
    bytes += std::max(announced, mime.size());
    const Error failure = sink.appendMessage(message.from, message.date_received, mime, serverId);
    return failure ? stop(failure, failure.detail) : true;
}

FolderDownload::Text FolderDownload::textOf(FetchPlan& plan, std::size_t index, std::string& mime) {
    auto& added = pager->page().added;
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
        break;
    }
    // Left out of the answer: asked for alone.
    return fetchAlone(message, serverId, mime);
}

bool FolderDownload::fetchGroup(FetchPlan& plan, const std::vector<std::string>& serverIds) {
    boost::shared_ptr<eas::itemoperations::multi_fetch_response> answer;
    try {
        connection->send(
            eas::itemoperations::multi_fetch_request(pager->page().collection_id, serverIds),
            answer);
    } catch (const eas::connection_error&) {
        // One of them may be unreadable: each is asked for alone.
        if (!lastAnswerUnreadable(*connection))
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
    const eas::itemoperations::fetch_request single(pager->page().collection_id, serverId);
    boost::shared_ptr<eas::itemoperations::fetch_response> alone;
    try {
        connection->send(single, alone);
    } catch (const eas::connection_error&) {
        if (!lastAnswerUnreadable(*connection))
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
        heldKey = pager->syncKey();
    const QString subject =
        QString::fromUtf8(message.subject.data(), qsizetype(message.subject.size()));
    const QString id = QString::fromUtf8(serverId.data(), qsizetype(serverId.size()));
    reports.unreadableSkipped(subject, id);
    reports.notice(tr("The message \"%1\" (ServerId %2) could not be read and was "
                      "skipped; the next download tries it again")
                       .arg(displayText(subject), displayText(id)));
}

} // namespace engine
