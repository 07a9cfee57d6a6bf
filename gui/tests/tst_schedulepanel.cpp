// SPDX-License-Identifier: GPL-3.0-or-later
// The schedule panel of the wizard's last page, with systemctl answered in the test's place:
// turning the schedule on writes the unit files and says when it runs and how the last run
// went; turning it off removes them; a schedule made earlier is shown as it stands and moves
// with a new time; and where systemd's user services cannot be used the panel says why and
// gives the crontab line for the chosen time.

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QtTest>

#include <functional>
#include <memory>

#include "backupschedule.h"
#include "schedulepanel.h"

using namespace engine;

namespace {

// Answers systemctl: the manager is there (unless `noManager`), every change succeeds, and
// `show` prints the given properties of the timer and the service.
class FakeSystemctl : public CommandRunner {
public:
    // By default the timer is active but has not fired. Together with the service's missing start
    // time below, this makes the panel say "It has not run yet."
    QByteArray timer = "ActiveState=active\nLastTriggerUSec=n/a\n";
    // Result=success and status 0 are reported here for a service that has not run, so only the
    // start time "n/a" tells a first run still to come from one that went well.
    QByteArray service = "ActiveState=inactive\nResult=success\nExecMainStatus=0\n"
                         "ExecMainStartTimestamp=n/a\n";
    // Empty means the manager answers. Any other value makes every call fail, and the panel shows
    // the text without its final newline.
    QByteArray noManager; // the error systemctl prints when no user manager answers
    QList<QStringList> calls;

    // The last argument picks the answer, so once a manager is there the argument list must not be
    // empty. Commands that change units get exit code 0 and no output, which counts as success.
    Outcome run(const QString& program, const QStringList& arguments) override {
        calls << (QStringList{program} + arguments);
        Outcome outcome;
        outcome.started = true;
        outcome.exitCode = 0;
        // This is tested first, so that without a manager even `show` fails. `started` stays true:
        // the program was found and ran, but reported an error.
        if (!noManager.isEmpty()) {
            outcome.exitCode = 1;
            outcome.errors = noManager;
        } else if (arguments.last().endsWith(QStringLiteral(".timer")) &&
                   arguments.contains(QStringLiteral("show"))) {
            outcome.output = timer;
        } else if (arguments.last().endsWith(QStringLiteral(".service"))) {
            outcome.output = service;
        }
        return outcome;
    }
};

// 2026-12-18 12:00 on the local clock: "today" for the texts.
QDateTime noon() {
    return QDateTime(QDate(2026, 12, 18), QTime(12, 0));
}

// A time is written as "@" and whole seconds since the epoch. Both ways go through the local
// clock, so 07:31 comes back as 07:31 in whatever time zone the test runs.
QByteArray startedAt(const QDateTime& time) {
    return "@" + QByteArray::number(time.toSecsSinceEpoch());
}

// The blank in the destination is there for the quoting: the crontab line must wrap the path in
// single quotes, the unit file in double quotes.
ScheduledBackup passwordBackup() {
    ScheduledBackup backup;
    backup.address = QStringLiteral("ann@example.test");
    backup.server = QStringLiteral("https://mail.example.test/Microsoft-Server-ActiveSync");
    backup.destination = QStringLiteral("/home/ann/Mail Backup");
    return backup;
}

} // namespace

// Each test gets its own fake systemctl, schedule and unit directory from init(), then builds the
// panel with makePanel(). A test that needs an earlier schedule calls enable() before makePanel(),
// so the panel finds the unit files already there.
class TestSchedulePanel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void turnsOnAndOff();
    void lastRunTexts_data();
    void lastRunTexts();
    void showsAndMovesAnEarlierSchedule();
    void withoutUserManagerGivesTheCrontabLine();
    void microsoftAccountsNeedNoPassword();

