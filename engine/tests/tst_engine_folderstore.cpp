// SPDX-License-Identifier: GPL-3.0-or-later
// A folder's mailbox in the tree layout, and what keeps it when the server changes the folder:
// new mailboxes of nested folders sit in directories named after their parents, old flat
// mailboxes keep their files, a mailbox moves with its state and never over anything, and a
// state taken over after a server reset skips every message the mailbox already holds.

#include "destination.h"
#include "folderplace.h"
#include "mailboxstate.h"
#include "mboxrecord.h"
#include "mboxsink.h"
#include "testing/engine_testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace engine;

namespace {

const std::string server = "https://mail.example.test";
const std::string user = "someone@example.test";

LoginCredentials account() {
    return LoginCredentials{server, user, "pw", "device-1"};
}

FolderPlace placeOf(const std::string& folderId, const QString& path, int type = 12) {
    FolderPlace place;
    place.folderId = folderId;
    place.folderClass = "mail";
    place.type = type;
    for (const QString& name : path.split(QLatin1Char('/')))
        place.names.push_back(name.toStdString());
    return place;
}

QString keyOf(const std::string& folderId) {
    return Destination::folderKey(server, user, folderId);
}

std::string mime(int n, bool withId) {
    return (withId ? "Message-ID: <" + std::to_string(n) + "@example.test>\r\n" : std::string()) +
           "Subject: " + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

// One batch of messages first..last, ServerIds "<prefix><n>", into the sink.
bool store(MboxSink& sink, int first, int last, const std::string& prefix, bool withId,
           const QString& key) {
    if (sink.beginBatch())
        return false;
    for (int n = first; n <= last; ++n)
        if (sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n, withId),
                               prefix + std::to_string(n)))
            return false;
    return !sink.commitBatch(key) && !sink.finishCommits();
}

// A download of messages first..last into the folder at `place`.
bool backUp(const QString& directory, const FolderPlace& place, int first, int last,
            bool withId = true) {
    MboxSink sink(directory, account(), place);
    Error error;
    sink.prepare(true, error);
    return !error && store(sink, first, last, "s", withId, QStringLiteral("k1"));
}

MailboxState stateOf(const QString& directory, const std::string& folderId) {
    MailboxState state;
    MailboxState::read(Destination::statePath(directory, account(), folderId), state);
    return state;
}

} // namespace

class TestFolderStore : public QObject {
    Q_OBJECT

private slots:
    void nestedFoldersMakeTheTree();
    void somethingAtTheNewPlace_data();
    void somethingAtTheNewPlace();
    void bodyHashFindsWhatIsStored_data();
    void bodyHashFindsWhatIsStored();
    void olderJournalLoads();
    void flatMailboxKeepsItsFile();
    void linkOrFileAtAFolderLevelIsRefused_data();
    void linkOrFileAtAFolderLevelIsRefused();
    void mailboxMovesWithItsState_data();
    void mailboxMovesWithItsState();
    void halfDoneMoveIsSettled_data();
    void halfDoneMoveIsSettled();
    void adoptedStateSkipsWhatIsStored_data();
    void adoptedStateSkipsWhatIsStored();
    void halfDoneAdoptionIsFinished();
};

// New folders get the tree layout, each name made safe per level, the second folder of one path
// " (2)" on its last part; the states record the places.
void TestFolderStore::nestedFoldersMakeTheTree() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const struct {
        const char* id;
        const char* path;
        const char* file;
    } folders[] = {
        {"1", "Projects", "Projects.mbox"},
        {"2", "Projects/Archive", "Projects/Archive.mbox"},
        {"3", "Archive", "Archive.mbox"},
        {"4", "Projects/Archive", "Projects/Archive (2).mbox"},
        {"5",
         ".hidden/a\x01"
         "b/2024",
         "_hidden/a_b/2024.mbox"},
    };
    int n = 0;
    for (const auto& folder : folders) {
        const FolderPlace place = placeOf(folder.id, QString::fromUtf8(folder.path));
        ++n;
        QVERIFY(backUp(dir.path(), place, n, n));
        const MailboxState state = stateOf(dir.path(), folder.id);
        QCOMPARE(state.mailboxFile, QString::fromUtf8(folder.file));
        QCOMPARE(state.folderPath, place.identity());
        QVERIFY(QFileInfo(dir.filePath(state.mailboxFile)).isFile());
        QCOMPARE(QFileInfo(dir.filePath(state.mailboxFile)).size(), state.mailboxSize);
    }
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(dir.filePath(QStringLiteral("Projects"))).constData(), &info),
             0);
    QCOMPARE(int(info.st_mode & 0777), 0700);
    QVERIFY(!Destination::needsSettling(dir.path(), account(), "2"));
    QCOMPARE(Destination::startingSyncKey(dir.path(), account(), "2", true), std::string("k1"));

    // The readers go through no link either: with "Projects" a link to a copy of itself the
    // nested mailbox counts as gone.
    QTemporaryDir elsewhere;
    const QString copy = elsewhere.filePath(QStringLiteral("Projects"));
    QVERIFY(QDir().rename(dir.filePath(QStringLiteral("Projects")), copy));
    QVERIFY(QFile::link(copy, dir.filePath(QStringLiteral("Projects"))));
    QCOMPARE(Destination::startingSyncKey(dir.path(), account(), "2", true), std::string("0"));
    QCOMPARE(Destination::startingSyncKey(dir.path(), account(), "1", true), std::string("k1"));
    QVERIFY(Destination::needsSettling(dir.path(), account(), "2"));
}

