// SPDX-License-Identifier: GPL-3.0-or-later
// The transfer run through its signals, against the local server: every folder's progress and
// end, the bytes of a folder whose mailbox got a numbered name, the limit on running workers,
// the counts taken before the start, retry of the failed folders, cancel, and a destination
// that another run holds; with the account's folders, mailboxes in the tree layout that follow
// their folders, and what the run tells of them.

#include "destination.h"
#include "destinationlock.h"
#include "folderidentity.h"
#include "syncthread.h"
#include "testing/engine_accountfixture.h"
#include "testing/worker_gate.h"
#include "transfermeter.h"
#include "transferrun.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QtTest>

#include <eas/initialize.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace engine;
using namespace enginetest;

namespace {

const int transferTimeoutMs = 60000;

Folder folderOf(const TestAccount::Folder& served, const std::string& shownAs = {}) {
    return Folder(served.id)
        .set_parent_id("0")
        .set_display_name(shownAs.empty() ? served.name : shownAs)
        .set_type(12);
}

// What a run told, folder by folder, in the order it told it.
struct Seen {
    struct FolderSeen {
        bool started = false;
        bool ended = false;
        qint64 messages = 0;
        qint64 bytes = 0;
        qint64 mostBytes = 0;
        Error error;
        QString text;
    };
    std::vector<FolderSeen> folders;
    int running = 0;
    int mostRunning = 0;
    int runsEnded = 0;
    int countsChanged = 0;

    explicit Seen(TransferRun& run) : folders(run.folderCount()) {
        QObject::connect(&run, &TransferRun::folderStarted, [this](int i) {
            folders[std::size_t(i)] = FolderSeen();
            folders[std::size_t(i)].started = true;
            mostRunning = std::max(mostRunning, ++running);
        });
        QObject::connect(&run, &TransferRun::folderProgress,
                         [this](int i, qint64 messages, qint64 bytes) {
                             FolderSeen& f = folders[std::size_t(i)];
                             f.messages = messages;
                             f.bytes = bytes;
                             f.mostBytes = std::max(f.mostBytes, bytes);
                         });
        QObject::connect(&run, &TransferRun::folderEnded,
                         [this](int i, const Error& error, const QString& text) {
                             FolderSeen& f = folders[std::size_t(i)];
                             running -= f.started ? 1 : 0;
                             f.ended = true;
                             f.error = error;
                             f.text = text;
                         });
        QObject::connect(&run, &TransferRun::runEnded, [this]() { ++runsEnded; });
        QObject::connect(&run, &TransferRun::countsChanged, [this]() { ++countsChanged; });
    }
};

// The account's folders as the server lists them: parents and names as given.
FolderList accountList(const TestAccount& mail) {
    FolderList all;
    for (const TestAccount::Folder& served : mail.folders)
        all.push_back(Folder(served.id)
                          .set_parent_id(served.parent)
                          .set_display_name(served.name)
                          .set_type(12));
    return all;
}

// Lets events through until the run has ended once more than `endsBefore` times.
bool runToEnd(TransferRun& run, Seen& seen, int endsBefore = 0) {
    QElapsedTimer clock;
    clock.start();
    while (seen.runsEnded <= endsBefore && clock.elapsed() < transferTimeoutMs)
        QTest::qWait(5);
    return seen.runsEnded == endsBefore + 1 && !run.isActive();
}

} // namespace

class TestTransferRun : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void everyFolderReportsItsOwnProgress();
    void numberedMailboxShowsItsOwnBytes();
    void bytesFollowEachCommit();
    void limitKeepsWorkersWaiting_data();
    void limitKeepsWorkersWaiting();
    void countsTakenFromTheStartingKeyAreKept();
    void retryResumesOnlyTheFailedFolder();
    void cancelStopsAndWaitsForEveryWorker();
    void destinationHeldElsewhereEndsEveryFolder();
    void borrowedLockStaysWithItsOwner();
    void accountFoldersKeepEveryMailboxInPlace();
    void unusableStateFolderEndsEveryFolderBeforeAnyStarts();
    void meterRateAndTimeLeft_data();
    void meterRateAndTimeLeft();

