// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizardcontroller.h"

#include "accountstate.h"
#include "logindialog.h"
#include "saveddevice.h"
#include "selectfoldersdialog.h"
#include "settingskeys.h"
#include "signinplan.h"
#include "storelocationdialog.h"
#include "transferdialog.h"
#include "wizardwindow.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <set>

using namespace engine;

namespace {

bool sameFolders(const engine::FolderList& a, const engine::FolderList& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].server_id != b[i].server_id || a[i].parent_id != b[i].parent_id ||
            a[i].display_name != b[i].display_name)
            return false;
    return true;
}

} // namespace

WizardController::WizardController(QObject* parent)
    : QObject(parent), wizardWindow(new WizardWindow) {
    wizardWindow->setCloseCheck([this] { return mayClose(); });
    connect(wizardWindow, &WizardWindow::closed, this, &WizardController::quit);
    showSignIn();
    wizardWindow->show();
}

WizardController::~WizardController() {
    // Any estimate under way is abandoned before the pages go.
    estimator.reset();
    delete transferDialog.data();
    delete storeLocationDialog.data();
    delete selectFoldersDialog.data();
    delete loginDialog.data();
    delete wizardWindow;
}

QDialog* WizardController::currentPage() const {
    auto* page = qobject_cast<QDialog*>(wizardWindow->currentPage());
    return page != nullptr && page->isVisible() ? page : nullptr;
}

