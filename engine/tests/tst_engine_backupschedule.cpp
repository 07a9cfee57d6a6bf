// SPDX-License-Identifier: GPL-3.0-or-later
// A backup kept current by a systemd user timer: the two unit files' exact contents for backups
// with odd addresses and paths, checked by systemd's own verifier; the systemctl calls made to
// turn the schedule on and off (through a runner that answers in systemd's place); turning off
// removes only the files written here; the status read back from systemctl; and the crontab
// line offered where systemd's user manager does not answer, run through a shell as cron would.

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include "backupschedule.h"

using namespace engine;

namespace {

// Answers every program in systemd's place and records what was asked.
class FakeRunner : public CommandRunner {
public:
    // Gets the arguments without the program name. While it is empty, run() reports a plain
    // success, so a test can let enable() go through first and set its own answers afterwards, as
    // statusReadsTheLastRun() does.
    std::function<Outcome(const QStringList&)> answer;
    QList<QStringList> calls; // program first

    Outcome run(const QString& program, const QStringList& arguments) override {
        // Recorded before the answer is worked out, so a call also counts when the answer says
        // that the program did not start. With the program at index 0, mid(1, 2) of an entry gives
        // its first two arguments.
        calls << (QStringList{program} + arguments);
        if (answer) {
            return answer(arguments);
        }
        Outcome ok;
        ok.started = true;
        ok.exitCode = 0;
        return ok;
    }
};

// The outcome of a program that did start, whatever its exit code. A test that needs a program
// which could not be started clears `started` on the result, as
// withoutUserManagerOffersTheCrontabLine() does.
CommandRunner::Outcome outcome(int exitCode, const QByteArray& output = {},
                               const QByteArray& errors = {}) {
    CommandRunner::Outcome o;
    o.started = true;
    o.exitCode = exitCode;
    o.output = output;
    o.errors = errors;
    return o;
}

// A file that cannot be opened reads as a text no unit file has, so a comparison tells it apart
// from an empty file and the failure message shows which of the two it was.
QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("<missing>");
    }
    return QString::fromUtf8(file.readAll());
}

// The folder must exist already: opening for writing creates the file but not its parents, and
// replaces what the file held. The text is on disk when this returns, because the QFile closes as
// it goes out of scope. A failed QVERIFY here leaves this helper alone; the calling test is marked
// as failed but runs on.
void writeText(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Compared byte for byte with the first line of both unit files, so a change to the wording in the
// engine has to be made here too. Files carrying the older wording would then no longer start with
// the line that marks them as written here.
const char marker[] = "# Written by Quillmere for a scheduled backup: Quillmere removes this file "
                      "when the schedule is turned off.\n";

// `description` must come with its percent signs already doubled for systemd, and `time` as
// HH:mm:ss. Both go in with a single arg() call, which replaces the two places in one pass: a
// percent sign followed by a digit in the description is not taken for a place to fill.
QString timerFile(const QString& description, const QString& time) {
    return QString::fromUtf8(marker) + QStringLiteral("[Unit]\n"
                                                      "Description=Daily Quillmere backup of %1\n"
                                                      "\n"
                                                      "[Timer]\n"
                                                      "OnCalendar=*-*-* %2\n"
                                                      "Persistent=true\n"
                                                      "RandomizedDelaySec=5min\n"
                                                      "\n"
                                                      "[Install]\n"
                                                      "WantedBy=timers.target\n")
                                           .arg(description, time);
}

// `execStart` is the whole command line, already quoted the way systemd reads it. The description
// is the same text that the timer gets; just the words before it differ.
QString serviceFile(const QString& description, const QString& execStart) {
    return QString::fromUtf8(marker) + QStringLiteral("[Unit]\n"
                                                      "Description=Quillmere backup of %1\n"
                                                      "\n"
                                                      "[Service]\n"
                                                      "Type=oneshot\n"
                                                      "ExecStart=%2\n")
                                           .arg(description, execStart);
}

// Nothing in these values needs quoting, and folders, classes and the Microsoft sign-in stay at
// their defaults. The expected command therefore has no -f and no --classes, and the unit files
// are called quillmere-backup-home-ann-Mail.
ScheduledBackup plainBackup() {
    ScheduledBackup backup;
    backup.address = QStringLiteral("ann@example.test");
    backup.server = QStringLiteral("https://mail.example.test/Microsoft-Server-ActiveSync");
    backup.destination = QStringLiteral("/home/ann/Mail");
    return backup;
}

} // namespace

// Lets a ScheduledBackup travel through a test table (addColumn and QFETCH). The macro specializes
// a Qt template, so it has to stand outside any namespace and before the first use of the type in
// a table.
Q_DECLARE_METATYPE(ScheduledBackup)

class TestBackupSchedule : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test: it
    // is called first and fills the table whose rows the slot of the same name then runs through.
    void escapesPathsAsSystemdDoes_data();
    void escapesPathsAsSystemdDoes();
    void longPathsKeepAStableDistinctName();

    void unitFiles_data();
    void unitFiles();
    void systemdAcceptsTheUnitFiles_data();
    void systemdAcceptsTheUnitFiles();
    void crontabLineRunsTheSameCommand_data();
    void crontabLineRunsTheSameCommand();

    void turningOnAsksSystemdToStartTheTimer();
    void turningOffRemovesOnlyOurFiles();
    void neverReplacesAFileItDidNotWrite();
    void failedStartLeavesNothingBehind();
    void withoutUserManagerOffersTheCrontabLine_data();
    void withoutUserManagerOffersTheCrontabLine();
    void statusReadsTheLastRun_data();
    void statusReadsTheLastRun();

    void processRunnerReportsWhatRan();
    void realSystemctlWithoutUserManager();
    void findsTheCommandAndTheUnitFolder();

