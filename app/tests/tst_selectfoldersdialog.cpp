/*
 * Drives the folder selection dialog with real mouse and key events and checks what it hands on
 * through its foldersSelected signal. A typical test builds a dialog from a small folder list,
 * shows it, attaches a recorder, picks a radio button and some tree entries, and presses Next. The
 * recorder then holds one list for each hand-over, compared by folder id. The dialog has to be on
 * screen before entries are clicked, and the tree takes clicks only after "Selected folders" has
 * been chosen. Where a message box could open, an answerer is installed before the click, since
 * the box blocks until it is answered.
 */
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtTest>

#include <string>
#include <vector>

#include "metaobjecttable.h"
#include "modalanswerer.h"
#include "selectfoldersdialog.h"

using eas::foldersync::folder;
using eas::foldersync::folder_list;

namespace {

// Builds a folder directly below parent "0". Tests that do not care about the type leave it at the
// default.
folder makeFolder(const std::string& id, const std::string& name, int type = 12) {
    return folder(id).set_parent_id("0").set_display_name(name).set_type(type);
}

// The ids are the row numbers plus one, so clicking row 2 should hand on id "3". The expected id
// lists below rely on this.
folder_list sampleFolders() {
    return {makeFolder("1", "Inbox", 2), makeFolder("2", "Drafts", 3), makeFolder("3", "Sent", 5),
            makeFolder("4", "Archive")};
}

// Reduces a list to its ids in order, so that one comparison checks content, order and length
// together.
std::vector<std::string> idsOf(const folder_list& folders) {
    std::vector<std::string> ids;
    for (const folder& f : folders)
        ids.push_back(f.server_id);
    return ids;
}

// Records every list the dialog hands on.
struct Emitted {
    // The lambda keeps `this`, and the connection names no receiver that would end it. The
    // recorder must therefore stay where it was constructed, and the dialog must not emit after it
    // is gone. Tests declare it after the dialog in the same function.
    explicit Emitted(SelectFoldersDialog& dialog) {
        QObject::connect(&dialog, &SelectFoldersDialog::foldersSelected,
                         [this](const folder_list& folders) { lists.push_back(folders); });
    }
    std::vector<folder_list> lists;
};

// Never returns null: a missing child ends the whole test program through qFatal, naming the
// widget, so callers use the result without a check.
template <class T> T* child(QWidget& dialog, const char* name) {
    T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
    if (widget == nullptr)
        qFatal("no child %s", name);
    return widget;
}

// A radio button takes clicks on its indicator and label only, not on its whole width.
void clickRadio(QRadioButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    // The style knows where the indicator is drawn. Without a position, mouseClick would aim at
    // the middle of the widget, which can lie to the right of a short label in a button stretched
    // by its layout.
    const QRect indicator =
        button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// visualItemRect() is in viewport coordinates, so the click goes to the viewport and not to the
// tree itself. The row must exist, because topLevelItem() returns null outside the range.
void clickEntry(QTreeWidget* tree, int row) {
    QTreeWidgetItem* item = tree->topLevelItem(row);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                      tree->visualItemRect(item).center());
}

} // namespace

// Holds no fields: every test function makes its own folders and dialog, so the functions do not
// depend on each other's order.
class TestSelectFoldersDialog : public QObject {
    Q_OBJECT

private slots:
    void metaObjectAsTabled();
    void formIsAsDesigned();
    void entriesShowTheNamesAsUtf8();
    void allFoldersEmitsEveryFolder_data();
    void allFoldersEmitsEveryFolder();
    void radioButtonsSwitchTheTree();
    void selectedFoldersKeepClickOrder();
    void clickingTwiceDeselects();
    void emptySelectionIsAnError_data();
    void emptySelectionIsAnError();
    void equalNamesStayApart();
    void nonAsciiNameMatchesItsEntry();
    void cancelAndEscapeReject_data();
    void cancelAndEscapeReject();
};

