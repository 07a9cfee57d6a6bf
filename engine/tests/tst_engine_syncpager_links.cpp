// SPDX-License-Identifier: GPL-3.0-or-later
// A folder's download over its two connections, against the local ActiveSync server: the next
// page's Sync goes out while a page is fetched and stored, fetches go over a connection of their
// own, huge messages are streamed alone, the window is kept for the next download, and a failure
// or a cancel on either side ends the folder once, with no thread left behind.

#include "signintask.h"
#include "testing/engine_accountfixture.h"

#include <eas/initialize.hpp>

#include <QThread>

#include <localserver/hostile_answers.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

using namespace engine;
using namespace enginetest;

namespace {

// Waits, on any thread, until `done` holds (true) or a long while has passed (false): a guard
// against a test that would otherwise wait for ever, not a measure of speed.
bool waitUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The number in the first element `name` of an XML text, -1 when there is none.
long long numberIn(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::string::size_type at = xml.find(open);
    return at == std::string::npos ? -1 : std::atoll(xml.c_str() + at + open.size());
}

int fetchElements(const std::string& xml) {
    int n = 0;
    for (std::string::size_type at = xml.find("<Fetch>"); at != std::string::npos;
         at = xml.find("<Fetch>", at + 1))
        ++n;
    return n;
}

std::string serverIdOf(int n) {
    return QStringLiteral("1:m%1.eml").arg(n, 5, 10, QLatin1Char('0')).toStdString();
}

} // namespace

class TestSyncPagerLinks : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void nextSyncGoesOutWhileAPageIsStored_data();
    void nextSyncGoesOutWhileAPageIsStored();
    void firstWindowFromTheCountThenFromTheLastDownload();
    void hugeMessagesAreStreamedAlone_data();
    void hugeMessagesAreStreamedAlone();
    void aFailureOnEitherSideEndsTheFolderOnce_data();
    void aFailureOnEitherSideEndsTheFolderOnce();
    void cancelReachesBothConnections();

private:
    void startServer(bool ignoreMimeSupport = false) {
        localserver::options o = account->options();
        o.ignore_mime_support = ignoreMimeSupport;
        server.reset(new localserver::server(o));
        server->start();
    }
    std::vector<localserver::recorded_request> requestsOf(const std::string& command) const {
        std::vector<localserver::recorded_request> found;
        for (const localserver::recorded_request& r : server->requests())
            if (r.command == command)
                found.push_back(r);
        return found;
    }
    int countOf(const std::string& command) const { return int(requestsOf(command).size()); }
    QList<long long> windows() const {
        QList<long long> found;
        for (const localserver::recorded_request& r : requestsOf("Sync"))
            found.push_back(numberIn(r.xml, "WindowSize"));
        return found;
    }
    QString mailbox() const {
        return mailboxPathFor(destination->path(), account->folders[0].name);
    }
    // Runs the folder's worker to its end, with `expected` messages expected.
    RunReport run(bool resume, int expected = -1,
                  std::function<void(int)> onMessage = std::function<void(int)>()) {
        RunReport report;
        SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                          destination->path(), resume);
        worker.setExpected(expected);
        record(worker, report, onMessage);
        worker.start();
        if (!waitFor({&report}))
            qFatal("download worker did not finish");
        worker.wait();
        return report;
    }

    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
    std::unique_ptr<QTemporaryDir> destination;
};

void TestSyncPagerLinks::init() {
    account.reset(new TestAccount());
    destination.reset(new QTemporaryDir());
    QSettings().clear();
}

void TestSyncPagerLinks::cleanup() {
    server.reset();
    account.reset();
    destination.reset();
}

void TestSyncPagerLinks::nextSyncGoesOutWhileAPageIsStored_data() {
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::addColumn<bool>("cutMessages");
    QTest::addColumn<int>("fetches");
    QTest::addColumn<long long>("window");
    // Whether the next page is asked for beside the page's fetches (a page without any is stored
    // first, so that a stop before its commit leaves a key the server still accepts).
    QTest::addColumn<bool>("ahead");
    QTest::newRow("texts in the answers") << false << false << 0 << 100LL << false;
    // Two cut texts in a page of 25: the window keeps such pages' cut texts within the budget.
    QTest::newRow("cut messages fetched") << false << true << 1 << 50LL << true;
    QTest::newRow("server ignores MIMESupport: every message fetched")
        << true << false << 2 << 100LL << true;
}