private:
    // One folder for the whole run, removed with the test object. Tests therefore work in
    // subfolders of their own, and a test whose rows share a subfolder must leave it as the next
    // row expects it.
    QTemporaryDir dir;
};

void TestBackupSchedule::escapesPathsAsSystemdDoes_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("escaped");
    // Once the slashes at both ends are dropped nothing is left, so the root gets a lone dash as
    // its name.
    QTest::newRow("root") << "/"
                          << "-";
    QTest::newRow("plain") << "/home/ann/Mail"
                           << "home-ann-Mail";
    // Empty and "." parts go before anything is escaped, so this spelling and the plain one above
    // name the same units. Otherwise one folder could end up with two schedules.
    QTest::newRow("doubled and trailing slashes") << "//home//ann/./Mail/"
                                                  << "home-ann-Mail";
    // A dot is escaped where it would be the first character of the whole name: "/.hidden/x" loses
    // its slash and then starts with one.
    QTest::newRow("leading dot") << "/.hidden/x"
                                 << "\\x2ehidden-x";
    // Here the dot begins a later part of the path, not the name, and stays. The dash in
    // "mail-2026" becomes \x2d, because a bare dash stands for a slash.
    QTest::newRow("dot inside") << "/srv/backups/.mail-2026"
                                << "srv-backups-.mail\\x2d2026";
    // Escaping the real dash keeps names distinct: "/a-b/c d" gives a\x2db-c\x20d, while "/a/b/c
    // d" would give a-b-c\x20d.
    QTest::newRow("dash and space") << "/a-b/c d"
                                    << "a\\x2db-c\\x20d";
    QTest::newRow("backslash") << "/tmp/back\\slash"
                               << "tmp-back\\x5cslash";
    // The escapes are for UTF-8 bytes, not characters: "Ü" becomes the two escapes c3 9c and the
    // envelope sign the four f0 9f 93 a7. The unescaped "n" and "c" between them stay as they are.
    QTest::newRow("unicode")
        << QStringLiteral("/home/ann/Mail Backup/Ünïcødé 📧")
        << "home-ann-Mail\\x20Backup-"
           "\\xc3\\x9cn\\xc3\\xafc\\xc3\\xb8d\\xc3\\xa9\\x20\\xf0\\x9f\\x93\\xa7";
    QTest::newRow("line break") << "/home/ann/new\nline"
                                << "home-ann-new\\x0aline";
}

void TestBackupSchedule::escapesPathsAsSystemdDoes() {
    QFETCH(QString, path);
    QFETCH(QString, escaped);
    QCOMPARE(BackupSchedule::escapePath(path), escaped);
    QCOMPARE(BackupSchedule::unitBaseName(path), QStringLiteral("quillmere-backup-") + escaped);

    // The same as systemd's own tool says, where it is installed.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("systemd-escape"));
    // Checks the table itself against systemd, not just the engine against the table. Without the
    // tool this part is left out and the test still passes on the comparisons above.
    if (!tool.isEmpty()) {
        QProcess process;
        process.start(tool, {QStringLiteral("--path"), path});
        QVERIFY(process.waitForFinished());
        // The tool ends its answer with a line break, which trimmed() takes off. Nothing of the
        // name can be lost, since white space in a path has become an escape by then.
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()).trimmed(), escaped);
    }
}

void TestBackupSchedule::longPathsKeepAStableDistinctName() {
    // Each "é" is two bytes and so eight characters once escaped. The sixty of them alone make 480
    // characters, well past what a file name may hold, so the name has to be shortened long before
    // the path's last part is reached.
    const QString deep = QStringLiteral("/home/ann/") + QString(60, QChar(0x00e9)) +
                         QStringLiteral("/") + QString(60, QLatin1Char('x'));
    const QString name = BackupSchedule::unitBaseName(deep + QStringLiteral("/one"));
    // A file name may have 255 bytes on the usual Linux file systems, and the longer suffix,
    // ".service", takes 8 of them, which leaves 247 for the name. The escaped name is plain ASCII,
    // so its size in characters is its size in bytes.
    QVERIFY(name.size() + int(sizeof(".service") - 1) <= 255);
    // The same path must give the same name on each call, or a later disable() or status() would
    // look for files that enable() never wrote.
    QCOMPARE(BackupSchedule::unitBaseName(deep + QStringLiteral("/one")), name);
    // The two paths differ only in their last part, which lies behind the cut. What keeps their
    // names apart is the ending computed from the path.
    QVERIFY(BackupSchedule::unitBaseName(deep + QStringLiteral("/two")) != name);
    // Cut between escapes, never inside one.
    QVERIFY(name.startsWith(QStringLiteral("quillmere-backup-home-ann-\\xc3\\xa9")));
    // The last 17 characters are a dash and 16 characters of digest. What stands before them may
    // hold plain characters and complete escapes only: a cut that left "\xc" or a lone backslash
    // at the end would not match.
    const QString beforeDigest = name.left(name.size() - 17);
    QVERIFY2(QRegularExpression(QStringLiteral("^([^\\\\]|\\\\x[0-9a-f]{2})*$"))
                 .match(beforeDigest)
                 .hasMatch(),
             qPrintable(name));
    QVERIFY(name.at(name.size() - 17) == QLatin1Char('-'));
}

