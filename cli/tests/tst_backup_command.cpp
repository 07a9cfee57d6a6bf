// SPDX-License-Identifier: GPL-3.0-or-later
// The command as a user runs it: the built program, started as a process against a local
// ActiveSync server on 127.0.0.1.

#include "destinationlock.h"
#include "mboxsink.h"
#include "refreshtokenstore.h"
#include "testing/engine_accountfixture.h"
#include "testing/engine_testsupport.h"

#include <eas/codec.hpp>
#include <eas/initialize.hpp>
#include <localserver/certificate.hpp>
#include <localserver/hostile_answers.hpp>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace engine;

using namespace enginetest;

namespace {

// What one finished run left behind, filled by finish(). The three values are read only after the
// process has ended, so a test can compare both streams and the exit status of the same run
// without any timing between them.
struct Result {
    // Stays -1 for a run that did not exit by itself, such as a crash or a kill after a timeout. A
    // real exit status is between 0 and 255, so -1 cannot match one that a test expects.
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// How a run is started: extra environment and what goes to its standard input.
struct Launch {
    // Applied last in start(), so an entry here replaces the inherited value and also the default
    // password. exitCodes() relies on that when it sets a wrong QUILLMERE_PASSWORD.
    QMap<QString, QString> environment;
    // Written once right after the start, then the channel is closed. Left empty, the program
    // finds the end of its input at once.
    QByteArray input;
    // Set to false where the password must come from somewhere else or be absent. start() takes an
    // inherited QUILLMERE_PASSWORD out in either case, so false really means that none is set,
    // unless the map above adds one.
    bool passwordInEnvironment = true;
};

// Sends a signal to the command, never to anything else.
void signalProcess(QProcess* process, int signal) {
    // processId() is 0 when no process runs, and kill(0, signal) would reach the whole process
    // group, this test included. The check therefore has to stand before the kill. When it fails,
    // it leaves only this helper, not the test that called it.
    const qint64 pid = process->processId();
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), signal);
}

// Counts the "From " separator lines of an mbox file. A separator after the first is found by the
// line feed before it; the first one has none, so startsWith() adds it. With "From a\n\nx\n\nFrom
// b\n\ny\n" that is 1 + 1 = 2. A body line that begins with an unquoted "From " would be counted
// as well.
int countMessages(const QByteArray& mailbox) {
    if (mailbox.isEmpty())
        return 0;
    return int(mailbox.count("\nFrom ")) + (mailbox.startsWith("From ") ? 1 : 0);
}

} // namespace

// Qt Test calls the private slots in the order they are declared, initTestCase() first, and runs a
// slot once for each row of its _data() partner. A test typically builds a TestAccount, serves it
// from a localserver inside this process, runs the program as a child against it, and then
// compares exit status, output, mailbox files and recorded requests. The isolated settings are
// shared by the slots, so values that one test writes there are still present in the next.
class TestBackupCommand : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void helpAndVersionNeedNothing();
    void runsResumeAndAppendOnlyWhatIsNew();
    void folderOptionPicksFolders();
    void listFoldersShowsEstimates();
    void hostileFolderNamesReachNoTerminal();
    void folderChosenByPathOrId();
    void unreadableMessageIsNamedAndSkipped();
    void restartDownloadsEverythingAgain();
    void adoptedMailboxCountsOnlyWhatIsAdded();
    void anotherAccountsDestinationIsRefused();
    void hostileDestination_data();
    void hostileDestination();
    void passwordSources_data();
    void passwordSources();
    void exitCodes_data();
    void exitCodes();
    void someFolderFailing();
    void folderFailureReasons_data();
    void folderFailureReasons();
    void verboseLogsRequestsWithoutSecrets();
    void interruptedRunResumes();
    void secondInterruptStopsAtOnce();
    void destinationLockKeepsRunsApart();
    void serverIsFoundByAutodiscover();
    void wizardBackupIsContinued();
    void deviceCodeSignIn_data();
    void deviceCodeSignIn();
    void rememberedSignInIsUsedAndReplaced();
    void provisioningServers_data();
    void provisioningServers();
    void protocolOptionCapsTheVersion();
    void movedAccountIsAskedAtItsNewAddressNextTime();
    void versionIsChosenAgainWhenTheServerChanges();
    void remoteWipeStopsTheRunAndDeletesNothing();
    void deviceRefusals_data();
    void deviceRefusals();
    void hostileOrRefusingMicrosoftSignIn_data();
    void hostileOrRefusingMicrosoftSignIn();
    void nestedJsonFromARefreshMidRunFailsCleanly();
    void wrongClientIdIsNotCalledADeclinedCode();
    void passwordFromTheSecretStore();
    void configuredMicrosoftAccountWithoutTerminalAsksNoCode();

private:
    QProcess* start(const QStringList& arguments, const Launch& launch = Launch());
    Result finish(QProcess* process, int timeoutMs = 120000);
    Result run(const QStringList& arguments, const Launch& launch = Launch());
    QStringList account(const localserver::server& server, const QString& destination) const;
    static QJsonObject folderEntry(const QByteArray& json, const QString& name);
    static void pointMicrosoftSignInAt(const localserver::server& server);

    // Path of the built program. It is set once in initTestCase() and used by each start().
    QString program;
    // Handed to isolateSettings(). As a member it lives as long as the test object, so the
    // isolated settings stay in place across all slots.
    std::unique_ptr<QTemporaryDir> settings;
};

// When a check in this slot fails, Qt Test runs none of the other tests, so a missing program
// gives one clear message instead of a failure in each of them.
void TestBackupCommand::initTestCase() {
    // Has to come before anything that uses QSettings: pointMicrosoftSignInAt() writes sign-in
    // addresses, and these must not land in the settings of the person who runs the tests.
    isolateSettings(settings);
    eas::initialize();
    program = qEnvironmentVariable("QUILLMERE_BACKUP_BINARY");
    // An unset variable gives an empty path, which is not executable, so this one check covers a
    // missing variable as well as a wrong one.
    QVERIFY2(QFileInfo(program).isExecutable(), "QUILLMERE_BACKUP_BINARY is not set");
}

// Starts the program and returns while it still runs, so that a test can send signals, look at
// locks or change the server in the meantime. The caller hands the process to finish(), which
// collects the output and disposes of it; until then the test object is its parent.
QProcess* TestBackupCommand::start(const QStringList& arguments, const Launch& launch) {
    auto* process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without the two display variables the run does not depend on whether the tests are started
    // from a desktop session or from a build machine.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A password set in the shell of whoever runs the tests would let the runs succeed that are
    // meant to have none. It is removed first and only put back on request.
    environment.remove(QStringLiteral("QUILLMERE_PASSWORD"));
    if (launch.passwordInEnvironment)
        environment.insert(QStringLiteral("QUILLMERE_PASSWORD"), QString::fromLatin1(testPassword));
    // These entries go in after the default password, because insert() replaces an existing value
    // and the test's own choice has to win.
    for (auto it = launch.environment.begin(); it != launch.environment.end(); ++it)
        environment.insert(it.key(), it.value());
    process->setProcessEnvironment(environment);
    process->start(program, arguments);
    if (!process->waitForStarted())
        return process;
    if (!launch.input.isEmpty())
        process->write(launch.input);
    // The channel closes only once the pending input is written, so nothing from launch.input is
    // lost. Without the close, a program that reads its standard input to the end would wait until
    // finish() kills it.
    process->closeWriteChannel();
    return process;
}

// Waits for the process and turns it into a Result. A run that hangs longer than timeoutMs is
// killed and shows up as code -1, so it fails the caller's comparison instead of blocking the
// whole suite. The process must not be used after this call.
Result TestBackupCommand::finish(QProcess* process, int timeoutMs) {
    Result result;
    if (!process->waitForFinished(timeoutMs)) {
        process->kill();
        // The second wait lets QProcess notice the kill, so that the exit status and the output
        // read below are final.
        process->waitForFinished();
    }
    // exitCode() has no meaning after a crash or a kill, so -1 is reported for those.
    result.code = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    // Deleted later, by the event loop, and not on the spot, since the object may still have
    // events of its own waiting.
    process->deleteLater();
    return result;
}

// For tests that have nothing to do while the program works: start() and finish() in one call,
// with the default limit of two minutes.
Result TestBackupCommand::run(const QStringList& arguments, const Launch& launch) {
    return finish(start(arguments, launch));
}

// Builds the arguments that name the test account. exitCodes() depends on their order: it replaces
// the server address at index 3 and drops or rewrites the last one, the destination. A new
// argument must not move either of them.
QStringList TestBackupCommand::account(const localserver::server& server,
                                       const QString& destination) const {
    QStringList arguments{QStringLiteral("--user"), QString::fromLatin1(testUser),
                          QStringLiteral("--server"), QString::fromStdString(server.base_url())};
    // An empty destination is left out altogether, since an empty string would still reach the
    // program as an argument. The --list-folders tests call it that way.
    if (!destination.isEmpty())
        arguments << destination;
    return arguments;
}

// Returns the first folder of the JSON summary with exactly this name. Text that is not JSON, or a
// name that is not listed, gives an empty object, whose values read as 0 or as an empty string.
QJsonObject TestBackupCommand::folderEntry(const QByteArray& json, const QString& name) {
    const QJsonArray folders = QJsonDocument::fromJson(json).object().value("folders").toArray();
    for (const QJsonValue& folder : folders)
        if (folder.toObject().value("name").toString() == name)
            return folder.toObject();
    return QJsonObject();
}

// The Microsoft 365 sign-in of this installation, pointed at the local server.
void TestBackupCommand::pointMicrosoftSignInAt(const localserver::server& server) {
    // This local object hides the member of the same name. QSettings writes its values out when it
    // is destroyed at the end of the function, so the program, a separate process started
    // afterwards, can read them. Call this after the server has started, because the addresses
    // contain its port.
    QSettings settings;
    // The id that this server accepts. wrongClientIdIsNotCalledADeclinedCode() replaces it for one
    // run and then calls this function again to put it back.
    settings.setValue("oauth.clientid", QString::fromStdString(server.settings().oauth_client_id));
    settings.setValue("oauth.work.devicecode",
                      QString::fromStdString(server.oauth_device_authorization_url()));
    settings.setValue("oauth.work.token", QString::fromStdString(server.oauth_token_url()));
    settings.setValue("activesync.work.url", QString::fromStdString(server.endpoint_url()));
}

// No server, account or destination exists here, so the first two runs can succeed only if the
// program answers these options before it asks for any of them.
void TestBackupCommand::helpAndVersionNeedNothing() {
    const Result help = run({QStringLiteral("--help")});
    QCOMPARE(help.code, 0);
    QVERIFY(help.out.contains("Usage: quillmere-backup [options] -u ADDRESS DESTINATION"));
    for (const char* option : {"--classes LIST", "--config FILE", "--all", "--shard I/N",
                               "--password-keyring", "-v, --verbose", "--list-folders"})
        QVERIFY2(help.out.contains(option), option);
    QVERIFY(help.out.contains("--password-file FILE"));
    // The space at the end matters: "--password-file" and "--password-keyring" do not match it.
    // What must be absent is an option that takes the password itself, since command lines can be
    // seen by other users in the process list.
    QVERIFY(!help.out.contains("--password "));
    const Result version = run({QStringLiteral("--version")});
    QCOMPARE(version.code, 0);
    QVERIFY(version.out.startsWith("quillmere-backup "));
    const Result wrong = run({QStringLiteral("--password"), QStringLiteral("x")});
    // Exit code 2 stands for a wrong use of the command throughout these tests.
    QCOMPARE(wrong.code, 2);
    QVERIFY(wrong.err.contains("--help"));
}

