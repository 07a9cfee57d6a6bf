#ifndef LOGINDIALOG_H
#define LOGINDIALOG_H

#include "logincredentials.h"

#include <QDialog>
#include <QFuture>
#include <QString>
#include <boost/shared_ptr.hpp>
#include <eas/foldersync.hpp>

class QProgressDialog;
class QSettings;

namespace Ui {
class LoginDialog;
}

// First wizard step: collects the e-mail address and password, optionally remembers the
// address, and checks both by fetching the folder hierarchy on a pool thread while a modal
// waiting window keeps the form untouched. Success hands the credentials and the account's
// mail folders on through loggedIn(); failure shows one message and leaves the form for
// another attempt.
class LoginDialog : public QDialog {
    Q_OBJECT

public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

signals:
    // Emitted once per successful attempt, on the GUI thread. folders holds the mail folders
    // only (see mailFolders()), in the server's order.
    void loggedIn(LoginCredentials credentials, eas::foldersync::folder_list folders);

private slots:
    void on_exitButton_clicked();
    void on_okButton_clicked();
    void folderSyncFinished();
    void on_privacyLabel_linkActivated(QString link);

public:
    // Closing the sign-in window (frame button or Escape) ends the program with exit code 0.
    // The controller is never shown, so the toolkit does not see the dialog as a last window.
    void reject() override;

protected:
    // Keeps the waiting window up until its task has ended: its frame's close button and the
    // Escape key are swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The sign-in task, run on the global thread pool. Never throws.
    bool runFolderSync();

    Ui::LoginDialog* ui;
    QSettings* settings;
    QProgressDialog* progressDialog;
    LoginCredentials credentials;
    boost::shared_ptr<eas::foldersync::response> response;
    QFuture<bool> future;
    // The texts typed for the running attempt, read by the task; cleared when it has ended.
    QString typedEmail;
    QString typedPassword;
};

#endif
