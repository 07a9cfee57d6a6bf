#ifndef LOGINDIALOG_H
#define LOGINDIALOG_H

#include "logincredentials.h"
#include "microsoftaccount.h"
#include "signinplan.h"
#include "signintask.h"

#include "mailfolders.h"
#include <QDialog>
#include <QFuture>
#include <QString>
#include <memory>

class QSettings;

namespace Ui {
class LoginDialog;
}

// First wizard step: collects the e-mail address, the password and optionally the server, and
// signs in on a pool thread while a modal waiting window (with a Cancel button) keeps the form
// untouched. Microsoft's personal accounts, and servers that ask for it, sign in with OAuth in
// the browser instead; other servers are found from the address with Autodiscover unless one
// is typed. Success hands the credentials and the account's mail folders on through
// loggedIn(); a failure names its cause and leaves the form for another attempt.
class LoginDialog : public QDialog {
    Q_OBJECT

public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    // How every sign-in of the process reaches servers (tests map host names to the loopback
    // address and trust their own certificate authority), and where SRV records come from.
    static void setNetworkOptions(const engine::NetworkOptions& options);
    static void setSrvLookup(engine::SrvLookup lookup);

signals:
    // Emitted once per successful attempt, on the GUI thread. folders holds the mail folders
    // only (see mailFolders()), in the server's order; accountFolders every folder of the
    // account as the server listed it (parents, names as given), which the transfer needs to
    // keep each folder's mailbox.
    void loggedIn(engine::LoginCredentials credentials, engine::FolderList folders,
                  engine::FolderList accountFolders);

private slots:
    void on_exitButton_clicked();
    void on_okButton_clicked();
    void on_privacyLabel_linkActivated(QString link);

public:
    // Closing the sign-in window (frame button or Escape) ends the program with exit code 0.
    // The controller is never shown, so the toolkit does not see the dialog as a last window.
    void reject() override;

private:
    // Runs one attempt behind the waiting window. A cancelled attempt gives kind canceled; its
    // task ends on its own within a moment and its result is dropped.
    engine::SignInTask::Outcome runSignIn(engine::SignInTask::Input input);
    // The browser sign-in behind its waiting window; null when it failed (after saying so) or
    // was cancelled.
    std::shared_ptr<engine::TokenSource>
    runMicrosoftSignIn(const engine::MicrosoftSignInSettings& how, const QString& email);
    // Asked from the task's thread; shows the question on the GUI thread. No is the default.
    bool askToSendCredentials(const QString& host);
    void showFailure(engine::SignInFailure kind, const QString& detail, bool clientIdConfigured);

    Ui::LoginDialog* ui;
    QSettings* settings;
    // Every attempt's task, so that the dialog never goes while one still runs.
    QList<QFuture<engine::SignInTask::Outcome>> futures;
    QList<std::shared_ptr<engine::SignInTask>> tasks;
    bool closing = false;
};

#endif
