// The download worker over the real stack: eas client, HTTP on loopback and the local ActiveSync
// server with scripted faults.

#include "engine_accountfixture.h"
#include "mailboxstore.h"

#include <eas/initialize.hpp>

#include <QElapsedTimer>
#include <QFileInfo>

#include <eas/codec.hpp>

#include <map>

using namespace enginetest;

// Runs the download worker against a scripted local server and checks what a run leaves behind. A
// test fills the account with folders, starts the server from it, runs one or more workers into a
// temporary directory, then compares errors, announced counts, mailbox contents, the saved key and
// the requests the server recorded. The account, the server and the destination are shared by the
// steps of one test and rebuilt for the next. Folders have to be added before the server starts,
// because it is built from the account's options at that moment. Many tests end with a second,
// resumed run, which proves that the saved state and the mailbox agree.
class TestSyncThread : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each
    // row, with init() and cleanup() around each of those runs.
    void pagesAcrossBatches_data();
    void pagesAcrossBatches();
    void failureInTheMiddleKeepsLastBatch_data();
    void failureInTheMiddleKeepsLastBatch();
    void failureOfTheFirstRequest_data();
    void failureOfTheFirstRequest();
    void emptyInitialReplyLeavesEmptyKey();
    void resumeAfterCompletion_data();
    void resumeAfterCompletion();
    void cancelBeforeFirstCycle();
    void cancelInTheMiddleOfABatch();
    void cancelOnLastMessageKeepsOnlyCommittedPages();
    void folderWithoutMail_data();
    void folderWithoutMail();
    void twoFoldersAtOnce();
    void collidingNamesGetFilesOfTheirOwn();
    void unusableDestination();
    void serverThatForgotUsStartsAgainWithoutDuplicates_data();
    void serverThatForgotUsStartsAgainWithoutDuplicates();
    void resumeWithTheSettingsDeleted_data();
    void resumeWithTheSettingsDeleted();
    void pagesThatNeverAddEndTheFolder();
    void cancelAbortsTheRequestInFlight();

private:
    void startServer(bool echoKeyAtEnd = false);
    // Reads "0" as long as no page of that mailbox has been committed; the tests of failed first
    // requests rely on this.
    QString resumeValue(const QString& mailbox) { return savedSyncKey(mailbox); }
    // Counts since the server started or since the last clear_requests(), so a test of a second
    // run clears the record first to leave out the requests of the first.
    int requestCount(const std::string& command) {
        int n = 0;
        for (const localserver::recorded_request& r : server->requests())
            n += r.command == command ? 1 : 0;
        return n;
    }
    // Derives the path from the folder name alone, so it fits only folders whose names don't
    // collide; the collision test finds its files through the saved folder id instead.
    QString mailbox(std::size_t folder) const {
        return mailboxPathFor(destination->path(), account->folders[folder].name);
    }

    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
    std::unique_ptr<QTemporaryDir> destination;
};

// Clearing the settings matters as much as the new directory: a key saved by an earlier row would
// otherwise still be there when the next one starts.
void TestSyncThread::init() {
    account.reset(new TestAccount());
    destination.reset(new QTemporaryDir());
    QSettings().clear();
}

// Runs even when a failed check has left the test early. The server goes first, before the account
// whose options it was built from.
void TestSyncThread::cleanup() {
    server.reset();
    account.reset();
    destination.reset();
}

void TestSyncThread::startServer(bool echoKeyAtEnd) {
    server.reset(new localserver::server(account->options(echoKeyAtEnd)));
    server->start();
}

void TestSyncThread::pagesAcrossBatches_data() {
    QTest::addColumn<bool>("echoKeyAtEnd");
    QTest::newRow("folder ends with an empty reply") << false;
    QTest::newRow("folder ends with the key echoed") << true;
}

