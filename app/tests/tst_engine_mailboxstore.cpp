// The mailbox store on its own: file names, the record layout, the batch protocol and how
// prepare() settles what an interrupted run left behind.

#include "engine_testsupport.h"
#include "mailboxstore.h"
#include "mboxrecord.h"

#include <QFileInfo>
#include <QLocale>

#include <csignal>
#include <sys/resource.h>

using namespace enginetest;

// A store is driven in the order prepare(), beginBatch(), appendMessage(), commitBatch().
// prepare() returns the key to continue from, with "0" for a start from the beginning; the other
// three return an error text, empty on success. The tests judge a store mainly by what outlives
// it: the directory listing, the mailbox bytes and the saved keys.
class TestMailboxStore : public QObject {
    Q_OBJECT

private slots:
    void init();

    void pathStaysInsideDirectory_data();
    void pathStaysInsideDirectory();

    void separatorAddress_data();
    void separatorAddress();
    void separatorDate_data();
    void separatorDate();
    void separatorDateIgnoresLocale();
    void bodyLines_data();
    void bodyLines();

    void firstBatchCreatesMailboxAndSavesKey();
    void laterBatchesAppend();
    void resetRules_data();
    void resetRules();
    void abandonedBatchLeavesNothing();
    void destroyedStoreAbandonsBatch();

    void prepareSettlesInterruptedCommit_data();
    void prepareSettlesInterruptedCommit();
    void prepareRemovesOnlyBatchFiles();
    void staleBackupDoesNotBlockCommit();
    void failedMoveKeepsMailboxAndKey_data();
    void failedMoveKeepsMailboxAndKey();
    void unwritableSettingsRefuseTheCommit();
    void missingDirectoryCannotCreateBatch();
    void mailboxThatIsNoFileCannotBeOpened();
    void failedWritesAbandonTheBatch_data();
    void failedWritesAbandonTheBatch();

private:
    QString mailbox() const { return dir->path() + QStringLiteral("/Inbox.mbox"); }
    QString resumeValue() {
        QSettings settings;
        settings.sync();
        return settings.value(MailboxStore(mailbox(), user).resumeKey()).toString();
    }
    void setResumeValue(const QString& value) {
        QSettings settings;
        settings.setValue(MailboxStore(mailbox(), user).resumeKey(), value);
    }
    // Builds expected bytes with the program's own record writer, so tests using it check how the
    // store handles records; the layout itself is pinned by the literal texts in bodyLines() and
    // firstBatchCreatesMailboxAndSavesKey().
    QByteArray record(const std::string& from, const std::string& date, const std::string& mime) {
        std::string text;
        mboxrecord::appendRecord(text, from, date, mime);
        return QByteArray::fromStdString(text);
    }

    const std::string user = "someone@example.test";
    std::unique_ptr<QTemporaryDir> dir;
};

// Runs before each test function and each data row, but after the _data() function, so rows cannot
// use dir. Replacing the pointer deletes the previous directory with its contents.
void TestMailboxStore::init() {
    dir.reset(new QTemporaryDir());
    QVERIFY(dir->isValid());
    QSettings().clear();
}

// A slash, a backslash or a control character becomes one underscore each, so "../../etc/x" turns
// into ".._.._etc_x": the dots survive but no longer climb. An empty name becomes "_", so the file
// does not end up as a bare ".mbox".
void TestMailboxStore::pathStaysInsideDirectory_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << QByteArray("Inbox") << QStringLiteral("Inbox.mbox");
    QTest::newRow("blank") << QByteArray("Sent Items") << QStringLiteral("Sent Items.mbox");
    QTest::newRow("slash") << QByteArray("a/b") << QStringLiteral("a_b.mbox");
    QTest::newRow("backslash") << QByteArray("a\\b") << QStringLiteral("a_b.mbox");
    QTest::newRow("parent") << QByteArray("..") << QStringLiteral("...mbox");
    QTest::newRow("escape") << QByteArray("../../etc/x") << QStringLiteral(".._.._etc_x.mbox");
    QTest::newRow("control") << QByteArray("a\nb\x01\x7f") << QStringLiteral("a_b__.mbox");
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("_.mbox");
    // The single byte FC is not valid UTF-8 here; the expected name reads it as Latin-1 instead of
    // losing the character.
    QTest::newRow("latin1") << QByteArray("Entw\xfcrfe") << QStringLiteral("Entw\u00fcrfe.mbox");
}

