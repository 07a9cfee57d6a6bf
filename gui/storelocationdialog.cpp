#include "storelocationdialog.h"
#include "ui_storelocationdialog.h"

#include "destination.h"
#include "destinationcheck.h"
#include "displaytext.h"
#include "imageresources.h"
#include "settingskeys.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPalette>
#include <QSettings>

using namespace engine;

StoreLocationDialog::StoreLocationDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::StoreLocationDialog) {
    ui->setupUi(this);
    ui->logoLabel->setPixmap(headerLogo(devicePixelRatioF()));

    QPalette problemPalette = ui->problemLabel->palette();
    problemPalette.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    ui->problemLabel->setPalette(problemPalette);
    ui->problemLabel->hide();

    ui->directoryLineEdit->setText(
        QDir::toNativeSeparators(QSettings().value(kMailboxDirectoryKey).toString()));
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
    estimatedBytes = bytes > 0 ? bytes : 0;
}

void StoreLocationDialog::setAccount(const QString& user) {
    account = user;
}

void StoreLocationDialog::reject() {
    lock.release();
    QDialog::reject();
}

void StoreLocationDialog::showEvent(QShowEvent* event) {
    ui->logoLabel->setPixmap(headerLogo(devicePixelRatioF()));
    QDialog::showEvent(event);
}

void StoreLocationDialog::directoryEdited() {
    ui->nextButton->setEnabled(!ui->directoryLineEdit->text().trimmed().isEmpty());
    showProblem(QString());
}

void StoreLocationDialog::showProblem(const QString& problem) {
    ui->problemLabel->setText(problem);
    ui->problemLabel->setVisible(!problem.isEmpty());
}

void StoreLocationDialog::browse() {
    QString start = destinationPath(ui->directoryLineEdit->text());
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    const QString directory = QFileDialog::getExistingDirectory(
        this, tr("Open Directory"), start,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!directory.isEmpty())
        ui->directoryLineEdit->setText(QDir::toNativeSeparators(directory));
}

void StoreLocationDialog::next() {
    const QString typed = ui->directoryLineEdit->text();
    if (typed.trimmed().isEmpty())
        return;
    const QString path = destinationPath(typed);
    if (path.isEmpty()) {
        showProblem(
            tr("Enter the folder's full path, for example %1.")
                .arg(QDir::toNativeSeparators(QDir::homePath() + QStringLiteral("/Mail backup"))));
        ui->directoryLineEdit->setFocus();
        return;
    }

    if (!ui->resumeCheckBox->isChecked()) {
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Are you sure?"),
            tr("You disabled the 'resume downloads' checkbox. Every message will be downloaded "
               "again from the beginning into the existing mailboxes. Messages already saved "
               "there are kept and not saved twice; nothing is deleted. Are you sure?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }

    lock.release();
    QString problem = prepareDestination(path, estimatedBytes);
    if (problem.isEmpty() && lock.acquire(path) != DestinationLock::Result::Acquired)
        problem = lock.message(path);
    if (problem.isEmpty() && ui->resumeCheckBox->isChecked()) {
        const QString other = Destination::otherAccount(path, account.toStdString());
        if (!other.isEmpty()) {
            lock.release();
            problem = tr("This folder holds the backup of %1; choose another folder, or untick "
                         "'Resume download if possible' to take it over (its mail is kept).")
                          .arg(displayText(other));
        }
    }
    if (!problem.isEmpty()) {
        lock.release();
        showProblem(problem);
        ui->directoryLineEdit->setFocus();
        ui->directoryLineEdit->selectAll();
        return;
    }

    // The field shows the folder exactly as it is handed on.
    {
        const QSignalBlocker quiet(ui->directoryLineEdit);
        ui->directoryLineEdit->setText(QDir::toNativeSeparators(path));
    }
    QSettings().setValue(kMailboxDirectoryKey, path);
    emit locationSelected(path, ui->resumeCheckBox->isChecked());
}
