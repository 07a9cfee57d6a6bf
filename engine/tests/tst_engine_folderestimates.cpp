// SPDX-License-Identifier: GPL-3.0-or-later
// Message estimates per folder: primed from the beginning or measured from the key saved with a
// backup, one request for every folder, unknown counts where the server gives none, and the run
// on a thread of its own that never holds up its caller.

#include "testing/engine_accountfixture.h"

#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <eas/connection.hpp>
#include <eas/initialize.hpp>

#include <memory>

#include "folderestimates.h"
#include "mboxsink.h"

using namespace engine;

using namespace enginetest;

// Runs folder estimates against a local test server that holds one account with folders of 60, 3
// and 0 messages, shared by the cases below. Most cases hand estimateFolders pairs of folder id
// and starting key and check the count and key that come back per folder; startingSyncKey supplies
// such a key from a backup that runWorker has made. FolderEstimator puts the same question on a
// thread, and its results are read once its finished signal has come. One case adds messages to
// Notes for good, so expectations for that folder are taken from the account and not written as a
// number.
class TestFolderEstimates : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void freshFoldersCountEveryMessage();
    void unknownFolderOrStaleKeyHasNoCount_data();
    void unknownFolderOrStaleKeyHasNoCount();
    void savedKeyCountsOnlyNewMailAndStaysValid();
    void startingKeyFollowsTheBackupOnDisk_data();
    void startingKeyFollowsTheBackupOnDisk();
    void unreachableServerLeavesEveryCountUnknown();
    void estimatorReportsOnItsOwnThreadAndCanBeDropped();
    void roomEstimateGrowsWithTheMessages();

private:
    // Kept as a member because a QTemporaryDir removes its directory when it is destroyed, and the
    // settings are needed for the whole run.
    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<TestAccount> account;
    // Declared after the account, so it is destroyed before it even when cleanupTestCase has not
    // reset the two.
    std::unique_ptr<localserver::server> server;
};

// The folders answer to the ids "1", "2" and "3" in the order they are added, which is what the
// cases ask for. Their positions in account->folders start at 0, so Notes is folders[1] but id
// "2".
void TestFolderEstimates::initTestCase() {
    isolateSettings(settingsHolder);
    eas::initialize();
    account = std::make_unique<TestAccount>();
    account->addFolder("Inbox", 60);
    account->addFolder("Notes", 3);
    account->addFolder("Empty", 0);
    server = std::make_unique<localserver::server>(account->options());
    server->start();
}

void TestFolderEstimates::cleanupTestCase() {
    server.reset();
    account.reset();
    eas::cleanup();
}

// Qt Test calls this before each test function and before each data row, so settings and server
// faults do not carry over from one to the next. Messages added to the account do.
void TestFolderEstimates::init() {
    QSettings().clear();
    server->clear_faults();
}

void TestFolderEstimates::freshFoldersCountEveryMessage() {
    const LoginCredentials c = credentialsFor(*server);
    eas::connection connection(c.server, c.user, c.source, c.deviceId);
    // The server counts requests over its whole life, so the case compares the difference: three
    // priming requests and one estimate make 4.
    const std::size_t before = server->request_count();
    const FolderEstimates estimates =
        estimateFolders(connection, {{"1", "0"}, {"2", "0"}, {"3", ""}});

    QCOMPARE(estimates.size(), std::size_t(3));
    QCOMPARE(estimates.at("1").count, 60);
    QCOMPARE(estimates.at("2").count, int(account->folders[1].messages.size()));
    QCOMPARE(estimates.at("3").count, 0);
    QCOMPARE(estimates.at("1").startKey, std::string("0"));
    // One priming Sync per folder, then a single estimate for all of them.
    QCOMPARE(server->request_count() - before, std::size_t(4));
}

void TestFolderEstimates::unknownFolderOrStaleKeyHasNoCount_data() {
    QTest::addColumn<QString>("folderId");
    QTest::addColumn<QString>("startKey");
    QTest::newRow("folder gone from the server") << "99"
                                                 << "0";
    QTest::newRow("key the server never gave") << "2"
                                               << "no-such-key";
}