// 60 messages: while the first page's cut messages are fetched, the second page's Sync reaches
// the server (the worker holds the first page's third message until it has); a page whose texts
// all came in the answer is stored before the next Sync goes.
// The fetches go over a connection of their own, the folder ends with the page that does not
// say more is available, and the mailbox is complete.
void TestSyncPagerLinks::nextSyncGoesOutWhileAPageIsStored() {
    QFETCH(bool, ignoreMimeSupport);
    QFETCH(bool, cutMessages);
    QFETCH(int, fetches);
    QFETCH(long long, window);
    QFETCH(bool, ahead);
    account->addFolder("Inbox", 60);
    if (cutMessages)
        for (int n : {3, 4})
            account->padMessage(0, n, 3u << 19);
    startServer(ignoreMimeSupport);
    localserver::server* s = server.get();
    std::atomic<bool> overlapped{false};
    const RunReport report = run(false, -1, [s, ahead, &overlapped](int count) {
        if (count != 3)
            return;
        // The priming Sync, the first page's and the second page's.
        const auto syncs = [s]() {
            int sent = 0;
            for (const localserver::recorded_request& r : s->requests())
                sent += r.command == "Sync" ? 1 : 0;
            return sent;
        };
        overlapped = ahead ? waitUntil([&syncs]() { return syncs() == 3; }) : syncs() == 3;
    });
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(bool(overlapped), ahead);
    QCOMPARE(report.counts, countsFrom(1, 60));
    verifyMailbox(mailbox(), account->folders[0].messages, 0, 60);
    QCOMPARE(windows(), (QList<long long>{25, 25, window}));
    const std::vector<localserver::recorded_request> fetched = requestsOf("ItemOperations");
    QCOMPARE(int(fetched.size()), fetches);
    std::set<int> syncPorts;
    for (const localserver::recorded_request& r : requestsOf("Sync"))
        syncPorts.insert(r.remote_port);
    for (const localserver::recorded_request& r : fetched)
        QVERIFY(syncPorts.count(r.remote_port) == 0);
    if (cutMessages) {
        QCOMPARE(fetchElements(fetched[0].xml), 2);
        QVERIFY(fetched[0].xml.find(serverIdOf(3)) != std::string::npos);
        QVERIFY(fetched[0].xml.find(serverIdOf(4)) != std::string::npos);
    }
}

// A folder of 40 expected messages comes in one page; the window it settles on is kept with the
// mailbox and starts the next download, whatever that one expects.
void TestSyncPagerLinks::firstWindowFromTheCountThenFromTheLastDownload() {
    account->addFolder("Inbox", 40);
    startServer();
    RunReport report = run(false, 40);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, countsFrom(1, 40));
    QCOMPARE(windows(), (QList<long long>{49, 49}));

    for (int i = 0; i < 30; ++i)
        account->addMessage(*server, 0);
    server->clear_requests();
    report = run(true, 30);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, countsFrom(1, 30));
    verifyMailbox(mailbox(), account->folders[0].messages, 0, 70);
    // Four times the first page's window: the short messages allowed more.
    QCOMPARE(windows(), (QList<long long>{196}));
}

void TestSyncPagerLinks::hugeMessagesAreStreamedAlone_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<int>("stored");
    QTest::newRow("streamed into the mailbox") << "" << QStringList() << 10;
    QTest::newRow("unreadable: skipped, tried again next time")
        << "unreadable" << QStringList() << 9;
    QTest::newRow("refused: the folder stops")
        << "status 6" << QStringList{QStringLiteral("Fetch: server returned status 6")} << 0;
}

// Message 4 of 10 is 5 MB, more than a message held whole: it is fetched alone, in its place in
// the mailbox, and its fetch ends as any message's fetch alone does.
void TestSyncPagerLinks::hugeMessagesAreStreamedAlone() {
    QFETCH(QString, fault);
    QFETCH(QStringList, errors);
    QFETCH(int, stored);
    account->addFolder("Inbox", 10);
    account->padMessage(0, 4, 5u << 20);
    startServer();
    if (fault == QLatin1String("unreadable"))
        server->inject("ItemOperations",
                       localserver::fault::raw_body(localserver::hostile::entity(65))
                           .for_item(serverIdOf(4))
                           .permanent());
    else if (!fault.isEmpty())
        server->inject("ItemOperations", localserver::fault::fetch_status(6, serverIdOf(4)));
    const RunReport report = run(false);
    QCOMPARE(report.errors, errors);
    const std::vector<localserver::recorded_request> fetched = requestsOf("ItemOperations");
    QCOMPARE(int(fetched.size()), 1);
    QCOMPARE(fetchElements(fetched[0].xml), 1);
    QVERIFY(fetched[0].xml.find(serverIdOf(4)) != std::string::npos);
    std::vector<std::string> saved = account->folders[0].messages;
    if (stored == 9) {
        saved.erase(saved.begin() + 3);
        QCOMPARE(report.notices.size(), 1);
        QVERIFY(report.notices[0].contains(QStringLiteral("could not be read")));
    }
    if (stored > 0)
        verifyMailbox(mailbox(), saved, 0, std::size_t(stored));
    else
        QVERIFY(!QFileInfo(mailbox()).exists() || QFileInfo(mailbox()).size() == 0);

    // Once the server sends it, the next download has every message, once (a skipped one
    // after those stored before it).
    server->clear_faults();
    QCOMPARE(run(true).errors, QStringList());
    if (stored == 9)
        saved.push_back(account->folders[0].messages[3]);
    verifyMailbox(mailbox(), stored == 9 ? saved : account->folders[0].messages, 0, 10);
}

