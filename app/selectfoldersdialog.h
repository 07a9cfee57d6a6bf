#ifndef SELECTFOLDERSDIALOG_H
#define SELECTFOLDERSDIALOG_H

#include <QDialog>

#include <eas/foldersync.hpp>

namespace Ui {
class SelectFoldersDialog;
}

// Second wizard step: the user takes all of the account's folders or picks some of them.
// Each tree entry carries the index of its folder record in `folders` (Qt::UserRole), so
// folders that share a display name stay apart.
class SelectFoldersDialog : public QDialog {
    Q_OBJECT

public:
    SelectFoldersDialog(eas::foldersync::folder_list folders, QWidget* parent = nullptr);
    ~SelectFoldersDialog() override;

signals:
    void foldersSelected(eas::foldersync::folder_list selected_folders);

private slots:
    void on_selectedFoldersRadioButton_clicked();
    void on_allFoldersRadioButton_clicked();
    void on_cancelButton_clicked();
    void on_nextButton_clicked();

private:
    Ui::SelectFoldersDialog* ui;
    eas::foldersync::folder_list folders;
};

#endif