// The doubtful folder is asked for together with a good one in the same call, which shows both
// that it gets no count and that it does not spoil its neighbour's.
void TestFolderEstimates::unknownFolderOrStaleKeyHasNoCount() {
    QFETCH(QString, folderId);
    QFETCH(QString, startKey);
    const LoginCredentials c = credentialsFor(*server);
    eas::connection connection(c.server, c.user, c.source, c.deviceId);
    const FolderEstimates estimates =
        estimateFolders(connection, {{"1", "0"}, {folderId.toStdString(), startKey.toStdString()}});
    // An unknown count is -1, which keeps it apart from the 0 of an empty folder. The starting key
    // comes back as it was given.
    QCOMPARE(estimates.at(folderId.toStdString()).count, -1);
    QCOMPARE(estimates.at(folderId.toStdString()).startKey, startKey.toStdString());
    // The other folder is not held back by it.
    QCOMPARE(estimates.at("1").count, 60);
}

void TestFolderEstimates::savedKeyCountsOnlyNewMailAndStaysValid() {
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const LoginCredentials c = credentialsFor(*server);
    TestAccount::Folder notes = account->folders[1];
    RunReport first = runWorker(c, notes, destination.path(), true);
    QVERIFY(first.errors.isEmpty());
    // The number is a position in account->folders, not a folder id. Two messages are added after
    // the first backup, so the saved key lies exactly two behind.
    account->addMessage(*server, 1);
    account->addMessage(*server, 1);

    const std::string key = startingSyncKey(destination.path(), c, notes.id, true);
    // A key of "0" would make the estimate count from the beginning and give 5 for three old and
    // two new messages, not 2.
    QVERIFY(key != "0" && !key.empty());
    eas::connection connection(c.server, c.user, c.source, c.deviceId);
    const FolderEstimates estimates = estimateFolders(connection, {{notes.id, key}});
    QCOMPARE(estimates.at(notes.id).count, 2);
    QCOMPARE(estimates.at(notes.id).startKey, key);

    // Measuring did not move the backup's place: resuming fetches exactly the new mail.
    const RunReport second = runWorker(c, account->folders[1], destination.path(), true);
    QVERIFY(second.errors.isEmpty());
    QCOMPARE(second.counts, countsFrom(1, 2));
    // Checked from position 0 to the end, so the messages of the first run must still be there in
    // front of the two that the second run appended.
    verifyMailbox(mailboxPathFor(destination.path(), notes.name), account->folders[1].messages, 0,
                  account->folders[1].messages.size());
}

// A saved key is expected in the one row that has a download, a kept mailbox and resume together.
// Each other row lacks at least one of them and expects "0".
void TestFolderEstimates::startingKeyFollowsTheBackupOnDisk_data() {
    QTest::addColumn<bool>("downloaded");
    QTest::addColumn<bool>("mailboxKept");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<bool>("fromSavedKey");
    QTest::newRow("nothing there yet") << false << false << true << false;
    QTest::newRow("backup there, resumed") << true << true << true << true;
    QTest::newRow("backup there, started afresh") << true << true << false << false;
    QTest::newRow("mailbox removed since") << true << false << true << false;
}

void TestFolderEstimates::startingKeyFollowsTheBackupOnDisk() {
    QFETCH(bool, downloaded);
    QFETCH(bool, mailboxKept);
    QFETCH(bool, resume);
    QFETCH(bool, fromSavedKey);
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const TestAccount::Folder& inbox = account->folders[0];
    if (downloaded)
        QVERIFY(
            runWorker(credentialsFor(*server), inbox, destination.path(), true).errors.isEmpty());
    // Resuming from the saved key after this would skip the messages that went with the file, so
    // the key has to fall back to "0". In the first row there is nothing to remove, and the false
    // that QFile::remove returns is ignored.
    if (!mailboxKept)
        QFile::remove(mailboxPathFor(destination.path(), inbox.name));

    const LoginCredentials c = credentialsFor(*server);
    const std::string key = startingSyncKey(destination.path(), c, inbox.id, resume);
    QCOMPARE(key != "0", fromSavedKey);
    QVERIFY(!key.empty());
    QCOMPARE(key, fromSavedKey
                      ? savedSyncKey(mailboxPathFor(destination.path(), inbox.name)).toStdString()
                      : std::string("0"));
    // Another account's or another device's backup in the same place is not this one's, and
    // neither is another folder's.
    LoginCredentials otherUser = c;
    otherUser.user = "someone.else@quillmere.test";
    LoginCredentials otherDevice = c;
    otherDevice.deviceId = "999888777666";
    // These three differ from the real backup in one point each: user, device, folder. They tell
    // most in the resumed row, where the unchanged question does find a key.
    QCOMPARE(startingSyncKey(destination.path(), otherUser, inbox.id, resume), std::string("0"));
    QCOMPARE(startingSyncKey(destination.path(), otherDevice, inbox.id, resume), std::string("0"));
    QCOMPARE(startingSyncKey(destination.path(), c, "2", resume), std::string("0"));
}