// 60 messages: pages of 25, 25 and 10, counted 1 to 60, each stored once.
void TestSyncThread::pagesAcrossBatches() {
    // Both ways of ending a folder must give the same files, counts and number of requests, so the
    // checks below make no difference between the rows.
    QFETCH(bool, echoKeyAtEnd);
    account->addFolder("Inbox", 60);
    startServer(echoKeyAtEnd);

    // The last argument is the resume flag: false starts the folder from the beginning, true
    // continues from the saved state.
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, countsFrom(1, 60));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 60);
    // The whole directory listing is compared, so a temporary batch file left beside the mailbox
    // would fail here too.
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    // The saved key must have moved past "0" and must not be empty, or a later resume could not
    // continue from the end of this run.
    QVERIFY(resumeValue(mailbox(0)) != QLatin1String("0"));
    QVERIFY(!resumeValue(mailbox(0)).isEmpty());
    // One fetch per message: a lower number would mean batched fetches, a higher one repeated
    // downloads.
    QCOMPARE(requestCount("ItemOperations"), 60);
    // The initial exchange, three pages and the reply that ends the folder.
    QCOMPARE(requestCount("Sync"), 5);
}

namespace {

// The faults of the table below, by row name.
localserver::fault faultNamed(const QString& name) {
    using localserver::fault;
    // Rows are matched by the start of their name, so "500 on a fetch" and "500 on a sync" share
    // one fault and the command column decides which request it hits. A name that matches nothing
    // falls through to Sync status 3, so a row with a new kind of fault needs a branch here.
    if (name.startsWith(QLatin1String("401")))
        return fault::http(401);
    if (name.startsWith(QLatin1String("500")))
        return fault::http(500);
    if (name.startsWith(QLatin1String("connection dropped")))
        return fault::close_mid_body();
    if (name.startsWith(QLatin1String("fetch status 6")))
        return fault::fetch_status(6);
    if (name.startsWith(QLatin1String("answer that is not WBXML")))
        return fault::not_wbxml();
    return fault::sync_status(3);
}

} // namespace

// The command column names the request to break, the text column the exact error expected. HTTP
// 500, a dropped connection and an undecodable answer all end in the same connection error; 401
// has a text of its own, and a protocol status is reported with its number.
void TestSyncThread::failureInTheMiddleKeepsLastBatch_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("text");
    QTest::newRow("401 on a fetch") << "ItemOperations"
                                    << "Authentication error. Changed password?";
    QTest::newRow("500 on a fetch") << "ItemOperations"
                                    << "Connection error. Still connected?";
    QTest::newRow("connection dropped mid-fetch") << "ItemOperations"
                                                  << "Connection error. Still connected?";
    QTest::newRow("fetch status 6") << "ItemOperations"
                                    << "Fetch: server returned status 6";
    QTest::newRow("answer that is not WBXML") << "ItemOperations"
                                              << "Connection error. Still connected?";
    QTest::newRow("500 on a sync") << "Sync"
                                   << "Connection error. Still connected?";
    QTest::newRow("sync status 3 on a sync") << "Sync"
                                             << "Sync: server returned status 3";
}

// A failure while the second page is downloaded: the mailbox and the key stay those of the
// first page, no batch file is left, and a resumed run fetches the rest, counting from 1 again.
void TestSyncThread::failureInTheMiddleKeepsLastBatch() {
    QFETCH(QString, command);
    QFETCH(QString, text);
    account->addFolder("Inbox", 40);
    startServer();

    // The row name is not only a label: it selects the fault, so renaming a row can change what is
    // tested.
    const localserver::fault fault = faultNamed(QString::fromLatin1(QTest::currentDataTag()));
    const bool onSync = command == QLatin1String("Sync");
    // A Sync fault hits the request for the second page, a fetch fault the fetch of message 30.
    const int trigger = onSync ? 25 : 30;
    // The callback runs when a count is announced, which happens before that message is fetched.
    // Injecting at 30 therefore hits the fetch of message 30. Injecting a Sync fault at 25 leaves
    // fetch 25 alone and hits the next Sync, the one for page two.
    localserver::server* s = server.get();
    const std::string target = command.toStdString();
    const RunReport first =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false,
                  [s, trigger, target, fault](int count) {
                      if (count == trigger)
                          s->inject(target, fault);
                  });
    QCOMPARE(first.errors, QStringList() << text);
    // Message 30 is counted although its fetch fails, because the count comes first. With a Sync
    // fault the second page never arrives, so the counts stop at 25.
    const int fetched = onSync ? 25 : 30;
    QCOMPARE(first.counts, countsFrom(1, fetched));
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    // In the fetch rows messages 26 to 29 were downloaded too, but they belonged to the unfinished
    // second page and are dropped with it.
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 25);
    const QString keyAfterFirstPage = resumeValue(mailbox(0));
    QVERIFY(keyAfterFirstPage != QLatin1String("0"));

    // The server stays the same for the second run, so it still knows the key of the first page;
    // only the scripted faults are removed.
    server->clear_faults();
    const RunReport second =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(second.errors, QStringList());
    // 40 messages less the 25 committed leave 15, numbered from 1 and not from 26.
    QCOMPARE(second.counts, countsFrom(1, 15));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 40);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
}

