// SPDX-License-Identifier: GPL-3.0-or-later
#include "storelocationdialog.h"
#include "ui_storelocationdialog.h"

#include "destination.h"
#include "destinationcheck.h"
#include "displaytext.h"
#include "imageresources.h"
#include "schedulepanel.h"
#include "settingskeys.h"
#include "sizetext.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QPalette>
#include <QSettings>

using namespace engine;

// Lets the user pick the destination folder, describes what it already holds, and hands it on once
// it is prepared and locked. Changes to the path field run through directoryEdited(), which clears
// the last problem and has showBackup() read the folder again. The full checks wait for next(),
// which prepares the folder, takes the lock, looks for another account's backup, and then stores
// the path and emits it. A refused folder leaves no lock held, and reject() gives up the lock as
// well.
StoreLocationDialog::StoreLocationDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::StoreLocationDialog) {
    ui->setupUi(this);
    ui->logoLabel->setPixmap(headerLogo(devicePixelRatioF()));

    QPalette problemPalette = ui->problemLabel->palette();
    problemPalette.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    ui->problemLabel->setPalette(problemPalette);
    ui->problemLabel->hide();
    ui->backupLabel->hide();
    ui->sizeLabel->hide();
    ui->startOverCheckBox->hide();

    ui->directoryLineEdit->setText(
        QDir::toNativeSeparators(QSettings().value(kMailboxDirectoryKey).toString()));
    // The signal is not connected yet, so the first state of the page is set by a direct call.
    directoryEdited();

    connect(ui->directoryLineEdit, &QLineEdit::textChanged, this,
            &StoreLocationDialog::directoryEdited);
    connect(ui->browseButton, &QPushButton::clicked, this, &StoreLocationDialog::browse);
    connect(ui->backButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->nextButton, &QPushButton::clicked, this, &StoreLocationDialog::next);
    ui->directoryLineEdit->setFocus();
}

StoreLocationDialog::~StoreLocationDialog() {
    delete ui;
}

void StoreLocationDialog::setEstimatedSize(qint64 bytes) {
    // A negative size is treated as unknown, like 0, and hides the label.
    estimatedBytes = bytes > 0 ? bytes : 0;
    ui->sizeLabel->setText(tr("The chosen folders take about %1.").arg(sizeText(estimatedBytes)));
    ui->sizeLabel->setVisible(estimatedBytes > 0);
}

void StoreLocationDialog::setAccount(const QString& user) {
    account = user;
    // What counts as an own backup depends on the account, so the description made in the
    // constructor has to be redone.
    showBackup();
}