void TestFolderStore::somethingAtTheNewPlace_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::newRow("a mailbox without a state") << "mailbox"
                                               << "Projects/Archive.mbox";
    QTest::newRow("a folder") << "folder"
                              << "";
}

// What stands at a new folder's place: a mailbox no state names (of an earlier version, or
// whose state was lost) is taken over and its messages are skipped; anything else is refused,
// naming it, and no other name is chosen. Nothing that was there changes.
void TestFolderStore::somethingAtTheNewPlace() {
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Projects")));
    const QString place = dir.filePath(QStringLiteral("Projects/Archive.mbox"));
    QByteArray before;
    if (kind == QLatin1String("mailbox")) {
        std::string text;
        for (int n = 1; n <= 2; ++n)
            mboxrecord::appendRecord(text, "a@b.c", "2012-03-04T05:06:07.000Z", mime(n, n == 1));
        before = QByteArray::fromStdString(text);
        QVERIFY(writeFile(place, before));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(place));
    } else {
        QVERIFY(writeFile(place + QStringLiteral(".lock"), "1 elsewhere\n"));
    }
    MboxSink sink(dir.path(), account(), placeOf("2", QStringLiteral("Projects/Archive")));
    Error error;
    QCOMPARE(sink.prepare(true, error), QStringLiteral("0"));
    if (file.isEmpty()) {
        QVERIFY(error.failed());
        QVERIFY2(error.detail.contains(QStringLiteral("Archive.mbox")), qPrintable(error.detail));
        QVERIFY(QFileInfo(place).isDir());
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("Projects/Archive (2).mbox"))));
        return;
    }
    QVERIFY2(!error, qPrintable(error.detail));
    QCOMPARE(sink.path(), dir.filePath(file));
    QVERIFY(store(sink, 1, 3, "s", true, QStringLiteral("k1")));
    if (kind == QLatin1String("mailbox")) {
        // The first message has its Message-ID, the second is found by the hash of its body
        // only when sent without one, as it was stored.
        QCOMPARE(sink.skipped(), 1);
        QVERIFY(readAll(place).startsWith(before));
    } else {
        QCOMPARE(sink.skipped(), 0);
        QCOMPARE(QFileInfo(place).isDir(), kind == QLatin1String("folder"));
    }
}

void TestFolderStore::bodyHashFindsWhatIsStored_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("plain") << QByteArray("Subject: a\r\n\r\nbody\r\n");
    QTest::newRow("quoted From lines")
        << QByteArray("Subject: b\r\n\r\nFrom here\r\n>From there\r\n");
    QTest::newRow("no line end at its end") << QByteArray("Subject: c\r\n\r\nlast line");
    QTest::newRow("empty lines at its end") << QByteArray("Subject: d\r\n\r\nbody\r\n\r\n\r\n");
    QTest::newRow("headers only") << QByteArray("Subject: e\r\n");
    QTest::newRow("bare line ends") << QByteArray("Subject: f\n\nbody\n");
}