void TestMailboxStore::pathStaysInsideDirectory() {
    QFETCH(QByteArray, name);
    QFETCH(QString, fileName);
    const QString path = mailboxPathFor(dir->path(), name.toStdString());
    QCOMPARE(path, dir->path() + QLatin1Char('/') + fileName);
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(dir->path()).absoluteFilePath());
}

// The address ends up in the mailbox's "From " line, where blanks separate the fields. A sender
// that yields no single printable ASCII token with an @ is therefore replaced by MAILER-DAEMON.
void TestMailboxStore::separatorAddress_data() {
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("name and address")
        << QByteArray("\"Doe, John\" <john@example.org>") << QByteArray("john@example.org");
    QTest::newRow("bare address") << QByteArray("john@example.org")
                                  << QByteArray("john@example.org");
    QTest::newRow("padded address")
        << QByteArray(" john@example.org\t") << QByteArray("john@example.org");
    QTest::newRow("bracket in name") << QByteArray("\"a <b\" <c@d.e>") << QByteArray("c@d.e");
    QTest::newRow("empty") << QByteArray("") << QByteArray("MAILER-DAEMON");
    QTest::newRow("name only") << QByteArray("John Doe") << QByteArray("MAILER-DAEMON");
    QTest::newRow("token without at") << QByteArray("john") << QByteArray("MAILER-DAEMON");
    QTest::newRow("empty brackets") << QByteArray("John <>") << QByteArray("MAILER-DAEMON");
    QTest::newRow("unclosed") << QByteArray("John <john@x.org") << QByteArray("MAILER-DAEMON");
    QTest::newRow("blank inside") << QByteArray("<john doe@x.org>") << QByteArray("MAILER-DAEMON");
    QTest::newRow("non-ASCII") << QByteArray("J\xf6rg <j\xf6rg@x.org>")
                               << QByteArray("MAILER-DAEMON");
    QTest::newRow("control") << QByteArray("john\x01@x.org") << QByteArray("MAILER-DAEMON");
}

void TestMailboxStore::separatorAddress() {
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, address);
    QCOMPARE(QByteArray::fromStdString(mboxrecord::separatorAddress(from.toStdString())), address);
}

// The input is taken as UTC and written out in UTC. Whatever does not parse as a complete, valid
// date gives the epoch, so a record still gets a well-formed separator.
void TestMailboxStore::separatorDate_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QByteArray>("date");
    const QByteArray epoch("Thu Jan 01 00:00:00 1970");
    QTest::newRow("protocol form")
        << QByteArray("2012-03-04T05:06:07.000Z") << QByteArray("Sun Mar 04 05:06:07 2012");
    QTest::newRow("no fraction") << QByteArray("2012-03-04T05:06:07Z")
                                 << QByteArray("Sun Mar 04 05:06:07 2012");
    QTest::newRow("no zone") << QByteArray("2012-03-04T05:06:07")
                             << QByteArray("Sun Mar 04 05:06:07 2012");
    QTest::newRow("late in the day")
        << QByteArray("1999-12-31T23:59:59.999Z") << QByteArray("Fri Dec 31 23:59:59 1999");
    // Many European zones skip this hour on that day; a detour through local time would shift the
    // result.
    QTest::newRow("spring-forward hour")
        << QByteArray("2012-03-25T02:30:00.000Z") << QByteArray("Sun Mar 25 02:30:00 2012");
    QTest::newRow("empty") << QByteArray("") << epoch;
    QTest::newRow("garbage") << QByteArray("yesterday") << epoch;
    QTest::newRow("month 13") << QByteArray("2012-13-04T05:06:07.000Z") << epoch;
    QTest::newRow("February 30") << QByteArray("2012-02-30T05:06:07.000Z") << epoch;
    QTest::newRow("hour 24") << QByteArray("2012-03-04T24:00:00.000Z") << epoch;
    // An offset is refused rather than ignored, since dropping it would record a time one hour
    // off.
    QTest::newRow("trailing text") << QByteArray("2012-03-04T05:06:07+01:00") << epoch;
}