// Three tests run over these rows: unitFiles(), systemdAcceptsTheUnitFiles() and
// crontabLineRunsTheSameCommand(). The last two put a program of their own in place of the
// "program" column, so a new row must also hold for a real verifier and a real shell.
void TestBackupSchedule::unitFiles_data() {
    QTest::addColumn<ScheduledBackup>("backup");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("baseName");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("timer");
    QTest::addColumn<QString>("crontab");

    {
        const QString description = QStringLiteral("/home/ann/Mail (ann@example.test)");
        // The time carries 59 seconds on purpose. Both forms drop them instead of rounding up: the
        // timer says 07:30:00 and the crontab line "30 7".
        QTest::newRow("password")
            << plainBackup() << "/opt/quillmere/bin/quillmere-backup" << QTime(7, 30, 59)
            << "quillmere-backup-home-ann-Mail"
            << serviceFile(
                   description,
                   "/opt/quillmere/bin/quillmere-backup -u ann@example.test -s "
                   "https://mail.example.test/Microsoft-Server-ActiveSync --password-keyring "
                   "/home/ann/Mail")
            << timerFile(description, "07:30:00")
            << "30 7 * * * /opt/quillmere/bin/quillmere-backup -u ann@example.test -s "
               "https://mail.example.test/Microsoft-Server-ActiveSync --password-keyring "
               "/home/ann/Mail";
    }
    {
        // The command backs up every class by itself: a backup of mail alone must say so.
        ScheduledBackup backup = plainBackup();
        backup.classes = MailClass;
        const QString description = QStringLiteral("/home/ann/Mail (ann@example.test)");
        QTest::newRow("mail alone")
            << backup << "/opt/quillmere/bin/quillmere-backup" << QTime(7, 30)
            << "quillmere-backup-home-ann-Mail"
            << serviceFile(
                   description,
                   "/opt/quillmere/bin/quillmere-backup -u ann@example.test -s "
                   "https://mail.example.test/Microsoft-Server-ActiveSync --password-keyring "
                   "--classes mail /home/ann/Mail")
            << timerFile(description, "07:30:00")
            << "30 7 * * * /opt/quillmere/bin/quillmere-backup -u ann@example.test -s "
               "https://mail.example.test/Microsoft-Server-ActiveSync --password-keyring "
               "--classes mail /home/ann/Mail";
    }
    {
        ScheduledBackup backup;
        // One address, quoted in two ways. For systemd it stands in double quotes, with \" for the
        // quote, %% for the percent sign and $$ for the dollar sign. For cron it stands in single
        // quotes, where ' becomes '\'' and the percent sign \%, while the dollar sign needs
        // nothing.
        backup.address = QStringLiteral("o'brien+\"tag\"%$x@example.test");
        backup.server = QStringLiteral("https://mail.example.test:8443/eas?a=1&b=%20");
        backup.destination = QStringLiteral("/home/ann/Mail Backup/Ünïcødé 📧");
        // A unit's description has its percent signs doubled like the command, since systemd
        // expands specifiers there too. Quotes and the dollar sign stay single, because the
        // description is not split into words and no variables are filled in.
        const QString description =
            QStringLiteral("/home/ann/Mail Backup/Ünïcødé 📧 (o'brien+\"tag\"%%$x@example.test)");
        QTest::newRow("odd characters")
            << backup << "/opt/Quill mere/quillmere-backup" << QTime(23, 5)
            << "quillmere-backup-home-ann-Mail\\x20Backup-"
               "\\xc3\\x9cn\\xc3\\xafc\\xc3\\xb8d\\xc3\\xa9"
               "\\x20\\xf0\\x9f\\x93\\xa7"
            << serviceFile(description,
                           QStringLiteral("\"/opt/Quill mere/quillmere-backup\" -u "
                                          "\"o'brien+\\\"tag\\\"%%$$x@example.test\" -s "
                                          "\"https://mail.example.test:8443/eas?a=1&b=%%20\" "
                                          "--password-keyring \"/home/ann/Mail Backup/Ünïcødé "
                                          "📧\""))
            << timerFile(description, "23:05:00")
            << QStringLiteral("5 23 * * * '/opt/Quill mere/quillmere-backup' -u "
                              "'o'\\''brien+\"tag\"\\%$x@example.test' -s "
                              "'https://mail.example.test:8443/eas?a=1&b=\\%20' "
                              "--password-keyring '/home/ann/Mail Backup/Ünïcødé 📧'");
    }
    {
        ScheduledBackup backup;
        backup.address = QStringLiteral("someone@outlook.test");
        backup.server = QStringLiteral("https://outlook.office365.com/Microsoft-Server-ActiveSync");
        backup.destination = QStringLiteral("/srv/backups/.mail-2026");
        // Each folder gets its own -f, in the order of this list. The slash in "Projects/Archive"
        // is part of the folder's name for the command and is passed on unchanged.
        backup.folders = QStringList{QStringLiteral("Projects/Archive"), QStringLiteral("Inbox")};
        backup.classes = MailClass | ContactsClass | CalendarClass;
        // With this set the command carries no --password-keyring, unlike the rows for other
        // accounts.
        backup.microsoft = true;
        const QString description =
            QStringLiteral("/srv/backups/.mail-2026 (someone@outlook.test)");
        QTest::newRow("microsoft, chosen folders and classes")
            << backup << "/usr/bin/quillmere-backup" << QTime(0, 0)
            << "quillmere-backup-srv-backups-.mail\\x2d2026"
            << serviceFile(description,
                           "/usr/bin/quillmere-backup -u someone@outlook.test -s "
                           "https://outlook.office365.com/Microsoft-Server-ActiveSync -f "
                           "Projects/Archive -f Inbox --classes mail,contacts,calendar "
                           "/srv/backups/.mail-2026")
            << timerFile(description, "00:00:00")
            << "0 0 * * * /usr/bin/quillmere-backup -u someone@outlook.test -s "
               "https://outlook.office365.com/Microsoft-Server-ActiveSync -f Projects/Archive "
               "-f Inbox --classes mail,contacts,calendar /srv/backups/.mail-2026";
    }
    {
        ScheduledBackup backup;
        backup.address = QStringLiteral("ann@example.test");
        // The three texts treat the line break differently. The command keeps it as \x0a inside
        // quotes, the description shows U+FFFD in its place, and the crontab line is empty because
        // such a line ends at the first line break. The server is left empty, so the command has
        // no -s.
        backup.destination = QStringLiteral("/home/ann/new\nline\\");
        const QString description = QStringLiteral("/home/ann/new\uFFFDline\\ (ann@example.test)");
        QTest::newRow("found by autodiscover, line break in the path")
            << backup << "/usr/bin/quillmere-backup" << QTime(12, 0)
            << "quillmere-backup-home-ann-new\\x0aline\\x5c"
            << serviceFile(description, "/usr/bin/quillmere-backup -u ann@example.test "
                                        "--password-keyring \"/home/ann/new\\x0aline\\\\\"")
            << timerFile(description, "12:00:00") << QString();
    }
}

