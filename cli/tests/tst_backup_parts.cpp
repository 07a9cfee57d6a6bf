// SPDX-License-Identifier: GPL-3.0-or-later
// The command's pieces that need no server: reading the command line, the password's line,
// the progress lines and the JSON summary.

#include "backupoptions.h"
#include "displaytext.h"
#include "jsonsummary.h"
#include "passwordsource.h"
#include "terminalprogress.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <cstdio>

using namespace engine;

// Calls the argument parser, the password line reader, the progress drawing, the JSON summary and
// the display text filters directly in this process and compares what they return. Where a slot
// has a partner ending in _data, Qt Test runs the partner first and then the slot once for each
// row of its table. The drawing check writes into a temporary file and reads back the bytes a
// terminal would get. The class has no fields, so no slot depends on another and each can be run
// alone.
class TestBackupParts : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();
    void serverIsNormalised();
    void passwordLine_data();
    void passwordLine();
    void progressLine_data();
    void progressLine();
    void progressFitsTheTerminal();
    void jsonSummaryFields();
    void outsideTextIsShownHarmless_data();
    void outsideTextIsShownHarmless();
};

void TestBackupParts::commandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    // The enum travels as an int, a type that Qt's test tables and QCOMPARE handle without further
    // declarations; a failed row then prints the two numbers.
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("error"); // a part of it

    using A = ParsedArguments::Action;
    const QString u = QStringLiteral("-u");
    const QString me = QStringLiteral("me@example.test");
    // The unknown option comes first here, so the parser may not give up at the first mistake: a
    // request for help anywhere on the line has to win over the usage error.
    QTest::newRow("help beats mistakes")
        << QStringList{"--bogus", "--help"} << int(A::ShowHelp) << "";
    QTest::newRow("version") << QStringList{"--version"} << int(A::ShowVersion) << "";
    QTest::newRow("plain run") << QStringList{u, me, "/tmp/x"} << int(A::Run) << "";
    QTest::newRow("no user") << QStringList{"/tmp/x"} << int(A::UsageError) << "--user";
    QTest::newRow("no destination") << QStringList{u, me} << int(A::UsageError) << "DESTINATION";
    // Listing folders writes no mailbox, so this is the one form of Run in the table that goes
    // without a destination.
    QTest::newRow("list folders needs none")
        << QStringList{u, me, "--list-folders"} << int(A::Run) << "";
    QTest::newRow("two destinations")
        << QStringList{u, me, "/tmp/a", "/tmp/b"} << int(A::UsageError) << "one DESTINATION";
    QTest::newRow("password on the command line")
        << QStringList{u, me, "--password", "x", "/tmp/a"} << int(A::UsageError) << "password";
    QTest::newRow("quiet and verbose")
        << QStringList{u, me, "-q", "-v", "/tmp/a"} << int(A::UsageError) << "--quiet";
    QTest::newRow("plain http elsewhere")
        << QStringList{u, me, "-s", "http://mail.example.test", "/tmp/a"} << int(A::UsageError)
        << "https://";
    QTest::newRow("remember without device code")
        << QStringList{u, me, "--remember", "/tmp/a"} << int(A::UsageError) << "--device-code";
    QTest::newRow("device code with a password file")
        << QStringList{u, me, "--device-code", "--password-file", "p", "/tmp/a"}
        << int(A::UsageError) << "--password-file";
    // The same value given twice is still refused. A repeated -f is different: it is accepted, as
    // serverIsNormalised() shows.
    QTest::newRow("user twice") << QStringList{u, me, u, me, "/tmp/a"} << int(A::UsageError)
                                << "once";
    // An empty value, such as an unset shell variable leaves behind in quotes, must be a usage
    // error and not count as if the option had not been given.
    QTest::newRow("empty folder id")
        << QStringList{u, me, "--folder-id", "", "/tmp/a"} << int(A::UsageError) << "--folder-id";
    QTest::newRow("folder id with list") << QStringList{u, me, "--folder-id", "5", "--list-folders"}
                                         << int(A::UsageError) << "--list-folders";
    QTest::newRow("empty folder name")
        << QStringList{u, me, "-f", "", "/tmp/a"} << int(A::UsageError) << "--folder";
    QTest::newRow("reorganize") << QStringList{u, me, "--reorganize", "/tmp/a"} << int(A::Run)
                                << "";
    QTest::newRow("reorganize with list") << QStringList{u, me, "--reorganize", "--list-folders"}
                                          << int(A::UsageError) << "--reorganize";
}

