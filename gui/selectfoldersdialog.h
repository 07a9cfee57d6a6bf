// SPDX-License-Identifier: GPL-3.0-or-later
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

// Second wizard step: which of the account's folders to download: mail, and the contacts,
// calendar and tasks folders the wizard offers, each class with its own icon.
//
// The folders are shown as a tree under their parents, each with a check box and, where known,
// two numbers: the items the folder holds in all, and how many of them are new (what its
// download would fetch). The server counts what is new from where the backup in the destination
// chosen last left off; what that backup already holds comes from its saved states, so a folder
// saved before shows its whole size beside its few new items. "All folders" ticks every box;
// unticking one switches to "Selected folders", and "Selected folders" brings back the last own
// choice. Next is enabled while at least one folder is chosen and hands on the chosen folders in
// list order. The choice is remembered per account for the next run; without a remembered choice
// every folder is chosen. Back (and Escape, and closing the window) rejects the dialog.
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

    // Shows the counts of new items (what each download would fetch), replacing any shown
    // before; for counts that arrive after the dialog.
    void setMessageCounts(const MessageCounts& counts);
    // The items each folder's backup already holds, where its download goes on from there.
    // Read by the dialog itself from the destination chosen last (the settings' mailbox
    // directory) for `account`; this replaces them.
    void setSavedCounts(const MessageCounts& saved);

signals:
    void foldersSelected(engine::FolderList selected_folders);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildTree();
    void readSavedCounts();
    void showCounts();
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
    MessageCounts savedCounts;
    std::vector<QTreeWidgetItem*> items; // one per folder, by index in `folders`
    bool allChosen = true;
    // The user's own choice under "Selected folders"; empty until there is one.
    std::set<std::size_t> ownChoice;
    bool hasOwnChoice = false;
    bool updating = false;
};

#endif
