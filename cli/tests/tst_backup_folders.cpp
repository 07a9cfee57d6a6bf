// SPDX-License-Identifier: GPL-3.0-or-later
// A folder keeps its mailbox whatever the server does with it: the command against a local server
// that resets its state with new folder ids, renames, moves and deletes folders; nested folders
// saved as a tree; an older flat backup kept as it is until --reorganize.

#include "destination.h"
#include "mailboxstate.h"
#include "testing/command_runner.h"
#include "testing/engine_accountfixture.h"
#include "testing/engine_testsupport.h"

#include <QJsonArray>
#include <QtTest>

using namespace engine;
using namespace enginetest;

namespace {

QString path(const QString& directory, const QString& file) {
    return QDir(directory).filePath(file);
}

// The mailbox holds exactly the folder's messages, in order (read strictly).
void verifyFolder(const QString& directory, const QString& file,
                  const TestAccount::Folder& folder) {
    verifyMailbox(path(directory, file), folder.messages, 0, folder.messages.size());
}

// The folder's notices in the --json summary.
QStringList jsonNotices(const QJsonObject& summary, const QString& name) {
    QStringList notices;
    for (const QJsonValue& folder : summary.value(QStringLiteral("folders")).toArray())
        if (folder.toObject().value(QStringLiteral("name")).toString() == name)
            for (const QJsonValue& notice :
                 folder.toObject().value(QStringLiteral("notices")).toArray())
                notices << notice.toString();
    return notices;
}

// The states of the destination, by the mailbox each names.
QMap<QString, MailboxState> statesByMailbox(const QString& directory) {
    QMap<QString, MailboxState> states;
    const QDir dir(Destination::stateDirectory(directory));
    for (const QString& name : dir.entryList(QStringList{QStringLiteral("*.state")})) {
        MailboxState state;
        if (MailboxState::read(dir.filePath(name), state) == MailboxState::Read::Ok)
            states.insert(state.mailboxFile, state);
    }
    return states;
}

} // namespace

class TestBackupFolders : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void nestedFoldersMakeATree();
    void serverResetKeepsEveryMailbox_data();
    void serverResetKeepsEveryMailbox();
    void renameAndMoveTakeTheMailboxAlong();
    void deletedFolderKeepsItsMailbox();
    void flatBackupKeepsItsFilesUntilReorganized();

private:
    CommandResult run(const localserver::server& server, const QString& destination,
                      const QStringList& more = {}) {
        return runCommand(program, accountArguments(server, destination) + more);
    }

    QString program;
    std::unique_ptr<QTemporaryDir> settings;
};

void TestBackupFolders::initTestCase() {
    isolateSettings(settings);
    eas::initialize();
    program = commandProgram();
    QVERIFY2(!program.isEmpty(), "QUILLMERE_BACKUP_BINARY is not set");
}

