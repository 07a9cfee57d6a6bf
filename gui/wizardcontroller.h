// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WIZARDCONTROLLER_H
#define WIZARDCONTROLLER_H

#include "folderestimates.h"
#include "logincredentials.h"
#include "transferdialog.h"

#include "mailfolders.h"
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class LoginDialog;
class QDialog;
class SelectFoldersDialog;
class StoreLocationDialog;
class WizardWindow;

// Leads the user through the wizard's pages: sign-in, folder choice, destination, transfer, all
// in one window (WizardWindow) that shows them one at a time under a bar of the steps.
//
// Holds what the pages gathered and keeps every page it may return to, so that Back shows a page
// as the user left it (the sign-in keeps the address and password typed, the folder page its
// ticks, the destination page its path). Once the transfer has begun the earlier pages are
// deleted; the transfer page is deleted when it closes, and that ends the program. Closing the
// window ends it too: while a download runs, only once the user has said so and every worker
// has stopped.
//
// After sign-in it asks the server how many messages each folder holds (on a thread of its own)
// and hands the counts to the folder page, an estimated size to the destination page and the
// expected counts to the transfer page.
class WizardController : public QObject {
    Q_OBJECT

public:
    explicit WizardController(QObject* parent = nullptr);
    ~WizardController() override;

    // The page on screen, or null between two pages.
    QDialog* currentPage() const;
    // The wizard's window.
    WizardWindow* window() const { return wizardWindow; }
    // The transfer page once it exists.
    TransferDialog* transferPage() const { return transferDialog; }
    // Replaces the desktop's file manager behind the transfer page's "Open folder" (for tests).
    void setFolderOpener(TransferDialog::FolderOpener opener);

private slots:
    void showFolderChoice(engine::LoginCredentials signedIn, engine::FolderList offered,
                          engine::FolderList account);
    void backToSignIn();
    void showDestination(engine::FolderList chosen);
    void backToFolderChoice();
    void beginTransfer(QString directory, bool resumeBackup);
    void showEstimates();
    void startDownloadsWhenCounted();
    void endWizard(int result);

private:
    void showSignIn();
    // Asked when the user closes the window; true lets it close.
    bool mayClose();
    void quit();
    void estimateFolders();
    qint64 estimatedSizeOfChoice() const;

    WizardWindow* wizardWindow = nullptr;
    bool quitting = false;
    QPointer<LoginDialog> loginDialog;
    QPointer<SelectFoldersDialog> selectFoldersDialog;
    QPointer<StoreLocationDialog> storeLocationDialog;
    QPointer<TransferDialog> transferDialog;
    TransferDialog::FolderOpener folderOpener;

    engine::LoginCredentials credentials;
    engine::FolderList folders;
    engine::FolderList accountFolders; // every folder the server listed
    engine::FolderList selectedFolders;
    QString storeLocation;
    bool resume = true;

    // The counts after sign-in, measured against the destination chosen last.
    std::unique_ptr<engine::FolderEstimator> estimator;
};

#endif
