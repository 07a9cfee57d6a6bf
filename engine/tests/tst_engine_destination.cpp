// SPDX-License-Identifier: GPL-3.0-or-later
// The destination's state folder as its readers see it: what a sink wrote is what the saved
// device, the starting key, the state path and the other-account check find; nothing is read
// through a state folder that is a symlink; both kinds of state file share one header rule.

#include "accountstate.h"
#include "destination.h"
#include "folderestimates.h"
#include "mailboxstate.h"
#include "mboxsink.h"
#include "saveddevice.h"
#include "testing/engine_testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace engine;

namespace {

// The helpers below write a backup and its account state under one server and user, and the tests
// ask the readers for the same pair. A lookup that comes back empty therefore fails only for the
// one thing a check varies: the server, user, device, resume flag, mailbox or state folder.
const std::string server = "https://mail.example.test";
const std::string user = "someone@example.test";

// backUp() always writes as the default device, so account("device-2") asks about the same server
// and user from a device that saved nothing.
LoginCredentials account(const std::string& device = "device-1") {
    return LoginCredentials{server, user, "pw", device};
}

std::string mime(int n) {
    return "Message-ID: <" + std::to_string(n) + "@example.test>\r\nSubject: " + std::to_string(n) +
           "\r\n\r\nbody\r\n";
}

// Downloads messages first..last of a folder into `directory` under `key`.
bool backUp(const QString& directory, const std::string& folderId, const std::string& name,
            const QString& key, int first, int last) {
    // The sink is local, so it is gone when the function returns: callers check what reached the
    // disk, not what a live sink remembers.
    MboxSink sink(directory, account(), folderId, name);
    Error error;
    sink.prepare(true, error);
    // prepare() reports through `error`, while the batch calls return a value that tests true on
    // failure. The order of the `||` keeps a batch from being opened on a sink that failed to
    // prepare.
    if (error || sink.beginBatch())
        return false;
    for (int n = first; n <= last; ++n) {
        if (sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n),
                               "s" + std::to_string(n)))
            return false;
    }
    // finishCommits() runs only after commitBatch() succeeded, and both must succeed before the
    // tests may rely on `key` being saved.
    return !sink.commitBatch(key) && !sink.finishCommits();
}

bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    // The byte count is compared so that a short write fails the caller instead of leaving a cut
    // file that looks like a deliberate test case.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

} // namespace

// Each test function works in temporary directories of its own, so the functions do not depend on
// their order. A `_data` slot supplies the rows for the slot of the same name.
class TestDestination : public QObject {
    Q_OBJECT

private slots:
    void readersFindWhatTheSinkWrote();
    void readersIgnoreALinkedStateFolder_data();
    void readersIgnoreALinkedStateFolder();
    void stateHeaders_data();
    void stateHeaders();
};

void TestDestination::readersFindWhatTheSinkWrote() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(backUp(dir.path(), "7", "Inbox", QStringLiteral("key-7"), 1, 3));
    // A second folder whose name is taken gets " (2)": the state still names it.
    QVERIFY(backUp(dir.path(), "8", "Inbox", QStringLiteral("key-8"), 4, 5));

    QCOMPARE(savedDeviceId(dir.path(), user), std::string("device-1"));
    QCOMPARE(savedDeviceId(dir.path(), user, server), std::string("device-1"));
    // The server narrows the search only when it is given: the user alone finds the device, a
    // server that does not match finds none.
    QCOMPARE(savedDeviceId(dir.path(), user, "https://elsewhere.test"), std::string());
    QCOMPARE(startingSyncKey(dir.path(), account(), "7", true), std::string("key-7"));
    QCOMPARE(startingSyncKey(dir.path(), account(), "8", true), std::string("key-8"));
    // The state holds key-8, yet the answer is "0", the key that starts a folder from the
    // beginning, when no resume is asked for. The next check gets the same answer from a different
    // device.
    QCOMPARE(startingSyncKey(dir.path(), account(), "8", false), std::string("0"));
    QCOMPARE(startingSyncKey(dir.path(), account("device-2"), "8", true), std::string("0"));
    // The account's own user gets an empty answer; any other user is told whose states are here.
    QCOMPARE(Destination::otherAccount(dir.path(), user), QString());
    QCOMPARE(Destination::otherAccount(dir.path(), "else@example.test"),
             QString::fromStdString(user));

    MailboxState second;
    QCOMPARE(MailboxState::read(Destination::statePath(dir.path(), account(), "8"), second),
             MailboxState::Read::Ok);
    QCOMPARE(second.mailboxFile, QStringLiteral("Inbox (2).mbox"));
    QCOMPARE(second.syncKey, std::string("key-8"));
    // Messages 4 and 5 went into this folder, so the count is 2: it belongs to the folder and does
    // not include the three messages of folder 7.
    QCOMPARE(second.messages, std::int64_t(2));
    QCOMPARE(QFileInfo(dir.filePath(second.mailboxFile)).size(), second.mailboxSize);

    // Without its mailbox the folder starts over.
    QVERIFY(QFile::remove(dir.filePath(second.mailboxFile)));
    // The check is made for each folder: folder 8 loses its key with its mailbox, while folder 7
    // still has Inbox.mbox and keeps key-7.
    QCOMPARE(startingSyncKey(dir.path(), account(), "8", true), std::string("0"));
    QCOMPARE(startingSyncKey(dir.path(), account(), "7", true), std::string("key-7"));
}

void TestDestination::readersIgnoreALinkedStateFolder_data() {
    QTest::addColumn<QString>("reader");
    QTest::newRow("saved device") << "device";
    QTest::newRow("starting key") << "key";
    QTest::newRow("other account") << "other";
    QTest::newRow("account state") << "account";
}