void TestBackupSchedule::unitFiles() {
    QFETCH(ScheduledBackup, backup);
    QFETCH(QString, program);
    QFETCH(QTime, time);
    QFETCH(QString, baseName);
    QFETCH(QString, service);
    QFETCH(QString, timer);
    QFETCH(QString, crontab);

    // A folder for each row, so the count of two files below is not disturbed by the rows before.
    // It is not created here: enable() has to make it, with its parents.
    const QString units = dir.path() + QStringLiteral("/unitFiles/") + QTest::currentDataTag();
    auto runner = std::make_shared<FakeRunner>();
    BackupSchedule schedule(runner, units, program);
    QCOMPARE(BackupSchedule::unitBaseName(backup.destination), baseName);
    QCOMPARE(schedule.serviceText(backup), service);
    // timerText() is given the time without seconds, while crontabLine() and enable() get it as
    // the row has it. The comparisons after enable() show that it drops the seconds by itself.
    QCOMPARE(schedule.timerText(backup, QTime(time.hour(), time.minute())), timer);
    QCOMPARE(schedule.crontabLine(backup, time), crontab);

    // enable() writes exactly these texts under these names.
    const ScheduleChange change = schedule.enable(backup, time);
    QVERIFY2(change.ok, qPrintable(change.error));
    QCOMPARE(readText(units + QLatin1Char('/') + baseName + QStringLiteral(".service")), service);
    QCOMPARE(readText(units + QLatin1Char('/') + baseName + QStringLiteral(".timer")), timer);
    // Two files and no more: nothing used on the way to writing them may stay in the folder.
    QCOMPARE(QDir(units).entryList(QDir::Files).size(), 2);
    QVERIFY(change.status.scheduled);
    QCOMPARE(change.status.time, QTime(time.hour(), time.minute()));
}

void TestBackupSchedule::systemdAcceptsTheUnitFiles_data() {
    unitFiles_data();
}

void TestBackupSchedule::systemdAcceptsTheUnitFiles() {
    QFETCH(ScheduledBackup, backup);
    QFETCH(QTime, time);
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) {
        QSKIP("systemd-analyze is not installed");
    }
    // Checked after the skip above, so a machine without systemd-analyze does not need the
    // variable. Where the verifier is installed, a missing or wrong value fails the test instead
    // of skipping it.
    const QString built = qEnvironmentVariable("QUILLMERE_BACKUP_BINARY");
    QVERIFY2(QFileInfo(built).isExecutable(), "QUILLMERE_BACKUP_BINARY names the built command");

    // The built command, reached through a folder whose name needs quoting too.
    const QString root = dir.path() + QStringLiteral("/verify/") + QTest::currentDataTag();
    // A space, a dollar sign and a percent sign in the program's own path: the first word of
    // ExecStart needs the same care as its arguments, and the verifier looks for the file behind
    // it.
    const QString bin = root + QStringLiteral("/Quill mere $HOME 100%");
    QVERIFY(QDir().mkpath(bin));
    const QString program = bin + QStringLiteral("/quillmere-backup");
    // The verifier complains about a command that is not there or cannot be executed, so the path
    // has to lead to a real program. A link is enough, and it is made anew for each row's folder.
    QVERIFY(QFile::link(built, program));
    const QString units = root + QStringLiteral("/units");
    BackupSchedule schedule(std::make_shared<FakeRunner>(), units, program);
    const ScheduleChange change = schedule.enable(backup, time);
    QVERIFY2(change.ok, qPrintable(change.error));

    QProcess process;
    process.setWorkingDirectory(units);
    // Complaints are written to the error output. Merged into one channel, they are part of what
    // readAll() returns and of the message shown on failure.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"),
                            schedule.servicePath(backup.destination),
                            schedule.timerPath(backup.destination)});
    QVERIFY(process.waitForFinished(60000));
    const QString output = QString::fromUtf8(process.readAll());
    QVERIFY2(process.exitCode() == 0, qPrintable(output));
    // The verifier can warn about a line it ignores and still exit with 0, so the output counts
    // too. It may also mention other units of the machine; just the lines about these units, which
    // carry this name, make the test fail.
    QVERIFY2(!output.contains(QStringLiteral("quillmere-backup")), qPrintable(output));
}

void TestBackupSchedule::crontabLineRunsTheSameCommand_data() {
    unitFiles_data();
}