void TestSyncThread::failureOfTheFirstRequest_data() {
    QTest::addColumn<QString>("password");
    // 0 stands for no injected fault; in that row the wrong password alone makes the request fail.
    QTest::addColumn<int>("syncStatus");
    QTest::addColumn<QString>("text");
    QTest::newRow("wrong password") << "wrong" << 0 << "Authentication error. Changed password?";
    QTest::newRow("initial sync status 3") << testPassword << 3 << "Sync: server returned status 3";
}

void TestSyncThread::failureOfTheFirstRequest() {
    QFETCH(QString, password);
    QFETCH(int, syncStatus);
    QFETCH(QString, text);
    account->addFolder("Inbox", 3);
    startServer();
    if (syncStatus)
        server->inject("Sync", localserver::fault::sync_status(syncStatus));
    const RunReport report = runWorker(credentialsFor(*server, password.toStdString()),
                                       account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList() << text);
    // No count at all, since the run ends before any message is known. The directory stays empty
    // and the key stays "0", so a later run starts from the beginning.
    QCOMPARE(report.counts, QList<int>());
    QCOMPARE(entries(destination->path()), QStringList());
    QCOMPARE(resumeValue(mailbox(0)), QStringLiteral("0"));
}

// An initial exchange answered with an empty body gives an empty key; the next Sync asks for
// changes with that key, and the server's status ends the run.
void TestSyncThread::emptyInitialReplyLeavesEmptyKey() {
    account->addFolder("Inbox", 3);
    startServer();
    // Without permanent() a fault is used up by one request, so the second Sync gets the server's
    // own answer to the empty key.
    server->inject("Sync", localserver::fault::empty_body());
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Sync: server returned status 3"));
    QCOMPARE(report.counts, QList<int>());
    const std::vector<localserver::recorded_request> requests = server->requests();
    QCOMPARE(int(requests.size()), 2);
    // Both spellings of an empty element are accepted, as they mean the same in XML.
    QVERIFY(requests[1].xml.find("<SyncKey></SyncKey>") != std::string::npos ||
            requests[1].xml.find("<SyncKey/>") != std::string::npos);
    // Asking for changes shows that the worker took the empty reply as a finished initial exchange
    // and did not repeat it.
    QVERIFY(requests[1].xml.find("<GetChanges") != std::string::npos);
    QCOMPARE(entries(destination->path()), QStringList());
    QCOMPARE(resumeValue(mailbox(0)), QStringLiteral("0"));
}

void TestSyncThread::resumeAfterCompletion_data() {
    QTest::addColumn<bool>("echoKeyAtEnd");
    QTest::newRow("empty reply") << false;
    QTest::newRow("key echoed") << true;
}

void TestSyncThread::resumeAfterCompletion() {
    QFETCH(bool, echoKeyAtEnd);
    account->addFolder("Inbox", 30);
    startServer(echoKeyAtEnd);
    const LoginCredentials credentials = credentialsFor(*server);
    const auto& folder = account->folders[0];
    QCOMPARE(runWorker(credentials, folder, destination->path(), false).errors, QStringList());
    // Kept byte for byte, so that the next run is shown to leave the file alone and not merely to
    // hold the same messages.
    const QByteArray complete = readAll(mailbox(0));

    // Nothing new: no initial exchange, no message, the mailbox unchanged.
    server->clear_requests();
    RunReport again = runWorker(credentials, folder, destination->path(), true);
    QCOMPARE(again.errors, QStringList());
    QCOMPARE(again.counts, QList<int>());
    QCOMPARE(readAll(mailbox(0)), complete);
    // The single Sync carries the saved key and its answer ends the folder. A second one would
    // mean that the initial exchange had been repeated.
    QCOMPARE(requestCount("Sync"), 1);
    QCOMPARE(requestCount("ItemOperations"), 0);

    // New mail in between is appended.
    account->addMessage(*server, 0);
    account->addMessage(*server, 0);
    again = runWorker(credentials, account->folders[0], destination->path(), true);
    QCOMPARE(again.errors, QStringList());
    // Only the two added messages are announced, while the mailbox check covers all 32: the 30 old
    // ones followed by the new ones.
    QCOMPARE(again.counts, countsFrom(1, 2));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 32);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
}

