// SPDX-License-Identifier: GPL-3.0-or-later
#include "logindialog.h"
#include "ui_logindialog.h"

#include "displaytext.h"
#include "imageresources.h"
#include "mailfolders.h"
#include "microsoftsignin.h"
#include "privacydialog.h"
#include "refreshtokenstore.h"
#include "serverurl.h"
#include "settingskeys.h"
#include "signinerrors.h"

#include <QAccessible>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaType>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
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

// Where the packaged documentation says how to register the program with Microsoft.
const char kMicrosoftClientIdHelp[] = "file:///usr/share/doc/quillmere/microsoft-client-id.md";

// A setting in the address's own group; the address in lower case, as addresses compare.
QString accountKey(const QString& email, const char* key) {
    return email.trimmed().toLower() + QLatin1Char('/') + QLatin1String(key);
}

LoginDialog::PasswordKeeper secretStoreKeeper() {
    LoginDialog::PasswordKeeper keeper;
    keeper.read = [](const QString& address, const QString& server, QString* password) {
        return PasswordStore::read(address, server, password) == PasswordStore::Status::Ok;
    };
    keeper.write = [](const QString& address, const QString& server, const QString& password) {
        return PasswordStore::write(address, server, password) == PasswordStore::Status::Ok;
    };
    keeper.remove = [](const QString& address, const QString& server) {
        PasswordStore::remove(address, server);
    };
    return keeper;
}

LoginDialog::PasswordKeeper& passwordKeeper() {
    static LoginDialog::PasswordKeeper keeper = secretStoreKeeper();
    return keeper;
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
    ui->privacyButton->setAccessibleName(tr("Privacy Information"));
    // A button that reads as a link (link colour, underlined), with a clear frame while it has
    // the focus (a flat button shows none in every style); being a button, Enter on it opens
    // the note.
    ui->privacyButton->setStyleSheet(QStringLiteral(
        "QPushButton { color: palette(link); text-decoration: underline; border: 2px solid "
        "transparent; border-radius: 3px; padding: 2px 4px; }"
        "QPushButton:focus { border-color: palette(highlight); }"));
    ui->microsoftPanel->setOpenExternalLinks(true);
    ui->microsoftPanel->setText(
        tr("<p>Outlook.com, Hotmail, Live and MSN accounts sign in with Microsoft in your "
           "browser. That needs this program to be registered with Microsoft (a \"client id\"), "
           "and none is set up on this computer, so these accounts cannot sign in yet.</p>"
           "<p>Your administrator, or whoever packaged Quillmere for your system, has to "
           "register it with Microsoft and enter the client id. <a href=\"%1\">How to set up "
           "Microsoft sign-in</a> says how, step by step.</p>")
            .arg(QLatin1String(kMicrosoftClientIdHelp)));
    ui->microsoftPanel->setAccessibleName(tr("Microsoft sign-in is not set up"));

    // The problems are said in a dark red that reads on light and dark backgrounds alike.
    for (QLabel* label :
         {ui->emailErrorLabel, ui->passwordErrorLabel, ui->serverErrorLabel, ui->errorLabel}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
        label->setPalette(palette);
        label->hide();
    }
    ui->waitPanel->hide();
    ui->microsoftButton->hide();
    ui->microsoftPanel->hide();
    // Never the default: Enter in the form signs in, Enter on the link opens the note.
    ui->exitButton->setAutoDefault(false);
    ui->cancelButton->setAutoDefault(false);
    connect(ui->cancelButton, &QPushButton::clicked, this, [this] { cancelRequested = true; });

    setTabOrder(ui->emailLineEdit, ui->passwordLineEdit);
    setTabOrder(ui->passwordLineEdit, ui->microsoftButton);
    setTabOrder(ui->microsoftButton, ui->serverLineEdit);
    setTabOrder(ui->serverLineEdit, ui->saveIdCheckBox);
    setTabOrder(ui->saveIdCheckBox, ui->rememberPasswordCheckBox);
    setTabOrder(ui->rememberPasswordCheckBox, ui->privacyButton);
    setTabOrder(ui->privacyButton, ui->exitButton);
    setTabOrder(ui->exitButton, ui->okButton);

    // Remembering the password means remembering the address too.
    connect(ui->rememberPasswordCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            ui->saveIdCheckBox->setChecked(true);
    });
    connect(ui->saveIdCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        if (!on)
            ui->rememberPasswordCheckBox->setChecked(false);
    });
    connect(ui->emailLineEdit, &QLineEdit::textEdited, this, &LoginDialog::emailEdited);
    // However the address changes, the page shows the way it signs in.
    connect(ui->emailLineEdit, &QLineEdit::textChanged, this, &LoginDialog::updateMethod);
    connect(ui->passwordLineEdit, &QLineEdit::textEdited, this, [this] {
        ui->passwordErrorLabel->hide();
        ui->errorLabel->hide();
    });
    connect(ui->serverLineEdit, &QLineEdit::textEdited, this, [this] {
        serverTyped = true;
        ui->serverErrorLabel->hide();
        ui->errorLabel->hide();
    });

    const QString remembered = settings->value(QLatin1String(kUserEmailKey)).toString().trimmed();
    if (!remembered.isEmpty()) {
        ui->saveIdCheckBox->setChecked(true);
        ui->emailLineEdit->setText(remembered);
        ui->serverLineEdit->setText(rememberedServer(*settings, remembered));
        // The secret store is asked only for an address whose password the user chose to keep.
        QString password;
        if (settings->value(accountKey(remembered, kPasswordRememberedKey)).toBool() &&
            passwordKeeper().read(remembered, ui->serverLineEdit->text(), &password)) {
            ui->passwordLineEdit->setText(password);
            ui->rememberPasswordCheckBox->setChecked(true);
            ui->okButton->setFocus(Qt::OtherFocusReason);
        } else {
            ui->passwordLineEdit->setFocus(Qt::OtherFocusReason);
        }
    } else {
        ui->saveIdCheckBox->setChecked(false);
        ui->emailLineEdit->setFocus(Qt::OtherFocusReason);
    }
    updateMethod();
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

