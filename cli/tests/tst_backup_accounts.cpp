// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration file of accounts, the choice of accounts (names, --all, --shard), the item
// classes and the exit status of several accounts: the pure parts, then the command run as a
// process against a local server.

#include "accountsrun.h"
#include "backupconfig.h"
#include "backupoptions.h"
#include "exitcodes.h"
#include "itemclasses.h"
#include "wording.h"

#include "testing/command_runner.h"
#include "testing/engine_accountfixture.h"
#include "testing/engine_testsupport.h"

#include <eas/initialize.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <set>

using namespace engine;
using namespace enginetest;

namespace {

// Writes the bytes unchanged, so that a row can hold a byte order mark or CR LF. The name is
// fixed: a second call for the same directory replaces the file. The file is closed on return,
// before a reader opens the path. An empty path means that it could not be opened.
QString writeConfig(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath(QStringLiteral("backup.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(text);
    return path;
}

// Puts the program's name in front, so that the tests list only the arguments a user would type
// after it.
ParsedArguments parsed(QStringList arguments) {
    arguments.prepend(QStringLiteral("quillmere-backup"));
    return parseBackupArguments(arguments);
}

// True when python3 reads `json` as JSON (python3 -m json.tool).
bool pythonReadsJson(const QByteArray& json) {
    // A parser other than Qt's judges the output here. Where python3 cannot be started the answer
    // is false, so the tests that ask fail instead of passing unchecked.
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("json.tool")});
    if (!python.waitForStarted())
        return false;
    python.write(json);
    // json.tool reads its input to the end, so it would wait forever if the channel stayed open.
    python.closeWriteChannel();
    python.waitForFinished();
    return python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot named like a
// test plus "_data" first, to fill the rows that QFETCH reads. The tests of the pure parts stand
// before the three that start the command as a process.
class TestBackupAccounts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void itemClasses_data();
    void itemClasses();
    void countedWords_data();
    void countedWords();
    void configFile_data();
    void configFile();
    void configErrors_data();
    void configErrors();
    void accountArguments_data();
    void accountArguments();
    void commandLineOverridesOneAccount();
    void shardRule_data();
    void shardRule();
    void everyAccountInExactlyOneShard();
    void worstExitCode_data();
    void worstExitCode();
    void listFoldersJsonAndClasses();
    void allAccountsRunAndTheWorstCounts();
    void shardsShareTheAccountsThroughTheCommand();

private:
    // Set once in initTestCase. The tests that start the command check first that it is not empty.
    QString program;
    // A member, not a local of initTestCase, because QTemporaryDir removes its directory when it
    // is destroyed and the tests run later.
    std::unique_ptr<QTemporaryDir> settings;
};

// Qt Test calls this once before the first test. The library is initialized here for the whole
// process, ahead of the tests that start a local server in it.
void TestBackupAccounts::initTestCase() {
    isolateSettings(settings);
    eas::initialize();
    program = commandProgram();
}

// `classes` is the expected result as one number, with 0 for a list that must be refused. `error`
// is empty for the lists that are accepted.
void TestBackupAccounts::itemClasses_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<unsigned>("classes");
    QTest::addColumn<QString>("error"); // a part of it
    QTest::newRow("one") << "mail" << unsigned(MailClass) << "";
    QTest::newRow("all, spaced") << " mail , contacts,calendar,tasks" << unsigned(AllClasses) << "";
    // A class named twice counts once and is no error.
    QTest::newRow("twice") << "tasks,tasks" << unsigned(TasksClass) << "";
    QTest::newRow("unknown") << "mail,notes" << 0u << "\"notes\"";
    QTest::newRow("case matters") << "Mail" << 0u << "\"Mail\"";
    // Only blanks between the commas: this must be an error, not an empty choice that would back
    // up nothing.
    QTest::newRow("nothing") << " , " << 0u << "no item class";
}

void TestBackupAccounts::itemClasses() {
    QFETCH(QString, list);
    QFETCH(unsigned, classes);
    QFETCH(QString, error);
    QString why;
    QCOMPARE(parseItemClasses(list, &why), classes);
    // Every string contains the empty one, so this checks the message only in the rows that give a
    // fragment.
    QVERIFY2(why.contains(error), qPrintable(why));
    // The way back: the set written out as a list must parse to the same set. With 0 there is no
    // list to write.
    if (classes != 0)
        QCOMPARE(parseItemClasses(itemClassList(classes), nullptr), classes);
    // Through the command line: an unknown class is a usage error naming it.
    const ParsedArguments p = parsed({"--classes", list, "-u", "me@example.test", "/tmp/x"});
    // A usage error must come exactly when the parser gave 0, so the command line can neither
    // accept a bad list nor refuse a good one.
    QCOMPARE(p.action == ParsedArguments::Action::UsageError, classes == 0);
    if (classes != 0)
        QCOMPARE(p.options.classes, classes);
}

