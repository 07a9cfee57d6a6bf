// SPDX-License-Identifier: GPL-3.0-or-later
// The download worker over the real stack: eas client, HTTP on loopback and the local ActiveSync
// server with scripted faults.

#include "accountstate.h"
#include "mboxsink.h"
#include "signintask.h"
#include "testing/engine_accountfixture.h"

#include <eas/initialize.hpp>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>

#include <eas/codec.hpp>
#include <localserver/hostile_answers.hpp>

#include <map>

using namespace engine;

using namespace enginetest;

class TestSyncThread : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pagesAcrossBatches_data();
    void pagesAcrossBatches();
    void truncatedMessagesAreFetched();
    void missingFetchResultsAreAskedForAlone();
    void zeroBytesInBodiesAreKept_data();
    void zeroBytesInBodiesAreKept();
    void unreadableMessageIsSkippedAndTriedAgain_data();
    void unreadableMessageIsSkippedAndTriedAgain();
    void messagesOfUntoldSizeAreFetchedFewAtATime();
    void windowFollowsMessageSizes();
    void failureInTheMiddleKeepsLastBatch_data();
    void failureInTheMiddleKeepsLastBatch();
    void failureOfTheFirstRequest_data();
    void failureOfTheFirstRequest();
    void emptyInitialReplyLeavesEmptyKey();
    void resumeAfterCompletion_data();
    void resumeAfterCompletion();
    void cancelBeforeFirstCycle();
    void cancelInTheMiddleOfABatch_data();
    void cancelInTheMiddleOfABatch();
    void cancelOnLastMessageKeepsOnlyCommittedPages_data();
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
    void signedInWorkersOnProvisioningServers_data();
    void signedInWorkersOnProvisioningServers();
    void remoteWipeStopsTheWorkersAndDeletesNothing();

private:
    void startServer(bool echoKeyAtEnd = false, bool ignoreMimeSupport = false);
    std::vector<std::string> requestsOf(const std::string& command) {
        std::vector<std::string> texts;
        for (const localserver::recorded_request& r : server->requests())
            if (r.command == command)
                texts.push_back(r.xml);
        return texts;
    }
    QString resumeValue(const QString& mailbox) { return savedSyncKey(mailbox); }
    int requestCount(const std::string& command) {
        int n = 0;
        for (const localserver::recorded_request& r : server->requests())
            n += r.command == command ? 1 : 0;
        return n;
    }
    QString mailbox(std::size_t folder) const {
        return mailboxPathFor(destination->path(), account->folders[folder].name);
    }

    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
    std::unique_ptr<QTemporaryDir> destination;
};

void TestSyncThread::init() {
    account.reset(new TestAccount());
    destination.reset(new QTemporaryDir());
    QSettings().clear();
}

void TestSyncThread::cleanup() {
    server.reset();
    account.reset();
    destination.reset();
}

void TestSyncThread::startServer(bool echoKeyAtEnd, bool ignoreMimeSupport) {
    localserver::options o = account->options(echoKeyAtEnd);
    o.ignore_mime_support = ignoreMimeSupport;
    server.reset(new localserver::server(o));
    server->start();
}

void TestSyncThread::pagesAcrossBatches_data() {
    QTest::addColumn<bool>("echoKeyAtEnd");
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::newRow("MIME in Sync, folder ends with an empty reply") << false << false;
    QTest::newRow("MIME in Sync, folder ends with the key echoed") << true << false;
    QTest::newRow("server ignores MIMESupport, empty reply") << false << true;
    QTest::newRow("server ignores MIMESupport, key echoed") << true << true;
}

// 60 messages over several pages, counted 1 to 60, each stored once. With MIME in the Sync
// answers nothing is fetched; a server that ignores MIMESupport gets plain Sync requests after
// its first answer and one ItemOperations per page, fetching all of the page's messages.
void TestSyncThread::pagesAcrossBatches() {
    QFETCH(bool, echoKeyAtEnd);
    QFETCH(bool, ignoreMimeSupport);
    account->addFolder("Inbox", 60);
    startServer(echoKeyAtEnd, ignoreMimeSupport);

    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, countsFrom(1, 60));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 60);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QVERIFY(resumeValue(mailbox(0)) != QLatin1String("0"));
    QVERIFY(!resumeValue(mailbox(0)).isEmpty());
    // The initial exchange and pages of 25 and 35 (the window grows while pages stay small); the
    // second page does not say more is available, so no Sync follows it.
    const int syncs = requestCount("Sync");
    QCOMPARE(syncs, 3);
    QCOMPARE(requestCount("ItemOperations"), ignoreMimeSupport ? syncs - 1 : 0);
    const std::vector<std::string> requests = requestsOf("Sync");
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const bool asksForMime =
            requests[i].find("<MIMESupport>2</MIMESupport>") != std::string::npos &&
            requests[i].find("<TruncationSize>") != std::string::npos;
        // The initial exchange and the first page ask for MIME; what the first page brings back
        // decides the rest.
        QCOMPARE(asksForMime, !ignoreMimeSupport || i < 2);
    }
}

