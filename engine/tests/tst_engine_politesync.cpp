// SPDX-License-Identifier: GPL-3.0-or-later
// A run that is polite to the server, through the transfer run against the local server: the
// quiet check (one GetItemEstimate, folders with nothing new end without a request of their own
// and without a byte written), the limit on the workers running at once, the folder list of
// another device brought up to date before the count, the server's pause told while it lasts,
// and a folder whose first page after its start comes back empty.

#include "destinationlock.h"
#include "folderestimates.h"
#include "settingskeys.h"
#include "syncthread.h"
#include "testing/engine_accountfixture.h"
#include "testing/worker_gate.h"
#include "transferrun.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>

#include <eas/initialize.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <vector>

using namespace engine;
using namespace enginetest;

namespace {

const int transferTimeoutMs = 60000;

Folder folderOf(const TestAccount::Folder& served) {
    return Folder(served.id).set_parent_id("0").set_display_name(served.name).set_type(12);
}

// What a run told, folder by folder.
struct Seen {
    struct FolderSeen {
        bool started = false;
        bool ended = false;
        qint64 messages = 0;
        Error error;
        QString text;
        QStringList notices;
    };
    std::vector<FolderSeen> folders;
    int running = 0;
    int mostRunning = 0;
    int runsEnded = 0;
    std::vector<int> waits; // serverWait, in order

    explicit Seen(TransferRun& run) : folders(run.folderCount()) {
        QObject::connect(&run, &TransferRun::folderStarted, [this](int i) {
            folders[std::size_t(i)].started = true;
            mostRunning = std::max(mostRunning, ++running);
        });
        QObject::connect(&run, &TransferRun::folderProgress,
                         [this](int i, qint64 messages, qint64) {
                             folders[std::size_t(i)].messages = messages;
                         });
        QObject::connect(&run, &TransferRun::folderNotice, [this](int i, const QString& text) {
            folders[std::size_t(i)].notices << text;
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
        QObject::connect(&run, &TransferRun::serverWait, [this](int s) { waits.push_back(s); });
    }
};

bool runToEnd(TransferRun& run, Seen& seen) {
    QElapsedTimer clock;
    clock.start();
    while (seen.runsEnded == 0 && clock.elapsed() < transferTimeoutMs)
        QTest::qWait(5);
    return seen.runsEnded == 1 && !run.isActive();
}

// Every file under the destination (the state folder too): its bytes and modification time.
struct FileMark {
    QByteArray hash;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    bool operator==(const FileMark& o) const {
        return hash == o.hash && size == o.size && mtimeNs == o.mtimeNs;
    }
};
using Snapshot = std::map<QString, FileMark>;

Snapshot snapshot(const QString& dir) {
    Snapshot marks;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        FileMark mark;
        mark.size = qint64(info.st_size);
        mark.mtimeNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        mark.hash = QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256);
        marks[QDir(dir).relativeFilePath(path)] = mark;
    }
    return marks;
}

std::map<std::string, int> commandsOf(const localserver::server& server) {
    std::map<std::string, int> commands;
    for (const localserver::recorded_request& r : server.requests())
        ++commands[r.method == "OPTIONS" ? std::string("OPTIONS") : r.command];
    return commands;
}

} // namespace

class TestPoliteSync : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void quietRunAsksOnceAndWritesNothing();
    void quietCheckLeavesSettlingAndFailedEstimatesToTheWorkers_data();
    void quietCheckLeavesSettlingAndFailedEstimatesToTheWorkers();
    void limitsQueueFoldersAndReachTheGate();
    void limitsFromSettings_data();
    void limitsFromSettings();
    void otherDevicesFolderListIsRefreshedBeforeTheCount();
    void serverPauseIsToldWhileItLasts();
    void emptyFirstPageIsAskedAgain_data();
    void emptyFirstPageIsAskedAgain();
    void throttledRunWaitsAndWritesEveryMessageOnce();
    void busyServerEndsTheFolderAsBusy();