void TestBackupAccounts::countedWords_data() {
    QTest::addColumn<qint64>("n");
    QTest::addColumn<QString>("text");
    // Zero takes the plural; only 1 takes the singular.
    QTest::newRow("none") << qint64(0) << "0 new messages";
    QTest::newRow("one") << qint64(1) << "1 new message";
    QTest::newRow("two") << qint64(2) << "2 new messages";
    QTest::newRow("grouped") << qint64(12345) << "12,345 new messages";
}

void TestBackupAccounts::countedWords() {
    QFETCH(qint64, n);
    QFETCH(QString, text);
    QCOMPARE(counted(n, QStringLiteral("new message"), QStringLiteral("new messages")), text);
    // The number is cut from the expected text, "12,345" from "12,345 new messages", so the same
    // rows also cover the digit grouping and the plural of countedFolders.
    QCOMPARE(countedFolders(n),
             text.section(QLatin1Char(' '), 0, 0) +
                 (n == 1 ? QStringLiteral(" folder") : QStringLiteral(" folders")));
}

// Each row holds a whole file, the account to find in it and one field with the value it must
// have. The other fields of the account are not compared in that row.
void TestBackupAccounts::configFile_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    // Complete by itself, with both keys an account needs, and ending inside [work]: a row that
    // appends a line adds a key to that account.
    const QByteArray base = "# a comment\n; another\n\n[work]\nuser = me@example.com\n"
                            "destination = /srv/backup/work\n";
    QTest::newRow("user") << base << "work"
                          << "user"
                          << "me@example.com";
    QTest::newRow("destination") << base << "work"
                                 << "destination"
                                 << "/srv/backup/work";
    // "~/" stands for the home directory, so the expected value is put together at run time.
    QTest::newRow("home destination")
        << QByteArray("[h]\nuser = a@b.c\ndestination = ~/mail\n") << "h"
        << "destination" << QDir::homePath() + QStringLiteral("/mail");
    // The path after the host is dropped, so the address of the service itself may be pasted in.
    QTest::newRow("server") << base +
                                   "server = https://mail.example.com/Microsoft-Server-ActiveSync\n"
                            << "work"
                            << "server"
                            << "https://mail.example.com";
    // In the file the value reads "Inbox, Projects/Archive ,A\, B,C\\D". Blanks around a name go,
    // an escaped comma belongs to the name and a doubled backslash stands for one. That makes four
    // names, which the test joins with "|".
    QTest::newRow("folders") << base + "folders = Inbox, Projects/Archive ,A\\, B,C\\\\D\n"
                             << "work"
                             << "folders"
                             << "Inbox|Projects/Archive|A, B|C\\D";
    // The list comes back in the order of itemClassList, not in that of the file.
    QTest::newRow("classes") << base + "classes = contacts, mail\n"
                             << "work"
                             << "classes"
                             << "mail,contacts";
    QTest::newRow("password file") << base + "password-file = /etc/quillmere/work.pw\n"
                                   << "work"
                                   << "password-file"
                                   << "/etc/quillmere/work.pw";
    // The server line is needed here: keyring without a server is an error of its own, tested in
    // configErrors.
    QTest::newRow("keyring") << base + "server = https://m.example.com\npassword = keyring\n"
                             << "work"
                             << "password"
                             << "keyring";
    QTest::newRow("microsoft") << base + "sign-in = microsoft\n"
                               << "work"
                               << "sign-in"
                               << "microsoft";
    // A ";" after the value starts a comment, so only "mail" may reach the class parser.
    QTest::newRow("inline comment") << base + "classes = mail ; and nothing else\n"
                                    << "work"
                                    << "classes"
                                    << "mail";
    // The second section must not take over or disturb the first, and a dot is allowed in a name.
    QTest::newRow("second account")
        << base + "\n[home.2]\nuser = me@home.example\ndestination = /srv/home\n"
        << "home.2"
        << "user"
        << "me@home.example";
    // The mark must not hide the "[" of the first line, and the carriage return must not end up in
    // the destination.
    QTest::newRow("byte order mark and CR LF")
        << QByteArray("\xEF\xBB\xBF[w]\r\nuser = a@b.c\r\ndestination = /d\r\n") << "w"
        << "destination"
        << "/d";
    QTest::newRow("spaces in the brackets")
        << QByteArray("[ x ]\nuser = a@b.c\ndestination = /d\n") << "x"
        << "user"
        << "a@b.c";
}

