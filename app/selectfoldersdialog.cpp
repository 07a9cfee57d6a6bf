/*
 * Shows the folder records as a flat list and emits the chosen ones through foldersSelected().
 * setupUi() connects the on_..._clicked() slots by their names, so renaming a widget or a slot
 * breaks the link without a compile error. The two radio buttons switch the tree on and off; Next
 * then emits either the whole list or the records behind the selected entries, and does not close
 * the dialog itself.
 */
#include "selectfoldersdialog.h"
#include "ui_selectfoldersdialog.h"

#include "imageresources.h"

#include <QList>
#include <QMessageBox>
#include <QTreeWidgetItem>

SelectFoldersDialog::SelectFoldersDialog(eas::foldersync::folder_list folders, QWidget* parent)
    : QDialog(parent), ui(new Ui::SelectFoldersDialog), folders(std::move(folders)) {
    ensureImageResources();
    ui->setupUi(this);

    // setChecked() does not emit clicked(), so the tree has to be disabled by hand to match.
    ui->allFoldersRadioButton->setChecked(true);
    ui->folderTree->setEnabled(false);
    ui->folderTree->setColumnCount(1);

    // Names arrive as the protocol's UTF-8 bytes.
    QList<QTreeWidgetItem*> items;
    // The parameter of the same name has been moved from, hence this->folders.
    for (std::size_t i = 0; i < this->folders.size(); ++i) {
        const std::string& name = this->folders[i].display_name;
        auto* item = new QTreeWidgetItem(
            QStringList(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
        items.append(item);
    }
    ui->folderTree->insertTopLevelItems(0, items);
}

SelectFoldersDialog::~SelectFoldersDialog() {
    delete ui;
}

void SelectFoldersDialog::on_selectedFoldersRadioButton_clicked() {
    ui->folderTree->setEnabled(true);
}

void SelectFoldersDialog::on_allFoldersRadioButton_clicked() {
    ui->folderTree->setEnabled(false);
}

void SelectFoldersDialog::on_cancelButton_clicked() {
    reject();
}

void SelectFoldersDialog::on_nextButton_clicked() {
    if (ui->allFoldersRadioButton->isChecked()) {
        emit foldersSelected(folders);
        return;
    }

    // selectedItems() keeps the order in which the entries were selected.
    const QList<QTreeWidgetItem*> selected = ui->folderTree->selectedItems();
    if (selected.isEmpty()) {
        QMessageBox::critical(this, tr("Error"),
                              tr("You must select at least one folder to download"),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    eas::foldersync::folder_list result;
    for (const QTreeWidgetItem* item : selected) {
        bool ok = false;
        const qulonglong index = item->data(0, Qt::UserRole).toULongLong(&ok);
        // An entry without a valid index is skipped rather than read past the end of the list.
        if (ok && index < folders.size())
            result.push_back(folders[index]);
    }
    emit foldersSelected(result);
}