// A message without a Message-ID is found again by the hash of its body as stored: the scan of a
// mailbox and the sink's own records agree, whatever the body's quoting and line ends.
void TestFolderStore::bodyHashFindsWhatIsStored() {
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string mimeText = text.toStdString();
    std::string stored;
    mboxrecord::appendRecord(stored, "a@b.c", "2012-03-04T05:06:07.000Z", "Subject: x\r\n\r\n");
    mboxrecord::appendRecord(stored, "a@b.c", "2012-03-04T05:06:07.000Z", mimeText);
    QVERIFY(
        writeFile(dir.filePath(QStringLiteral("Inbox.mbox")), QByteArray::fromStdString(stored)));

    MboxSink sink(dir.path(), account(), placeOf("2", QStringLiteral("Inbox"), 2));
    Error error;
    sink.prepare(true, error);
    QVERIFY(!error);
    QVERIFY(!sink.beginBatch());
    QVERIFY(!sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mimeText, "s1"));
    QVERIFY(
        !sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mimeText + "changed\r\n", "s2"));
    QVERIFY(!sink.commitBatch(QStringLiteral("k1")) && !sink.finishCommits());
    QCOMPARE(sink.skipped(), 1);
    QCOMPARE(sink.addedMessages(), std::int64_t(1));
}

// A journal of an older version holds no content key for a message without a Message-ID: it
// loads all the same, and its ServerIds are still known.
void TestFolderStore::olderJournalLoads() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const FolderPlace place = placeOf("2", QStringLiteral("Inbox"), 2);
    QVERIFY(backUp(dir.path(), place, 1, 3, false));
    Destination destination(dir.path());
    QString failure;
    QVERIFY(destination.open(failure));
    const QString journalPath = destination.journalPath(keyOf("2"));
    QByteArray journal;
    for (const QByteArray& line : readAll(journalPath).split('\n'))
        if (!line.isEmpty())
            journal += line.left(line.indexOf(' ')) + " 0000000000000000\n";
    QCOMPARE(journal.size(), readAll(journalPath).size());
    QVERIFY(writeFile(journalPath, journal));

    MboxSink sink(dir.path(), account(), place);
    Error error;
    QCOMPARE(sink.prepare(true, error), QStringLiteral("k1"));
    QVERIFY(!error);
    QVERIFY(sink.warnings().isEmpty());
    for (int n = 1; n <= 3; ++n)
        QVERIFY(sink.alreadyStored("s" + std::to_string(n)));
    QCOMPARE(readAll(journalPath), journal);
}

// A folder saved by an earlier version under its flat name keeps that file; its state learns
// the folder's place without anything being moved.
void TestFolderStore::flatMailboxKeepsItsFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        MboxSink flat(dir.path(), account(), "2", "Archive");
        Error error;
        flat.prepare(true, error);
        QVERIFY(!error);
        QVERIFY(store(flat, 1, 2, "s", true, QStringLiteral("k1")));
    }
    QVERIFY(stateOf(dir.path(), "2").folderPath.empty());
    const QByteArray before = readAll(dir.filePath(QStringLiteral("Archive.mbox")));

    const FolderPlace place = placeOf("2", QStringLiteral("Projects/Archive"));
    MboxSink sink(dir.path(), account(), place);
    Error error;
    QCOMPARE(sink.prepare(true, error), QStringLiteral("k1"));
    QVERIFY(!error);
    QVERIFY(!sink.adoptedAfterReset());
    QCOMPARE(sink.path(), dir.filePath(QStringLiteral("Archive.mbox")));
    QVERIFY(store(sink, 1, 3, "s", true, QStringLiteral("k2")));
    QCOMPARE(sink.skipped(), 2);
    QCOMPARE(stateOf(dir.path(), "2").folderPath, place.identity());
    QCOMPARE(stateOf(dir.path(), "2").mailboxFile, QStringLiteral("Archive.mbox"));
    QVERIFY(readAll(dir.filePath(QStringLiteral("Archive.mbox"))).startsWith(before));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("Projects"))));
}

void TestFolderStore::linkOrFileAtAFolderLevelIsRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("symlink to a folder outside") << "link";
    QTest::newRow("regular file") << "file";
}

