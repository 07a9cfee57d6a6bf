#include "logindialog.h"
#include "ui_logindialog.h"

#include "displaytext.h"
#include "imageresources.h"
#include "mailfolders.h"
#include "microsoftsignin.h"
#include "privacydialog.h"
#include "serverurl.h"
#include "settingskeys.h"
#include "signinerrors.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaType>
#include <QPointer>
#include <QProgressDialog>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <future>

using namespace engine;

namespace {

NetworkOptions& processNetworkOptions() {
    static NetworkOptions options;
    return options;
}

SrvLookup& processSrvLookup() {
    static SrvLookup lookup = systemSrvLookup();
    return lookup;
}

} // namespace

void LoginDialog::setNetworkOptions(const NetworkOptions& options) {
    processNetworkOptions() = options;
}

void LoginDialog::setSrvLookup(SrvLookup lookup) {
    processSrvLookup() = lookup ? lookup : systemSrvLookup();
}

LoginDialog::LoginDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::LoginDialog), settings(new QSettings(this)) {
    ensureImageResources();
    qRegisterMetaType<LoginCredentials>("engine::LoginCredentials");
    qRegisterMetaType<engine::FolderList>("engine::FolderList");

    ui->setupUi(this);
    // Screen readers name each field as its label does, without the mnemonic's marker.
    ui->emailLineEdit->setAccessibleName(tr("Email address"));
    ui->passwordLineEdit->setAccessibleName(tr("Password"));
    ui->serverLineEdit->setAccessibleName(tr("Server"));
    ui->privacyLabel->setAccessibleName(tr("Privacy Information"));
    setTabOrder(ui->emailLineEdit, ui->passwordLineEdit);
    setTabOrder(ui->passwordLineEdit, ui->serverLineEdit);
    setTabOrder(ui->serverLineEdit, ui->saveIdCheckBox);
    setTabOrder(ui->saveIdCheckBox, ui->privacyLabel);
    setTabOrder(ui->privacyLabel, ui->exitButton);
    setTabOrder(ui->exitButton, ui->okButton);

    ui->serverLineEdit->setText(activeSyncServerUrl(*settings));
    if (settings->contains(QLatin1String(kUserEmailKey))) {
        ui->saveIdCheckBox->setChecked(true);
        ui->emailLineEdit->setText(settings->value(QLatin1String(kUserEmailKey)).toString());
        ui->passwordLineEdit->setFocus(Qt::OtherFocusReason);
    } else {
        ui->saveIdCheckBox->setChecked(false);
        ui->emailLineEdit->setFocus(Qt::OtherFocusReason);
    }
}

LoginDialog::~LoginDialog() {
    // A cancelled task may still be finishing; it owns its own state, but it must not outlive
    // the library's use by this process.
    closing = true;
    for (const std::shared_ptr<SignInTask>& task : tasks) {
        task->cancel();
    }
    for (QFuture<SignInTask::Outcome>& f : futures) {
        f.waitForFinished();
    }
    delete ui;
}

void LoginDialog::on_exitButton_clicked() {
    QCoreApplication::exit(0);
}

void LoginDialog::reject() {
    QDialog::reject();
    QCoreApplication::exit(0);
}