void TestBackupAccounts::configFile() {
    QFETCH(QByteArray, text);
    QFETCH(QString, name);
    QFETCH(QString, field);
    QFETCH(QString, value);
    QTemporaryDir dir;
    BackupConfig config;
    QString why;
    QVERIFY2(readBackupConfig(writeConfig(dir, text), config, &why), qPrintable(why));
    // The pointer leads into `config`, so it is valid only while `config` lives unchanged.
    const AccountConfig* account = config.find(name);
    QVERIFY(account);
    // Stays empty for a field that no branch below knows. As no row expects an empty value, a
    // mistyped field name in a row fails.
    QString got;
    if (field == QLatin1String("user"))
        got = account->user;
    else if (field == QLatin1String("destination"))
        got = account->destination;
    else if (field == QLatin1String("server"))
        got = account->server;
    else if (field == QLatin1String("folders"))
        got = account->folders.join(QLatin1Char('|'));
    else if (field == QLatin1String("classes"))
        got = itemClassList(account->classes);
    else if (field == QLatin1String("password-file"))
        got = account->passwordFile;
    else if (field == QLatin1String("password"))
        got = account->passwordKeyring ? QStringLiteral("keyring") : QString();
    else if (field == QLatin1String("sign-in"))
        got = account->microsoft ? QStringLiteral("microsoft") : QStringLiteral("password");
    QCOMPARE(got, value);
}

// Each row expects the line number at which the error is reported, the key where there is one, and
// the start of the message.
void TestBackupAccounts::configErrors_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // after "FILE:"
    const QByteArray base = "[work]\nuser = me@example.com\ndestination = /srv/work\n";
    QTest::newRow("unknown key") << base + "colour = blue\n"
                                 << "4: colour: unknown key";
    QTest::newRow("key twice") << base + "user = other@example.com\n"
                               << "4: user: given twice";
    QTest::newRow("continued line") << base + "folders = Inbox\n  Sent\n"
                                    << "5: folders: given twice";
    QTest::newRow("bad server") << base + "server = http://mail.example.com\n"
                                << "4: server: \"http://mail.example.com\" is not an https://";
    QTest::newRow("relative destination")
        << QByteArray("[w]\nuser = a@b.c\ndestination = backups\n")
        << "3: destination: \"backups\" is not an absolute path";
    QTest::newRow("unknown class") << base + "classes = mail, journal\n"
                                   << "4: classes: unknown item class \"journal\"";
    // A password cannot be written into the file; the key accepts one fixed word.
    QTest::newRow("password itself") << base + "password = hunter2\n"
                                     << "4: password: the only value is \"keyring\"";
    QTest::newRow("empty value") << base + "server =\n"
                                 << "4: server: the value is empty";
    // An empty name between two commas is refused, not skipped as in a list of classes.
    QTest::newRow("empty folder") << base + "folders = Inbox,,Sent\n"
                                  << "4: folders: an empty folder name";
    QTest::newRow("bad sign-in") << base + "sign-in = magic\n"
                                 << "4: sign-in: \"magic\"";
    // On the command line "-" means standard input, but an account of the file may not use it.
    QTest::newRow("stdin password") << base + "password-file = -\n"
                                    << "4: password-file:";
    QTest::newRow("no section") << QByteArray("user = a@b.c\n")
                                << "1: user: a key outside any [account] section";
    QTest::newRow("no equals") << base + "just words\n"
                               << "4: neither \"[account]\"";
    // A blank inside the name is refused, while blanks next to the brackets are accepted, as the
    // "spaces in the brackets" row of configFile shows.
    QTest::newRow("bad name") << QByteArray("[my work]\nuser = a@b.c\n")
                              << "1: \"[my work]\" is not an account name";
    // Accounts are chosen by name on the command line, where "-x" would be read as an option.
    QTest::newRow("option-like name")
        << QByteArray("[-x]\nuser = a@b.c\n") << "1: \"[-x]\" is not an account name";
    QTest::newRow("section twice") << base + "[work]\n"
                                   << "4: the account [work] is given twice";
    QTest::newRow("no user") << QByteArray("\n[w]\ndestination = /d\n")
                             << "2: user: [w] has no user";
    QTest::newRow("no destination")
        << QByteArray("[w]\nuser = a@b.c\n") << "1: destination: [w] has no destination";
    QTest::newRow("two password sources")
        << base + "server = https://m.example.com\npassword = keyring\npassword-file = /p\n"
        << "1: password: [work] gives more than one";
    QTest::newRow("keyring without server") << base + "password = keyring\n"
                                            << "1: password: [work] keeps its password";
    // "folders = " and 300 letters make a line of 310 characters.
    QTest::newRow("long line") << base + "folders = " + QByteArray(300, 'x') + "\n"
                               << "4: the line is longer than";
    QTest::newRow("unclosed section") << QByteArray("[work\n") << "1: a section's \"[\" has no";
}

void TestBackupAccounts::configErrors() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString file = writeConfig(dir, text);
    BackupConfig config;
    QString why;
    QVERIFY(!readBackupConfig(file, config, &why));
    // The path differs from run to run, so the rows leave it out: the message must begin with
    // "FILE:4: colour: unknown key", for example.
    QVERIFY2(why.startsWith(file + QLatin1Char(':') + error), qPrintable(why));
    // After an error nothing may be left to run with, even where [work] had been complete before
    // the bad line.
    QVERIFY(config.accounts.empty());
}

