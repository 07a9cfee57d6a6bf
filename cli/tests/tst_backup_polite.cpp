// SPDX-License-Identifier: GPL-3.0-or-later
// The command's runs against servers that want a polite client, started as a process against a
// local ActiveSync server on 127.0.0.1: a run with nothing new, a server whose per-device
// bookkeeping races, a throttling service, a server whose first Sync of a new folder comes back
// empty, and the --jobs option.

#include "terminalprogress.h"
#include "testing/command_runner.h"
#include "testing/engine_accountfixture.h"
#include "testing/engine_testsupport.h"

#include <eas/initialize.hpp>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QtTest>

#include <chrono>
#include <map>
#include <sys/stat.h>

using namespace enginetest;

namespace {

// A sign-in that keeps its device's folder list beside the mail asks FolderSync once, with the
// kept key.
const int foldersyncsOfASignIn = 1;

using Result = CommandResult;

// Every file under the destination (the state folder too) with its bytes and modification time,
// except the run's lock: a run writes its owner there while it runs and empties it at the end.
std::map<QString, QByteArray> snapshot(const QString& dir) {
    std::map<QString, QByteArray> marks;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() == QLatin1String("destination.lock"))
            continue;
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        marks[QDir(dir).relativeFilePath(path)] =
            QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex() + ' ' +
            QByteArray::number(qint64(info.st_size)) + ' ' +
            QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.' +
            QByteArray::number(qint64(info.st_mtim.tv_nsec));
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

class TestBackupPolite : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void quietRunCostsThreeRequestsAndNoByte();
    void racingServerRunsSucceedEveryTime();
    void throttledServerDownloadsEverythingWithNoRequestEarly_data();
    void throttledServerDownloadsEverythingWithNoRequestEarly();
    void emptyFirstSyncDownloadsInTheSameRun();
    void jobsOption_data();
    void jobsOption();
    void progressLineShowsWaitsAndQueuedFolders_data();
    void progressLineShowsWaitsAndQueuedFolders();

private:
    Result run(const QStringList& arguments);
    QStringList account(const localserver::server& server, const QString& destination) const;
    void verifyAll(const TestAccount& mail, const QString& destination) const;

    QString program;
    std::unique_ptr<QTemporaryDir> settings;
};

void TestBackupPolite::initTestCase() {
    isolateSettings(settings);
    eas::initialize();
    program = qEnvironmentVariable("QUILLMERE_BACKUP_BINARY");
    QVERIFY2(QFileInfo(program).isExecutable(), "QUILLMERE_BACKUP_BINARY is not set");
}

Result TestBackupPolite::run(const QStringList& arguments) {
    return runCommand(program, arguments);
}

QStringList TestBackupPolite::account(const localserver::server& server,
                                      const QString& destination) const {
    return accountArguments(server, destination);
}

// Every folder's mailbox holds every message once, in order (read strictly).
void TestBackupPolite::verifyAll(const TestAccount& mail, const QString& destination) const {
    for (const TestAccount::Folder& folder : mail.folders)
        if (!folder.messages.empty())
            verifyMailbox(
                QDir(destination)
                    .filePath(QString::fromStdString(folder.name) + QStringLiteral(".mbox")),
                folder.messages, 0, folder.messages.size());
}

// The nightly run of an account with nothing new: at most OPTIONS, one FolderSync and one
// GetItemEstimate, each folder "no new messages", and no byte or time of any file changed.
void TestBackupPolite::quietRunCostsThreeRequestsAndNoByte() {
    TestAccount mail;
    mail.addFolder("Inbox", 12);
    mail.addFolder("Sent Items", 3);
    mail.addFolder("Empty", 0);
    mail.addFolder("Archive", 7);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    const Result first = run(account(server, destination.path()));
    QVERIFY2(first.code == 0, first.err.constData());
    verifyAll(mail, destination.path());

    const std::map<QString, QByteArray> before = snapshot(destination.path());
    for (int round = 0; round < 2; ++round) {
        server.clear_requests();
        const Result quiet = run(account(server, destination.path()) << QStringLiteral("-v"));
        QVERIFY2(quiet.code == 0, quiet.err.constData());
        QVERIFY2(quiet.out.contains("0 new messages"), quiet.out.constData());
        for (const char* name : {"Inbox", "Sent Items", "Empty", "Archive"})
            QVERIFY2(quiet.err.contains(QByteArray(name) + ": No new messages"),
                     quiet.err.constData());
        std::map<std::string, int> commands = commandsOf(server);
        QVERIFY(commands["OPTIONS"] <= 1);
        QVERIFY(commands["FolderSync"] <= foldersyncsOfASignIn);
        QCOMPARE(commands["GetItemEstimate"], 1);
        commands.erase("OPTIONS");
        commands.erase("FolderSync");
        commands.erase("GetItemEstimate");
        QVERIFY2(commands.empty(), commands.begin()->first.c_str());
        QVERIFY(snapshot(destination.path()) == before);
    }

    // One new message: the run after the quiet ones appends it and nothing else.
    mail.addMessage(server, 3);
    const Result news = run(account(server, destination.path()));
    QCOMPARE(news.code, 0);
    QVERIFY2(news.out.contains("1 new message ("), news.out.constData());
    verifyAll(mail, destination.path());
}