void TestSyncThread::cancelBeforeFirstCycle() {
    account->addFolder("Inbox", 5);
    startServer();
    // The empty braces pass no count callback, and the final true asks for a run that is cancelled
    // from the start.
    const RunReport report = runWorker(credentialsFor(*server), account->folders[0],
                                       destination->path(), false, {}, true);
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Canceled by the user"));
    QCOMPARE(report.counts, QList<int>());
    // Cancel reaches the connection too: the initial exchange is never sent.
    QCOMPARE(requestCount("Sync"), 0);
    QCOMPARE(requestCount("ItemOperations"), 0);
    QCOMPARE(entries(destination->path()), QStringList());
    QCOMPARE(resumeValue(mailbox(0)), QStringLiteral("0"));
}

// Cancelled while message 30 is announced: its fetch is abandoned before it is sent, the open
// batch is deleted; the mailbox keeps the first page.
void TestSyncThread::cancelInTheMiddleOfABatch() {
    account->addFolder("Inbox", 40);
    startServer();
    SyncThread* current = nullptr;
    RunReport report;
    // Built by hand and not through runWorker, because the callback needs a pointer to the worker
    // to cancel it from inside the run.
    SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                      destination->path(), false);
    current = &worker;
    record(worker, report, [current](int count) {
        if (count == 30)
            current->cancel();
    });
    worker.start();
    // Waiting for the report comes first, then wait() joins the thread, so the worker has stopped
    // before its results are checked and before it goes out of scope.
    QVERIFY(waitFor({&report}));
    worker.wait();
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Canceled by the user"));
    QCOMPARE(report.counts, countsFrom(1, 30));
    // 25 fetches for the first page and 4 for messages 26 to 29. Number 30 was announced, hence 30
    // counts, but its request never left.
    QCOMPARE(requestCount("ItemOperations"), 29);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 25);

    // Only the first page was committed, so the 4 messages fetched after it are downloaded again
    // as part of these 15.
    const RunReport resumed =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(resumed.errors, QStringList());
    QCOMPARE(resumed.counts, countsFrom(1, 15));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 40);
}

// Cancelled while the last message of the first page is announced: its fetch is abandoned, and
// with it the uncommitted page; nothing is left behind and a resume starts from the beginning.
void TestSyncThread::cancelOnLastMessageKeepsOnlyCommittedPages() {
    account->addFolder("Inbox", 30);
    startServer();
    RunReport report;
    SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                      destination->path(), false);
    SyncThread* current = &worker;
    record(worker, report, [current](int count) {
        // 25 is the last message of a full page. Cancelling here checks that a page one message
        // short of complete is not committed.
        if (count == 25)
            current->cancel();
    });
    worker.start();
    QVERIFY(waitFor({&report}));
    worker.wait();
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Canceled by the user"));
    QCOMPARE(report.counts, countsFrom(1, 25));
    QCOMPARE(requestCount("ItemOperations"), 24);
    // Both outcomes are allowed, no mailbox or an empty one; what may not appear is any of the 24
    // messages already fetched.
    QVERIFY(!QFileInfo(mailbox(0)).exists() || QFileInfo(mailbox(0)).size() == 0);

    // Resuming with nothing committed is valid and acts like a first run, so all 30 messages
    // arrive.
    const RunReport resumed =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(resumed.errors, QStringList());
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 30);
}

void TestSyncThread::folderWithoutMail_data() {
    QTest::addColumn<bool>("echoKeyAtEnd");
    QTest::newRow("empty reply") << false;
    QTest::newRow("key echoed") << true;
}