// These rows stop at the parsing: no configuration file is read, so neither the file nor the
// accounts named here have to exist.
void TestBackupAccounts::accountArguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::newRow("one name") << QStringList{"work"} << true << "";
    // A name given twice is no error at this stage.
    QTest::newRow("names") << QStringList{"work", "home", "work"} << true << "";
    QTest::newRow("all") << QStringList{"--all", "--config", "/etc/q.conf"} << true << "";
    QTest::newRow("shard") << QStringList{"--all", "--shard", "2/3"} << true << "";
    // The index counts from 0, so 2/3 above is the last of three shards and 3/3 is already out of
    // range.
    QTest::newRow("shard out of range")
        << QStringList{"--all", "--shard", "3/3"} << false << "--shard takes I/N";
    QTest::newRow("shard of nothing")
        << QStringList{"--all", "--shard", "0/0"} << false << "--shard takes";
    // A shard is a part of all accounts, so it has no meaning beside names chosen by hand.
    QTest::newRow("shard without all")
        << QStringList{"work", "--shard", "0/2"} << false << "--shard goes with --all";
    QTest::newRow("all and names") << QStringList{"--all", "work"} << false << "leave out";
    // The account comes either from --user or from the file, not from both.
    QTest::newRow("user and config")
        << QStringList{"-u", "a@b.c", "--config", "/c", "/tmp/d"} << false << "--user names";
    // One server or one folder fits a single account, so --server is refused with --all and
    // --folder with two names. The classes make sense for every account and are allowed below.
    QTest::newRow("server for all")
        << QStringList{"--all", "-s", "https://m.example.com"} << false << "--server";
    QTest::newRow("folder for two") << QStringList{"a", "b", "-f", "Inbox"} << false << "--folder";
    QTest::newRow("classes for all") << QStringList{"--all", "--classes", "mail"} << true << "";
    QTest::newRow("list for one") << QStringList{"work", "--list-folders", "--json"} << true << "";
    QTest::newRow("keyring without server")
        << QStringList{"-u", "a@b.c", "--password-keyring", "/tmp/d"} << false
        << "--password-keyring needs --server";
    QTest::newRow("keyring and file") << QStringList{"-u",
                                                     "a@b.c",
                                                     "-s",
                                                     "https://m.example.com",
                                                     "--password-keyring",
                                                     "--password-file",
                                                     "p",
                                                     "/tmp/d"}
                                      << false << "exclude each other";
    // A lone path is not taken for an account's name; the message leads to the option that is
    // missing.
    QTest::newRow("path without user") << QStringList{"/tmp/d"} << false << "--user";
    QTest::newRow("nothing") << QStringList{} << false << "--user";
    QTest::newRow("version is long only") << QStringList{"-V"} << false << "Unknown option 'V'";
}

void TestBackupAccounts::accountArguments() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    const ParsedArguments p = parsed(arguments);
    // Help, version and usage errors are all something other than Run, so one bool per row is
    // enough.
    QCOMPARE(p.action == ParsedArguments::Action::Run, ok);
    QVERIFY2(p.error.contains(error), qPrintable(p.error));
}

void TestBackupAccounts::commandLineOverridesOneAccount() {
    QTemporaryDir dir;
    BackupConfig config;
    QString why;
    QVERIFY2(readBackupConfig(writeConfig(dir, "[work]\nuser = me@example.com\n"
                                               "server = https://mail.example.com\n"
                                               "destination = /srv/work\nfolders = Inbox\n"
                                               "classes = mail\npassword = keyring\n"
                                               "[outlook]\nuser = me@outlook.com\n"
                                               "destination = /srv/o\n"),
                              config, &why),
             qPrintable(why));
    // A reference into `config`, which is not changed again in this test.
    const AccountConfig& work = *config.find(QStringLiteral("work"));
    // The file's keys alone.
    BackupOptions o = optionsForAccount(work, parsed({"work", "--jobs", "3"}), false);
    // Only --jobs was given, so everything but the number of jobs must come from the file.
    QCOMPARE(o.user, QStringLiteral("me@example.com"));
    QCOMPARE(o.server, QStringLiteral("https://mail.example.com"));
    QCOMPARE(o.destination, QStringLiteral("/srv/work"));
    QCOMPARE(o.folders, QStringList{"Inbox"});
    QCOMPARE(o.classes, unsigned(MailClass));
    // The file names the keyring, so no other source of a password may be set beside it.
    QVERIFY(o.passwordKeyring && !o.passwordFileGiven && !o.deviceCode && !o.oneOfSeveral);
    QCOMPARE(o.jobs, 3);
    QCOMPARE(o.account, QStringLiteral("work"));
    // The command line over them, for one account.
    o = optionsForAccount(work,
                          parsed({"work", "-s", "https://other.example.com", "--folder-id", "7",
                                  "--classes", "contacts", "--password-file", "/p"}),
                          false);
    QCOMPARE(o.server, QStringLiteral("https://other.example.com"));
    // --folder-id replaces the file's folders altogether. If Inbox stayed, the run would take a
    // folder the user did not ask for.
    QVERIFY(o.folders.isEmpty());
    QCOMPARE(o.folderIds, QStringList{"7"});
    QCOMPARE(o.classes, unsigned(ContactsClass));
    // The two sources exclude each other, so the one from the command line has to switch the
    // file's keyring off, not just be added.
    QVERIFY(!o.passwordKeyring && o.passwordFileGiven);
    QCOMPARE(o.passwordFile, QStringLiteral("/p"));
    // --all: only the classes, and every line tells the account.
    o = optionsForAccount(work, parsed({"--all", "--classes", "tasks"}), true);
    QCOMPARE(o.classes, unsigned(TasksClass));
    // --classes replaces the file's "mail" and leaves the account's own folders alone.
    QCOMPARE(o.folders, QStringList{"Inbox"});
    QVERIFY(o.oneOfSeveral);
    // A Microsoft address of the file signs in with its remembered sign-in.
    o = optionsForAccount(*config.find(QStringLiteral("outlook")), parsed({"--all"}), true);
    // [outlook] has no sign-in key, no server and no password source; the address alone leads to
    // this sign-in.
    QVERIFY(o.deviceCode && o.remember && !o.passwordFileGiven && !o.passwordKeyring);
    // An account without a classes key gets all of them.
    QCOMPARE(o.classes, unsigned(AllClasses));
}