void TestSelectFoldersDialog::metaObjectAsTabled() {
    // The slots follow the on_<object>_<signal> pattern that Qt's connectSlotsByName() matches
    // against object names. Renaming a slot or a widget alone would break such a connection
    // without a compile error, which is why this test and the next pin both.
    QCOMPARE(ownMethods(SelectFoldersDialog::staticMetaObject),
             QStringList({"signal foldersSelected(eas::foldersync::folder_list) [selected_folders]",
                          "slot on_selectedFoldersRadioButton_clicked() []",
                          "slot on_allFoldersRadioButton_clicked() []",
                          "slot on_cancelButton_clicked() []", "slot on_nextButton_clicked() []"}));
}

// Compares the built form with its design: names, nesting, texts and initial states. The dialog is
// never shown here, so its size is the one the form sets, untouched by a window manager.
void TestSelectFoldersDialog::formIsAsDesigned() {
    SelectFoldersDialog dialog(sampleFolders());
    QCOMPARE(dialog.objectName(), QStringLiteral("SelectFoldersDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quillmere"));
    QCOMPARE(dialog.size(), QSize(450, 387));
    QVERIFY(!dialog.isModal());

    auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout());
    // Stops the function here if the cast failed, because the following lines dereference the
    // layout.
    QVERIFY(layout);
    QCOMPARE(layout->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(layout->count(), 3);
    QCOMPARE(layout->itemAt(0)->layout()->objectName(), QStringLiteral("headerHorizontalLayout_2"));
    QCOMPARE(layout->itemAt(1)->widget()->objectName(), QStringLiteral("centerFrame"));
    QCOMPARE(layout->itemAt(2)->layout()->objectName(),
             QStringLiteral("buttonsHorizontalLayout_2"));

    QLayout* header = layout->itemAt(0)->layout();
    QCOMPARE(header->itemAt(0)->widget()->objectName(), QStringLiteral("imageLabel_2"));
    QCOMPARE(header->itemAt(1)->widget()->objectName(), QStringLiteral("headerLabel_2"));
    auto* image = child<QLabel>(dialog, "imageLabel_2");
    QCOMPARE(image->pixmap().size(), QSize(64, 64));
    QCOMPARE(image->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    QCOMPARE(image->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    auto* headerLabel = child<QLabel>(dialog, "headerLabel_2");
    QCOMPARE(headerLabel->text(),
             QStringLiteral("Select the message folders you would like to download:"));
    QVERIFY(headerLabel->wordWrap());

    auto* frame = child<QFrame>(dialog, "centerFrame");
    QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
    QCOMPARE(frame->frameShadow(), QFrame::Raised);
    QCOMPARE(frame->layout()->objectName(), QStringLiteral("verticalLayout_2"));
    QCOMPARE(frame->layout()->itemAt(0)->widget()->objectName(),
             QStringLiteral("allFoldersRadioButton"));
    QCOMPARE(frame->layout()->itemAt(1)->widget()->objectName(),
             QStringLiteral("selectedFoldersRadioButton"));
    QCOMPARE(frame->layout()->itemAt(2)->widget()->objectName(), QStringLiteral("folderTree"));

    auto* all = child<QRadioButton>(dialog, "allFoldersRadioButton");
    auto* selected = child<QRadioButton>(dialog, "selectedFoldersRadioButton");
    QCOMPARE(all->text(), QStringLiteral("All folders"));
    QCOMPARE(selected->text(), QStringLiteral("Selected folders"));
    QCOMPARE(all->parentWidget(), frame);
    QCOMPARE(selected->parentWidget(), frame);
    // The initial state has to be consistent: "All folders" is checked, and so the tree further
    // down starts disabled.
    QVERIFY(all->isChecked());
    QVERIFY(!selected->isChecked());

    auto* tree = child<QTreeWidget>(dialog, "folderTree");
    QCOMPARE(tree->parentWidget(), frame);
    QCOMPARE(tree->columnCount(), 1);
    QVERIFY(tree->isHeaderHidden());
    QCOMPARE(tree->minimumSize(), QSize(0, 200));
    // This mode makes a plain click toggle an entry and leave the others alone. The click order
    // and deselection tests depend on it.
    QCOMPARE(tree->selectionMode(), QAbstractItemView::MultiSelection);
    QVERIFY(!tree->isEnabled());
    // Sorting would move entries away from their list position, and the tests take row i to be
    // folder i.
    QVERIFY(!tree->isSortingEnabled());

    QLayout* buttons = layout->itemAt(2)->layout();
    QCOMPARE(buttons->count(), 3);
    QSpacerItem* spacer = buttons->itemAt(0)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(40, 20));
    // The expanding spacer comes first in the row and pushes both buttons to the right edge.
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(buttons->itemAt(1)->widget()->objectName(), QStringLiteral("cancelButton"));
    QCOMPARE(buttons->itemAt(2)->widget()->objectName(), QStringLiteral("nextButton"));
    auto* cancel = child<QPushButton>(dialog, "cancelButton");
    auto* next = child<QPushButton>(dialog, "nextButton");
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(next->text(), QStringLiteral("Next >"));
    QVERIFY(next->isDefault());
    QVERIFY(!cancel->isDefault());
}

void TestSelectFoldersDialog::entriesShowTheNamesAsUtf8() {
    folder_list folders = sampleFolders();
    // The literal is split because a hex escape takes in every hex digit that follows. Written in
    // one piece, the "be" of "ber" would become part of the \xbc escape.
    folders.push_back(makeFolder("5",
                                 "Re\xc3\xa7u \xc3\xbc"
                                 "ber",
                                 1));
    folders.push_back(makeFolder("6", "Calendar", 8)); // every folder of the list is shown
    folders.push_back(makeFolder("7", "\xe4\xb8\x8b\xe6\x9b\xb8\xe3\x81\x8d", 3));
    folders.push_back(makeFolder("8", "bad \xff byte", 1)); // not UTF-8
    SelectFoldersDialog dialog(folders);
    auto* tree = child<QTreeWidget>(dialog, "folderTree");

    QCOMPARE(tree->topLevelItemCount(), int(folders.size()));
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        // The expected text is made with fromUtf8() as well, so this shows only that each row
        // matches its folder. The three literals after the loop pin the decoded text itself.
        QCOMPARE(item->text(0), QString::fromUtf8(folders[i].display_name.c_str()));
        QCOMPARE(item->childCount(), 0);
        QVERIFY(item->icon(0).isNull());
        // No check state means that no check box is drawn: folders are chosen by selecting the
        // row.
        QVERIFY(!item->data(0, Qt::CheckStateRole).isValid());
    }
    QCOMPARE(tree->topLevelItem(4)->text(0), QStringLiteral(u"Reçu über"));
    QCOMPARE(tree->topLevelItem(6)->text(0), QStringLiteral(u"\u4e0b\u66f8\u304d"));
    // The byte 0xff cannot occur in UTF-8, so decoding puts the replacement character U+FFFD in
    // its place and keeps the rest of the name.
    QCOMPARE(tree->topLevelItem(7)->text(0), QStringLiteral(u"bad \ufffd byte"));
}