// Messages longer than a Sync answer carries come back cut and are fetched, one ItemOperations
// per page naming just them; the mailbox is byte for byte the one that a server ignoring
// MIMESupport (every message fetched) leads to.
void TestSyncThread::truncatedMessagesAreFetched() {
    account->addFolder("Inbox", 40);
    for (int n : {3, 4, 27})
        account->padMessage(0, n, (1u << 20) + 4096 * std::size_t(n));
    QByteArray mailboxes[2];
    for (bool ignoreMimeSupport : {false, true}) {
        startServer(false, ignoreMimeSupport);
        QTemporaryDir into;
        const RunReport report =
            runWorker(credentialsFor(*server), account->folders[0], into.path(), false);
        QCOMPARE(report.errors, QStringList());
        QCOMPARE(report.counts, countsFrom(1, 40));
        const QString path = mailboxPathFor(into.path(), account->folders[0].name);
        verifyMailbox(path, account->folders[0].messages, 0, 40);
        mailboxes[ignoreMimeSupport ? 1 : 0] = readAll(path);
        if (!ignoreMimeSupport) {
            const std::vector<std::string> fetches = requestsOf("ItemOperations");
            // The first page holds messages 1 to 25, the second the rest.
            QCOMPARE(int(fetches.size()), 2);
            for (int n = 1; n <= 40; ++n) {
                const std::string id =
                    QStringLiteral(">1:m%1.eml<").arg(n, 5, 10, QLatin1Char('0')).toStdString();
                const int page = n <= 25 ? 0 : 1;
                const bool named = fetches[std::size_t(page)].find(id) != std::string::npos;
                QCOMPARE(named, n == 3 || n == 4 || n == 27);
            }
        }
        QSettings().clear();
    }
    QCOMPARE(mailboxes[0], mailboxes[1]);
}

namespace {

// Text for an XML answer: markup characters escaped, CR as a character reference (an XML reader
// would turn CR LF into LF otherwise).
std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

// A server that answers a request of several Fetch elements with fewer results (here only the
// second message's): the missing messages are asked for one by one, and the mailbox is complete.
void TestSyncThread::missingFetchResultsAreAskedForAlone() {
    account->addFolder("Inbox", 3);
    startServer(false, true);
    const std::string answer =
        eas::activesync_doctype() +
        "<ItemOperations xmlns=\"ItemOperations:\" xmlns:airsync=\"AirSync:\" "
        "xmlns:airsyncbase=\"AirSyncBase:\"><Status>1</Status><Response><Fetch><Status>1</Status>"
        "<airsync:CollectionId>1</airsync:CollectionId>"
        "<airsync:ServerId>1:m00002.eml</airsync:ServerId><Properties><airsyncbase:Body>"
        "<airsyncbase:Type>4</airsyncbase:Type><airsyncbase:Data>" +
        xmlText(account->folders[0].messages[1]) +
        "</airsyncbase:Data></airsyncbase:Body></Properties></Fetch></Response>"
        "</ItemOperations>";
    server->inject("ItemOperations", localserver::fault::xml_answer(answer));
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, countsFrom(1, 3));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 3);
    // The request naming all three, then messages 1 and 3 alone.
    const std::vector<std::string> fetches = requestsOf("ItemOperations");
    QCOMPARE(int(fetches.size()), 3);
    const auto fetchElements = [](const std::string& xml) {
        int n = 0;
        for (std::string::size_type at = xml.find("<Fetch>"); at != std::string::npos;
             at = xml.find("<Fetch>", at + 1))
            ++n;
        return n;
    };
    QCOMPARE(fetchElements(fetches[0]), 3);
    QCOMPARE(fetchElements(fetches[1]), 1);
    QVERIFY(fetches[1].find("1:m00001.eml") != std::string::npos);
    QCOMPARE(fetchElements(fetches[2]), 1);
    QVERIFY(fetches[2].find("1:m00003.eml") != std::string::npos);
}

void TestSyncThread::zeroBytesInBodiesAreKept_data() {
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::newRow("bodies in the Sync answers") << false;
    QTest::newRow("bodies fetched") << true;
}

// A message whose text holds zero bytes, which the server sends as opaque data, is stored as it
// came, and so are the others of its folder.
void TestSyncThread::zeroBytesInBodiesAreKept() {
    QFETCH(bool, ignoreMimeSupport);
    account->addFolder("Inbox", 7);
    std::string& odd = account->folders[0].messages[3];
    const std::string binary("binary \0part\0\0 here\r\n", 21);
    odd.insert(odd.find("Hello"), binary);
    writeFile(account->root.path() + QStringLiteral("/f1/m00004.eml"),
              QByteArray::fromStdString(odd));
    startServer(false, ignoreMimeSupport);

    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.notices, QStringList());
    QCOMPARE(report.counts, countsFrom(1, 7));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 7);
    // Line ends become the mailbox's own; the zero bytes stay.
    QVERIFY(readAll(mailbox(0)).contains(QByteArray::fromStdString(binary.substr(0, 19)) + '\n'));
}

