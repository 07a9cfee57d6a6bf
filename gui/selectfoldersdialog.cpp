// SPDX-License-Identifier: GPL-3.0-or-later
#include "selectfoldersdialog.h"
#include "ui_selectfoldersdialog.h"

#include "destination.h"
#include "displaytext.h"
#include "imageresources.h"
#include "settingskeys.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QSettings>
#include <QShowEvent>
#include <QStringList>
#include <QTreeWidgetItem>

#include <algorithm>
#include <climits>
#include <cstdint>

using namespace engine;

namespace {

// Shows the account's folders as a tree of check boxes with counts, and hands on the chosen ones
// when Next is clicked. The constructor loads the saved counts, builds the tree, restores the
// remembered choice, and connects the signals last. Folders are known throughout by their index in
// the list: the entries and the sets of chosen folders both use it. While allChosen is set the
// whole list counts as chosen, otherwise the ticks decide. Changes to ticks, mode or counts end in
// updateChoice(), and the updating flag keeps the dialog's own edits from being handled as the
// user's in folderTicked().
QString utf8(const std::string& bytes) {
    // Names arrive as the protocol's UTF-8 bytes, and are shown with their controls replaced.
    return displayTextFromUtf8(bytes);
}

// The count 1 has its own string; other counts, 0 included, take the plural with the number
// written for the user's locale, so 1234 gives "1,234 messages" in an English one.
QString messagesText(long long count) {
    return count == 1 ? QCoreApplication::translate("SelectFoldersDialog", "1 message")
                      : QCoreApplication::translate("SelectFoldersDialog", "%1 messages")
                            .arg(QLocale().toString(count));
}

// Takes the place of messagesText() as soon as one chosen folder is not a mail folder.
QString itemsText(long long count) {
    return count == 1 ? QCoreApplication::translate("SelectFoldersDialog", "1 item")
                      : QCoreApplication::translate("SelectFoldersDialog", "%1 items")
                            .arg(QLocale().toString(count));
}

// Settings keys of the remembered choice: one group per account, like the resume keys.
QString choiceKey(const QString& account, const char* key) {
    // The slash makes the account a QSettings group, so two accounts keep separate choices. An
    // empty account uses the bare key.
    const QString name = QString::fromLatin1(key);
    return account.isEmpty() ? name : account + QLatin1Char('/') + name;
}

} // namespace

// Without an account, readSavedCounts() stops early and the choice is kept under the bare keys.
// Counts can still come later through setMessageCounts().
SelectFoldersDialog::SelectFoldersDialog(engine::FolderList folders, QWidget* parent)
    : SelectFoldersDialog(std::move(folders), QString(), MessageCounts(), parent) {}

SelectFoldersDialog::SelectFoldersDialog(engine::FolderList folders, const QString& account,
                                         const MessageCounts& counts, QWidget* parent)
    : QDialog(parent), ui(new Ui::SelectFoldersDialog), folders(std::move(folders)),
      account(account), counts(counts) {
    ui->setupUi(this);
    ui->logoLabel->setPixmap(headerLogo(devicePixelRatioF()));
    ui->folderTree->header()->setStretchLastSection(false);
    ui->folderTree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column : {1, 2}) {
        ui->folderTree->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        ui->folderTree->headerItem()->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    }

    // The order matters: buildTree() ends by showing the saved counts, and restoreChoice() needs
    // the tree's entries to set their ticks.
    readSavedCounts();
    buildTree();
    restoreChoice();

    connect(ui->folderTree, &QTreeWidget::itemChanged, this, &SelectFoldersDialog::folderTicked);
    // The clicked signal does not fire for setChecked(), so showAll() and showSelection() can
    // switch the radio buttons without coming back into these slots.
    connect(ui->allFoldersRadioButton, &QRadioButton::clicked, this,
            &SelectFoldersDialog::allFoldersClicked);
    connect(ui->selectedFoldersRadioButton, &QRadioButton::clicked, this,
            &SelectFoldersDialog::selectedFoldersClicked);
    connect(ui->backButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->nextButton, &QPushButton::clicked, this, &SelectFoldersDialog::nextClicked);

    if (allChosen)
        ui->allFoldersRadioButton->setFocus();
    else
        ui->selectedFoldersRadioButton->setFocus();
}