private:
    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
    std::unique_ptr<QTemporaryDir> destination;
};

void TestPoliteSync::initTestCase() {
    isolateSettings(settingsHolder);
    eas::initialize();
    account.reset(new TestAccount);
    account->addFolder("Inbox", 30);
    account->addFolder("Notes", 3);
    account->addFolder("Empty", 0);
    account->addFolder("Archive", 12);
    server.reset(new localserver::server(account->options()));
    server->start();
}

void TestPoliteSync::init() {
    QSettings().clear();
    server->clear_faults();
    destination.reset(new QTemporaryDir);
    QVERIFY(destination->isValid());
}

void TestPoliteSync::cleanup() {
    destination.reset();
}

// After a complete backup, a run with nothing new asks one GetItemEstimate for every folder,
// starts no worker and changes no byte; a folder that gets a message is the only one downloaded.
void TestPoliteSync::quietRunAsksOnceAndWritesNothing() {
    const QString dir = destination->path();
    const FolderList folders{folderOf(account->folders[0]), folderOf(account->folders[1]),
                             folderOf(account->folders[2]), folderOf(account->folders[3])};
    DestinationLock lock;
    QCOMPARE(lock.acquire(dir), DestinationLock::Result::Acquired);
    {
        TransferRun first(credentialsFor(*server), folders, dir, true);
        first.borrowDestinationLock(lock);
        Seen seen(first);
        first.start();
        QVERIFY(runToEnd(first, seen));
        for (const Seen::FolderSeen& f : seen.folders)
            QVERIFY2(f.started && !f.error.failed(), qPrintable(f.text));
    }

    const Snapshot before = snapshot(dir);
    QVERIFY(before.size() > 4);
    server->clear_requests();
    {
        TransferRun quiet(credentialsFor(*server), folders, dir, true);
        quiet.borrowDestinationLock(lock);
        Seen seen(quiet);
        quiet.start();
        QVERIFY(runToEnd(quiet, seen));
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const Seen::FolderSeen& f = seen.folders[i];
            QVERIFY2(f.ended && !f.started, qPrintable(QString::number(i)));
            QVERIFY2(!f.error.failed(), qPrintable(f.text));
            QVERIFY(quiet.wasUpToDate(int(i)));
            QVERIFY(f.notices.isEmpty());
            QCOMPARE(quiet.expected(int(i)), 0);
        }
    }
    QCOMPARE(commandsOf(*server), (std::map<std::string, int>{{"GetItemEstimate", 1}}));
    QVERIFY(snapshot(dir) == before);

    // News in one folder: that folder alone is downloaded.
    account->addMessage(*server, 3);
    server->clear_requests();
    TransferRun news(credentialsFor(*server), folders, dir, true);
    news.borrowDestinationLock(lock);
    Seen seen(news);
    news.start();
    QVERIFY(runToEnd(news, seen));
    for (std::size_t i = 0; i < 3; ++i)
        QVERIFY(!seen.folders[i].started && news.wasUpToDate(int(i)));
    QVERIFY(seen.folders[3].started && !news.wasUpToDate(3));
    QVERIFY2(!seen.folders[3].error.failed(), qPrintable(seen.folders[3].text));
    QCOMPARE(news.expected(3), 1);
    QCOMPARE(news.savedMessages(3), qint64(1));
    verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, 13);
    const std::map<std::string, int> commands = commandsOf(*server);
    QCOMPARE(commands.at("GetItemEstimate"), 1);
    QVERIFY(commands.count("Sync") == 1 && commands.at("Sync") >= 1);
}

void TestPoliteSync::quietCheckLeavesSettlingAndFailedEstimatesToTheWorkers_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("bytes after the committed size") << QStringLiteral("tail");
    QTest::newRow("estimate refused") << QStringLiteral("estimate fails");
}