// Three runs into one destination: a first download, one with a single new message, and one with
// nothing new. Each step keeps the file contents of the step before and compares against them, so
// the order of the runs is part of the test.
void TestBackupCommand::runsResumeAndAppendOnlyWhatIsNew() {
    TestAccount mail;
    mail.addFolder("Inbox", 5);
    mail.addFolder("Sent Items", 3);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    const QString inbox = destination.filePath("Inbox.mbox");
    const QString sent = destination.filePath("Sent Items.mbox");

    // The first run: every message, and (with no terminal) one summary line only.
    Result first = run(account(server, destination.path()));
    QCOMPARE(first.code, 0);
    QCOMPARE(first.err, QByteArray());
    // One line feed in the whole output means one line. The 8 messages checked next are the 5 of
    // Inbox and the 3 of Sent Items.
    QCOMPARE(first.out.count('\n'), 1);
    QVERIFY2(first.out.contains("8 new messages"), first.out.constData());
    const QByteArray inboxBefore = readAll(inbox);
    const QByteArray sentBefore = readAll(sent);
    QCOMPARE(countMessages(inboxBefore), 5);
    QCOMPARE(countMessages(sentBefore), 3);

    // New mail: only that mail is appended; the rest stays as it was, byte for byte.
    mail.addMessage(server, 0);
    // The server goes on recording across runs, so the list is emptied to make the checks below
    // see the second run alone.
    server.clear_requests();
    Result second = run(account(server, destination.path()) << QStringLiteral("--json"));
    QCOMPARE(second.code, 0);
    const QByteArray inboxAfter = readAll(inbox);
    // The old contents must be a prefix of the new ones, which rules out any rewrite of the saved
    // mail. What follows that prefix is exactly what this run added.
    QVERIFY(inboxAfter.startsWith(inboxBefore));
    QCOMPARE(countMessages(inboxAfter), 6);
    QVERIFY(inboxAfter.mid(inboxBefore.size()).contains("Message 6 of Inbox"));
    QCOMPARE(readAll(sent), sentBefore);
    const QJsonObject inboxEntry = folderEntry(second.out, "Inbox");
    QCOMPARE(inboxEntry.value("new_messages").toInt(), 1);
    // The reported bytes are the growth of the file on disk, separator lines included, and not the
    // size of the message as the server holds it.
    QCOMPARE(inboxEntry.value("bytes").toInt(), int(inboxAfter.size() - inboxBefore.size()));
    QCOMPARE(inboxEntry.value("status").toString(), QStringLiteral("complete"));
    QCOMPARE(inboxEntry.value("file").toString(), inbox);
    QCOMPARE(folderEntry(second.out, "Sent Items").value("new_messages").toInt(), 0);
    // Resumed from the saved keys with the saved device: no folder started over.
    for (const localserver::recorded_request& request : server.requests()) {
        // In ActiveSync a client sends SyncKey 0 to start a folder from nothing. Finding it here
        // would mean that the saved key was lost or not used.
        if (request.command == "Sync")
            QVERIFY2(request.xml.find("<SyncKey>0</SyncKey>") == std::string::npos,
                     request.xml.c_str());
    }

    // Nothing new: nothing fetched, no byte changed.
    const QByteArray inboxNow = readAll(inbox);
    const QFileInfo inboxInfo(inbox);
    // The time stamp catches a case that comparing the contents cannot: a file written again with
    // the same bytes.
    const QDateTime modified = inboxInfo.lastModified();
    // Device ids seen in the second run, gathered before clear_requests() drops that run's
    // requests; those of the third run are added further down. Requests without a DeviceId are
    // passed over.
    std::set<std::string> devices;
    for (const localserver::recorded_request& request : server.requests())
        if (!request.query_value("DeviceId").empty())
            devices.insert(request.query_value("DeviceId"));
    server.clear_requests();
    Result third = run(account(server, destination.path()) << QStringLiteral("--json"));
    QCOMPARE(third.code, 0);
    QCOMPARE(readAll(inbox), inboxNow);
    QCOMPARE(readAll(sent), sentBefore);
    QCOMPARE(QFileInfo(inbox).lastModified(), modified);
    QCOMPARE(folderEntry(third.out, "Inbox").value("new_messages").toInt(), 0);
    QCOMPARE(folderEntry(third.out, "Inbox").value("bytes").toInt(), 0);
    // ItemOperations is the command that fetches message contents, so a run without new mail has
    // no reason to send it.
    for (const localserver::recorded_request& request : server.requests())
        QVERIFY(request.command != "ItemOperations");

    // Both later runs used one device id, the one the state beside the mail names.
    for (const localserver::recorded_request& request : server.requests())
        if (!request.query_value("DeviceId").empty())
            devices.insert(request.query_value("DeviceId"));
    // Exactly one: two would mean that the runs posed as different devices, and zero that no
    // request carried an id at all.
    QCOMPARE(devices.size(), std::size_t(1));
}

// The first run picks two of three folders, once with the short and once with the long form of the
// option. The second names one folder that exists and one that does not.
void TestBackupCommand::folderOptionPicksFolders() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    mail.addFolder("Sent Items", 2);
    mail.addFolder("Archive", 1);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;

    Result picked = run(account(server, destination.path()) << "-f"
                                                            << "Sent Items"
                                                            << "--folder"
                                                            << "Archive"
                                                            << "--json");
    QCOMPARE(picked.code, 0);
    QVERIFY(!QFileInfo::exists(destination.filePath("Inbox.mbox")));
    QCOMPARE(countMessages(readAll(destination.filePath("Sent Items.mbox"))), 2);
    QCOMPARE(countMessages(readAll(destination.filePath("Archive.mbox"))), 1);
    const QJsonArray folders =
        QJsonDocument::fromJson(picked.out).object().value("folders").toArray();
    // The summary holds only the picked folders; Inbox is not listed there as skipped or empty.
    QCOMPARE(folders.size(), 2);

    // A name the account does not have: a usage error that lists the names, nothing written.
    QTemporaryDir other;
    Result unknown = run(account(server, other.path()) << "-f"
                                                       << "Inbox"
                                                       << "-f"
                                                       << "Outbox");
    // The whole run is refused because of the one unknown name. Inbox, which does exist, must not
    // be saved first, as the last check of this test shows.
    QCOMPARE(unknown.code, 2);
    QVERIFY2(unknown.err.contains("\"Outbox\""), unknown.err.constData());
    // The names appear in the order in which the account lists its folders, not sorted and not in
    // the order asked for.
    QVERIFY(unknown.err.contains("\"Inbox\", \"Sent Items\", \"Archive\""));
    QVERIFY(!QFileInfo::exists(other.filePath("Inbox.mbox")));
}

// The list is asked for twice, without and with a destination. The estimate changes its meaning in
// between: first the whole folder, then only what is missing from that destination.
void TestBackupCommand::listFoldersShowsEstimates() {
    TestAccount mail;
    mail.addFolder("Inbox", 4);
    mail.addFolder("Sent Items", 2);
    localserver::server server(mail.options());
    server.start();

    Result listed = run(account(server, QString()) << "--list-folders");
    QCOMPARE(listed.code, 0);
    const QStringList lines = QString::fromUtf8(listed.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QStringLiteral("NAME\tPARENT\tTYPE\tESTIMATE\tID"));
    // The fields are separated by tabs. Two tabs in a row are the empty parent of a top-level
    // folder, the 4 is the estimate and the last 1 the folder's id.
    QCOMPARE(lines.value(1), QStringLiteral("Inbox\t\tmail\t4\t1"));
    QCOMPARE(lines.value(2), QStringLiteral("Sent Items\t\tmail\t2\t2"));

    // With a destination: what a run into it would fetch.
    QTemporaryDir destination;
    // Only Inbox is saved, so that the next list shows both cases: a folder with a saved state,
    // and Sent Items, which still counts in full.
    QCOMPARE(run(account(server, destination.path()) << "-f"
                                                     << "Inbox")
                 .code,
             0);
    // Inbox now has 5 messages of which 4 are saved, so its estimate has to be 1.
    mail.addMessage(server, 0);
    Result after = run(account(server, destination.path()) << "--list-folders");
    QCOMPARE(after.code, 0);
    QVERIFY2(after.out.contains("Inbox\t\tmail\t1\t1\n"), after.out.constData());
    QVERIFY(after.out.contains("Sent Items\t\tmail\t2\t2\n"));
    // Listing wrote nothing.
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 4);
}

namespace {

// An account whose folder names a hostile server chose, with a tree of folders:
//     id  parent  name
//     1   0       Inbox
//     2   0       ESC ] 0;pwned BEL   (sets a terminal's window title)
//     3   0       ESC [2J             (clears the screen)
//     4   0       Projects
//     5   4       Archive
//     6   0       (empty)
//     7   0       Dup ^A              two names that show the same
//     8   0       Dup ^B
//     9   0       Twin                two folders of one path
//     10  0       Twin
//     11  0       Archive
struct HostileAccount {
    TestAccount mail;
    // Pairs of parent id and name. A folder's id is its position plus one, so {"4", "Archive"} at
    // position 4 is folder 5 inside folder 4, Projects. Parent "0" is the top level. Tests refer
    // to these ids, so new entries belong at the end.
    const std::vector<std::pair<std::string, std::string>> tree{
        {"0", "Inbox"},    {"0", "\x1b]0;pwned\x07"}, {"0", "\x1b[2J"},
        {"0", "Projects"}, {"4", "Archive"},          {"0", ""},
        {"0", "Dup\x01"},  {"0", "Dup\x02"},          {"0", "Twin"},
        {"0", "Twin"},     {"0", "Archive"}};

    // Creates the folders under plain names first, which gives them their messages, and then
    // writes folders.txt with the hostile names and the tree. That file has to be written last, so
    // that its text is the one that remains.
    HostileAccount() {
        // The folders get 1, 2, 3, 1, 2, 3 messages and so on. Folder 6 has i = 5, and 5 % 3 + 1 =
        // 3, which is the estimate expected for it in the folder list.
        for (std::size_t i = 0; i < tree.size(); ++i)
            mail.addFolder("Folder " + std::to_string(i + 1), int(i % 3) + 1);
        QByteArray manifest;
        for (std::size_t i = 0; i < tree.size(); ++i) {
            const std::string id = std::to_string(i + 1);
            // One line for each folder, with tabs between the fields. For i = 4 the fields are 5,
            // 4, 12, f5 and Archive.
            manifest +=
                QByteArray::fromStdString(id + "\t" + tree[i].first + "\t" + (i == 0 ? "2" : "12") +
                                          "\tf" + id + "\t" + tree[i].second + "\n");
        }
        writeFile(mail.root.path() + QStringLiteral("/folders.txt"), manifest);
    }
};

// Nothing a terminal would take as a command: no C0 control but line feed and tab, no DEL, no
// C1 control (as UTF-8), no bidirectional override.
bool harmless(const QByteArray& output) {
    for (char c : output) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a value
        // below 0x20. The cast keeps ordinary accented letters from being reported as controls.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f)
            return false;
    }
    // C1 controls have to be looked for in the decoded text. In UTF-8 the byte 0x9B is part of the
    // control U+009B (C2 9B), but also of the letter U+00DB (C3 9B), so the byte alone proves
    // nothing.
    const QString text = QString::fromUtf8(output);
    for (QChar c : text)
        if ((c.unicode() >= 0x80 && c.unicode() <= 0x9f) ||
            (c.unicode() >= 0x202a && c.unicode() <= 0x202e) ||
            (c.unicode() >= 0x2066 && c.unicode() <= 0x2069))
            return false;
    return true;
}

} // namespace

