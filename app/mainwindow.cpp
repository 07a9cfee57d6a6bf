#include "mainwindow.h"

#include "logindialog.h"

#include <QCoreApplication>
#include <QDebug>

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), loginDialog(nullptr), selectFoldersDialog(nullptr),
      storeLocationDialog(nullptr), transferDialog(nullptr), resume(false) {
    showLoginDialog();
}

MainWindow::~MainWindow() = default;

void MainWindow::showLoginDialog() {
    loginDialog = new LoginDialog(this);
    connect(loginDialog, &LoginDialog::loggedIn, this, &MainWindow::loggedIn);
    loginDialog->show();
}

void MainWindow::loggedIn(LoginCredentials credentials, eas::foldersync::folder_list folders) {
    this->credentials.server = credentials.server;
    this->credentials.user = credentials.user;
    this->credentials.password = credentials.password;
    this->credentials.deviceId = credentials.deviceId;
    this->folders = folders;
    // The signal comes from inside the dialog's result handler, itself inside the dialog's
    // modal waiting window: the dialog may only go once control is back in the event loop.
    loginDialog->deleteLater();
    showSelectFoldersDialog();
}

void MainWindow::showSelectFoldersDialog() {
    // The folder selection step attaches here: a SelectFoldersDialog(folders, this) stored in
    // selectFoldersDialog, its foldersSelected() connected to foldersSelected() and its
    // rejected() to selectFoldersDialogClosed(), then shown. Until then the wizard stops with
    // the credentials and the mail folders held above.
}

void MainWindow::foldersSelected(eas::foldersync::folder_list selected_folders) {
    selectedFolders = selected_folders;
    // With the folder selection step attached: schedule selectFoldersDialog for deletion.
    showStoreLocationDialog();
}

void MainWindow::selectFoldersDialogClosed() {
    showLoginDialog();
}

void MainWindow::showStoreLocationDialog() {
    // The store location step attaches here: a StoreLocationDialog(this) stored in
    // storeLocationDialog, its locationSelected() connected to locationSelected() and its
    // rejected() to storeLocationDialogClosed(), then shown.
}

void MainWindow::locationSelected(QString storeLocation, bool resume) {
    this->storeLocation = storeLocation;
    this->resume = resume;
    // With the store location step attached: schedule storeLocationDialog for deletion.
    showTransferDialog();
}

void MainWindow::storeLocationDialogClosed() {
    showLoginDialog();
}

void MainWindow::showTransferDialog() {
    // The transfer step attaches here: a TransferDialog(credentials, selectedFolders,
    // storeLocation, resume, this) stored in transferDialog, its finished(int) connected to
    // transferFinished(), then shown.
}

void MainWindow::transferFinished(int result) {
    // With the transfer step attached: schedule transferDialog for deletion.
    qDebug() << "result =" << result;
    QCoreApplication::quit();
}