void TestSyncThread::unreadableMessageIsSkippedAndTriedAgain_data() {
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::newRow("its fetch cannot be decoded") << true;
    QTest::newRow("its page's bodies and its fetch cannot be decoded") << false;
}

// One message the server's answers make unreadable (its bytes hold a token no answer may use):
// it is named and skipped, the folder goes on and completes, and the next run, once the server
// sends the message properly, adds it and nothing else.
void TestSyncThread::unreadableMessageIsSkippedAndTriedAgain() {
    QFETCH(bool, ignoreMimeSupport);
    account->addFolder("Inbox", 30);
    startServer(false, ignoreMimeSupport);
    const std::string unreadable = localserver::hostile::entity(65);
    const std::string badId = "1:m00028.eml";
    server->inject("ItemOperations",
                   localserver::fault::raw_body(unreadable).for_item(badId).permanent());
    if (!ignoreMimeSupport) {
        // The second page's Sync answer, with its bodies, cannot be decoded (the initial
        // exchange and the first page pass as they are).
        server->inject("Sync", localserver::fault::gzip());
        server->inject("Sync", localserver::fault::gzip());
        server->inject("Sync", localserver::fault::raw_body(unreadable));
    }
    const RunReport first =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(first.errors, QStringList());
    QCOMPARE(first.counts, countsFrom(1, 30));
    QCOMPARE(first.notices,
             QStringList() << QStringLiteral(
                 "The message \"Message 28 of Inbox\" (ServerId 1:m00028.eml) could not be read "
                 "and was skipped; the next download tries it again"));
    std::vector<std::string> saved = account->folders[0].messages;
    saved.erase(saved.begin() + 27);
    verifyMailbox(mailbox(0), saved, 0, 29);
    const QByteArray before = readAll(mailbox(0));

    // The server sends it properly now: the next run adds it, and only it.
    server->clear_faults();
    const RunReport second =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(second.errors, QStringList());
    QCOMPARE(second.counts, countsFrom(1, 1));
    const QByteArray after = readAll(mailbox(0));
    QVERIFY(after.startsWith(before));
    saved.push_back(account->folders[0].messages[27]);
    verifyMailbox(mailbox(0), saved, 0, 30);

    // Nothing is left to try: a third run adds nothing.
    const RunReport third =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(third.errors, QStringList());
    QCOMPARE(third.counts, QList<int>());
    QCOMPARE(readAll(mailbox(0)), after);
}

namespace {

// The number of Fetch elements in a request.
int fetchElements(const std::string& xml) {
    int n = 0;
    for (std::string::size_type at = xml.find("<Fetch>"); at != std::string::npos;
         at = xml.find("<Fetch>", at + 1))
        ++n;
    return n;
}

} // namespace

// A server that neither sends bodies in its Sync answers nor tells the messages' sizes: the first
// message is fetched alone, then a few at a time, never the whole page in one request (whose
// answer could be any size). Every message arrives.
void TestSyncThread::messagesOfUntoldSizeAreFetchedFewAtATime() {
    const int messages = 10;
    account->addFolder("Inbox", messages);
    startServer(false, true);
    const std::string open = eas::activesync_doctype() +
                             "<Sync xmlns=\"AirSync:\" xmlns:email=\"Email:\" "
                             "xmlns:airsyncbase=\"AirSyncBase:\"><Collections><Collection>";
    const std::string close = "</Collection></Collections></Sync>";
    std::string page = open + "<SyncKey>untold-2</SyncKey><CollectionId>1</CollectionId>"
                              "<Status>1</Status><Commands>";
    for (int n = 1; n <= messages; ++n) {
        char serverId[32];
        std::snprintf(serverId, sizeof serverId, "1:m%05d.eml", n);
        page += std::string("<Add><ServerId>") + serverId +
                "</ServerId><ApplicationData><email:From>" +
                xmlText(localserver::header_field(account->folders[0].messages[n - 1], "From")) +
                "</email:From>"
                "<email:DateReceived>2024-01-02T03:04:05.000Z</email:DateReceived>"
                "<airsyncbase:Body><airsyncbase:Type>4</airsyncbase:Type>"
                "<airsyncbase:Truncated>1</airsyncbase:Truncated></airsyncbase:Body>"
                "</ApplicationData></Add>";
    }
    page += "</Commands>" + close;
    server->inject("Sync", localserver::fault::xml_answer(
                               open +
                               "<SyncKey>untold-1</SyncKey><CollectionId>1</CollectionId>"
                               "<Status>1</Status>" +
                               close));
    server->inject("Sync", localserver::fault::xml_answer(page));
    server->inject("Sync", localserver::fault::empty_body());

    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, countsFrom(1, messages));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, messages);
    QList<int> groups;
    for (const std::string& request : requestsOf("ItemOperations"))
        groups.push_back(fetchElements(request));
    QCOMPARE(groups, QList<int>({1, 4, 4, 1}));
}

