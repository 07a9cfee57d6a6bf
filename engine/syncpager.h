#ifndef SYNCPAGER_H
#define SYNCPAGER_H

#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace eas {
class connection;
namespace sync {
class response;
}
} // namespace eas

namespace engine {

// A page's MIME text aimed at: the Sync window is sized so that a page of average messages
// holds about half of this, and every message's text in the Sync answer is cut at this size
// divided by the window, so that no answer (and no group of items fetched together) holds much
// more than this, whatever the messages are like. Pages this size keep the few buffers a page
// passes through small enough to stay warm, and still carry several round trips' worth of data
// at the speeds and distances of mail services.
constexpr std::size_t pageTextBytes = 4u << 20;

// The last exchange failed because its answer, though WBXML, holds something that cannot be
// read: not a failed transfer, not an answer of another kind (a proxy's page) nor one over the
// size limit. When that answer carried one message, that message cannot be read.
bool lastAnswerUnreadable(const eas::connection& connection);

// Pages through one folder with Sync over a connection, and keeps what paging needs: the sync
// key, the window and truncation sizes, whether the server honours MIMESupport, and the count
// of pages that promise more without adding anything.
//
// The window starts at 25, grows while pages stay small (up to 512) and shrinks for large
// messages, so that a page's text stays about the same size. Bodies come in the Sync answers
// until an answer shows that the server ignores MIMESupport; from then on the folder gets plain
// Sync requests. A page whose bodies cannot be decoded is asked for again without them.
//
// Knows nothing of the store: when the server has lost our key, next() says so, and the caller
// settles its store before start() begins the folder again. Connection failures are thrown as
// the connection throws them.
class SyncPager {
public:
    enum class Next {
        Page,         // page() holds the next page
        End,          // the server says the folder has nothing more (an empty answer)
        ServerForgot, // the server no longer knows the key we resumed from; start() again
        Refused,      // the server answered with status(), not success
    };
    enum class After {
        More,         // ask for the next page
        End,          // the folder is done
        EndlessEmpty, // too many pages in a row promised more and added nothing
    };

    // `syncKey` is where to go on from ("0" or empty: the beginning).
    SyncPager(eas::connection& connection, std::string folderId, QString syncKey);
    ~SyncPager();

    // True when the folder has to be started with a key from the server (start()) first.
    bool needsStart() const;
    // Asks the server for the folder's first key; false when it refused (status()).
    bool start();
    // Asks for the next page.
    Next next();
    // The page next() got. Its texts may be moved out.
    eas::sync::response& page() { return *answer; }
    // The key the page was asked for with.
    const QString& syncKey() const { return key; }
    // The key the page ends on.
    QString pageKey() const;
    // The server's status for the last refused request.
    int status() const;
    // The page's messages are stored (their texts add up to `bytes`): the pager moves on to the
    // key the page ends on and says whether there is more.
    After pageDone(std::size_t bytes);
    // Pages in a row that added nothing.
    int emptyPages() const { return emptyRun; }

private:
    void send();

    eas::connection& connection;
    const std::string folderId;
    QString key;
    boost::shared_ptr<eas::sync::response> answer;
    std::int32_t window = 25;
    bool mimeInSync = true;
    bool plainPage = false;
    // A resumed key may be one the server no longer knows (once).
    bool mayRestart = false;
    int emptyRun = 0;
};

} // namespace engine

#endif