void TestMailboxStore::separatorDate() {
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, date);
    QCOMPARE(QByteArray::fromStdString(mboxrecord::separatorDate(received.toStdString())), date);
}

// In German the day and month would read "So" and "Mai". The old default locale is restored before
// the comparison, because a failing QCOMPARE returns at once and would leave the German locale to
// later tests.
void TestMailboxStore::separatorDateIgnoresLocale() {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const std::string date = mboxrecord::separatorDate("2012-05-06T07:08:09.000Z");
    QLocale::setDefault(before);
    QCOMPARE(QByteArray::fromStdString(date), QByteArray("Sun May 06 07:08:09 2012"));
}

// CRs before a line break are dropped, and each line is written with an LF. The text after the
// last break counts as a line even when empty, so "x\r\n" splits into "x" and "" and gives
// "x\n\n". A line of zero or more > followed by "From " gets one more >, which makes the quoting
// reversible. "From" without the blank, in lower case or after a leading blank stays as it is.
void TestMailboxStore::bodyLines_data() {
    QTest::addColumn<QByteArray>("mime");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("CR LF lines") << QByteArray("a: b\r\n\r\ntext") << QByteArray("a: b\n\ntext\n");
    QTest::newRow("ends with CR LF") << QByteArray("x\r\n") << QByteArray("x\n\n");
    QTest::newRow("empty") << QByteArray("") << QByteArray("\n");
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArray("a\nb\n");
    QTest::newRow("From line") << QByteArray("From here on\r\n") << QByteArray(">From here on\n\n");
    QTest::newRow("quoted From line") << QByteArray(">From here") << QByteArray(">>From here\n");
    QTest::newRow("deeply quoted") << QByteArray(">>>From x") << QByteArray(">>>>From x\n");
    QTest::newRow("From alone") << QByteArray("From") << QByteArray("From\n");
    QTest::newRow("blank before From") << QByteArray(" From x") << QByteArray(" From x\n");
    QTest::newRow("only quotes") << QByteArray(">>>") << QByteArray(">>>\n");
    QTest::newRow("From without blank") << QByteArray("From:x") << QByteArray("From:x\n");
    QTest::newRow("lower case") << QByteArray("from x") << QByteArray("from x\n");
}

void TestMailboxStore::bodyLines() {
    QFETCH(QByteArray, mime);
    QFETCH(QByteArray, body);
    const QByteArray text = record("a@b.c", "2012-03-04T05:06:07.000Z", mime.toStdString());
    QCOMPARE(text, QByteArray("From a@b.c Sun Mar 04 05:06:07 2012\n") + body + '\n');

    // The strict reader splits there and takes the quoting off again.
    std::vector<MboxMessage> messages;
    QString reason;
    // Two copies back to back show that the reader finds the boundary; the second message is
    // compared because it depends on the first ending in the right place.
    QVERIFY2(parseMbox(text + text, messages, reason), qPrintable(reason));
    QCOMPARE(int(messages.size()), 2);
    QByteArray unquoted;
    // chopped(1) removes the final LF, which would otherwise make split() return an extra empty
    // line: "x\n\n" becomes "x\n", splits into "x" and "", and is rebuilt as "x\n\n".
    for (const QByteArray& line : body.chopped(1).split('\n'))
        unquoted += mboxrdUnquote(line) + '\n';
    QCOMPARE(messages[1].body, unquoted);
}

