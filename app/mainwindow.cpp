/*
 * Runs the wizard as a chain: sign-in, folder choice, destination, transfer. Each show method
 * creates a fresh dialog, connects its signals before showing it, and returns at once; the
 * matching slot later stores the dialog's values in members and calls the next show method.
 * Cancelling the folder or destination step leads back to sign-in, whose result then overwrites
 * the stored credentials and folders. The end of the transfer, whatever its result, quits the
 * event loop.
 */
#include "mainwindow.h"

#include "logindialog.h"
#include "selectfoldersdialog.h"
#include "storelocationdialog.h"
#include "transferdialog.h"

#include <QCoreApplication>
#include <QDebug>

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), loginDialog(nullptr), selectFoldersDialog(nullptr),
      storeLocationDialog(nullptr), transferDialog(nullptr), resume(false) {
    showLoginDialog();
}

void MainWindow::showLoginDialog() {
    loginDialog = new LoginDialog(this);
    connect(loginDialog, &LoginDialog::loggedIn, this, &MainWindow::loggedIn);
    loginDialog->show();
}

void MainWindow::loggedIn(LoginCredentials credentials, eas::foldersync::folder_list folders) {
    // The parameter hides the member of the same name, so this-> is what makes these lines store
    // anything.
    this->credentials.server = credentials.server;
    this->credentials.user = credentials.user;
    this->credentials.password = credentials.password;
    this->credentials.deviceId = credentials.deviceId;
    this->credentials.tokens = credentials.tokens;
    this->credentials.network = credentials.network;
    this->folders = folders;
    // The signal comes from inside the dialog's result handler, itself inside the dialog's
    // modal waiting window: the dialog may only go once control is back in the event loop.
    loginDialog->deleteLater();
    showSelectFoldersDialog();
}

void MainWindow::showSelectFoldersDialog() {
    selectFoldersDialog = new SelectFoldersDialog(folders, this);
    connect(selectFoldersDialog, &SelectFoldersDialog::foldersSelected, this,
            &MainWindow::foldersSelected);
    // Rejection covers the Cancel button as well as Escape and the frame's close button.
    connect(selectFoldersDialog, &QDialog::rejected, this, &MainWindow::selectFoldersDialogClosed);
    selectFoldersDialog->show();
}

void MainWindow::foldersSelected(eas::foldersync::folder_list selected_folders) {
    selectedFolders = selected_folders;
    selectFoldersDialog->deleteLater();
    showStoreLocationDialog();
}

void MainWindow::selectFoldersDialogClosed() {
    showLoginDialog();
}

void MainWindow::showStoreLocationDialog() {
    storeLocationDialog = new StoreLocationDialog(this);
    connect(storeLocationDialog, &StoreLocationDialog::locationSelected, this,
            &MainWindow::locationSelected);
    connect(storeLocationDialog, &QDialog::rejected, this, &MainWindow::storeLocationDialogClosed);
    storeLocationDialog->show();
}

void MainWindow::locationSelected(QString storeLocation, bool resume) {
    this->storeLocation = storeLocation;
    this->resume = resume;
    storeLocationDialog->deleteLater();
    showTransferDialog();
}

void MainWindow::storeLocationDialogClosed() {
    showLoginDialog();
}

void MainWindow::showTransferDialog() {
    // Relies on what the earlier slots stored, and passes selectedFolders, not the full list in
    // folders.
    transferDialog = new TransferDialog(credentials, selectedFolders, storeLocation, resume, this);
    connect(transferDialog, &QDialog::finished, this, &MainWindow::transferFinished);
    transferDialog->show();
}

// QDialog emits finished() for accepted and rejected dialogs alike, so a cancelled transfer ends
// the program too. The result goes to the debug output alone; quit() makes the exit code 0.
void MainWindow::transferFinished(int result) {
    if (transferDialog)
        transferDialog->deleteLater();
    qDebug() << "result =" << result;
    QCoreApplication::quit();
}