// Sends the hostile names through each place that prints them: the folder table, the usage error,
// the verbose log, the JSON summary and the error line of a failed folder.
void TestBackupCommand::hostileFolderNamesReachNoTerminal() {
    // This variable hides the member function account(), which is why the calls below are written
    // with this->.
    HostileAccount account;
    localserver::server server(account.mail.options());
    server.start();
    // The replacement character, which is expected once for each control character. Folder 2 has
    // an ESC in front and a BEL at the end, so it shows one on either side of "]0;pwned".
    const QString r = QString(QChar(0xFFFD));

    // The table: every name with its controls replaced, one folder per line, parents by path.
    Result listed = run(this->account(server, QString()) << "--list-folders");
    QCOMPARE(listed.code, 0);
    QVERIFY2(harmless(listed.out) && harmless(listed.err), listed.out.constData());
    const QStringList lines = QString::fromUtf8(listed.out).split('\n', Qt::SkipEmptyParts);
    // The heading and 11 folders. A name that could break a line would change this number.
    QCOMPARE(lines.size(), 12);
    QCOMPARE(lines.value(0), QStringLiteral("NAME\tPARENT\tTYPE\tESTIMATE\tID"));
    QVERIFY(lines.contains(r + "]0;pwned" + r + "\t\tmail\t2\t2"));
    QVERIFY(lines.contains(r + "[2J\t\tmail\t3\t3"));
    // Folder 5 shows its parent by name, not by the id 4.
    QVERIFY(lines.contains("Archive\tProjects\tmail\t2\t5"));
    // Folder 6 has neither name nor parent, so its line begins with two tabs. Lines like this one
    // are still kept by SkipEmptyParts, which drops only those without any character.
    QVERIFY(lines.contains("\t\tmail\t3\t6"));
    QVERIFY(lines.contains("Dup" + r + "\t\tmail\t1\t7"));

    // The error that lists the account's folders, for a name it lacks that is hostile too.
    Result unknown = run(this->account(server, QTemporaryDir().path()) << "-f"
                                                                       << "\x1b[31mRed");
    QCOMPARE(unknown.code, 2);
    QVERIFY2(harmless(unknown.err), unknown.err.constData());
    QVERIFY2(unknown.err.contains(QString("no folder named \"" + r + "[31mRed\"").toUtf8()),
             unknown.err.constData());
    QVERIFY(unknown.err.contains(QString("\"" + r + "]0;pwned" + r + "\"").toUtf8()));
    // A nested folder is listed by its path, in the form that --folder accepts.
    QVERIFY(unknown.err.contains("\"Projects/Archive\""));
    // Names that show alike come with their ids.
    QVERIFY2(
        unknown.err.contains(QString("\"Dup" + r + "\" (id 7), \"Dup" + r + "\" (id 8)").toUtf8()),
        unknown.err.constData());
    QVERIFY(unknown.err.contains("\"Twin\" (id 9), \"Twin\" (id 10)"));

    // A whole run, verbose: progress summary and per-folder lines stay harmless, while the
    // JSON summary names each folder exactly (escaped as JSON).
    QTemporaryDir destination;
    Result all = run(this->account(server, destination.path()) << "-v"
                                                               << "--json");
    QCOMPARE(all.code, 0);
    QVERIFY2(harmless(all.err), all.err.constData());
    QVERIFY(all.out.contains("\\u001b]0;pwned\\u0007"));
    QVERIFY(!all.out.contains('\x1b'));
    const QJsonArray folders = QJsonDocument::fromJson(all.out).object().value("folders").toArray();
    // All folders are reported, those that share a name or show alike included.
    QCOMPARE(folders.size(), 11);
    QStringList names;
    for (const QJsonValue& folder : folders)
        names << folder.toObject().value("name").toString();
    QVERIFY(names.contains(QString::fromUtf8("\x1b]0;pwned\x07")));
    QVERIFY(names.contains(QString::fromUtf8("\x1b[2J")));
    QVERIFY(names.contains(QString::fromUtf8("Dup\x01")));
    // A null QString equals an empty one, so this finds the folder without a name.
    QVERIFY(names.contains(QString()));

    // A folder that fails is named harmlessly in its error line.
    server.inject("Sync", localserver::fault::sync_status(5).permanent());
    QTemporaryDir failing;
    Result failed = run(this->account(server, failing.path()) << "--folder-id"
                                                              << "2");
    QCOMPARE(failed.code, 1);
    QVERIFY2(harmless(failed.err), failed.err.constData());
    // The name is followed directly by a colon, the form in which error lines name their folder.
    // Both controls of folder 2 are replaced here too.
    QVERIFY2(failed.err.contains(QString(r + "]0;pwned" + r + ": ").toUtf8()),
             failed.err.constData());
}

// A table of ways to choose a folder, run against the account with equal, empty and nested names.
// Each case either saves exactly the named folders or is refused without saving one.
void TestBackupCommand::folderChosenByPathOrId() {
    HostileAccount account;
    localserver::server server(account.mail.options());
    server.start();
    // Despite its name this returns the folder names of the summary. They are sorted so that the
    // order in which the folders were downloaded does not matter.
    auto folderIds = [](const QByteArray& json) {
        QStringList names;
        for (const QJsonValue& folder :
             QJsonDocument::fromJson(json).object().value("folders").toArray())
            names << folder.toObject().value("name").toString();
        names.sort();
        return names;
    };
    const QString dup1 = QString::fromUtf8("Dup\x01");

    struct Case {
        // Shown when a check fails, since the cases share one test function and could not be told
        // apart otherwise.
        const char* what;
        QStringList arguments;
        int code;
        QStringList names;       // in the JSON summary, sorted
        QList<QByteArray> error; // each in the error output
    };
    // Folders 5 and 11 are both called Archive. The first is expected in the summary as "Archive"
    // and the second as "Archive (11)", even in a run that takes that folder alone. Naming folder
    // 5 by path and by id at once must list it a single time.
    const QList<Case> cases{
        {"a path", {"-f", "Projects/Archive"}, 0, {"Archive"}, {}},
        {"a top-level path over a name elsewhere", {"-f", "Archive"}, 0, {"Archive (11)"}, {}},
        {"an empty name by id", {"--folder-id", "6"}, 0, {""}, {}},
        {"one of two names that show the same", {"--folder-id", "7"}, 0, {dup1}, {}},
        {"a name with a control, exactly", {"-f", dup1}, 0, {dup1}, {}},
        {"path and id together, once each",
         {"-f", "Projects/Archive", "--folder-id", "5"},
         0,
         {"Archive"},
         {}},
        {"one path for two folders",
         {"-f", "Twin"},
         2,
         {},
         {"\"Twin\" names 2 folders: \"Twin\" (id 9), \"Twin\" (id 10); choose one with "
          "--folder-id ID"}},
        {"an id the account lacks",
         {"--folder-id", "99"},
         2,
         {},
         {"no folder with the id \"99\"", "--list-folders shows their ids"}},
    };
    for (const Case& c : cases) {
        // A new destination for each case, so that the check for leftover mailboxes sees only the
        // work of this one.
        QTemporaryDir destination;
        Result result = run(this->account(server, destination.path()) << c.arguments << "--json");
        QVERIFY2(result.code == c.code, c.what);
        QVERIFY2(harmless(result.err), c.what);
        for (const QByteArray& text : c.error)
            QVERIFY2(result.err.contains(text), qPrintable(c.what + QString(": ") + result.err));
        // A success is judged by the folders in the summary. For a refused choice there must be no
        // mailbox file at all.
        if (c.code == 0)
            QCOMPARE(folderIds(result.out), c.names);
        else
            QVERIFY2(QDir(destination.path()).entryList({"*.mbox"}, QDir::Files).isEmpty(), c.what);
    }
}

// Zero bytes in a message are kept; a message whose answer cannot be decoded is named and
// skipped while its folder completes, the run says so in its exit status, and the next run
// adds it.
void TestBackupCommand::unreadableMessageIsNamedAndSkipped() {
    TestAccount mail;
    mail.addFolder("Inbox", 7);
    mail.addFolder("Notes", 3);
    // A reference into the account, not a copy: verifyMailbox() below reads the same messages, so
    // it expects the changed text.
    std::string& odd = mail.folders[0].messages[3];
    // The length has to be given, because a string built from the literal alone would end at the
    // first zero byte. It is 5 for "zero ", 1 for the zero, 5 for "bytes", 1 for the second zero
    // and 2 for the line end, 14 in all.
    odd.insert(odd.find("Hello"), std::string("zero \0bytes\0\r\n", 14));
    // The same change goes into the message file in the account's folder, so that the message on
    // disk and the expected one stay equal. Index 3 is the fourth message, hence m00004.eml.
    writeFile(mail.root.path() + QStringLiteral("/f1/m00004.eml"), QByteArray::fromStdString(odd));
    localserver::options o = mail.options();
    o.ignore_mime_support = true; // every message is fetched
    localserver::server server(o);
    server.start();
    // Aimed at one message by its ServerId, which is made of the folder id, a colon and the file
    // name. The other messages are answered normally.
    server.inject("ItemOperations", localserver::fault::raw_body(localserver::hostile::entity(65))
                                        .for_item("2:m00002.eml")
                                        .permanent());
    QTemporaryDir destination;

    Result first = run(account(server, destination.path()) << "--json");
    // The run counts as partly failed although both folders are complete, so that a script notices
    // the missing message.
    QCOMPARE(first.code, 1);
    QVERIFY2(first.err.contains("Notes: the message \"Message 2 of Notes\" (ServerId "
                                "2:m00002.eml) could not be read and was skipped; the next run "
                                "tries it again"),
             first.err.constData());
    const QJsonObject notes = folderEntry(first.out, "Notes");
    QCOMPARE(notes.value("status").toString(), QStringLiteral("complete"));
    // 3 messages less the skipped one.
    QCOMPARE(notes.value("new_messages").toInt(), 2);
    const QJsonArray skipped = notes.value("skipped").toArray();
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped.at(0).toObject().value("subject").toString(),
             QStringLiteral("Message 2 of Notes"));
    QCOMPARE(skipped.at(0).toObject().value("server_id").toString(),
             QStringLiteral("2:m00002.eml"));
    QCOMPARE(folderEntry(first.out, "Inbox").value("skipped").toArray().size(), 0);
    verifyMailbox(destination.filePath("Inbox.mbox"), mail.folders[0].messages, 0, 7);

    // From here on the message can be read, so the second run shows whether the first one
    // remembered it.
    server.clear_faults();
    Result second = run(account(server, destination.path()) << "--json");
    QCOMPARE(second.code, 0);
    // The message is not new on the server, and the folder was already complete. It can arrive now
    // only because the first run left it marked for another try.
    QCOMPARE(folderEntry(second.out, "Notes").value("new_messages").toInt(), 1);
    QCOMPARE(folderEntry(second.out, "Inbox").value("new_messages").toInt(), 0);
    QCOMPARE(countMessages(readAll(destination.filePath("Notes.mbox"))), 3);
    QVERIFY(readAll(destination.filePath("Notes.mbox")).contains("Message 2 of Notes"));
}

void TestBackupCommand::restartDownloadsEverythingAgain() {
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    QCOMPARE(run(account(server, destination.path())).code, 0);
    // A message that is only in the backup (saved there by a mail reader) stays too.
    const QByteArray own =
        "From someone@example.test Mon Jan 01 00:00:00 2024\nMessage-ID: <own@example.test>\n"
        "Subject: only here\n\nkept\n\n";
    // The expected file is built here, from what the first run saved plus the extra message,
    // before the program sees the change. The same bytes must still be there after the restart.
    const QByteArray before = readAll(destination.filePath("Inbox.mbox")) + own;
    writeFile(destination.filePath("Inbox.mbox"), before);

    server.clear_requests();
    Result again = run(account(server, destination.path()) << "--restart"
                                                           << "--json");
    QCOMPARE(again.code, 0);
    // Everything was downloaded again, and nothing was saved twice or deleted.
    QCOMPARE(folderEntry(again.out, "Inbox").value("new_messages").toInt(), 0);
    // Equal bytes show three things at once: the 3 messages were not added a second time, the
    // foreign one was not removed, and nothing was put in a new order.
    QCOMPARE(readAll(destination.filePath("Inbox.mbox")), before);
    // The message the reader added is kept, and the user is told (without --verbose).
    QVERIFY2(again.err.contains("Inbox: warning: The mailbox was changed by another program"),
             again.err.constData());
    // The checks above would also pass if --restart were ignored. A request with SyncKey 0 is the
    // proof that the folder was really read from its beginning.
    bool fromTheStart = false;
    for (const localserver::recorded_request& request : server.requests())
        fromTheStart =
            fromTheStart || request.xml.find("<SyncKey>0</SyncKey>") != std::string::npos;
    QVERIFY(fromTheStart);
}