void TestSyncThread::folderWithoutMail() {
    QFETCH(bool, echoKeyAtEnd);
    account->addFolder("Empty", 0);
    startServer(echoKeyAtEnd);
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, QList<int>());
    // At most an empty mailbox, never a stray file.
    const QStringList left = entries(destination->path());
    // The << binds tighter than ==, so this compares the listing with a list of one name.
    QVERIFY(left.isEmpty() || left == QStringList() << QStringLiteral("Empty.mbox"));
    QCOMPARE(readAll(mailbox(0)), QByteArray());
    // One initial exchange and at most two more requests, so an empty folder can't keep the worker
    // asking.
    QVERIFY(requestCount("Sync") <= 3);
}

void TestSyncThread::twoFoldersAtOnce() {
    account->addFolder("Inbox", 35);
    account->addFolder("Sent Items", 28);
    startServer();
    const LoginCredentials credentials = credentialsFor(*server);
    RunReport reports[2];
    std::unique_ptr<SyncThread> workers[2];
    for (int i = 0; i < 2; ++i) {
        // Each worker has its own report, so the counts of the two folders can't mix even though
        // they run at the same time.
        workers[i].reset(new SyncThread(credentials, account->folders[i].id,
                                        account->folders[i].name, destination->path(), false));
        record(*workers[i], reports[i]);
    }
    // Both are started before either is waited for; otherwise the second folder would only begin
    // when the first had finished.
    workers[0]->start();
    workers[1]->start();
    QVERIFY(waitFor({&reports[0], &reports[1]}));
    for (int i = 0; i < 2; ++i) {
        workers[i]->wait();
        QCOMPARE(reports[i].errors, QStringList());
        const int count = int(account->folders[i].messages.size());
        // Both folders need two pages, 25 and 10 against 25 and 3, so page commits of the two
        // workers can overlap in one directory.
        QCOMPARE(reports[i].counts, countsFrom(1, count));
        verifyMailbox(mailbox(i), account->folders[i].messages, 0, std::size_t(count));
    }
    QCOMPARE(entries(destination->path()),
             QStringList() << QStringLiteral("Inbox.mbox") << QStringLiteral("Sent Items.mbox"));
    // Two connections at least, which shows that the workers don't queue behind one shared
    // connection.
    QVERIFY(server->connection_count() >= 2);
}

void TestSyncThread::unusableDestination() {
    account->addFolder("Inbox", 3);
    startServer();
    // The directory is deliberately not created. The run has to fail before any message is
    // announced, and the empty listing below shows that the worker doesn't create the directory
    // itself.
    const QString missing = destination->path() + QStringLiteral("/not-there");
    const RunReport report = runWorker(credentialsFor(*server), account->folders[0], missing, true);
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Can't create temporary file"));
    QCOMPARE(report.counts, QList<int>());
    QCOMPARE(entries(destination->path()), QStringList());
}

// "a/b" and "a_b" (and two folders both named Notes) run at once into one destination: each
// folder gets a file of its own, and a later run finds the same files again.
void TestSyncThread::collidingNamesGetFilesOfTheirOwn() {
    account->addFolder("a/b", 6);
    account->addFolder("a_b", 7);
    account->addFolder("Notes", 3);
    account->addFolder("Notes", 4);
    startServer();
    const LoginCredentials credentials = credentialsFor(*server);
    std::map<std::string, QString> fileOf;
    // The first round has no saved state, so its resume flag makes no difference. The second must
    // recognise each folder's file; choosing names afresh would leave more than four files.
    for (int round = 0; round < 2; ++round) {
        RunReport reports[4];
        std::unique_ptr<SyncThread> workers[4];
        for (int i = 0; i < 4; ++i) {
            workers[i].reset(new SyncThread(credentials, account->folders[i].id,
                                            account->folders[i].name, destination->path(), true));
            record(*workers[i], reports[i]);
        }
        // All four start together so that they compete for the same names.
        for (auto& worker : workers)
            worker->start();
        QVERIFY(waitFor({&reports[0], &reports[1], &reports[2], &reports[3]}));
        for (auto& worker : workers)
            worker->wait();
        for (const RunReport& report : reports)
            QCOMPARE(report.errors, QStringList());
    }
    const QStringList files = entries(destination->path());
    // The expected names are in character order: a space sorts before a dot, and capitals before
    // small letters. Which folder of a pair gets the "(2)" depends on which worker comes first, so
    // the loop below looks up the owner instead of assuming it.
    QCOMPARE(files, QStringList({QStringLiteral("Notes (2).mbox"), QStringLiteral("Notes.mbox"),
                                 QStringLiteral("a_b (2).mbox"), QStringLiteral("a_b.mbox")}));
    // Each file holds exactly one folder's messages, once.
    for (const TestAccount::Folder& folder : account->folders) {
        MailboxState state;
        bool found = false;
        for (const QString& file : files) {
            // The state saved with each mailbox names the folder it belongs to, which is the only
            // way to tell the two Notes folders apart.
            if (savedState(destination->path() + QLatin1Char('/') + file, state) &&
                state.folderId == folder.id) {
                verifyMailbox(destination->path() + QLatin1Char('/') + file, folder.messages, 0,
                              folder.messages.size());
                found = true;
            }
        }
        // Reports the id of a folder that no file claims; without this check such a folder would
        // simply be skipped.
        QVERIFY2(found, folder.id.c_str());
    }
}