void TestMailboxStore::firstBatchCreatesMailboxAndSavesKey() {
    {
        MailboxStore store(mailbox(), user);
        QCOMPARE(store.prepare(false), QStringLiteral("0"));
        QCOMPARE(store.beginBatch(), QString());
        QCOMPARE(store.appendMessage("A <a@x.org>", "2012-03-04T05:06:07.000Z", "one\r\n"),
                 QString());
        QCOMPARE(store.appendMessage("", "", "From two"), QString());
        // Messages gather in a separate file until the commit, so a run that stops here leaves the
        // mailbox name unused.
        QVERIFY(!QFileInfo::exists(mailbox()));
        QCOMPARE(entries(dir->path()).size(), 1); // the batch file alone
        QCOMPARE(store.commitBatch(QStringLiteral("key-1")), QString());
    }
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(readAll(mailbox()), QByteArray("From a@x.org Sun Mar 04 05:06:07 2012\none\n\n\n"
                                            "From MAILER-DAEMON Thu Jan 01 00:00:00 1970\n"
                                            ">From two\n\n"));
    QCOMPARE(resumeValue(), QStringLiteral("key-1"));
    QSettings settings;
    // The key is spelled out instead of taken from resumeKey(): under a changed name, keys saved
    // by earlier runs would no longer be found.
    QCOMPARE(settings.value(QString::fromStdString(user) + QLatin1Char('/') + mailbox() +
                            QStringLiteral("/sync_key")),
             QVariant(QStringLiteral("key-1")));
    MailboxStore probe(mailbox(), user);
    QVERIFY(!settings.contains(probe.pendingKeyKey()));
    QVERIFY(!settings.contains(probe.pendingSizeKey()));
}

// A new store per round imitates three separate runs. Round 1 writes a message with subject 10,
// round 2 adds 20 and 21, round 3 adds 30, 31 and 32, and after each commit the mailbox must equal
// the records so far, byte for byte. prepare() returns the previous round's key, or "0" in the
// first, where there is no mailbox to resume.
void TestMailboxStore::laterBatchesAppend() {
    QByteArray expected;
    for (int batch = 1; batch <= 3; ++batch) {
        MailboxStore store(mailbox(), user);
        QCOMPARE(store.prepare(true),
                 batch == 1 ? QStringLiteral("0") : QStringLiteral("key-%1").arg(batch - 1));
        QCOMPARE(store.beginBatch(), QString());
        for (int i = 0; i < batch; ++i) {
            const std::string mime = "Subject: " + std::to_string(batch * 10 + i) + "\r\n";
            QCOMPARE(store.appendMessage("x@y.z", "2012-03-04T05:06:07.000Z", mime), QString());
            expected += record("x@y.z", "2012-03-04T05:06:07.000Z", mime);
        }
        QCOMPARE(store.commitBatch(QStringLiteral("key-%1").arg(batch)), QString());
        QCOMPARE(readAll(mailbox()), expected);
    }
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(resumeValue(), QStringLiteral("key-3"));
}

// The saved key and the mailbox are of use only together. Without the mailbox, resuming at k7
// would skip messages that are no longer on disk, so the result is "0"; without the wish to
// resume, an existing mailbox is removed as well. A mailbox without a saved key is kept and gives
// an empty string, which differs from "0".
void TestMailboxStore::resetRules_data() {
    QTest::addColumn<bool>("mailboxPresent");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("mailboxKept");
    QTest::newRow("resume") << true << "k7" << true << "k7" << true;
    QTest::newRow("resume, no value") << true << QString() << true << QString() << true;
    QTest::newRow("resume, no mailbox") << false << "k7" << true << "0" << false;
    QTest::newRow("no resume") << true << "k7" << false << "0" << false;
    QTest::newRow("no resume, no mailbox") << false << "k7" << false << "0" << false;
}

void TestMailboxStore::resetRules() {
    QFETCH(bool, mailboxPresent);
    QFETCH(QString, stored);
    QFETCH(bool, resume);
    QFETCH(QString, result);
    QFETCH(bool, mailboxKept);
    if (mailboxPresent)
        writeFile(mailbox(), record("a@b", "", "old"));
    if (!stored.isNull())
        setResumeValue(stored);
    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(resume), result);
    QCOMPARE(QFileInfo::exists(mailbox()), mailboxKept);
}

void TestMailboxStore::abandonedBatchLeavesNothing() {
    const QByteArray old = record("a@b", "", "old");
    writeFile(mailbox(), old);
    setResumeValue(QStringLiteral("k1"));
    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(true), QStringLiteral("k1"));
    QCOMPARE(store.beginBatch(), QString());
    QCOMPARE(store.appendMessage("a@b", "", "new"), QString());
    store.abandonBatch();
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(readAll(mailbox()), old);
    QCOMPARE(resumeValue(), QStringLiteral("k1"));
}