// A folder whose backup has something to settle, and every folder when the estimate fails, is
// downloaded as before the check: the worker runs and the mailbox stays whole.
void TestPoliteSync::quietCheckLeavesSettlingAndFailedEstimatesToTheWorkers() {
    QFETCH(QString, how);
    const QString dir = destination->path();
    const FolderList folders{folderOf(account->folders[1]), folderOf(account->folders[3])};
    {
        TransferRun first(credentialsFor(*server), folders, dir, true);
        Seen seen(first);
        first.start();
        QVERIFY(runToEnd(first, seen));
    }
    const QString notes = mailboxPathFor(dir, "Notes");
    const QByteArray committed = readAll(notes);
    if (how == QLatin1String("tail")) {
        QFile file(notes);
        QVERIFY(file.open(QIODevice::Append));
        file.write("From someone Sun Mar  1 00:00:00 2012\nSubject: added\n\nkept\n\n");
    } else {
        server->inject("GetItemEstimate", localserver::fault::http(500));
    }
    QVERIFY(folderNeedsSettling(dir, credentialsFor(*server), "2") == (how == "tail"));
    QVERIFY(!folderNeedsSettling(dir, credentialsFor(*server), "4"));

    TransferRun run(credentialsFor(*server), folders, dir, true);
    Seen seen(run);
    run.start();
    QVERIFY(runToEnd(run, seen));
    QVERIFY(seen.folders[0].started);
    QVERIFY2(!seen.folders[0].error.failed(), qPrintable(seen.folders[0].text));
    QVERIFY(!run.wasUpToDate(0));
    QCOMPARE(seen.folders[1].started, how != QLatin1String("tail"));
    QVERIFY(readAll(notes).startsWith(committed));
    verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0,
                  account->folders[3].messages.size());
}

// The limit: folders beyond it wait, and the shared gate lets that many requests through.
void TestPoliteSync::limitsQueueFoldersAndReachTheGate() {
    const QString dir = destination->path();
    LoginCredentials credentials = credentialsFor(*server);
    TransferRun run(credentials,
                    {folderOf(account->folders[0]), folderOf(account->folders[1]),
                     folderOf(account->folders[2]), folderOf(account->folders[3])},
                    dir, true);
    TransferLimits limits;
    limits.jobs = 1;
    limits.maxWaitMinutes = 7;
    run.setLimits(limits);
    QCOMPARE(credentials.gate->max_in_flight(), 1);
    QCOMPARE(credentials.gate->wait_limit(), std::chrono::seconds(7 * 60));
    Seen seen(run);
    run.start();
    QVERIFY(runToEnd(run, seen));
    QCOMPARE(seen.mostRunning, 1);
    for (const Seen::FolderSeen& f : seen.folders)
        QVERIFY2(f.started && !f.error.failed(), qPrintable(f.text));
    verifyMailbox(mailboxPathFor(dir, "Inbox"), account->folders[0].messages, 0, 30);
}

void TestPoliteSync::limitsFromSettings_data() {
    QTest::addColumn<QVariant>("jobs");
    QTest::addColumn<QVariant>("minutes");
    QTest::addColumn<int>("expectedJobs");
    QTest::addColumn<int>("expectedMinutes");
    QTest::newRow("unset") << QVariant() << QVariant() << 2 << 30;
    QTest::newRow("set") << QVariant(5) << QVariant(3) << 5 << 3;
    QTest::newRow("bounds") << QVariant(64) << QVariant(0) << 64 << 0;
    QTest::newRow("out of range") << QVariant(0) << QVariant(-1) << 2 << 30;
    QTest::newRow("too many") << QVariant(65) << QVariant(100000) << 2 << 30;
    QTest::newRow("not numbers") << QVariant("many") << QVariant("soon") << 2 << 30;
}

void TestPoliteSync::limitsFromSettings() {
    QFETCH(QVariant, jobs);
    QFETCH(QVariant, minutes);
    QFETCH(int, expectedJobs);
    QFETCH(int, expectedMinutes);
    QSettings settings;
    if (jobs.isValid())
        settings.setValue(QLatin1String(kTransferJobsKey), jobs);
    if (minutes.isValid())
        settings.setValue(QLatin1String(kTransferMaxWaitKey), minutes);
    const TransferLimits limits = TransferLimits::fromSettings(settings);
    QCOMPARE(limits.jobs, expectedJobs);
    QCOMPARE(limits.maxWaitMinutes, expectedMinutes);
}