private:
    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
    std::unique_ptr<QTemporaryDir> destination;
};

void TestTransferRun::initTestCase() {
    isolateSettings(settingsHolder);
    account.reset(new TestAccount);
    account->addFolder("Inbox", 60);
    account->addFolder("Notes", 3);
    account->addFolder("Empty", 0);
    account->addFolder("Archive", 40);
    // Longer than a Sync answer carries: the one message of the folder that is fetched.
    account->padMessage(3, 26, (1u << 20) + 1024);
    server.reset(new localserver::server(account->options()));
    server->start();
}

void TestTransferRun::cleanupTestCase() {
    server.reset();
    account.reset();
}

void TestTransferRun::init() {
    QSettings().clear();
    server->clear_faults();
    destination.reset(new QTemporaryDir);
    QVERIFY(destination->isValid());
}

void TestTransferRun::cleanup() {
    destination.reset();
}

void TestTransferRun::everyFolderReportsItsOwnProgress() {
    const QString dir = destination->path();
    TransferRun run(credentialsFor(*server),
                    {folderOf(account->folders[0]), folderOf(account->folders[1]),
                     folderOf(account->folders[2])},
                    dir, true);
    Seen seen(run);
    // Nothing runs before the start.
    for (SyncThread* worker : run.findChildren<SyncThread*>())
        QVERIFY(!worker->isRunning() && !worker->isFinished());
    run.start();
    QVERIFY(runToEnd(run, seen));

    const int counts[] = {60, 3, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        const Seen::FolderSeen& f = seen.folders[i];
        QVERIFY(f.started && f.ended);
        QVERIFY2(!f.error.failed(), qPrintable(f.text));
        QCOMPARE(f.messages, qint64(counts[i]));
        QCOMPARE(run.savedMessages(int(i)), qint64(counts[i]));
        const QString path = mailboxPathFor(dir, account->folders[i].name);
        QCOMPARE(f.bytes, counts[i] > 0 ? QFileInfo(path).size() : qint64(0));
    }
    QCOMPARE(seen.mostRunning, 3); // all at once by default
    // The destination is free again once the run has ended.
    DestinationLock probe;
    QCOMPARE(probe.acquire(dir), DestinationLock::Result::Acquired);
}

// The mailbox of a folder whose name another folder's mailbox already holds gets a numbered
// name; its progress is its own bytes, not the growth of the file with the plain name.
void TestTransferRun::numberedMailboxShowsItsOwnBytes() {
    const QString dir = destination->path();
    {
        TransferRun first(credentialsFor(*server), {folderOf(account->folders[0])}, dir, true);
        Seen seen(first);
        first.start();
        QVERIFY(runToEnd(first, seen));
    }
    const QString taken = dir + QStringLiteral("/Inbox.mbox");
    const QByteArray before = readAll(taken);
    QVERIFY(!before.isEmpty());

    // Archive, shown under the name Inbox: its mailbox becomes "Inbox (2).mbox".
    TransferRun run(credentialsFor(*server), {folderOf(account->folders[3], "Inbox")}, dir, true);
    Seen seen(run);
    run.start();
    QVERIFY(runToEnd(run, seen));
    const QString numbered = dir + QStringLiteral("/Inbox (2).mbox");
    QVERIFY(QFileInfo::exists(numbered));
    verifyMailbox(numbered, account->folders[3].messages, 0, 40);
    QCOMPARE(readAll(taken), before);
    const Seen::FolderSeen& f = seen.folders[0];
    QVERIFY2(!f.error.failed(), qPrintable(f.text));
    QCOMPARE(f.messages, qint64(40));
    QVERIFY(f.bytes > 0);
    QCOMPARE(f.bytes, QFileInfo(numbered).size());
    QCOMPARE(f.mostBytes, f.bytes);
}

void TestTransferRun::limitKeepsWorkersWaiting_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("mostRunning");
    QTest::newRow("one at a time") << 1 << 1;
    QTest::newRow("two at a time") << 2 << 2;
    QTest::newRow("no limit") << 0 << 4;
}

