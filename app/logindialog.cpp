/*
 * Asks for an address and a password and tries them out by requesting the account's folder list,
 * then hands credentials and mail folders on with loggedIn. The request runs on a pool thread
 * while a modal waiting window keeps the GUI responsive. The two threads share typedEmail,
 * typedPassword, credentials and response without a lock: the GUI thread fills the typed texts
 * before the task starts, and reads the results only after the task has finished.
 */
#include "logindialog.h"
#include "ui_logindialog.h"

#include "deviceid.h"
#include "imageresources.h"
#include "mailfolders.h"
#include "privacydialog.h"
#include "serverurl.h"
#include "settingskeys.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaType>
#include <QProgressDialog>
#include <QRandomGenerator>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>
#include <eas/connection.hpp>
#include <eas/errors.hpp>

LoginDialog::LoginDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::LoginDialog), settings(new QSettings(this)),
      progressDialog(nullptr) {
    ensureImageResources();
    // Registered by name so that signals carrying these types can also be delivered through queued
    // connections.
    qRegisterMetaType<LoginCredentials>("LoginCredentials");
    qRegisterMetaType<eas::foldersync::folder_list>("eas::foldersync::folder_list");

    // setupUi() connects the on_..._ slots by name, so renaming a slot or its widget breaks the
    // link at run time, not at compile time.
    ui->setupUi(this);

    // A saved address doubles as the state of the check box: there is no separate setting for it.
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
    // The task works on this object's members; never leave it running behind.
    future.waitForFinished();
    delete ui;
}

void LoginDialog::on_exitButton_clicked() {
    QCoreApplication::exit(0);
}

// Escape and the window's close button end up here, so they quit the application just as the exit
// button does.
void LoginDialog::reject() {
    QDialog::reject();
    QCoreApplication::exit(0);
}

void LoginDialog::on_okButton_clicked() {
    // The check ignores surrounding blanks; the texts themselves are used as typed.
    const QString email = ui->emailLineEdit->text();
    const QString password = ui->passwordLineEdit->text();
    QLineEdit* blamed = nullptr;
    // The address is checked first, so it gets the focus when both fields are blank. An address of
    // two spaces is refused, while " a" passes and keeps its space.
    if (email.trimmed().isEmpty()) {
        blamed = ui->emailLineEdit;
    } else if (password.trimmed().isEmpty()) {
        blamed = ui->passwordLineEdit;
    }
    if (blamed) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Please enter your Windows Live ID and password."),
                              QMessageBox::Ok, QMessageBox::Ok);
        blamed->setFocus(Qt::OtherFocusReason);
        blamed->selectAll();
        return;
    }

    // Settled before the sign-in is tried, so the address is remembered even when the password
    // turns out wrong.
    if (ui->saveIdCheckBox->isChecked()) {
        settings->setValue(QLatin1String(kUserEmailKey), email);
    } else {
        settings->remove(QLatin1String(kUserEmailKey));
    }

    // The null button text leaves out the cancel button, and the range 0 to 0 shows a busy
    // indicator without a percentage.
    progressDialog =
        new QProgressDialog(tr("Authenticating... Please wait."), QString(), 0, 0, this);
    progressDialog->setWindowTitle(tr("Operation in progress"));
    progressDialog->installEventFilter(this);

    // The result is handled while the waiting window is still up; it closes afterwards.
    QFutureWatcher<bool> watcher;
    // Slots run in the order they were connected, so this one must come before the cancel() that
    // closes the waiting window.
    connect(&watcher, &QFutureWatcher<bool>::finished, this, &LoginDialog::folderSyncFinished);
    connect(&watcher, &QFutureWatcher<bool>::finished, progressDialog, &QProgressDialog::cancel);

    // The task reads these copies because widgets may be used only on the GUI thread.
    typedEmail = email;
    typedPassword = password;
    future = QtConcurrent::run(&LoginDialog::runFolderSync, this);
    // Set after the connections are made, so that a task that finishes at once is still noticed.
    watcher.setFuture(future);

    progressDialog->exec();

    typedEmail.clear();
    typedPassword.clear();
}

bool LoginDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == progressDialog) {
        // Swallowing the event is not enough: a close event starts out accepted, and the window
        // would still close unless it is ignored. The watcher's cancel() hides the window without
        // a close event and so gets past this filter.
        if (event->type() == QEvent::Close) {
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Runs on a pool thread and must not touch widgets. It leaves its results in credentials and
// response, and returns true only for a reply with a success status.
bool LoginDialog::runFolderSync() {
    try {
        // A settings object of the task's own: the dialog's one belongs to the GUI thread.
        QSettings taskSettings;
        // The id is made once and kept, so later sign-ins present the same device to the server.
        if (!taskSettings.contains(QLatin1String(kUserDeviceIdKey))) {
            taskSettings.setValue(QLatin1String(kUserDeviceIdKey),
                                  newDeviceId(*QRandomGenerator::system()));
        }

        credentials.server = activeSyncServerUrl(taskSettings).toUtf8().toStdString();
        credentials.user = typedEmail.toUtf8().toStdString();
        credentials.password = typedPassword.toUtf8().toStdString();
        credentials.deviceId =
            taskSettings.value(QLatin1String(kUserDeviceIdKey)).toString().toUtf8().toStdString();

        // Forgets the reply of an earlier attempt, so the test at the end can only see this one's.
        response.reset();
        boost::shared_ptr<eas::connection> connection(new eas::connection(
            credentials.server, credentials.user, credentials.password, credentials.deviceId));
        try {
            connection->send(eas::foldersync::request("0"), response);
        } catch (const eas::connection_error&) {
            return false;
        }
        return response && response->status == eas::errc::success;
    } catch (...) {
        // An answer that cannot be read (or any other fault) counts as a failed sign-in; it
        // must not escape the pool thread.
        return false;
    }
}

void LoginDialog::folderSyncFinished() {
    // The task has finished, so result() does not block, and true means that response is set.
    if (future.result()) {
        const eas::foldersync::folder_list folders = mailFolders(response->added);
        emit loggedIn(credentials, folders);
        return;
    }
    QMessageBox::critical(this, tr("Unable to authenticate"),
                          tr("The Windows Live ID or password is incorrect."), QMessageBox::Ok,
                          QMessageBox::Ok);
    // Selecting the old password lets the next keystroke replace it.
    ui->passwordLineEdit->setFocus(Qt::OtherFocusReason);
    ui->passwordLineEdit->selectAll();
}

void LoginDialog::on_privacyLabel_linkActivated(QString link) {
    Q_UNUSED(link);
    // The note destroys itself with its Ok button; it is not touched after the modal run.
    PrivacyDialog* privacyDialog = new PrivacyDialog(this);
    privacyDialog->exec();
}
