// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <functional>
#include <memory>

class QSettings;

namespace Ui {
class LoginDialog;
}

// First wizard step: collects the e-mail address, the password and optionally the server, and
// signs in on a pool thread while a line under the form says so (with a Cancel button) and the
// form stays untouched. Microsoft's personal accounts, and servers that ask for it, sign in with
// OAuth in the browser instead: for such an address the password gives way to a button that
// opens the browser, or, when no client id is configured, to a note that says what must be set
// up. Other servers are found from the address with Autodiscover unless one is typed. Success
// hands the credentials and the account's mail folders on through loggedIn(); a slip or a
// failure is said next to the field concerned, which gets the focus, and the form stays for
// another attempt.
//
// What is remembered, and only after a successful sign-in: the address (when asked), the server
// it signed in on (per address), and the password (when asked, in the desktop's secret store
// only, never in the settings).
class LoginDialog : public QDialog {
    Q_OBJECT

public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    // How every sign-in of the process reaches servers (tests map host names to the loopback
    // address and trust their own certificate authority), and where SRV records come from.
    static void setNetworkOptions(const engine::NetworkOptions& options);
    static void setSrvLookup(engine::SrvLookup lookup);

    // Where passwords are remembered: the desktop's secret store (engine::PasswordStore) unless
    // replaced, process-wide (tests keep them in memory). read gives true and the password when
    // one is kept for the address and server.
    struct PasswordKeeper {
        std::function<bool(const QString& address, const QString& server, QString* password)> read;
        std::function<bool(const QString& address, const QString& server, const QString& password)>
            write;
        std::function<void(const QString& address, const QString& server)> remove;
    };
    static void setPasswordKeeper(PasswordKeeper keeper);

    // The server remembered for `email` (empty when none).
    static QString rememberedServer(const QSettings& settings, const QString& email);

    // Escape: cancels a sign-in under way, otherwise asks to quit as the Quit button does.
    void reject() override;

signals:
    // Emitted once per successful attempt, on the GUI thread. folders holds the mail folders
    // only (see mailFolders()), in the server's order; accountFolders every folder of the
    // account as the server listed it (parents, names as given), which the transfer needs to
    // keep each folder's mailbox.
    void loggedIn(engine::LoginCredentials credentials, engine::FolderList folders,
                  engine::FolderList accountFolders);
    // Quit (or Escape): the user wants to end the program.
    void quitRequested();

private slots:
    void on_exitButton_clicked();
    void on_okButton_clicked();
    void on_microsoftButton_clicked();
    void on_privacyButton_clicked();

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
    // Says `problem` next to `field` (or under the form, for a null field), and puts the focus
    // there without selecting the text of any other field.
    void showProblem(QWidget* field, const QString& problem);
    void clearProblems();
    // Shows the password or the Microsoft button for the address typed.
    void updateMethod();
    void emailEdited();
    // While an attempt runs: the form is locked and the waiting line shows `text`.
    void setWaiting(const QString& text);
    void stopWaiting();
    void remember(const QString& email, const QString& server, const QString& password);

    Ui::LoginDialog* ui;
    QSettings* settings;
    // Every attempt's task, so that the dialog never goes while one still runs.
    QList<QFuture<engine::SignInTask::Outcome>> futures;
    QList<std::shared_ptr<engine::SignInTask>> tasks;
    bool closing = false;
    bool waiting = false;
    bool cancelRequested = false;
    // The server field shows what is remembered for the address until the user types in it.
    bool serverTyped = false;
};

#endif