// A state folder that is a symlink leads to another backup's states: none of them is taken for
// this destination's.
void TestDestination::readersIgnoreALinkedStateFolder() {
    QFETCH(QString, reader);
    QTemporaryDir elsewhere;
    QTemporaryDir dir;
    QVERIFY(elsewhere.isValid() && dir.isValid());
    QVERIFY(backUp(elsewhere.path(), "7", "Inbox", QStringLiteral("key-7"), 1, 2));
    // Only the "account" row reads this state; the other rows rely on the folder state that
    // backUp() wrote.
    AccountState kept;
    kept.server = server;
    kept.user = user;
    kept.deviceId = "device-1";
    kept.protocolVersion = "14.1";
    kept.policyKey = "123";
    QVERIFY(kept.write(elsewhere.path()));
    // The mailbox is there too, so only the state folder's link is in the way.
    QVERIFY(QFile::copy(elsewhere.filePath(QStringLiteral("Inbox.mbox")),
                        dir.filePath(QStringLiteral("Inbox.mbox"))));
    // No sink has run in `dir`, so the name of its state folder is still free for the link.
    QVERIFY(QFile::link(Destination::stateDirectory(elsewhere.path()),
                        Destination::stateDirectory(dir.path())));

    // The same readers find everything in the real folder.
    const std::function<bool(const QString&)> finds = [&](const QString& where) {
        if (reader == QLatin1String("device"))
            return !savedDeviceId(where, user).empty();
        if (reader == QLatin1String("key"))
            return startingSyncKey(where, account(), "7", true) != "0";
        // Asked as a different user, because the owner of the states would get an empty answer
        // even from the real folder.
        if (reader == QLatin1String("other"))
            return !Destination::otherAccount(where, "else@example.test").isEmpty();
        AccountState state;
        return AccountState::read(where, user, state) == AccountState::Read::Ok;
    };
    // Without this check a reader that finds nothing anywhere would pass the next one.
    QVERIFY(finds(elsewhere.path()));
    QVERIFY(!finds(dir.path()));
}

void TestDestination::stateHeaders_data() {
    QTest::addColumn<QByteArray>("firstLine");
    QTest::addColumn<bool>("lineEnd");
    // `expected` is used as an index into the two result arrays at the end of stateHeaders(), so
    // its numbers and their order must stay in step.
    QTest::addColumn<int>("expected"); // 0 ok, 1 corrupt, 2 newer

    QTest::newRow("this version") << QByteArray("1") << true << 0;
    QTest::newRow("a newer version") << QByteArray("2") << true << 2;
    QTest::newRow("version zero") << QByteArray("0") << true << 1;
    QTest::newRow("no version") << QByteArray("x") << true << 1;
    QTest::newRow("another kind") << QByteArray("other") << true << 1;
    QTest::newRow("cut before its last line end") << QByteArray("1") << false << 1;
}

// The folder state and the account state follow one rule for their first line ("<kind>
// <version>"), the file's end and a newer format.
void TestDestination::stateHeaders() {
    QFETCH(QByteArray, firstLine);
    QFETCH(bool, lineEnd);
    QFETCH(int, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(backUp(dir.path(), "7", "Inbox", QStringLiteral("key-7"), 1, 1));
    AccountState kept;
    kept.server = server;
    kept.user = user;
    kept.deviceId = "device-1";
    QVERIFY(kept.write(dir.path()));

    const QDir states(Destination::stateDirectory(dir.path()));
    // The name of the account file is looked up by its suffix; requiring exactly one match also
    // makes index 0 below valid.
    const QStringList accountFiles = states.entryList(QStringList() << QStringLiteral("*.account"));
    QCOMPARE(accountFiles.size(), 1);
    const QString folderPath = Destination::statePath(dir.path(), account(), "7");
    const QString accountPath = states.filePath(accountFiles[0]);

    for (const QString& path : {folderPath, accountPath}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray contents = file.readAll();
        file.close();
        // With a first line "abc 1", `blank` is 3 and `end` is 5, so one byte at position 4 is
        // replaced and "2" gives "abc 2". The row "other" replaces the bytes before the blank
        // instead and leaves the version as it was.
        const int blank = contents.indexOf(' ');
        const int end = contents.indexOf('\n');
        QVERIFY(blank > 0 && end > blank);
        if (firstLine == "other")
            contents.replace(0, blank, "quillmere-other-state");
        else
            contents.replace(blank + 1, end - blank - 1, firstLine);
        // Dropping the last byte leaves the header intact, so this row tests the end of the file
        // alone.
        if (!lineEnd)
            contents.chop(1);
        QVERIFY(writeFile(path, contents));
    }

    // Both files are altered before either is read. The folder state is read by its path, the
    // account state by directory and user.
    MailboxState folder;
    const MailboxState::Read folderRead = MailboxState::read(folderPath, folder);
    AccountState accountState;
    const AccountState::Read accountRead = AccountState::read(dir.path(), user, accountState);
    const MailboxState::Read folderWanted[] = {MailboxState::Read::Ok, MailboxState::Read::Corrupt,
                                               MailboxState::Read::Newer};
    const AccountState::Read accountWanted[] = {AccountState::Read::Ok, AccountState::Read::Corrupt,
                                                AccountState::Read::Newer};
    QCOMPARE(folderRead, folderWanted[expected]);
    QCOMPARE(accountRead, accountWanted[expected]);
}

int main(int argc, char** argv) {
    // Declared before the application object, so the temporary directory it may hold is destroyed
    // after it.
    std::unique_ptr<QTemporaryDir> config;
    enginetest::isolateSettings(config);
    QCoreApplication app(argc, argv);
    TestDestination test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_engine_destination.moc"