void TestSelectFoldersDialog::allFoldersEmitsEveryFolder_data() {
    QTest::addColumn<bool>("emptyList");
    QTest::addColumn<bool>("selectFirst");
    QTest::newRow("folders, nothing selected") << false << false;
    QTest::newRow("selection made, then all folders again") << false << true;
    // With "All folders" an empty list is handed on as it is. The same list under "Selected
    // folders" is an error, see emptySelectionIsAnError().
    QTest::newRow("empty list") << true << false;
}

void TestSelectFoldersDialog::allFoldersEmitsEveryFolder() {
    QFETCH(bool, emptyList);
    QFETCH(bool, selectFirst);
    const folder_list folders = emptyList ? folder_list() : sampleFolders();
    SelectFoldersDialog dialog(folders);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    QSignalSpy rejected(&dialog, &QDialog::rejected);

    // Leaves row 1 selected and then goes back to "All folders". Next must ignore that leftover
    // selection and still hand on ids 1 to 4.
    if (selectFirst) {
        clickRadio(child<QRadioButton>(dialog, "selectedFoldersRadioButton"));
        clickEntry(child<QTreeWidget>(dialog, "folderTree"), 1);
        clickRadio(child<QRadioButton>(dialog, "allFoldersRadioButton"));
    }
    // No box is expected here. If one opened, the answerer would close it and count it, so the
    // test would fail at the next check instead of hanging inside mouseClick.
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(idsOf(emitted.lists[0]), idsOf(folders));
    // The empty row has no first element to look at.
    if (!folders.empty())
        QCOMPARE(emitted.lists[0][0].display_name, folders[0].display_name);
    QVERIFY(dialog.isVisible()); // the controller decides what happens to the dialog
    QCOMPARE(rejected.count(), 0);
}