namespace {

// The number in the first element `name` of an XML text, -1 when there is none.
long long numberIn(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::string::size_type at = xml.find(open);
    return at == std::string::npos ? -1 : std::atoll(xml.c_str() + at + open.size());
}

} // namespace

// 25 short messages, then 10 of about 600 KB: the window grows fourfold after the short page,
// and the long messages come inside the answer, cut at 1 MB whatever the window. The window they
// leave (the page budget over their size) starts the next download, where a message of 5 MB,
// fetched alone, does not shrink the page after it.
void TestSyncThread::windowFollowsMessageSizes() {
    account->addFolder("Inbox", 35);
    for (int n = 26; n <= 35; ++n)
        account->padMessage(0, n, 600 * 1024);
    startServer();
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList());
    QCOMPARE(report.counts, countsFrom(1, 35));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 35);
    const auto sizes = [this]() {
        QList<long long> windows, truncations;
        for (const std::string& xml : requestsOf("Sync")) {
            windows.push_back(numberIn(xml, "WindowSize"));
            truncations.push_back(numberIn(xml, "TruncationSize"));
        }
        return std::make_pair(windows, truncations);
    };
    // The initial exchange, the short page, the long page.
    QCOMPARE(sizes().first, (QList<long long>{25, 25, 100}));
    QCOMPARE(sizes().second, (QList<long long>{1048576, 1048576, 1048576}));
    QCOMPARE(requestCount("ItemOperations"), 0);

    // 30 new messages, the second of them 5 MB.
    server->clear_requests();
    TestAccount::Folder& folder = account->folders[0];
    for (int i = 0; i < 30; ++i) {
        if (i != 1) {
            account->addMessage(*server, 0);
            continue;
        }
        const int n = int(folder.messages.size()) + 1;
        folder.messages.push_back(testMessage(folder.name, n, 5u << 20));
        server->add_message(folder.id,
                            QStringLiteral("m%1.eml").arg(n, 5, 10, QLatin1Char('0')).toStdString(),
                            folder.messages.back());
    }
    const RunReport next =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(next.errors, QStringList());
    QCOMPARE(next.counts, countsFrom(1, 30));
    verifyMailbox(mailbox(0), folder.messages, 0, 65);
    // 4 MB over about 600 KB, then four times that: the huge message did not count.
    QCOMPARE(sizes().first, (QList<long long>{6, 24}));
    QCOMPARE(requestCount("ItemOperations"), 1);
}

namespace {

// The faults of the table below, by row name.
localserver::fault faultNamed(const QString& name) {
    using localserver::fault;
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

void TestSyncThread::failureInTheMiddleKeepsLastBatch_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::newRow("401 on a fetch") << "ItemOperations"
                                    << "Authentication error. Changed password?" << true;
    QTest::newRow("500 on a fetch") << "ItemOperations"
                                    << "Connection error. Still connected?" << true;
    QTest::newRow("connection dropped mid-fetch") << "ItemOperations"
                                                  << "Connection error. Still connected?" << true;
    QTest::newRow("fetch status 6") << "ItemOperations"
                                    << "Fetch: server returned status 6" << true;
    QTest::newRow("answer that is not WBXML") << "ItemOperations"
                                              << "Connection error. Still connected?" << true;
    QTest::newRow("500 on a sync") << "Sync"
                                   << "Connection error. Still connected?" << false;
    QTest::newRow("sync status 3 on a sync") << "Sync"
                                             << "Sync: server returned status 3" << false;
    QTest::newRow("500 on a sync, server ignores MIMESupport")
        << "Sync"
        << "Connection error. Still connected?" << true;
    QTest::newRow("answer that is not WBXML on a sync")
        << "Sync"
        << "Connection error. Still connected?" << false;
}

// A failure while the second page is downloaded: the mailbox and the key stay those of the
// first page, no batch file is left, and a resumed run fetches the rest, counting from 1 again.
// Fetch faults need a server that ignores MIMESupport (or messages too long for a Sync answer,
// see truncatedMessagesAreFetched), since otherwise nothing is fetched. The second page's Sync
// goes out while the first page is stored, so a fault for it is queued behind two that let the
// initial exchange and the first page pass as they are.
void TestSyncThread::failureInTheMiddleKeepsLastBatch() {
    QFETCH(QString, command);
    QFETCH(QString, text);
    QFETCH(bool, ignoreMimeSupport);
    account->addFolder("Inbox", 40);
    startServer(false, ignoreMimeSupport);

    const localserver::fault fault = faultNamed(QString::fromLatin1(QTest::currentDataTag()));
    const bool onSync = command == QLatin1String("Sync");
    if (onSync) {
        server->inject("Sync", localserver::fault::gzip());
        server->inject("Sync", localserver::fault::gzip());
        server->inject("Sync", fault);
    }
    // A fetch fault is armed when the first page's last message is counted (its fetch is done
    // by then) and hits the second page's fetch.
    constexpr int trigger = 25;
    localserver::server* s = server.get();
    const RunReport first = runWorker(credentialsFor(*server), account->folders[0],
                                      destination->path(), false, [s, onSync, fault](int count) {
                                          if (count == trigger && !onSync)
                                              s->inject("ItemOperations", fault);
                                      });
    QCOMPARE(first.errors, QStringList() << text);
    // A failed fetch names the second page's messages from 26 on, and the first is counted.
    QCOMPARE(first.counts, countsFrom(1, onSync ? 25 : 26));
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 25);
    const QString keyAfterFirstPage = resumeValue(mailbox(0));
    QVERIFY(keyAfterFirstPage != QLatin1String("0"));