// A run under another device than the sign-in's brings that device's folder list up to date on
// the counting thread, once, before anything is counted; under the sign-in's device it does not.
void TestPoliteSync::otherDevicesFolderListIsRefreshedBeforeTheCount() {
    const QString dir = destination->path();
    for (const bool otherDevice : {false, true}) {
        LoginCredentials credentials = credentialsFor(*server);
        credentials.hierarchyDevice = otherDevice ? "999888777666" : credentials.deviceId;
        TransferRun run(credentials, {folderOf(account->folders[1])}, dir, true);
        std::atomic<int> calls{0};
        std::atomic<bool> offThread{false};
        std::atomic<std::size_t> requestsBefore{0};
        QThread* const mainThread = QThread::currentThread();
        run.setHierarchyRefresh(
            [&](eas::connection&, const QString& where, const LoginCredentials& given) {
                ++calls;
                offThread = QThread::currentThread() != mainThread && where == dir &&
                            given.deviceId == credentials.deviceId;
                requestsBefore = server->request_count();
            });
        Seen seen(run);
        server->clear_requests();
        run.start();
        QVERIFY(runToEnd(run, seen));
        QVERIFY2(!seen.folders[0].error.failed(), qPrintable(seen.folders[0].text));
        QCOMPARE(calls.load(), otherDevice ? 1 : 0);
        if (otherDevice) {
            QVERIFY(offThread.load());
            QCOMPARE(requestsBefore.load(), std::size_t(0)); // before any count or download
        }
    }
}

// While the account's shared gate holds a pause, the run tells the seconds left, and once 0 when
// it is over.
void TestPoliteSync::serverPauseIsToldWhileItLasts() {
    const QString dir = destination->path();
    LoginCredentials credentials = credentialsFor(*server);
    TransferRun run(credentials, {folderOf(account->folders[0])}, dir, true);
    Seen seen(run);
    testsupport::WorkerGate gate(5);
    for (SyncThread* worker : run.findChildren<SyncThread*>())
        gate.attach(worker);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 1, transferTimeoutMs);
    credentials.gate->pause(std::chrono::milliseconds(2000));
    QTRY_VERIFY_WITH_TIMEOUT(!seen.waits.empty() && seen.waits.back() > 0, transferTimeoutMs);
    QVERIFY(seen.waits.front() <= 2);
    QTRY_VERIFY_WITH_TIMEOUT(seen.waits.back() == 0, transferTimeoutMs);
    // Counting down, and told as over once only.
    QVERIFY(std::is_sorted(seen.waits.rbegin(), seen.waits.rend()));
    QCOMPARE(std::count(seen.waits.begin(), seen.waits.end(), 0), 1L);
    gate.open();
    QVERIFY(runToEnd(run, seen));
    QVERIFY2(!seen.folders[0].error.failed(), qPrintable(seen.folders[0].text));
    QCOMPARE(std::count(seen.waits.begin(), seen.waits.end(), 0), 1L);
}

void TestPoliteSync::emptyFirstPageIsAskedAgain_data() {
    QTest::addColumn<bool>("counted");
    QTest::newRow("counted before the start") << true;
    QTest::newRow("count unknown") << false;
}