void TestSelectFoldersDialog::radioButtonsSwitchTheTree() {
    SelectFoldersDialog dialog(sampleFolders());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* tree = child<QTreeWidget>(dialog, "folderTree");
    auto* all = child<QRadioButton>(dialog, "allFoldersRadioButton");
    auto* selected = child<QRadioButton>(dialog, "selectedFoldersRadioButton");

    clickRadio(selected);
    QVERIFY(tree->isEnabled());
    // Nothing unchecks this button directly: radio buttons with the same parent exclude each
    // other.
    QVERIFY(!all->isChecked());
    clickEntry(tree, 2);
    clickRadio(all);
    QVERIFY(!tree->isEnabled());
    QVERIFY(!selected->isChecked());
    QCOMPARE(tree->selectedItems().size(), 1); // switching keeps the selection
    clickRadio(selected);
    QVERIFY(tree->isEnabled());
    // value(0) yields a null pointer for an empty selection, so a lost selection shows as a failed
    // comparison and not as an access out of range.
    QCOMPARE(tree->selectedItems().value(0), tree->topLevelItem(2));
}

void TestSelectFoldersDialog::selectedFoldersKeepClickOrder() {
    SelectFoldersDialog dialog(sampleFolders());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    auto* tree = child<QTreeWidget>(dialog, "folderTree");

    clickRadio(child<QRadioButton>(dialog, "selectedFoldersRadioButton"));
    clickEntry(tree, 2); // a plain click adds to the selection, no modifier needed
    clickEntry(tree, 0);
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(emitted.lists.size(), std::size_t(1));
    // Rows 2 and 0 were clicked in that order, giving "3" before "1". Handing the folders on in
    // list order would give "1", "3".
    QCOMPARE(idsOf(emitted.lists[0]), (std::vector<std::string>{"3", "1"}));
    // The complete folder must come out, with parent and type as they went in, and not just its id
    // or name.
    const folder& sent = emitted.lists[0][0];
    QCOMPARE(sent.display_name, std::string("Sent"));
    QCOMPARE(sent.parent_id, std::string("0"));
    QCOMPARE(sent.type, 5);
}

void TestSelectFoldersDialog::clickingTwiceDeselects() {
    SelectFoldersDialog dialog(sampleFolders());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    auto* tree = child<QTreeWidget>(dialog, "folderTree");

    clickRadio(child<QRadioButton>(dialog, "selectedFoldersRadioButton"));
    // Rows 1, 3 and 1 again: the second click on row 1 takes it out, so that only row 3 with id
    // "4" is left.
    clickEntry(tree, 1);
    clickEntry(tree, 3);
    clickEntry(tree, 1);
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(idsOf(emitted.lists[0]), (std::vector<std::string>{"4"}));
}

// Three ways to reach Next with nothing selected: no click at all, a selection taken back, and a
// tree without entries.
void TestSelectFoldersDialog::emptySelectionIsAnError_data() {
    QTest::addColumn<bool>("emptyList");
    QTest::addColumn<bool>("selectAndUnselect");
    QTest::newRow("nothing clicked") << false << false;
    QTest::newRow("entry clicked twice") << false << true;
    QTest::newRow("empty list") << true << false;
}