SelectFoldersDialog::~SelectFoldersDialog() {
    // This frees the struct of widget pointers; the widgets are children of the dialog and are
    // destroyed with it.
    delete ui;
}

void SelectFoldersDialog::showEvent(QShowEvent* event) {
    // The screen, and with it the pixel ratio, is known once the window is shown.
    ui->logoLabel->setPixmap(headerLogo(devicePixelRatioF()));
    QDialog::showEvent(event);
}

// Every folder goes under its parent when the parent is in the list; otherwise (top level,
// parent not a mail folder, or a parent chain that loops) it stays at the top.
void SelectFoldersDialog::buildTree() {
    std::map<std::string, std::size_t> byId;
    // Since emplace() keeps an existing entry, the first folder wins when two share a server id,
    // and children attach to that one.
    for (std::size_t i = 0; i < folders.size(); ++i)
        byId.emplace(folders[i].server_id, i);

    // The value folders.size() is no valid index and means "no parent"; the loops below test for
    // it with a less-than comparison.
    std::vector<std::size_t> parentOf(folders.size(), folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto found = byId.find(folders[i].parent_id);
        if (found == byId.end() || found->second == i)
            continue;
        // Walk up from the candidate parent; reaching this folder again would make a loop.
        bool loops = false;
        // The walk follows the links accepted so far. If folder 0 names 1 as its parent and 1
        // names 0, folder 0 is linked under 1 first; for folder 1 the walk then goes 0, 1, meets
        // itself, and 1 stays at the top.
        for (std::size_t up = found->second, steps = 0; up < folders.size();
             up = parentOf[up], ++steps) {
            // The step limit ends the walk even if it should never meet this folder, as no chain
            // without a loop is longer than the list.
            if (up == i || steps > folders.size()) {
                loops = true;
                break;
            }
        }
        if (!loops)
            parentOf[i] = found->second;
    }

    items.assign(folders.size(), nullptr);
    // Parents first, so that every child finds its parent's entry; list order among siblings.
    std::vector<bool> placed(folders.size(), false);
    // Passes repeat until one places nothing. With a child at 0 and its parent at 1, the first
    // pass places 1, the second places 0 and the third ends the loop. No folder is left out,
    // because the links hold no loops.
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            if (placed[i])
                continue;
            const std::size_t parent = parentOf[i];
            if (parent < folders.size() && !placed[parent])
                continue;
            // The item's constructor inserts it under the parent entry or the tree, which then
            // owns it; the pointers kept in items own nothing.
            auto* item = parent < folders.size() ? new QTreeWidgetItem(items[parent])
                                                 : new QTreeWidgetItem(ui->folderTree);
            item->setText(0, utf8(folders[i].display_name));
            item->setIcon(0, folderIcon(folders[i].type));
            item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
            // Without the auto-tristate flag, ticking a parent leaves its children as they are, so
            // a folder can be chosen without its subfolders.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            item->setCheckState(0, Qt::Checked);
            item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
            items[i] = item;
            placed[i] = true;
            progress = true;
        }
    }
    ui->folderTree->expandAll();
    // With at least one folder there is a top-level entry too, since a list without parent loops
    // has a root.
    if (!items.empty())
        ui->folderTree->setCurrentItem(ui->folderTree->topLevelItem(0));
    showCounts();
}

void SelectFoldersDialog::setMessageCounts(const MessageCounts& newCounts) {
    counts = newCounts;
    showCounts();
}

void SelectFoldersDialog::setSavedCounts(const MessageCounts& saved) {
    savedCounts = saved;
    showCounts();
}

