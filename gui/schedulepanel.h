// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SCHEDULEPANEL_H
#define SCHEDULEPANEL_H

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>

#include "backupschedule.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimeEdit;

// A part of the wizard's last page that keeps the backup just made up to date: "Keep this backup
// up to date: every day at [07:30]". Ticking the box writes and starts a systemd user timer for
// the backup (engine::BackupSchedule); the line below says what stands ("Backs up every day at
// 07:30. Last run: today 07:31, finished without errors."), and "Turn off" (or clearing the box)
// removes it again. Changing the time of a running schedule moves it.
//
// Where systemd's user services cannot be used the box is disabled, and the panel says why and
// gives the crontab line that runs the same command at the chosen time.
//
// The calls wait for systemctl, which answers at once; the panel belongs on the GUI thread.
class SchedulePanel : public QWidget {
    Q_OBJECT

public:
    explicit SchedulePanel(QWidget* parent = nullptr);
    ~SchedulePanel() override;

    // Replaces the schedule (default: one that runs systemctl and writes to the user's unit
    // folder). Call before setBackup().
    void setSchedule(std::shared_ptr<engine::BackupSchedule> schedule);
    // The backup to keep current; shows its schedule as it stands.
    void setBackup(const engine::ScheduledBackup& backup);
    // The clock that "today" and "yesterday" are told by (for tests).
    void setClock(std::function<QDateTime()> now);

    // Reads the schedule's state again (the last run may have ended since).
    void refresh();

    // What a schedule that exists says: "Backs up every day at 07:30. Last run: today 07:31,
    // finished without errors." (`now` tells "today" and "yesterday").
    static QString scheduledText(const engine::ScheduleStatus& status, const QDateTime& now);

    // The state line and the crontab line (empty when there is none to give).
    QString stateText() const;
    QString crontabText() const;

signals:
    // After the schedule was turned on or off here.
    void scheduleChanged(bool scheduled);

private:
    void turnOn();
    void turnOff();
    void showStatus(const engine::ScheduleStatus& status, const QString& error = {},
                    const QString& crontab = {});
    static QString lastRunText(const engine::ScheduleStatus& status, const QDateTime& now);
    static QString whenText(const QDateTime& time, const QDateTime& now);

    std::shared_ptr<engine::BackupSchedule> schedule;
    engine::ScheduledBackup backup;
    bool haveBackup = false;
    std::function<QDateTime()> now;

    QCheckBox* keepCurrent = nullptr;
    QTimeEdit* timeEdit = nullptr;
    QLabel* state = nullptr;
    QLabel* crontab = nullptr;
    QPushButton* turnOffButton = nullptr;
};

#endif