// Leaving the scope with an open batch has to clean up like abandonBatch() does. The key reads "0"
// although nothing was committed: a start without resuming stores that value itself.
void TestMailboxStore::destroyedStoreAbandonsBatch() {
    {
        MailboxStore store(mailbox(), user);
        store.prepare(false);
        QCOMPARE(store.beginBatch(), QString());
        QCOMPARE(store.appendMessage("a@b", "", "new"), QString());
    }
    QCOMPARE(entries(dir->path()), QStringList());
    QCOMPARE(resumeValue(), QStringLiteral("0"));
}

// The states a commit can be stopped in, as prepare() finds them afterwards.
void TestMailboxStore::prepareSettlesInterruptedCommit_data() {
    // A commit saves the new key and the final size as pending, moves the mailbox to ".old", moves
    // the batch file into its place and removes the backup. The rows stop it after each of these
    // steps. As long as the batch has not taken the mailbox's name, the old contents and k1 win;
    // from then on k2 does, since the new contents are complete.
    QTest::addColumn<bool>("mailboxIsNew");  // mailbox holds the batch (renamed)
    QTest::addColumn<bool>("mailboxIsOld");  // mailbox holds the old contents
    QTest::addColumn<bool>("backupPresent"); // ".old" holds the old contents
    QTest::addColumn<QString>("result");
    QTest::newRow("pending saved, nothing renamed") << false << true << false << "k1";
    QTest::newRow("between the renames") << false << false << true << "k1";
    QTest::newRow("after the second rename") << true << false << true << "k2";
    QTest::newRow("after removing the backup") << true << false << false << "k2";
}

void TestMailboxStore::prepareSettlesInterruptedCommit() {
    QFETCH(bool, mailboxIsNew);
    QFETCH(bool, mailboxIsOld);
    QFETCH(bool, backupPresent);
    QFETCH(QString, result);
    const QByteArray old = record("a@b", "", "old");
    const QByteArray batch = old + record("a@b", "", "new");
    if (mailboxIsNew)
        writeFile(mailbox(), batch);
    if (mailboxIsOld)
        writeFile(mailbox(), old);
    if (backupPresent)
        writeFile(mailbox() + QStringLiteral(".old"), old);
    setResumeValue(QStringLiteral("k1"));
    {
        QSettings settings;
        MailboxStore probe(mailbox(), user);
        settings.setValue(probe.pendingKeyKey(), QStringLiteral("k2"));
        settings.setValue(probe.pendingSizeKey(), qint64(batch.size()));
    }

    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(true), result);
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    // Key and contents have to match: k2 with the old mailbox would lose a message, k1 with the
    // new one would store it twice.
    QCOMPARE(readAll(mailbox()), result == QLatin1String("k2") ? batch : old);
    QSettings settings;
    QVERIFY(!settings.contains(store.pendingKeyKey()));
    QVERIFY(!settings.contains(store.pendingSizeKey()));
}

void TestMailboxStore::prepareRemovesOnlyBatchFiles() {
    // A batch file is the mailbox name plus a dot and six letters or digits. Among the names to
    // keep, "notes" is one character short, "aB3xY9x" one too long, and "a.mbox" has six
    // characters but contains a dot: it is the mailbox of a folder called "Inbox.mbox.a". The name
    // starting with "Other.mbox" belongs to another store.
    const QStringList stale = {QStringLiteral("Inbox.mbox.aB3xY9"),
                               QStringLiteral("Inbox.mbox.000000")};
    const QStringList kept = {QStringLiteral("Inbox.mbox"), QStringLiteral("Inbox.mbox.notes"),
                              QStringLiteral("Inbox.mbox.a.mbox"),
                              QStringLiteral("Other.mbox.aB3xY9"),
                              QStringLiteral("Inbox.mbox.aB3xY9x")};
    for (const QString& name : stale + kept)
        writeFile(dir->path() + QLatin1Char('/') + name, "x");
    MailboxStore store(mailbox(), user);
    store.prepare(true);
    QStringList expected = kept;
    expected.sort();
    QCOMPARE(entries(dir->path()), expected);

    // Wildcard characters in a folder name are plain characters.
    const QString odd = mailboxPathFor(dir->path(), "Work [old] *?");
    // Read as a pattern, [old] would match a single character, so this file would be missed and
    // left behind.
    writeFile(odd + QStringLiteral(".Q1w2E3"), "x");
    MailboxStore oddStore(odd, user);
    oddStore.prepare(true);
    QCOMPARE(entries(dir->path()), expected);
}