void TestBackupSchedule::crontabLineRunsTheSameCommand() {
    QFETCH(ScheduledBackup, backup);
    QFETCH(QTime, time);
    QFETCH(QString, crontab);
    if (crontab.isEmpty()) {
        QSKIP("no crontab line can carry a line break");
    }
    // A program that prints its arguments, one per line, in a folder that needs quoting.
    const QString bin = dir.path() + QStringLiteral("/cron/") + QTest::currentDataTag() +
                        QStringLiteral("/it's 100% $HOME");
    QVERIFY(QDir().mkpath(bin));
    const QString program = bin + QStringLiteral("/print-arguments");
    // Prints its own path first and then its arguments, one per line, with no change to spaces or
    // quotes inside them. That makes what the shell passed on comparable with commandArguments().
    writeText(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner));

    BackupSchedule schedule(std::make_shared<FakeRunner>(), dir.path(), program);
    const QString line = schedule.crontabLine(backup, time);
    // Splitting at single spaces keeps empty pieces, so joining everything from the sixth piece on
    // gives back the command exactly, even if an argument holds several spaces in a row.
    const QStringList fields = line.split(QLatin1Char(' '));
    QCOMPARE(fields.mid(0, 5), (QStringList{QString::number(time.minute()),
                                            QString::number(time.hour()), "*", "*", "*"}));
    // What cron does with the command: "\%" becomes "%", then /bin/sh -c runs it.
    QString command = fields.mid(5).join(QLatin1Char(' '));
    // cron takes a bare percent sign as the end of the command and feeds the rest to it as input.
    // One without a backslash before it would cut the command short, which running it through the
    // shell here would not show.
    QVERIFY(!command.contains(QRegularExpression(QStringLiteral("[^\\\\]%"))));
    command.replace(QStringLiteral("\\%"), QStringLiteral("%"));
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    QVERIFY(shell.waitForFinished());
    QCOMPARE(shell.exitCode(), 0);
    const QStringList printed = QString::fromUtf8(shell.readAllStandardOutput()).split('\n');
    // The output ends with a line break, so splitting it leaves one empty string at the end; the
    // last list stands for that. An argument split in two or joined with its neighbour would shift
    // the lines and fail here.
    QCOMPARE(printed, QStringList{program} + BackupSchedule::commandArguments(backup) +
                          QStringList{QString()});
}

void TestBackupSchedule::turningOnAsksSystemdToStartTheTimer() {
    const QString units = dir.path() + QStringLiteral("/on");
    auto runner = std::make_shared<FakeRunner>();
    BackupSchedule schedule(runner, units, QStringLiteral("/usr/bin/quillmere-backup"));
    const ScheduledBackup backup = plainBackup();
    ScheduleChange change = schedule.enable(backup, QTime(7, 30));
    QVERIFY2(change.ok, qPrintable(change.error));
    const QStringList user{QStringLiteral("systemctl"), QStringLiteral("--user")};
    const QString timer = QStringLiteral("quillmere-backup-home-ann-Mail.timer");
    // The order matters: systemd has to read the folder again before it knows the new timer and
    // can enable it. The timer alone is enabled, as it starts the service. Calls after the third
    // are left open, since enable() also reads the status back.
    QCOMPARE(runner->calls.mid(0, 3),
             (QList<QStringList>{user + QStringList{"show", "--property=Version"},
                                 user + QStringList{"daemon-reload"},
                                 user + QStringList{"enable", "--now", timer}}));

    // Once more at another time: the same files, the new time.
    change = schedule.enable(backup, QTime(18, 45));
    QVERIFY2(change.ok, qPrintable(change.error));
    QCOMPARE(change.status.time, QTime(18, 45));
    // The name comes from the destination, not from the time, so a second enable() replaces the
    // two files instead of adding more. entryList() sorts by name, which puts .service before
    // .timer.
    QCOMPARE(QDir(units).entryList(QDir::Files),
             (QStringList{"quillmere-backup-home-ann-Mail.service", timer}));

    // Off: the timer is disabled first, then the files go and systemd reads the folder again.
    runner->calls.clear();
    change = schedule.disable(backup.destination);
    QVERIFY2(change.ok, qPrintable(change.error));
    // Index 0 is the check whether systemd answers. The timer must be disabled while its file is
    // still there, and the reload has to come after the files are gone.
    QCOMPARE(runner->calls.mid(1, 2),
             (QList<QStringList>{user + QStringList{"disable", "--now", timer},
                                 user + QStringList{"daemon-reload"}}));
    QVERIFY(!change.status.scheduled);
    QVERIFY(QDir(units).entryList(QDir::Files).isEmpty());
}