void SelectFoldersDialog::readSavedCounts() {
    // The destination the wizard counts against: the one chosen last. A folder's backup there
    // goes on from its saved key while its mailbox is in place; the server's count is then
    // what is new since, and the state says what the mailbox already holds.
    savedCounts.clear();
    const QString directory = QSettings().value(QLatin1String(kMailboxDirectoryKey)).toString();
    if (directory.isEmpty() || account.isEmpty())
        return;
    const std::string user = account.toStdString();
    for (const Destination::StateFile& file : Destination::readStateFiles(directory)) {
        const MailboxState& state = file.state;
        // A state counts when it was read properly, belongs to this account, has a key to go on
        // from, holds messages, and its mailbox file still exists. Otherwise the folder is treated
        // as having nothing saved.
        if (file.read != MailboxState::Read::Ok || state.user != user || state.syncKey.empty() ||
            state.syncKey == "0" || state.messages <= 0 ||
            !QFileInfo(directory + QLatin1Char('/') + state.mailboxFile).isFile())
            continue;
        int& saved = savedCounts[state.folderId];
        // Two states for the same folder give the larger count, not the sum. The 64-bit number is
        // capped before the cast, which could otherwise change its value.
        saved = std::max(saved, int(std::min<std::int64_t>(state.messages, INT_MAX)));
    }
}

void SelectFoldersDialog::showCounts() {
    // Setting a text emits itemChanged, so the flag is raised meanwhile. The earlier value is put
    // back rather than false, so a call made inside another guarded section does not end that
    // guard.
    const bool wasUpdating = updating;
    updating = true;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto found = counts.find(folders[i].server_id);
        // A negative count means unknown, just like a missing entry, and leaves both columns
        // blank; 0 is a known count and is shown.
        const bool known = found != counts.end() && found->second >= 0;
        const auto saved = savedCounts.find(folders[i].server_id);
        const long long before = saved != savedCounts.end() ? saved->second : 0;
        // The server's number covers the new items alone, so what is saved is added: 1200 saved
        // and 34 new show 1,234 and 34.
        items[i]->setText(1, known ? QLocale().toString(before + found->second) : QString());
        items[i]->setText(2, known ? QLocale().toString(found->second) : QString());
    }
    updating = wasUpdating;
    updateChoice();
}

void SelectFoldersDialog::restoreChoice() {
    QSettings settings;
    const QVariant all = settings.value(choiceKey(account, kFolderChoiceAllKey));
    // On a first run there is no stored value, and all folders are chosen.
    if (!all.isValid() || all.toBool()) {
        showAll();
        return;
    }
    const QStringList ids = settings.value(choiceKey(account, kFolderChoiceIdsKey)).toStringList();
    std::set<std::size_t> chosen;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Stored ids that are no longer in the list drop out, and folders added since stay
        // unticked. If none match, the selection is empty and Next is disabled.
        if (ids.contains(QString::fromStdString(folders[i].server_id)))
            chosen.insert(i);
    }
    ownChoice = chosen;
    hasOwnChoice = true;
    showSelection(chosen);
}

void SelectFoldersDialog::saveChoice(const std::set<std::size_t>& chosen) const {
    QStringList ids;
    for (std::size_t i : chosen)
        ids << QString::fromStdString(folders[i].server_id);
    QSettings settings;
    // In the "all" mode the ids are written too, but restoreChoice() checks this flag first, so
    // folders that appear later are included.
    settings.setValue(choiceKey(account, kFolderChoiceAllKey), allChosen);
    settings.setValue(choiceKey(account, kFolderChoiceIdsKey), ids);
}

void SelectFoldersDialog::showAll() {
    allChosen = true;
    ui->allFoldersRadioButton->setChecked(true);
    setTicks(everyFolder());
    updateChoice();
}

void SelectFoldersDialog::showSelection(const std::set<std::size_t>& chosen) {
    allChosen = false;
    ui->selectedFoldersRadioButton->setChecked(true);
    setTicks(chosen);
    updateChoice();
}

void SelectFoldersDialog::setTicks(const std::set<std::size_t>& ticked) {
    const bool wasUpdating = updating;
    updating = true;
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i]->setCheckState(0, ticked.count(i) != 0 ? Qt::Checked : Qt::Unchecked);
    updating = wasUpdating;
}