QString StoreLocationDialog::shownPath(const QString& path) {
    const QString home = QDir::homePath();
    if (path == home)
        return QStringLiteral("~");
    // The slash is part of the test so that only whole path parts match: with the home /home/user,
    // /home/user/Mail becomes ~/Mail, while /home/user2 stays as it is.
    if (path.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + QDir::toNativeSeparators(path.mid(home.size()));
    return QDir::toNativeSeparators(path);
}

StoreLocationDialog::Backup StoreLocationDialog::backupIn(const QString& path,
                                                          const QString& user) {
    Backup backup;
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return backup;
    for (const Destination::StateFile& file : Destination::readStateFiles(path)) {
        // States that could not be read properly are skipped and add neither a folder nor
        // messages.
        if (file.read != MailboxState::Read::Ok)
            continue;
        if (QString::fromStdString(file.state.user).compare(user, Qt::CaseInsensitive) == 0) {
            backup.ownFolders += 1;
            backup.messages += file.state.messages;
        }
    }
    // Another account is looked for only when this one has nothing here, so in a folder that holds
    // both the own backup is reported.
    if (backup.ownFolders == 0)
        backup.otherAccount = Destination::otherAccount(path, user.toStdString());
    return backup;
}

void StoreLocationDialog::setSchedule(std::shared_ptr<engine::BackupSchedule> replacement) {
    // This does not redraw the page; the replacement is used the next time showBackup() runs, so
    // set it before setAccount().
    schedule = std::move(replacement);
}

void StoreLocationDialog::showBackup() {
    const QString path = destinationPath(ui->directoryLineEdit->text());
    const Backup backup = backupIn(path, account);
    QString text;
    if (backup.ownFolders > 0) {
        text = tr("Continuing the backup in %1 (%2 already saved)")
                   .arg(shownPath(path),
                        backup.messages == 1
                            ? tr("1 message")
                            : tr("%1 messages").arg(QLocale().toString(backup.messages)));
        // A backup kept up to date by a timer says so, with its last run. Only a timer file of
        // ours makes systemctl be asked.
        if (!schedule)
            schedule = std::make_shared<engine::BackupSchedule>();
        // The timer is looked up by the folder's path, so the same absolute form goes to
        // timerPath() and status().
        const QString absolute = QDir(path).absolutePath();
        if (QFileInfo::exists(schedule->timerPath(absolute))) {
            const engine::ScheduleStatus status = schedule->status(absolute);
            if (status.scheduled)
                text += QLatin1Char('\n') +
                        SchedulePanel::scheduledText(status, QDateTime::currentDateTime());
        }
    } else if (!backup.otherAccount.isEmpty()) {
        text =
            tr("%1 holds the backup of %2.").arg(shownPath(path), displayText(backup.otherAccount));
    } else if (!path.isEmpty()) {
        text = tr("A new backup starts in %1.").arg(shownPath(path));
    }
    ui->backupLabel->setText(text);
    ui->backupLabel->setAccessibleName(text);
    ui->backupLabel->setVisible(!text.isEmpty());
    // Starting over only means something where a backup is already kept.
    const bool offer = backup.ownFolders > 0 || !backup.otherAccount.isEmpty();
    // next() reads the box even while it is hidden, so a tick left from another folder would start
    // this one over unasked.
    if (!offer)
        ui->startOverCheckBox->setChecked(false);
    ui->startOverCheckBox->setVisible(offer);
}

void StoreLocationDialog::reject() {
    // An accepted folder stays locked after next(); without this, going back would keep it locked
    // for as long as the dialog exists.
    lock.release();
    QDialog::reject();
}

void StoreLocationDialog::showEvent(QShowEvent* event) {
    ui->logoLabel->setPixmap(headerLogo(devicePixelRatioF()));
    QDialog::showEvent(event);
}

void StoreLocationDialog::directoryEdited() {
    // This checks just for some text other than spaces; whether it is a usable path is found out
    // in next().
    ui->nextButton->setEnabled(!ui->directoryLineEdit->text().trimmed().isEmpty());
    showProblem(QString());
    showBackup();
}

void StoreLocationDialog::showProblem(const QString& problem) {
    ui->problemLabel->setText(problem);
    ui->problemLabel->setVisible(!problem.isEmpty());
}

void StoreLocationDialog::browse() {
    QString start = destinationPath(ui->directoryLineEdit->text());
    // A path that is not an existing folder cannot be opened in the chooser, so browsing starts at
    // the home folder.
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    const QString directory = QFileDialog::getExistingDirectory(
        this, tr("Open Directory"), start,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // Cancelling returns an empty string and keeps the typed path. A new path set here reaches
    // directoryEdited() through textChanged.
    if (!directory.isEmpty())
        ui->directoryLineEdit->setText(QDir::toNativeSeparators(directory));
}

void StoreLocationDialog::next() {
    const QString typed = ui->directoryLineEdit->text();
    if (typed.trimmed().isEmpty())
        return;
    const QString path = destinationPath(typed);
    // There is text in the field, but it does not give a usable destination path, so the message
    // shows an example of a full one.
    if (path.isEmpty()) {
        showProblem(
            tr("Enter the folder's full path, for example %1.")
                .arg(QDir::toNativeSeparators(QDir::homePath() + QStringLiteral("/Mail backup"))));
        ui->directoryLineEdit->setFocus();
        return;
    }

    const bool resume = !ui->startOverCheckBox->isChecked();
    // An earlier Next may have left a lock on this or another folder; it goes before a new one is
    // taken.
    lock.release();
    // Preparing comes first because it creates a missing folder, and the lock is taken only if
    // that worked.
    QString problem = prepareDestination(path, estimatedBytes);
    if (problem.isEmpty() && lock.acquire(path) != DestinationLock::Result::Acquired)
        problem = lock.message(path);
    // When starting over, this test is skipped, which is how another account's folder can be taken
    // over.
    if (problem.isEmpty() && resume) {
        const QString other = Destination::otherAccount(path, account.toStdString());
        if (!other.isEmpty()) {
            lock.release();
            problem = tr("This folder holds the backup of %1. Choose another folder, or tick "
                         "\u201cDownload every message again from the beginning\u201d to take it "
                         "over (its mail is kept).")
                          .arg(displayText(other));
            // The message points to the start-over box, so the folder is read again to bring that
            // box up.
            showBackup();
        }
    }
    if (!problem.isEmpty()) {
        lock.release();
        showProblem(problem);
        ui->directoryLineEdit->setFocus();
        // With nothing selected, the next key typed does not replace the whole path.
        ui->directoryLineEdit->deselect();
        return;
    }

    // The field shows the folder exactly as it is handed on.
    {
        // Without the blocker, a changed spelling of the path would run directoryEdited() and read
        // the folder's states once more.
        const QSignalBlocker quiet(ui->directoryLineEdit);
        ui->directoryLineEdit->setText(QDir::toNativeSeparators(path));
    }
    // The path is remembered only after the folder was accepted, and before the signal, so
    // receivers already find it in the settings. The lock is still held while they run, for them
    // to take over through destinationLock().
    QSettings().setValue(kMailboxDirectoryKey, path);
    emit locationSelected(path, resume);
}