void TestSyncThread::serverThatForgotUsStartsAgainWithoutDuplicates_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("device forgotten (status 3)") << "forget";
    QTest::newRow("folder unknown under the key (status 8)") << "status 8";
}

// The server lost our sync state: the resume starts the folder again from "0" by itself,
// fetches only what is new, and the row says what happened.
void TestSyncThread::serverThatForgotUsStartsAgainWithoutDuplicates() {
    QFETCH(QString, how);
    account->addFolder("Inbox", 40);
    startServer();
    const LoginCredentials credentials = credentialsFor(*server);
    QCOMPARE(runWorker(credentials, account->folders[0], destination->path(), false).errors,
             QStringList());
    // Two messages arrive before the reset, so the folder holds 42: the restarted run meets 40 it
    // already has and 2 it must fetch.
    account->addMessage(*server, 0);
    account->addMessage(*server, 0);
    // Forgetting the device makes the server refuse the old key by itself, while the other row
    // injects a single status 8 and lets the following requests through. Both must lead to the
    // same restart.
    if (how == QLatin1String("forget"))
        server->forget_device(credentials.deviceId);
    else
        server->inject("Sync", localserver::fault::sync_status(8));
    server->clear_requests();

    const RunReport resumed =
        runWorker(credentials, account->folders[0], destination->path(), true);
    QCOMPARE(resumed.errors, QStringList());
    QCOMPARE(resumed.counts, countsFrom(1, 2));
    QCOMPARE(resumed.notices,
             QStringList() << QStringLiteral(
                 "Server state was reset; 40 messages already saved were skipped"));
    // The 40 known messages are recognised before they are fetched, so skipping them costs no
    // ItemOperations request.
    QCOMPARE(requestCount("ItemOperations"), 2);
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 42);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));

    // A run without a key to lose reports the status as before.
    server->inject("Sync", localserver::fault::sync_status(3));
    // With the resume flag off there is no old key to blame, so status 3 is an error here and not
    // a reason to start over.
    const RunReport fresh = runWorker(credentials, account->folders[0], destination->path(), false);
    QCOMPARE(fresh.errors, QStringList() << QStringLiteral("Sync: server returned status 3"));
}

void TestSyncThread::resumeWithTheSettingsDeleted_data() {
    QTest::addColumn<bool>("newDevice");
    QTest::newRow("same device id") << false;
    QTest::newRow("new device id") << true;
}