// A server that answers the first Sync after a folder's priming with nothing: the folder is
// asked once more and its mail comes in the same run; an empty folder is not asked again.
void TestPoliteSync::emptyFirstPageIsAskedAgain() {
    QFETCH(bool, counted);
    localserver::options options = account->options();
    options.empty_first_sync = true;
    localserver::server quirky(options);
    quirky.start();
    const QString dir = destination->path();
    TransferRun run(credentialsFor(quirky),
                    {folderOf(account->folders[1]), folderOf(account->folders[2])}, dir, true);
    Seen seen(run);
    if (counted)
        run.countAndStart();
    else
        run.start();
    QVERIFY(runToEnd(run, seen));
    for (const Seen::FolderSeen& f : seen.folders)
        QVERIFY2(f.started && !f.error.failed(), qPrintable(f.text));
    QCOMPARE(run.expected(0), counted ? 3 : -1);
    QCOMPARE(run.savedMessages(0), qint64(3));
    verifyMailbox(mailboxPathFor(dir, "Notes"), account->folders[1].messages, 0, 3);
    // Notes: the priming, the empty page, the page with its mail (which ends the folder: it
    // does not say more is available). Empty: asked again only when its count is not known.
    std::map<std::string, int> syncs;
    for (const localserver::recorded_request& r : quirky.requests())
        if (r.command == "Sync")
            ++syncs[r.xml.find("<CollectionId>2</CollectionId>") != std::string::npos ? "2" : "3"];
    QCOMPARE(syncs["2"], counted ? 4 : 3); // the count primes it once more
    QCOMPARE(syncs["3"], counted ? 3 : 3);
}

// A service that answers every 7th command with 503 and Retry-After: the run waits each pause
// out (no request reaches the server before it ends), repeats the request, and every message is
// written once. One request in flight, so that every request the server sees after a refusal
// was sent after the client had it (with more, one may already be on its way).
void TestPoliteSync::throttledRunWaitsAndWritesEveryMessageOnce() {
    localserver::options options = account->options();
    options.throttling.every_nth = 7;
    options.throttling.retry_after = "1";
    localserver::server busy(options);
    busy.start();
    const QString dir = destination->path();
    TransferRun run(credentialsFor(busy),
                    {folderOf(account->folders[0]), folderOf(account->folders[1]),
                     folderOf(account->folders[2]), folderOf(account->folders[3])},
                    dir, true);
    TransferLimits limits;
    limits.jobs = 1;
    run.setLimits(limits);
    Seen seen(run);
    run.countAndStart();
    QVERIFY(runToEnd(run, seen));
    for (const Seen::FolderSeen& f : seen.folders)
        QVERIFY2(f.started && !f.error.failed(), qPrintable(f.text));
    for (const std::size_t i : {0, 1, 3})
        verifyMailbox(mailboxPathFor(dir, account->folders[i].name), account->folders[i].messages,
                      0, account->folders[i].messages.size());

    const std::vector<localserver::recorded_request> requests = busy.requests();
    int refused = 0;
    for (const localserver::recorded_request& no : requests) {
        if (no.http_status != 503)
            continue;
        ++refused;
        for (const localserver::recorded_request& r : requests)
            if (r.received > no.answered)
                QVERIFY2(r.received - no.answered >= std::chrono::milliseconds(1000),
                         r.command.c_str());
    }
    QVERIFY(refused >= 2);
    QVERIFY(!seen.waits.empty());
    QCOMPARE(seen.waits.back(), 0);
}

// A server that keeps refusing longer than the run may wait: the folder ends as busy, never as a
// lost connection.
void TestPoliteSync::busyServerEndsTheFolderAsBusy() {
    localserver::options options = account->options();
    options.throttling.every_nth = 1;
    options.throttling.retry_after = "1";
    localserver::server busy(options);
    busy.start();
    TransferRun run(credentialsFor(busy), {folderOf(account->folders[1])}, destination->path(),
                    true);
    TransferLimits limits;
    limits.maxWaitMinutes = 0;
    run.setLimits(limits);
    Seen seen(run);
    run.start();
    QVERIFY(runToEnd(run, seen));
    QCOMPARE(seen.folders[0].error.kind, Error::Kind::ServerBusy);
    QCOMPARE(seen.folders[0].text,
             QStringLiteral("The server is busy and asked us to wait; try again later"));
}

QTEST_GUILESS_MAIN(TestPoliteSync)
#include "tst_engine_politesync.moc"