bool WizardController::mayClose() {
    if (!transferDialog || !transferDialog->transferRun().isActive())
        return true;
    QMessageBox box(QMessageBox::Question, tr("Stop the backup?"),
                    tr("The backup is still downloading. If you quit now, it stops; what has "
                       "been saved is kept, and the next backup goes on from there."),
                    QMessageBox::NoButton, wizardWindow);
    QPushButton* stop = box.addButton(tr("&Stop Backup and Quit"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(tr("&Keep Downloading"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() != stop)
        return false;
    // Every worker stops before the program ends: none is ever destroyed while it writes.
    if (transferDialog && transferDialog->transferRun().isActive())
        transferDialog->transferRun().cancel();
    return true;
}

void WizardController::quit() {
    if (quitting)
        return;
    quitting = true;
    // quit(), not exit(): outside the application's loop (tests) it leaves later loops alone.
    QCoreApplication::quit();
}

void WizardController::setFolderOpener(TransferDialog::FolderOpener opener) {
    folderOpener = std::move(opener);
    if (transferDialog && folderOpener)
        transferDialog->setFolderOpener(folderOpener);
}

void WizardController::showSignIn() {
    if (!loginDialog) {
        loginDialog = new LoginDialog;
        connect(loginDialog, &LoginDialog::loggedIn, this, &WizardController::showFolderChoice);
        connect(loginDialog, &LoginDialog::quitRequested, wizardWindow, &QWidget::close);
    }
    wizardWindow->showPage(WizardWindow::Account, loginDialog);
}

void WizardController::showFolderChoice(LoginCredentials signedIn, engine::FolderList offered,
                                        engine::FolderList account) {
    // Signing in again to the same account keeps the folder page as it was left.
    const bool sameAccount = selectFoldersDialog && signedIn.user == credentials.user &&
                             signedIn.server == credentials.server && sameFolders(offered, folders);
    credentials = signedIn;
    folders = offered;
    accountFolders = account;
    // The signal comes from inside the sign-in's result handler: the page stays in the window,
    // never deleted here.

    if (!sameAccount) {
        if (selectFoldersDialog)
            selectFoldersDialog->deleteLater();
        selectFoldersDialog =
            new SelectFoldersDialog(folders, QString::fromStdString(credentials.user),
                                    SelectFoldersDialog::MessageCounts());
        connect(selectFoldersDialog, &SelectFoldersDialog::foldersSelected, this,
                &WizardController::showDestination);
        connect(selectFoldersDialog, &QDialog::rejected, this, &WizardController::backToSignIn);
        estimateFolders();
    }
    // Counts from an earlier sign-in still apply: the estimator's result is shown again.
    if (estimator && estimator->isFinished())
        showEstimates();
    wizardWindow->showPage(WizardWindow::Folders, selectFoldersDialog);
}

void WizardController::estimateFolders() {
    // Measured against the destination chosen last, from the key its backup would resume from:
    // the user most often keeps it, and such a measure leaves the backup's place untouched.
    // The keys there belong to the destination's device, so the count is asked as that device;
    // a destination without one is counted by the sign-in's device (no device is made for a
    // count).
    const QString directory = QSettings().value(QLatin1String(kMailboxDirectoryKey)).toString();
    const bool ownDevice = !directory.isEmpty() &&
                           !savedDeviceId(directory, credentials.user, credentials.server).empty();
    const LoginCredentials counting =
        ownDevice ? SignInPlan::forDestination(credentials, directory) : credentials;
    std::vector<EstimateRequest> requests;
    for (const engine::Folder& folder : folders)
        requests.push_back(
            {folder.server_id, directory.isEmpty()
                                   ? std::string("0")
                                   : startingSyncKey(directory, counting, folder.server_id, true)});
    estimator = std::make_unique<FolderEstimator>(counting, requests);
    connect(estimator.get(), &FolderEstimator::finished, this, &WizardController::showEstimates);
    estimator->start();
}

void WizardController::showEstimates() {
    if (!estimator || !estimator->isFinished())
        return;
    SelectFoldersDialog::MessageCounts counts;
    for (const auto& entry : estimator->estimates())
        if (entry.second.count >= 0)
            counts[entry.first] = entry.second.count;
    if (selectFoldersDialog)
        selectFoldersDialog->setMessageCounts(counts);
    if (storeLocationDialog)
        storeLocationDialog->setEstimatedSize(estimatedSizeOfChoice());
}

qint64 WizardController::estimatedSizeOfChoice() const {
    if (!estimator || !estimator->isFinished())
        return 0;
    qint64 messages = 0;
    for (const engine::Folder& folder : selectedFolders) {
        const auto it = estimator->estimates().find(folder.server_id);
        if (it != estimator->estimates().end() && it->second.count > 0)
            messages += it->second.count;
    }
    return estimatedMailboxBytes(messages);
}

void WizardController::backToSignIn() {
    showSignIn();
}

void WizardController::showDestination(engine::FolderList chosen) {
    selectedFolders = chosen;
    if (!storeLocationDialog) {
        storeLocationDialog = new StoreLocationDialog;
        connect(storeLocationDialog, &StoreLocationDialog::locationSelected, this,
                &WizardController::beginTransfer);
        connect(storeLocationDialog, &QDialog::rejected, this,
                &WizardController::backToFolderChoice);
    }
    storeLocationDialog->setEstimatedSize(estimatedSizeOfChoice());
    storeLocationDialog->setAccount(QString::fromStdString(credentials.user));
    wizardWindow->showPage(WizardWindow::Destination, storeLocationDialog);
}

void WizardController::backToFolderChoice() {
    wizardWindow->showPage(WizardWindow::Folders, selectFoldersDialog);
}

void WizardController::beginTransfer(QString directory, bool resumeBackup) {
    storeLocation = directory;
    resume = resumeBackup;
    // A backup in the destination goes on with the device it was made with (the server's sync
    // keys belong to it); a new destination gets a device of its own. The transfer run brings
    // that device's folder list up to date first.
    credentials = SignInPlan::forDestination(credentials, storeLocation);

    // The version chosen and the device's policy key are kept beside the mail from now on.
    AccountState account;
    account.server = credentials.server;
    account.user = credentials.user;
    account.deviceId = credentials.deviceId;
    account.offeredVersions = credentials.offeredVersions;
    account.protocolVersion = credentials.protocolVersion;
    // The policy kept there goes on while the key it came with is the one in use.
    AccountState kept;
    if (credentials.policy &&
        AccountState::read(storeLocation, credentials.user, kept) == AccountState::Read::Ok) {
        const std::string keptKey =
            kept.keyFor(credentials.server, credentials.user, credentials.deviceId);
        if (!keptKey.empty() && credentials.policy->key() == keptKey)
            account.policy = kept.policy;
    }
    keepAccountState(storeLocation, account, credentials.policy);

    transferDialog = new TransferDialog(credentials, selectedFolders, storeLocation, resume);
    // Requests in flight at once and the longest wait for the server's pauses, from the settings.
    transferDialog->transferRun().setLimits(engine::TransferLimits::fromSettings(QSettings()));
    // The saved folders are brought into line with the account as the server lists it now: a
    // folder keeps its mailbox through a server reset, a rename or a move.
    transferDialog->transferRun().setAccountFolders(accountFolders);
    transferDialog->setAccountFolders(accountFolders);
    // The destination stays locked from its page to the end of the transfer.
    transferDialog->takeDestinationLock(storeLocationDialog->destinationLock());
    if (folderOpener)
        transferDialog->setFolderOpener(folderOpener);
    connect(transferDialog, &QDialog::finished, this, &WizardController::endWizard);
    wizardWindow->showPage(WizardWindow::Download, transferDialog);

    // There is no way back from here: the earlier pages go once control is back in the event
    // loop (the destination page is still inside its Next handler).
    storeLocationDialog->deleteLater();
    selectFoldersDialog->deleteLater();
    loginDialog->deleteLater();

    // The downloads start once no estimate is under way: a folder primed for counting while its
    // download has begun would lose its place.
    if (estimator && !estimator->isFinished()) {
        connect(estimator.get(), &FolderEstimator::finished, this,
                &WizardController::startDownloadsWhenCounted);
        return;
    }
    startDownloadsWhenCounted();
}

void WizardController::startDownloadsWhenCounted() {
    if (!transferDialog)
        return;
    // The counts taken after sign-in hold for the folders measured from the key their downloads
    // start from; the transfer counts the others before it starts.
    transferDialog->countAndStart(estimator ? estimator->estimates() : FolderEstimates());
}

void WizardController::endWizard(int) {
    if (transferDialog)
        transferDialog->deleteLater();
    quit();
}