// A level of the mailbox's path that is not a folder of the destination is never gone through:
// the folder fails with a message naming it, and nothing outside is touched.
void TestFolderStore::linkOrFileAtAFolderLevelIsRefused() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QTemporaryDir outside;
    QVERIFY(dir.isValid() && outside.isValid());
    const QString level = dir.filePath(QStringLiteral("Projects"));
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(outside.path(), level));
    else
        QVERIFY(writeFile(level, "my notes\n"));

    MboxSink sink(dir.path(), account(), placeOf("2", QStringLiteral("Projects/Archive")));
    Error error;
    QCOMPARE(sink.prepare(true, error), QStringLiteral("0"));
    QVERIFY2(error.detail.contains(QStringLiteral("Projects is not a folder")),
             qPrintable(error.detail));
    QVERIFY(sink.beginBatch());
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    if (kind == QLatin1String("file"))
        QCOMPARE(readAll(level), QByteArray("my notes\n"));
    QVERIFY(Destination::needsSettling(dir.path(), account(), "2"));
}

void TestFolderStore::mailboxMovesWithItsState_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("inTheWay"); // "", "file", "lock", "folder", "level", "state"
    QTest::addColumn<bool>("moved");
    QTest::newRow("renamed") << "Clients.mbox"
                             << "" << true;
    QTest::newRow("into a new parent") << "Clients/2024/Archive.mbox"
                                       << "" << true;
    QTest::newRow("a file is there") << "Clients.mbox"
                                     << "file" << false;
    QTest::newRow("a lock file is there") << "Clients.mbox"
                                          << "lock" << false;
    QTest::newRow("a folder is there") << "Clients.mbox"
                                       << "folder" << false;
    QTest::newRow("a file where a folder belongs") << "Clients/2024/Archive.mbox"
                                                   << "level" << false;
    QTest::newRow("another state names it") << "Clients.mbox"
                                            << "state" << false;
}

// A move keeps every byte, takes the state along and leaves no empty folder behind; nothing
// that stands at the new place, or that another folder's state names, is ever replaced.
void TestFolderStore::mailboxMovesWithItsState() {
    QFETCH(QString, target);
    QFETCH(QString, inTheWay);
    QFETCH(bool, moved);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(backUp(dir.path(), placeOf("2", QStringLiteral("Projects/Archive")), 1, 3));
    const QString before = QStringLiteral("Projects/Archive.mbox");
    const QByteArray mail = readAll(dir.filePath(before));
    if (inTheWay == QLatin1String("file"))
        QVERIFY(writeFile(dir.filePath(target), "someone else's\n"));
    else if (inTheWay == QLatin1String("lock"))
        QVERIFY(writeFile(dir.filePath(target + QStringLiteral(".lock")), "1 elsewhere\n"));
    else if (inTheWay == QLatin1String("folder"))
        QVERIFY(QDir(dir.path()).mkdir(target));
    else if (inTheWay == QLatin1String("level"))
        QVERIFY(writeFile(dir.filePath(QStringLiteral("Clients")), "my notes\n"));
    else if (inTheWay == QLatin1String("state"))
        QVERIFY(backUp(dir.path(), placeOf("3", QStringLiteral("Clients")), 4, 4));

    const FolderPlace place = placeOf("2", target.chopped(5));
    Destination destination(dir.path());
    QString failure;
    QVERIFY(destination.open(failure));
    Destination::MoveResult result;
    {
        Destination::StateFolderLock lock(destination);
        QVERIFY(lock.held());
        result = destination.moveMailbox(keyOf("2"), target, place, failure);
    }
    QCOMPARE(result, moved ? Destination::MoveResult::Moved : Destination::MoveResult::Taken);
    const MailboxState state = stateOf(dir.path(), "2");
    QCOMPARE(state.mailboxFile, moved ? target : before);
    QVERIFY(state.movingTo.isEmpty());
    QCOMPARE(readAll(dir.filePath(state.mailboxFile)), mail);
    QCOMPARE(QFileInfo::exists(dir.filePath(before)), !moved);
    // The emptied folder goes; one that holds anything stays.
    QCOMPARE(QFileInfo::exists(dir.filePath(QStringLiteral("Projects"))), !moved);
    if (moved)
        QCOMPARE(state.folderPath, place.identity());
    if (inTheWay == QLatin1String("file"))
        QCOMPARE(readAll(dir.filePath(target)), QByteArray("someone else's\n"));
    if (inTheWay == QLatin1String("level"))
        QCOMPARE(readAll(dir.filePath(QStringLiteral("Clients"))), QByteArray("my notes\n"));
    if (inTheWay == QLatin1String("lock"))
        QCOMPARE(readAll(dir.filePath(target + QStringLiteral(".lock"))),
                 QByteArray("1 elsewhere\n"));
    QVERIFY(!QFileInfo::exists(dir.filePath(before + QStringLiteral(".lock"))));

    // The next download appends where the state now says, skipping what is there.
    MboxSink sink(dir.path(), account(), place);
    Error error;
    QCOMPARE(sink.prepare(true, error), QStringLiteral("k1"));
    QVERIFY(!error);
    QCOMPARE(sink.path(), dir.filePath(state.mailboxFile));
    QVERIFY(store(sink, 3, 5, "s", true, QStringLiteral("k2")));
    QCOMPARE(sink.skipped(), 1);
    QVERIFY(readAll(dir.filePath(state.mailboxFile)).startsWith(mail));
}

