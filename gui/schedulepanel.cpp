// SPDX-License-Identifier: GPL-3.0-or-later
#include "schedulepanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "displaytext.h"

using engine::ScheduleStatus;

namespace {

// Lets the user switch a daily backup on or off and tells how it stands. Clicks and time changes
// lead to turnOn(), turnOff() or refresh(); each gets a status from the schedule object and passes
// it to showStatus(), which brings the widgets into line. The checkbox therefore ends up showing
// what the schedule reports, not what was clicked. Nothing is asked of the schedule until
// setBackup() has supplied a backup. The text functions at the end build their sentences from that
// status and a given current time.
const char kTimeFormat[] = "HH:mm";

// The command's exit statuses, as its help lists them.
QString exitText(int status) {
    switch (status) {
    case 1:
        return SchedulePanel::tr("finished, but some folders or messages could not be saved");
    case 2:
        return SchedulePanel::tr("could not start: the command's options or the password in the "
                                 "secret store were not usable");
    case 3:
        return SchedulePanel::tr("the server refused the sign-in");
    case 4:
        return SchedulePanel::tr("the server could not be reached");
    case 5:
        return SchedulePanel::tr("the backup folder could not be written");
    // By shell convention these are 128 plus the signal number: 130 for SIGINT (2) and 143 for
    // SIGTERM (15).
    case 130:
    case 143:
        return SchedulePanel::tr("was stopped");
    default:
        return SchedulePanel::tr("failed with exit status %1").arg(status);
    }
}

} // namespace