void TestBackupSchedule::turningOffRemovesOnlyOurFiles() {
    const QString units = dir.path() + QStringLiteral("/off");
    auto runner = std::make_shared<FakeRunner>();
    BackupSchedule schedule(runner, units, QStringLiteral("/usr/bin/quillmere-backup"));
    const ScheduledBackup backup = plainBackup();
    QVERIFY(schedule.enable(backup, QTime(7, 30)).ok);

    // The user replaced the service with one of their own (no marker line), and keeps other
    // units in the folder, one even with our marker further down.
    const QByteArray own = "[Service]\nExecStart=/usr/bin/true\n";
    writeText(schedule.servicePath(backup.destination), own);
    // Two reasons to leave this file alone: it has another name than this backup's units, and the
    // marker counts as ours just on the first line.
    writeText(units + QStringLiteral("/other.timer"),
              QByteArray("[Timer]\n") + marker + "OnCalendar=daily\n");
    const ScheduleChange change = schedule.disable(backup.destination);
    QVERIFY2(change.ok, qPrintable(change.error));
    QVERIFY(!QFileInfo::exists(schedule.timerPath(backup.destination)));
    QCOMPARE(readText(schedule.servicePath(backup.destination)), QString::fromUtf8(own));
    QVERIFY(QFileInfo::exists(units + QStringLiteral("/other.timer")));
    // Turning off succeeds although the service file stays: the timer written here is gone, and
    // the flag tells the caller that a file of someone else stands under the backup's name.
    QVERIFY(change.status.foreignFile);

    // With nothing of ours left, turning off again touches nothing and asks systemd nothing.
    runner->calls.clear();
    QVERIFY(schedule.disable(backup.destination).ok);
    QCOMPARE(runner->calls.size(), 2); // the two availability checks
    QCOMPARE(readText(schedule.servicePath(backup.destination)), QString::fromUtf8(own));
}

void TestBackupSchedule::neverReplacesAFileItDidNotWrite() {
    const QString units = dir.path() + QStringLiteral("/foreign");
    // The folder is made here because the user's own timer has to be in place before enable()
    // runs.
    QVERIFY(QDir().mkpath(units));
    auto runner = std::make_shared<FakeRunner>();
    BackupSchedule schedule(runner, units, QStringLiteral("/usr/bin/quillmere-backup"));
    const ScheduledBackup backup = plainBackup();
    const QByteArray own = "[Timer]\nOnCalendar=weekly\n";
    writeText(schedule.timerPath(backup.destination), own);
    const ScheduleChange change = schedule.enable(backup, QTime(7, 30));
    QVERIFY(!change.ok);
    QCOMPARE(change.error, schedule.timerPath(backup.destination) +
                               QStringLiteral(" was not written by Quillmere, so it is left as "
                                              "it is."));
    QCOMPARE(readText(schedule.timerPath(backup.destination)), QString::fromUtf8(own));
    // A refusal over the timer must not leave half a schedule: no service file may stand beside
    // the user's timer afterwards.
    QVERIFY(!QFileInfo::exists(schedule.servicePath(backup.destination)));
    QVERIFY(change.status.foreignFile);
    // A timer at the right path is not enough to count as scheduled; without the marker line it is
    // reported as foreign.
    QVERIFY(!change.status.scheduled);
}

void TestBackupSchedule::failedStartLeavesNothingBehind() {
    const QString units = dir.path() + QStringLiteral("/failed");
    auto runner = std::make_shared<FakeRunner>();
    runner->answer = [](const QStringList& arguments) {
        // contains() compares whole arguments, so this hits the enable call and not "disable". The
        // check and the reload before it succeed, so the unit files are already written when the
        // failure comes, and enable() has to take them away again.
        if (arguments.contains(QStringLiteral("enable"))) {
            return outcome(1, {}, "Failed to enable unit: Access denied\n");
        }
        return outcome(0);
    };
    BackupSchedule schedule(runner, units, QStringLiteral("/usr/bin/quillmere-backup"));
    const ScheduleChange change = schedule.enable(plainBackup(), QTime(7, 30));
    QVERIFY(!change.ok);
    QCOMPARE(change.error, QStringLiteral("systemd could not start the schedule: Failed to enable "
                                          "unit: Access denied"));
    QVERIFY(QDir(units).entryList(QDir::Files).isEmpty());
    QVERIFY(!change.status.scheduled);
}

void TestBackupSchedule::withoutUserManagerOffersTheCrontabLine_data() {
    QTest::addColumn<bool>("started");
    QTest::addColumn<QByteArray>("errors");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no systemctl")
        << false << QByteArray()
        << "systemctl was not found, so this system does not run systemd's user services.";
    QTest::newRow("no user manager")
        << true << QByteArray("Failed to connect to bus: No medium found\n")
        << "systemd's user service manager does not answer here (Failed to connect to bus: No "
           "medium found).";
    // systemd's answer is shown to the user, so it is cut to its first line and the escape
    // character becomes U+FFFD. What followed it, "[2J", is then plain text and no longer clears a
    // terminal.
    QTest::newRow("control characters in the answer")
        << true << QByteArray("Failed\x1b[2J to connect\n\nmore")
        << QStringLiteral("systemd's user service manager does not answer here (Failed\uFFFD[2J "
                          "to connect).");
}

void TestBackupSchedule::withoutUserManagerOffersTheCrontabLine() {
    QFETCH(bool, started);
    QFETCH(QByteArray, errors);
    QFETCH(QString, reason);
    const QString units = dir.path() + QStringLiteral("/nouser");
    auto runner = std::make_shared<FakeRunner>();
    runner->answer = [&](const QStringList&) {
        CommandRunner::Outcome o = outcome(1, {}, errors);
        // outcome() says that the program started; the first row needs the opposite, and then the
        // error text plays no part in the reason.
        o.started = started;
        return o;
    };
    BackupSchedule schedule(runner, units, QStringLiteral("/usr/bin/quillmere-backup"));
    QString why;
    QVERIFY(!schedule.available(&why));
    QCOMPARE(why, reason);
    const ScheduleChange change = schedule.enable(plainBackup(), QTime(6, 5));
    QVERIFY(!change.ok);
    QCOMPARE(change.error, reason);
    // 06:05 becomes "5 6": minute first, then hour, without leading zeros. The schedule could not
    // be turned on, but the caller still gets a line that runs the same command.
    QCOMPARE(change.crontabLine,
             QStringLiteral("5 6 * * * /usr/bin/quillmere-backup -u ann@example.test -s "
                            "https://mail.example.test/Microsoft-Server-ActiveSync "
                            "--password-keyring /home/ann/Mail"));
    QVERIFY(!change.status.available);
    QCOMPARE(change.status.unavailableReason, reason);
    // The check comes before any writing, so not even the folder is made. This also lets the rows
    // share one path.
    QVERIFY(!QFileInfo::exists(units));
    // Only the availability checks: nothing is asked to change.
    for (const QStringList& call : runner->calls) {
        QCOMPARE(call.mid(1, 2), (QStringList{"--user", "show"}));
    }
}

