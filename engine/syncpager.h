// SPDX-License-Identifier: GPL-3.0-or-later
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

// What one Sync page may carry: the window is sized so that the texts that come whole in a page
// add up to about this much, and so that the cut texts the page carries (up to
// syncTruncationBytes each) add up to no more than this either. 4 MB is more than a round trip's
// worth of data on the links mail services are reached over (100 Mbit/s at 200 ms carries 2.5 MB
// per round trip), so that a page's round trip costs little next to its transfer, while the few
// buffers a page passes through (the answer, the decoded texts, the mailbox records; a second
// answer arrives while a page is stored) stay small enough to be reused warm from page to page:
// at 50 ms per answer, 8 MB pages touched half again as much fresh memory and took longer than
// 4 MB ones, and 2 MB pages were no faster.
constexpr std::size_t pageBudgetBytes = 4u << 20;

// Longest text of one message that a Sync answer carries whole, whatever the window: longer
// messages come cut there and are fetched on their own. Messages of a few hundred KB, common
// with attachments, come inside the answer; what a cut message costs the answer stays small.
constexpr std::uint32_t syncTruncationBytes = 1u << 20;

// The protocol's largest WindowSize.
constexpr int maxSyncWindow = 512;

// The last exchange failed because its answer, though WBXML, holds something that cannot be
// read: not a failed transfer, not an answer of another kind (a proxy's page) nor one over the
// size limit. When that answer carried one message, that message cannot be read.
bool lastAnswerUnreadable(const eas::connection& connection);

// How many messages each Sync page asks for. Pure: no server, no store.
//
// The first page of a download asks for the window the folder's last download settled on; a
// folder downloaded for the first time asks for the messages it is expected to hold (a few more,
// for mail that arrives meanwhile), at most firstWindowCap, so that a small folder comes in one
// page; when nothing is known, a small page (probeWindow) tells the sizes first.
//
// After each page the window follows the texts that came whole in it: their mean size times the
// window stays within pageBudgetBytes. Messages that came cut (fetched on their own) do not
// count there, so one huge message does not make the next page small; only the texts they cut
// are kept within the budget, which matters when most messages of a folder are huge. The window
// grows at most fourfold from one page to the next (a page's sizes are a sample) and shrinks at
// once.
class PageSizing {
public:
    // The window when nothing is known about the folder.
    static constexpr int probeWindow = 25;
    // The largest first window taken from a count alone: the budget over 64 KB, a mean size
    // that few folders pass.
    static constexpr int firstWindowCap = int(pageBudgetBytes / (64u << 10));

    // What the answer of one page carried.
    struct Texts {
        std::size_t messages = 0;      // messages in the page
        std::size_t wholeMessages = 0; // messages whose whole text came in the answer
        std::size_t wholeBytes = 0;    // the length of those texts
        std::size_t cutBytes = 0;      // what the answer carried of the texts it cut
    };

    // The first window: `settled` is the window the last download kept (0: none), `expected`
    // the messages expected (-1: unknown).
    static int firstWindow(int settled, int expected);
    // The window for the page after one that was asked for with `window` and carried `page`.
    static int nextWindow(int window, const Texts& page);
    // What a Sync answer carried.
    static Texts textsOf(const eas::sync::response& page);
};

// Pages through one folder with Sync over a connection, and keeps what paging needs: the sync
// key, the window, whether the server honours MIMESupport, and the count of pages that promise
// more without adding anything.
//
// The window follows PageSizing; every message's text in the Sync answer is cut at
// syncTruncationBytes. Bodies come in the Sync answers until an answer shows that the server
// ignores MIMESupport; from then on the folder gets plain Sync requests. A page whose bodies
// cannot be decoded is asked for again without them.
//
// Knows nothing of the store: when the server has lost our key, next() says so, and the caller
// settles its store before start() begins the folder again. Connection failures are thrown as
// the connection throws them.
//
// Once a page has arrived (advance()) and has been taken (takePage()), the next page may be
// asked for on another thread while the page is stored: next() touches nothing the caller holds.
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
        End,          // the folder is done: the page did not say that more is available
        EndlessEmpty, // too many pages in a row promised more and added nothing
    };

    // `syncKey` is where to go on from ("0" or empty: the beginning); `window` the first
    // window (PageSizing::firstWindow()).
    SyncPager(eas::connection& connection, std::string folderId, QString syncKey, int window);
    ~SyncPager();

    // True when the folder has to be started with a key from the server (start()) first.
    bool needsStart() const;
    // Asks the server for the folder's first key; false when it refused (status()).
    bool start();
    // Asks for the next page.
    Next next();
    // The page next() got. Its texts may be moved out.
    eas::sync::response& page() { return *answer; }
    // The key the next request goes with: until advance(), the one the page was asked with.
    const QString& syncKey() const { return key; }
    // The key the page ends on.
    QString pageKey() const;
    // The server's status for the last refused request.
    int status() const;
    // The page next() got has arrived: the pager moves on to the key it ends on, sizes the
    // window for the next page from it, and says whether there is more.
    After advance();
    // Hands over the page next() got (after advance()).
    boost::shared_ptr<eas::sync::response> takePage();
    // The window the next page is asked with.
    int window() const { return pageWindow; }
    // Pages in a row that added nothing.
    int emptyPages() const { return emptyRun; }

private:
    void send();

    eas::connection& connection;
    const std::string folderId;
    QString key;
    boost::shared_ptr<eas::sync::response> answer;
    int pageWindow;
    bool mimeInSync = true;
    bool plainPage = false;
    // A resumed key may be one the server no longer knows (once).
    bool mayRestart = false;
    int emptyRun = 0;
};

} // namespace engine

#endif