    server->clear_faults();
    const RunReport second =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(second.errors, QStringList());
    QCOMPARE(second.counts, countsFrom(1, 15));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 40);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
}

void TestSyncThread::failureOfTheFirstRequest_data() {
    QTest::addColumn<QString>("password");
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
    QCOMPARE(report.counts, QList<int>());
    QCOMPARE(entries(destination->path()), QStringList());
    QCOMPARE(resumeValue(mailbox(0)), QStringLiteral("0"));
}

// An initial exchange answered with an empty body gives an empty key; the next Sync asks for
// changes with that key, and the server's status ends the run.
void TestSyncThread::emptyInitialReplyLeavesEmptyKey() {
    account->addFolder("Inbox", 3);
    startServer();
    server->inject("Sync", localserver::fault::empty_body());
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Sync: server returned status 3"));
    QCOMPARE(report.counts, QList<int>());
    const std::vector<localserver::recorded_request> requests = server->requests();
    QCOMPARE(int(requests.size()), 2);
    QVERIFY(requests[1].xml.find("<SyncKey></SyncKey>") != std::string::npos ||
            requests[1].xml.find("<SyncKey/>") != std::string::npos);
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
    const QByteArray complete = readAll(mailbox(0));

    // Nothing new: no initial exchange, no message, the mailbox unchanged.
    server->clear_requests();
    RunReport again = runWorker(credentials, folder, destination->path(), true);
    QCOMPARE(again.errors, QStringList());
    QCOMPARE(again.counts, QList<int>());
    QCOMPARE(readAll(mailbox(0)), complete);
    QCOMPARE(requestCount("Sync"), 1);
    QCOMPARE(requestCount("ItemOperations"), 0);

    // New mail in between is appended.
    account->addMessage(*server, 0);
    account->addMessage(*server, 0);
    again = runWorker(credentials, account->folders[0], destination->path(), true);
    QCOMPARE(again.errors, QStringList());
    QCOMPARE(again.counts, countsFrom(1, 2));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 32);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
}

void TestSyncThread::cancelBeforeFirstCycle() {
    account->addFolder("Inbox", 5);
    startServer();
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

void TestSyncThread::cancelInTheMiddleOfABatch_data() {
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::newRow("MIME in Sync") << false;
    QTest::newRow("server ignores MIMESupport") << true;
}

// Cancelled while message 30 is announced: the next check stops the worker, the open batch is
// deleted; the mailbox keeps the first page.
void TestSyncThread::cancelInTheMiddleOfABatch() {
    QFETCH(bool, ignoreMimeSupport);
    account->addFolder("Inbox", 40);
    startServer(false, ignoreMimeSupport);
    SyncThread* current = nullptr;
    RunReport report;
    SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                      destination->path(), false);
    current = &worker;
    record(worker, report, [current](int count) {
        if (count == 30)
            current->cancel();
    });
    worker.start();
    QVERIFY(waitFor({&report}));
    worker.wait();
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Canceled by the user"));
    QCOMPARE(report.counts, countsFrom(1, 30));
    // One fetch per page when the server ignores MIMESupport, none otherwise.
    QCOMPARE(requestCount("ItemOperations"), ignoreMimeSupport ? 2 : 0);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 25);

    const RunReport resumed =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), true);
    QCOMPARE(resumed.errors, QStringList());
    QCOMPARE(resumed.counts, countsFrom(1, 15));
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 40);
}

void TestSyncThread::cancelOnLastMessageKeepsOnlyCommittedPages_data() {
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::newRow("MIME in Sync") << false;
    QTest::newRow("server ignores MIMESupport") << true;
}