// The application settings are gone (another machine, another user, a reinstall): the state
// beside the mailbox still resumes the folder, with every message once.
void TestSyncThread::resumeWithTheSettingsDeleted() {
    QFETCH(bool, newDevice);
    account->addFolder("Inbox", 60);
    startServer();
    LoginCredentials credentials = credentialsFor(*server);
    SyncThread* current = nullptr;
    RunReport first;
    {
        // The inner scope destroys the first worker before the settings are cleared. Cancelling at
        // 40 leaves the first 25 messages committed and drops the open second page.
        SyncThread worker(credentials, account->folders[0].id, account->folders[0].name,
                          destination->path(), false);
        current = &worker;
        record(worker, first, [current](int count) {
            if (count == 40)
                current->cancel();
        });
        worker.start();
        QVERIFY(waitFor({&first}));
        worker.wait();
    }
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 25);
    QSettings().clear();
    // Writes the cleared settings out at once, so the resumed run can't find the old values in
    // storage.
    QSettings().sync();
    // The server has never seen this device id, so the saved key is of no use to it and the folder
    // has to start again from "0".
    if (newDevice)
        credentials.deviceId = "999888777666";
    server->clear_requests();

    const RunReport resumed =
        runWorker(credentials, account->folders[0], destination->path(), true);
    QCOMPARE(resumed.errors, QStringList());
    // 60 less the 25 saved gives 35 in both rows. The same device continues from its key without a
    // notice; the new one is offered all 60 and skips 25, which the notice reports.
    QCOMPARE(resumed.counts, countsFrom(1, 35));
    QCOMPARE(requestCount("ItemOperations"), 35);
    QCOMPARE(resumed.notices,
             newDevice ? QStringList() << QStringLiteral("25 messages already saved were skipped")
                       : QStringList());
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 60);
}

// A server that answers every page with MoreAvailable and nothing in it: the folder ends with a
// message after a bounded number of pages instead of asking forever.
void TestSyncThread::pagesThatNeverAddEndTheFolder() {
    account->addFolder("Inbox", 3);
    startServer();
    // A well-formed answer with a good status, a key that stays the same and a promise of more,
    // but no messages. Nothing in it counts as an error, so only the limit on empty pages can end
    // the run.
    const std::string endless = eas::activesync_doctype() +
                                "<Sync xmlns=\"AirSync:\"><Collections><Collection>"
                                "<SyncKey>k1</SyncKey><CollectionId>1</CollectionId>"
                                "<Status>1</Status><MoreAvailable/></Collection></Collections>"
                                "</Sync>";
    // Permanent, so the initial exchange gets this answer as well.
    server->inject("Sync", localserver::fault::xml_answer(endless).permanent());
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList()
                                << QStringLiteral("Sync: server sent 50 pages without messages"));
    // The initial exchange plus the 50 empty pages named in the error.
    QCOMPARE(requestCount("Sync"), 51);
    QCOMPARE(report.counts, QList<int>());
}

// Cancel while a fetch hangs: the request is abandoned at once instead of waiting for it.
void TestSyncThread::cancelAbortsTheRequestInFlight() {
    account->addFolder("Inbox", 30);
    startServer();
    // The stall is twice as long as the wait below, so the run can finish in time only if cancel
    // breaks off the open request.
    server->inject("ItemOperations", localserver::fault::stall(60000).permanent());
    RunReport report;
    SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                      destination->path(), false);
    record(worker, report);
    QElapsedTimer clock;
    // The worker object is the timer's context, so the lambda runs in the thread that created it,
    // once waitFor lets events through. The clock starts at the cancel, which keeps the time
    // before it out of the measurement.
    QTimer::singleShot(300, &worker, [&worker, &clock]() {
        clock.start();
        worker.cancel();
    });
    worker.start();
    QVERIFY(waitFor({&report}, 30000));
    worker.wait();
    // Ten seconds leaves room for a slow machine and is still far below the stall of sixty.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Canceled by the user"));
    // The first message was announced before its fetch hung, which shows that the cancel met a
    // request already under way and not the initial exchange.
    QCOMPARE(report.counts, countsFrom(1, 1));
    QCOMPARE(entries(destination->path()), QStringList());
    // Takes the permanent stall away before cleanup() destroys the server.
    server->clear_faults();
}

int main(int argc, char** argv) {
    // Declared before everything else in main so that the settings directory outlives the
    // application and the tests. Isolation comes before any QSettings is used, because init()
    // clears the settings and must not touch the user's own.
    std::unique_ptr<QTemporaryDir> config;
    isolateSettings(config);
    eas::initialize();
    int result = 0;
    {
        // The application and the test object live in an inner scope, so both are gone before
        // eas::cleanup() runs.
        QCoreApplication app(argc, argv);
        TestSyncThread test;
        result = QTest::qExec(&test, argc, argv);
    }
    eas::cleanup();
    return result;
}

#include "tst_engine_syncthread.moc"