std::set<std::size_t> SelectFoldersDialog::tickedFolders() const {
    std::set<std::size_t> ticked;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i]->checkState(0) == Qt::Checked)
            ticked.insert(i);
    }
    return ticked;
}

std::set<std::size_t> SelectFoldersDialog::everyFolder() const {
    std::set<std::size_t> all;
    for (std::size_t i = 0; i < folders.size(); ++i)
        all.insert(i);
    return all;
}

void SelectFoldersDialog::folderTicked(QTreeWidgetItem*, int column) {
    // Columns 1 and 2 hold counts, so a change there says nothing about the choice.
    if (updating || column != 0)
        return;
    const std::set<std::size_t> ticked = tickedFolders();
    // Unticking one of five folders leaves four, which differs from the list's size and switches
    // the mode. Ticking the fifth again does not switch back.
    if (allChosen && ticked.size() != folders.size()) {
        allChosen = false;
        ui->selectedFoldersRadioButton->setChecked(true);
    }
    if (!allChosen) {
        ownChoice = ticked;
        hasOwnChoice = true;
    }
    updateChoice();
}

void SelectFoldersDialog::allFoldersClicked() {
    if (!allChosen)
        showAll();
}

void SelectFoldersDialog::selectedFoldersClicked() {
    // Before there is an own choice, the switch starts from all folders ticked. hasOwnChoice is
    // needed because an own choice may itself be empty.
    if (allChosen)
        showSelection(hasOwnChoice ? ownChoice : everyFolder());
}

void SelectFoldersDialog::nextClicked() {
    if (!ui->nextButton->isEnabled())
        return;
    const std::set<std::size_t> chosen = allChosen ? everyFolder() : tickedFolders();
    if (chosen.empty())
        return;
    saveChoice(chosen);
    engine::FolderList result;
    // A std::set runs in ascending index order, so the result keeps the order of the list, not the
    // order of ticking.
    for (std::size_t i : chosen)
        result.push_back(folders[i]);
    emit foldersSelected(result);
}

void SelectFoldersDialog::updateChoice() {
    const std::set<std::size_t> chosen = allChosen ? everyFolder() : tickedFolders();
    ui->nextButton->setEnabled(!chosen.empty());

    long long total = 0;
    long long fresh = 0;
    bool everyCountKnown = true;
    bool mailOnly = true;
    for (std::size_t i : chosen) {
        mailOnly = mailOnly && itemClassOf(folders[i].type) == MailClass;
        const auto found = counts.find(folders[i].server_id);
        // One chosen folder with an unknown count drops the sum from the text, as a partial total
        // would look complete.
        if (found == counts.end() || found->second < 0) {
            everyCountKnown = false;
            continue;
        }
        const auto saved = savedCounts.find(folders[i].server_id);
        fresh += found->second;
        total += found->second + (saved != savedCounts.end() ? saved->second : 0);
    }
    QString text;
    if (folders.empty()) {
        text = tr("This account has no mail folders to download.");
    } else if (chosen.empty()) {
        text = tr("No folder is selected. Tick at least one folder to go on.");
    } else if (allChosen) {
        text = folders.size() == 1
                   ? tr("The only folder will be downloaded.")
                   : tr("All %1 folders will be downloaded.")
                         .arg(QLocale().toString(static_cast<qulonglong>(folders.size())));
    } else {
        text = tr("%1 of %2 folders selected.")
                   .arg(QLocale().toString(static_cast<qulonglong>(chosen.size())),
                        QLocale().toString(static_cast<qulonglong>(folders.size())));
    }
    if (!chosen.empty() && everyCountKnown) {
        const QString all = mailOnly ? messagesText(total) : itemsText(total);
        // With 5 new beside 100 saved in one folder and 3 new in another, fresh is 8 and total
        // 108, giving "In all: 108 messages, 8 new." When nothing was saved the two are equal and
        // the second number is left out.
        text += QLatin1Char(' ') +
                (fresh == total ? tr("In all: %1.").arg(all)
                                : tr("In all: %1, %2 new.").arg(all, QLocale().toString(fresh)));
    }
    ui->choiceLabel->setText(text);
}