SchedulePanel::SchedulePanel(QWidget* parent)
    : QWidget(parent), now([] { return QDateTime::currentDateTime(); }) {
    keepCurrent = new QCheckBox(tr("Keep this backup up to date: every day at"), this);
    keepCurrent->setObjectName(QStringLiteral("keepCurrent"));
    timeEdit = new QTimeEdit(QTime(7, 30), this);
    timeEdit->setObjectName(QStringLiteral("scheduleTime"));
    timeEdit->setDisplayFormat(QLatin1String(kTimeFormat));
    turnOffButton = new QPushButton(tr("Turn off"), this);
    turnOffButton->setObjectName(QStringLiteral("turnOff"));
    turnOffButton->setVisible(false);

    state = new QLabel(this);
    state->setObjectName(QStringLiteral("scheduleState"));
    state->setWordWrap(true);
    crontab = new QLabel(this);
    crontab->setObjectName(QStringLiteral("crontabLine"));
    crontab->setWordWrap(true);
    // Plain text keeps characters of the command line from being read as markup; the line must
    // appear exactly as it is to be copied.
    crontab->setTextFormat(Qt::PlainText);
    crontab->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    crontab->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    crontab->setVisible(false);
    state->setTextFormat(Qt::PlainText);

    auto* row = new QHBoxLayout;
    row->addWidget(keepCurrent);
    row->addWidget(timeEdit);
    row->addStretch(1);
    row->addWidget(turnOffButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(row);
    layout->addWidget(state);
    layout->addWidget(crontab);

    // Both stay disabled until setBackup() leads to the first showStatus(), so the user cannot
    // switch on a schedule with no backup behind it.
    keepCurrent->setEnabled(false);
    timeEdit->setEnabled(false);

    // toggled also fires when code changes the box. The "Turn off" button relies on that, and
    // showStatus() has to block it.
    connect(keepCurrent, &QCheckBox::toggled, this, [this](bool on) {
        if (on) {
            turnOn();
        } else {
            turnOff();
        }
    });
    // Goes through the checkbox so that there is one way to turn off. The button is visible only
    // while the status says scheduled, when the box is checked and unchecking it does emit
    // toggled.
    connect(turnOffButton, &QPushButton::clicked, this, [this] { keepCurrent->setChecked(false); });
    // A new time moves a schedule that is on; otherwise it only changes the crontab line.
    connect(timeEdit, &QTimeEdit::editingFinished, this, [this] {
        // editingFinished also comes when the field merely loses the focus, so enable() can be
        // called again with an unchanged time.
        if (keepCurrent->isChecked()) {
            turnOn();
        } else {
            refresh();
        }
    });
}

SchedulePanel::~SchedulePanel() = default;

// Does not refresh the display. Call it before setBackup(), which otherwise creates the default
// schedule and shows its status.
void SchedulePanel::setSchedule(std::shared_ptr<engine::BackupSchedule> replacement) {
    schedule = std::move(replacement);
}

// The function must not be empty, since showStatus() calls it without a test whenever a backup is
// scheduled.
void SchedulePanel::setClock(std::function<QDateTime()> clock) {
    now = std::move(clock);
}

void SchedulePanel::setBackup(const engine::ScheduledBackup& details) {
    backup = details;
    haveBackup = true;
    // Created only when needed, so a schedule set beforehand is kept.
    if (!schedule) {
        schedule = std::make_shared<engine::BackupSchedule>();
    }
    refresh();
}

void SchedulePanel::refresh() {
    if (!haveBackup || !schedule) {
        return;
    }
    // The destination alone identifies the schedule here, as it does in turnOff().
    showStatus(schedule->status(backup.destination));
}

QString SchedulePanel::stateText() const {
    return state->text();
}

QString SchedulePanel::crontabText() const {
    // isVisibleTo() asks whether the label would show if the panel did, so the answer is right
    // even while the panel itself is not on screen.
    return crontab->isVisibleTo(this) ? crontab->text() : QString();
}

// Serves both for switching on and for moving a schedule to a new time. If enable() fails, the
// returned status sets the checkbox back to the real state, and scheduleChanged is not emitted.
void SchedulePanel::turnOn() {
    if (!haveBackup || !schedule) {
        return;
    }
    // Override cursors are stacked, so each one set needs exactly one restore; keep early returns
    // out from between the two.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const engine::ScheduleChange change = schedule->enable(backup, timeEdit->time());
    QApplication::restoreOverrideCursor();
    showStatus(change.status, change.ok ? QString() : change.error, change.crontabLine);
    if (change.ok) {
        emit scheduleChanged(true);
    }
}

void SchedulePanel::turnOff() {
    if (!haveBackup || !schedule) {
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const engine::ScheduleChange change = schedule->disable(backup.destination);
    QApplication::restoreOverrideCursor();
    // If disabling fails and the schedule is still on, this checks the box again and shows the
    // error above the schedule's state.
    showStatus(change.status, change.ok ? QString() : change.error);
    if (change.ok) {
        emit scheduleChanged(false);
    }
}

// Callers must have made sure that schedule is set, because the crontab branch uses it. The error
// and the crontab line are optional extras from a change just tried.
void SchedulePanel::showStatus(const ScheduleStatus& status, const QString& error,
                               const QString& crontabLine) {
    {
        // Without the blocker, setChecked() would emit toggled and start another turnOn() or
        // turnOff() from inside the display of the last one. The inner scope ends the blocking
        // right away.
        const QSignalBlocker blockBox(keepCurrent);
        keepCurrent->setChecked(status.scheduled);
    }
    // With no valid time from the schedule, the field keeps what the user entered.
    if (status.scheduled && status.time.isValid()) {
        timeEdit->setTime(status.time);
    }
    // A schedule that exists stays switchable even when scheduling is unavailable, so that it can
    // still be turned off.
    keepCurrent->setEnabled(status.available || status.scheduled);
    // Always editable, because the crontab line uses this time too.
    timeEdit->setEnabled(true);
    turnOffButton->setVisible(status.scheduled);

    QStringList lines;
    QString line;
    if (!status.available && !status.scheduled) {
        // An error that equals the reason is dropped, since the "Not available" sentence below
        // repeats it.
        if (!error.isEmpty() && error != status.unavailableReason) {
            lines << error;
        }
        // Prefers the line that came with the change; on a plain refresh or after turnOff() it is
        // worked out from the time in the field.
        line =
            crontabLine.isEmpty() ? schedule->crontabLine(backup, timeEdit->time()) : crontabLine;
        QString text = tr("Not available: %1").arg(status.unavailableReason);
        if (!line.isEmpty()) {
            text += QLatin1Char(' ') +
                    tr("Add this line to your crontab (crontab -e) to back up every day at %1:")
                        .arg(timeEdit->time().toString(QLatin1String(kTimeFormat)));
        }
        lines << text;
    } else if (!error.isEmpty()) {
        lines << error;
    }
    // Added after any error: a failed change to a running schedule shows the error first, then
    // "Backs up every day at 07:30." and the rest.
    if (status.scheduled) {
        lines << scheduledText(status, now());
    } else if (!lines.isEmpty()) {
        // The error, or the crontab line, says it all.
    } else if (status.foreignFile) {
        lines << tr("A systemd unit by this schedule's name was not written by Quillmere, so it "
                    "is left alone.");
    } else {
        // The Microsoft variant leaves out the stored password.
        lines << (backup.microsoft
                      ? tr("quillmere-backup runs in the background, even when Quillmere is "
                           "closed.")
                      : tr("quillmere-backup runs in the background, even when Quillmere is "
                           "closed, with the password kept in the desktop's secret store."));
    }
    state->setText(engine::displayLines(lines.join(QLatin1Char('\n'))));
    crontab->setText(line);
    // line is filled only in the unavailable branch, so the label hides again once scheduling
    // works.
    crontab->setVisible(!line.isEmpty());
}

// Adds just one remark, the most basic obstacle first: unavailable, then an inactive timer, and
// only then the last run.
QString SchedulePanel::scheduledText(const ScheduleStatus& status, const QDateTime& now) {
    QString text =
        tr("Backs up every day at %1.").arg(status.time.toString(QLatin1String(kTimeFormat)));
    if (!status.available) {
        text += QLatin1Char(' ') + status.unavailableReason;
    } else if (!status.timerEnabled) {
        text += QLatin1Char(' ') + tr("The timer is not active: turn the schedule off and "
                                      "on again.");
    } else {
        text += QLatin1Char(' ') + lastRunText(status, now);
    }
    return text;
}

QString SchedulePanel::lastRunText(const ScheduleStatus& status, const QDateTime& now) {
    switch (status.lastRun) {
    case ScheduleStatus::LastRun::Never:
        return tr("It has not run yet.");
    case ScheduleStatus::LastRun::Running:
        return tr("Running now (since %1).").arg(whenText(status.lastRunTime, now));
    case ScheduleStatus::LastRun::Finished:
        return tr("Last run: %1, finished without errors.").arg(whenText(status.lastRunTime, now));
    case ScheduleStatus::LastRun::Failed:
        // The exit status is explained only when systemd reports "exit-code" or nothing. With
        // status 4 and a run today at 07:30 this gives "Last run: today 07:30, the server could
        // not be reached." Other results, such as "timeout", are shown in systemd's own word.
        if (status.result == QLatin1String("exit-code") || status.result.isEmpty()) {
            return tr("Last run: %1, %2.")
                .arg(whenText(status.lastRunTime, now), exitText(status.exitStatus));
        }
        return tr("Last run: %1, did not finish (systemd: %2).")
            .arg(whenText(status.lastRunTime, now), engine::displayText(status.result));
    case ScheduleStatus::LastRun::Unknown:
        return tr("Last run: %1.").arg(whenText(status.lastRunTime, now));
    }
    // The switch has no default, so a compiler can warn when a new LastRun value is not handled;
    // this line covers a value outside the enumeration.
    return {};
}

// Compares calendar days, not elapsed hours: at 00:10 a run from 23:50, twenty minutes earlier, is
// "yesterday 23:50". Older and future times get the date in the locale's short form.
QString SchedulePanel::whenText(const QDateTime& time, const QDateTime& now) {
    const QString clock = time.toString(QLatin1String(kTimeFormat));
    const QDate today = now.date();
    if (time.date() == today) {
        return tr("today %1").arg(clock);
    }
    if (time.date() == today.addDays(-1)) {
        return tr("yesterday %1").arg(clock);
    }
    return tr("%1 %2").arg(QLocale().toString(time.date(), QLocale::ShortFormat), clock);
}