void TestBackupSchedule::statusReadsTheLastRun_data() {
    QTest::addColumn<QByteArray>("timer");
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<bool>("unixTimestamps");
    QTest::addColumn<int>("lastRun");
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<int>("exitStatus");
    QTest::addColumn<QString>("result");
    using LastRun = ScheduleStatus::LastRun;
    const QDateTime started = QDateTime::fromSecsSinceEpoch(1797578460); // 2026-12-18 07:21 UTC
    // One minute before `started`. The two times differ so that a row shows which of them was
    // used: the service's start where it is known, the timer's trigger otherwise.
    const QDateTime triggered = QDateTime::fromSecsSinceEpoch(1797578400);
    const QByteArray timer = "ActiveState=active\nLastTriggerUSec=@1797578400\n";
    // systemd reports "success" and status 0 for a service that has not run at all. What tells the
    // difference is the missing trigger time and start time, and so the result stays empty.
    QTest::newRow("never ran") << QByteArray("ActiveState=active\nLastTriggerUSec=n/a\n")
                               << QByteArray(
                                      "ActiveState=inactive\nResult=success\nExecMainStatus=0\n"
                                      "ExecMainStartTimestamp=\n")
                               << true << int(LastRun::Never) << QDateTime() << 0 << QString();
    QTest::newRow("finished") << timer
                              << QByteArray(
                                     "ActiveState=inactive\nResult=success\nExecMainStatus=0\n"
                                     "ExecMainStartTimestamp=@1797578460\n")
                              << true << int(LastRun::Finished) << started << 0 << "success";
    QTest::newRow("some folder failed")
        << timer
        << QByteArray("ActiveState=failed\nResult=exit-code\nExecMainStatus=1\n"
                      "ExecMainStartTimestamp=@1797578460\n")
        << true << int(LastRun::Failed) << started << 1 << "exit-code";
    // A oneshot service is "activating" for as long as its command runs. The "success" in the
    // answer is not yet the outcome of this run, so it is not passed on.
    QTest::newRow("running") << timer
                             << QByteArray("ActiveState=activating\nResult=success\n"
                                           "ExecMainStatus=0\nExecMainStartTimestamp=@1797578460\n")
                             << true << int(LastRun::Running) << started << 0 << QString();
    // The timer still knows when it fired, but the service has lost its start time. Its "success"
    // then says nothing about that run: the outcome is unknown, and the time shown is the
    // trigger's, 1797578400.
    QTest::newRow("manager restarted since")
        << timer
        << QByteArray("ActiveState=inactive\nResult=success\nExecMainStatus=0\n"
                      "ExecMainStartTimestamp=n/a\n")
        << true << int(LastRun::Unknown) << triggered << 0 << QString();
    // Without unix timestamps the time comes as text in the machine's local time. The expected
    // value is built from the same clock time, 08:21, in local time, so the row does not depend on
    // the zone in which the test runs.
    QTest::newRow("older systemctl")
        << QByteArray("ActiveState=active\nLastTriggerUSec=Fri 2026-12-18 08:20:00 CET\n")
        << QByteArray("ActiveState=inactive\nResult=signal\nExecMainStatus=15\n"
                      "ExecMainStartTimestamp=Fri 2026-12-18 08:21:00 CET\n")
        << false << int(LastRun::Failed)
        << QDateTime(QDate(2026, 12, 18), QTime(8, 21), Qt::LocalTime) << 15 << "signal";
}

void TestBackupSchedule::statusReadsTheLastRun() {
    QFETCH(QByteArray, timer);
    QFETCH(QByteArray, service);
    QFETCH(bool, unixTimestamps);
    QFETCH(int, lastRun);
    QFETCH(QDateTime, when);
    QFETCH(int, exitStatus);
    QFETCH(QString, result);
    const QString units = dir.path() + QStringLiteral("/status");
    auto runner = std::make_shared<FakeRunner>();
    BackupSchedule schedule(runner, units, QStringLiteral("/usr/bin/quillmere-backup"));
    const ScheduledBackup backup = plainBackup();
    // Done before `answer` is set, so the runner's default success lets it through. The answers
    // below describe the state that status() then reads.
    QVERIFY(schedule.enable(backup, QTime(7, 20)).ok);
    runner->answer = [&](const QStringList& arguments) {
        // Refuses the option as a systemctl that does not know it would, so status() has to ask
        // again without it to get any times.
        if (arguments.contains(QStringLiteral("--timestamp=unix")) && !unixTimestamps) {
            return outcome(1, {}, "systemctl: unrecognized option '--timestamp=unix'\n");
        }
        // The unit's name is the last argument, and that decides which answer fits. Other calls,
        // such as the availability check, get a plain success.
        if (arguments.last().endsWith(QStringLiteral(".timer"))) {
            return outcome(0, timer);
        }
        if (arguments.last().endsWith(QStringLiteral(".service"))) {
            return outcome(0, service);
        }
        return outcome(0);
    };
    const ScheduleStatus status = schedule.status(backup.destination);
    QVERIFY(status.available);
    QVERIFY(status.scheduled);
    QVERIFY(status.timerEnabled);
    // None of the answers above carries the daily time, so it does not come from systemctl.
    QCOMPARE(status.time, QTime(7, 20));
    QCOMPARE(int(status.lastRun), lastRun);
    QCOMPARE(status.lastRunTime, when);
    QCOMPARE(status.exitStatus, exitStatus);
    QCOMPARE(status.result, result);
    // All rows use the same folder. Turning the schedule off removes the two files, so the next
    // row starts as the first one did.
    QVERIFY(schedule.disable(backup.destination).ok);
}