// Cancelled while the last message of the first page is announced: the uncommitted page is
// abandoned; nothing is left behind and a resume starts from the beginning.
void TestSyncThread::cancelOnLastMessageKeepsOnlyCommittedPages() {
    QFETCH(bool, ignoreMimeSupport);
    account->addFolder("Inbox", 30);
    startServer(false, ignoreMimeSupport);
    RunReport report;
    SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                      destination->path(), false);
    SyncThread* current = &worker;
    record(worker, report, [current](int count) {
        if (count == 25)
            current->cancel();
    });
    worker.start();
    QVERIFY(waitFor({&report}));
    worker.wait();
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Canceled by the user"));
    QCOMPARE(report.counts, countsFrom(1, 25));
    // The page's messages came in the Sync answer, or with one fetch.
    QCOMPARE(requestCount("ItemOperations"), ignoreMimeSupport ? 1 : 0);
    QVERIFY(!QFileInfo(mailbox(0)).exists() || QFileInfo(mailbox(0)).size() == 0);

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
    QVERIFY(left.isEmpty() || left == QStringList() << QStringLiteral("Empty.mbox"));
    QCOMPARE(readAll(mailbox(0)), QByteArray());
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
        workers[i].reset(new SyncThread(credentials, account->folders[i].id,
                                        account->folders[i].name, destination->path(), false));
        record(*workers[i], reports[i]);
    }
    workers[0]->start();
    workers[1]->start();
    QVERIFY(waitFor({&reports[0], &reports[1]}));
    for (int i = 0; i < 2; ++i) {
        workers[i]->wait();
        QCOMPARE(reports[i].errors, QStringList());
        const int count = int(account->folders[i].messages.size());
        QCOMPARE(reports[i].counts, countsFrom(1, count));
        verifyMailbox(mailbox(i), account->folders[i].messages, 0, std::size_t(count));
    }
    QCOMPARE(entries(destination->path()),
             QStringList() << QStringLiteral("Inbox.mbox") << QStringLiteral("Sent Items.mbox"));
    QVERIFY(server->connection_count() >= 2);
}

void TestSyncThread::unusableDestination() {
    account->addFolder("Inbox", 3);
    startServer();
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
    for (int round = 0; round < 2; ++round) {
        RunReport reports[4];
        std::unique_ptr<SyncThread> workers[4];
        for (int i = 0; i < 4; ++i) {
            workers[i].reset(new SyncThread(credentials, account->folders[i].id,
                                            account->folders[i].name, destination->path(), true));
            record(*workers[i], reports[i]);
        }
        for (auto& worker : workers)
            worker->start();
        QVERIFY(waitFor({&reports[0], &reports[1], &reports[2], &reports[3]}));
        for (auto& worker : workers)
            worker->wait();
        for (const RunReport& report : reports)
            QCOMPARE(report.errors, QStringList());
    }
    const QStringList files = entries(destination->path());
    QCOMPARE(files, QStringList({QStringLiteral("Notes (2).mbox"), QStringLiteral("Notes.mbox"),
                                 QStringLiteral("a_b (2).mbox"), QStringLiteral("a_b.mbox")}));
    // Each file holds exactly one folder's messages, once.
    for (const TestAccount::Folder& folder : account->folders) {
        MailboxState state;
        bool found = false;
        for (const QString& file : files) {
            if (savedState(destination->path() + QLatin1Char('/') + file, state) &&
                state.folderId == folder.id) {
                verifyMailbox(destination->path() + QLatin1Char('/') + file, folder.messages, 0,
                              folder.messages.size());
                found = true;
            }
        }
        QVERIFY2(found, folder.id.c_str());
    }
}

void TestSyncThread::serverThatForgotUsStartsAgainWithoutDuplicates_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("ignoreMimeSupport");
    QTest::newRow("device forgotten (status 3)") << "forget" << false;
    QTest::newRow("folder unknown under the key (status 8)") << "status 8" << false;
    QTest::newRow("device forgotten, server ignores MIMESupport") << "forget" << true;
    QTest::newRow("status 8, server ignores MIMESupport") << "status 8" << true;
}

