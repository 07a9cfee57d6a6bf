#ifndef TRANSFERDIALOG_H
#define TRANSFERDIALOG_H

#include <QDialog>
#include <QMap>
#include <QString>

#include <string>

#include <eas/foldersync.hpp>

#include "logincredentials.h"

class QGridLayout;
class QLabel;
class QProgressBar;
class SyncThread;

namespace Ui {
class TransferDialog;
}

// Last wizard step: one download worker and one progress row per chosen folder, all started at
// once. The single button cancels (after a confirmation) and, once every worker has ended,
// closes the dialog with result 0.
class TransferDialog : public QDialog {
    Q_OBJECT

public:
    TransferDialog(LoginCredentials credentials, eas::foldersync::folder_list folders,
                   QString storeLocation, bool resume, QWidget* parent = nullptr);
    ~TransferDialog() override;

    // Escape and the window's close button: closes at once when no worker runs; otherwise the
    // same confirmation and waiting as the Cancel button, so a running worker is never destroyed.
    void reject() override;

private slots:
    void on_cancelButton_clicked();
    void currentMessage(int nmessage);
    void workerFinished();

private:
    struct FolderRow {
        QProgressBar* progressBar = nullptr;
        QLabel* nameLabel = nullptr;
        QString folderName;
    };

    void addFolderRow(const LoginCredentials& credentials, const std::string& folderId,
                      const std::string& folderName, int r);
    void cancelWorkers();

    Ui::TransferDialog* ui;
    QString storeLocation;
    bool resume;
    int runningWorkers;
    QGridLayout* folderGrid;
    QMap<SyncThread*, FolderRow> rows;
};

#endif
