// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENGINE_TRANSFERRUN_H
#define ENGINE_TRANSFERRUN_H

#include "destinationlock.h"
#include "error.h"
#include "folderestimates.h"
#include "folderidentity.h"
#include "folderplace.h"
#include "logincredentials.h"
#include "mailfolders.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QSettings;

namespace eas {
class connection;
}

namespace engine {

class SyncThread;

// How polite a run is to the server: requests in flight at once for the account (folders
// beyond them queue), and the minutes one request may wait in all for the server's pauses.
struct TransferLimits {
    int jobs = 2;
    int maxWaitMinutes = 30;

    // From the settings (kTransferJobsKey, kTransferMaxWaitKey); values out of range give the
    // defaults.
    static TransferLimits fromSettings(const QSettings& settings);
};

// One download of a list of folders into a destination directory, whichever front end shows it.
//
// The run owns everything the download needs: the destination's lock (taken when the workers
// start, or taken over from whoever held it before), the counts of what each folder is expected
// to fetch (asked of the server when not known), one worker per folder (SyncThread) and how
// many of them run at once, the retry of the folders that failed (resuming them from what they
// saved) and the cancelling of them all.
//
// It lives on the thread that made it and tells what happens only through its signals, on that
// thread; folders are named by their index in the list it was given. The workers are made with
// the run (as its children) but start only with start() or countAndStart().
class TransferRun : public QObject {
    Q_OBJECT

public:
    // Messages each folder's download is expected to fetch, by folder server id.
    using ExpectedCounts = std::map<std::string, int>;

    TransferRun(LoginCredentials credentials, FolderList folders, QString destination, bool resume,
                QObject* parent = nullptr);
    // Stops the workers and waits for them.
    ~TransferRun() override;

    // Before the start: what the folders are expected to fetch (any not named stay unknown).
    void setExpectedCounts(const ExpectedCounts& counts);
    // Before the start: takes the lock `lock` holds (if any), so that the destination stays
    // locked without a gap from whoever chose it to the end of the run.
    void takeDestinationLock(DestinationLock& lock) { destinationLock.takeOver(lock); }
    // Before the start, instead: the run works under `lock`, which its owner keeps (and keeps
    // held) after the run has ended. `lock` must outlive the run.
    void borrowDestinationLock(DestinationLock& lock) { borrowed = &lock; }
    // How many workers run at once; 0 (the default) runs every folder at once.
    void setMaxRunning(int limit) { maxRunning = limit; }
    // Before the start: the run's limits (see TransferLimits), applied to the credentials'
    // shared gate and to the workers running at once.
    void setLimits(const TransferLimits& limits);
    // Before the start: every folder of the account as the server listed it (with parents and
    // the names it gave, not the mail folder list's). With it, the run brings the destination's
    // saved folders into line with the account before any folder downloads (reconcileFolders():
    // a folder keeps its mailbox through a server reset, a rename or a move; a folder no longer
    // on the server keeps its mailbox), and each folder's new mailbox is placed in the tree
    // layout. Without it, the folders are saved as before, in the flat layout and without
    // their places recorded.
    void setAccountFolders(FolderList all);
    // Before the start: every saved mailbox of the account that is not where the tree layout
    // puts it is moved there (with the account's folders only).
    void setReorganize(bool on) { reorganize = on; }

    // Starts the workers with the counts set so far. Once only; later calls do nothing.
    //
    // Before the workers, one quiet check: the folders that go on from a saved sync key are
    // asked about in one GetItemEstimate (no folder is primed for it). A folder with nothing
    // new from its saved key ends complete at once, without a worker and without a request of
    // its own (wasUpToDate()), unless its backup has something to settle. When no folder has
    // a saved key (and the folder list needs no refresh), the workers start at once.
    void start();
    // The same after counting every folder: `measured` holds counts taken earlier, each from a
    // sync key; those taken from the key the folder's download starts from are used, and the
    // other folders are counted by the server before the workers start (a folder that starts
    // from the beginning is primed for its count).
    void countAndStart(const FolderEstimates& measured = {});
    // After the end: counts what is left of each failed folder from where it stopped, then
    // resumes those folders with new workers. Does nothing while the run goes on.
    void retry();
    // Asks the count and every worker to stop, and returns at once; folderEnded and runEnded
    // follow as they stop.
    void stop();
    // Stops and waits for every worker, letting the thread's events through meanwhile. The run
    // may have been destroyed by one of those events when it returns.
    void cancel();

