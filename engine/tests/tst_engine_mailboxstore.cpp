// SPDX-License-Identifier: GPL-3.0-or-later
// The mbox sink on its own: file names, the record layout, the batch protocol, the state
// beside the mailbox and how prepare() settles what an interrupted run or another program left.

#include "mailboxnames.h"
#include "mailboxstate.h"
#include "mboxrecord.h"
#include "mboxsink.h"
#include "testing/engine_testsupport.h"

#include "durablefile.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace engine;

using namespace enginetest;

// Each test drives a real MboxSink in a temporary directory through its call order: prepare()
// gives the key to resume from, beginBatch() opens a batch, appendMessage() fills it,
// commitBatch() starts the commit and finishCommits() waits for it. A second sink on the same
// directory stands for the next run of the program. The tests then compare the mailbox byte by
// byte with records they build themselves, and read the saved state back to check the sync key and
// counts.
class TestMboxSink : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot before each test function and before each row of its data table, so
    // no row sees files of another.
    void init();

    void fileNames_data();
    void fileNames();
    void longNamesAreCutAtACharacter();
    void foldersNeverShareAFile_data();
    void foldersNeverShareAFile();

    void separatorAddress_data();
    void separatorAddress();
    void separatorDate_data();
    void separatorDate();
    void separatorDateIgnoresLocale();
    void bodyLines_data();
    void bodyLines();

    void firstBatchCreatesMailboxAndSavesKey();
    void laterBatchesAppend();
    void writingAheadWaitsForTheCommitInFlight();
    void stateNeedsNoSettings();
    void resetRules_data();
    void resetRules();
    void abandonedBatchLeavesNothing();
    void destroyedStoreAbandonsBatch();
    void storedMessagesAreSkipped();

    void uncommittedTail_data();
    void uncommittedTail();
    void adoptedMailboxWithoutFinalEmptyLine_data();
    void adoptedMailboxWithoutFinalEmptyLine();
    void longLinesAreReadInBoundedMemory();
    void hostileDestination_data();
    void hostileDestination();
    void anotherAccountsBackupIsRefused();
    void mailboxChangedByAnotherProgram_data();
    void mailboxChangedByAnotherProgram();
    void unusableStateIsKeptAside_data();
    void unusableStateIsKeptAside();
    void mailboxWithoutStateIsAdopted();
    void otherDeviceStartsAgainWithoutDuplicates();
    void prepareRemovesOnlyOwnFiles();
    void dotLockMakesTheCommitWait();
    void missingDirectoryCannotBePrepared();
    void directoryRemovedMidRun();
    void readOnlyDestination();
    void mailboxThatIsNoFileCannotBeOpened();
    void failedWritesAbandonTheBatch_data();
    void failedWritesAbandonTheBatch();

private:
    // The defaults describe one fixed account on one device. Tests pass another user or device
    // only when the change of owner or device is what they check.
    LoginCredentials account(const std::string& user = "someone@example.test",
                             const std::string& device = "device-1") const {
        return LoginCredentials{"https://mail.example.test", user, "pw", device};
    }
    // Returns a sink that is not prepared yet, because the argument and the result of prepare()
    // are part of what tests check. It lives on the heap so that a test can end a run by leaving a
    // scope and start the next with a new sink.
    std::unique_ptr<MboxSink> store(const std::string& folderId = "7",
                                    const std::string& name = "Inbox") const {
        return std::unique_ptr<MboxSink>(new MboxSink(dir->path(), account(), folderId, name));
    }
    QString mailbox() const { return dir->path() + QStringLiteral("/Inbox.mbox"); }
    QString savedKey() { return savedSyncKey(mailbox()); }
    // Builds expected bytes with the same mboxrecord function that defines the layout. That is
    // enough for tests of the batch protocol; the layout itself is pinned against literal text in
    // bodyLines() and firstBatchCreatesMailboxAndSavesKey().
    QByteArray record(const std::string& from, const std::string& date, const std::string& mime) {
        std::string text;
        mboxrecord::appendRecord(text, from, date, mime);
        return QByteArray::fromStdString(text);
    }
    // Gives message n a Message-ID, subject and body of its own. Messages with equally many digits
    // have the same size, so 1 and 2 can be told apart by Message-ID but not by length. The text
    // ends in CR LF, which makes its record end in three line feeds;
    // adoptedMailboxWithoutFinalEmptyLine() cuts into exactly those.
    static std::string mime(int n) {
        return "Message-ID: <" + std::to_string(n) +
               "@example.test>\r\nSubject: " + std::to_string(n) + "\r\n\r\nbody " +
               std::to_string(n) + "\r\n";
    }
    // Commits the open batch and waits until it is on disk; the first failure reported.
    static QString commitAndWait(MboxSink& s, const QString& key) {
        // The commit goes on after commitBatch() returns, so an error can come from either call.
        // finishCommits() runs even when commitBatch() failed, so that nothing is in flight when
        // the caller looks at the files.
        const QString result = s.commitBatch(key).detail;
        const QString finished = s.finishCommits().detail;
        return result.isEmpty() ? finished : result;
    }
    // One committed batch of messages first..last (ServerIds "s<n>") under key.
    void commit(MboxSink& s, int first, int last, const QString& key) {
        QCOMPARE(s.beginBatch().detail, QString());
        for (int n = first; n <= last; ++n)
            QCOMPARE(s.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n),
                                     "s" + std::to_string(n))
                         .detail,
                     QString());
        QCOMPARE(commitAndWait(s, key), QString());
    }
    // The mailbox text that commit() with the same range leaves in an empty mailbox. Both use the
    // same sender, date and mime(n), so the two must be changed together.
    QByteArray records(int first, int last) {
        QByteArray text;
        for (int n = first; n <= last; ++n)
            text += record("a@b.c", "2012-03-04T05:06:07.000Z", mime(n));
        return text;
    }

    // Replaced by init(); letting go of the old object removes its directory with whatever the
    // previous row left there.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestMboxSink::init() {
    dir.reset(new QTemporaryDir());
    QVERIFY(dir->isValid());
    // firstBatchCreatesMailboxAndSavesKey() expects the settings to hold no key at all, so
    // leftovers of an earlier test have to go.
    QSettings().clear();
}

// Pairs raw folder names, as bytes, with the file name they must produce. Bytes are used instead
// of QString because names with a NUL and names that are not valid UTF-8 are among the cases.
void TestMboxSink::fileNames_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << QByteArray("Inbox") << QStringLiteral("Inbox.mbox");
    QTest::newRow("blank") << QByteArray("Sent Items") << QStringLiteral("Sent Items.mbox");
    QTest::newRow("slash") << QByteArray("a/b") << QStringLiteral("a_b.mbox");
    QTest::newRow("backslash kept") << QByteArray("a\\b") << QStringLiteral("a\\b.mbox");
    // Only the leading dot is replaced. The second one stays and is followed by the extension,
    // which gives "_" + "." + ".mbox".
    QTest::newRow("parent") << QByteArray("..") << QStringLiteral("_..mbox");
    // The first dot and each slash become underscores while later dots stay: "../../etc/x" turns
    // into "_._.._etc_x". Without a slash the dots can no longer climb out of the directory.
    QTest::newRow("escape") << QByteArray("../../etc/x") << QStringLiteral("_._.._etc_x.mbox");
    QTest::newRow("hidden") << QByteArray(".notes") << QStringLiteral("_notes.mbox");
    QTest::newRow("control") << QByteArray("a\nb\x01\x7f") << QStringLiteral("a_b__.mbox");
    // The length is passed explicitly, because a QByteArray made from the bare literal would end
    // at the NUL and hold only "a".
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QStringLiteral("a_b.mbox");
    // With nothing in front of the extension the file would be called ".mbox" and be hidden, so an
    // underscore stands in for the name.
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("_.mbox");
    QTest::newRow("wildcards") << QByteArray("Work [old] *?")
                               << QStringLiteral("Work [old] *?.mbox");
    QTest::newRow("German") << QByteArray("Entw\xc3\xbc"
                                          "rfe")
                            << QStringLiteral(u"Entwürfe.mbox");
    QTest::newRow("Japanese") << QByteArray("\xe4\xb8\x8b\xe6\x9b\xb8\xe3\x81\x8d")
                              << QStringLiteral(u"\u4e0b\u66f8\u304d.mbox");
    // The byte 0xfc cannot start a UTF-8 sequence, so it alone turns into one replacement
    // character and the letters around it survive.
    QTest::newRow("not UTF-8") << QByteArray("Entw\xfcrfe")
                               << QStringLiteral(u"Entw\ufffdrfe.mbox");
}