private:
    // The returned pointer is borrowed: `panel` keeps ownership, and a second call destroys the
    // panel made before.
    SchedulePanel* makePanel(const ScheduledBackup& backup);
    // Children are looked up by object name on every call, so makePanel() must have run first, and
    // the names are part of what the panel has to keep.
    QCheckBox* box() { return panel->findChild<QCheckBox*>(QStringLiteral("keepCurrent")); }
    QTimeEdit* timeEdit() { return panel->findChild<QTimeEdit*>(QStringLiteral("scheduleTime")); }
    // Setting the time from code does not emit editingFinished, so it is emitted by hand, as when
    // a user leaves the field.
    void setTime(QTime time) {
        timeEdit()->setTime(time);
        emit timeEdit()->editingFinished();
    }

    QTemporaryDir dir;
    // init() only composes this path and does not create the directory, so its absence later
    // proves that nothing was written.
    QString units;
    // Shared with the schedule, so a test can change the answers at any time and the next query
    // sees them.
    std::shared_ptr<FakeSystemctl> systemctl;
    std::shared_ptr<BackupSchedule> schedule;
    std::unique_ptr<SchedulePanel> panel;
};

void TestSchedulePanel::initTestCase() {
    // One of the expected texts holds a short date, which must not depend on the locale of the
    // machine.
    QLocale::setDefault(QLocale::c());
}

// QtTest runs this before every test function and again before every data row.
void TestSchedulePanel::init() {
    panel.reset();
    // The function name and the row's tag give each run its own directory, such as
    // "lastRunTextsrunning" under the temporary one. Without a row the tag is null and adds
    // nothing.
    units = dir.path() + QLatin1Char('/') + QTest::currentTestFunction() +
            QString::fromLatin1(QTest::currentDataTag());
    systemctl = std::make_shared<FakeSystemctl>();
    schedule = std::make_shared<BackupSchedule>(systemctl, units,
                                                QStringLiteral("/usr/bin/quillmere-backup"));
}

// The panel gets its backup last, when the schedule and the fixed clock are already in place.
// After that its texts can be compared at once, without a call to refresh().
SchedulePanel* TestSchedulePanel::makePanel(const ScheduledBackup& backup) {
    panel = std::make_unique<SchedulePanel>();
    panel->setSchedule(schedule);
    panel->setClock(noon);
    panel->setBackup(backup);
    return panel.get();
}

void TestSchedulePanel::turnsOnAndOff() {
    const ScheduledBackup backup = passwordBackup();
    makePanel(backup);
    // The spy starts once the panel is set up, so it counts only the changes made by the clicks
    // below.
    QSignalSpy changed(panel.get(), &SchedulePanel::scheduleChanged);
    QVERIFY(box()->isEnabled());
    QVERIFY(!box()->isChecked());
    QCOMPARE(box()->text(), QStringLiteral("Keep this backup up to date: every day at"));
    QCOMPARE(panel->stateText(),
             QStringLiteral("quillmere-backup runs in the background, even when Quillmere is "
                            "closed, with the password kept in the desktop's secret store."));
    QCOMPARE(panel->crontabText(), QString());

    // Only the value is set here, with no editingFinished: the click on the box must take the time
    // from the field by itself.
    timeEdit()->setTime(QTime(7, 30));
    box()->click();
    QVERIFY(box()->isChecked());
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toBool(), true);
    QCOMPARE(panel->stateText(),
             QStringLiteral("Backs up every day at 07:30. It has not run yet."));
    QVERIFY(BackupSchedule::writtenByUs(schedule->timerPath(backup.destination)));
    QVERIFY(BackupSchedule::writtenByUs(schedule->servicePath(backup.destination)));

    // The first run ends; the page looks again.
    systemctl->service = "ActiveState=inactive\nResult=success\nExecMainStatus=0\n"
                         "ExecMainStartTimestamp=" +
                         startedAt(QDateTime(QDate(2026, 12, 18), QTime(7, 31))) + "\n";
    panel->refresh();
    QCOMPARE(panel->stateText(), QStringLiteral("Backs up every day at 07:30. Last run: today "
                                                "07:31, finished without errors."));

    auto* turnOff = panel->findChild<QPushButton*>(QStringLiteral("turnOff"));
    // The panel is not shown in this test, so isVisible() would be false for every child.
    // isHidden() tells whether the button itself was hidden.
    QVERIFY(!turnOff->isHidden());
    turnOff->click();
    QVERIFY(!box()->isChecked());
    QVERIFY(turnOff->isHidden());
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(1).at(0).toBool(), false);
    // Both unit files must be gone. An absent directory would pass as well, since its list is
    // empty too.
    QVERIFY(QDir(units).entryList(QDir::Files).isEmpty());
    QVERIFY(panel->stateText().startsWith(QStringLiteral("quillmere-backup runs in the")));
}

