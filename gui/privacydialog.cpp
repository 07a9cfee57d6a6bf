// SPDX-License-Identifier: GPL-3.0-or-later
#include "privacydialog.h"
#include "ui_privacydialog.h"

// Builds the note from its form; OK deletes the dialog, so create it with new.
PrivacyDialog::PrivacyDialog(QWidget* parent) : QDialog(parent), ui(new Ui::PrivacyDialog) {
    ui->setupUi(this);
}

PrivacyDialog::~PrivacyDialog() {
    delete ui;
}

void PrivacyDialog::on_okButton_clicked() {
    deleteLater();
}