// Checks the pure name function and the path built from it, then the numbered form of the same
// name.
void TestMboxSink::fileNames() {
    QFETCH(QByteArray, name);
    QFETCH(QString, fileName);
    // Built from pointer and size so that the row with a NUL reaches the function with its three
    // bytes.
    const std::string folder(name.constData(), std::size_t(name.size()));
    QCOMPARE(mailboxnames::fileName(folder), fileName);
    const QString path = mailboxPathFor(dir->path(), folder);
    QCOMPARE(path, dir->path() + QLatin1Char('/') + fileName);
    // The parent of the resulting path must be the destination itself. This is what fails if a
    // separator ever survives in a name.
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(dir->path()).absoluteFilePath());
    // chopped(5) takes off ".mbox", so that the number goes between name and extension:
    // "Inbox.mbox" becomes "Inbox (3).mbox".
    QCOMPARE(mailboxnames::fileName(folder, 3), fileName.chopped(5) + QStringLiteral(" (3).mbox"));
}

// Names longer than the file system allows are cut at a character boundary, leaving room for
// the lock file and a number; the files can really be created.
void TestMboxSink::longNamesAreCutAtACharacter() {
    // One character each of one, two, three and four UTF-8 bytes. Since their lengths differ, a
    // cut at a fixed byte count would fall inside a character for some of them.
    for (const std::string& unit : {std::string("a"), std::string("\xc3\xbc"),
                                    std::string("\xe4\xb8\x8b"), std::string("\xf0\x9f\x93\xa7")}) {
        std::string name;
        // Repeats the character until the name has at least 400 bytes: 400 for the units of one,
        // two and four bytes, 402 for the one of three.
        while (name.size() < 400)
            name += unit;
        // Attempt 1 adds no number, 2 adds " (2)" and 123 adds " (123)". A longer number leaves
        // less room for the name, so the cut has to move with it.
        for (int attempt : {1, 2, 123}) {
            const QString file = mailboxnames::fileName(name, attempt);
            const QByteArray bytes = file.toUtf8();
            // The 5 bytes are those of ".lock". The dot-lock is named after the mailbox, so a
            // mailbox name that used up the whole limit could never be locked.
            QVERIFY(bytes.size() + 5 <= mailboxnames::maximumNameBytes);
            QCOMPARE(QString::fromUtf8(bytes), file); // valid UTF-8, no character split
            // A character cut in two would have been decoded to U+FFFD, which then survives the
            // round trip above; it has to be looked for separately.
            QVERIFY(!file.contains(QChar(0xfffd)));
            QVERIFY(file.endsWith(attempt > 1 ? QStringLiteral(" (%1).mbox").arg(attempt)
                                              : QStringLiteral(".mbox")));
            QVERIFY(file.startsWith(QString::fromUtf8(unit.c_str())));
            // Creates the longest name derived from the mailbox, the lock file, so the file system
            // itself confirms the limit.
            QFile created(dir->path() + QLatin1Char('/') + file + QStringLiteral(".lock"));
            QVERIFY2(created.open(QIODevice::WriteOnly), qPrintable(created.errorString()));
        }
    }
}

// Folders whose names make the same file name each get a file of their own, numbered in the
// order they first came; later runs, in any order, find the same files again.
void TestMboxSink::foldersNeverShareAFile_data() {
    // The two columns run in parallel: files[i] is the mailbox of the folder names[i], given that
    // the folders first arrive in list order.
    QTest::addColumn<QList<QByteArray>>("names");
    QTest::addColumn<QStringList>("files");
    QTest::newRow("slash and underscore")
        << QList<QByteArray>{"a/b", "a_b"} << QStringList{"a_b.mbox", "a_b (2).mbox"};
    QTest::newRow("empty and underscore")
        << QList<QByteArray>{"", "_"} << QStringList{"_.mbox", "_ (2).mbox"};
    QTest::newRow("control bytes") << QList<QByteArray>{"x\x01", "x\x02", "x\t"}
                                   << QStringList{"x_.mbox", "x_ (2).mbox", "x_ (3).mbox"};
    // Two folders may carry the very same name. They differ only in the folder id that the test
    // gives them, so the id has to decide which file belongs to which.
    QTest::newRow("equal names") << QList<QByteArray>{"Notes", "Notes", "Inbox"}
                                 << QStringList{"Notes.mbox", "Notes (2).mbox", "Inbox.mbox"};
    // The folder called "a (2)" comes first and takes that file. The first "a" gets the plain
    // name, and the second "a" finds number 2 taken and moves on to 3.
    QTest::newRow("name like a number") << QList<QByteArray>{"a (2)", "a", "a"}
                                        << QStringList{"a (2).mbox", "a.mbox", "a (3).mbox"};
}

void TestMboxSink::foldersNeverShareAFile() {
    QFETCH(QList<QByteArray>, names);
    QFETCH(QStringList, files);
    // Round 0 creates the mailboxes, so prepare() returns "0". Round 1 must get back the key
    // "k<i>" that the same folder saved, which shows that the folder found its own file and not
    // that of its namesake.
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < names.size(); ++k) {
            // The second round visits the folders in reverse order.
            const int i = round == 0 ? k : int(names.size()) - 1 - k;
            const std::string name = names[i].toStdString();
            MboxSink s(dir->path(), account(), "id" + std::to_string(i), name);
            QCOMPARE(s.prepare(true),
                     round == 0 ? QStringLiteral("0") : QStringLiteral("k%1").arg(i));
            QCOMPARE(s.error(), QString());
            QCOMPARE(s.path(), dir->path() + QLatin1Char('/') + files[i]);
            // Both rounds offer the same message with the same ServerId, so round 1 adds nothing.
            // Each mailbox must still hold exactly one record at the end, and the factor 10 keeps
            // the messages of different folders apart.
            commit(s, i * 10, i * 10, QStringLiteral("k%1").arg(i));
        }
    }
    QStringList expected = files;
    expected.sort();
    QCOMPARE(entries(dir->path()), expected);
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(readAll(dir->path() + QLatin1Char('/') + files[i]), records(i * 10, i * 10));
    QCOMPARE(strayStateEntries(dir->path()), QStringList());
}

// Maps From headers to the address in the separator line. Where no usable address is found, the
// result is the placeholder MAILER-DAEMON and never a part of the header.
void TestMboxSink::separatorAddress_data() {
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("name and address")
        << QByteArray("\"Doe, John\" <john@example.org>") << QByteArray("john@example.org");
    QTest::newRow("bare address") << QByteArray("john@example.org")
                                  << QByteArray("john@example.org");
    QTest::newRow("padded address")
        << QByteArray(" john@example.org\t") << QByteArray("john@example.org");
    // The "<" inside the quoted name must not be taken for the start of the address.
    QTest::newRow("bracket in name") << QByteArray("\"a <b\" <c@d.e>") << QByteArray("c@d.e");
    QTest::newRow("empty") << QByteArray("") << QByteArray("MAILER-DAEMON");
    QTest::newRow("name only") << QByteArray("John Doe") << QByteArray("MAILER-DAEMON");
    QTest::newRow("token without at") << QByteArray("john") << QByteArray("MAILER-DAEMON");
    QTest::newRow("empty brackets") << QByteArray("John <>") << QByteArray("MAILER-DAEMON");
    QTest::newRow("unclosed") << QByteArray("John <john@x.org") << QByteArray("MAILER-DAEMON");
    // A separator line is divided by blanks, so an address with a blank in it would push the date
    // out of its place. It is replaced as a whole, not repaired.
    QTest::newRow("blank inside") << QByteArray("<john doe@x.org>") << QByteArray("MAILER-DAEMON");
    QTest::newRow("non-ASCII") << QByteArray("J\xf6rg <j\xf6rg@x.org>")
                               << QByteArray("MAILER-DAEMON");
    QTest::newRow("control") << QByteArray("john\x01@x.org") << QByteArray("MAILER-DAEMON");
}

void TestMboxSink::separatorAddress() {
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, address);
    QCOMPARE(QByteArray::fromStdString(mboxrecord::separatorAddress(from.toStdString())), address);
}