// A server whose per-device bookkeeping races answers overlapping requests with Status 13: with
// the default limit, 20 runs in a row all succeed with every message once.
void TestBackupPolite::racingServerRunsSucceedEveryTime() {
    TestAccount mail;
    mail.addFolder("Inbox", 8);
    mail.addFolder("Sent Items", 4);
    mail.addFolder("Drafts", 2);
    mail.addFolder("Archive", 6);
    localserver::options options = mail.options();
    options.race_concurrent_requests = true;
    localserver::server server(options);
    server.start();
    for (int round = 0; round < 20; ++round) {
        QTemporaryDir destination;
        const Result result =
            run(account(server, destination.path()) << QStringLiteral("--jobs") << "2");
        QVERIFY2(result.code == 0,
                 qPrintable(QStringLiteral("run %1: %2").arg(round).arg(QString(result.err))));
        verifyAll(mail, destination.path());
    }
}

// A service that refuses every 7th command with 503 and Retry-After: the whole account is
// downloaded, every message once, no request reaches it before the pause it asked for is over,
// and -v says that it asked to wait.
void TestBackupPolite::throttledServerDownloadsEverythingWithNoRequestEarly_data() {
    QTest::addColumn<QString>("jobs");
    QTest::newRow("one request at a time") << QStringLiteral("1");
    QTest::newRow("two at a time") << QStringLiteral("2");
}

void TestBackupPolite::throttledServerDownloadsEverythingWithNoRequestEarly() {
    QFETCH(QString, jobs);
    TestAccount mail;
    mail.addFolder("Inbox", 30);
    mail.addFolder("Sent Items", 5);
    mail.addFolder("Archive", 9);
    localserver::options options = mail.options();
    options.throttling.every_nth = 7;
    options.throttling.retry_after = "1";
    localserver::server server(options);
    server.start();
    QTemporaryDir destination;
    const Result result = run(account(server, destination.path())
                              << QStringLiteral("-v") << QStringLiteral("--jobs") << jobs);
    QVERIFY2(result.code == 0, result.err.constData());
    QVERIFY2(!result.err.contains("connection"), result.err.constData());
    QVERIFY2(result.err.contains("Server asked to wait 1 s"), result.err.constData());
    verifyAll(mail, destination.path());

    // With one request at a time, every request the server sees after a refusal was sent after
    // the client had the refusal: none may come before the pause is over. (With two, the other
    // one may already be on its way.)
    const std::vector<localserver::recorded_request> requests = server.requests();
    int refused = 0;
    for (const localserver::recorded_request& no : requests) {
        if (no.http_status != 503)
            continue;
        ++refused;
        if (jobs != QLatin1String("1"))
            continue;
        for (const localserver::recorded_request& r : requests)
            if (r.received > no.answered)
                QVERIFY2(r.received - no.answered >= std::chrono::milliseconds(1000),
                         r.command.c_str());
    }
    QVERIFY(refused >= 1);
}

// A server that answers the first Sync of a folder after its priming with nothing: the folder's
// mail comes in the same run.
void TestBackupPolite::emptyFirstSyncDownloadsInTheSameRun() {
    TestAccount mail;
    mail.addFolder("Inbox", 4);
    mail.addFolder("Empty", 0);
    mail.addFolder("Notes", 3);
    localserver::options options = mail.options();
    options.empty_first_sync = true;
    localserver::server server(options);
    server.start();
    QTemporaryDir destination;
    const Result result = run(account(server, destination.path()));
    QVERIFY2(result.code == 0, result.err.constData());
    QVERIFY2(result.out.contains("7 new messages"), result.out.constData());
    verifyAll(mail, destination.path());
}

void TestBackupPolite::jobsOption_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("code");
    QTest::newRow("one") << QStringLiteral("1") << 0;
    QTest::newRow("most") << QStringLiteral("64") << 0;
    QTest::newRow("zero") << QStringLiteral("0") << 2;
    QTest::newRow("too many") << QStringLiteral("65") << 2;
    QTest::newRow("negative") << QStringLiteral("-3") << 2;
    QTest::newRow("not a number") << QStringLiteral("many") << 2;
    QTest::newRow("empty") << QString() << 2;
}

// --jobs takes 1 to 64; anything else is a usage error before anything is asked.
void TestBackupPolite::jobsOption() {
    QFETCH(QString, value);
    QFETCH(int, code);
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    mail.addFolder("Notes", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    const Result result =
        run(account(server, destination.path()) << QStringLiteral("--jobs") << value);
    QCOMPARE(result.code, code);
    if (code == 2) {
        QVERIFY2(result.err.contains("--jobs"), result.err.constData());
        QCOMPARE(server.request_count(), std::size_t(0));
    } else {
        verifyAll(mail, destination.path());
    }
}

void TestBackupPolite::progressLineShowsWaitsAndQueuedFolders_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("line");
    QTest::newRow("waiting for a place")
        << QString() << QStringLiteral("waiting") << QStringLiteral("Inbox 0/12 0 bytes waiting");
    QTest::newRow("server's pause")
        << QString() << QStringLiteral("Server asked to wait 30 s")
        << QStringLiteral("Inbox 0/12 0 bytes Server asked to wait 30 s");
    QTest::newRow("ended") << QStringLiteral("no new messages")
                           << QStringLiteral("Server asked to wait 30 s")
                           << QStringLiteral("Inbox 0/12 0 bytes no new messages");
}

void TestBackupPolite::progressLineShowsWaitsAndQueuedFolders() {
    QFETCH(QString, state);
    QFETCH(QString, note);
    QFETCH(QString, line);
    TerminalProgress::Folder folder;
    folder.name = QStringLiteral("Inbox");
    folder.expected = 12;
    folder.state = state;
    folder.note = note;
    QCOMPARE(TerminalProgress::line(folder, 25.0), line);
}

QTEST_GUILESS_MAIN(TestBackupPolite)
#include "tst_backup_polite.moc"