// Projects/Archive is saved as Projects/Archive.mbox, apart from a top-level Archive, and every
// mail reader that knows the layout reads the tree.
void TestBackupFolders::nestedFoldersMakeATree() {
    TestAccount mail;
    mail.addFolder("Inbox", 3);
    mail.addFolder("Projects", 2);
    mail.addSubfolder("Archive", mail.folders[1].id, 4);
    mail.addSubfolder("2019", mail.folders[2].id, 1);
    mail.addFolder("Archive", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;

    const CommandResult first = run(server, destination.path());
    QVERIFY2(first.code == 0, first.err.constData());
    const QStringList files{QStringLiteral("Inbox.mbox"), QStringLiteral("Projects.mbox"),
                            QStringLiteral("Projects/Archive.mbox"),
                            QStringLiteral("Projects/Archive/2019.mbox"),
                            QStringLiteral("Archive.mbox")};
    QStringList sorted = files;
    sorted.sort();
    QCOMPARE(mailboxesBelow(destination.path()).keys(), sorted);
    for (std::size_t i = 0; i < mail.folders.size(); ++i)
        verifyFolder(destination.path(), files[qsizetype(i)], mail.folders[i]);
    // The directories of the tree are the user's alone.
    QCOMPARE(QFileInfo(path(destination.path(), QStringLiteral("Projects"))).permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFileDevice::Permissions());

    // Python's mailbox module reads every file of the tree.
    QStringList paths;
    for (const QString& file : files)
        paths << path(destination.path(), file);
    const QJsonObject read = readWithPython(paths);
    QVERIFY2(!read.isEmpty(), "Python's mailbox reader could not be run");
    for (std::size_t i = 0; i < mail.folders.size(); ++i)
        QCOMPARE(std::size_t(read.value(paths[qsizetype(i)]).toArray().size()),
                 mail.folders[i].messages.size());

    // Each state records the folder's place.
    const QMap<QString, MailboxState> states = statesByMailbox(destination.path());
    QCOMPARE(states.value(QStringLiteral("Projects/Archive/2019.mbox")).folderPath,
             std::string("mail / 12 / Projects / Archive / 2019"));
    QCOMPARE(states.value(QStringLiteral("Archive.mbox")).folderPath,
             std::string("mail / 12 / Archive"));

    // A run with nothing new changes no byte.
    const QMap<QString, QByteArray> before = filesBelow(destination.path());
    QCOMPARE(run(server, destination.path()).code, 0);
    QCOMPARE(filesBelow(destination.path()), before);
}

void TestBackupFolders::serverResetKeepsEveryMailbox_data() {
    QTest::addColumn<bool>("keepItemIds");
    QTest::newRow("new item ids") << false;
    QTest::newRow("kept item ids") << true;
}

// After the server lost its state and gave every folder a new id, the next run leaves exactly
// the files that were there, adds only the new mail and says why nothing else came.
void TestBackupFolders::serverResetKeepsEveryMailbox() {
    QFETCH(bool, keepItemIds);
    TestAccount mail;
    mail.addFolder("Inbox", 5);
    mail.addFolder("Projects", 2);
    mail.addSubfolder("Archive", mail.folders[1].id, 3);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    QCOMPARE(run(server, destination.path()).code, 0);
    const QMap<QString, QByteArray> before = mailboxesBelow(destination.path());
    QCOMPARE(before.size(), 3);

    localserver::reset_options how;
    how.keep_item_ids = keepItemIds;
    const std::map<std::string, std::string> renewed = server.reset_device(std::string(), how);
    QCOMPARE(renewed.size(), std::size_t(3));
    mail.follow(server);
    QVERIFY(mail.folders[0].id != renewed.begin()->first);
    mail.addMessage(server, 0);

    const CommandResult again = run(server, destination.path(), {QStringLiteral("--json")});
    QVERIFY2(again.code == 0, again.err.constData());
    // The same files, each as it was; the Inbox with its one new message after the old ones.
    const QMap<QString, QByteArray> after = mailboxesBelow(destination.path());
    QCOMPARE(after.keys(), before.keys());
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (it.key() == QLatin1String("Inbox.mbox"))
            QVERIFY(after.value(it.key()).startsWith(it.value()));
        else
            QCOMPARE(after.value(it.key()), it.value());
    }
    verifyFolder(destination.path(), QStringLiteral("Inbox.mbox"), mail.folders[0]);
    verifyFolder(destination.path(), QStringLiteral("Projects/Archive.mbox"), mail.folders[2]);

    // Every folder says it, on the error output and in the summary.
    const struct {
        const char* name;
        int skipped;
    } told[] = {{"Inbox", 5}, {"Projects", 2}, {"Archive", 3}};
    for (const auto& folder : told) {
        const QString text =
            QStringLiteral("Server state was reset; %1 messages already saved were skipped")
                .arg(folder.skipped);
        QVERIFY2(again.err.contains(text.toUtf8()), again.err.constData());
        QVERIFY2(jsonNotices(again.json(), QString::fromLatin1(folder.name)).contains(text),
                 again.out.constData());
    }
    // Each state is the new folder's, and the old ones are gone.
    const QMap<QString, MailboxState> states = statesByMailbox(destination.path());
    QCOMPARE(states.size(), 3);
    QCOMPARE(states.value(QStringLiteral("Inbox.mbox")).folderId, mail.folders[0].id);
    QCOMPARE(states.value(QStringLiteral("Projects/Archive.mbox")).folderId, mail.folders[2].id);
    QVERIFY(again.json().value(QStringLiteral("gone")).toArray().isEmpty());

    // The next run has nothing to skip and nothing to say about it.
    mail.addMessage(server, 2);
    const CommandResult third = run(server, destination.path());
    QCOMPARE(third.code, 0);
    QVERIFY2(!third.err.contains("Server state was reset"), third.err.constData());
    verifyFolder(destination.path(), QStringLiteral("Projects/Archive.mbox"), mail.folders[2]);
    QCOMPARE(mailboxesBelow(destination.path()).keys(), before.keys());
}