void TestBackupSchedule::processRunnerReportsWhatRan() {
    ProcessRunner runner;
    // A program that ran and failed still counts as started: the exit code 3 comes back as it is,
    // and the two outputs are kept apart. BackupSchedule needs both, since its reasons and error
    // texts are taken from the error output.
    CommandRunner::Outcome ran =
        runner.run(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")});
    QVERIFY(ran.started);
    QCOMPARE(ran.exitCode, 3);
    QCOMPARE(ran.output, QByteArray("out\n"));
    QCOMPARE(ran.errors, QByteArray("err\n"));
    ran = runner.run(dir.path() + QStringLiteral("/no-such-program"), {});
    QVERIFY(!ran.started);
}

void TestBackupSchedule::realSystemctlWithoutUserManager() {
    // No session bus and no runtime folder: the real systemctl (if any) cannot reach a user
    // manager, as on a server without a login session.
    const QStringList names{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
    // qgetenv() gives a null array for a variable that is not set and an empty one for a variable
    // set to nothing. Keeping that difference lets the guard below unset the first and restore the
    // second.
    QList<QByteArray> saved;
    for (const QString& name : names) {
        saved << qgetenv(qPrintable(name));
    }
    // A guard rather than code at the end, because a failed QVERIFY returns from the test at once.
    // The tests that follow would otherwise run with these variables changed.
    const auto restore = qScopeGuard([&] {
        for (int i = 0; i < names.size(); ++i) {
            if (saved.at(i).isNull()) {
                qunsetenv(qPrintable(names.at(i)));
            } else {
                qputenv(qPrintable(names.at(i)), saved.at(i));
            }
        }
    });
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path() + QStringLiteral("/no-runtime")));

    const QString units = dir.path() + QStringLiteral("/real");
    // No runner is handed over, so this schedule starts real programs instead of getting prepared
    // answers.
    BackupSchedule schedule({}, units, QStringLiteral("/usr/bin/quillmere-backup"));
    const ScheduleChange change = schedule.enable(plainBackup(), QTime(7, 30));
    QVERIFY(!change.ok);
    // Which of the two reasons comes depends on whether the machine has systemctl. The rest of the
    // second is left out of the comparison because systemctl's own words vary.
    QVERIFY2(change.error.startsWith(QStringLiteral("systemd's user service manager does not "
                                                    "answer here")) ||
                 change.error.startsWith(QStringLiteral("systemctl was not found")),
             qPrintable(change.error));
    QVERIFY(change.crontabLine.startsWith(QStringLiteral("30 7 * * * /usr/bin/quillmere-backup ")));
    QVERIFY(!change.status.available);
    QVERIFY(!QFileInfo::exists(units));
}

void TestBackupSchedule::findsTheCommandAndTheUnitFolder() {
    const QByteArray path = qgetenv("PATH");
    const bool configSet = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", path);
        if (configSet) {
            qputenv("XDG_CONFIG_HOME", config);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
    });

    // Not beside the test, so found in PATH.
    const QString bin = dir.path() + QStringLiteral("/path bin");
    QVERIFY(QDir().mkpath(bin));
    writeText(bin + QStringLiteral("/quillmere-backup"), "#!/bin/sh\n");
    // A lookup in PATH passes over files that are not executable, so the permission matters here
    // and the content does not.
    QVERIFY(QFile::setPermissions(bin + QStringLiteral("/quillmere-backup"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The first folder does not exist, so the search has to go on to the second, whose name holds
    // a space.
    qputenv("PATH", QFile::encodeName(dir.path() + QStringLiteral("/empty:") + bin));
    QCOMPARE(BackupSchedule::findBackupProgram(), bin + QStringLiteral("/quillmere-backup"));

    // Nowhere: nothing is written, and the user is told.
    qputenv("PATH", QFile::encodeName(dir.path() + QStringLiteral("/empty")));
    QCOMPARE(BackupSchedule::findBackupProgram(), QString());
    const QString units = dir.path() + QStringLiteral("/noprogram");
    // No program is given here, unlike in the other tests, so the schedule depends on the lookup
    // that has just come back empty.
    BackupSchedule schedule(std::make_shared<FakeRunner>(), units);
    const ScheduleChange change = schedule.enable(plainBackup(), QTime(7, 30));
    QVERIFY(!change.ok);
    QCOMPARE(change.error,
             QStringLiteral("quillmere-backup was found neither beside this program nor in PATH."));
    QVERIFY(!QFileInfo::exists(units));

    // The value ends in a slash, and the result must still have a single one before
    // "systemd/user".
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/config/")));
    QCOMPARE(BackupSchedule::unitDirectoryFromEnvironment(),
             dir.path() + QStringLiteral("/config/systemd/user"));
    // Unset is a case of its own: the folder then falls back to .config in the home folder.
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(BackupSchedule::unitDirectoryFromEnvironment(),
             QDir::homePath() + QStringLiteral("/.config/systemd/user"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBackupSchedule)
#include "tst_engine_backupschedule.moc"