// Maps received dates to the fixed 24-character form of a separator line. Anything that does not
// match the expected form or names an impossible time becomes the epoch, so the line keeps its
// shape.
void TestMboxSink::separatorDate_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("date");
    const QByteArray epoch("Thu Jan 01 00:00:00 1970");
    QTest::newRow("protocol form")
        << QByteArray("2012-03-04T05:06:07.000Z") << QByteArray("Sun Mar 04 05:06:07 2012");
    QTest::newRow("no fraction") << QByteArray("2012-03-04T05:06:07Z")
                                 << QByteArray("Sun Mar 04 05:06:07 2012");
    // The clock time is taken over as it stands; a missing "Z" changes nothing.
    QTest::newRow("no zone") << QByteArray("2012-03-04T05:06:07")
                             << QByteArray("Sun Mar 04 05:06:07 2012");
    QTest::newRow("late in the day")
        << QByteArray("1999-12-31T23:59:59.999Z") << QByteArray("Fri Dec 31 23:59:59 1999");
    // In zones that move their clocks on this night, 02:30 does not exist in local time. The row
    // fails if the conversion ever goes through local time and lands on another hour.
    QTest::newRow("spring-forward hour")
        << QByteArray("2012-03-25T02:30:00.000Z") << QByteArray("Sun Mar 25 02:30:00 2012");
    QTest::newRow("empty") << QByteArray("") << epoch;
    QTest::newRow("garbage") << QByteArray("yesterday") << epoch;
    QTest::newRow("month 13") << QByteArray("2012-13-04T05:06:07.000Z") << epoch;
    QTest::newRow("February 30") << QByteArray("2012-02-30T05:06:07.000Z") << epoch;
    QTest::newRow("hour 24") << QByteArray("2012-03-04T24:00:00.000Z") << epoch;
    // An offset is not applied: the date is refused like other trailing text, instead of being
    // shown an hour off.
    QTest::newRow("trailing text") << QByteArray("2012-03-04T05:06:07+01:00") << epoch;
}

void TestMboxSink::separatorDate() {
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, date);
    QCOMPARE(QByteArray::fromStdString(mboxrecord::separatorDate(received.toStdString())), date);
}

// Day and month names in a separator line are always English. With a German default, a
// locale-aware conversion would write the month of this date as "Mai".
void TestMboxSink::separatorDateIgnoresLocale() {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const std::string date = mboxrecord::separatorDate("2012-05-06T07:08:09.000Z");
    // The default is put back before the comparison, since a failing QCOMPARE leaves the function
    // and would let the German locale reach later tests.
    QLocale::setDefault(before);
    QCOMPARE(QByteArray::fromStdString(date), QByteArray("Sun May 06 07:08:09 2012"));
}

// Pairs a message with the body lines of its record. Line ends become a single LF, and lines that
// would look like a separator get one more ">".
void TestMboxSink::bodyLines_data() {
    QTest::addColumn<QByteArray>("mime");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("CR LF lines") << QByteArray("a: b\r\n\r\ntext") << QByteArray("a: b\n\ntext\n");
    // What follows the last line end counts as a line too, although it is empty. "x\r\n" is
    // therefore the lines "x" and "", written as "x\n\n".
    QTest::newRow("ends with CR LF") << QByteArray("x\r\n") << QByteArray("x\n\n");
    QTest::newRow("empty") << QByteArray("") << QByteArray("\n");
    // Every CR directly in front of the LF goes, not just one, so no stray CR is left at the end
    // of the line.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArray("a\nb\n");
    QTest::newRow("From line") << QByteArray("From here on\r\n") << QByteArray(">From here on\n\n");
    // Lines that are already quoted get another ">" as well. Otherwise a reader that takes one ">"
    // off could not tell an original ">From " from one that was quoted here.
    QTest::newRow("quoted From line") << QByteArray(">From here") << QByteArray(">>From here\n");
    QTest::newRow("deeply quoted") << QByteArray(">>>From x") << QByteArray(">>>>From x\n");
    // Only "From" followed by a blank starts a separator, so this line and "From:x" below stay as
    // they are.
    QTest::newRow("From alone") << QByteArray("From") << QByteArray("From\n");
    QTest::newRow("blank before From") << QByteArray(" From x") << QByteArray(" From x\n");
    QTest::newRow("only quotes") << QByteArray(">>>") << QByteArray(">>>\n");
    QTest::newRow("From without blank") << QByteArray("From:x") << QByteArray("From:x\n");
    QTest::newRow("lower case") << QByteArray("from x") << QByteArray("from x\n");
}

void TestMboxSink::bodyLines() {
    QFETCH(QByteArray, mime);
    QFETCH(QByteArray, body);
    const QByteArray text = record("a@b.c", "2012-03-04T05:06:07.000Z", mime.toStdString());
    // The record is the separator line, the body lines and one empty line that closes the message.
    QCOMPARE(text, QByteArray("From a@b.c Sun Mar 04 05:06:07 2012\n") + body + '\n');

    // The strict reader splits there and takes the quoting off again.
    std::vector<MboxMessage> messages;
    QString reason;
    // The record is given twice, so the reader has to find a separator in the middle of the text
    // as well as at its start.
    QVERIFY2(parseMbox(text + text, messages, reason), qPrintable(reason));
    QCOMPARE(int(messages.size()), 2);
    QByteArray unquoted;
    // chopped(1) takes off the last LF first, because split() would otherwise return an extra
    // empty piece after it. "a: b\n\ntext\n" gives three lines this way, and each gets its LF
    // back.
    for (const QByteArray& line : body.chopped(1).split('\n'))
        unquoted += mboxrdUnquote(line) + '\n';
    QCOMPARE(messages[1].body, unquoted);
}

// Follows one run from an empty directory to the saved state, and spells out the mailbox text
// literally instead of using record().
void TestMboxSink::firstBatchCreatesMailboxAndSavesKey() {
    {
        auto s = store();
        QCOMPARE(s->prepare(false), QStringLiteral("0"));
        QCOMPARE(s->beginBatch().detail, QString());
        QCOMPARE(
            s->appendMessage("A <a@x.org>", "2012-03-04T05:06:07.000Z", "one\r\n", "s1").detail,
            QString());
        // With neither sender nor date, the separator must fall back to MAILER-DAEMON and the
        // epoch. The body starts with "From ", so the quoting is covered too.
        QCOMPARE(s->appendMessage("", "", "From two", "s2").detail, QString());
        // A batch this small stays in memory until its commit, so nothing is visible in the
        // mailbox yet. destroyedStoreAbandonsBatch() has the opposite case.
        QVERIFY(!QFileInfo::exists(mailbox()));
        QCOMPARE(commitAndWait(*s, QStringLiteral("key-1")), QString());
        QVERIFY(s->alreadyStored("s1"));
        QVERIFY(s->alreadyStored("s2"));
        QVERIFY(!s->alreadyStored("s3"));
    }
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(strayStateEntries(dir->path()), QStringList());
    // "one\r\n" gives the lines "one" and "" plus the closing empty line, hence three line feeds.
    // "From two" has no line end of its own and so is followed by two.
    QCOMPARE(readAll(mailbox()), QByteArray("From a@x.org Sun Mar 04 05:06:07 2012\none\n\n\n"
                                            "From MAILER-DAEMON Thu Jan 01 00:00:00 1970\n"
                                            ">From two\n\n"));
    MailboxState state;
    QVERIFY(savedState(mailbox(), state));
    QCOMPARE(state.syncKey, std::string("key-1"));
    // The saved size is the border between committed records and a tail. The next prepare()
    // measures the file against it, so it has to equal the file size after the commit.
    QCOMPARE(state.mailboxSize, std::int64_t(readAll(mailbox()).size()));
    QCOMPARE(state.messages, std::int64_t(2));
    QCOMPARE(state.server, std::string("https://mail.example.test"));
    QCOMPARE(state.user, std::string("someone@example.test"));
    QCOMPARE(state.deviceId, std::string("device-1"));
    QCOMPARE(state.folderId, std::string("7"));
    QCOMPARE(state.folderName, std::string("Inbox"));
    // Nothing goes to the application settings.
    QCOMPARE(QSettings().allKeys(), QStringList());
}

// Every batch adds its records and its journal lines; nothing already written is rewritten.
void TestMboxSink::laterBatchesAppend() {
    QByteArray expected;
    qint64 journal = 0;
    // Each pass is a run of its own with a new sink. Run 1 stores message 10, run 2 messages 20
    // and 21, run 3 messages 30 to 32, and each has to resume from the key of the one before.
    for (int batch = 1; batch <= 3; ++batch) {
        auto s = store();
        QCOMPARE(s->prepare(true),
                 batch == 1 ? QStringLiteral("0") : QStringLiteral("key-%1").arg(batch - 1));
        commit(*s, batch * 10, batch * 10 + batch - 1, QStringLiteral("key-%1").arg(batch));
        expected += records(batch * 10, batch * 10 + batch - 1);
        QCOMPARE(readAll(mailbox()), expected);
        const qint64 grown = QFileInfo(s->journalPath()).size();
        QVERIFY(grown > journal);
        // Allows less than 64 bytes of journal for each message of the batch, so run 3 with its
        // three messages may add fewer than 192. Growth that depended on the size of the whole
        // mailbox would break this in the long run.
        QVERIFY(grown - journal < 64 * batch);
        journal = grown;
    }
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(savedKey(), QStringLiteral("key-3"));
}