void TestBackupAccounts::shardRule_data() {
    // Fixed forever: a change here moves accounts between machines.
    QTest::addColumn<QString>("name");
    // The shard is the remainder of the hash divided by the number of shards. The hash of "a" ends
    // in the even hex digit c, so it falls into shard 0 of 2, while the empty name's ends in 5 and
    // gives 1.
    QTest::addColumn<quint64>("hash");
    QTest::addColumn<int>("ofTwo");
    QTest::addColumn<int>("ofSeven");
    // No byte is mixed in for an empty name, so this is the value from which FNV-1a starts.
    QTest::newRow("empty") << "" << quint64(0xcbf29ce484222325ULL) << 1 << 2;
    QTest::newRow("a") << "a" << quint64(0xaf63dc4c8601ec8cULL) << 0 << 5;
    QTest::newRow("work") << "work" << quint64(0x7058edf6366825c0ULL) << 0 << 6;
    QTest::newRow("home") << "home" << quint64(0x402d1bcc7e6f9d6eULL) << 0 << 3;
}

void TestBackupAccounts::shardRule() {
    QFETCH(QString, name);
    QFETCH(quint64, hash);
    QFETCH(int, ofTwo);
    QFETCH(int, ofSeven);
    // The hash runs over the UTF-8 bytes, so a name gives the same number whatever the machine's
    // locale.
    QCOMPARE(fnv1a64(name.toUtf8()), hash);
    QCOMPARE(shardOf(name, 2), ofTwo);
    QCOMPARE(shardOf(name, 7), ofSeven);
    // A single shard must hold everything, whatever the hash.
    QCOMPARE(shardOf(name, 1), 0);
}

void TestBackupAccounts::everyAccountInExactlyOneShard() {
    QByteArray text;
    // Forty names are enough to spread over eight shards without relying on one particular name.
    for (int i = 0; i < 40; ++i)
        text += "[account-" + QByteArray::number(i) + "]\nuser = u" + QByteArray::number(i) +
                "@example.com\ndestination = /srv/" + QByteArray::number(i) + "\n";
    QTemporaryDir dir;
    BackupConfig config;
    QString why;
    QVERIFY2(readBackupConfig(writeConfig(dir, text), config, &why), qPrintable(why));
    for (const int count : {1, 2, 3, 5, 8}) {
        // A multiset, because a set would hide an account that was chosen by two shards.
        std::multiset<QString> seen;
        for (int index = 0; index < count; ++index) {
            const ParsedArguments p =
                parsed({"--all", "--shard", QStringLiteral("%1/%2").arg(index).arg(count)});
            QCOMPARE(p.accounts.shardIndex, index);
            std::vector<const AccountConfig*> chosen;
            QVERIFY(chooseAccounts(config, p.accounts, chosen, &why));
            // The chosen pointers lead into `config`. Each account must also be in the shard the
            // rule computes, so that machines that know only their own I/N agree without talking
            // to each other.
            for (const AccountConfig* account : chosen) {
                seen.insert(account->name);
                QCOMPARE(shardOf(account->name, count), index);
            }
        }
        // The equal size rules out an extra entry, and the count of 1 for each name rules out that
        // one account is missing while another is taken twice.
        QCOMPARE(seen.size(), config.accounts.size());
        for (const AccountConfig& account : config.accounts)
            QCOMPARE(int(seen.count(account.name)), 1);
    }
}