void TestBackupParts::commandLine() {
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, error);
    // The rows leave out the program's name, but the parser expects it as the first entry, the way
    // QCoreApplication::arguments() delivers it.
    arguments.prepend(QStringLiteral("quillmere-backup"));
    const ParsedArguments parsed = parseBackupArguments(arguments);
    QCOMPARE(int(parsed.action), action);
    // Every string contains the empty string, so a row with an empty error column checks only the
    // action. The other rows pin one telling word and leave the rest of the message free to
    // change.
    QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
}

void TestBackupParts::serverIsNormalised() {
    // One long command line covers several rules at once: the ActiveSync path is cut off the
    // server's address, -f and --folder fill one list in the order given, and the second Inbox is
    // dropped from it.
    const ParsedArguments parsed = parseBackupArguments(
        {"quillmere-backup", "--user", "me@example.test", "--server",
         "https://mail.example.test/Microsoft-Server-ActiveSync", "-f", "Inbox", "--folder",
         "Sent Items", "-f", "Inbox", "--json", "-v", "--restart", "backup"});
    QCOMPARE(int(parsed.action), int(ParsedArguments::Action::Run));
    const BackupOptions& o = parsed.options;
    QCOMPARE(o.server, QStringLiteral("https://mail.example.test"));
    QCOMPARE(o.folders, (QStringList{"Inbox", "Sent Items"}));
    QVERIFY(o.json && o.verbose && o.restart && !o.quiet && !o.reorganize);
    // The destination was given as the relative name "backup". The options hold it as an absolute
    // path, so later code need not care about the working directory.
    QVERIFY(QDir::isAbsolutePath(o.destination));
    QVERIFY(o.destination.endsWith(QLatin1String("/backup")));
}

void TestBackupParts::passwordLine_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("line end") << QByteArray("secret\n") << QByteArray("secret");
    QTest::newRow("CR LF") << QByteArray("secret\r\n") << QByteArray("secret");
    // Only the line end is taken off. Spaces inside and at the end stay, because they can be part
    // of the password.
    QTest::newRow("no line end") << QByteArray("se cret ") << QByteArray("se cret ");
    QTest::newRow("first line only") << QByteArray("one\ntwo\n") << QByteArray("one");
}

void TestBackupParts::passwordLine() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, password);
    QCOMPARE(QByteArray::fromStdString(firstLine(text.toStdString())), password);
}

void TestBackupParts::progressLine_data() {
    QTest::addColumn<qint64>("messages");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("rate");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("line");
    // The time left is the missing messages divided by the rate: (5000 - 1234) / 180 is about 20.9
    // seconds, shown as 0:21. Sizes use decimal units, so 12,345,678 bytes become 12.3 MB.
    QTest::newRow("known total") << qint64(1234) << qint64(5000) << qint64(12345678) << 180.0 << ""
                                 << "Inbox 1,234/5,000 12.3 MB 180 msg/s 0:21 left";
    // An expected count of -1 means the total is not known. The line then shows the bare count and
    // no time left, even though there is a rate.
    QTest::newRow("unknown total") << qint64(7) << qint64(-1) << qint64(2000) << 3.0 << ""
                                   << "Inbox 7 2.0 kB 3 msg/s";
    // A negative rate means none has been measured yet; both the rate and the time left, which is
    // worked out from it, are left out.
    QTest::newRow("no rate yet") << qint64(0) << qint64(10) << qint64(0) << -1.0 << ""
                                 << "Inbox 0/10 0 bytes";
    // A state text takes the place of the rate and the time left, so the 4.0 passed here must not
    // show up in the line.
    QTest::newRow("done") << qint64(10) << qint64(10) << qint64(5000) << 4.0 << "done"
                          << "Inbox 10/10 5.0 kB done";
    // From an hour on the time gains a third field: 7200 messages at 1 per second are 2:00:00.
    QTest::newRow("hours left") << qint64(0) << qint64(7200) << qint64(0) << 1.0 << ""
                                << "Inbox 0/7,200 0 bytes 1 msg/s 2:00:00 left";
}

