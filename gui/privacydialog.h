// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PRIVACYDIALOG_H
#define PRIVACYDIALOG_H

#include <QDialog>

namespace Ui {
class PrivacyDialog;
}

// Read-only note on what the program does with the account name and password. The sign-in
// dialog opens a new one, modally, each time its privacy link is activated.
class PrivacyDialog : public QDialog {
    Q_OBJECT

public:
    explicit PrivacyDialog(QWidget* parent = nullptr);
    ~PrivacyDialog() override;

private slots:
    // Destroys the note once control is back in its modal loop; the destruction hides it and
    // so ends that loop.
    void on_okButton_clicked();

private:
    Ui::PrivacyDialog* ui;
};

#endif
