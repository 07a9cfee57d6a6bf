#ifndef FOLDERDOWNLOAD_H
#define FOLDERDOWNLOAD_H

#include "error.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace eas {
class connection;
namespace sync {
struct message;
}
} // namespace eas

namespace engine {

class FetchPlan;
class ItemSink;
class SyncPager;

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
// A message that cannot be read even alone is skipped; from its page on, every commit keeps the
// key that came before that page, so that the next run asks for it again. When the server has
// lost the key a resumed download goes on from, the folder starts again from "0" and what is
// stored is skipped.
class FolderDownload {
public:
    FolderDownload(ItemSink& sink, std::string folderId, DownloadReports& reports);
    ~FolderDownload();

    // Before run(): the messages the download is expected to fetch (-1: unknown). After the
    // folder is started from the beginning, a first page with nothing in it and nothing more
    // available is asked for once more (with the key it brought) unless nothing is expected:
    // some servers answer the first Sync after priming with an empty page.
    void setExpected(int messages) { expected = messages; }
    // Opens the sink and tells its notices; false (reported) when it cannot be used.
    bool open(bool resume);
    // Downloads the folder over the connection, after open(): true when it is done, false when
    // it ended otherwise (reported). Throws what the connection throws.
    bool run(eas::connection& connection);

private:
    enum class Text { Got, Skipped, Failed };

    bool stop(const Error& error, const QString& text);
    bool stopIfRequested();
    bool refused(int status);
    bool fetchRefused(int status);
    bool finish();
    bool storePage(std::size_t& bytes);
    bool keepKey(const QString& key);
    bool storeMessage(FetchPlan& plan, std::size_t index, std::size_t& bytes);
    Text textOf(FetchPlan& plan, std::size_t index, std::string& mime);
    bool fetchGroup(FetchPlan& plan, const std::vector<std::string>& serverIds);
    Text fetchAlone(eas::sync::message& message, const std::string& serverId, std::string& mime);
    void skipUnreadable(const eas::sync::message& message, const std::string& serverId);

    ItemSink& sink;
    const std::string folderId;
    DownloadReports& reports;
    QString startKey;
    eas::connection* connection = nullptr; // while run() runs
    SyncPager* pager = nullptr;            // while run() runs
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