// From mild to grave the order is 0, 1, 5, 4, 3, 2 and then a signal's status such as 130. It is
// not the order of the numbers, so taking the maximum would be wrong.
void TestBackupAccounts::worstExitCode_data() {
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("worst");
    QTest::newRow("all complete") << QList<int>{0, 0} << 0;
    QTest::newRow("a folder") << QList<int>{0, 1, 0} << 1;
    QTest::newRow("destination over folder") << QList<int>{1, 5} << 5;
    QTest::newRow("server over destination") << QList<int>{5, 4, 1} << 4;
    QTest::newRow("sign-in over server") << QList<int>{4, 3} << 3;
    QTest::newRow("settings over sign-in") << QList<int>{3, 2, 4} << 2;
    QTest::newRow("signal over all") << QList<int>{2, 130, 3} << 130;
    QTest::newRow("order does not matter") << QList<int>{130, 2, 0} << 130;
}

void TestBackupAccounts::worstExitCode() {
    QFETCH(QList<int>, codes);
    QFETCH(int, worst);
    // Folded from "complete" as a run over several accounts would do it: 5, 4, 1 goes from 0 to 5,
    // then to 4, and stays at 4 when 1 follows.
    int got = exitcode::complete;
    for (const int code : codes)
        got = worseExitCode(got, code);
    QCOMPARE(got, worst);
}

// --list-folders --json through the command: valid JSON, every field, and the classes choose
// which folders it has; --folder finds a folder of another class.
void TestBackupAccounts::listFoldersJsonAndClasses() {
    QVERIFY(!program.isEmpty());
    TestAccount mail;
    // The first folder gets the id "1", which the next line names as the parent of Projects. The
    // checks below rely on the ids 1 and 2.
    mail.addFolder("Inbox", 2);
    mail.addSubfolder("Projects", "1", 1);
    // A contacts folder beside them, in the account's manifest.
    QVERIFY(QDir(mail.root.path()).mkpath(QStringLiteral("people")));
    QFile manifest(mail.root.filePath(QStringLiteral("folders.txt")));
    QVERIFY(manifest.open(QIODevice::Append));
    manifest.write("9\t0\t9\tpeople\tContacts\n");
    // Closed here so that the appended line is in the file before the server is created from this
    // account.
    manifest.close();
    localserver::server server(mail.options());
    server.start();
    const QStringList account{"-u",
                              QString::fromLatin1(testUser),
                              "-s",
                              QString::fromStdString(server.base_url()),
                              "--list-folders",
                              "--json"};

    const CommandResult all = runCommand(program, account);
    QVERIFY2(all.code == 0, all.err.constData());
    QVERIFY2(pythonReadsJson(all.out), all.out.constData());
    const QJsonArray folders = QJsonDocument::fromJson(all.out).array();
    // Inbox, Projects and the contacts folder added by hand.
    QCOMPARE(folders.size(), 3);
    // Looked up by name, so the test does not depend on the order of the listing.
    std::map<QString, QJsonObject> byName;
    for (const QJsonValue& folder : folders)
        byName[folder.toObject().value("name").toString()] = folder.toObject();
    const QJsonObject projects = byName["Projects"];
    // The path is built from the parent's name, while the name field holds the last part alone.
    QCOMPARE(projects.value("path").toString(), QStringLiteral("Inbox/Projects"));
    QCOMPARE(projects.value("parent_id").toString(), QStringLiteral("1"));
    QCOMPARE(projects.value("id").toString(), QStringLiteral("2"));
    QCOMPARE(projects.value("type").toInt(), 12);
    QCOMPARE(projects.value("type_name").toString(), QStringLiteral("mail"));
    QCOMPARE(projects.value("class").toString(), QStringLiteral("mail"));
    // Only that the field exists is checked, not its value.
    QVERIFY(projects.contains("estimate"));
    QCOMPARE(byName["Contacts"].value("class").toString(), QStringLiteral("contacts"));
    QCOMPARE(byName["Contacts"].value("type_name").toString(), QStringLiteral("contacts"));
    // Without a terminal nothing but the listing is said.
    QCOMPARE(all.err, QByteArray());
    // On a terminal the first line says whom it signs in, before anything else.
    if (!QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty()) {
        // script gives the command a pseudo-terminal, which a plain QProcess does not. Its option
        // -e hands on the command's exit status, which is checked below. Where script is not
        // installed this part is left out.
        QProcess terminal;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // On a terminal the command would otherwise prompt for the password and wait.
        environment.insert(QStringLiteral("QUILLMERE_PASSWORD"), QString::fromLatin1(testPassword));
        terminal.setProcessEnvironment(environment);
        QStringList quoted;
        // The first five arguments end with --list-folders, so --json is dropped and the readable
        // table is printed. They are quoted because script passes the command to a shell as one
        // string.
        for (const QString& argument : QStringList{program} + account.mid(0, 5))
            quoted << QLatin1Char('\'') + argument + QLatin1Char('\'');
        terminal.start(QStringLiteral("script"),
                       {"-qec", quoted.join(QLatin1Char(' ')), "/dev/null"});
        terminal.closeWriteChannel();
        QVERIFY(terminal.waitForFinished(120000));
        const QByteArray shown = terminal.readAllStandardOutput();
        QCOMPARE(terminal.exitCode(), 0);
        // Both outputs of the command arrive through the same terminal, so the positions in this
        // text tell which came first: the sign-in line has to precede the table's header.
        const qsizetype signingIn = shown.indexOf("Signing in to " + QByteArray(testUser) + " at " +
                                                  QByteArray::fromStdString(server.base_url()));
        QVERIFY2(signingIn >= 0 && signingIn < shown.indexOf("NAME\t"), shown.constData());
    }

    const CommandResult contacts =
        runCommand(program, account + QStringList{"--classes", "contacts"});
    QVERIFY2(contacts.code == 0, contacts.err.constData());
    const QJsonArray only = QJsonDocument::fromJson(contacts.out).array();
    QCOMPARE(only.size(), 1);
    QCOMPARE(only.at(0).toObject().value("name").toString(), QStringLiteral("Contacts"));

    // Mail only: the contacts folder is not one of them, and the error says which are.
    QTemporaryDir destination;
    // The folder exists on the server, but its class is not among those chosen, so it counts as
    // unknown. The message lists the folders that could have been named.
    const CommandResult mailOnly =
        runCommand(program, {"-u", QString::fromLatin1(testUser), "-s",
                             QString::fromStdString(server.base_url()), "--classes", "mail",
                             "--folder", "Contacts", destination.path()});
    QCOMPARE(mailOnly.code, int(exitcode::usage));
    QVERIFY2(mailOnly.err.contains("no folder named \"Contacts\""), mailOnly.err.constData());
    QVERIFY2(mailOnly.err.contains("\"Inbox/Projects\""), mailOnly.err.constData());
}