void LoginDialog::on_okButton_clicked() {
    // The checks ignore surrounding blanks, and so does the sign-in.
    const QString email = ui->emailLineEdit->text().trimmed();
    const QString password = ui->passwordLineEdit->text();
    const QString typedServer = ui->serverLineEdit->text().trimmed();
    const SignInChoice choice =
        SignInPlan::first(email, OAuthFlow::Browser, false, false, *settings);
    const bool microsoft = choice.method != SignInMethod::Password;

    QLineEdit* blamed = nullptr;
    if (email.isEmpty()) {
        blamed = ui->emailLineEdit;
    } else if (!microsoft && password.trimmed().isEmpty()) {
        blamed = ui->passwordLineEdit;
    }
    if (blamed) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Please enter your email address and password."), QMessageBox::Ok,
                              QMessageBox::Ok);
        blamed->setFocus(Qt::OtherFocusReason);
        blamed->selectAll();
        return;
    }
    const QString server = typedServer.isEmpty() ? QString() : acceptedServerUrl(typedServer);
    if (!typedServer.isEmpty() && server.isEmpty()) {
        QMessageBox::critical(this, tr("Error"),
                              tr("The server must be an https:// address, such as "
                                 "https://mail.example.com."),
                              QMessageBox::Ok, QMessageBox::Ok);
        ui->serverLineEdit->setFocus(Qt::OtherFocusReason);
        ui->serverLineEdit->selectAll();
        return;
    }

    if (ui->saveIdCheckBox->isChecked()) {
        settings->setValue(QLatin1String(kUserEmailKey), email);
    } else {
        settings->remove(QLatin1String(kUserEmailKey));
    }
    // This installation's device, kept in the settings from its first sign-in on, with the
    // folder list it last synced (FolderSync goes on from that list's key).
    const std::string device = SignInPlan::settingsDeviceId(*settings);

    SignInTask::Input input;
    input.email = email.toStdString();
    input.server = server.toStdString();
    input.deviceId = device;
    input.keptHierarchy = keptHierarchy(*settings, input.server, input.email, device);
    input.network = processNetworkOptions();
    // Cookies live for this run, in memory, shared by every connection of the download.
    input.network.cookies = std::make_shared<CookieJar>();
    input.lookup = processSrvLookup();
    input.maxProtocolVersion = SignInPlan::protocolCap(*settings);

    if (microsoft && choice.how.clientId.isEmpty()) {
        QMessageBox::critical(
            this, signInErrorTitle(),
            tr("Outlook.com, Hotmail, Live and MSN accounts sign in with Microsoft in your "
               "browser, and no OAuth client id is configured. The README explains how to "
               "register one and where to enter it."),
            QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    SignInPlan::Steps steps;
    steps.flow = OAuthFlow::Browser;
    steps.tokens = [this, &email](const MicrosoftSignInSettings& how) {
        return runMicrosoftSignIn(how, email);
    };
    steps.attempt = [this](const SignInTask::Input& attempt) { return runSignIn(attempt); };
    const SignInTask::Outcome outcome =
        SignInPlan::signIn(input, choice, password.toStdString(), *settings, steps);
    if (outcome.kind == SignInFailure::canceled) {
        return;
    }
    if (!outcome.ok) {
        showFailure(outcome.kind, QString::fromStdString(outcome.message),
                    !MicrosoftSignInSettings::work(*settings).clientId.isEmpty());
        return;
    }

    if (outcome.hierarchyChanged && outcome.hierarchy.deviceId == device) {
        outcome.hierarchy.write(*settings);
    }

    const QString used = QString::fromStdString(outcome.server);
    ui->serverLineEdit->setText(used);
    if (ui->saveIdCheckBox->isChecked() && !acceptedServerUrl(used).isEmpty()) {
        settings->setValue(QLatin1String(kServerUrlKey), used);
    }
    emit loggedIn(outcome.credentials, mailFolders(outcome.folders), outcome.folders);
}

SignInTask::Outcome LoginDialog::runSignIn(SignInTask::Input input) {
    auto task = std::make_shared<SignInTask>();
    // The question is asked on the GUI thread. The task waits for the answer, but gives up with
    // No once the attempt is cancelled, so that a closing dialog never waits for it.
    QPointer<LoginDialog> self(this);
    std::weak_ptr<SignInTask> weakTask = task;
    input.consent = [self, weakTask](const std::string& host) {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> result = answer->get_future();
        if (!self) {
            return false;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, answer, host] {
                answer->set_value(self && !self->closing &&
                                  self->askToSendCredentials(QString::fromStdString(host)));
            },
            Qt::QueuedConnection);
        for (;;) {
            if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
                try {
                    return result.get();
                } catch (const std::future_error&) {
                    return false; // the dialog went before it could ask
                }
            }
            const std::shared_ptr<SignInTask> running = weakTask.lock();
            if (!running || running->canceled()) {
                return false;
            }
        }
    };
    QProgressDialog progress(tr("Signing in... Please wait."), tr("Cancel"), 0, 0, this);
    progress.setWindowTitle(tr("Operation in progress"));
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    QFutureWatcher<SignInTask::Outcome> watcher;
    connect(&watcher, &QFutureWatcher<SignInTask::Outcome>::finished, &progress,
            [&progress] { progress.done(QDialog::Accepted); });
    connect(&progress, &QProgressDialog::canceled, &progress, [task] { task->cancel(); });

    QFuture<SignInTask::Outcome> future =
        QtConcurrent::run([task, input] { return task->run(input); });
    futures.append(future);
    tasks.append(task);
    watcher.setFuture(future);
    progress.exec();

    if (!future.isFinished()) {
        // Cancel button, Escape or the window's close button: the attempt is dropped at once
        // and ends by itself within a moment.
        task->cancel();
        SignInTask::Outcome canceled;
        canceled.kind = SignInFailure::canceled;
        return canceled;
    }
    futures.removeIf([](const QFuture<SignInTask::Outcome>& f) { return f.isFinished(); });
    tasks.removeAll(task);
    return future.result();
}