// A mailbox made elsewhere (here: the same messages, ending in one line end instead of an
// empty line) is adopted: the summary counts only what this run added, no message is saved
// twice, and the missing empty line comes before anything appended.
void TestBackupCommand::adoptedMailboxCountsOnlyWhatIsAdded() {
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    localserver::server server(mail.options());
    server.start();
    // This run only serves to produce a mailbox file; its destination is not used again.
    QTemporaryDir first;
    QCOMPARE(run(account(server, first.path())).code, 0);
    QByteArray existing = readAll(first.filePath("Inbox.mbox"));
    // Takes line feeds away until one is left, so "text\n\n" becomes "text\n". The file then lacks
    // the empty line that mbox puts in front of the next separator.
    while (existing.endsWith("\n\n"))
        existing.chop(1);

    QTemporaryDir destination;
    // Only the mailbox is carried over, not the state kept beside it. The run has to find out from
    // the file itself that the messages are already there.
    writeFile(destination.filePath("Inbox.mbox"), existing);
    Result adopted = run(account(server, destination.path()) << "--json");
    QCOMPARE(adopted.code, 0);
    QCOMPARE(folderEntry(adopted.out, "Inbox").value("new_messages").toInt(), 0);
    QCOMPARE(folderEntry(adopted.out, "Inbox").value("bytes").toInt(), 0);
    QCOMPARE(readAll(destination.filePath("Inbox.mbox")), existing);

    mail.addMessage(server, 0);
    Result next = run(account(server, destination.path()) << "--json");
    QCOMPARE(next.code, 0);
    QCOMPARE(folderEntry(next.out, "Inbox").value("new_messages").toInt(), 1);
    const QByteArray after = readAll(destination.filePath("Inbox.mbox"));
    // The existing text ends in one line feed. The "\n" in front of "From " is the second one and
    // makes up the missing empty line, and it is added only now that a message follows.
    QVERIFY(after.startsWith(existing + "\nFrom "));
    QCOMPARE(countMessages(after), 4);
}

// One destination, one account: a second account's run is refused with exit code 5 and the
// owner named; with --restart it takes the destination over and keeps the first one's mail.
void TestBackupCommand::anotherAccountsDestinationIsRefused() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    {
        // The same server under another user, so only the user tells the two accounts apart. The
        // block ends the life of the sink before the program works on the same files.
        LoginCredentials other = credentialsFor(server);
        other.user = "a@x";
        MboxSink store(destination.path(), other, "other-inbox", "Inbox");
        // The sink is driven by hand in its order of calls: prepare, begin a batch, append, commit
        // the batch, finish the commits. The "0" is the sync key to start from in a destination
        // with nothing saved, and an empty detail means that a step worked.
        QCOMPARE(store.prepare(true), QStringLiteral("0"));
        QCOMPARE(store.beginBatch().detail, QString());
        QCOMPARE(store
                     .appendMessage("a@x", "2024-01-01T00:00:00.000Z",
                                    "Message-ID: <a@x>\r\nSubject: a's\r\n\r\nmine\r\n", "1")
                     .detail,
                 QString());
        QCOMPARE(store.commitBatch(QStringLiteral("k")).detail, QString());
        QCOMPARE(store.finishCommits().detail, QString());
    }
    const QByteArray before = readAll(destination.filePath("Inbox.mbox"));

    server.clear_requests();
    const Result refused = run(account(server, destination.path()));
    QCOMPARE(refused.code, 5);
    QVERIFY2(refused.err.contains("This folder holds the backup of a@x; choose another folder "
                                  "or use --restart"),
             refused.err.constData());
    QCOMPARE(readAll(destination.filePath("Inbox.mbox")), before);
    // The owner is found in the destination itself, so the run is refused before the server hears
    // from it.
    QCOMPARE(server.request_count(), std::size_t(0));

    const Result takenOver = run(account(server, destination.path()) << "--restart");
    QCOMPARE(takenOver.code, 0);
    const QByteArray after = readAll(destination.filePath("Inbox.mbox"));
    QVERIFY(after.startsWith(before));
    // The one message of a@x and the 2 of this account.
    QCOMPARE(countMessages(after), 3);
    // From now on the destination is this account's.
    QCOMPARE(run(account(server, destination.path())).code, 0);
}

void TestBackupCommand::hostileDestination_data() {
    // Key for the branch in hostileDestination() that builds the trap; its last branch takes any
    // name it does not know.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QByteArray>("named"); // in the error line
    QTest::newRow("Inbox.mbox is a symlink to a file outside")
        << "mailbox-link" << QByteArray("Inbox.mbox");
    QTest::newRow(".quillmere is a symlink to a folder outside")
        << "state-link" << QByteArray(".quillmere");
    QTest::newRow("Inbox.mbox.lock is a FIFO") << "lock-fifo" << QByteArray("Inbox.mbox.lock");
    QTest::newRow("destination.lock is a FIFO")
        << "destination-fifo" << QByteArray("destination.lock");
}

// Symlinks and FIFOs where the backup's files belong: the run ends at once (no hang) with exit
// code 5 and an error naming the file, and nothing outside the destination is written.
void TestBackupCommand::hostileDestination() {
    QFETCH(QString, setup);
    QFETCH(QByteArray, named);
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    // Stands for a place that the run has no business with. It is compared at the end, both the
    // one file in it and the list of its entries.
    QTemporaryDir outside;
    const QString victim = outside.filePath("victim");
    writeFile(victim, "precious\n");
    const QString stateDir = destination.filePath(".quillmere");
    if (setup == QLatin1String("mailbox-link")) {
        QVERIFY(QFile::link(victim, destination.filePath("Inbox.mbox")));
    } else if (setup == QLatin1String("state-link")) {
        QVERIFY(QFile::link(outside.path(), stateDir));
    } else if (setup == QLatin1String("lock-fifo")) {
        writeFile(destination.filePath("Inbox.mbox"), QByteArray());
        // Opening a FIFO normally blocks until another process opens its other end. A run that did
        // so would hang, be killed by finish() and report -1 instead of 5.
        QCOMPARE(::mkfifo(QFile::encodeName(destination.filePath("Inbox.mbox.lock")), 0600), 0);
    } else {
        // The lock of the destination lies in .quillmere, so that folder has to exist before the
        // FIFO can be put into it.
        QVERIFY(QDir().mkpath(stateDir));
        QCOMPARE(::mkfifo(QFile::encodeName(stateDir + "/destination.lock"), 0600), 0);
    }
    const Result result = run(account(server, destination.path()));
    QCOMPARE(result.code, 5);
    QVERIFY2(result.err.contains(named), result.err.constData());
    QCOMPARE(readAll(victim), QByteArray("precious\n"));
    // Catches files created through a link under any name, hidden ones included, not only a change
    // to the victim.
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList() << QStringLiteral("victim"));
}

void TestBackupCommand::passwordSources_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("code");
    QTest::newRow("file") << "file" << testPassword << 0;
    QTest::newRow("standard input") << "stdin" << testPassword << 0;
    QTest::newRow("environment") << "environment" << testPassword << 0;
    // Exit code 3, a refused sign-in, because a password was found but the server did not take it.
    // The rows without any password end in 2, a usage error.
    QTest::newRow("wrong password in a file") << "file"
                                              << "not-it" << 3;
    QTest::newRow("empty standard input") << "stdin"
                                          << "" << 2;
    QTest::newRow("nowhere, no terminal") << "none"
                                          << "" << 2;
}

void TestBackupCommand::passwordSources() {
    QFETCH(QString, source);
    QFETCH(QString, password);
    QFETCH(int, code);
    TestAccount mail;
    mail.addFolder("Inbox", 1);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    QStringList arguments = account(server, destination.path());
    Launch launch;
    // Makes the source named in the row the only one. With the default password still set, each
    // row could succeed for the wrong reason.
    launch.passwordInEnvironment = false;
    if (source == "file") {
        // The file lies beside the destination and not in it, so the destination starts out empty.
        // For a folder called x the path is x/../x.password.
        const QString file =
            destination.filePath("../" + QFileInfo(destination.path()).fileName() + ".password");
        // The line end is not part of the password: the row with the right password has to sign in
        // although the file ends in one.
        writeFile(file, password.toUtf8() + "\n");
        arguments << "--password-file" << file;
    } else if (source == "stdin") {
        // For an empty password nothing is written, not even a line end, so the program meets the
        // end of its input straight away.
        launch.input = password.toUtf8() + (password.isEmpty() ? "" : "\n");
        arguments << "--password-file"
                  << "-";
    } else if (source == "environment") {
        launch.environment.insert("QUILLMERE_PASSWORD", password);
    }
    const Result result = run(arguments, launch);
    QCOMPARE(result.code, code);
    // The mailbox must exist exactly when the run succeeded, which checks both directions in one
    // comparison.
    QCOMPARE(QFileInfo::exists(destination.filePath("Inbox.mbox")), code == 0);
    // Every text contains the empty string, so the two checks below would fail for the rows
    // without a password.
    if (!password.isEmpty()) {
        QVERIFY(!result.out.contains(password.toUtf8()));
        QVERIFY(!result.err.contains(password.toUtf8()));
    }
    if (code != 0)
        QVERIFY(!result.err.isEmpty());
}

void TestBackupCommand::exitCodes_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // a part of it
    // The empty message is found in any output, so this row asks only for the exit code and the
    // saved mail.
    QTest::newRow("complete") << "complete" << 0 << "";
    QTest::newRow("usage") << "usage" << 2 << "DESTINATION";
    QTest::newRow("sign-in refused") << "refused" << 3 << "sign-in refused";
    QTest::newRow("nothing listens") << "unreachable" << 4 << "cannot be reached";
    QTest::newRow("no ActiveSync version in common") << "old server" << 4 << "needs one of";
    QTest::newRow("destination is a file") << "file destination" << 5 << "is not a folder";
    QTest::newRow("destination below a file") << "below a file" << 5 << "cannot be created";
    QTest::newRow("destination read-only") << "read-only destination" << 5 << "cannot be written";
}

