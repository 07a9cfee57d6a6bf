#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "logincredentials.h"

#include <QMainWindow>
#include <QString>
#include <eas/foldersync.hpp>

class LoginDialog;
class SelectFoldersDialog;
class StoreLocationDialog;
class TransferDialog;

// The wizard's controller. Never shown: it owns the state gathered along the way and the
// dialogs, and chains them. Each dialog hands its values over by a signal; the controller copies
// them, schedules the dialog for deletion once control is back in the event loop, and shows the
// next one as its own child.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

private slots:
    void loggedIn(LoginCredentials credentials, eas::foldersync::folder_list folders);
    void foldersSelected(eas::foldersync::folder_list selected_folders);
    void selectFoldersDialogClosed();
    void locationSelected(QString storeLocation, bool resume);
    void storeLocationDialogClosed();
    void transferFinished(int result);

private:
    void showLoginDialog();
    void showSelectFoldersDialog();
    void showStoreLocationDialog();
    void showTransferDialog();

    LoginDialog* loginDialog;
    SelectFoldersDialog* selectFoldersDialog;
    StoreLocationDialog* storeLocationDialog;
    TransferDialog* transferDialog;
    LoginCredentials credentials;
    eas::foldersync::folder_list folders;
    eas::foldersync::folder_list selectedFolders;
    QString storeLocation;
    bool resume;
};

#endif