// A batch too large to keep in memory is written ahead while the previous commit may still be
// in flight: the mailbox goes back to the worker once that commit is done, and the two batches
// follow each other in order.
void TestMboxSink::writingAheadWaitsForTheCommitInFlight() {
    auto s = store();
    QCOMPARE(s->prepare(true), QStringLiteral("0"));
    QCOMPARE(s->beginBatch().detail, QString());
    for (int n = 1; n <= 3; ++n)
        QCOMPARE(
            s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n), "s" + std::to_string(n))
                .detail,
            QString());
    // There is deliberately no finishCommits() here: the next batch has to start while this commit
    // may still be running.
    QCOMPARE(s->commitBatch(QStringLiteral("key-1")).detail, QString());

    std::string line(75, 'x');
    line += "\r\n";
    std::string body;
    // Lines of 77 bytes are added until the text reaches 614400 bytes, which takes 7980 lines or
    // 614460 bytes. The nine messages of the second batch thus carry over 5.5 million bytes, more
    // than the 5 MiB with which other tests force writing ahead.
    while (body.size() < 600 * 1024)
        body += line;
    QByteArray expected = records(1, 3);
    QCOMPARE(s->beginBatch().detail, QString());
    for (int n = 4; n <= 12; ++n) {
        const std::string text = mime(n) + body;
        QCOMPARE(
            s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", text, "s" + std::to_string(n))
                .detail,
            QString());
        expected += record("a@b.c", "2012-03-04T05:06:07.000Z", text);
    }
    QCOMPARE(commitAndWait(*s, QStringLiteral("key-2")), QString());
    // Comparing the whole file catches both a wrong order and records of the two batches running
    // into each other.
    QCOMPARE(readAll(mailbox()), expected);
    MailboxState state;
    QVERIFY(savedState(mailbox(), state));
    QCOMPARE(state.syncKey, std::string("key-2"));
    QCOMPARE(state.messages, std::int64_t(12));
    QCOMPARE(state.mailboxSize, std::int64_t(expected.size()));
    // The counters cover the whole life of the sink, not just the last batch: 3 messages from the
    // first and 9 from the second. The mailbox started empty, so the added bytes equal its size.
    QCOMPARE(s->addedMessages(), std::int64_t(12));
    QCOMPARE(s->addedBytes(), std::int64_t(expected.size()));
}

// The state beside the mailbox is all a resume needs: no settings, another machine, another
// directory path.
void TestMboxSink::stateNeedsNoSettings() {
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 3, QStringLiteral("k1"));
    }
    QSettings().clear();
    QTemporaryDir elsewhere;
    const QString moved = elsewhere.path() + QStringLiteral("/copy");
    // The whole destination moves, with the state inside it. A state that remembered absolute
    // paths would not find its mailbox after this.
    QVERIFY(QFile::rename(dir->path(), moved));
    MboxSink s(moved, account(), "7", "Inbox");
    QCOMPARE(s.prepare(true), QStringLiteral("k1"));
    QCOMPARE(s.notices(), QStringList());
    QVERIFY(s.alreadyStored("s2"));
    commit(s, 4, 4, QStringLiteral("k2"));
    QCOMPARE(readAll(moved + QStringLiteral("/Inbox.mbox")), records(1, 4));
    // Moved back so that the directory is again where its QTemporaryDir will look for it when it
    // cleans up.
    QVERIFY(QFile::rename(moved, dir->path()));
}

// Crosses two questions: is the mailbox still there, and does the run resume. The saved key is
// used only when both answers are yes.
void TestMboxSink::resetRules_data() {
    QTest::addColumn<bool>("mailboxPresent");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("mailboxKept");
    QTest::newRow("resume") << true << true << "k7" << true;
    QTest::newRow("resume, mailbox removed") << false << true << "0" << false;
    // From the beginning keeps the mailbox: its messages are skipped by content.
    QTest::newRow("no resume") << true << false << "0" << true;
    QTest::newRow("no resume, mailbox removed") << false << false << "0" << false;
}

void TestMboxSink::resetRules() {
    QFETCH(bool, mailboxPresent);
    QFETCH(bool, resume);
    QFETCH(QString, result);
    QFETCH(bool, mailboxKept);
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 2, QStringLiteral("k7"));
    }
    if (!mailboxPresent)
        QVERIFY(QFile::remove(mailbox()));
    auto s = store();
    QCOMPARE(s->prepare(resume), result);
    // prepare() neither deletes an existing mailbox nor creates a missing one; the file first
    // appears when records are written.
    QCOMPARE(QFileInfo::exists(mailbox()), mailboxKept);
    // What is gone is downloaded again; what is kept is skipped.
    // From the beginning the server's ServerIds start again; content tells what is stored.
    QCOMPARE(s->alreadyStored("s1"), mailboxKept && resume);
    // Offers one message more than was stored. If the mailbox was kept, only message 3 is added to
    // the two already there; if it was removed, all three are written again. The mailbox ends up
    // with messages 1 to 3 once each in either case.
    commit(*s, 1, 3, QStringLiteral("k8"));
    QCOMPARE(readAll(mailbox()),
             records(1, mailboxKept ? 2 : 3) + (mailboxKept ? records(3, 3) : QByteArray()));
}

void TestMboxSink::abandonedBatchLeavesNothing() {
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 1, QStringLiteral("k1"));
    }
    const QByteArray old = readAll(mailbox());
    auto s = store();
    QCOMPARE(s->prepare(true), QStringLiteral("k1"));
    QCOMPARE(s->beginBatch().detail, QString());
    QCOMPARE(s->appendMessage("a@b", "", "new", "s9").detail, QString());
    s->abandonBatch();
    // The ServerId has to be forgotten together with the record. If it stayed known, the message
    // would be skipped when the server sends it again, and would never be stored.
    QVERIFY(!s->alreadyStored("s9"));
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(readAll(mailbox()), old);
    QCOMPARE(savedKey(), QStringLiteral("k1"));
}

void TestMboxSink::destroyedStoreAbandonsBatch() {
    {
        auto s = store();
        s->prepare(false);
        QCOMPARE(s->beginBatch().detail, QString());
        // Big enough to be written ahead into the mailbox before the commit.
        QCOMPARE(s->appendMessage("a@b", "", std::string(5 * 1024 * 1024, 'x'), "s1").detail,
                 QString());
        // Unlike a small batch, this one is already in the file before its commit, so the
        // destructor has something to undo.
        QVERIFY(QFileInfo::exists(mailbox()));
    }
    // The mailbox is cut back to its committed size, which is 0 here. The file itself stays, and
    // the lock that was taken for writing ahead has to be gone.
    QCOMPARE(readAll(mailbox()), QByteArray());
    QCOMPARE(savedKey(), QStringLiteral("0"));
    QVERIFY(!QFileInfo::exists(MailboxLock::dotLockPath(mailbox())));
}

// By ServerId always. By Message-ID and size only while recovering from a server that forgot
// us: otherwise two messages that look alike are both kept, nothing is lost on a guess.
void TestMboxSink::storedMessagesAreSkipped() {
    auto s = store();
    s->prepare(false);
    commit(*s, 1, 2, QStringLiteral("k1"));
    QCOMPARE(s->beginBatch().detail, QString());
    QCOMPARE(s->appendMessage("a@b.c", "", mime(1), "s1").detail, QString()); // same ServerId
    QCOMPARE(s->appendMessage("a@b.c", "", mime(2), "other").detail,
             QString()); // looks alike: kept
    QCOMPARE(commitAndWait(*s, QStringLiteral("k2")), QString());
    // Only the repeated "s1" counts as skipped. The copy of message 2 under the ServerId "other"
    // was stored as a further message.
    QCOMPARE(s->skipped(), 1);
    QByteArray expected = records(1, 2) + record("a@b.c", "", mime(2));
    QCOMPARE(readAll(mailbox()), expected);

    // From here on the sink also compares Message-ID and size, so a message that comes back under
    // a new ServerId is recognised.
    s->restartFromBeginning();
    QCOMPARE(s->beginBatch().detail, QString());
    QCOMPARE(s->appendMessage("a@b.c", "", mime(2), "s2").detail, QString());      // same ServerId
    QCOMPARE(s->appendMessage("a@b.c", "", mime(1), "renamed").detail, QString()); // same message
    QCOMPARE(s->appendMessage("a@b.c", "", mime(3), "s3").detail, QString());      // new
    QCOMPARE(s->appendMessage("a@b.c", "", mime(3), "s3-again").detail,
             QString()); // twice in a batch
    // Without a Message-ID there is nothing to compare by, so both copies are stored even during
    // recovery.
    QCOMPARE(s->appendMessage("a@b.c", "", "no id\r\n", "s4").detail, QString());
    QCOMPARE(s->appendMessage("a@b.c", "", "no id\r\n", "s5").detail,
             QString()); // cannot tell: kept
    QCOMPARE(commitAndWait(*s, QStringLiteral("k3")), QString());
    // The count goes on from the first batch: 1 from there, plus "s2", "renamed" and "s3-again".
    QCOMPARE(s->skipped(), 4);
    expected += record("a@b.c", "", mime(3)) + record("a@b.c", "", "no id\r\n") +
                record("a@b.c", "", "no id\r\n");
    QCOMPARE(readAll(mailbox()), expected);
    QCOMPARE(savedKey(), QStringLiteral("k3"));
}