// Builds one situation for each exit code. The arguments start out as a correct command line and
// the branches below change only what their situation needs.
void TestBackupCommand::exitCodes() {
    QFETCH(QString, situation);
    QFETCH(int, code);
    QFETCH(QString, message);
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::options o = mail.options();
    if (situation == "old server")
        o.protocol_versions = "2.5,12.0,12.1";
    localserver::server server(o);
    server.start();
    QTemporaryDir parent;
    // Not created here. The row "complete" thereby also shows that a run makes a missing
    // destination folder itself.
    QString destination = parent.filePath("backup");
    QStringList arguments = account(server, destination);
    Launch launch;
    if (situation == "usage") {
        arguments.removeLast();
    } else if (situation == "refused") {
        launch.environment.insert("QUILLMERE_PASSWORD", "wrong");
    } else if (situation == "unreachable") {
        // The system picks a free port for the probe. After close() nobody listens there, so a
        // connection to it is refused quickly instead of running into a timeout.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        // Index 3 is the value after --server in the list that account() returns.
        arguments[3] = QStringLiteral("http://127.0.0.1:%1").arg(port);
    } else if (situation == "file destination") {
        writeFile(destination, "not a folder");
    } else if (situation == "below a file") {
        writeFile(destination, "not a folder");
        arguments.last() = destination + "/inside";
    } else if (situation == "read-only destination") {
        // The superuser may write whatever the mode bits say, so the run would succeed and the row
        // would fail for no good reason.
        if (::geteuid() == 0)
            QSKIP("permissions do not stop the superuser");
        QVERIFY(QDir().mkpath(destination));
        // Reading and entering stay allowed and only writing is taken away, so the folder is
        // recognised as one and the write is what fails.
        QFile::setPermissions(destination, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    server.clear_requests();
    const Result result = run(arguments, launch);
    // Given back before the first check, because a failing check leaves the function at once and
    // the temporary folder still has to be removed.
    QFile::setPermissions(destination,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    if (code == 5)
        QCOMPARE(server.request_count(), std::size_t(0)); // checked before signing in
    // Read through the same path that was passed to the program.
    if (code == 0)
        QCOMPARE(countMessages(readAll(destination + "/Inbox.mbox")), 2);
}

void TestBackupCommand::someFolderFailing() {
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    mail.addFolder("Sent Items", 3);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    // The first folder's first Sync is refused; the other folder completes.
    server.inject("Sync", localserver::fault::sync_status(12));
    const Result result = run(account(server, destination.path()) << "--json");
    QCOMPARE(result.code, 1);
    const QJsonArray folders =
        QJsonDocument::fromJson(result.out).object().value("folders").toArray();
    QCOMPARE(folders.size(), 2);
    // The fault hits whichever folder is asked for first, so the loop makes no assumption about
    // its name and counts the failures instead. One failure and two folders leave exactly one
    // complete folder.
    int failed = 0;
    for (const QJsonValue& value : folders) {
        const QJsonObject folder = value.toObject();
        if (folder.value("status").toString() == "failed") {
            ++failed;
            QVERIFY(folder.value("error").toString().contains("status 12"));
            // The error output must name the same folder as the summary.
            QVERIFY(result.err.contains(folder.value("name").toString().toUtf8() + ": "));
        } else {
            QCOMPARE(folder.value("status").toString(), QStringLiteral("complete"));
            QCOMPARE(folder.value("new_messages").toInt(), 3);
        }
    }
    QCOMPARE(failed, 1);
    // The exit code is part of the summary too, and has to agree with the one that the process
    // returned.
    QCOMPARE(QJsonDocument::fromJson(result.out).object().value("exit_code").toInt(), 1);

    // The next run completes the failed folder.
    const Result again = run(account(server, destination.path()));
    // The fault was used up by the first run, so the second meets a working server. Each folder
    // ends with 3 messages, which shows that the complete one was not saved twice.
    QCOMPARE(again.code, 0);
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 3);
    QCOMPARE(countMessages(readAll(destination.filePath("Sent Items.mbox"))), 3);
}

// What ends a folder's download after the sign-in decides both the reason shown and the exit code.
void TestBackupCommand::folderFailureReasons_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder gone") << "status 8" << 1
                                 << "Inbox: the folder is no longer on the server";
    // A refused password ends in 3, the code for a refused sign-in, even though it happens in the
    // middle of a folder. In the same way the mailbox that cannot be written ends in 5.
    QTest::newRow("password no longer accepted")
        << "401" << 3 << "Inbox: the server no longer accepts the password";
    QTest::newRow("connection lost")
        << "closed" << 1 << "Inbox: the connection to the server was lost";
    QTest::newRow("mailbox cannot be written")
        << "mailbox is a folder" << 5 << "Inbox: the mailbox could not be written to";
    // A protocol status comes after the words, never alone.
    QTest::newRow("a Sync status")
        << "status 4" << 1
        << "Inbox: the server would not list this folder's items (Sync status 4)";
}

void TestBackupCommand::folderFailureReasons() {
    QFETCH(QString, situation);
    QFETCH(int, code);
    QFETCH(QString, reason);
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    // mid(7) is what follows "status ", so "status 8" gives 8. These faults touch only Sync, which
    // leaves the sign-in and the folder list working and puts the failure inside the folder's
    // download.
    if (situation.startsWith("status "))
        server.inject("Sync", localserver::fault::sync_status(situation.mid(7).toInt()));
    else if (situation == "401")
        server.inject("Sync", localserver::fault::http(401));
    else if (situation == "closed")
        server.inject("Sync", localserver::fault::close_mid_body());
    else
        QVERIFY(QDir().mkpath(destination.filePath("Inbox.mbox")));
    const Result result = run(account(server, destination.path()));
    QCOMPARE(result.code, code);
    QVERIFY2(result.err.contains(reason.toUtf8()), result.err.constData());
    QVERIFY2(!result.err.contains("returned status"), result.err.constData());
}

void TestBackupCommand::verboseLogsRequestsWithoutSecrets() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    // The log lines are expected on standard error, which keeps standard output free for the
    // summary.
    const Result verbose = run(account(server, destination.path()) << "-v");
    QCOMPARE(verbose.code, 0);
    QVERIFY2(verbose.err.contains("quillmere-backup: FolderSync -> 200 in "),
             verbose.err.constData());
    QVERIFY(verbose.err.contains("quillmere-backup: Sync -> 200 in "));
    QVERIFY(verbose.err.contains("quillmere-backup: OPTIONS -> 200 in "));
    QVERIFY(!verbose.err.contains(testPassword));
    // Base64 can be turned back by anyone, so the password in that form counts as shown as well.
    QVERIFY(!verbose.err.contains(QByteArray(testPassword).toBase64()));
    QVERIFY(!verbose.out.contains(testPassword));

    // With -q a successful run writes to neither stream. It goes into the same destination, so it
    // also covers a run that finds no new mail.
    const Result quiet = run(account(server, destination.path()) << "-q");
    QCOMPARE(quiet.code, 0);
    QCOMPARE(quiet.out, QByteArray());
    QCOMPARE(quiet.err, QByteArray());
}

// Interrupts a long download after its first save, then lets a fast server finish it. The file as
// it was after the interrupt is the reference for both the first summary and the second run.
void TestBackupCommand::interruptedRunResumes() {
    TestAccount mail;
    mail.addFolder("Inbox", 120, 2000);
    localserver::options o = mail.options();
    // Slow answers leave time for the signal to arrive before 120 messages are through.
    o.latency_ms = 150;
    localserver::server slow(o);
    slow.start();
    QTemporaryDir destination;
    const QString inbox = destination.filePath("Inbox.mbox");

    QProcess* process = start(account(slow, destination.path()) << "--json");
    // Stopped once the first batch is in the mailbox.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(inbox).size() > 0, 60000);
    signalProcess(process, SIGINT);
    const Result stopped = finish(process);
    // 128 plus the signal number, as shells report it: 130 for SIGINT, whose number is 2.
    QCOMPARE(stopped.code, 128 + SIGINT);
    const QJsonObject entry = folderEntry(stopped.out, "Inbox");
    QCOMPARE(entry.value("status").toString(), QStringLiteral("stopped"));
    const QByteArray partial = readAll(inbox);
    const int saved = countMessages(partial);
    // Makes sure that the test tested something: with 0 or 120 messages saved, the run was stopped
    // too early or not at all.
    QVERIFY2(saved > 0 && saved < 120, QByteArray::number(saved).constData());
    // The summary of a stopped run has to match the file. Mail that was fetched but not yet saved
    // must not be counted.
    QCOMPARE(entry.value("new_messages").toInt(), saved);
    QCOMPARE(entry.value("bytes").toInt(), int(partial.size()));

    // The next run goes on where the first stopped: all of it, each message once.
    slow.stop();
    o.latency_ms = 0;
    // The fast server takes over the port of the slow one, which was stopped first to free it. The
    // address stays the same, so the second run is for the same account and can use the saved
    // state.
    o.port = slow.port();
    localserver::server fast(o);
    fast.start();
    const Result resumed = run(account(fast, destination.path()) << "--json");
    QCOMPARE(resumed.code, 0);
    const QByteArray whole = readAll(inbox);
    QVERIFY(whole.startsWith(partial));
    QCOMPARE(countMessages(whole), 120);
    // If 50 messages were saved before the signal, this run has to report 70.
    QCOMPARE(folderEntry(resumed.out, "Inbox").value("new_messages").toInt(), 120 - saved);
    // The total alone would not notice one message lost and another saved twice. The words after
    // the number keep "Message 1" from also matching "Message 12".
    for (int n = 1; n <= 120; ++n)
        QCOMPARE(
            whole.count(QByteArray("Subject: Message ") + QByteArray::number(n) + " of Inbox\n"),
            qsizetype(1));
}

void TestBackupCommand::secondInterruptStopsAtOnce() {
    TestAccount mail;
    mail.addFolder("Inbox", 40, 2000);
    localserver::options o = mail.options();
    // With 3 seconds for an answer, an orderly stop would still be waiting for the server when the
    // second signal arrives.
    o.latency_ms = 3000;
    localserver::server slow(o);
    slow.start();
    QTemporaryDir destination;
    QProcess* process = start(account(slow, destination.path()));
    // Signed in (the folder list came), and a Sync is waiting for its slow answer.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const localserver::recorded_request& r : slow.requests())
                if (r.command == "Sync")
                    return true;
            return false;
        }(),
        60000);
    QElapsedTimer clock;
    clock.start();
    // Two signals in a row (of two kinds, which the system never merges into one): the
    // second one ends the process without waiting for the first one's orderly stop.
    signalProcess(process, SIGINT);
    // Sent without waiting for any reaction to the first.
    signalProcess(process, SIGTERM);
    // A shorter limit than usual: a run that ignored both signals would be killed after 20 seconds
    // and give -1.
    const Result stopped = finish(process, 20000);
    // Which of two pending signals is handled first is not certain, so the code may be 143 for
    // SIGTERM or 130 for SIGINT.
    QVERIFY2(stopped.code == 128 + SIGTERM || stopped.code == 128 + SIGINT,
             QByteArray::number(stopped.code).constData());
    QVERIFY(stopped.err.contains("stopped at once"));

    slow.stop();
    o.latency_ms = 0;
    o.port = slow.port();
    localserver::server fast(o);
    fast.start();
    // The abrupt end must leave a destination that the next run can use, with no lock in the way
    // and no message lost or doubled.
    QCOMPARE(run(account(fast, destination.path())).code, 0);
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 40);
}

void TestBackupCommand::destinationLockKeepsRunsApart() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    {
        // As the wizard holds it while it downloads.
        DestinationLock held;
        // Held by the test process itself. The program is another process, so this is a real
        // conflict between two of them.
        QCOMPARE(held.acquire(destination.path()), DestinationLock::Result::Acquired);
        const Result blocked = run(account(server, destination.path()));
        QCOMPARE(blocked.code, 5);
        QVERIFY2(blocked.err.contains("Another download into"), blocked.err.constData());
        // The message names the process that holds the lock, which here is this test.
        QVERIFY(blocked.err.contains(QByteArray::number(QCoreApplication::applicationPid())));
        QVERIFY(!QFileInfo::exists(destination.filePath("Inbox.mbox")));
        // The lock is taken before the sign-in, so a blocked run sends nothing.
        QCOMPARE(server.request_count(), std::size_t(0));
    }
    // The lock is given up when held is destroyed at the end of the block above, and the same
    // command now succeeds.
    QCOMPARE(run(account(server, destination.path())).code, 0);

    // And a run holds it against everyone else while it works.
    localserver::options o = mail.options();
    // Slow answers keep the program at work long enough to look at its lock from outside.
    o.latency_ms = 1000;
    localserver::server slow(o);
    slow.start();
    QTemporaryDir second;
    QProcess* process = start(account(slow, second.path()));
    // The lock file names its owner once the run holds it.
    QTRY_VERIFY_WITH_TIMEOUT(!readAll(DestinationLock::lockPath(second.path())).isEmpty(), 20000);
    DestinationLock other;
    QCOMPARE(other.acquire(second.path()), DestinationLock::Result::Busy);
    // Compared before finish(), because processId() is 0 once the process has ended.
    QCOMPARE(other.ownerPid(), qint64(process->processId()));
    QCOMPARE(finish(process).code, 0);
    // The same object tries again after the refusal, and gets the lock now that the run is over.
    QCOMPARE(other.acquire(second.path()), DestinationLock::Result::Acquired);
}