void TestSyncPagerLinks::aFailureOnEitherSideEndsTheFolderOnce_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kept");
    QTest::newRow("a fetch fails while the next Sync is under way")
        << "ItemOperations" << true << "Connection error. Still connected?" << 0;
    QTest::newRow("a fetch is refused while the next Sync is under way")
        << "ItemOperations status" << true << "Fetch: server returned status 6" << 0;
    QTest::newRow("the next Sync fails while a page is stored")
        << "Sync" << false << "Connection error. Still connected?" << 25;
    QTest::newRow("the next Sync is refused while a page is stored")
        << "Sync status" << false << "Sync: server returned status 3" << 25;
}

// 60 messages; the first page's fetch, or the second page's Sync, fails while the other side is
// under way. The failure is told once, the page stored before it is kept (with its key), and the
// next download goes on from there to a complete mailbox.
void TestSyncPagerLinks::aFailureOnEitherSideEndsTheFolderOnce() {
    QFETCH(QString, command);
    QFETCH(bool, ignoreMimeSupport);
    QFETCH(QString, text);
    QFETCH(int, kept);
    account->addFolder("Inbox", 60);
    startServer(ignoreMimeSupport);
    using localserver::fault;
    if (command == QLatin1String("ItemOperations"))
        server->inject("ItemOperations", fault::http(500));
    else if (command == QLatin1String("ItemOperations status"))
        server->inject("ItemOperations", fault::fetch_status(6));
    else {
        // The priming Sync and the first page's pass as they are.
        server->inject("Sync", fault::gzip());
        server->inject("Sync", fault::gzip());
        server->inject("Sync",
                       command == QLatin1String("Sync") ? fault::http(500) : fault::sync_status(3));
    }
    const RunReport first = run(false);
    QCOMPARE(first.errors, QStringList{text});
    if (kept > 0)
        verifyMailbox(mailbox(), account->folders[0].messages, 0, std::size_t(kept));
    else
        QVERIFY(!QFileInfo(mailbox()).exists() || QFileInfo(mailbox()).size() == 0);

    server->clear_faults();
    const RunReport second = run(true);
    QCOMPARE(second.errors, QStringList());
    QCOMPARE(second.counts, countsFrom(1, 60 - kept));
    verifyMailbox(mailbox(), account->folders[0].messages, 0, 60);
}

// The first page's fetch and the second page's Sync both hang: a cancel ends both requests, and
// the worker ends without waiting for either answer.
void TestSyncPagerLinks::cancelReachesBothConnections() {
    account->addFolder("Inbox", 60);
    startServer(true);
    using localserver::fault;
    server->inject("ItemOperations", fault::stall(120000).permanent());
    server->inject("Sync", fault::gzip());
    server->inject("Sync", fault::gzip());
    server->inject("Sync", fault::stall(120000));
    RunReport report;
    SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                      destination->path(), false);
    record(worker, report);
    worker.start();
    QVERIFY(waitUntil([this]() { return countOf("Sync") == 3 && countOf("ItemOperations") == 1; }));
    worker.cancel();
    QVERIFY(waitFor({&report}, 60000));
    worker.wait();
    QCOMPARE(report.errors, QStringList{QStringLiteral("Canceled by the user")});
    QCOMPARE(report.counts, countsFrom(1, 1));
    QVERIFY(!QFileInfo(mailbox()).exists() || QFileInfo(mailbox()).size() == 0);
    server->clear_faults();
}

int main(int argc, char** argv) {
    return enginetest::runWithClientLibrary<TestSyncPagerLinks>(argc, argv);
}

#include "tst_engine_syncpager_links.moc"