void TestBackupParts::progressLine() {
    QFETCH(qint64, messages);
    QFETCH(qint64, expected);
    QFETCH(qint64, bytes);
    QFETCH(double, rate);
    QFETCH(QString, state);
    QFETCH(QString, line);
    TerminalProgress::Folder folder;
    folder.name = QStringLiteral("Inbox");
    folder.messages = messages;
    folder.expected = expected;
    folder.bytes = bytes;
    folder.state = state;
    QCOMPARE(TerminalProgress::line(folder, rate), line);
}

// More folders than rows, and names wider than the terminal: the drawing must stay within the
// screen, or redrawing in place climbs too few lines and the output scrolls into a mess.
void TestBackupParts::progressFitsTheTerminal() {
    std::FILE* file = std::tmpfile();
    QVERIFY(file);
    TerminalProgress progress(file);
    // Five rows and 30 columns, set by hand because a temporary file has no terminal size to ask
    // for. One row and one column stay unused, which gives the limits of 4 lines and 29 characters
    // checked below.
    progress.setTerminalSize(5, 30);
    std::vector<TerminalProgress::Folder> folders(10);
    for (int i = 0; i < 10; ++i) {
        // The name alone has 27 characters, so with the count and the size after it the line would
        // pass 29 and has to be shortened.
        folders[i].name = QStringLiteral("A folder with a long name %1").arg(i);
        folders[i].messages = i;
        if (i < 3)
            folders[i].state = QStringLiteral("done");
    }
    progress.update(folders, 0);
    progress.update(folders, 100);
    // C allows reading a stream after writing to it only once it has been flushed or repositioned;
    // the rewind also puts the reading at the first drawing.
    std::fflush(file);
    std::rewind(file);
    QByteArray written;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        written.append(buffer, qsizetype(n));
    std::fclose(file);

    // Eight line feeds split the output into nine pieces. Pieces 0 to 3 are the first drawing,
    // piece 4 opens the second with the sequence that moves the cursor up four lines, and piece 8
    // is what follows the last line feed.
    const QList<QByteArray> drawings = written.split('\n');
    // Two drawings of four lines (three running folders and the rest summed up), and the
    // second one starts by climbing back over the first.
    QCOMPARE(drawings.size(), 9);
    QVERIFY(drawings.at(4).startsWith("\x1b[4A"));
    QStringList visible;
    for (int i = 0; i < 4; ++i) {
        // Each line begins by returning to the first column and erasing what was there. These
        // bytes take no room on the screen, so they go before the width is measured.
        const QString line =
            QString::fromLocal8Bit(drawings.at(i)).remove(QStringLiteral("\r\x1b[2K"));
        // Filling the last column can make a terminal wrap. A wrapped line takes two rows, and
        // climbing four lines would then no longer reach the top of the drawing.
        QVERIFY2(line.size() <= 29, qPrintable(line));
        visible << line;
    }
    // Folders 0 to 2 are done, so the running ones 3, 4 and 5 get the three lines. The last line
    // counts all the others, done or not: 10 - 3 = 7.
    QVERIFY2(visible.at(0).startsWith(QStringLiteral("A folder with a long name 3")),
             qPrintable(visible.at(0)));
    QVERIFY(visible.at(2).startsWith(QStringLiteral("A folder with a long name 5")));
    QCOMPARE(visible.at(3), QStringLiteral("and 7 more folders"));
}