void TestFolderStore::halfDoneMoveIsSettled_data() {
    QTest::addColumn<bool>("renamed");
    QTest::newRow("stopped before the rename") << false;
    QTest::newRow("stopped after the rename") << true;
}

// A state that names a move finds the mailbox where it is: at the old name if the rename did
// not happen, else at the new one; either way exactly once.
void TestFolderStore::halfDoneMoveIsSettled() {
    QFETCH(bool, renamed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(backUp(dir.path(), placeOf("2", QStringLiteral("Projects")), 1, 2));
    const QByteArray mail = readAll(dir.filePath(QStringLiteral("Projects.mbox")));
    MailboxState state = stateOf(dir.path(), "2");
    state.movingTo = QStringLiteral("Clients/Projects.mbox");
    QVERIFY(state.write(Destination::statePath(dir.path(), account(), "2")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Clients")));
    if (renamed)
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("Projects.mbox")),
                              dir.filePath(state.movingTo)));
    QVERIFY(Destination::needsSettling(dir.path(), account(), "2"));

    Destination destination(dir.path());
    QString failure;
    QVERIFY(destination.open(failure));
    std::vector<Destination::SavedFolder> states;
    {
        Destination::StateFolderLock lock(destination);
        QVERIFY(destination.accountStates(server, user, states, failure));
    }
    QCOMPARE(int(states.size()), 1);
    const QString where =
        renamed ? QStringLiteral("Clients/Projects.mbox") : QStringLiteral("Projects.mbox");
    QCOMPARE(states[0].state.mailboxFile, where);
    QVERIFY(states[0].state.movingTo.isEmpty());
    QCOMPARE(stateOf(dir.path(), "2").mailboxFile, where);
    QCOMPARE(readAll(dir.filePath(where)), mail);
    QCOMPARE(QFileInfo::exists(dir.filePath(QStringLiteral("Clients"))), renamed);
    QVERIFY(!Destination::needsSettling(dir.path(), account(), "2"));
}

void TestFolderStore::adoptedStateSkipsWhatIsStored_data() {
    QTest::addColumn<bool>("withId");
    QTest::addColumn<bool>("keptIds");
    QTest::newRow("Message-ID, new ServerIds") << true << false;
    QTest::newRow("no Message-ID, new ServerIds") << false << false;
    QTest::newRow("ServerIds kept by the server") << true << true;
}