    const QString& destination() const { return directory; }
    std::size_t folderCount() const { return folderSlots.size(); }
    const Folder& folder(int index) const { return folderSlots[std::size_t(index)].folder; }
    // The messages the folder is expected to fetch in its present (or next) download; -1 when
    // unknown.
    int expected(int index) const { return folderSlots[std::size_t(index)].expected; }
    // Messages the folder's latest download added to its mailbox (final once it has ended).
    qint64 savedMessages(int index) const;
    // Workers running now.
    int runningCount() const { return running; }
    bool isCounting() const { return counter != nullptr; }
    // True from start() to runEnded, and from retry() to its runEnded.
    bool isActive() const { return active; }
    bool wasStopped() const { return stopping; }
    // The folder ended without a download because the server had nothing new for it.
    bool wasUpToDate(int index) const { return folderSlots[std::size_t(index)].upToDate; }
    // What the run does on its counting thread, before the count, when the run's device is not
    // the one whose folder list the sign-in brought up to date: brings that device's list up
    // to date (kept in the destination, where the run reads the account's folders from when
    // it brings the saved folders into line). Replaceable for tests; by default
    // refreshHierarchyOf().
    using HierarchyRefresh =
        std::function<void(eas::connection&, const QString& destination, const LoginCredentials&)>;
    void setHierarchyRefresh(HierarchyRefresh refresh) { hierarchyRefresh = std::move(refresh); }
    // Brings the folder list kept for the credentials' device in `destination` up to date.
    static void refreshHierarchyOf(eas::connection& connection, const QString& destination,
                                   const LoginCredentials& credentials);
    // Since the workers of the latest start (or retry) began.
    qint64 elapsedMs() const { return clock.isValid() ? clock.elapsed() : 0; }

    // The server's pause (if any): seconds left, rounded up; 0 when requests may go.
    int serverWaitSeconds() const;

    // From foldersReconciled on: what the folders' reconciliation told about the folder, also
    // sent by folderWarning (renamed, moved, adopted after a server reset...).
    const QStringList& placeNotices(int index) const {
        return folderSlots[std::size_t(index)].placeNotices;
    }
    // What it told about folders this run does not download (a mailbox moved by the
    // reorganisation, a folder renamed on the server), and the saved folders that are no longer
    // on the server (their mailboxes are kept and left alone).
    const QStringList& runNotices() const { return otherNotices; }
    const std::vector<GoneFolder>& goneFolders() const { return gone; }

signals:
    // The expected counts have changed (after the server counted them).
    void countsChanged();
    // The workers of a start or a retry are about to start: the clock starts again.
    void runStarted();
    void folderStarted(int index);
    // What the folder's download has done so far in this run: the messages begun and the bytes
    // its finished commits added to its own mailbox.
    void folderProgress(int index, qint64 messages, qint64 bytes);
    void folderNotice(int index, QString text);
    // A notice the user sees without asking for details: mail another program added to the
    // mailbox (kept), the folder's mailbox renamed or moved with it, a server reset.
    void folderWarning(int index, QString text);
    // The destination's saved folders have been brought into line with the account (once per
    // run, before any folder starts; only with setAccountFolders()): placeNotices(),
    // runNotices() and goneFolders() hold what it told.
    void foldersReconciled();
    void messageSkipped(int index, QString subject, QString serverId);
    // The folder's download ended: `error` is empty when it finished its folder; `text` is the
    // worker's own words for what stopped it.
    void folderEnded(int index, engine::Error error, QString text);
    // After each round of sampling, about twice a second while workers run.
    void sampled();
    // Every folder of the start (or retry) has ended.
    void runEnded();
    // The server asked for a pause: about `seconds` are left before any request goes to it
    // again; 0 once the pause is over. Sampled with the progress, so it comes about twice a
    // second while a pause lasts.
    void serverWait(int seconds);

private:
    enum class State { Idle, Waiting, Running, Ended };

    struct Slot {
        Folder folder;
        SyncThread* worker = nullptr;
        State state = State::Idle;
        bool resume = true;
        int expected = -1;
        // The key the download starts from, and whether `expected` was counted from it.
        std::string startKey;
        bool countedFromStart = false;
        bool upToDate = false;
        qint64 messages = 0;
        qint64 bytes = 0;
        Error error;
        QString failure;
        // The folder's place in the account, once known (from the account's folders).
        FolderPlace place;
        bool placed = false;
        QStringList placeNotices;
    };

    void makeWorker(int index, bool resumeIt);
    void count(const std::vector<EstimateRequest>& requests);
    bool needsHierarchyRefresh() const;
    void readStates();
    void endUpToDateFolders(const Destination* states);
    void counted();
    void begin();
    bool reconcile(Destination& states, bool locked, const QString& unusable);
    void claimWaiting(Destination& states);
    void startWaiting();
    void endFolder(int index, const Error& error, const QString& text);
    void workerFinished(int index, SyncThread* worker);
    void sample();
    void finishIfDone();

    const LoginCredentials credentials;
    const QString directory;
    const bool resume;
    std::vector<Slot> folderSlots;
    int maxRunning = 0;
    int running = 0;
    bool started = false;
    bool active = false;
    bool stopping = false;
    std::unique_ptr<FolderEstimator> counter;
    DestinationLock destinationLock;
    DestinationLock* borrowed = nullptr;
    QTimer meter;
    QElapsedTimer clock;
    HierarchyRefresh hierarchyRefresh = &TransferRun::refreshHierarchyOf;
    bool hierarchyRefreshed = false;
    int lastServerWait = 0;
    FolderList accountFolders;
    bool haveAccountFolders = false;
    bool reorganize = false;
    bool reconciled = false;
    QStringList otherNotices;
    std::vector<GoneFolder> gone;
    // The destination's state files as the run read them last (once for the start keys, the
    // reconciliation, the quiet check and the claims), and whether they were read under the
    // run's lock of the destination, so that nothing but the run could change them since.
    Destination::StateFiles savedStates;
    bool statesLocked = false;
    // A worker of the latest start (or retry) ran: the memory it left free is given back once
    // the last one has ended.
    bool workersRan = false;
};

} // namespace engine

#endif
