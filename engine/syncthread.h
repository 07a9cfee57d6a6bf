// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SYNCTHREAD_H
#define SYNCTHREAD_H

#include "destination.h"
#include "error.h"
#include "folderplace.h"
#include "logincredentials.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace eas {
class connection;
}

namespace engine {

// Downloads one folder on a thread of its own: a mail folder into its mailbox file, a contacts,
// calendar or tasks folder (by its place's class) into a vdir (VdirSink, PimDownload).
//
// A mail folder is downloaded into its mailbox file, over connections of
// its own, and stores the messages page by page through an MboxSink, whose commits run while
// the next page is requested. The download itself is a FolderDownload (folderdownload.h); this
// class runs it, turns what it reports into signals and lets another thread cancel it.
//
// Pages through the folder with Sync. Each answer normally carries the messages' MIME text
// itself; messages that come back cut (or without MIME) are fetched with one ItemOperations
// request naming several of them, and any the answer leaves out are asked for alone; a message
// too large to hold whole is fetched alone and streamed into the mailbox. Fetches go over a
// second connection, made when a page first has something to fetch, while the next page's Sync
// is under way on the first. A server whose answer shows that it ignores MIMESupport gets plain
// Sync requests for the rest of the folder, and every message is fetched. The window starts
// where the folder's last download left it (else from the folder's expected count), and
// follows the size of the texts that come whole in the answers (see PageSizing, syncpager.h).
//
// A message that cannot be read (the server's answer for it cannot be decoded, even when it is
// fetched alone) is skipped: messageSkipped names it and the folder goes on. It is not recorded
// as stored, and from that page on the state keeps the sync key that came before the page, so
// the next run asks for the page again (or, if the server no longer knows that key, for the
// whole folder, skipping what is stored) and tries the message again. A page of the Sync
// answers whose bodies cannot be decoded is asked for again without bodies, and its messages
// are fetched.
//
// Reports only through signals: currentFolderMessage before each message, downloadError once
// when the run ends with a failure or a cancellation, and the thread's own finished().
class SyncThread : public QThread {
    Q_OBJECT

public:
    SyncThread(LoginCredentials credentials, std::string folderId, std::string folderName,
               QString directory, bool resume, QObject* parent = nullptr);

    // Asks the worker to stop: the requests in flight are abandoned, and the worker stops at its
    // next check. Safe from any thread.
    void cancel();

    // The folder's preferred mailbox (the store may choose another name when this one is
    // taken, and a saved folder keeps its own).
    const QString& path() const { return mailboxPath; }
    // Before start(): the messages the download is expected to fetch (-1: unknown). A folder
    // started from the beginning whose first page comes back empty, while messages are
    // expected (or the count is unknown), is asked once more before it is called complete.
    void setExpected(int messages) { expectedCount.store(messages); }
    // Before start(): the folder's place in the account (its parents, class and type). A new
    // mailbox is then placed in the tree layout and the folder's state records the place;
    // without it the mailbox is named after the folder alone.
    void setPlace(const FolderPlace& where);
    // Before start(): the folder's claim, made with the run's other folders before any worker
    // started (Destination::claimAll()): the folder's sink takes it instead of claiming again.
    // Without one the sink claims by itself.
    void setClaim(const Destination::Claim& claim) { handedClaim = claim; }

    // Gives the memory the allocator keeps free back to the system (for every thread's heap):
    // once, when the last worker of a run has ended, not after each worker.
    static void giveBackFreeMemory();

    // What ended a run that did not finish its folder (no failure while it runs, and when it
    // finished). Set before downloadError is emitted, so that a receiver may read it there.
    Error error() const;
    // Messages and bytes the run added to the mailbox (what was already there is not counted).
    // Final once the thread has finished.
    qint64 savedMessages() const { return savedCount.load(); }
    qint64 savedBytes() const { return savedSize.load(); }

signals:
    void currentFolderMessage(int messageCount);
    void downloadError(QString errorMessage);
    // Something the user should know that does not end the run, such as messages skipped
    // because they were already saved.
    void folderNotice(QString text);
    // A message that could not be read and was skipped, by its subject and ServerId (both as
    // the server sent them). The next run tries it again. A notice says the same in words.
    void messageSkipped(QString subject, QString serverId);
    // A notice the user must see even without asking for details (also sent as folderNotice):
    // the mailbox holds mail another program added, which is kept.
    void folderWarning(QString text);

protected:
    void run() override;

private:
    class Reports;

    // Records why the run ends and tells it: `text` is the worker's own words for it.
    void fail(Error error, const QString& text);
    void downloadFolder();
    // The download of a contacts, calendar or tasks folder into its vdir (PimDownload).
    void downloadItems();
    // The connection that pages, and the one that fetches, while they exist (nullptr: gone).
    void setConnection(eas::connection* connection);
    void setFetchConnection(eas::connection* connection);

    const LoginCredentials credentials;
    const std::string folderId;
    const std::string folderName;
    const QString directory;
    QString mailboxPath; // the preferred one; set before start()
    const bool resume;
    FolderPlace place; // set before start()
    bool placed = false;
    std::optional<Destination::Claim> handedClaim; // set before start()
    std::atomic<bool> canceled;
    mutable std::mutex errorMutex;
    Error ended; // guarded by errorMutex
    std::atomic<qint64> savedCount{0};
    std::atomic<qint64> savedSize{0};
    std::atomic<int> expectedCount{-1};
    std::mutex connectionMutex;
    eas::connection* activeConnection = nullptr; // the run's paging connection, while it exists
    eas::connection* fetchConnection = nullptr;  // the run's fetching one, while it exists
};

} // namespace engine

#endif