void TestTransferRun::limitKeepsWorkersWaiting() {
    QFETCH(int, limit);
    QFETCH(int, mostRunning);
    const QString dir = destination->path();
    TransferRun run(credentialsFor(*server),
                    {folderOf(account->folders[1]), folderOf(account->folders[2]),
                     folderOf(account->folders[0]), folderOf(account->folders[3])},
                    dir, true);
    run.setMaxRunning(limit);
    Seen seen(run);
    // Held until every place is taken, so that the limit is reached.
    testsupport::WorkerGate gate(1);
    for (SyncThread* worker : run.findChildren<SyncThread*>())
        gate.attach(worker);
    run.start();
    QCOMPARE(run.runningCount(), mostRunning);
    gate.open();
    QVERIFY(runToEnd(run, seen));
    QCOMPARE(seen.mostRunning, mostRunning);
    const std::size_t served[] = {1, 2, 0, 3};
    for (std::size_t i = 0; i < 4; ++i) {
        QVERIFY2(!seen.folders[i].error.failed(), qPrintable(seen.folders[i].text));
        const TestAccount::Folder& folder = account->folders[served[i]];
        if (!folder.messages.empty())
            verifyMailbox(mailboxPathFor(dir, folder.name), folder.messages, 0,
                          folder.messages.size());
    }
}

// Counts measured from the key a folder's download starts from are used as they are; the other
// folders are counted before the workers start.
void TestTransferRun::countsTakenFromTheStartingKeyAreKept() {
    TransferRun run(credentialsFor(*server),
                    {folderOf(account->folders[0]), folderOf(account->folders[1]),
                     folderOf(account->folders[3])},
                    destination->path(), true);
    Seen seen(run);
    FolderEstimates measured;
    measured["1"] = {"0", 77};  // from "0", where this download starts: kept as it is
    measured["2"] = {"k9", 50}; // from another key: counted again
    std::vector<int> expectedAtStart;
    QObject::connect(&run, &TransferRun::folderStarted, [&](int i) {
        if (expectedAtStart.empty())
            for (int k = 0; k < 3; ++k)
                expectedAtStart.push_back(run.expected(k));
        QVERIFY(!run.isCounting());
        QVERIFY(i >= 0);
    });
    run.countAndStart(measured);
    QVERIFY(run.isCounting());
    QVERIFY(runToEnd(run, seen));
    QCOMPARE(expectedAtStart, std::vector<int>({77, 3, 40}));
    QVERIFY(seen.countsChanged >= 1);
}

void TestTransferRun::retryResumesOnlyTheFailedFolder() {
    const QString dir = destination->path();
    TransferRun run(credentialsFor(*server),
                    {folderOf(account->folders[1]), folderOf(account->folders[3])}, dir, true);
    Seen seen(run);
    const QList<SyncThread*> workers = run.findChildren<SyncThread*>();
    QCOMPARE(workers.size(), 2);
    SyncThread* notes = workers[0];
    SyncThread* archive = workers[1];
    // The fetch of Archive's message 26 fails once the other folder has ended.
    QObject::connect(
        archive, &SyncThread::currentFolderMessage, archive,
        [&](int count) {
            if (count != 26)
                return;
            notes->wait();
            server->inject("ItemOperations", localserver::fault::http(500));
        },
        Qt::DirectConnection);
    run.start();
    QVERIFY(runToEnd(run, seen));
    QVERIFY(!seen.folders[0].error.failed());
    QCOMPARE(seen.folders[1].error.kind, Error::Kind::Connection);
    QVERIFY(!seen.folders[1].text.isEmpty());
    QCOMPARE(seen.folders[1].messages, qint64(26));
    verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, 25);

    const qint64 sizeBefore = QFileInfo(mailboxPathFor(dir, "Archive")).size();
    const QPointer<SyncThread> firstNotes = notes;
    run.retry();
    QVERIFY(run.isActive());
    QVERIFY(run.isCounting());
    QVERIFY(runToEnd(run, seen, 1));
    QVERIFY(firstNotes && firstNotes->isFinished()); // the finished folder did not run again
    QVERIFY2(!seen.folders[1].error.failed(), qPrintable(seen.folders[1].text));
    QCOMPARE(run.expected(1), 15); // what was left was counted first
    QCOMPARE(seen.folders[1].messages, qint64(15));
    QCOMPARE(run.savedMessages(1), qint64(15));
    QCOMPARE(seen.folders[1].bytes, QFileInfo(mailboxPathFor(dir, "Archive")).size() - sizeBefore);
    verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, 40);

    // Nothing failed: another retry does nothing.
    run.retry();
    QVERIFY(!run.isActive());
}