std::shared_ptr<TokenSource> LoginDialog::runMicrosoftSignIn(const MicrosoftSignInSettings& how,
                                                             const QString& email) {
    MicrosoftSignIn signIn(how);
    QProgressDialog progress(tr("Sign in with Microsoft in your browser, then come back here."),
                             tr("Cancel"), 0, 0, this);
    progress.setWindowTitle(tr("Operation in progress"));
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    bool done = false;
    QString error;
    connect(&signIn, &MicrosoftSignIn::granted, &progress, [&] {
        done = true;
        progress.done(QDialog::Accepted);
    });
    connect(&signIn, &MicrosoftSignIn::failed, &progress, [&](const QString& message) {
        done = true;
        error = message;
        progress.done(QDialog::Rejected);
    });
    signIn.start(email);
    if (!done) {
        progress.exec();
    }
    if (signIn.tokens()) {
        return signIn.tokens();
    }
    if (!error.isEmpty()) {
        QMessageBox::critical(this, signInErrorTitle(),
                              tr("The Microsoft sign-in failed: %1").arg(displayText(error)),
                              QMessageBox::Ok, QMessageBox::Ok);
    }
    return nullptr;
}

bool LoginDialog::askToSendCredentials(const QString& host) {
    const QString domain = ui->emailLineEdit->text().trimmed().section(QLatin1Char('@'), -1);
    return QMessageBox::question(
               this, tr("Send your password to another server?"),
               tr("Signing in to %1 leads to %2, which is outside that domain: the search for "
                  "the server, or the server itself, points there. Send your email address and "
                  "password to %2?")
                   .arg(displayText(domain).toHtmlEscaped(), displayText(host).toHtmlEscaped()),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void LoginDialog::showFailure(SignInFailure kind, const QString& detail, bool clientIdConfigured) {
    QMessageBox::critical(this, signInErrorTitle(),
                          signInErrorText(kind, displayText(detail), clientIdConfigured),
                          QMessageBox::Ok, QMessageBox::Ok);
    ui->passwordLineEdit->setFocus(Qt::OtherFocusReason);
    ui->passwordLineEdit->selectAll();
}

void LoginDialog::on_privacyLabel_linkActivated(QString link) {
    Q_UNUSED(link);
    // The note destroys itself with its Ok button; it is not touched after the modal run.
    PrivacyDialog* privacyDialog = new PrivacyDialog(this);
    privacyDialog->exec();
}