// The row value describes the tail and is searched for words later on: "batch", "page" and "torn"
// start with a stopped run, "reader" adds a foreign message, and "reader+torn" adds an unfinished
// one after it.
void TestMboxSink::uncommittedTail_data() {
    QTest::addColumn<QString>("tail");
    QTest::addColumn<bool>("cut");
    QTest::newRow("a stopped batch") << "batch" << true;
    QTest::newRow("a stopped batch, written up to a page") << "page" << true;
    QTest::newRow("a stopped batch, torn inside a page") << "torn" << false;
    QTest::newRow("a stopped batch and a reader's message") << "batch+reader" << false;
    QTest::newRow("a reader's message") << "reader" << false;
    QTest::newRow("a reader's message and a torn line") << "reader+torn" << false;
}

// A batch stopped after writing into the mailbox leaves a tail after the committed size; the
// next prepare cuts it off only when the batch record proves it is that batch (or the part of
// it a stopped write left). Anything else after the committed size was added by another
// program: it is kept, the user is told, and new mail goes after it without duplicates.
void TestMboxSink::uncommittedTail() {
    QFETCH(QString, tail);
    QFETCH(bool, cut);
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 2, QStringLiteral("k1"));
    }
    const QByteArray committed = readAll(mailbox());
    if (tail.startsWith(QLatin1String("batch")) || tail == QLatin1String("page") ||
        tail == QLatin1String("torn")) {
        // A run that wrote a large batch ahead and was stopped before its commit.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // The run is stopped in a child process, because in this process the sink could not vanish
        // without its destructor. The child makes no Qt Test checks, whose results would be lost
        // with it; it reports to stderr, and the parent checks the file size instead.
        if (child == 0) {
            // Never deleted, on purpose: the destructor would abandon the batch and remove the
            // tail that this test needs. Leaving through _exit() also skips the exit handlers
            // inherited from the parent.
            auto* s = new MboxSink(dir->path(), account(), "7", "Inbox");
            s->prepare(true);
            s->beginBatch();
            std::string big = "Message-ID: <big@example.test>\r\nSubject: big\r\n\r\n";
            while (big.size() < 5 * 1024 * 1024)
                big += std::string(76, 'x') + "\r\n";
            const QString appended =
                s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", big, "s3").detail;
            if (!s->error().isEmpty() || !appended.isEmpty())
                std::fprintf(stderr, "child: %s %s\n", qPrintable(s->error()),
                             qPrintable(appended));
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Proves that the child really wrote ahead. Without a tail of several MiB the rows would
        // pass or fail for the wrong reason.
        QVERIFY(QFileInfo(mailbox()).size() > committed.size() + 4 * 1024 * 1024);
    }
    if (tail == QLatin1String("page") || tail == QLatin1String("torn")) {
        // Rounds down to a multiple of 4096. Two records take 172 bytes, so 172 + 1048576 is
        // rounded to 1048576. "page" leaves the file at that size, which is accepted as the work
        // of a stopped write; "torn" leaves 1048676 bytes, 100 past the page border, which is not.
        const qint64 page = (committed.size() + 1024 * 1024) / 4096 * 4096;
        QVERIFY(QFile(mailbox()).resize(page + (tail == QLatin1String("torn") ? 100 : 0)));
    }
    QFile file(mailbox());
    QVERIFY(file.open(QIODevice::Append));
    if (tail.contains(QLatin1String("reader")))
        file.write(records(9, 9));
    // Both conditions are needed, because the row "torn" also contains the word but must keep just
    // the cut batch.
    if (tail.contains(QLatin1String("torn")) && tail.startsWith(QLatin1String("reader")))
        file.write("From a@b.c Sun Mar 04 05:06:07 2012\ntorn");
    file.close();
    const QByteArray before = readAll(mailbox());

    auto s = store();
    QCOMPARE(s->prepare(true), QStringLiteral("k1"));
    QCOMPARE(s->notices(), QStringList());
    // Cutting off the sink's own tail is silent. Keeping a tail of unclear origin gives exactly
    // one warning.
    QCOMPARE(s->warnings().size(), cut ? 0 : 1);
    QCOMPARE(readAll(mailbox()), cut ? committed : before);
    // Message s3 was written but never committed, so it must not count as stored, even where its
    // bytes are still in the file.
    QVERIFY(!s->alreadyStored("s3"));
    // The next batch goes after what is kept, without a message twice.
    commit(*s, 1, 9, QStringLiteral("k2"));
    const QByteArray after = readAll(mailbox());
    QVERIFY(after.startsWith(cut ? committed : before));
    // Of the nine messages offered, 1 and 2 were committed and 9 is found in the reader's record
    // although "s9" was never saved. Just 3 to 8 are added. The rows with a torn end are left out,
    // as the text between old and new records differs there.
    if (tail.contains(QLatin1String("reader")) && !tail.contains(QLatin1String("torn")))
        QCOMPARE(after.mid(before.size()), records(3, 8));
}

// A mailbox another program wrote may end without the empty line after its last message, or
// without a last line end. The missing line ends come before the first appended separator, the
// scan finds the last message again (no duplicate), and a strict reader sees every message.
void TestMboxSink::adoptedMailboxWithoutFinalEmptyLine_data() {
    // "cut" is the number of bytes taken off the end. A record of mime(n) ends in three line
    // feeds: one ends the last text line and two make empty lines. An appended separator needs two
    // of them before it, so cutting 2 leaves one to add and cutting 3 leaves two.
    QTest::addColumn<int>("cut");
    QTest::addColumn<QByteArray>("padding");
    QTest::newRow("ends as this program ends a message") << 0 << QByteArray();
    QTest::newRow("ends in an empty line") << 1 << QByteArray();
    QTest::newRow("ends in one line end") << 2 << QByteArray("\n");
    QTest::newRow("ends inside its last line") << 3 << QByteArray("\n\n");
}

void TestMboxSink::adoptedMailboxWithoutFinalEmptyLine() {
    QFETCH(int, cut);
    QFETCH(QByteArray, padding);
    const QByteArray existing = records(1, 3).chopped(cut);
    writeFile(mailbox(), existing);
    auto s = store();
    // There is a mailbox but no state, so there is no key to resume from, yet the scan has already
    // counted the three messages in the file.
    QCOMPARE(s->prepare(true), QStringLiteral("0"));
    QCOMPARE(s->storedCount(), 3);
    QCOMPARE(s->beginBatch().detail, QString());
    for (int n = 1; n <= 4; ++n)
        QCOMPARE(
            s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n), "s" + std::to_string(n))
                .detail,
            QString());
    QCOMPARE(commitAndWait(*s, QStringLiteral("k1")), QString());
    QCOMPARE(s->skipped(), 3);
    QCOMPARE(s->addedMessages(), 1);
    // The existing bytes stay untouched in front, then comes the padding for this row, then only
    // the message that was not there before.
    QCOMPARE(readAll(mailbox()), existing + padding + records(4, 4));

    // Python's mailbox module as an independent strict reader.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    const QString sources = qEnvironmentVariable("QUILLMERE_SOURCE_DIR");
    // The checks above stand on their own. Without an interpreter or the source directory, the
    // second opinion is left out and the test still passes.
    if (python.isEmpty() || sources.isEmpty())
        return;
    QProcess reader;
    reader.start(python, QStringList() << sources + QStringLiteral("/testing/engine_read_mbox.py")
                                       << mailbox());
    QVERIFY(reader.waitForFinished(60000));
    QCOMPARE(reader.exitCode(), 0);
    // The script prints a JSON object with the mailbox path as key and an array of its messages as
    // value.
    const QJsonArray messages =
        QJsonDocument::fromJson(reader.readAllStandardOutput()).object().value(mailbox()).toArray();
    QCOMPARE(messages.size(), 4);
}