void TestMailboxStore::staleBackupDoesNotBlockCommit() {
    const QByteArray old = record("a@b", "", "old");
    writeFile(mailbox(), old);
    setResumeValue(QStringLiteral("k1"));
    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(true), QStringLiteral("k1"));
    // Appears after prepare, as a copy left by someone else would.
    writeFile(mailbox() + QStringLiteral(".old"), "stale");
    QCOMPARE(store.beginBatch(), QString());
    QCOMPARE(store.appendMessage("a@b", "", "new"), QString());
    QCOMPARE(store.commitBatch(QStringLiteral("k2")), QString());
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(readAll(mailbox()), old + record("a@b", "", "new"));
    QCOMPARE(resumeValue(), QStringLiteral("k2"));
}

void TestMailboxStore::failedMoveKeepsMailboxAndKey_data() {
    QTest::addColumn<bool>("backupBlocked");
    // A directory in the way of the backup name makes both renames fail.
    QTest::newRow("backup name blocked") << true;
    // The batch file vanishes after the mailbox went to the backup name: it must come back.
    QTest::newRow("batch file gone") << false;
}

// Both cases must end with the mailbox, its bytes and its key as before the batch, and without a
// pending entry, which the next prepare() would otherwise take for an interrupted commit.
void TestMailboxStore::failedMoveKeepsMailboxAndKey() {
    QFETCH(bool, backupBlocked);
    const QByteArray old = record("a@b", "", "old");
    writeFile(mailbox(), old);
    setResumeValue(QStringLiteral("k1"));
    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(true), QStringLiteral("k1"));
    QCOMPARE(store.beginBatch(), QString());
    QCOMPARE(store.appendMessage("a@b", "", "new"), QString());
    QStringList left = QStringList() << QStringLiteral("Inbox.mbox");
    if (backupBlocked) {
        // The subdirectory keeps this directory from being empty, so it can be neither replaced by
        // a rename nor removed by a plain rmdir.
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("Inbox.mbox.old/blocker")));
        left << QStringLiteral("Inbox.mbox.old");
    } else {
        for (const QString& name : entries(dir->path())) {
            if (name != QLatin1String("Inbox.mbox"))
                QVERIFY(QDir(dir->path()).remove(name));
        }
    }
    QCOMPARE(store.commitBatch(QStringLiteral("k2")), QStringLiteral("Can't move mailbox file"));
    QCOMPARE(entries(dir->path()), left);
    QCOMPARE(readAll(mailbox()), old);
    QCOMPARE(resumeValue(), QStringLiteral("k1"));
    QSettings settings;
    QVERIFY(!settings.contains(store.pendingKeyKey()));
}

// Settings that cannot be written could hold neither the pending record nor the new key: the
// commit is refused before the mailbox is touched.
void TestMailboxStore::unwritableSettingsRefuseTheCommit() {
    const QByteArray old = record("a@b", "", "old");
    writeFile(mailbox(), old);
    setResumeValue(QStringLiteral("k1"));
    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(true), QStringLiteral("k1"));
    QCOMPARE(store.beginBatch(), QString());
    QCOMPARE(store.appendMessage("a@b", "", "new"), QString());

    const QString settingsFile = QSettings().fileName();
    const QByteArray saved = readAll(settingsFile);
    QVERIFY(QFile::remove(settingsFile));
    // A directory in the file's place blocks writing even for a user whom file permissions would
    // not stop.
    QVERIFY(QDir().mkdir(settingsFile));
    // The result is kept and the file put back before the next comparison, because a failed one
    // returns at once and would leave the directory in the way of later tests.
    const QString result = store.commitBatch(QStringLiteral("k2"));
    QVERIFY(QDir().rmdir(settingsFile));
    writeFile(settingsFile, saved);

    QCOMPARE(result, QStringLiteral("Can't write mailbox file"));
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(readAll(mailbox()), old);
    QCOMPARE(resumeValue(), QStringLiteral("k1"));
}