void TestSelectFoldersDialog::emptySelectionIsAnError() {
    QFETCH(bool, emptyList);
    QFETCH(bool, selectAndUnselect);
    SelectFoldersDialog dialog(emptyList ? folder_list() : sampleFolders());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    auto* tree = child<QTreeWidget>(dialog, "folderTree");

    clickRadio(child<QRadioButton>(dialog, "selectedFoldersRadioButton"));
    if (selectAndUnselect) {
        clickEntry(tree, 0);
        clickEntry(tree, 0);
    }
    // Filled inside the handler, while the box exists. The checks run after mouseClick has
    // returned, when the box has already been answered.
    MessageBoxSeen seen;
    ModalAnswerer answerer([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        seen = MessageBoxSeen::of(box);
        box->button(QMessageBox::Ok)->click();
    });
    // Opens the message box and does not return until it is answered, so the answerer has to be in
    // place before this line.
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Error"));
    QCOMPARE(seen.text, QStringLiteral("You must select at least one folder to download"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.parent, &dialog);
    // After the error the user is where they were: nothing was handed on, the dialog is still
    // open, and the tree can be used to correct the choice.
    QVERIFY(emitted.lists.empty());
    QVERIFY(dialog.isVisible());
    QVERIFY(tree->isEnabled());
    QVERIFY(child<QRadioButton>(dialog, "selectedFoldersRadioButton")->isChecked());
}

// Two folders named "Notes" differ only in their ids. Looking the folder up by its displayed name
// would find "11" for both rows; the entry clicked must decide.
void TestSelectFoldersDialog::equalNamesStayApart() {
    const folder_list folders = {makeFolder("10", "Inbox", 2), makeFolder("11", "Notes"),
                                 makeFolder("12", "Notes")};
    SelectFoldersDialog dialog(folders);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    auto* tree = child<QTreeWidget>(dialog, "folderTree");

    clickRadio(child<QRadioButton>(dialog, "selectedFoldersRadioButton"));
    clickEntry(tree, 2);
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);
    // The dialog stays open after Next and keeps its selection, so this click adds row 1 to row 2.
    // The second hand-over is therefore "12", "11", in click order.
    clickEntry(tree, 1);
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(emitted.lists.size(), std::size_t(2));
    QCOMPARE(idsOf(emitted.lists[0]), (std::vector<std::string>{"12"}));
    QCOMPARE(idsOf(emitted.lists[1]), (std::vector<std::string>{"12", "11"}));
}

void TestSelectFoldersDialog::nonAsciiNameMatchesItsEntry() {
    const folder_list folders = {makeFolder("1", "Inbox", 2), makeFolder("2", "\xc3\x89t\xc3\xa9")};
    SelectFoldersDialog dialog(folders);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    auto* tree = child<QTreeWidget>(dialog, "folderTree");
    QCOMPARE(tree->topLevelItem(1)->text(0), QStringLiteral(u"Été"));

    clickRadio(child<QRadioButton>(dialog, "selectedFoldersRadioButton"));
    clickEntry(tree, 1);
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(emitted.lists[0].size(), std::size_t(1));
    // The name goes to the tree as decoded text, but the folder handed on must still carry the
    // original UTF-8 bytes.
    QCOMPARE(emitted.lists[0][0].display_name, std::string("\xc3\x89t\xc3\xa9"));
}

void TestSelectFoldersDialog::cancelAndEscapeReject_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Escape key") << true;
}

void TestSelectFoldersDialog::cancelAndEscapeReject() {
    QFETCH(bool, escape);
    SelectFoldersDialog dialog(sampleFolders());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    QSignalSpy rejected(&dialog, &QDialog::rejected);

    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);

    // Both ways out must emit rejected() exactly once, hide the dialog and hand on no list.
    QCOMPARE(rejected.count(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    QVERIFY(emitted.lists.empty());
}

QTEST_MAIN(TestSelectFoldersDialog)
#include "tst_selectfoldersdialog.moc"