// Lines of any length are read in bounded memory: a large file without a line end is adopted
// with the reader's buffer, not a copy of the line.
void TestMboxSink::longLinesAreReadInBoundedMemory() {
    const qint64 lineBytes = 64 * 1024 * 1024;
    {
        QFile file(mailbox());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(records(1, 1));
        // Enlarging the file fills it with zeros without writing them from here, so the test
        // itself needs no 64 MiB buffer that would raise the peak it measures.
        QVERIFY(file.resize(file.size() + lineBytes)); // zeros, no line end
    }
    // ru_maxrss is the highest memory use of the process so far and never falls, so the difference
    // shows how far prepare() pushed the peak. Up to 16 MiB are allowed, a quarter of the line.
    struct rusage before;
    ::getrusage(RUSAGE_SELF, &before);
    auto s = store();
    QCOMPARE(s->prepare(true), QStringLiteral("0"));
    QCOMPARE(s->storedCount(), 1);
    struct rusage after;
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in KiB: the peak grew by far less than the line.
    QVERIFY2((after.ru_maxrss - before.ru_maxrss) * 1024 < lineBytes / 4,
             qPrintable(QString::number(after.ru_maxrss - before.ru_maxrss)));
    // Holds the reader's buffer below 1 MiB, independent of the measurement above.
    QVERIFY(durable::LineReader::bufferBytes < std::size_t(lineBytes / 64));
}

void TestMboxSink::hostileDestination_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("named"); // the file the error names; empty: the run goes on
    QTest::newRow("mailbox is a symlink to a file outside") << "mailbox-link"
                                                            << "Inbox.mbox";
    QTest::newRow("state folder is a symlink") << "state-link"
                                               << ".quillmere";
    QTest::newRow("mailbox is a FIFO") << "mailbox-fifo"
                                       << "Inbox.mbox";
    QTest::newRow("dot-lock is a FIFO") << "lock-fifo"
                                        << "Inbox.mbox.lock";
    QTest::newRow("state is a FIFO") << "state-fifo"
                                     << ".state";
    QTest::newRow("journal is a symlink") << "journal-link"
                                          << ".ids";
    QTest::newRow("state names notes.txt") << "state-notes"
                                           << "";
    QTest::newRow("state names notes.txt, from the beginning") << "state-notes-restart"
                                                               << "";
    QTest::newRow("state names a hidden mailbox") << "state-hidden"
                                                  << "";
}

// Nothing under the destination is followed or read when it is not what this program made: a
// symlink, a FIFO or a hand-edited state gets a clear error naming the file (at once, without
// hanging) or is not trusted; the file outside and the user's own files are never touched.
void TestMboxSink::hostileDestination() {
    QFETCH(QString, setup);
    QFETCH(QString, named);
    // Stands for the user's files outside the destination. The links lead here, and at the end the
    // directory must hold the unchanged victim and nothing else.
    QTemporaryDir outside;
    const QString victim = outside.filePath(QStringLiteral("victim"));
    writeFile(victim, "precious\n");
    const QString notes = dir->filePath(QStringLiteral("notes.txt"));
    writeFile(notes, "my notes\n");
    const QString stateDir = Destination::stateDirectory(dir->path());
    QString statePath;
    // These cases tamper with what an earlier run left behind, so a run with two messages has to
    // come first. The others need a destination without a state.
    if (setup.startsWith(QLatin1String("state")) || setup == QLatin1String("journal-link")) {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 2, QStringLiteral("k1"));
        statePath = s->statePath();
    }
    const QByteArray mailboxBefore = QFileInfo::exists(mailbox()) ? readAll(mailbox()) : "";
    const QByteArray native = QFile::encodeName(mailbox());
    if (setup == QLatin1String("mailbox-link")) {
        QVERIFY(QFile::link(victim, mailbox()));
    } else if (setup == QLatin1String("state-link")) {
        // The real state folder makes way for a link to the outside. A sink that followed it would
        // leave files there, which the listing near the end would show.
        QVERIFY(QDir(stateDir).removeRecursively());
        QVERIFY(QFile::link(outside.path(), stateDir));
    } else if (setup == QLatin1String("mailbox-fifo")) {
        // Opening a FIFO normally blocks until another process opens its other end. A sink that
        // opened it without care would hang the test instead of failing it.
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (setup == QLatin1String("lock-fifo")) {
        writeFile(mailbox(), records(1, 1));
        QCOMPARE(::mkfifo((native + ".lock").constData(), 0600), 0);
    } else if (setup == QLatin1String("state-fifo")) {
        QVERIFY(QFile::remove(statePath));
        QCOMPARE(::mkfifo(QFile::encodeName(statePath).constData(), 0600), 0);
    } else if (setup == QLatin1String("journal-link")) {
        // The journal has the same name as the state, with ".ids" in place of ".state".
        QString journal = statePath;
        journal.replace(QStringLiteral(".state"), QStringLiteral(".ids"));
        QVERIFY(QFile::remove(journal));
        QVERIFY(QFile::link(victim, journal));
    } else {
        QByteArray state = readAll(statePath);
        const QByteArray name = setup == QLatin1String("state-hidden") ? ".x.mbox" : "notes.txt";
        // Changes just the mailbox name within an otherwise intact state, so nothing but that name
        // can be the reason for not trusting it.
        state.replace("mailbox Inbox.mbox", "mailbox " + name);
        writeFile(statePath, state);
        if (setup == QLatin1String("state-hidden"))
            writeFile(dir->filePath(QStringLiteral(".x.mbox")), "hidden\n");
    }

    auto s = store();
    const QString key = s->prepare(setup != QLatin1String("state-notes-restart"));
    if (named.isEmpty()) {
        // The state is not trusted: kept aside, and the folder uses its own mailbox name.
        QCOMPARE(s->error(), QString());
        QCOMPARE(key, QStringLiteral("0"));
        QCOMPARE(s->path(), mailbox());
        // Messages 1 and 2 are recognised in Inbox.mbox although the state was put aside, so only
        // message 3 is added and two are skipped.
        commit(*s, 1, 3, QStringLiteral("k2"));
        QCOMPARE(readAll(mailbox()), records(1, 3));
        QCOMPARE(s->skipped(), 2);
    } else {
        QVERIFY2(s->error().contains(named), qPrintable(s->error()));
        QCOMPARE(key, QStringLiteral("0"));
        // An error from prepare() sticks: the batch cannot be opened and reports the same text, so
        // a caller that ignored the first error still writes nothing.
        QCOMPARE(s->beginBatch().detail, s->error());
        // That leaves the mailbox link and the mailbox FIFO, neither of which may have been
        // replaced by a regular file. isFile() looks through a link at its target, so the link
        // needs the second condition.
        if (!setup.startsWith(QLatin1String("state")) && !setup.startsWith(QLatin1String("lock")) &&
            setup != QLatin1String("journal-link"))
            QVERIFY(!QFileInfo(mailbox()).isFile() || QFileInfo(mailbox()).isSymLink());
    }
    QCOMPARE(readAll(victim), QByteArray("precious\n"));
    QCOMPARE(readAll(notes), QByteArray("my notes\n"));
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList() << QStringLiteral("victim"));
    if (setup == QLatin1String("state-hidden"))
        QCOMPARE(readAll(dir->filePath(QStringLiteral(".x.mbox"))), QByteArray("hidden\n"));
    if (setup == QLatin1String("journal-link") || setup == QLatin1String("state-fifo"))
        QCOMPARE(readAll(mailbox()), mailboxBefore);
}

// One destination holds one account's backup: another account's run is refused with the owner
// named (control characters made harmless), unless it starts from the beginning, which takes
// the destination over and keeps every message of the first account.
void TestMboxSink::anotherAccountsBackupIsRefused() {
    {
        // The user name carries an escape sequence that would set a terminal's title if the error
        // message were printed unchanged.
        MboxSink first(dir->path(), account("first\x1b]0;x\x07@example.test"), "7", "Inbox");
        first.prepare(true);
        commit(first, 1, 2, QStringLiteral("k1"));
    }
    const QByteArray before = readAll(mailbox());
    {
        MboxSink other(dir->path(), account("second@example.test"), "7", "Inbox");
        QCOMPARE(other.prepare(true), QStringLiteral("0"));
        QVERIFY2(other.error().startsWith(QStringLiteral("This folder holds the backup of first")),
                 qPrintable(other.error()));
        QVERIFY(other.error().endsWith(QStringLiteral("; choose another folder or use --restart")));
        QVERIFY(!other.error().contains(QChar(0x1b)) && !other.error().contains(QChar(0x07)));
        // otherAccount() returns the name as it was saved, control characters included. Making it
        // harmless for display happens in the error text, so other callers have to do that
        // themselves.
        QCOMPARE(Destination::otherAccount(dir->path(), "second@example.test"),
                 QString::fromUtf8("first\x1b]0;x\x07@example.test"));
        // Accounts are compared without regard to upper and lower case, so the owner's name in
        // other letters does not count as another account.
        QCOMPARE(Destination::otherAccount(dir->path(), "FIRST\x1b]0;x\x07@example.test"),
                 QString());
        QCOMPARE(readAll(mailbox()), before);
    }
    MboxSink other(dir->path(), account("second@example.test"), "7", "Inbox");
    QCOMPARE(other.prepare(false), QStringLiteral("0"));
    QCOMPARE(other.error(), QString());
    // Message 2 is already in the first account's mailbox and is skipped by its content, so only
    // message 3 is added.
    commit(other, 2, 3, QStringLiteral("k9"));
    QCOMPARE(readAll(mailbox()), before + records(3, 3));
    // The commit has moved the ownership: the second account is now the owner and no longer
    // refused.
    QCOMPARE(Destination::otherAccount(dir->path(), "second@example.test"), QString());
}