void LoginDialog::setPasswordKeeper(PasswordKeeper keeper) {
    passwordKeeper() = keeper.read ? std::move(keeper) : secretStoreKeeper();
}

QString LoginDialog::rememberedServer(const QSettings& settings, const QString& email) {
    const QString address = email.trimmed();
    if (address.isEmpty())
        return QString();
    const QVariant own = settings.value(accountKey(address, kServerUrlKey));
    if (own.isValid())
        return acceptedServerUrl(own.toString());
    // Earlier versions kept one server, for the remembered address only.
    const QString rememberedAddress = settings.value(QLatin1String(kUserEmailKey)).toString();
    if (address.compare(rememberedAddress.trimmed(), Qt::CaseInsensitive) == 0)
        return activeSyncServerUrl(settings);
    return QString();
}

void LoginDialog::emailEdited() {
    ui->emailErrorLabel->hide();
    ui->errorLabel->hide();
    // The server field follows the address typed, unless the user typed a server.
    if (!serverTyped)
        ui->serverLineEdit->setText(rememberedServer(*settings, ui->emailLineEdit->text()));
}

void LoginDialog::updateMethod() {
    const QString email = ui->emailLineEdit->text().trimmed();
    const SignInChoice choice =
        SignInPlan::first(email, OAuthFlow::Browser, false, false, *settings);
    const bool microsoft = choice.method != SignInMethod::Password;
    const bool configured = !choice.how.clientId.isEmpty();
    QFormLayout* form = ui->formLayout_3;
    form->setRowVisible(ui->passwordLineEdit, !microsoft);
    form->setRowVisible(ui->passwordErrorLabel,
                        !microsoft && !ui->passwordErrorLabel->text().isEmpty());
    form->setRowVisible(ui->rememberPasswordCheckBox, !microsoft);
    form->setRowVisible(ui->microsoftButton, microsoft && configured);
    form->setRowVisible(ui->microsoftPanel, microsoft && !configured);
    // For a Microsoft address the browser button signs in; without a client id nothing can.
    ui->okButton->setVisible(!microsoft);
    ui->okButton->setDefault(!microsoft);
    ui->microsoftButton->setDefault(microsoft && configured);
}