void TestBackupParts::jsonSummaryFields() {
    FolderOutcome done;
    done.name = QStringLiteral("Inbox");
    done.file = QStringLiteral("/b/Inbox.mbox");
    done.newMessages = 3;
    done.bytes = 4096;
    done.status = FolderOutcome::Status::Complete;
    // Copied before the mailbox and the notices are set on the first outcome, so the failed folder
    // has neither, while it shares the file, the counts and the size.
    FolderOutcome failed = done;
    failed.name = QStringLiteral("Sent");
    failed.status = FolderOutcome::Status::Failed;
    failed.error = QStringLiteral("the connection to the server was lost");
    done.mailbox = QStringLiteral("Inbox.mbox");
    done.notices = QStringList{QStringLiteral("Server state was reset; 3 messages already saved "
                                              "were skipped")};
    // The summary is parsed again instead of being compared as text, so spacing and the order of
    // keys may change. Output that is not valid JSON gives an empty object, and the first
    // comparison fails.
    const QJsonObject root =
        QJsonDocument::fromJson(
            jsonSummary(QStringLiteral("/b"), 1, {done, failed},
                        {QStringLiteral("The mailbox Archive.mbox is now Projects/Archive.mbox")},
                        {{QStringLiteral("Projects/Old"), QStringLiteral("Projects/Old.mbox")}}))
            .object();
    QCOMPARE(root.value("destination").toString(), QStringLiteral("/b"));
    QCOMPARE(root.value("exit_code").toInt(), 1);
    const QJsonArray folders = root.value("folders").toArray();
    QCOMPARE(folders.size(), 2);
    const QJsonObject first = folders.at(0).toObject();
    QCOMPARE(first.value("name").toString(), QStringLiteral("Inbox"));
    QCOMPARE(first.value("file").toString(), QStringLiteral("/b/Inbox.mbox"));
    QCOMPARE(first.value("new_messages").toInt(), 3);
    QCOMPARE(first.value("bytes").toInt(), 4096);
    QCOMPARE(first.value("status").toString(), QStringLiteral("complete"));
    // A missing key would read as undefined, for which isNull() is false. The key must therefore
    // be there, with the value null, when a folder has no error.
    QVERIFY(first.value("error").isNull());
    QCOMPARE(folders.at(1).toObject().value("status").toString(), QStringLiteral("failed"));
    QCOMPARE(folders.at(1).toObject().value("error").toString(), failed.error);
    QCOMPARE(first.value("mailbox").toString(), QStringLiteral("Inbox.mbox"));
    QCOMPARE(first.value("notices").toArray(), QJsonArray{done.notices.first()});
    QCOMPARE(folders.at(1).toObject().value("notices").toArray(), QJsonArray());
    QCOMPARE(root.value("notices").toArray(),
             QJsonArray{QStringLiteral("The mailbox Archive.mbox is now Projects/Archive.mbox")});
    const QJsonArray gone = root.value("gone").toArray();
    QCOMPARE(gone.size(), 1);
    QCOMPARE(gone.at(0).toObject().value("path").toString(), QStringLiteral("Projects/Old"));
    QCOMPARE(gone.at(0).toObject().value("mailbox").toString(),
             QStringLiteral("Projects/Old.mbox"));
}