void TestMboxSink::mailboxChangedByAnotherProgram_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("message deleted") << "shorter";
    QTest::newRow("message edited") << "edited";
    QTest::newRow("mail added by a reader") << "added";
}

// A mailbox that a reader changed is never cut into: the run reports it, appends after what is
// there and skips what is already there.
void TestMboxSink::mailboxChangedByAnotherProgram() {
    QFETCH(QString, change);
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 3, QStringLiteral("k1"));
    }
    QByteArray contents = readAll(mailbox());
    if (change == QLatin1String("shorter"))
        contents = records(1, 1) + records(3, 3);
    else if (change == QLatin1String("edited"))
        contents.replace("body 2", "BODY 2");
    else
        contents = records(9, 9) + contents.left(10); // reader rewrote the front, grew the end
    writeFile(mailbox(), contents);

    auto s = store();
    // The key stays valid, since the server's side has not changed. Only the mailbox gets a
    // warning, and the folder is not downloaded again.
    QCOMPARE(s->prepare(true), QStringLiteral("k1"));
    QCOMPARE(s->notices(), QStringList());
    QCOMPARE(s->warnings().size(), 1);
    QVERIFY(s->warnings()[0].contains(QStringLiteral("changed by another program")));
    QCOMPARE(readAll(mailbox()), contents);
    QCOMPARE(s->beginBatch().detail, QString());
    // Message 1 comes under a new ServerId and is skipped in each row. That includes "added",
    // where the mailbox no longer contains it, so it must be known from the earlier commit and not
    // just from the present text.
    QCOMPARE(s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(1), "n1").detail,
             QString());
    QCOMPARE(s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(5), "s5").detail,
             QString());
    QCOMPARE(commitAndWait(*s, QStringLiteral("k2")), QString());
    // A mailbox that ends inside a line gets its line end and empty line first.
    QCOMPARE(readAll(mailbox()),
             contents + (change == QLatin1String("added") ? "\n\n" : "") + records(5, 5));

    // The next run trusts the new state again.
    auto again = store();
    // The commit recorded the size and content as they now are, so the change is reported once and
    // not on every later run.
    QCOMPARE(again->prepare(true), QStringLiteral("k2"));
    QCOMPARE(again->notices(), QStringList());
    QCOMPARE(again->warnings(), QStringList());
}

// Three rows damage the state file itself; "account" leaves it intact but lets another user own
// it.
void TestMboxSink::unusableStateIsKeptAside_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("corrupt") << "corrupt";
    QTest::newRow("cut short") << "short";
    QTest::newRow("newer format") << "newer";
    QTest::newRow("other account") << "account";
}

// A state that cannot be trusted is renamed aside, never deleted or overwritten; the folder
// starts again from "0" and skips the messages its mailbox already holds.
void TestMboxSink::unusableStateIsKeptAside() {
    QFETCH(QString, kind);
    QString statePath;
    {
        MboxSink s(dir->path(),
                   kind == QLatin1String("account") ? account("other@example.test") : account(),
                   "7", "Inbox");
        s.prepare(false);
        commit(s, 1, 3, QStringLiteral("k1"));
        statePath = s.statePath();
    }
    QByteArray state = readAll(statePath);
    if (kind == QLatin1String("corrupt"))
        state.replace("size ", "size x");
    else if (kind == QLatin1String("short"))
        state.chop(8);
    else if (kind == QLatin1String("newer"))
        state.replace("quillmere-mailbox-state 1", "quillmere-mailbox-state 2");
    // In the "account" row, the state as the other user's run wrote it is the thing to test.
    if (kind != QLatin1String("account"))
        writeFile(statePath, state);

    // Another account's backup is taken over only when starting from the beginning.
    auto s = store();
    QCOMPARE(s->prepare(kind != QLatin1String("account")), QStringLiteral("0"));
    QCOMPARE(s->error(), QString());
    QCOMPARE(s->path(), mailbox());
    QCOMPARE(s->notices().size(), 1);
    const QStringList aside =
        QDir(Destination::stateDirectory(dir->path()))
            .entryList(QStringList() << QStringLiteral("*.state.set-aside-*"));
    QCOMPARE(aside.size(), 1);
    // The file set aside must equal the rejected one byte by byte, so nothing is lost to someone
    // who wants to look into it.
    QCOMPARE(readAll(QDir(Destination::stateDirectory(dir->path())).filePath(aside[0])), state);

    QCOMPARE(s->beginBatch().detail, QString());
    // The ServerIds differ from those of the first run, so the three skipped messages can only
    // have been recognised by content.
    for (int n = 1; n <= 4; ++n)
        QCOMPARE(s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n),
                                  "new" + std::to_string(n))
                     .detail,
                 QString());
    QCOMPARE(commitAndWait(*s, QStringLiteral("k2")), QString());
    QCOMPARE(s->skipped(), 3);
    QCOMPARE(readAll(mailbox()), records(1, 4));
}

// A mailbox of an earlier version, without any state: kept, and its messages are skipped.
void TestMboxSink::mailboxWithoutStateIsAdopted() {
    writeFile(mailbox(), records(1, 2));
    {
        auto s = store();
        QCOMPARE(s->prepare(true), QStringLiteral("0"));
        QCOMPARE(s->beginBatch().detail, QString());
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n),
                                      "s" + std::to_string(n))
                         .detail,
                     QString());
        QCOMPARE(commitAndWait(*s, QStringLiteral("k1")), QString());
        QCOMPARE(s->skipped(), 2);
    }
    QCOMPARE(readAll(mailbox()), records(1, 3));
    // Still known after the state was set back to the beginning.
    auto s = store();
    // The key shows that the adopted mailbox has a proper state after one commit. The skipped
    // count below is 1 and not 3, because each sink starts its own.
    QCOMPARE(s->prepare(true), QStringLiteral("k1"));
    s->restartFromBeginning();
    QCOMPARE(s->beginBatch().detail, QString());
    QCOMPARE(s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(1), "renumbered").detail,
             QString());
    QCOMPARE(commitAndWait(*s, QStringLiteral("k2")), QString());
    QCOMPARE(s->skipped(), 1);
    QCOMPARE(readAll(mailbox()), records(1, 3));
}

// Settings lost: a new device id. Its key means nothing to the server, so the folder starts from
// "0", and what is stored is known by ServerId.
void TestMboxSink::otherDeviceStartsAgainWithoutDuplicates() {
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 3, QStringLiteral("k1"));
    }
    MboxSink s(dir->path(), account("someone@example.test", "device-2"), "7", "Inbox");
    QCOMPARE(s.prepare(true), QStringLiteral("0"));
    // The ids are known straight after prepare(), before a batch is opened. A new device changes
    // the key but does not discard the journal.
    for (int n = 1; n <= 3; ++n)
        QVERIFY(s.alreadyStored("s" + std::to_string(n)));
    commit(s, 1, 4, QStringLiteral("k2"));
    QCOMPARE(readAll(mailbox()), records(1, 4));
    MailboxState state;
    QVERIFY(savedState(mailbox(), state));
    // The commit makes the new device the one on record, so its next run can resume.
    QCOMPARE(state.deviceId, std::string("device-2"));
}

