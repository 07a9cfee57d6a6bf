// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STORELOCATIONDIALOG_H
#define STORELOCATIONDIALOG_H

#include "destinationlock.h"

#include <QDialog>

#include <memory>

#include "backupschedule.h"
#include <QString>
#include <QtGlobal>

namespace Ui {
class StoreLocationDialog;
}

// Third wizard step: the destination folder of the mailboxes.
//
// Under the path the page says what the folder holds: "Continuing the backup in ~/Mail (1,234
// messages already saved)" for this account's backup (counted from the folders' saved states),
// whose account it holds otherwise, or that a new backup starts there. Where a backup is kept,
// one box (off by default) asks for every message to be downloaded again from the beginning,
// which is also how a folder holding another account's backup is taken over; nothing is
// deleted either way.
//
// The path can be typed or pasted, or chosen with Browse; it starts as the folder chosen last
// (remembered in the settings). Next is enabled while the field holds something. On Next the
// folder is checked, and created when it is missing; a problem (not a folder, cannot be created
// or written, not enough room for the estimated size, another download into it running, the
// backup of another account in it) is shown on the page and keeps the user here. From the
// moment Next accepts a folder it is locked (DestinationLock) until the transfer takes the lock
// over, or the user goes back. Back (and Escape, and closing the window) rejects the dialog.
class StoreLocationDialog : public QDialog {
    Q_OBJECT

public:
    explicit StoreLocationDialog(QWidget* parent = nullptr);
    ~StoreLocationDialog() override;

    // About how many bytes the chosen folders will take; 0 (the default) when unknown, which
    // skips the room check.
    void setEstimatedSize(qint64 bytes);
    // The account being backed up: a folder holding another account's backup is refused while
    // resuming.
    void setAccount(const QString& user);
    // Where the page looks for the schedule that keeps a continued backup current (for tests;
    // by default the user's systemd unit folder, through systemctl).
    void setSchedule(std::shared_ptr<engine::BackupSchedule> replacement);
    // The lock of the accepted folder, for the transfer to take over.
    engine::DestinationLock& destinationLock() { return lock; }

    void reject() override;

    // What a destination folder holds for `user`: the folders saved and their messages, or the
    // address of another account whose backup it holds.
    struct Backup {
        int ownFolders = 0;
        qint64 messages = 0;
        QString otherAccount;
    };
    static Backup backupIn(const QString& path, const QString& user);
    // A path as the page shows it: the home folder as "~".
    static QString shownPath(const QString& path);

signals:
    // `resume` is false when the user asked to download every message again.
    void locationSelected(QString storeLocation, bool resume);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void browse();
    void next();
    void showProblem(const QString& problem);
    void directoryEdited();
    void showBackup();

    Ui::StoreLocationDialog* ui;
    qint64 estimatedBytes = 0;
    QString account;
    engine::DestinationLock lock;
    std::shared_ptr<engine::BackupSchedule> schedule;
};

#endif
