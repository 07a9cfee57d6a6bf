#ifndef SELECTFOLDERSDIALOG_H
#define SELECTFOLDERSDIALOG_H

#include <QDialog>
#include <QString>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mailfolders.h"

namespace Ui {
class SelectFoldersDialog;
}
class QTreeWidgetItem;

// Second wizard step: which of the account's mail folders to download.
//
// The folders are shown as a tree under their parents, each with a check box and, where the
// server gave one, the number of messages it holds. "All folders" ticks every box; unticking one
// switches to "Selected folders", and "Selected folders" brings back the last own choice. Next is
// enabled while at least one folder is chosen and hands on the chosen folders in list order. The
// choice is remembered per account for the next run; without a remembered choice every folder
// is chosen. Back (and Escape, and closing the window) rejects the dialog.
class SelectFoldersDialog : public QDialog {
    Q_OBJECT

public:
    // Message counts by folder server id; folders without an entry show no count.
    using MessageCounts = std::map<std::string, int>;

    explicit SelectFoldersDialog(engine::FolderList folders, QWidget* parent = nullptr);
    // `account` names the account whose choice is remembered (any text; empty shares one choice
    // between all accounts).
    SelectFoldersDialog(engine::FolderList folders, const QString& account,
                        const MessageCounts& counts, QWidget* parent = nullptr);
    ~SelectFoldersDialog() override;

    // Shows the counts, replacing any shown before; for counts that arrive after the dialog.
    void setMessageCounts(const MessageCounts& counts);

signals:
    void foldersSelected(engine::FolderList selected_folders);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildTree();
    void restoreChoice();
    void saveChoice(const std::set<std::size_t>& chosen) const;
    void showAll();
    void showSelection(const std::set<std::size_t>& chosen);
    void setTicks(const std::set<std::size_t>& ticked);
    std::set<std::size_t> tickedFolders() const;
    std::set<std::size_t> everyFolder() const;
    void folderTicked(QTreeWidgetItem* item, int column);
    void allFoldersClicked();
    void selectedFoldersClicked();
    void nextClicked();
    void updateChoice();

    Ui::SelectFoldersDialog* ui;
    engine::FolderList folders;
    QString account;
    MessageCounts counts;
    std::vector<QTreeWidgetItem*> items; // one per folder, by index in `folders`
    bool allChosen = true;
    // The user's own choice under "Selected folders"; empty until there is one.
    std::set<std::size_t> ownChoice;
    bool hasOwnChoice = false;
    bool updating = false;
};

#endif