void TestSchedulePanel::lastRunTexts_data() {
    QTest::addColumn<QByteArray>("timer");
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<QString>("text");
    // The timer fired an hour before the fixed noon, at 11:00. Where the service gives its own
    // start time, the text uses that one instead.
    const QByteArray triggered =
        "ActiveState=active\nLastTriggerUSec=" + startedAt(noon().addSecs(-3600)) + "\n";
    // Builds the answer for a finished run. The result word and the exit status are set apart,
    // because the text depends on both.
    const auto ended = [](const char* result, int status, const QDateTime& time) {
        return QByteArray("ActiveState=inactive\nResult=") + result +
               "\nExecMainStatus=" + QByteArray::number(status) +
               "\nExecMainStartTimestamp=" + startedAt(time) + "\n";
    };
    const QDateTime today(QDate(2026, 12, 18), QTime(7, 21));
    const QString at = QStringLiteral("Backs up every day at 07:20. ");
    // "activating" alone marks the run as still going: the result and the status already read like
    // a success.
    QTest::newRow("running") << triggered
                             << QByteArray(
                                    "ActiveState=activating\nResult=success\nExecMainStatus=0\n"
                                    "ExecMainStartTimestamp=" +
                                    startedAt(today) + "\n")
                             << at + "Running now (since today 07:21).";
    QTest::newRow("some folder failed")
        << triggered << ended("exit-code", 1, today)
        << at + "Last run: today 07:21, finished, but some folders or messages could not be saved.";
    // One day back is 17 December, which becomes "yesterday". The row after this goes three days
    // back and gets a short date.
    QTest::newRow("sign-in refused, yesterday")
        << triggered << ended("exit-code", 3, today.addDays(-1))
        << at + "Last run: yesterday 07:21, the server refused the sign-in.";
    QTest::newRow("server unreachable, days ago")
        << triggered << ended("exit-code", 4, today.addDays(-3))
        << at + "Last run: " + QLocale::c().toString(QDate(2026, 12, 15), QLocale::ShortFormat) +
               " 07:21, the server could not be reached.";
    QTest::newRow("stopped") << triggered << ended("exit-code", 143, today)
                             << at + "Last run: today 07:21, was stopped.";
    // A status without a text of its own is shown as a number.
    QTest::newRow("unknown status") << triggered << ended("exit-code", 77, today)
                                    << at + "Last run: today 07:21, failed with exit status 77.";
    // For a result word other than "exit-code" the word is shown and the status 9 is not. The
    // escape character inside it must come out as U+FFFD.
    QTest::newRow("killed, odd word from systemd")
        << triggered << ended("sig\x1bnal", 9, today)
        << at + QStringLiteral("Last run: today 07:21, did not finish (systemd: sig\uFFFDnal).");
    // The service has lost its start time, so the time the timer last fired, 11:00, fills in. How
    // the run ended is left out, although the service says success.
    QTest::newRow("manager restarted since")
        << triggered
        << QByteArray("ActiveState=inactive\nResult=success\nExecMainStatus=0\n"
                      "ExecMainStartTimestamp=n/a\n")
        << at + "Last run: today 11:00.";
    // An inactive timer outranks the last run: the service reports a good one at 07:21, and the
    // text does not mention it.
    QTest::newRow("timer stopped from outside")
        << QByteArray("ActiveState=inactive\nLastTriggerUSec=n/a\n") << ended("success", 0, today)
        << at + "The timer is not active: turn the schedule off and on again.";
}

void TestSchedulePanel::lastRunTexts() {
    QFETCH(QByteArray, timer);
    QFETCH(QByteArray, service);
    QFETCH(QString, text);
    const ScheduledBackup backup = passwordBackup();
    // Writes the unit files while the fake still gives its default answers. The row's answers must
    // be in place before makePanel(), because the text is compared without a refresh.
    QVERIFY(schedule->enable(backup, QTime(7, 20)).ok);
    systemctl->timer = timer;
    systemctl->service = service;
    makePanel(backup);
    QVERIFY(box()->isChecked());
    QCOMPARE(panel->stateText(), text);
}