// A folder's bytes grow with each commit as it reaches the disk, not only when the worker ends:
// held in its second page, the folder shows what its first page committed.
void TestTransferRun::bytesFollowEachCommit() {
    const QString dir = destination->path();
    TransferRun run(credentialsFor(*server), {folderOf(account->folders[0])}, dir, true);
    Seen seen(run);
    testsupport::WorkerGate gate(30);
    for (SyncThread* worker : run.findChildren<SyncThread*>())
        gate.attach(worker);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 1, transferTimeoutMs);
    const QString path = mailboxPathFor(dir, "Inbox");
    // The first page's commit ends on its own thread, while the worker waits in the second
    // page; once it is shown, the file holds it alone (the second page is still in memory).
    QTRY_VERIFY_WITH_TIMEOUT(seen.folders[0].bytes > 0, transferTimeoutMs);
    verifyMailbox(path, account->folders[0].messages, 0, 25);
    const qint64 firstCommit = QFileInfo(path).size();
    QCOMPARE(seen.folders[0].bytes, firstCommit);
    gate.open();
    QVERIFY(runToEnd(run, seen));
    QCOMPARE(seen.folders[0].bytes, QFileInfo(path).size());
}

void TestTransferRun::cancelStopsAndWaitsForEveryWorker() {
    const QString dir = destination->path();
    TransferRun run(credentialsFor(*server),
                    {folderOf(account->folders[0]), folderOf(account->folders[3]),
                     folderOf(account->folders[1])},
                    dir, true);
    run.setMaxRunning(2); // the third folder waits for a place and never gets one
    Seen seen(run);
    testsupport::WorkerGate gate(30);
    const QList<SyncThread*> workers = run.findChildren<SyncThread*>();
    for (SyncThread* worker : workers)
        gate.attach(worker);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 2, transferTimeoutMs);
    // The workers are let on only while cancel() waits for them, with events going through.
    QTimer::singleShot(0, [&gate]() { gate.open(); });
    run.cancel();
    for (SyncThread* worker : workers)
        QVERIFY(!worker->isRunning());
    QVERIFY(runToEnd(run, seen));
    QVERIFY(run.wasStopped());
    for (std::size_t i = 0; i < 3; ++i) {
        QCOMPARE(seen.folders[i].error.kind, Error::Kind::Canceled);
        QVERIFY(!seen.folders[i].text.isEmpty());
    }
    QVERIFY(!seen.folders[2].started);
    // The open batch is dropped: the mailboxes hold the first batch.
    verifyMailbox(mailboxPathFor(dir, "Inbox"), account->folders[0].messages, 0, 25);
    verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, 25);
    QVERIFY(!QFileInfo::exists(mailboxPathFor(dir, "Notes")));
}

void TestTransferRun::destinationHeldElsewhereEndsEveryFolder() {
    const QString dir = destination->path();
    DestinationLock other;
    QCOMPARE(other.acquire(dir), DestinationLock::Result::Acquired);
    TransferRun run(credentialsFor(*server),
                    {folderOf(account->folders[1]), folderOf(account->folders[0])}, dir, true);
    Seen seen(run);
    server->clear_requests();
    run.start();
    // At once, without asking the server anything.
    QCOMPARE(seen.runsEnded, 1);
    QCOMPARE(server->request_count(), std::size_t(0));
    for (const Seen::FolderSeen& f : seen.folders) {
        QVERIFY(f.ended && !f.started);
        QCOMPARE(f.error.kind, Error::Kind::Other);
        QVERIFY2(f.text.contains(QStringLiteral("Another download into %1").arg(dir)),
                 qPrintable(f.text));
    }
}