// The address of the server is left out, so the program has to find it from the user's mail
// domain. Real host names are led to local ports through environment variables, which keeps the
// certificate check working without any network.
void TestBackupCommand::serverIsFoundByAutodiscover() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    QTemporaryDir certificates;
    const std::string dir = certificates.path().toStdString();
    // One certificate for the mail domain, the mail host and a foreign host. The last is included
    // so that the refusal further down cannot come from a name missing in the certificate.
    localserver::write_self_signed_certificate(dir + "/c.pem", dir + "/k.pem",
                                               "quillmere.test,mail.quillmere.test,other.test");
    localserver::options o = mail.options();
    o.cert_file = dir + "/c.pem";
    o.key_file = dir + "/k.pem";
    // The address that Autodiscover hands out names another host than the one asked, so the
    // connection table needs an entry for each of them.
    o.autodiscover_url = "https://mail.quillmere.test/Microsoft-Server-ActiveSync";
    localserver::server server(o);
    server.start();
    QTemporaryDir destination;
    const QString port = QString::number(server.port());
    // Every other name (autodiscover.quillmere.test among them) leads to a closed port.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    // The host and port fields in front are empty, which makes this the entry for any other name.
    // It is appended after the entries that name a host.
    const QString nowhere = QStringLiteral(",::127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    Launch launch;
    launch.environment.insert("QUILLMERE_TEST_CONNECT_TO",
                              "quillmere.test:443:127.0.0.1:" + port +
                                  ",mail.quillmere.test:443:127.0.0.1:" + port + nowhere);
    // The certificate is signed by itself, so the program accepts it only when told to take it as
    // an authority.
    launch.environment.insert("QUILLMERE_TEST_CA_FILE", certificates.filePath("c.pem"));
    const Result found = run({"-u", testUser, destination.path()}, launch);
    QCOMPARE(found.code, 0);
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 2);
    bool askedAutodiscover = false;
    // Searched without its first letter, because the path may be written with a capital or a small
    // A.
    for (const localserver::recorded_request& request : server.requests())
        askedAutodiscover =
            askedAutodiscover || request.path.find("utodiscover") != std::string::npos;
    QVERIFY(askedAutodiscover);

    // The mapping never leads anywhere but this machine.
    launch.environment.insert("QUILLMERE_TEST_CONNECT_TO", "quillmere.test:443:192.0.2.1:443");
    const Result refused = run({"-u", testUser, destination.path()}, launch);
    QCOMPARE(refused.code, 2);
    QVERIFY(refused.err.contains("only point at this machine"));

    // A search that leads outside the domain, with no one to ask: the host is named, and the
    // password never goes there.
    localserver::options moved = o;
    // The domain itself answers, but sends the search on to a foreign host.
    moved.autodiscover_post_redirect = "https://other.test/autodiscover/autodiscover.xml";
    localserver::server domain(moved);
    domain.start();
    // This server runs with the settings that worked above, so it would accept the account. If
    // nothing arrives there, the program held back by its own decision.
    localserver::server other(o);
    other.start();
    launch.environment.insert("QUILLMERE_TEST_CONNECT_TO",
                              "quillmere.test:443:127.0.0.1:" + QString::number(domain.port()) +
                                  ",other.test:443:127.0.0.1:" + QString::number(other.port()) +
                                  nowhere);
    QTemporaryDir elsewhere;
    const Result withheld = run({"-u", testUser, elsewhere.path()}, launch);
    QCOMPARE(withheld.code, 4);
    QVERIFY2(withheld.err.contains("credentials not sent to other.test"), withheld.err.constData());
    QVERIFY2(withheld.err.contains("--server"), withheld.err.constData());
    // Not a single request, so not even one without a password was tried.
    QCOMPARE(other.request_count(), std::size_t(0));
}

void TestBackupCommand::wizardBackupIsContinued() {
    TestAccount mail;
    mail.addFolder("Inbox", 4);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    // The wizard's download: the engine's worker, under the wizard's own device id.
    const LoginCredentials wizard = credentialsFor(server);
    // Runs the engine inside the test, without the program, to make a backup in the state that the
    // wizard leaves.
    const RunReport made = runWorker(wizard, mail.folders[0], destination.path(), true);
    QVERIFY2(made.errors.isEmpty(), qPrintable(made.errors.join('\n')));
    const QByteArray before = readAll(destination.filePath("Inbox.mbox"));
    QCOMPARE(countMessages(before), 4);

    mail.addMessage(server, 0);
    // The wizard's own start from SyncKey 0 is among the recorded requests and would fail the loop
    // at the end.
    server.clear_requests();
    const Result continued = run(account(server, destination.path()) << "--json");
    QCOMPARE(continued.code, 0);
    QCOMPARE(folderEntry(continued.out, "Inbox").value("new_messages").toInt(), 1);
    const QByteArray after = readAll(destination.filePath("Inbox.mbox"));
    QVERIFY(after.startsWith(before));
    QCOMPARE(countMessages(after), 5);
    // Under the same device, from the wizard's saved key.
    for (const localserver::recorded_request& request : server.requests()) {
        // Requests without an ActiveSync command carry no device id to compare.
        if (request.command.empty())
            continue;
        // An ActiveSync server keeps its sync state for each device, so the wizard's saved key is
        // of use only under the wizard's device id.
        QCOMPARE(request.query_value("DeviceId"), wizard.deviceId);
        if (request.command == "Sync")
            QVERIFY(request.xml.find("<SyncKey>0</SyncKey>") == std::string::npos);
    }
}

void TestBackupCommand::deviceCodeSignIn_data() {
    QTest::addColumn<QString>("answer"); // what the user does on the other device
    QTest::addColumn<bool>("remember");
    QTest::addColumn<int>("code");
    QTest::newRow("approved") << "approve" << false << 0;
    QTest::newRow("approved, remember without a secret store") << "approve" << true << 0;
    QTest::newRow("declined") << "deny" << false << 3;
    // A sign-in service whose message would retitle and clear the terminal (its code is then
    // unknown to the token endpoint, so the sign-in fails).
    QTest::newRow("hostile message") << "hostile" << false << -1;
}

void TestBackupCommand::deviceCodeSignIn() {
    QFETCH(QString, answer);
    QFETCH(bool, remember);
    QFETCH(int, code);
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::options o = mail.options();
    // With Basic refused, a run can succeed only if it signs in with the token.
    o.accept_bearer = true;
    o.refuse_basic = true;
    // No pause between the polls, so the test does not have to sit through the usual seconds.
    o.device_authorization.interval_s = 0;
    // The first poll finds no decision yet, so the program has to ask at least twice before it
    // hears yes or no.
    if (answer == "approve")
        o.device_authorization.approve_at_poll = 2;
    else
        o.device_authorization.deny_at_poll = 2;
    if (answer == "hostile")
        o.device_authorization.raw_answer =
            "{\"device_code\":\"d\",\"user_code\":\"ABC\",\"verification_uri\":"
            "\"https://login.example.test/device\",\"expires_in\":60,\"interval\":1,"
            "\"message\":\"\\u001b]0;pwned\\u0007Open https://login.example.test/device "
            "\\u001b[2J\\u202eand enter ABC\"}";
    localserver::server server(o);
    server.start();
    pointMicrosoftSignInAt(server);
    QTemporaryDir destination;
    QStringList arguments{"-u", testUser, "--device-code", destination.path()};
    // Put in front, because the destination stands at the end of the list.
    if (remember)
        arguments.prepend("--remember");
    Launch launch;
    launch.passwordInEnvironment = false;
    // A machine without a desktop session: no secret store answers.
    launch.environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const Result result = run(arguments, launch);
    // -1 in the table stands for any exit code but 0. This row has checks of its own and returns
    // before the common ones, which expect the address of the local server.
    if (code < 0) {
        QVERIFY(result.code != 0);
        QVERIFY2(harmless(result.err), result.err.constData());
        const QString r(QChar(0xFFFD));
        // What is left of the message is shown, the override replaced.
        QVERIFY2(result.err.contains("]0;pwned"), result.err.constData());
        QVERIFY2(result.err.contains(("[2J" + r + "and enter ABC").toUtf8()),
                 result.err.constData());
        return;
    }
    QCOMPARE(result.code, code);
    // The user was told where to go.
    QVERIFY2(result.err.contains(QByteArray::fromStdString(server.oauth_device_verification_url())),
             result.err.constData());
    // A declined sign-in must leave no mailbox behind, not even an empty one.
    QCOMPARE(QFileInfo::exists(destination.filePath("Inbox.mbox")), code == 0);
    if (code == 0) {
        QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 2);
        // At least one request has to carry a token. The sign-in requests themselves have none, so
        // not each of them can be expected to.
        bool bearer = false;
        for (const localserver::recorded_request& request : server.requests())
            bearer = bearer || !request.auth_bearer.empty();
        QVERIFY(bearer);
    }
    if (remember) {
        // Said once, in one wording, although the store was asked twice (to read, to keep).
        QVERIFY2(result.err.count("--remember: the sign-in cannot be kept in the desktop's "
                                  "secret store") == 1,
                 result.err.constData());
        // Nothing kept in plain text: no file holds any token the server issued.
        QDirIterator files(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")), QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QByteArray text = readAll(files.next());
            QVERIFY(!text.contains("refresh"));
        }
    }
}

// Four runs with the same arguments. Whether a run asks for a code is read from its error output
// and from the number of polls that the server has counted.
void TestBackupCommand::rememberedSignInIsUsedAndReplaced() {
    if (qEnvironmentVariableIsEmpty("QUILLMERE_TEST_KEYRING"))
        QSKIP("needs a secret store (run by the keyring test, under its own session bus)");
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::options o = mail.options();
    o.accept_bearer = true;
    o.refuse_basic = true;
    o.device_authorization.interval_s = 0;
    o.device_authorization.approve_at_poll = 1;
    // Held by pointer so that the server can be taken down and replaced by a new one in the middle
    // of the test.
    auto server = std::make_unique<localserver::server>(o);
    server->start();
    pointMicrosoftSignInAt(*server);
    QTemporaryDir destination;
    const QStringList arguments{"-u", testUser, "--device-code", "--remember", destination.path()};
    Launch launch;
    launch.passwordInEnvironment = false;
    // The address where the user enters the code. Finding it in the error output is the sign that
    // a run asked for one.
    const QByteArray prompt = QByteArray::fromStdString(server->oauth_device_verification_url());

    // The first run signs in with a code and keeps the refresh token.
    const Result first = run(arguments, launch);
    QCOMPARE(first.code, 0);
    QVERIFY(first.err.contains(prompt));
    // A complaint about the secret store would name the option, so its absence means that the
    // token was kept.
    QVERIFY2(!first.err.contains("--remember"), first.err.constData());
    // Remembered so that the next run can be shown not to have polled once more.
    const int polls = server->device_polls();

    // The next one signs in with the kept token: no code to enter.
    mail.addMessage(*server, 0);
    const Result second = run(arguments, launch);
    QCOMPARE(second.code, 0);
    QVERIFY2(!second.err.contains(prompt), second.err.constData());
    QCOMPARE(server->device_polls(), polls);
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 3);
    // The kept token was refreshed (and rotated) by the second run, and replaced: a third run
    // still needs no code.
    const Result third = run(arguments, launch);
    QCOMPARE(third.code, 0);
    QVERIFY2(!third.err.contains(prompt), third.err.constData());

    // A server that no longer knows the token (here: a new one): the code flow follows.
    const int port = server->port();
    // Destroyed before the new server starts, because both use the same port. The new one has the
    // same address but knows none of the tokens issued before.
    server.reset();
    o.port = port;
    server = std::make_unique<localserver::server>(o);
    server->start();
    const Result refused = run(arguments, launch);
    QCOMPARE(refused.code, 0);
    QVERIFY2(refused.err.contains(prompt), refused.err.constData());
    // Either stream may carry the notice; what counts is that the user is told why a code is
    // needed again.
    QVERIFY(refused.err.contains("The remembered sign-in was refused") ||
            refused.out.contains("The remembered sign-in was refused"));
}

void TestBackupCommand::provisioningServers_data() {
    QTest::addColumn<QString>("versions");
    // The second column is how the server refuses a device without a policy, 449 as an HTTP status
    // and the other values as ActiveSync statuses. A 0 means that no policy is asked for.
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("16.1 only, 449") << "16.1" << 449 << "16.1";
    QTest::newRow("16.1 only, status 142") << "16.1" << 142 << "16.1";
    QTest::newRow("every version, status 144") << "12.1,14.0,14.1,16.0,16.1" << 144 << "16.1";
    QTest::newRow("14.1 only, status 141") << "14.1" << 141 << "14.1";
    QTest::newRow("14.0 only, 449") << "14.0" << 449 << "14.0";
    QTest::newRow("14.0 only, no policy") << "14.0" << 0 << "14.0";
}

