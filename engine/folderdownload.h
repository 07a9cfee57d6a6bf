// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FOLDERDOWNLOAD_H
#define FOLDERDOWNLOAD_H

#include "error.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace eas {
class connection;
namespace sync {
class response;
struct message;
} // namespace sync
} // namespace eas

namespace engine {

class FetchPlan;
class ItemSink;

// The error of a Sync the server refused with `status` (words in `detail`): a folder the
// server no longer knows (status 8) is FolderGone.
Error syncRefusal(int status);

// What a folder's download tells while it runs, on the thread that runs it.
class DownloadReports {
public:
    virtual ~DownloadReports() = default;

    // Asked before each message and each page: true stops the download.
    virtual bool stopRequested() const = 0;
    // The download ends with this failure (or cancellation); `text` is its words for the user.
    virtual void failed(const Error& error, const QString& text) = 0;
    // The count of messages taken on so far, before each one.
    virtual void messageStarted(int count) = 0;
    // Something to tell the user that does not end the download.
    virtual void notice(const QString& text) = 0;
    // Something the user must see even without asking for details (given as a notice too).
    virtual void warning(const QString& text) = 0;
    // A message that could not be read, by its subject and ServerId as the server sent them.
    virtual void unreadableSkipped(const QString& subject, const QString& serverId) = 0;
};

// Downloads one folder into an ItemSink: asks the SyncPager for each page, lets a FetchPlan say
// which texts to fetch and how, fetches them, hands the messages to the sink and commits each
// page with the key it ends on.
//
// Pages are asked for over one connection and cut messages fetched over another, so that the
// next page's Sync is under way while a page's messages are fetched and stored: as soon as a
// page has arrived, its key and the next window are known, and a thread of the download's own
// asks for the next page; the worker's thread fetches what the page needs, stores its messages
// in the server's order and commits the page, then takes the next page from that thread. Both
// requests share the account's request gate. A failure on either side ends the download once
// the other side has ended too; a page that does not say that more is available is the last.
//
// A message that cannot be read even alone is skipped; from its page on, every commit keeps the
// key that came before that page, so that the next run asks for it again. When the server has
// lost the key a resumed download goes on from, the folder starts again from "0" and what is
// stored is skipped.
class FolderDownload {
public:
    // Gives the connection that fetches go over; called on the worker's thread, the first time
    // a page has something to fetch.
    using FetchConnection = std::function<eas::connection&()>;

    FolderDownload(ItemSink& sink, std::string folderId, DownloadReports& reports);
    ~FolderDownload();

    // Before run(): the messages the download is expected to fetch (-1: unknown). After the
    // folder is started from the beginning, a first page with nothing in it and nothing more
    // available is asked for once more (with the key it brought) unless nothing is expected:
    // some servers answer the first Sync after priming with an empty page. A folder downloaded
    // for the first time asks for its expected messages in its first page (see PageSizing).
    void setExpected(int messages) { expected = messages; }
    // Opens the sink and tells its notices; false (reported) when it cannot be used.
    bool open(bool resume);
    // Downloads the folder, after open(): pages over `connection`, fetches over the connection
    // that `fetchConnection` gives (which must not be `connection`). True when it is done, false
    // when it ended otherwise (reported). Throws what the connections throw, once neither is in
    // use any more.
    bool run(eas::connection& connection, const FetchConnection& fetchConnection);

private:
    enum class Text { Got, Skipped, Failed };

    bool stop(const Error& error, const QString& text);
    bool stopIfRequested();
    bool refused(int status);
    bool fetchRefused(int status);
    bool finish();
    bool storePage(eas::sync::response& page, const QString& askedWith, const QString& endsOn,
                   int window);
    bool needsFetching(const eas::sync::response& arrived) const;
    bool keepKey(const QString& key, int window);
    bool storeMessage(FetchPlan& plan, std::size_t index);
    bool streamMessage(eas::sync::message& message, const std::string& serverId);
    Text textOf(FetchPlan& plan, std::size_t index, std::string& mime);
    bool fetchGroup(FetchPlan& plan, const std::vector<std::string>& serverIds);
    Text fetchAlone(eas::sync::message& message, const std::string& serverId, std::string& mime);
    void skipUnreadable(const eas::sync::message& message, const std::string& serverId);

    ItemSink& sink;
    const std::string folderId;
    DownloadReports& reports;
    QString startKey;
    const FetchConnection* fetcher = nullptr; // while run() runs
    // The page being stored and the key it was asked with, while storePage() runs.
    eas::sync::response* page = nullptr;
    QString pageAskedWith;
    // Texts fetched ahead for the messages of the page, by ServerId.
    std::map<std::string, std::string> fetched;
    std::size_t largestFetched = 0;
    // Once a message is skipped, the key that came before its page: every later commit keeps
    // it, so that the next run asks for that page again.
    QString heldKey;
    int messageCount = 0;
    int expected = -1;
    // Set when the folder was started from the beginning, until its first page has come.
    bool firstAfterStart = false;
    bool committedAny = false;
    int skippedBefore = 0;
    bool restarted = false;
};

} // namespace engine

#endif