// --all: every account of the file in turn; one whose password is refused and one whose server
// cannot be reached do not stop the others; the worst status counts; one line per account and
// one JSON summary of them all.
void TestBackupAccounts::allAccountsRunAndTheWorstCounts() {
    QVERIFY(!program.isEmpty());
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    mail.addFolder("Sent Items", 1);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir dir;
    const QString wrong = dir.filePath(QStringLiteral("wrong.pw"));
    writeFile(wrong, "not the password\n");
    // A port nothing listens on.
    QTcpServer closed;
    // Listening for a moment lets the system pick a free port. Once it is closed again, a
    // connection to it is refused at once instead of running into a timeout.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const QByteArray url = QByteArray::fromStdString(server.base_url());
    // The two failing accounts stand between the two good ones, so [last] can only succeed if the
    // run goes on after both kinds of failure. Only [refused] names a password file, which holds a
    // wrong password.
    const QByteArray conf = "[first]\nuser = " + QByteArray(testUser) + "\nserver = " + url +
                            "\ndestination = " + dir.filePath("first").toUtf8() +
                            "\n\n[refused]\nuser = " + QByteArray(testUser) + "\nserver = " + url +
                            "\ndestination = " + dir.filePath("refused").toUtf8() +
                            "\npassword-file = " + wrong.toUtf8() +
                            "\n\n[unreachable]\nuser = " + QByteArray(testUser) +
                            "\nserver = https://127.0.0.1:" + QByteArray::number(port) +
                            "\ndestination = " + dir.filePath("unreachable").toUtf8() +
                            "\n\n[last]\nuser = " + QByteArray(testUser) + "\nserver = " + url +
                            "\ndestination = " + dir.filePath("last").toUtf8() +
                            "\nfolders = Inbox\nclasses = mail\n";
    const QString file = writeConfig(dir, conf);

    const CommandResult result = runCommand(program, {"--config", file, "--all", "--json"});
    // Refused sign-in (3) outweighs the unreachable server (4), although 4 is the larger number
    // and comes later.
    QVERIFY2(result.code == exitcode::signInRefused, result.err.constData());
    QVERIFY2(pythonReadsJson(result.out), result.out.constData());
    const QJsonObject json = result.json();
    QCOMPARE(json.value("exit_code").toInt(), int(exitcode::signInRefused));
    const QJsonArray accounts = json.value("accounts").toArray();
    QCOMPARE(accounts.size(), 4);
    // The summary keeps the order of the file, so code, name and position belong together.
    const QList<int> codes{0, 3, 4, 0};
    const QStringList names{"first", "refused", "unreachable", "last"};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject account = accounts.at(i).toObject();
        QCOMPARE(account.value("account").toString(), names[i]);
        QCOMPARE(account.value("exit_code").toInt(), codes[i]);
        // The error is null exactly for the accounts that succeeded.
        QCOMPARE(account.value("error").isNull(), codes[i] == 0);
        QCOMPARE(account.value("user").toString(), QString::fromLatin1(testUser));
    }
    // [first] takes both folders; [last] is limited to Inbox by its folders key.
    QCOMPARE(accounts.at(0).toObject().value("folders").toArray().size(), 2);
    QCOMPARE(accounts.at(3).toObject().value("folders").toArray().size(), 1);
    QCOMPARE(accounts.at(3)
                 .toObject()
                 .value("folders")
                 .toArray()
                 .at(0)
                 .toObject()
                 .value("class")
                 .toString(),
             QStringLiteral("mail"));
    // Both accounts read the same three Inbox messages from the server, each into a mailbox under
    // its own destination.
    verifyMailbox(dir.filePath("first/Inbox.mbox"), mail.folders[0].messages, 0, 3);
    verifyMailbox(dir.filePath("last/Inbox.mbox"), mail.folders[0].messages, 0, 3);
    QVERIFY(!QFileInfo::exists(dir.filePath("last/Sent Items.mbox")));
    // One line per account at the end (on the error output beside --json), the lines of each
    // run told apart by the account's name.
    const QString err = QString::fromUtf8(result.err);
    // The leading newline ties the match to the start of a line, so a progress line that mentions
    // the account further on does not count. The 4 messages are 3 from Inbox and 1 from Sent
    // Items.
    QVERIFY2(err.contains("\nfirst: 4 new messages ("), qPrintable(err));
    QVERIFY2(err.contains("in 2 of 2 folders saved to"), qPrintable(err));
    // A single folder also checks the singular: "1 of 1 folder".
    QVERIFY2(err.contains("\nlast: 3 new messages (") && err.contains("in 1 of 1 folder saved"),
             qPrintable(err));
    QVERIFY2(err.contains("\nrefused: not backed up (exit status 3): sign-in refused"),
             qPrintable(err));
    QVERIFY2(err.contains("\nunreachable: not backed up (exit status 4): "), qPrintable(err));
    QVERIFY2(err.contains("quillmere-backup: refused: sign-in refused"), qPrintable(err));

    // Without --json the lines go to the standard output; a second run adds nothing.
    const CommandResult again = runCommand(program, {"--config", file, "first", "last"});
    // Choosing the two good accounts by name leaves the failing ones out, so the status is 0 this
    // time. Their destinations still hold the first run's mail, hence no new messages, yet the
    // folders count as saved.
    QVERIFY2(again.code == 0, again.err.constData());
    QVERIFY2(again.out.contains("first: 0 new messages (0 bytes) in 2 of 2 folders"),
             again.out.constData());
    QVERIFY2(again.out.contains("last: 0 new messages (0 bytes) in 1 of 1 folder"),
             again.out.constData());

    // A name the file does not have is a usage error naming those it has.
    const CommandResult unknown = runCommand(program, {"--config", file, "nobody"});
    // The names come in the order of the file, so the whole text can be compared.
    QCOMPARE(unknown.code, int(exitcode::usage));
    QVERIFY2(unknown.err.contains("has no account [nobody]; its accounts are first, refused, "
                                  "unreachable, last"),
             unknown.err.constData());
}