// A folder renamed on the server takes its mailbox along, and one moved into another folder
// goes into that folder's directory; both are told, and the new mail lands there.
void TestBackupFolders::renameAndMoveTakeTheMailboxAlong() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    mail.addFolder("Projects", 3);
    mail.addFolder("Archive", 2);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    QCOMPARE(run(server, destination.path()).code, 0);
    const QMap<QString, QByteArray> before = mailboxesBelow(destination.path());

    server.rename_folder(mail.folders[1].id, "Clients");
    server.rename_folder(mail.folders[2].id, "Archive", mail.folders[1].id);
    mail.follow(server);
    mail.addMessage(server, 2);

    const CommandResult again = run(server, destination.path(), {QStringLiteral("--json")});
    QVERIFY2(again.code == 0, again.err.constData());
    const QMap<QString, QByteArray> after = mailboxesBelow(destination.path());
    QCOMPARE(after.keys(),
             (QStringList{QStringLiteral("Clients.mbox"), QStringLiteral("Clients/Archive.mbox"),
                          QStringLiteral("Inbox.mbox")}));
    QCOMPARE(after.value(QStringLiteral("Clients.mbox")),
             before.value(QStringLiteral("Projects.mbox")));
    QVERIFY(after.value(QStringLiteral("Clients/Archive.mbox"))
                .startsWith(before.value(QStringLiteral("Archive.mbox"))));
    verifyFolder(destination.path(), QStringLiteral("Clients/Archive.mbox"), mail.folders[2]);

    const QString renamed =
        QStringLiteral("Projects was renamed on the server to Clients; its mailbox is now "
                       "Clients.mbox");
    const QString moved = QStringLiteral("Archive was moved on the server into Clients; its "
                                         "mailbox is now Clients/Archive.mbox");
    QVERIFY2(again.err.contains(renamed.toUtf8()), again.err.constData());
    QVERIFY2(again.err.contains(moved.toUtf8()), again.err.constData());
    QVERIFY(jsonNotices(again.json(), QStringLiteral("Clients")).contains(renamed));
    QVERIFY(jsonNotices(again.json(), QStringLiteral("Archive")).contains(moved));
    const QMap<QString, MailboxState> states = statesByMailbox(destination.path());
    QCOMPARE(states.value(QStringLiteral("Clients/Archive.mbox")).folderPath,
             std::string("mail / 12 / Clients / Archive"));

    // Moved back to the top: its mailbox leaves the directory, which goes when it is empty.
    server.rename_folder(mail.folders[2].id, "Archive", "0");
    mail.follow(server);
    const CommandResult back = run(server, destination.path());
    QCOMPARE(back.code, 0);
    QVERIFY2(back.err.contains("Archive was moved on the server into the top level; its mailbox "
                               "is now Archive.mbox"),
             back.err.constData());
    QCOMPARE(mailboxesBelow(destination.path()).keys(),
             (QStringList{QStringLiteral("Archive.mbox"), QStringLiteral("Clients.mbox"),
                          QStringLiteral("Inbox.mbox")}));
    verifyFolder(destination.path(), QStringLiteral("Archive.mbox"), mail.folders[2]);
}

// A folder deleted on the server keeps its mailbox; the summary names it, and later runs leave
// it alone.
void TestBackupFolders::deletedFolderKeepsItsMailbox() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    mail.addFolder("Old Stuff", 3);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    QCOMPARE(run(server, destination.path()).code, 0);
    const QByteArray kept = readAll(path(destination.path(), QStringLiteral("Old Stuff.mbox")));
    QVERIFY(!kept.isEmpty());

    server.delete_folder(mail.folders[1].id);
    const QByteArray line =
        "Old Stuff: no longer on the server; its mailbox Old Stuff.mbox is kept";
    for (int round = 0; round < 2; ++round) {
        const CommandResult again = run(server, destination.path(), {QStringLiteral("--json")});
        QVERIFY2(again.code == 0, again.err.constData());
        QVERIFY2(again.err.contains(line), again.err.constData());
        const QJsonArray gone = again.json().value(QStringLiteral("gone")).toArray();
        QCOMPARE(gone.size(), 1);
        QCOMPARE(gone[0].toObject().value(QStringLiteral("path")).toString(),
                 QStringLiteral("Old Stuff"));
        QCOMPARE(gone[0].toObject().value(QStringLiteral("mailbox")).toString(),
                 QStringLiteral("Old Stuff.mbox"));
        QCOMPARE(readAll(path(destination.path(), QStringLiteral("Old Stuff.mbox"))), kept);
        QCOMPARE(again.json().value(QStringLiteral("folders")).toArray().size(), 1);
    }
    // Without --json the summary on the standard output says it.
    const CommandResult plain = run(server, destination.path());
    QVERIFY2(plain.out.contains(line), plain.out.constData());
}