// Only files that are ours by name and by state are removed: temporary state files of this
// folder and a dot-lock left by a process that has ended. The user's files stay.
void TestMboxSink::prepareRemovesOnlyOwnFiles() {
    QString stateTemp;
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 1, QStringLiteral("k1"));
        // Looks like a temporary file that a run left behind while replacing this folder's state:
        // the state's own name followed by ".tmp-" and six characters.
        stateTemp = s->statePath() + QStringLiteral(".tmp-Ab12Cd");
    }
    // Names that a careless pattern such as "Inbox.mbox.*" would catch, including one with a
    // random-looking ending, plus the lock of another mailbox.
    const QStringList kept = {
        QStringLiteral("Inbox.mbox"),        QStringLiteral("Inbox.mbox.backup"),
        QStringLiteral("Inbox.mbox.2024Q1"), QStringLiteral("Inbox.mbox.aB3xY9"),
        QStringLiteral("Inbox.mbox.old"),    QStringLiteral("Inbox.mbox.notes"),
        QStringLiteral("Other.mbox.lock")};
    for (const QString& name : kept)
        if (name != QLatin1String("Inbox.mbox"))
            writeFile(dir->path() + QLatin1Char('/') + name, "x");
    // Has the ending of a temporary state file but not this folder's state name, so it may belong
    // to a run for another folder.
    const QString foreignTemp =
        Destination::stateDirectory(dir->path()) + QStringLiteral("/someone-else.tmp-Ab12Cd");
    writeFile(stateTemp, "half");
    writeFile(foreignTemp, "x");
    // A dot-lock of a process that has ended: a pid that cannot run.
    {
        // The array is zeroed and one byte is held back, so the name ends in a NUL even if
        // gethostname() had to cut it.
        char host[256] = {0};
        ::gethostname(host, sizeof host - 1);
        // A dot-lock holds the process id, a blank and the host name. The host is this machine's,
        // because only here can one find out whether that process still runs.
        writeFile(MailboxLock::dotLockPath(mailbox()), QByteArray("2147483646 ") + host + "\n");
    }
    auto s = store();
    QCOMPARE(s->prepare(true), QStringLiteral("k1"));
    QStringList expected = kept;
    expected.sort();
    QCOMPARE(entries(dir->path()), expected);
    QVERIFY(!QFileInfo::exists(stateTemp));
    QVERIFY(QFileInfo::exists(foreignTemp));
}

// A reader holding the dot-lock makes the commit wait; it writes once the lock is gone.
void TestMboxSink::dotLockMakesTheCommitWait() {
    auto s = store();
    s->prepare(false);
    commit(*s, 1, 1, QStringLiteral("k1"));
    const QString lockPath = MailboxLock::dotLockPath(mailbox());
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    // Uses the id of the test itself, a process that is certainly alive, so the lock cannot be
    // taken for a leftover and removed. It is written after the first commit, which needed the
    // lock for itself.
    writeFile(lockPath, QByteArray::number(qint64(::getpid())) + " " + host + "\n");
    QCOMPARE(s->beginBatch().detail, QString());
    QCOMPARE(s->appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(2), "s2").detail,
             QString());
    QByteArray seenWhileLocked;
    std::thread reader([&]() {
        ::usleep(300 * 1000);
        // Reads before it removes the lock. In the other order the commit could write first, and
        // the comparison below would see message 2.
        seenWhileLocked = readAll(mailbox());
        QFile::remove(lockPath);
    });
    const QString result = commitAndWait(*s, QStringLiteral("k2"));
    // Must come before the checks. seenWhileLocked belongs to the thread until then, and a failing
    // QCOMPARE would leave the function with the thread still joinable, which ends the program.
    reader.join();
    QCOMPARE(result, QString());
    QCOMPARE(seenWhileLocked, records(1, 1));
    QCOMPARE(readAll(mailbox()), records(1, 2));
    QVERIFY(!QFileInfo::exists(lockPath));
}

// The sink does not create the destination directory. Each step reports a failure of its own, and
// the parent directory stays empty, so nothing was written elsewhere instead.
void TestMboxSink::missingDirectoryCannotBePrepared() {
    MboxSink s(dir->path() + QStringLiteral("/missing"), account(), "7", "Inbox");
    QCOMPARE(s.prepare(true), QStringLiteral("0"));
    QCOMPARE(s.error(), QStringLiteral("Can't create temporary file"));
    QCOMPARE(s.beginBatch().detail, QStringLiteral("Can't create temporary file"));
    QCOMPARE(commitAndWait(s, QStringLiteral("k")), QStringLiteral("Can't write mailbox file"));
    QCOMPARE(entries(dir->path()), QStringList());
}

// The destination disappears between two batches: the commit fails, nothing claims more.
void TestMboxSink::directoryRemovedMidRun() {
    QTemporaryDir parent;
    const QString destination = parent.path() + QStringLiteral("/backup");
    QVERIFY(QDir().mkpath(destination));
    MboxSink s(destination, account(), "7", "Inbox");
    QCOMPARE(s.prepare(false), QStringLiteral("0"));
    QCOMPARE(s.beginBatch().detail, QString());
    QCOMPARE(s.appendMessage("a@b.c", "", mime(1), "s1").detail, QString());
    // The message is small and still only in memory, so the removal is noticed at the commit and
    // not while appending.
    QVERIFY(QDir(destination).removeRecursively());
    QCOMPARE(commitAndWait(s, QStringLiteral("k1")), QStringLiteral("Can't write mailbox file"));
    // A failed commit must not bring the directory back, which would leave an almost empty backup
    // at a place the user has cleared or unmounted.
    QVERIFY(!QFileInfo::exists(destination));
}

void TestMboxSink::readOnlyDestination() {
    if (::geteuid() == 0)
        QSKIP("file permissions do not bind the superuser");
    QVERIFY(QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::ExeOwner));
    auto s = store();
    s->prepare(true);
    // The error is kept and the permissions are restored before the comparison, so that the
    // temporary directory can be cleaned up even if the check fails.
    const QString error = s->error();
    QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(error, QStringLiteral("Can't create temporary file"));
}

void TestMboxSink::mailboxThatIsNoFileCannotBeOpened() {
    // A directory takes the place of the mailbox. The sink has to name it in the error and leave
    // it there, neither replacing it nor moving to another file name.
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("Inbox.mbox")));
    auto s = store();
    QCOMPARE(s->prepare(true), QStringLiteral("0"));
    QVERIFY2(s->error().contains(QStringLiteral("Inbox.mbox is not a regular file")),
             qPrintable(s->error()));
    QCOMPARE(s->beginBatch().detail, s->error());
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
}

// A full disk, imitated by the process's file size limit: the batch is abandoned, and the
// mailbox and the key stay those of the last commit.
void TestMboxSink::failedWritesAbandonTheBatch_data() {
    // Both sizes exceed the limit of 32 KiB set below, but they fail at different steps: 40 KiB
    // stay in memory until the commit, while 5 MiB are written during appendMessage().
    QTest::addColumn<int>("messageSize");
    QTest::newRow("records written at the commit") << 40 * 1024;
    QTest::newRow("records written ahead") << 5 * 1024 * 1024;
}

void TestMboxSink::failedWritesAbandonTheBatch() {
    QFETCH(int, messageSize);
    {
        auto s = store();
        s->prepare(false);
        commit(*s, 1, 1, QStringLiteral("k1"));
    }
    const QByteArray old = readAll(mailbox());
    auto s = store();
    QCOMPARE(s->prepare(true), QStringLiteral("k1"));

    struct rlimit before;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    // Lowers only the soft limit, so the old value can be restored without special rights. The
    // mailbox starts with 86 bytes, far below the limit, and crosses it while the new record is
    // written.
    limited.rlim_cur = 32 * 1024;
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with an error that the sink can handle, much as on a full disk.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString append, commitResult;
    QCOMPARE(s->beginBatch().detail, QString());
    append = s->appendMessage("a@b", "", std::string(std::size_t(messageSize), 'n'), "s2").detail;
    // After a failed append the batch is already lost, so committing is tried only when the append
    // went through. The caller gets the same message either way.
    if (append.isEmpty())
        commitResult = commitAndWait(*s, QStringLiteral("k2"));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(!append.isEmpty() || !commitResult.isEmpty());
    QCOMPARE(append.isEmpty() ? commitResult : append, QStringLiteral("Can't write mailbox file"));
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    // Whatever part of the record fitted below the limit has to be cut off again, so the old
    // contents must match exactly and not just as a prefix.
    QCOMPARE(readAll(mailbox()), old);
    QCOMPARE(savedKey(), QStringLiteral("k1"));
    QVERIFY(!s->alreadyStored("s2"));
}

int main(int argc, char** argv) {
    std::unique_ptr<QTemporaryDir> config;
    // Runs before the application object exists and before init() clears the settings for the
    // first time. The directory object is declared first so that it outlives the tests.
    isolateSettings(config);
    QCoreApplication app(argc, argv);
    TestMboxSink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_engine_mailboxstore.moc"