// --all --shard I/N through the command: the shards' runs together take every account of the
// file exactly once, each in the shard the rule gives it. The accounts' server refuses
// connections, so each run ends quickly with "server unreachable".
void TestBackupAccounts::shardsShareTheAccountsThroughTheCommand() {
    QVERIFY(!program.isEmpty());
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QByteArray server = "https://127.0.0.1:" + QByteArray::number(closed.serverPort());
    // Closed before the first run, so that the port refuses connections.
    closed.close();
    QTemporaryDir dir;
    const QStringList names{"alice", "bob", "carol", "dave", "erin", "frank", "grace"};
    QByteArray text;
    for (const QString& name : names)
        text += "[" + name.toUtf8() + "]\nuser = " + name.toUtf8() +
                "@example.test\nserver = " + server +
                "\ndestination = " + dir.filePath(name).toUtf8() + "\n";
    const QString file = writeConfig(dir, text);
    const int shards = 3;
    QStringList seen;
    for (int index = 0; index < shards; ++index) {
        const CommandResult result =
            runCommand(program, {"--config", file, "--all", "--json", "--shard",
                                 QStringLiteral("%1/%2").arg(index).arg(shards)});
        const QJsonArray accounts = result.json().value("accounts").toArray();
        // The hash may leave a shard without accounts. Such a run has nothing to do and ends with
        // 0; otherwise every account fails alike and the status is that of an unreachable server.
        QCOMPARE(result.code, accounts.isEmpty() ? 0 : int(exitcode::serverUnreachable));
        for (const QJsonValue& account : accounts) {
            const QString name = account.toObject().value("account").toString();
            // The test computes the shard itself from the name, so the command's choice is checked
            // against the rule and not only for completeness.
            QCOMPARE(shardOf(name, shards), index);
            QCOMPARE(account.toObject().value("exit_code").toInt(),
                     int(exitcode::serverUnreachable));
            seen << name;
        }
    }
    // The shards deliver the names grouped by hash, so both lists are sorted before they are
    // compared. A missing name or one taken twice would make them differ.
    seen.sort();
    QStringList all = names;
    all.sort();
    QCOMPARE(seen, all);
}

// Makes a main function with a QCoreApplication, so the tests need no display. The moc output is
// included below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBackupAccounts)
#include "tst_backup_accounts.moc"