void TestBackupParts::outsideTextIsShownHarmless_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("lines"); // displayLines(): line feeds and tabs kept
    // U+FFFD stands in for each harmful character one for one. The harmless rest of a control
    // sequence stays readable, so the user can see that something odd was in the text.
    const QString r(QChar(0xFFFD));
    QTest::newRow("plain") << QStringLiteral(u"Entw\u00fcrfe \u4e0b <&>")
                           << QStringLiteral(u"Entw\u00fcrfe \u4e0b <&>")
                           << QStringLiteral(u"Entw\u00fcrfe \u4e0b <&>");
    QTest::newRow("window title") << QStringLiteral("\x1b]0;pwned\x07") << r + "]0;pwned" + r
                                  << r + "]0;pwned" + r;
    QTest::newRow("clear screen") << QStringLiteral("\x1b[2J\x1b[H") << r + "[2J" + r + "[H"
                                  << r + "[2J" + r + "[H";
    // The two functions differ only here: displayLines() keeps the tab and the line feed, but not
    // the carriage return, which would let later text overwrite the start of the line.
    QTest::newRow("tab, line feed, carriage return")
        << QStringLiteral("a\tb\nc\rd") << "a" + r + "b" + r + "c" + r + "d"
        << "a\tb\nc" + r + "d";
    // The length of 4 is given because the text holds a NUL, at which a search for the end would
    // stop after the first letter.
    QTest::newRow("NUL and DEL") << QString::fromUtf16(u"a\u0000b\u007f", 4) << "a" + r + "b" + r
                                 << "a" + r + "b" + r;
    // U+009B does in one character what ESC and [ do in two, so filtering ESC alone would let a
    // clear-screen sequence through.
    QTest::newRow("C1 controls") << QStringLiteral(u"\u0080x\u009b2J\u009f")
                                 << r + "x" + r + "2J" + r << r + "x" + r + "2J" + r;
    QTest::newRow("direction overrides and isolates")
        << QStringLiteral(u"\u202afoo\u202e\u2066\u2069bar") << r + "foo" + r + r + r + "bar"
        << r + "foo" + r + r + r + "bar";
    QTest::newRow("line and paragraph separators")
        << QStringLiteral(u"a\u2028b\u2029") << "a" + r + "b" + r << "a" + r + "b" + r;
    // This character is a pair of surrogates in UTF-16. The filter has to look at pairs, keeping a
    // whole one and replacing the halves that stand alone in the last row.
    QTest::newRow("a character outside the BMP is kept")
        << QStringLiteral(u"\U0001F4E7 mail") << QStringLiteral(u"\U0001F4E7 mail")
        << QStringLiteral(u"\U0001F4E7 mail");
    QTest::newRow("lone surrogates")
        << QString(QChar('a')) + QChar(0xd800) + QChar('b') + QChar(0xdc00) << "a" + r + "b" + r
        << "a" + r + "b" + r;
}

void TestBackupParts::outsideTextIsShownHarmless() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QFETCH(QString, lines);
    QCOMPARE(displayText(text), shown);
    QCOMPARE(displayLines(text), lines);
    // The same from the server's UTF-8 bytes (a lone surrogate cannot be UTF-8).
    if (!QTest::currentDataTag() || QByteArray(QTest::currentDataTag()) != "lone surrogates") {
        const QByteArray utf8 = text.toUtf8();
        // Built with its length, so that the row with a NUL reaches the filter whole.
        const std::string bytes(utf8.constData(), std::size_t(utf8.size()));
        QCOMPARE(displayTextFromUtf8(bytes), shown);
        QCOMPARE(QString::fromStdString(displayText(bytes)), shown);
    }
    // A progress line names the folder and tells its state harmlessly.
    TerminalProgress::Folder folder;
    folder.name = text;
    folder.messages = 1;
    folder.state = text;
    // The expected text is that of displayText(), not displayLines(): a line feed kept in a
    // folder's name would add a row and upset the redrawing in place. The rate of -1 leaves the
    // speed out.
    QCOMPARE(TerminalProgress::line(folder, -1), shown + " 1 0 bytes " + shown);
}

// The guiless main creates a QCoreApplication, so the test runs without a display. The moc output
// is included below it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestBackupParts)
#include "tst_backup_parts.moc"