// The server lost our sync state: the resume starts the folder again from "0" by itself,
// fetches only what is new, and the row says what happened.
void TestSyncThread::serverThatForgotUsStartsAgainWithoutDuplicates() {
    QFETCH(QString, how);
    QFETCH(bool, ignoreMimeSupport);
    account->addFolder("Inbox", 40);
    startServer(false, ignoreMimeSupport);
    const LoginCredentials credentials = credentialsFor(*server);
    QCOMPARE(runWorker(credentials, account->folders[0], destination->path(), false).errors,
             QStringList());
    account->addMessage(*server, 0);
    account->addMessage(*server, 0);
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
    // Only the two new messages are fetched, in one request, when bodies are not in the answers.
    const std::vector<std::string> fetches = requestsOf("ItemOperations");
    QCOMPARE(int(fetches.size()), ignoreMimeSupport ? 1 : 0);
    for (const std::string& xml : fetches) {
        QVERIFY(xml.find("1:m00041.eml") != std::string::npos);
        QVERIFY(xml.find("1:m00042.eml") != std::string::npos);
        QVERIFY(xml.find("1:m00040.eml") == std::string::npos);
    }
    verifyMailbox(mailbox(0), account->folders[0].messages, 0, 42);
    QCOMPARE(entries(destination->path()), QStringList() << QStringLiteral("Inbox.mbox"));

    // A run without a key to lose reports the status as before.
    server->inject("Sync", localserver::fault::sync_status(3));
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
    QSettings().sync();
    if (newDevice)
        credentials.deviceId = "999888777666";
    server->clear_requests();

    const RunReport resumed =
        runWorker(credentials, account->folders[0], destination->path(), true);
    QCOMPARE(resumed.errors, QStringList());
    QCOMPARE(resumed.counts, countsFrom(1, 35));
    // The bodies came in the Sync answers.
    QCOMPARE(requestCount("ItemOperations"), 0);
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
    const std::string endless = eas::activesync_doctype() +
                                "<Sync xmlns=\"AirSync:\"><Collections><Collection>"
                                "<SyncKey>k1</SyncKey><CollectionId>1</CollectionId>"
                                "<Status>1</Status><MoreAvailable/></Collection></Collections>"
                                "</Sync>";
    server->inject("Sync", localserver::fault::xml_answer(endless).permanent());
    const RunReport report =
        runWorker(credentialsFor(*server), account->folders[0], destination->path(), false);
    QCOMPARE(report.errors, QStringList()
                                << QStringLiteral("Sync: server sent 50 pages without messages"));
    QCOMPARE(requestCount("Sync"), 51);
    QCOMPARE(report.counts, QList<int>());
}

// Cancel while a fetch hangs: the request is abandoned at once instead of waiting for it.
void TestSyncThread::cancelAbortsTheRequestInFlight() {
    account->addFolder("Inbox", 30);
    startServer(false, true);
    server->inject("ItemOperations", localserver::fault::stall(60000).permanent());
    RunReport report;
    SyncThread worker(credentialsFor(*server), account->folders[0].id, account->folders[0].name,
                      destination->path(), false);
    record(worker, report);
    QElapsedTimer clock;
    QTimer::singleShot(300, &worker, [&worker, &clock]() {
        clock.start();
        worker.cancel();
    });
    worker.start();
    QVERIFY(waitFor({&report}, 30000));
    worker.wait();
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(report.errors, QStringList() << QStringLiteral("Canceled by the user"));
    QCOMPARE(report.counts, countsFrom(1, 1));
    QCOMPARE(entries(destination->path()), QStringList());
    server->clear_faults();
}

namespace {

// Signs in as the wizard does: finds the version, provisions when asked, lists the folders.
LoginCredentials signIn(const localserver::server& server, const std::string& cap = "16.1") {
    SignInTask task;
    SignInTask::Input input;
    input.email = testUser;
    input.credentials = eas::make_basic_credentials(testPassword);
    input.server = server.base_url();
    input.deviceId = "100200300400";
    input.maxProtocolVersion = cap;
    const SignInTask::Outcome outcome = task.run(input);
    if (!outcome.ok)
        qWarning("sign-in failed: %s", outcome.message.c_str());
    return outcome.credentials;
}

// Every folder of the account at once, as the transfer page starts them.
std::vector<RunReport> runAll(const LoginCredentials& credentials, const TestAccount& account,
                              const QString& directory, bool resume) {
    std::vector<RunReport> reports(account.folders.size());
    std::vector<std::unique_ptr<SyncThread>> workers;
    for (std::size_t i = 0; i < account.folders.size(); ++i) {
        workers.emplace_back(new SyncThread(credentials, account.folders[i].id,
                                            account.folders[i].name, directory, resume));
        record(*workers.back(), reports[i]);
    }
    for (auto& worker : workers)
        worker->start();
    std::vector<RunReport*> pointers;
    for (RunReport& r : reports)
        pointers.push_back(&r);
    if (!waitFor(pointers))
        qFatal("download workers did not finish");
    for (auto& worker : workers)
        worker->wait();
    return reports;
}

} // namespace

void TestSyncThread::signedInWorkersOnProvisioningServers_data() {
    QTest::addColumn<QString>("versions");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("16.1 only, 449") << "16.1" << 449 << "16.1";
    QTest::newRow("16.1 only, status 143") << "16.1" << 143 << "16.1";
    QTest::newRow("14.0 only, 449") << "14.0" << 449 << "14.0";
    QTest::newRow("14.0 only, no policy") << "14.0" << 0 << "14.0";
}