// The store does not create a missing directory; it fails at beginBatch(). prepare() still answers
// "0", as there is no mailbox, and a commit without an open batch is refused.
void TestMailboxStore::missingDirectoryCannotCreateBatch() {
    const QString path = dir->path() + QStringLiteral("/missing/Inbox.mbox");
    MailboxStore store(path, user);
    QCOMPARE(store.prepare(true), QStringLiteral("0"));
    QCOMPARE(store.beginBatch(), QStringLiteral("Can't create temporary file"));
    QCOMPARE(store.commitBatch(QStringLiteral("k")), QStringLiteral("Can't write mailbox file"));
    QCOMPARE(entries(dir->path()), QStringList());
}

// Something exists under the mailbox's name, so prepare() keeps the key; the failure shows up at
// beginBatch(), which needs the old contents. The obstacle must be left alone.
void TestMailboxStore::mailboxThatIsNoFileCannotBeOpened() {
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("Inbox.mbox")));
    setResumeValue(QStringLiteral("k1"));
    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(true), QStringLiteral("k1"));
    QCOMPARE(store.beginBatch(), QStringLiteral("Can't open existing mailbox"));
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(resumeValue(), QStringLiteral("k1"));
}

// A full disk, imitated by the process's file size limit: the batch is abandoned at the first
// failed write, and the mailbox and the key stay those of the last commit.
void TestMailboxStore::failedWritesAbandonTheBatch_data() {
    // The limit set in the test is 32 KiB per file. A 48 KiB mailbox exceeds it while beginBatch()
    // copies it. An 8 KiB mailbox is copied in full, and the 40 KiB message would then take the
    // file to 48 KiB, so appendMessage() fails.
    QTest::addColumn<int>("mailboxSize");
    QTest::addColumn<int>("messageSize");
    QTest::addColumn<bool>("beginFails");
    QTest::newRow("copy of the mailbox") << 48 * 1024 << 10 << true;
    QTest::newRow("message record") << 8 * 1024 << 40 * 1024 << false;
}

void TestMailboxStore::failedWritesAbandonTheBatch() {
    QFETCH(int, mailboxSize);
    QFETCH(int, messageSize);
    QFETCH(bool, beginFails);
    const QByteArray old = record("a@b", "", std::string(std::size_t(mailboxSize), 'o'));
    writeFile(mailbox(), old);
    setResumeValue(QStringLiteral("k1"));
    MailboxStore store(mailbox(), user);
    QCOMPARE(store.prepare(true), QStringLiteral("k1"));

    struct rlimit before;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    limited.rlim_cur = 32 * 1024;
    // By default this signal ends the process; ignored, it lets the write fail with an error the
    // store can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // No comparison stands between setting and restoring the limit: a failed one would return
    // early and leave the limit to the rest of the program.
    QString begin = store.beginBatch();
    QString append;
    if (begin.isEmpty())
        append = store.appendMessage("a@b", "", std::string(std::size_t(messageSize), 'n'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    if (beginFails) {
        QCOMPARE(begin, QStringLiteral("Can't write mailbox file"));
    } else {
        QCOMPARE(begin, QString());
        QCOMPARE(append, QStringLiteral("Can't write mailbox file"));
        // The failed append has already ended the batch, so a commit must be refused instead of
        // saving k2 for a message that was not written.
        QCOMPARE(store.commitBatch(QStringLiteral("k2")),
                 QStringLiteral("Can't write mailbox file"));
    }
    QCOMPARE(entries(dir->path()), QStringList() << QStringLiteral("Inbox.mbox"));
    QCOMPARE(readAll(mailbox()), old);
    QCOMPARE(resumeValue(), QStringLiteral("k1"));
}

// A hand-written main() instead of QTEST_MAIN lets isolateSettings() run before the application
// object and the tests' first QSettings. config is declared first and so destroyed last, after the
// application. The exit code is 0 when no test failed.
int main(int argc, char** argv) {
    std::unique_ptr<QTemporaryDir> config;
    isolateSettings(config);
    QCoreApplication app(argc, argv);
    TestMailboxStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_engine_mailboxstore.moc"