void TestFolderEstimates::unreachableServerLeavesEveryCountUnknown() {
    localserver::server gone(account->options());
    gone.start();
    const LoginCredentials c = credentialsFor(gone);
    // The credentials are taken while the server runs and it is stopped before the connection is
    // used, so the address is well formed but nobody answers there.
    gone.stop();
    eas::connection connection(c.server, c.user, c.source, c.deviceId);
    const FolderEstimates estimates = estimateFolders(connection, {{"1", "0"}, {"2", "5"}});
    QCOMPARE(estimates.size(), std::size_t(2));
    QCOMPARE(estimates.at("1").count, -1);
    QCOMPARE(estimates.at("2").count, -1);
    QCOMPARE(estimates.at("2").startKey, std::string("5"));
}

void TestFolderEstimates::estimatorReportsOnItsOwnThreadAndCanBeDropped() {
    {
        FolderEstimator estimator(credentialsFor(*server), {{"1", "0"}, {"2", "0"}});
        // The spy is attached before start(), so the signal cannot be missed however quickly the
        // thread ends.
        QSignalSpy finished(&estimator, &FolderEstimator::finished);
        estimator.start();
        // Either half is enough, so the check does not depend on how fast the thread gets going.
        // It rules out a run that is over and has already signalled inside start().
        QVERIFY(estimator.isRunning() || finished.count() == 0);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.count(), 1);
        QVERIFY(estimator.isFinished());
        QCOMPARE(estimator.estimates().at("1").count, 60);
        QCOMPARE(estimator.estimates().at("2").count, int(account->folders[1].messages.size()));
    }
    {
        // Nothing to ask: finished all the same, from the event loop.
        FolderEstimator estimator(credentialsFor(*server), {});
        QSignalSpy finished(&estimator, &FolderEstimator::finished);
        estimator.start();
        QCOMPARE(finished.count(), 0);
        QVERIFY(finished.wait(5000));
        QVERIFY(estimator.estimates().empty());
    }
    {
        // A slow server: dropping the estimator while it waits returns promptly.
        localserver::options slow = account->options();
        // Sitting out the answer would take about 2950 ms after the 50 ms wait below, which is
        // more than the 2500 ms allowed, so the time limit tells a prompt drop from a wait.
        slow.latency_ms = 3000;
        localserver::server slowServer(slow);
        slowServer.start();
        auto estimator = std::make_unique<FolderEstimator>(
            credentialsFor(slowServer), std::vector<EstimateRequest>{{"1", "0"}});
        estimator->start();
        QTest::qWait(50);
        QVERIFY(estimator->isRunning());
        QElapsedTimer clock;
        clock.start();
        estimator.reset();
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    }
}

// The estimate is strictly proportional, with no fixed part: 5000 messages need 5000 times the
// room of one. Negative counts give 0, so an unknown count of -1 does not take room away from a
// sum.
void TestFolderEstimates::roomEstimateGrowsWithTheMessages() {
    QCOMPARE(estimatedMailboxBytes(0), qint64(0));
    QCOMPARE(estimatedMailboxBytes(-3), qint64(0));
    QVERIFY(estimatedMailboxBytes(1) > 0);
    QCOMPARE(estimatedMailboxBytes(5000), 5000 * estimatedMailboxBytes(1));
}

// Creates an application object, which the event loops behind QSignalSpy::wait and QTest::qWait
// need.
QTEST_MAIN(TestFolderEstimates)
#include "tst_engine_folderestimates.moc"