// After a server reset the folder's new id takes the old state over: the same mailbox, from
// key "0", and every message already saved is skipped, by ServerId, by Message-ID and size, or
// by the hash of a body without a Message-ID, until the folder's download is complete.
void TestFolderStore::adoptedStateSkipsWhatIsStored() {
    QFETCH(bool, withId);
    QFETCH(bool, keptIds);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = QStringLiteral("Projects/Archive.mbox");
    {
        MboxSink first(dir.path(), account(), placeOf("2", QStringLiteral("Projects/Archive")));
        Error error;
        first.prepare(true, error);
        QVERIFY(!error);
        QVERIFY(store(first, 1, 2, "s", withId, QStringLiteral("k1")));
        QVERIFY(store(first, 3, 4, "s", withId, QStringLiteral("k2")));
    }
    const QByteArray mail = readAll(dir.filePath(file));

    const FolderPlace place = placeOf("20", QStringLiteral("Projects/Archive"));
    Destination destination(dir.path());
    QString failure;
    QVERIFY(destination.open(failure));
    {
        Destination::StateFolderLock lock(destination);
        QVERIFY2(destination.adoptState(keyOf("2"), place, failure), qPrintable(failure));
    }
    QVERIFY(!QFileInfo::exists(Destination::statePath(dir.path(), account(), "2")));
    QVERIFY(!QFileInfo::exists(destination.journalPath(keyOf("2"))));
    MailboxState adopted = stateOf(dir.path(), "20");
    QCOMPARE(adopted.mailboxFile, file);
    QCOMPARE(adopted.syncKey, std::string("0"));
    QVERIFY(adopted.rescan);
    QVERIFY(adopted.adoptedFrom.empty());
    QCOMPARE(adopted.folderId, std::string("20"));
    QCOMPARE(adopted.messages, std::int64_t(4));

    {
        MboxSink sink(dir.path(), account(), place);
        Error error;
        QCOMPARE(sink.prepare(true, error), QStringLiteral("0"));
        QVERIFY(!error);
        QVERIFY(sink.adoptedAfterReset());
        QCOMPARE(sink.path(), dir.filePath(file));
        const std::string prefix = keptIds ? "s" : "new";
        if (keptIds)
            for (int n = 1; n <= 4; ++n)
                QVERIFY(sink.alreadyStored("s" + std::to_string(n)));
        // Stopped before the end: still looked at again next time.
        QVERIFY(store(sink, 1, 2, prefix, withId, QStringLiteral("r1")));
        QCOMPARE(sink.skipped(), 2);
    }
    QVERIFY(stateOf(dir.path(), "20").rescan);
    MboxSink sink(dir.path(), account(), place);
    Error error;
    QCOMPARE(sink.prepare(true, error), QStringLiteral("r1"));
    QVERIFY(sink.adoptedAfterReset());
    const std::string prefix = keptIds ? "s" : "new";
    QVERIFY(store(sink, 3, 6, prefix, withId, QStringLiteral("r2")));
    QCOMPARE(sink.skipped(), 2);
    QVERIFY(!sink.folderComplete());
    QVERIFY(!stateOf(dir.path(), "20").rescan);
    QCOMPARE(sink.addedMessages(), std::int64_t(2));

    // Every message once: the old ones untouched, the new ones after them.
    const QByteArray now = readAll(dir.filePath(file));
    QVERIFY(now.startsWith(mail));
    std::string expected = mail.toStdString();
    for (int n = 5; n <= 6; ++n)
        mboxrecord::appendRecord(expected, "a@b.c", "2012-03-04T05:06:07.000Z", mime(n, withId));
    QCOMPARE(now, QByteArray::fromStdString(expected));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList() << QStringLiteral("Projects"));
    QCOMPARE(QDir(dir.filePath(QStringLiteral("Projects")))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList() << QStringLiteral("Archive.mbox"));
}

// An adoption stopped after the new state was written: the next reader finishes it, so that
// one state names the mailbox and the journal goes with it.
void TestFolderStore::halfDoneAdoptionIsFinished() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(backUp(dir.path(), placeOf("2", QStringLiteral("Inbox"), 2), 1, 3));
    Destination destination(dir.path());
    QString failure;
    QVERIFY(destination.open(failure));
    MailboxState next = stateOf(dir.path(), "2");
    next.folderId = "20";
    next.syncKey = "0";
    next.rescan = true;
    next.adoptedFrom = keyOf("2").toStdString();
    QVERIFY(destination.writeState(keyOf("20"), next));
    const QByteArray journal = readAll(destination.journalPath(keyOf("2")));

    std::vector<Destination::SavedFolder> states;
    {
        Destination::StateFolderLock lock(destination);
        QVERIFY(destination.accountStates(server, user, states, failure));
    }
    QCOMPARE(int(states.size()), 1);
    QCOMPARE(states[0].key, keyOf("20"));
    QVERIFY(states[0].state.adoptedFrom.empty());
    QVERIFY(states[0].state.rescan);
    QCOMPARE(readAll(destination.journalPath(keyOf("20"))), journal);
    QVERIFY(!QFileInfo::exists(destination.journalPath(keyOf("2"))));

    // The new folder's download skips every stored message under their new ids.
    MboxSink sink(dir.path(), account(), placeOf("20", QStringLiteral("Inbox"), 2));
    Error error;
    QCOMPARE(sink.prepare(true, error), QStringLiteral("0"));
    QVERIFY(store(sink, 1, 3, "new", true, QStringLiteral("r1")));
    QCOMPARE(sink.skipped(), 3);
    QCOMPARE(sink.addedMessages(), std::int64_t(0));
}

int main(int argc, char** argv) {
    std::unique_ptr<QTemporaryDir> config;
    enginetest::isolateSettings(config);
    QCoreApplication app(argc, argv);
    TestFolderStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_engine_folderstore.moc"