// One destination goes through up to three runs: provisioned for the first time, with the kept
// key, and after a change of the policy. The server counts finished provisionings over its whole
// life, so the expected number goes from 1 to 1 to 2.
void TestBackupCommand::provisioningServers() {
    QFETCH(QString, versions);
    QFETCH(int, refusal);
    QFETCH(QString, chosen);
    TestAccount mail;
    mail.addFolder("Inbox", 4);
    mail.addFolder("Sent Items", 2);
    localserver::options o = mail.options();
    o.protocol_versions = versions.toStdString();
    o.provisioning.required = refusal != 0;
    o.provisioning.refusal = refusal;
    localserver::server server(o);
    server.start();
    QTemporaryDir destination;

    // A complete download; -v names the version and the policy.
    const Result first = run(account(server, destination.path()) << QStringLiteral("-v"));
    QCOMPARE(first.code, 0);
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 4);
    QCOMPARE(countMessages(readAll(destination.filePath("Sent Items.mbox"))), 2);
    // Among several offered versions the newest one is expected, 16.1 in the row that offers five.
    QVERIFY2(first.err.contains("ActiveSync " + chosen.toUtf8() + " (the server offers"),
             first.err.constData());
    QCOMPARE(server.provisions(), refusal != 0 ? 1 : 0);
    if (refusal != 0) {
        QVERIFY2(first.err.contains("MaxAttachmentSize = 10485760"), first.err.constData());
        QVERIFY2(first.err.contains("DevicePasswordEnabled = 0"), first.err.constData());
    }
    // Only the POST requests are checked, since these carry the commands. The OPTIONS request asks
    // which versions exist and comes before the choice.
    for (const localserver::recorded_request& request : server.requests())
        if (request.method == "POST")
            QCOMPARE(QString::fromStdString(request.header("MS-ASProtocolVersion")), chosen);

    // The rerun uses the kept key (no new Provision) and changes no byte.
    const QMap<QString, QByteArray> before = filesBelow(destination.path());
    server.clear_requests();
    const Result second = run(account(server, destination.path()));
    QCOMPARE(second.code, 0);
    // Still the count from the first run, because clear_requests() empties the recorded requests
    // and not this counter.
    QCOMPARE(server.provisions(), refusal != 0 ? 1 : 0);
    for (const localserver::recorded_request& request : server.requests()) {
        QVERIFY(request.command != "Provision");
        // The server issues its key for each device, so it is looked up by the device id of the
        // very request that carries it.
        if (request.method == "POST" && refusal != 0)
            QCOMPARE(request.header("X-MS-PolicyKey"),
                     server.policy_key(request.query_value("DeviceId")));
    }
    QCOMPARE(readAll(destination.filePath("Inbox.mbox")), before.value("Inbox.mbox"));
    QCOMPARE(readAll(destination.filePath("Sent Items.mbox")), before.value("Sent Items.mbox"));

    // A changed policy: provisioned again, once, and the download goes on.
    if (refusal != 0) {
        // The kept key no longer fits after this, and the run has to provision again before it can
        // fetch the message added next. Inbox then holds 4 + 1 = 5.
        server.change_policy();
        mail.addMessage(server, 0);
        const Result third = run(account(server, destination.path()));
        QCOMPARE(third.code, 0);
        QCOMPARE(server.provisions(), 2);
        QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 5);
    }
}

void TestBackupCommand::protocolOptionCapsTheVersion() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::options o = mail.options();
    // Offers newer versions than the cap allows, so a run that ignored the option would choose
    // 16.1.
    o.protocol_versions = "14.0,14.1,16.0,16.1";
    localserver::server server(o);
    server.start();
    QTemporaryDir destination;
    const Result capped = run(account(server, destination.path())
                              << QStringLiteral("--protocol") << QStringLiteral("14.1"));
    QCOMPARE(capped.code, 0);
    for (const localserver::recorded_request& request : server.requests())
        if (request.method == "POST")
            QCOMPARE(request.header("MS-ASProtocolVersion"), std::string("14.1"));

    // A version number that the program does not know is a usage error, and the message lists
    // those it takes.
    const Result unknown = run(account(server, destination.path())
                               << QStringLiteral("--protocol") << QStringLiteral("15.0"));
    QCOMPARE(unknown.code, 2);
    QVERIFY2(unknown.err.contains("--protocol takes 16.1, 16.0, 14.1 or 14.0"),
             unknown.err.constData());

    // A 16.1-only server and a cap below it: nothing in common.
    localserver::options newest = mail.options();
    newest.protocol_versions = "16.1";
    localserver::server only(newest);
    only.start();
    const Result none = run(account(only, destination.path())
                            << QStringLiteral("--protocol") << QStringLiteral("14.0"));
    // Exit code 4, as for a server that is too old. The message names only 14.0, since the cap
    // leaves no other version to choose from.
    QCOMPARE(none.code, 4);
    QVERIFY2(none.err.contains("The server offers ActiveSync 16.1; Quillmere needs one of 14.0"),
             none.err.constData());
}

void TestBackupCommand::movedAccountIsAskedAtItsNewAddressNextTime() {
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    // Two servers with the same mail on different ports. The old one only sends the client on, so
    // the ports show who was asked.
    localserver::server moved(mail.options());
    moved.start();
    localserver::server old(mail.options());
    old.start();
    // The same host: followed without asking.
    localserver::fault move = localserver::fault::redirect(moved.endpoint_url());
    // Stays in force for repeated requests, so that a second run which asked the old address would
    // be sent on again and be noticed.
    move.always = true;
    old.inject("FolderSync", move);
    QTemporaryDir destination;
    QCOMPARE(run(account(old, destination.path())).code, 0);
    const QByteArray inbox = readAll(destination.filePath("Inbox.mbox"));
    QCOMPARE(countMessages(inbox), 3);
    // The ids are taken from the new server, because that is where the saved state has to fit
    // later. One id is expected, which the second run must use again.
    std::set<std::string> devices;
    for (const localserver::recorded_request& request : moved.requests())
        if (request.method == "POST")
            devices.insert(request.query_value("DeviceId"));
    QCOMPARE(devices.size(), std::size_t(1));

    // Asked for the old address again, the next run goes straight to the new one, as the same
    // device, and finds its place there: nothing is downloaded again.
    old.clear_requests();
    moved.clear_requests();
    const Result second = run(account(old, destination.path()) << QStringLiteral("-v"));
    QCOMPARE(second.code, 0);
    // Although the command line still gives the old address, not one request arrives there. The
    // new address was kept from the first run.
    QVERIFY(old.requests().empty());
    QVERIFY(!moved.requests().empty());
    for (const localserver::recorded_request& request : moved.requests())
        if (request.method == "POST")
            QCOMPARE(request.query_value("DeviceId"), *devices.begin());
    // A folder that had to start over would be reported with this word in the verbose output.
    QVERIFY2(!second.err.contains("reset"), second.err.constData());
    QCOMPARE(readAll(destination.filePath("Inbox.mbox")), inbox);
}

void TestBackupCommand::remoteWipeStopsTheRunAndDeletesNothing() {
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    mail.addFolder("Sent Items", 2);
    localserver::options o = mail.options();
    o.protocol_versions = "16.1";
    o.provisioning.required = true;
    QTemporaryDir destination;
    {
        // An ordinary run, to have a backup that could be lost. The server ends with the block;
        // what counts afterwards is the destination alone.
        localserver::server server(o);
        server.start();
        QCOMPARE(run(account(server, destination.path())).code, 0);
    }
    // A copy of the files below the destination, so the check covers the saved state as well as
    // the mail.
    const QMap<QString, QByteArray> before = filesBelow(destination.path());
    // An empty copy would let the comparison at the end pass without comparing anything.
    QVERIFY(before.contains("Inbox.mbox"));

    // The administrator removes the device: the next Provision carries a remote wipe.
    o.provisioning.remote_wipe = true;
    localserver::server server(o);
    server.start();
    // New mail that the run must not fetch, as a stopped run may not go on with the download.
    mail.addMessage(server, 0);
    const Result wiped = run(account(server, destination.path()));
    QCOMPARE(wiped.code, 3);
    QVERIFY2(wiped.err.contains("The server asked this device to erase itself. Quillmere never "
                                "deletes your backup; the administrator has removed this device "
                                "from the account."),
             wiped.err.constData());
    QCOMPARE(server.provisions(), 0); // never acknowledged
    for (const localserver::recorded_request& request : server.requests())
        QVERIFY(request.command != "Sync" && request.command != "ItemOperations");
    const QMap<QString, QByteArray> after = filesBelow(destination.path());
    // Goes through the files from before, so each of them must still exist unchanged. Files that
    // are new since then are not looked at.
    for (auto it = before.begin(); it != before.end(); ++it)
        QCOMPARE(after.value(it.key()), it.value());
}

void TestBackupCommand::deviceRefusals_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("message");
    QTest::newRow("device limit") << "177"
                                  << "the account already has as many devices as the server "
                                     "allows";
    QTest::newRow("policy cannot be read") << "malformed"
                                           << "The server's device policy cannot be read";
    QTest::newRow("provisioning without end")
        << "endless"
        << "The server keeps asking for this device to be provisioned";
}

void TestBackupCommand::deviceRefusals() {
    QFETCH(QString, situation);
    QFETCH(QString, message);
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::options o = mail.options();
    o.protocol_versions = "16.1";
    o.provisioning.required = true;
    // Each situation changes one setting of the provisioning: a status in the answer, an answer
    // whose policy key is no number, or a server that no policy key satisfies. The last one checks
    // that the run gives up instead of going round forever.
    if (situation == "177")
        o.provisioning.provision_status = 177;
    else if (situation == "malformed")
        o.provisioning.raw_policy_answer =
            eas::activesync_doctype() +
            "<Provision xmlns=\"Provision:\"><Status>1</Status>"
            "<Policies><Policy><PolicyType>MS-EAS-Provisioning-WBXML</PolicyType>"
            "<Status>1</Status><PolicyKey>not a key</PolicyKey></Policy></Policies></Provision>";
    else
        o.provisioning.never_satisfied = true;
    localserver::server server(o);
    server.start();
    QTemporaryDir destination;
    const Result result = run(account(server, destination.path()));
    // All three end like a refused sign-in, since the server does not let this device in.
    QCOMPARE(result.code, 3);
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    // The refusal comes before the folders are opened, so no mailbox file may appear.
    QVERIFY(!QFileInfo::exists(destination.filePath("Inbox.mbox")));
    // Nothing stored: no key beside the mail.
    for (const QString& name : filesBelow(destination.path()).keys())
        QVERIFY2(!name.endsWith(".account"), qPrintable(name));
}

void TestBackupCommand::versionIsChosenAgainWhenTheServerChanges() {
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    localserver::options o = mail.options();
    o.protocol_versions = "14.0,14.1";
    QTemporaryDir destination;
    // Kept from the first server so that the second can listen at the same address. A different
    // port would look like a different server.
    int port = 0;
    {
        localserver::server server(o);
        port = server.start();
        QCOMPARE(run(account(server, destination.path())).code, 0);
    }
    const QByteArray inbox = readAll(destination.filePath("Inbox.mbox"));

    // The same address after an upgrade: the newer version is chosen and kept.
    o.protocol_versions = "14.0,14.1,16.0,16.1";
    o.port = port;
    localserver::server server(o);
    server.start();
    const Result upgraded = run(account(server, destination.path()) << QStringLiteral("-v"));
    QCOMPARE(upgraded.code, 0);
    QVERIFY2(upgraded.err.contains("ActiveSync 16.1 (the server offers 14.0, 14.1, 16.0, 16.1)"),
             upgraded.err.constData());
    QVERIFY2(upgraded.err.contains("the server's versions have changed since the last run (it "
                                   "offered 14.0, 14.1)"),
             upgraded.err.constData());
    // A new protocol version must not lead to a second download or touch the saved mail.
    QCOMPARE(readAll(destination.filePath("Inbox.mbox")), inbox);
    // The state of the account is kept in .quillmere in a file that ends in .account. Its other
    // name part is not known here, so the folder is searched for it.
    QDirIterator states(destination.filePath(".quillmere"), {QStringLiteral("*.account")},
                        QDir::Files);
    QVERIFY(states.hasNext());
    const QByteArray state = readAll(states.next());
    // The line feeds on both sides make this match a whole line and not a part of a longer value.
    QVERIFY2(state.contains("\nversion 16.1\n"), state.constData());
    QVERIFY2(state.contains("\noffered 16.1\n"), state.constData());
}