// The command locks the destination before it signs in, and keeps it until it ends: the run
// works under that lock and leaves it held.
void TestTransferRun::borrowedLockStaysWithItsOwner() {
    const QString dir = destination->path();
    DestinationLock owner;
    QCOMPARE(owner.acquire(dir), DestinationLock::Result::Acquired);
    {
        TransferRun run(credentialsFor(*server), {folderOf(account->folders[1])}, dir, true);
        run.borrowDestinationLock(owner);
        Seen seen(run);
        run.start();
        QVERIFY(runToEnd(run, seen));
        QVERIFY2(!seen.folders[0].error.failed(), qPrintable(seen.folders[0].text));
    }
    QVERIFY(owner.held());
    DestinationLock probe;
    QCOMPARE(probe.acquire(dir), DestinationLock::Result::Busy);
}

void TestTransferRun::meterRateAndTimeLeft_data() {
    QTest::addColumn<QList<qint64>>("samples"); // ms, bytes, messages, ...
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<double>("messagesPerSecond");
    QTest::addColumn<qint64>("secondsFor100");
    QTest::newRow("one sample") << QList<qint64>{0, 0, 0} << 0.0 << 0.0 << qint64(-1);
    QTest::newRow("steady") << QList<qint64>{0, 0, 0, 1000, 2000, 10, 2000, 4000, 20} << 2000.0
                            << 10.0 << qint64(10);
    // Samples older than the window go: the rate is that of the last five seconds.
    QTest::newRow("window") << QList<qint64>{0, 0, 0, 10000, 100, 1, 15000, 600, 6} << 100.0 << 1.0
                            << qint64(100);
    // The two newest stay, however far apart.
    QTest::newRow("slow sampler") << QList<qint64>{0, 0, 0, 20000, 3000, 3} << 150.0 << 0.15
                                  << qint64(667);
    QTest::newRow("stalled") << QList<qint64>{0, 500, 5, 4000, 500, 5} << 0.0 << 0.0 << qint64(-1);
}

void TestTransferRun::meterRateAndTimeLeft() {
    QFETCH(QList<qint64>, samples);
    QFETCH(double, bytesPerSecond);
    QFETCH(double, messagesPerSecond);
    QFETCH(qint64, secondsFor100);
    TransferMeter meter(5000);
    for (int i = 0; i + 2 < samples.size(); i += 3)
        meter.add(samples[i], samples[i + 1], samples[i + 2]);
    QCOMPARE(meter.bytesPerSecond(), bytesPerSecond);
    QCOMPARE(meter.messagesPerSecond(), messagesPerSecond);
    QCOMPARE(meter.secondsLeft(100), secondsFor100);
    meter.clear();
    QCOMPARE(meter.spanMs(), qint64(0));
}