void LoginDialog::showProblem(QWidget* field, const QString& problem) {
    QLabel* label = ui->errorLabel;
    if (field == ui->emailLineEdit)
        label = ui->emailErrorLabel;
    else if (field == ui->passwordLineEdit)
        label = ui->passwordErrorLabel;
    else if (field == ui->serverLineEdit)
        label = ui->serverErrorLabel;
    label->setText(problem);
    label->setAccessibleDescription(problem);
    if (label != ui->errorLabel)
        ui->formLayout_3->setRowVisible(label, true);
    label->show();
    QWidget* focus = field ? field : ui->emailLineEdit;
    // The cursor goes to the end: the next key typed adds to the field and wipes nothing.
    if (auto* edit = qobject_cast<QLineEdit*>(focus)) {
        edit->deselect();
        edit->end(false);
    }
    focus->setFocus(Qt::OtherFocusReason);
    if (QAccessible::isActive()) {
        QAccessibleEvent event(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

void LoginDialog::clearProblems() {
    for (QLabel* label :
         {ui->emailErrorLabel, ui->passwordErrorLabel, ui->serverErrorLabel, ui->errorLabel}) {
        label->clear();
        label->hide();
    }
}

void LoginDialog::on_exitButton_clicked() {
    emit quitRequested();
}

void LoginDialog::reject() {
    if (waiting) {
        cancelRequested = true;
        return;
    }
    emit quitRequested();
}

void LoginDialog::setWaiting(const QString& text) {
    waiting = true;
    cancelRequested = false;
    clearProblems();
    ui->waitLabel->setText(text);
    ui->waitPanel->show();
    ui->centerFrame->setEnabled(false);
    ui->okButton->setEnabled(false);
    ui->microsoftButton->setEnabled(false);
    ui->cancelButton->setFocus(Qt::OtherFocusReason);
}

void LoginDialog::stopWaiting() {
    waiting = false;
    ui->waitPanel->hide();
    ui->centerFrame->setEnabled(true);
    ui->okButton->setEnabled(true);
    ui->microsoftButton->setEnabled(true);
}

void LoginDialog::on_microsoftButton_clicked() {
    on_okButton_clicked();
}

void LoginDialog::on_okButton_clicked() {
    if (waiting)
        return;
    clearProblems();
    // The checks ignore surrounding blanks, and so does the sign-in.
    const QString email = ui->emailLineEdit->text().trimmed();
    const QString password = ui->passwordLineEdit->text();
    const QString typedServer = ui->serverLineEdit->text().trimmed();
    const SignInChoice choice =
        SignInPlan::first(email, OAuthFlow::Browser, false, false, *settings);
    const bool microsoft = choice.method != SignInMethod::Password;

    if (email.isEmpty()) {
        showProblem(ui->emailLineEdit, tr("Enter your email address."));
        return;
    }
    if (!email.contains(QLatin1Char('@')) || email.endsWith(QLatin1Char('@'))) {
        showProblem(ui->emailLineEdit,
                    tr("Enter the whole email address, such as name@example.com."));
        return;
    }
    if (!microsoft && password.trimmed().isEmpty()) {
        showProblem(ui->passwordLineEdit, tr("Enter your password."));
        return;
    }
    const QString server = typedServer.isEmpty() ? QString() : acceptedServerUrl(typedServer);
    if (!typedServer.isEmpty() && server.isEmpty()) {
        showProblem(ui->serverLineEdit, tr("The server must be an https:// address, such as "
                                           "https://mail.example.com, or leave it empty."));
        return;
    }
    if (microsoft && choice.how.clientId.isEmpty()) {
        // The note on the page says what is missing; nothing to try.
        updateMethod();
        ui->microsoftPanel->setFocus(Qt::OtherFocusReason);
        return;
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

    SignInPlan::Steps steps;
    steps.flow = OAuthFlow::Browser;
    steps.tokens = [this, &email](const MicrosoftSignInSettings& how) {
        return runMicrosoftSignIn(how, email);
    };
    steps.attempt = [this](const SignInTask::Input& attempt) { return runSignIn(attempt); };
    QPointer<LoginDialog> self(this);
    const SignInTask::Outcome outcome =
        SignInPlan::signIn(input, choice, password.toStdString(), *settings, steps);
    if (!self || closing)
        return;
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
    remember(email, used, microsoft ? QString() : password);
    emit loggedIn(outcome.credentials, backupFolders(outcome.folders), outcome.folders);
}

void LoginDialog::remember(const QString& email, const QString& server, const QString& password) {
    const bool keepAddress = ui->saveIdCheckBox->isChecked();
    const QString flag = accountKey(email, kPasswordRememberedKey);
    if (!keepAddress) {
        // Nothing of an address the user does not want remembered stays behind, and no other
        // address is filled in next time.
        settings->remove(QLatin1String(kUserEmailKey));
        settings->remove(accountKey(email, kServerUrlKey));
        if (settings->value(flag).toBool())
            passwordKeeper().remove(email, server);
        settings->remove(flag);
        return;
    }
    settings->setValue(QLatin1String(kUserEmailKey), email);
    if (!acceptedServerUrl(server).isEmpty()) {
        settings->setValue(accountKey(email, kServerUrlKey), server);
        // Read by earlier versions for the remembered address.
        settings->setValue(QLatin1String(kServerUrlKey), server);
    }
    if (ui->rememberPasswordCheckBox->isChecked() && !password.isEmpty()) {
        if (passwordKeeper().write(email, server, password))
            settings->setValue(flag, true);
        else
            settings->remove(flag);
    } else if (settings->value(flag).toBool()) {
        passwordKeeper().remove(email, server);
        settings->remove(flag);
    }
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
    QEventLoop loop;
    QFutureWatcher<SignInTask::Outcome> watcher;
    connect(&watcher, &QFutureWatcher<SignInTask::Outcome>::finished, &loop, &QEventLoop::quit);
    // Cancel, Escape or closing the window: the attempt is dropped at once and ends by itself
    // within a moment.
    connect(ui->cancelButton, &QPushButton::clicked, &loop, &QEventLoop::quit);

    QFuture<SignInTask::Outcome> future =
        QtConcurrent::run([task, input] { return task->run(input); });
    futures.append(future);
    tasks.append(task);
    watcher.setFuture(future);
    setWaiting(tr("Signing in\u2026"));
    QPointer<LoginDialog> guard(this);
    while (!future.isFinished() && !cancelRequested && !closing) {
        loop.exec();
        if (!guard)
            break;
    }
    if (guard)
        stopWaiting();

    if (!future.isFinished()) {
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
    QEventLoop loop;
    bool done = false;
    QString error;
    connect(&signIn, &MicrosoftSignIn::granted, &loop, [&] {
        done = true;
        loop.quit();
    });
    connect(&signIn, &MicrosoftSignIn::failed, &loop, [&](const QString& message) {
        done = true;
        error = message;
        loop.quit();
    });
    connect(ui->cancelButton, &QPushButton::clicked, &loop, &QEventLoop::quit);
    setWaiting(tr("Sign in with Microsoft in your browser, then come back here."));
    signIn.start(email);
    QPointer<LoginDialog> guard(this);
    while (!done && !cancelRequested && !closing) {
        loop.exec();
        if (!guard)
            return nullptr;
    }
    stopWaiting();
    if (signIn.tokens()) {
        return signIn.tokens();
    }
    if (!error.isEmpty()) {
        showProblem(nullptr, tr("The Microsoft sign-in failed: %1").arg(displayText(error)));
    }
    return nullptr;
}

bool LoginDialog::askToSendCredentials(const QString& host) {
    const QString domain = ui->emailLineEdit->text().trimmed().section(QLatin1Char('@'), -1);
    QMessageBox box(
        QMessageBox::Question, tr("Send your password to another server?"),
        tr("Signing in to %1 leads to %2, which is outside that domain: the search "
           "for the server, or the server itself, points there. Send your email "
           "address and password to %2?")
            .arg(displayText(domain).toHtmlEscaped(), displayText(host).toHtmlEscaped()),
        QMessageBox::NoButton, this);
    QPushButton* send = box.addButton(tr("&Send Password"), QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(tr("&Don't Send"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == send;
}

void LoginDialog::showFailure(SignInFailure kind, const QString& detail, bool clientIdConfigured) {
    const QString text = signInErrorText(kind, displayText(detail), clientIdConfigured);
    const bool serverTypedHere = !ui->serverLineEdit->text().trimmed().isEmpty();
    switch (kind) {
    case SignInFailure::unauthorized:
        showProblem(ui->passwordLineEdit->isVisibleTo(this) ? ui->passwordLineEdit
                                                            : ui->emailLineEdit,
                    text);
        return;
    case SignInFailure::microsoft_sign_in:
        if (!clientIdConfigured) {
            // The same note as for Microsoft's own addresses: what must be set up, and where
            // that is explained.
            ui->formLayout_3->setRowVisible(ui->microsoftPanel, true);
            showProblem(nullptr, tr("This server signs in with Microsoft, which is not set up "
                                    "on this computer (see the note above)."));
            return;
        }
        showProblem(nullptr, text);
        return;
    case SignInFailure::host_not_found:
    case SignInFailure::unreachable:
    case SignInFailure::untrusted:
    case SignInFailure::timeout:
    case SignInFailure::not_activesync:
    case SignInFailure::protocol_version:
    case SignInFailure::credentials_withheld:
        // Without a server typed, the address is where it was searched from; either way the
        // server field is where to put it right.
        showProblem(ui->serverLineEdit,
                    serverTypedHere ? text
                                    : tr("%1 You can type the server's address here.").arg(text));
        return;
    default:
        showProblem(nullptr, text);
        return;
    }
}

void LoginDialog::on_privacyButton_clicked() {
    // The note destroys itself with its Close button; it is not touched after the modal run.
    PrivacyDialog* privacyDialog = new PrivacyDialog(this);
    privacyDialog->exec();
}