void TestBackupCommand::hostileOrRefusingMicrosoftSignIn_data() {
    // Each row fills in one of the first three columns and leaves the other two empty: an answer
    // to the request for a code, an answer to a poll, or an error code with which the sign-in is
    // refused.
    QTest::addColumn<QByteArray>("deviceAnswer");
    QTest::addColumn<QByteArray>("pollAnswer");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("said");
    // Each bracket opens one more nested array. A parser that went one call deeper for each of
    // them would run out of stack, so the run has to end with a message and not with a crash.
    const QByteArray deep(100000, '[');
    QTest::newRow("100,000 [ for a device code")
        << deep << QByteArray() << QByteArray() << 4
        << QByteArray("The device authorization endpoint answered HTTP 200 without a readable "
                      "answer");
    QTest::newRow("100,000 [ for a token")
        << QByteArray() << deep << QByteArray() << 4
        << QByteArray("The token endpoint answered HTTP 200 without a readable token");
    // A token goes into the Authorization header, where a CR LF inside it would end the line and
    // begin a header of its own.
    QTest::newRow("a token that would add a header line")
        << QByteArray() << QByteArray("{\"access_token\":\"AT1\\r\\nX-Injected: yes\"}")
        << QByteArray() << 4 << QByteArray("not a valid Bearer token");
    const QByteArray consent = "login.microsoftonline.com/organizations/adminconsent?client_id=";
    // These codes share one expected text, the address where an administrator gives consent.
    for (const char* code : {"AADSTS65001", "AADSTS90094", "AADSTS90095"})
        QTest::newRow(code) << QByteArray() << QByteArray() << QByteArray(code) << 3 << consent;
    QTest::newRow("AADSTS70011") << QByteArray() << QByteArray() << QByteArray("AADSTS70011") << 3
                                 << QByteArray("Check the oauth.scope setting");
    for (const char* code : {"AADSTS70002", "AADSTS7000218"})
        QTest::newRow(code) << QByteArray() << QByteArray() << QByteArray(code) << 3
                            << QByteArray("\"Allow public client flows\"");
    QTest::newRow("access_denied") << QByteArray() << QByteArray() << QByteArray("access_denied")
                                   << 3 << QByteArray("declined Quillmere's access");
}

void TestBackupCommand::hostileOrRefusingMicrosoftSignIn() {
    QFETCH(QByteArray, deviceAnswer);
    QFETCH(QByteArray, pollAnswer);
    QFETCH(QByteArray, refusal);
    QFETCH(int, code);
    QFETCH(QByteArray, said);
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::options o = mail.options();
    o.accept_bearer = true;
    o.refuse_basic = true;
    o.device_authorization.interval_s = 0;
    o.device_authorization.approve_at_poll = 1;
    // The three overrides from the row. Apart from them the server would approve the sign-in at
    // the first poll.
    o.device_authorization.raw_answer = deviceAnswer.toStdString();
    o.device_authorization.raw_poll_answer = pollAnswer.toStdString();
    o.oauth_refusal = refusal.toStdString();
    localserver::server server(o);
    server.start();
    pointMicrosoftSignInAt(server);
    QTemporaryDir destination;
    Launch launch;
    launch.passwordInEnvironment = false;
    const Result result = run({"-u", testUser, "--device-code", destination.path()}, launch);
    // Written with QVERIFY2 and not QCOMPARE, so that a wrong exit code shows what the program
    // said.
    QVERIFY2(result.code == code, result.err.constData());
    QVERIFY2(result.err.contains(said), result.err.constData());
    // Nothing reached the ActiveSync endpoint, and nothing was written.
    for (const localserver::recorded_request& r : server.requests())
        QVERIFY(r.path.find("Microsoft-Server-ActiveSync") == std::string::npos);
    QVERIFY(!QFileInfo::exists(destination.filePath("Inbox.mbox")));
}

// Breaks the sign-in in the middle of a download: the access token stops working and the attempt
// to renew it gets an unreadable answer. The folders still open have to fail in an orderly way,
// with the locks released.
void TestBackupCommand::nestedJsonFromARefreshMidRunFailsCleanly() {
    TestAccount mail;
    // Several folders with several messages each, so that work is left when the tokens expire.
    for (const char* name : {"Inbox", "Archive", "Receipts"})
        mail.addFolder(name, 5);
    localserver::options o = mail.options();
    o.accept_bearer = true;
    o.refuse_basic = true;
    o.device_authorization.interval_s = 0;
    o.device_authorization.approve_at_poll = 1;
    // Slow enough that the run is still downloading when its token is refused below.
    o.latency_ms = 300;
    localserver::server server(o);
    server.start();
    pointMicrosoftSignInAt(server);
    QTemporaryDir destination;
    Launch launch;
    launch.passwordInEnvironment = false;
    QProcess* process = start({"-u", testUser, "--device-code", destination.path()}, launch);
    // A first Sync means that the sign-in is over and the download has begun. Expiring the tokens
    // earlier would test the sign-in instead.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const localserver::recorded_request& r : server.requests())
                if (r.command == "Sync")
                    return true;
            return false;
        }(),
        60000);
    // Every token is refused from now on, and the refresh answers 100,000 '['.
    server.set_raw_token_answer(std::string(100000, '['));
    // Comes after the bad answer is in place. The other way round, a refresh in between could
    // still get a good token and the run would go on.
    server.expire_access_tokens();
    const Result result = finish(process);
    // The run ends by itself: folders failed, no crash.
    QVERIFY2(result.code == 1, result.err.constData());
    // Its locks are gone: another run may take the destination.
    DestinationLock after;
    QCOMPARE(after.acquire(destination.path()), DestinationLock::Result::Acquired);
    // The lock of the destination is held by this test at this point, so only the locks of the
    // mailboxes are looked for. Hidden entries are included because the state folder begins with a
    // dot.
    QDirIterator files(destination.path(), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        QVERIFY2(!file.endsWith(QLatin1String(".mbox.lock")), qPrintable(file));
    }
}

// Microsoft refuses this installation's client id before any code is shown: the error says so
// and points at the setting, and does not speak of a code the user never saw.
void TestBackupCommand::wrongClientIdIsNotCalledADeclinedCode() {
    TestAccount mail;
    mail.addFolder("Inbox", 1);
    localserver::options o = mail.options();
    o.accept_bearer = true;
    o.refuse_basic = true;
    localserver::server server(o);
    server.start();
    pointMicrosoftSignInAt(server);
    // Set after pointMicrosoftSignInAt(), which writes the right id to the same setting. The
    // temporary QSettings object saves the value as it is destroyed, in time for the program to
    // read it.
    QSettings().setValue("oauth.clientid", "not-the-registered-id");
    QTemporaryDir destination;
    Launch launch;
    launch.passwordInEnvironment = false;
    const Result result = run({"-u", testUser, "--device-code", destination.path()}, launch);
    // Puts the right id back before the first check, since a failing check would leave the
    // function and the wrong id would remain for the tests that follow.
    pointMicrosoftSignInAt(server);
    QCOMPARE(result.code, 3);
    QVERIFY2(result.err.contains("Microsoft refused this installation's sign-in before showing a "
                                 "code (client id not-the-registered-id)"),
             result.err.constData());
    QVERIFY2(result.err.contains("invalid_client") && result.err.contains("oauth.clientid"),
             result.err.constData());
    // Words that belong to a sign-in in which a code was shown. None was shown here, so they would
    // mislead the reader.
    QVERIFY2(!result.err.contains("enter the code") && !result.err.contains("expired") &&
                 !result.err.contains("declined"),
             result.err.constData());
}

// --password-keyring takes the password the wizard kept in the secret store for the address and
// the server; without a secret store, or with nothing kept, it says so and nothing is sent.
void TestBackupCommand::passwordFromTheSecretStore() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    Launch launch;
    launch.passwordInEnvironment = false;
    const QStringList arguments =
        QStringList{"--password-keyring"} + account(server, destination.path());
    // Without a secret store only the failure can be tested, and the test ends inside this block.
    // The rest needs the keyring test, which sets the variable.
    if (qEnvironmentVariableIsEmpty("QUILLMERE_TEST_KEYRING")) {
        const Result result = run(arguments, launch);
        QCOMPARE(result.code, 2);
        QVERIFY2(result.err.startsWith("quillmere-backup: no password: "), result.err.constData());
        QVERIFY(server.requests().empty());
        return;
    }
    // Nothing kept yet.
    const Result none = run(arguments, launch);
    QCOMPARE(none.code, 2);
    QVERIFY2(none.err.contains("the secret store keeps none for"), none.err.constData());
    // With no password to send, the program must not contact the server at all.
    QVERIFY(server.requests().empty());
    const QString url = QString::fromStdString(server.base_url());
    QCOMPARE(
        PasswordStore::write(QString::fromLatin1(testUser), url, QString::fromLatin1(testPassword)),
        PasswordStore::Status(RefreshTokenStore::Ok));
    const Result kept = run(arguments, launch);
    QVERIFY2(kept.code == 0, kept.err.constData());
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 2);
    // Removed so that the next run can find the password only under the longer address.
    PasswordStore::remove(QString::fromLatin1(testUser), url);
    // Kept under the address as the user wrote it (with its path): found too.
    const QString written = url + QStringLiteral("/Microsoft-Server-ActiveSync");
    QCOMPARE(PasswordStore::write(QString::fromLatin1(testUser), written,
                                  QString::fromLatin1(testPassword)),
             PasswordStore::Status(RefreshTokenStore::Ok));
    // A further message gives the last run something to fetch, so the count of 3 proves that it
    // signed in.
    mail.addMessage(server, 0);
    const Result asWritten =
        run({"--password-keyring", "-u", testUser, "-s", written, destination.path()}, launch);
    QVERIFY2(asWritten.code == 0, asWritten.err.constData());
    QCOMPARE(countMessages(readAll(destination.filePath("Inbox.mbox"))), 3);
    // The secret store is not part of the temporary folders, so the entry has to be taken out by
    // hand.
    PasswordStore::remove(QString::fromLatin1(testUser), written);
}

// A Microsoft account of the configuration file, run by a timer (no terminal) with no remembered
// sign-in: no code is asked for (no one could enter it), and the error says what to run once.
void TestBackupCommand::configuredMicrosoftAccountWithoutTerminalAsksNoCode() {
    TestAccount mail;
    mail.addFolder("Inbox", 1);
    localserver::options o = mail.options();
    o.accept_bearer = true;
    o.refuse_basic = true;
    localserver::server server(o);
    server.start();
    pointMicrosoftSignInAt(server);
    QTemporaryDir dir;
    const QString config = dir.filePath("backup.conf");
    // The section name, work, is what the command line and the advice in the error message use to
    // choose the account. The destination lies below the same temporary folder and is not created
    // here.
    writeFile(config, "[work]\nuser = " + QByteArray(testUser) +
                          "\nserver = " + QByteArray::fromStdString(server.base_url()) +
                          "\ndestination = " + dir.filePath("work").toUtf8() +
                          "\nsign-in = microsoft\n");
    Launch launch;
    launch.passwordInEnvironment = false;
    const Result result = run({"--config", config, "work"}, launch);
    QCOMPARE(result.code, 3);
    QVERIFY2(result.err.contains("quillmere-backup --device-code --remember work"),
             result.err.constData());
    QVERIFY2(!result.err.contains("enter the code"), result.err.constData());
    // No poll and, in the loop below, no request for a code: the run gave up before it began a
    // sign-in that nobody could complete.
    QCOMPARE(server.device_polls(), 0);
    for (const localserver::recorded_request& r : server.requests())
        QVERIFY2(r.path.find("devicecode") == std::string::npos, r.path.c_str());
}

// Creates the main function with a QCoreApplication, so the tests have the event loop that
// QProcess and deleteLater() rely on and need no display.
QTEST_GUILESS_MAIN(TestBackupCommand)
#include "tst_backup_command.moc"