// With the account's folders, new mailboxes go into the tree; a renamed folder's mailbox
// follows it, told before its download starts and kept through the run; a deleted folder's
// mailbox stays and is listed as no longer on the server.
void TestTransferRun::accountFoldersKeepEveryMailboxInPlace() {
    TestAccount mail;
    mail.addFolder("Projects", 2);
    mail.addSubfolder("Archive", mail.folders[0].id, 3);
    mail.addFolder("Old", 1);
    localserver::server own(mail.options());
    own.start();
    const QString dir = destination->path();
    const auto runOnce = [&](const FolderList& chosen, std::vector<QStringList>& warnings,
                             std::vector<bool>& toldBeforeStart, int& reconciled,
                             QStringList& gone) {
        TransferRun run(credentialsFor(own), chosen, dir, true);
        run.setAccountFolders(accountList(mail));
        Seen seen(run);
        warnings.assign(chosen.size(), QStringList());
        toldBeforeStart.assign(chosen.size(), false);
        QObject::connect(&run, &TransferRun::folderWarning, [&](int i, const QString& text) {
            warnings[std::size_t(i)] << text;
            toldBeforeStart[std::size_t(i)] = !seen.folders[std::size_t(i)].started;
        });
        QObject::connect(&run, &TransferRun::foldersReconciled, [&]() {
            ++reconciled;
            for (const GoneFolder& folder : run.goneFolders())
                gone << goneFolderText(folder);
        });
        run.start();
        QVERIFY(runToEnd(run, seen));
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            QVERIFY2(!seen.folders[i].error.failed(), qPrintable(seen.folders[i].text));
            QCOMPARE(run.placeNotices(int(i)), warnings[i]);
        }
        QVERIFY(run.runNotices().isEmpty());
    };

    std::vector<QStringList> warnings;
    std::vector<bool> beforeStart;
    int reconciled = 0;
    QStringList gone;
    runOnce(accountList(mail), warnings, beforeStart, reconciled, gone);
    QCOMPARE(reconciled, 1);
    QVERIFY(gone.isEmpty());
    verifyMailbox(dir + QStringLiteral("/Projects/Archive.mbox"), mail.folders[1].messages, 0, 3);
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/Projects.mbox")));
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/Old.mbox")));
    for (const QStringList& told : warnings)
        QVERIFY(told.isEmpty());

    own.rename_folder(mail.folders[0].id, "Clients");
    own.delete_folder(mail.folders[2].id);
    mail.follow(own);
    mail.folders.pop_back();
    const QByteArray old = readAll(dir + QStringLiteral("/Old.mbox"));
    reconciled = 0;
    runOnce(accountList(mail), warnings, beforeStart, reconciled, gone);
    QCOMPARE(reconciled, 1);
    QCOMPARE(warnings[0], QStringList{QStringLiteral("Projects was renamed on the server to "
                                                     "Clients; its mailbox is now Clients.mbox")});
    QVERIFY(beforeStart[0]);
    QCOMPARE(gone, QStringList{QStringLiteral("Old: no longer on the server; its mailbox Old.mbox "
                                              "is kept")});
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/Clients.mbox")));
    verifyMailbox(dir + QStringLiteral("/Clients/Archive.mbox"), mail.folders[1].messages, 0, 3);
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Projects.mbox")));
    QCOMPARE(readAll(dir + QStringLiteral("/Old.mbox")), old);
}

// When the saved folders cannot be brought into line, no folder downloads: each ends at once as
// a destination failure, with the words that say why; a retry tries again first.
void TestTransferRun::unusableStateFolderEndsEveryFolderBeforeAnyStarts() {
    const QString dir = destination->path();
    QTemporaryDir elsewhere;
    QVERIFY(QFile::link(elsewhere.path(), dir + QStringLiteral("/.quillmere")));
    TransferRun run(credentialsFor(*server),
                    {folderOf(account->folders[1]), folderOf(account->folders[2])}, dir, true);
    run.setAccountFolders({folderOf(account->folders[1]), folderOf(account->folders[2])});
    Seen seen(run);
    run.start();
    QVERIFY(runToEnd(run, seen));
    for (const Seen::FolderSeen& f : seen.folders) {
        QVERIFY(f.ended && !f.started);
        QCOMPARE(f.error.kind, Error::Kind::Destination);
        QVERIFY2(f.text.contains(QStringLiteral(".quillmere")), qPrintable(f.text));
    }

    // Once the state folder can be used, a retry brings the saved folders into line first.
    int reconciled = 0;
    QObject::connect(&run, &TransferRun::foldersReconciled, [&reconciled]() { ++reconciled; });
    QVERIFY(QFile::remove(dir + QStringLiteral("/.quillmere")));
    run.retry();
    QVERIFY(runToEnd(run, seen, 1));
    QCOMPARE(reconciled, 1);
    for (const Seen::FolderSeen& f : seen.folders)
        QVERIFY2(f.started && f.ended && !f.error.failed(), qPrintable(f.text));
    verifyMailbox(dir + QStringLiteral("/Notes.mbox"), account->folders[1].messages, 0, 3);
}

int main(int argc, char** argv) {
    return enginetest::runWithClientLibrary<TestTransferRun>(argc, argv);
}

#include "tst_engine_transferrun.moc"
