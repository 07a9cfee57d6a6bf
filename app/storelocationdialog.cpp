/*
 * Asks for the destination directory and the resume choice, and emits both through
 * locationSelected(). The member storeLocation is the value that counts: it starts from the saved
 * setting, changes when a directory is picked with Browse, and is what Next checks, saves and
 * emits; the line edit merely displays it.
 */
#include "storelocationdialog.h"
#include "ui_storelocationdialog.h"

#include "imageresources.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QSettings>

#include "settingskeys.h"

StoreLocationDialog::StoreLocationDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::StoreLocationDialog) {
    ensureImageResources();
    ui->setupUi(this);

    QSettings settings;
    // An absent setting gives an empty string, which Next refuses until a directory is picked.
    storeLocation = settings.value(kMailboxDirectoryKey).toString();
    ui->directoryLineEdit->setText(storeLocation);
}

StoreLocationDialog::~StoreLocationDialog() {
    delete ui;
}

void StoreLocationDialog::on_cancelButton_clicked() {
    reject();
}

void StoreLocationDialog::on_browseButton_clicked() {
    // Empty when the user cancels the chooser; the previous directory is then kept.
    const QString directory = QFileDialog::getExistingDirectory(
        this, tr("Open Directory"), storeLocation,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!directory.isEmpty())
        storeLocation = directory;
    ui->directoryLineEdit->setText(storeLocation);
}

void StoreLocationDialog::on_nextButton_clicked() {
    if (storeLocation.isEmpty()) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Your must select a destination folder to download your messages"),
                              QMessageBox::Ok, QMessageBox::Ok);
        return;
    }

    if (!ui->resumeCheckBox->isChecked()) {
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Are you sure?"),
            tr("You disabled the 'resume downloads' checkbox. Your downloads will start from the "
               "beginning. Are you sure?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }

    {
        // The inner scope destroys the settings object, which writes the value out, before the
        // signal starts the next step.
        QSettings settings;
        settings.setValue(kMailboxDirectoryKey, storeLocation);
    }
    emit locationSelected(storeLocation, ui->resumeCheckBox->isChecked());
}