// An older backup that saved Projects/Archive as Archive.mbox keeps that file (new mail goes
// there) until --reorganize moves every mailbox into the tree with its state.
void TestBackupFolders::flatBackupKeepsItsFilesUntilReorganized() {
    TestAccount mail;
    mail.addFolder("Inbox", 2);
    mail.addFolder("Projects", 2);
    mail.addSubfolder("Archive", mail.folders[1].id, 3);
    localserver::server server(mail.options());
    server.start();
    QTemporaryDir destination;
    QCOMPARE(run(server, destination.path()).code, 0);

    // Made flat as an older version saved it: the file named after the folder alone, and a
    // state that records no place.
    const QDir states(Destination::stateDirectory(destination.path()));
    for (const QString& name : states.entryList(QStringList{QStringLiteral("*.state")})) {
        MailboxState state;
        QCOMPARE(MailboxState::read(states.filePath(name), state), MailboxState::Read::Ok);
        state.folderPath.clear();
        if (state.mailboxFile == QLatin1String("Projects/Archive.mbox")) {
            QVERIFY(QDir(destination.path())
                        .rename(QStringLiteral("Projects/Archive.mbox"),
                                QStringLiteral("Archive.mbox")));
            QVERIFY(QDir(destination.path()).rmdir(QStringLiteral("Projects")));
            state.mailboxFile = QStringLiteral("Archive.mbox");
        }
        QVERIFY(state.write(states.filePath(name)));
    }
    const QStringList flat{QStringLiteral("Archive.mbox"), QStringLiteral("Inbox.mbox"),
                           QStringLiteral("Projects.mbox")};
    QCOMPARE(mailboxesBelow(destination.path()).keys(), flat);

    // Kept working: new mail goes into the flat file, nothing moves.
    mail.addMessage(server, 2);
    const CommandResult flatRun = run(server, destination.path());
    QVERIFY2(flatRun.code == 0, flatRun.err.constData());
    QCOMPARE(mailboxesBelow(destination.path()).keys(), flat);
    verifyFolder(destination.path(), QStringLiteral("Archive.mbox"), mail.folders[2]);
    QVERIFY2(!flatRun.err.contains("is now"), flatRun.err.constData());

    // --reorganize: the tree, each move told, every message where it was; also for the folders
    // this run does not download.
    const QByteArray archive = readAll(path(destination.path(), QStringLiteral("Archive.mbox")));
    const CommandResult reorganized = run(server, destination.path(),
                                          {QStringLiteral("--reorganize"), QStringLiteral("-f"),
                                           QStringLiteral("Inbox"), QStringLiteral("--json")});
    QVERIFY2(reorganized.code == 0, reorganized.err.constData());
    const QString moved = QStringLiteral("The mailbox Archive.mbox is now Projects/Archive.mbox");
    QVERIFY2(reorganized.err.contains(moved.toUtf8()), reorganized.err.constData());
    QCOMPARE(reorganized.json().value(QStringLiteral("notices")).toArray(), QJsonArray{moved});
    QCOMPARE(mailboxesBelow(destination.path()).keys(),
             (QStringList{QStringLiteral("Inbox.mbox"), QStringLiteral("Projects.mbox"),
                          QStringLiteral("Projects/Archive.mbox")}));
    QCOMPARE(readAll(path(destination.path(), QStringLiteral("Projects/Archive.mbox"))), archive);
    QCOMPARE(
        statesByMailbox(destination.path()).value(QStringLiteral("Projects/Archive.mbox")).folderId,
        mail.folders[2].id);

    // And the backup goes on from there.
    mail.addMessage(server, 2);
    QCOMPARE(run(server, destination.path()).code, 0);
    verifyFolder(destination.path(), QStringLiteral("Projects/Archive.mbox"), mail.folders[2]);
}

QTEST_GUILESS_MAIN(TestBackupFolders)
#include "tst_backup_folders.moc"