void TestSyncThread::signedInWorkersOnProvisioningServers() {
    QFETCH(QString, versions);
    QFETCH(int, refusal);
    QFETCH(QString, chosen);
    account->addFolder("Inbox", 30);
    account->addFolder("Sent Items", 12);
    account->addFolder("Archive", 7);
    localserver::options o = account->options();
    o.protocol_versions = versions.toStdString();
    o.provisioning.required = refusal != 0;
    o.provisioning.refusal = refusal;
    server.reset(new localserver::server(o));
    server->start();

    const LoginCredentials credentials = signIn(*server);
    QCOMPARE(QString::fromStdString(credentials.protocolVersion), chosen);
    QVERIFY(credentials.policy);
    const int provisioned = refusal != 0 ? 1 : 0;
    QCOMPARE(server->provisions(), provisioned);
    AccountState state;
    state.server = credentials.server;
    state.user = credentials.user;
    state.deviceId = credentials.deviceId;
    state.offeredVersions = credentials.offeredVersions;
    state.protocolVersion = credentials.protocolVersion;
    QVERIFY(keepAccountState(destination->path(), state, credentials.policy));

    // Three workers at once share the sign-in's key: a complete download, no new Provision.
    for (const RunReport& r : runAll(credentials, *account, destination->path(), false))
        QCOMPARE(r.errors, QStringList());
    for (std::size_t i = 0; i < account->folders.size(); ++i)
        verifyMailbox(mailbox(i), account->folders[i].messages, 0,
                      account->folders[i].messages.size());
    QCOMPARE(server->provisions(), provisioned);
    for (const localserver::recorded_request& r : server->requests())
        if (r.method == "POST")
            QCOMPARE(QString::fromStdString(r.header("MS-ASProtocolVersion")), chosen);

    // The policy changes on the server: the workers provision once between them, keep the new
    // key beside the mail, and the rerun changes no byte of the mail.
    const QMap<QString, QByteArray> before = filesBelow(destination->path());
    server->change_policy();
    for (const RunReport& r : runAll(credentials, *account, destination->path(), true))
        QCOMPARE(r.errors, QStringList());
    QCOMPARE(server->provisions(), provisioned == 1 ? 2 : 0);
    for (std::size_t i = 0; i < account->folders.size(); ++i) {
        const QString name = QFileInfo(mailbox(i)).fileName();
        QCOMPARE(readAll(mailbox(i)), before.value(name));
    }
    AccountState kept;
    QCOMPARE(AccountState::read(destination->path(), testUser, kept), AccountState::Read::Ok);
    QCOMPARE(kept.protocolVersion, chosen.toStdString());
    QCOMPARE(kept.offeredVersions, credentials.offeredVersions);
    QCOMPARE(kept.policyKey, server->policy_key(credentials.deviceId));
    QCOMPARE(kept.keyFor(credentials.server, testUser, credentials.deviceId), kept.policyKey);
    if (refusal != 0) {
        QVERIFY(!kept.policy.empty());
        QCOMPARE(kept.policy.front().name, std::string("DevicePasswordEnabled"));
    }
}

void TestSyncThread::remoteWipeStopsTheWorkersAndDeletesNothing() {
    account->addFolder("Inbox", 9);
    account->addFolder("Sent Items", 4);
    localserver::options o = account->options();
    o.protocol_versions = "16.1";
    o.provisioning.required = true;
    server.reset(new localserver::server(o));
    server->start();
    const LoginCredentials credentials = signIn(*server);
    for (const RunReport& r : runAll(credentials, *account, destination->path(), false))
        QCOMPARE(r.errors, QStringList());
    const QMap<QString, QByteArray> before = filesBelow(destination->path());

    // The administrator removes the device while new mail waits: the workers' next command is
    // refused, the Provision answer holds a remote wipe, and every worker stops.
    // The same address, so that the saved states still belong to it.
    o.provisioning.remote_wipe = true;
    o.port = server->port();
    server.reset();
    server.reset(new localserver::server(o));
    server->start();
    account->addMessage(*server, 0);
    const std::vector<RunReport> reports = runAll(credentials, *account, destination->path(), true);
    for (const RunReport& r : reports) {
        QCOMPARE(r.errors, QStringList() << QStringLiteral(
                               "The server asked this device to erase itself. Quillmere never "
                               "deletes your backup; the administrator has removed this device "
                               "from the account."));
        QCOMPARE(r.counts, QList<int>());
    }
    QCOMPARE(server->provisions(), 0);
    int provisionRequests = 0;
    for (const localserver::recorded_request& r : server->requests())
        provisionRequests += r.command == "Provision" ? 1 : 0;
    QCOMPARE(provisionRequests, 1); // the other worker learns it from the shared holder
    const QMap<QString, QByteArray> after = filesBelow(destination->path());
    for (auto it = before.begin(); it != before.end(); ++it)
        if (!it.key().startsWith(QLatin1String(".quillmere/")))
            QCOMPARE(after.value(it.key()), it.value());
    QCOMPARE(after.keys(), before.keys());
}

int main(int argc, char** argv) {
    return enginetest::runWithClientLibrary<TestSyncThread>(argc, argv);
}

#include "tst_engine_syncthread.moc"