void TestSchedulePanel::showsAndMovesAnEarlierSchedule() {
    const ScheduledBackup backup = passwordBackup();
    QVERIFY(schedule->enable(backup, QTime(6, 45)).ok);
    makePanel(backup);
    QVERIFY(box()->isChecked());
    QCOMPARE(timeEdit()->time(), QTime(6, 45));
    QCOMPARE(panel->stateText(),
             QStringLiteral("Backs up every day at 06:45. It has not run yet."));

    // Created after makePanel(), so the one change counted below is the move to the new time.
    QSignalSpy changed(panel.get(), &SchedulePanel::scheduleChanged);
    setTime(QTime(20, 5));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(panel->stateText(),
             QStringLiteral("Backs up every day at 20:05. It has not run yet."));
    // Asks the schedule itself, so the new time must have reached the unit files and not only the
    // panel's text.
    QCOMPARE(schedule->status(backup.destination).time, QTime(20, 5));
    // One timer and one service file: the move rewrites the old pair and does not add a second.
    QCOMPARE(QDir(units).entryList(QDir::Files).size(), 2);
}

void TestSchedulePanel::withoutUserManagerGivesTheCrontabLine() {
    // Set before the panel exists, so the panel meets the failure on its first look.
    systemctl->noManager = "Failed to connect to bus: No medium found\n";
    makePanel(passwordBackup());
    QVERIFY(!box()->isEnabled());
    QVERIFY(!box()->isChecked());
    // The box is disabled, but the time field must still work, as it feeds the crontab line.
    setTime(QTime(7, 30));
    QCOMPARE(panel->stateText(),
             QStringLiteral("Not available: systemd's user service manager does not answer here "
                            "(Failed to connect to bus: No medium found). Add this line to your "
                            "crontab (crontab -e) to back up every day at 07:30:"));
    // Crontab takes the minute first and then the hour, without leading zeros, so 07:30 becomes
    // "30 7".
    QCOMPARE(panel->crontabText(),
             QStringLiteral("30 7 * * * /usr/bin/quillmere-backup -u ann@example.test -s "
                            "https://mail.example.test/Microsoft-Server-ActiveSync "
                            "--password-keyring '/home/ann/Mail Backup'"));
    // The user has to copy this line into the crontab, so the label must let it be selected.
    QVERIFY(panel->findChild<QLabel*>(QStringLiteral("crontabLine"))->textInteractionFlags() &
            Qt::TextSelectableByMouse);

    // Another time, another line; nothing is written.
    setTime(QTime(21, 15));
    QVERIFY(panel->stateText().endsWith(QStringLiteral("every day at 21:15:")));
    QVERIFY(panel->crontabText().startsWith(QStringLiteral("15 21 * * * ")));
    QVERIFY(!QFileInfo::exists(units));
}

void TestSchedulePanel::microsoftAccountsNeedNoPassword() {
    ScheduledBackup backup = passwordBackup();
    backup.microsoft = true;
    makePanel(backup);
    // No password is kept for such an account, so the half sentence about the secret store is left
    // out.
    QCOMPARE(panel->stateText(), QStringLiteral("quillmere-backup runs in the background, even "
                                                "when Quillmere is closed."));
    box()->click();
    QVERIFY(box()->isChecked());
    QFile service(schedule->servicePath(backup.destination));
    QVERIFY(service.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(service.readAll());
    // The newlines at both ends make this match one whole line, so an extra option such as
    // --password-keyring would fail the test.
    QVERIFY(text.contains(QStringLiteral(
        "\nExecStart=/usr/bin/quillmere-backup -u ann@example.test -s "
        "https://mail.example.test/Microsoft-Server-ActiveSync \"/home/ann/Mail Backup\"\n")));
}

// The class is defined in this source file, so the generated .moc has to be included after it for
// its slots to be found.
QTEST_MAIN(TestSchedulePanel)
#include "tst_schedulepanel.moc"
