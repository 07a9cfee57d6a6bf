// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>

#include <string>
#include <vector>

#include "applicationidentity.h"
#include "destination.h"
#include "imageresources.h"
#include "mailboxstate.h"
#include "selectfoldersdialog.h"
#include "settingskeys.h"
#include "testing/leavingapage.h"
#include "testing/modalanswerer.h"

using namespace engine;

using eas::foldersync::folder;
using eas::foldersync::folder_list;

namespace {

// The defaults describe a mail folder made by the user at the top level: type 12, with parent "0".
// The setters are chained, so a folder is built in one expression.
folder makeFolder(const std::string& id, const std::string& name, int type = 12,
                  const std::string& parent = "0") {
    return folder(id).set_parent_id(parent).set_display_name(name).set_type(type);
}

// Inbox with a subfolder, Drafts, Sent Items, and a user folder with a subfolder of the same
// name as Inbox's.
folder_list sampleFolders() {
    // The two subfolders stand last in the list, while the tree shows each under its parent. This
    // makes list order differ from reading order, and puts Archive at index 4.
    return {makeFolder("1", "Inbox", 2),          makeFolder("2", "Drafts", 3),
            makeFolder("3", "Sent Items", 5),     makeFolder("4", "Projects"),
            makeFolder("10", "Archive", 12, "1"), makeFolder("11", "Archive (Projects)", 12, "4")};
}

// Keeps the order of the list, so comparing ids checks both which folders were handed on and in
// what order.
std::vector<std::string> idsOf(const folder_list& folders) {
    std::vector<std::string> ids;
    for (const folder& f : folders)
        ids.push_back(f.server_id);
    return ids;
}

// Records what the dialog hands on when the user goes on. The connection captures this object's
// address, so it must stay where it is and outlive every emission. The tests declare it after the
// dialog.
struct Emitted {
    explicit Emitted(SelectFoldersDialog& dialog) {
        QObject::connect(&dialog, &SelectFoldersDialog::foldersSelected,
                         [this](const folder_list& folders) { lists.push_back(folders); });
    }
    // One entry per emission, each a copy, so the size tells how often Next got through.
    std::vector<folder_list> lists;
};

// The page as the user meets it.
struct Page {
    explicit Page(SelectFoldersDialog& dialog)
        : dialog(dialog), all(find<QRadioButton>("allFoldersRadioButton")),
          selected(find<QRadioButton>("selectedFoldersRadioButton")),
          tree(find<QTreeWidget>("folderTree")), choice(find<QLabel>("choiceLabel")),
          header(find<QLabel>("headerLabel")), back(find<QPushButton>("backButton")),
          next(find<QPushButton>("nextButton")) {}

    // A missing child ends the whole test program with its name, so the tests can use the pointers
    // without checking them.
    template <class T> T* find(const char* name) {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        if (widget == nullptr)
            qFatal("no child %s", name);
        return widget;
    }

    // Every entry in reading order, indented two blanks per level: "name|count|ticked".
    QStringList outline() const {
        QStringList lines;
        // The iterator visits a parent before its children, whether or not the parent is expanded.
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            // The depth is the number of ancestors: none for Inbox, one for Archive, which is then
            // indented by two blanks.
            int depth = 0;
            for (QTreeWidgetItem* up = (*it)->parent(); up; up = up->parent())
                ++depth;
            // An Archive with five items reads "  Archive|5|x". Any state other than fully checked
            // is written as "-". The third column, "New", is left out, so tests that need it read
            // it themselves.
            lines << QString(depth * 2, u' ') + (*it)->text(0) + u'|' + (*it)->text(1) + u'|' +
                         ((*it)->checkState(0) == Qt::Checked ? u'x' : u'-');
        }
        return lines;
    }

    // Matches the name exactly as shown and returns the first hit in reading order, so a second
    // entry with the same name cannot be reached this way.
    QTreeWidgetItem* entry(const QString& name) const {
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if ((*it)->text(0) == name)
                return *it;
        qFatal("no entry %s", qPrintable(name));
        return nullptr;
    }

    // A click on the entry's check box, where the user would click.
    void clickBox(const QString& name) {
        // The position comes from the laid-out tree, so the dialog must be shown first and the
        // entry must be in view.
        QTreeWidgetItem* item = entry(name);
        QStyleOptionViewItem option;
        option.initFrom(tree->viewport());
        option.rect = tree->visualItemRect(item);
        // The item's rectangle spans all columns, but the check box belongs to the first. The
        // right edge is therefore pulled back to the end of column 0.
        option.rect.setRight(tree->header()->sectionViewportPosition(0) + tree->columnWidth(0));
        // The style places a check box only for an item that says it has one.
        option.features =
            QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        option.widget = tree;
        const QRect box =
            tree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, tree);
        // An item view takes mouse events on its viewport, and the rectangle above is in the
        // viewport's coordinates.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    }

    // A radio button takes clicks on its indicator and label only.
    static void clickRadio(QRadioButton* button) {
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect indicator =
            button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
        // Without a position the click would land in the middle of the widget, which can lie
        // beyond a short label when the layout stretches the button.
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, indicator.center());
    }

    // Must stay the first member: members are initialized in the order of declaration, and find()
    // uses this reference to set up the ones below.
    SelectFoldersDialog& dialog;
    QRadioButton* all;
    QRadioButton* selected;
    QTreeWidget* tree;
    QLabel* choice;
    QLabel* header;
    QPushButton* back;
    QPushButton* next;
};

// For tests that depend on keyboard focus, which needs an active window. Tests that only click
// wait for the window to be exposed instead. A failed QVERIFY here is recorded but leaves only
// this helper, not the test that called it.
void showActive(QDialog& dialog) {
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
}

} // namespace

// The tests build the dialog directly, act on it through Page and read the result from Emitted.
// What the dialog remembers between runs goes through QSettings, which is redirected to a
// temporary directory once and emptied before each test.
class TestSelectFoldersDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstRunOffersEveryFolderTicked();
    void foldersHangUnderTheirParents_data();
    void foldersHangUnderTheirParents();
    void countsShownWhereTheServerGaveThem();
    void savedFolderShowsItsTotalBesideWhatIsNew();
    void contactsCalendarAndTasksHaveTheirIconsAndAreTicked();
    void pageFitsSmallScreens();
    void untickingSwitchesToSelectedFolders();
    void shortcutsSwitchBetweenAllAndTheOwnChoice();
    void nothingTickedDisablesNext_data();
    void nothingTickedDisablesNext();
    void emptyAccountCannotGoOn();
    void choiceIsRememberedPerAccount();
    void backEscapeAndCloseReject_data();
    void backEscapeAndCloseReject();
    void keyboardAlone();
    void tabFollowsTheReadingOrder();
    void accessibleNamesAndBuddies();
    void equalNamesStayApart();
    void namesAreShownAsUtf8();

private:
    QTemporaryDir settingsDir;
};

void TestSelectFoldersDialog::initTestCase() {
    QVERIFY(settingsDir.isValid());
    // Must come before the first QSettings object, since the path has no effect on existing ones.
    // Both formats are redirected, so the user's own settings are left alone whichever is used.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    setApplicationIdentity();
    // Counts are compared with grouped digits, such as "1,234", which depend on the locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestSelectFoldersDialog::init() {
    // A choice remembered by one test or data row would otherwise change what the next one starts
    // with.
    QSettings().clear();
}

void TestSelectFoldersDialog::firstRunOffersEveryFolderTicked() {
    SelectFoldersDialog dialog(sampleFolders());
    Page page(dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quillmere"));
    QVERIFY(!dialog.isModal());
    // The "&" marks the mnemonic. The keyboard test relies on these letters: F for the tree, A and
    // S for the radio buttons, N for Next.
    QCOMPARE(page.header->text(),
             QStringLiteral("Select the &folders you would like to download:"));
    QCOMPARE(page.all->text(), QStringLiteral("&All folders"));
    QCOMPARE(page.selected->text(), QStringLiteral("&Selected folders"));
    QCOMPARE(page.back->text(), QStringLiteral("< &Back"));
    QCOMPARE(page.next->text(), QStringLiteral("&Next >"));
    QVERIFY(page.all->isChecked());
    QVERIFY(!page.selected->isChecked());
    QVERIFY(page.tree->isEnabled());
    QVERIFY(page.next->isEnabled());
    // As the default button, Next is what Return presses.
    QVERIFY(page.next->isDefault());
    QVERIFY(!page.back->isDefault());
    QCOMPARE(page.tree->headerItem()->text(0), QStringLiteral("Folder"));
    QCOMPARE(page.tree->headerItem()->text(1), QStringLiteral("Items"));
    QCOMPARE(page.tree->headerItem()->text(2), QStringLiteral("New"));
    QCOMPARE(page.choice->text(), QStringLiteral("All 6 folders will be downloaded."));
    // Nothing stands between the bars because no counts were given, which differs from a count of
    // 0.
    QCOMPARE(page.outline(), QStringList({"Inbox||x", "  Archive||x", "Drafts||x", "Sent Items||x",
                                          "Projects||x", "  Archive (Projects)||x"}));

    Emitted emitted(dialog);
    showActive(dialog);
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(idsOf(emitted.lists[0]), idsOf(sampleFolders()));
    // Index 4 is Archive in list order. Its parent and type must come through unchanged.
    const folder& archive = emitted.lists[0][4];
    QCOMPARE(archive.display_name, std::string("Archive"));
    QCOMPARE(archive.parent_id, std::string("1"));
    QCOMPARE(archive.type, 12);
    QVERIFY(dialog.isVisible()); // what follows is the wizard's business
}

void TestSelectFoldersDialog::foldersHangUnderTheirParents_data() {
    QTest::addColumn<folder_list>("folders");
    QTest::addColumn<QStringList>("outline");
    // The child is held back until its parent is known. At the top level, Inbox and Work keep
    // their order.
    QTest::newRow("child listed before its parent")
        << folder_list{makeFolder("20", "2024", 12, "2"), makeFolder("1", "Inbox", 2),
                       makeFolder("2", "Work")}
        << QStringList({"Inbox||x", "Work||x", "  2024||x"});
    QTest::newRow("three levels") << folder_list{makeFolder("1", "Inbox", 2),
                                                 makeFolder("2", "A", 12, "1"),
                                                 makeFolder("3", "B", 12, "2"),
                                                 makeFolder("4", "C", 12, "1")}
                                  << QStringList({"Inbox||x", "  A||x", "    B||x", "  C||x"});
    // The parent "6" is not in the list, so the folder moves to the top level and is not lost.
    QTest::newRow("parent that is no mail folder stays out")
        << folder_list{makeFolder("1", "Inbox", 2), makeFolder("7", "Old", 12, "6")}
        << QStringList({"Inbox||x", "Old||x"});
    // Hung under itself, the folder would not be reachable from the top, so it is shown there.
    QTest::newRow("own parent") << folder_list{makeFolder("1", "Loop", 12, "1")}
                                << QStringList({"Loop||x"});
    // The circle is broken at one place: B goes to the top and keeps A below it, so both appear
    // exactly once.
    QTest::newRow("two folders naming each other")
        << folder_list{makeFolder("1", "A", 12, "2"), makeFolder("2", "B", 12, "1")}
        << QStringList({"B||x", "  A||x"});
    QTest::newRow("non-ASCII names as UTF-8")
        << folder_list{makeFolder("1", "Re\xc3\xa7u", 2),
                       makeFolder("2", "\xc3\x89t\xc3\xa9", 12, "1")}
        << QStringList({QStringLiteral(u"Reçu||x"), QStringLiteral(u"  Été||x")});
}

void TestSelectFoldersDialog::foldersHangUnderTheirParents() {
    QFETCH(folder_list, folders);
    QFETCH(QStringList, outline);
    SelectFoldersDialog dialog(folders);
    Page page(dialog);
    QCOMPARE(page.outline(), outline);
    // Every entry with children starts expanded, so no ticked folder is hidden from the user.
    for (QTreeWidgetItemIterator it(page.tree); *it; ++it)
        QVERIFY((*it)->childCount() == 0 || (*it)->isExpanded());

    // The chosen folders come in list order, whatever the tree's order.
    Emitted emitted(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    page.next->click();
    QCOMPARE(emitted.lists.size(), std::size_t(1));
    // In the first row the tree reads 1, 2, 20, while the list handed on must still be 20, 1, 2.
    QCOMPARE(idsOf(emitted.lists[0]), idsOf(folders));
}

void TestSelectFoldersDialog::countsShownWhereTheServerGaveThem() {
    // Id "99" belongs to no folder and is ignored. Drafts has a count of 0, which is shown;
    // folders without a count stay blank.
    SelectFoldersDialog dialog(sampleFolders(), QStringLiteral("a@example.test"),
                               {{"1", 1234}, {"2", 0}, {"10", 5}, {"99", 7}});
    Page page(dialog);
    QCOMPARE(page.outline(),
             QStringList({"Inbox|1,234|x", "  Archive|5|x", "Drafts|0|x", "Sent Items||x",
                          "Projects||x", "  Archive (Projects)||x"}));
    QCOMPARE(page.entry("Inbox")->textAlignment(1), int(Qt::AlignRight | Qt::AlignVCenter));
    // A total only when every chosen folder has a count.
    QCOMPARE(page.choice->text(), QStringLiteral("All 6 folders will be downloaded."));

    // A count of -1 means not known: Archive (Projects) stays blank and there is still no total
    // while it is chosen.
    dialog.setMessageCounts({{"1", 1234}, {"2", 0}, {"3", 1}, {"4", 2}, {"10", 5}, {"11", -1}});
    QCOMPARE(page.outline(),
             QStringList({"Inbox|1,234|x", "  Archive|5|x", "Drafts|0|x", "Sent Items|1|x",
                          "Projects|2|x", "  Archive (Projects)||x"}));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Unticking the one folder without a count lets the total appear: 1234 + 5 + 0 + 1 + 2 =
    // 1,242.
    page.clickBox(QStringLiteral("Archive (Projects)"));
    QCOMPARE(page.choice->text(),
             QStringLiteral("5 of 6 folders selected. In all: 1,242 messages."));
    // Unticking Inbox must leave its subfolder ticked. If Archive went with it, the next click
    // would tick Archive again and the count at the end would be wrong. Only Sent Items remains,
    // with one message, which also checks the singular.
    page.clickBox(QStringLiteral("Inbox"));
    page.clickBox(QStringLiteral("Archive"));
    page.clickBox(QStringLiteral("Drafts"));
    page.clickBox(QStringLiteral("Projects"));
    QCOMPARE(page.choice->text(), QStringLiteral("1 of 6 folders selected. In all: 1 message."));
}

// A folder backed up before in the destination chosen last: the server counts what is new since
// (0 for an Inbox with nothing new), and the page shows that beside what the folder holds in all
// (what was saved, and the new). Another account's backup there counts for nothing.
void TestSelectFoldersDialog::savedFolderShowsItsTotalBesideWhatIsNew() {
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const QString dir = destination.path();
    // The state directory has to exist before the state files can be written into it.
    QVERIFY(QDir().mkpath(Destination::stateDirectory(dir)));
    // Leaves behind what an earlier backup of one folder would: a mailbox file and its state,
    // stored under a path made from the account and the folder id. Two accounts can therefore
    // share one destination.
    const auto save = [&dir](const std::string& user, const std::string& folderId,
                             const QString& mailbox, const std::string& key, qint64 messages) {
        MailboxState state;
        state.server = "https://mail.example.test";
        state.user = user;
        state.deviceId = "device1";
        state.folderId = folderId;
        state.folderName = "Folder " + folderId;
        state.mailboxFile = mailbox;
        state.syncKey = key;
        state.messages = messages;
        // The mailbox file stays empty, so the totals below can only come from the count in the
        // state.
        QFile file(dir + QLatin1Char('/') + mailbox);
        QVERIFY(file.open(QIODevice::WriteOnly));
        LoginCredentials credentials;
        credentials.server = state.server;
        credentials.user = user;
        QVERIFY(state.write(Destination::statePath(dir, credentials, folderId)));
    };
    // Inbox has 60 saved and nothing new, so it shows 60 and 0. Archive adds its 12 saved to 5 new
    // and shows 17 and 5.
    save("a@example.test", "1", QStringLiteral("Inbox.mbox"), "7", 60);
    save("a@example.test", "10", QStringLiteral("Archive.mbox"), "3", 12);
    // Starts over (key "0"): its count from the server is all of it.
    save("a@example.test", "2", QStringLiteral("Drafts.mbox"), "0", 4);
    // Another account's.
    save("b@example.test", "3", QStringLiteral("Sent.mbox"), "9", 500);
    // Set before the dialog is made, since this is how the dialog learns where earlier backups
    // are.
    QSettings().setValue(QLatin1String(kMailboxDirectoryKey), dir);

    SelectFoldersDialog dialog(sampleFolders(), QStringLiteral("a@example.test"),
                               {{"1", 0}, {"2", 4}, {"3", 2}, {"4", 1}, {"10", 5}, {"11", 0}});
    Page page(dialog);
    QStringList rows;
    for (QTreeWidgetItemIterator it(page.tree); *it; ++it)
        rows << (*it)->text(0) + u'|' + (*it)->text(1) + u'|' + (*it)->text(2);
    // Drafts shows 4 and 4, not 8: with key "0" the saved messages are not added. Sent Items stays
    // at 2, because the 500 saved there belong to the other account.
    QCOMPARE(rows, QStringList({"Inbox|60|0", "Archive|17|5", "Drafts|4|4", "Sent Items|2|2",
                                "Projects|1|1", "Archive (Projects)|0|0"}));
    QCOMPARE(page.entry("Inbox")->textAlignment(2), int(Qt::AlignRight | Qt::AlignVCenter));
    // The totals run over all six rows: 60 + 17 + 4 + 2 + 1 + 0 = 84 in all, and 0 + 5 + 4 + 2 + 1
    // + 0 = 12 new.
    QCOMPARE(page.choice->text(),
             QStringLiteral("All 6 folders will be downloaded. In all: 84 messages, 12 new."));

    // Counts that arrive later keep the saved ones.
    dialog.setMessageCounts({{"1", 2}});
    QCOMPARE(page.entry("Inbox")->text(1), QStringLiteral("62"));
    QCOMPARE(page.entry("Inbox")->text(2), QStringLiteral("2"));
    QCOMPARE(page.entry("Drafts")->text(1), QString());

    // Without a remembered destination nothing was saved: the total is what is new.
    QSettings().remove(QLatin1String(kMailboxDirectoryKey));
    SelectFoldersDialog fresh(sampleFolders(), QStringLiteral("a@example.test"), {{"1", 60}});
    QCOMPARE(Page(fresh).entry("Inbox")->text(1), QStringLiteral("60"));
    QCOMPARE(Page(fresh).entry("Inbox")->text(2), QStringLiteral("60"));
}

// Contacts, calendar and tasks folders: each class with its own icon (the embedded one where the
// desktop's theme has none), ticked for a first backup like the mail folders, handed on with
// them.
void TestSelectFoldersDialog::contactsCalendarAndTasksHaveTheirIconsAndAreTicked() {
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    // With no search path and an unknown theme no themed icon can be found, so the embedded images
    // must be used on every desktop.
    QIcon::setThemeSearchPaths({});
    QIcon::setThemeName(QStringLiteral("no-such-theme"));
    // The theme is global to the program. The guard restores it even when a failed check leaves
    // the function early.
    const auto restore = qScopeGuard([&]() {
        QIcon::setThemeSearchPaths(searchPaths);
        QIcon::setThemeName(theme);
    });

    // Types 9, 8 and 7 are the contacts, calendar and tasks folders. Type 14 is a further contacts
    // folder and must get the same icon as type 9.
    const folder_list folders = {makeFolder("1", "Inbox", 2), makeFolder("2", "Contacts", 9),
                                 makeFolder("3", "Calendar", 8), makeFolder("4", "Tasks", 7),
                                 makeFolder("5", "Team contacts", 14)};
    SelectFoldersDialog dialog(folders, QStringLiteral("a@example.test"),
                               {{"1", 3}, {"2", 40}, {"3", 7}, {"4", 2}, {"5", 1}});
    Page page(dialog);
    QCOMPARE(page.outline(), QStringList({"Inbox|3|x", "Contacts|40|x", "Calendar|7|x", "Tasks|2|x",
                                          "Team contacts|1|x"}));
    // Items, not messages, once other classes than mail are chosen.
    QCOMPARE(page.choice->text(),
             QStringLiteral("All 5 folders will be downloaded. In all: 53 items."));

    ensureImageResources();
    // A fixed size, a pixel ratio of 1 and one common format make the comparison depend on the
    // pixels alone.
    const auto image = [](const QIcon& icon) {
        return icon.pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    const auto embedded = [](const char* name) {
        return QImage(QStringLiteral(":/images/") + QLatin1String(name) +
                      QStringLiteral("16x16.png"))
            .convertToFormat(QImage::Format_ARGB32);
    };
    // Two null images compare equal, so without this check missing resources could let the
    // comparisons below pass.
    QVERIFY(!embedded("contacts").isNull());
    QCOMPARE(image(page.entry("Contacts")->icon(0)), embedded("contacts"));
    QCOMPARE(image(page.entry("Team contacts")->icon(0)), embedded("contacts"));
    QCOMPARE(image(page.entry("Calendar")->icon(0)), embedded("calendar"));
    QCOMPARE(image(page.entry("Tasks")->icon(0)), embedded("tasks"));
    // Mail folders have a folder's icon of their own, unlike the others.
    const QImage mail = image(page.entry("Inbox")->icon(0));
    // A null image differs from every embedded one, so the loop below would prove nothing without
    // this check.
    QVERIFY(!mail.isNull());
    for (const char* name : {"contacts", "calendar", "tasks"})
        QVERIFY(mail != embedded(name));

    Emitted emitted(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    page.next->click();
    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(idsOf(emitted.lists[0]), idsOf(folders));
}

// The least the page asks for fits a 1024 x 768 screen at scale 1 and a 1280 x 900 one at scale
// 2 (640 x 450 logical pixels), with room for a title bar and a panel: the tree scrolls.
void TestSelectFoldersDialog::pageFitsSmallScreens() {
    // Sixty rows are far more than a small screen can show. Every fifth folder is of type 9 and
    // the names are long, so icons and text both press on the width.
    folder_list folders;
    for (int i = 0; i < 60; ++i)
        folders.push_back(makeFolder(std::to_string(100 + i),
                                     "A folder with a rather long name " + std::to_string(i),
                                     i % 5 == 0 ? 9 : 12));
    SelectFoldersDialog dialog(folders, QStringLiteral("a@example.test"), {{"100", 123456}});
    Page page(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const int desktopAllowance = 64; // a title bar and a panel
    // The layout's hint and an explicitly set minimum can differ. The larger of each dimension is
    // what the window can really shrink to.
    const QSize least = dialog.minimumSizeHint().expandedTo(dialog.minimumSize());
    // The second screen is the tighter one: 640 wide, and 450 - 64 = 386 high.
    for (const QSize& screen : {QSize(1024, 768), QSize(1280 / 2, 900 / 2)}) {
        QVERIFY2(least.width() <= screen.width() &&
                     least.height() <= screen.height() - desktopAllowance,
                 qPrintable(QStringLiteral("%1 x %2").arg(least.width()).arg(least.height())));
    }
    // Shown at its least, the buttons are inside the window.
    dialog.resize(least);
    // The window system may apply the new size later, so the check is repeated until it holds.
    QTRY_COMPARE(dialog.size(), least);
    for (QWidget* button : {static_cast<QWidget*>(page.back), static_cast<QWidget*>(page.next)}) {
        // A button's own geometry is relative to its parent widget, so its corner is mapped to the
        // dialog before the two are compared.
        const QRect inDialog(button->mapTo(&dialog, QPoint(0, 0)), button->size());
        QVERIFY(dialog.rect().contains(inDialog));
    }
}

void TestSelectFoldersDialog::untickingSwitchesToSelectedFolders() {
    SelectFoldersDialog dialog(sampleFolders());
    Page page(dialog);
    Emitted emitted(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // A single unticked box is enough to move the radio button to "Selected folders".
    page.clickBox(QStringLiteral("Drafts"));
    QVERIFY(page.selected->isChecked());
    QVERIFY(!page.all->isChecked());
    QCOMPARE(page.choice->text(), QStringLiteral("5 of 6 folders selected."));
    page.clickBox(QStringLiteral("Archive"));
    // Drafts is ticked again, but the page stays on "Selected folders", as Archive is still off.
    page.clickBox(QStringLiteral("Drafts"));
    QVERIFY(page.selected->isChecked());
    QTest::mouseClick(page.next, Qt::LeftButton);

    QCOMPARE(emitted.lists.size(), std::size_t(1));
    // Only "10", the Archive under Inbox, is left out. Its parent "1" is still handed on.
    QCOMPARE(idsOf(emitted.lists[0]), (std::vector<std::string>{"1", "2", "3", "4", "11"}));
}

void TestSelectFoldersDialog::shortcutsSwitchBetweenAllAndTheOwnChoice() {
    SelectFoldersDialog dialog(sampleFolders());
    Page page(dialog);
    Emitted emitted(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // "Selected folders" before any own choice keeps every box ticked to untick from.
    Page::clickRadio(page.selected);
    QCOMPARE(page.outline().filter(QStringLiteral("|x")).size(), 6);
    QCOMPARE(page.choice->text(), QStringLiteral("6 of 6 folders selected."));
    for (const char* name : {"Inbox", "Archive", "Drafts", "Projects"})
        page.clickBox(QString::fromLatin1(name));
    // Sent Items and Archive (Projects) are the two still ticked. The outline is kept to compare
    // with after the switch to all folders and back.
    const QStringList own = page.outline();

    // Ticks every box for show, but must not overwrite the user's own choice.
    Page::clickRadio(page.all);
    QCOMPARE(page.outline().filter(QStringLiteral("|x")).size(), 6);
    QCOMPARE(page.choice->text(), QStringLiteral("All 6 folders will be downloaded."));
    // Next leaves the page open, so the same dialog can be used for a second round with the other
    // setting.
    page.next->click();
    Page::clickRadio(page.selected);
    QCOMPARE(page.outline(), own);
    page.next->click();

    QCOMPARE(emitted.lists.size(), std::size_t(2));
    QCOMPARE(idsOf(emitted.lists[0]), idsOf(sampleFolders()));
    // The first list holds all six folders, the second just the two left ticked before the switch.
    QCOMPARE(idsOf(emitted.lists[1]), (std::vector<std::string>{"3", "11"}));
}

void TestSelectFoldersDialog::nothingTickedDisablesNext_data() {
    QTest::addColumn<bool>("viaKeyboard");
    QTest::newRow("mouse") << false;
    QTest::newRow("keyboard") << true;
}

void TestSelectFoldersDialog::nothingTickedDisablesNext() {
    QFETCH(bool, viaKeyboard);
    const folder_list folders = {makeFolder("1", "Inbox", 2), makeFolder("2", "Notes", 1)};
    SelectFoldersDialog dialog(folders);
    Page page(dialog);
    Emitted emitted(dialog);
    // Closes any message box that might appear, so that one could not block the test, and counts
    // them for the check below.
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    showActive(dialog);

    for (const char* name : {"Inbox", "Notes"}) {
        if (viaKeyboard) {
            // Space toggles the current entry, and only in the widget with the focus, so both are
            // set first.
            page.tree->setFocus();
            page.tree->setCurrentItem(page.entry(QString::fromLatin1(name)));
            QTest::keyClick(page.tree, Qt::Key_Space);
        } else {
            page.clickBox(QString::fromLatin1(name));
        }
    }
    QVERIFY(!page.next->isEnabled());
    QCOMPARE(page.choice->text(),
             QStringLiteral("No folder is selected. Tick at least one folder to go on."));
    // Return would press the default button and the click aims at it directly. With Next disabled
    // neither may hand anything on.
    QTest::keyClick(&dialog, Qt::Key_Return);
    QTest::mouseClick(page.next, Qt::LeftButton);
    QVERIFY(emitted.lists.empty());
    QCOMPARE(answerer.answered(), 0); // no error box
    QVERIFY(dialog.isVisible());

    // Notes is still the current entry from the loop above, so Space ticks it again, just as the
    // click does in the mouse run.
    if (viaKeyboard)
        QTest::keyClick(page.tree, Qt::Key_Space);
    else
        page.clickBox(QStringLiteral("Notes"));
    QVERIFY(page.next->isEnabled());
    QTest::mouseClick(page.next, Qt::LeftButton);
    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(idsOf(emitted.lists[0]), (std::vector<std::string>{"2"}));
}

void TestSelectFoldersDialog::emptyAccountCannotGoOn() {
    // The braces matter: with parentheses this would declare a function and not create a dialog.
    SelectFoldersDialog dialog{folder_list()};
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);
    QCOMPARE(page.tree->topLevelItemCount(), 0);
    QVERIFY(!page.next->isEnabled());
    // Back stays usable, so an account without folders is not a dead end.
    QVERIFY(page.back->isEnabled());
    QCOMPARE(page.choice->text(), QStringLiteral("This account has no mail folders to download."));
    // Switching to one's own choice must not enable Next, since there is still nothing to choose.
    Page::clickRadio(page.selected);
    QVERIFY(!page.next->isEnabled());
    page.next->click();
    QVERIFY(emitted.lists.empty());
}

void TestSelectFoldersDialog::choiceIsRememberedPerAccount() {
    const QString alice = QStringLiteral("alice@example.test");
    const QString bob = QStringLiteral("bob@example.test");
    {
        // Each block destroys its dialog before the next one opens, as in separate runs of the
        // program. Only the settings carry over.
        SelectFoldersDialog dialog(sampleFolders(), alice, {});
        Page page(dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        page.clickBox(QStringLiteral("Inbox"));
        page.clickBox(QStringLiteral("Sent Items"));
        // Going on is what stores the choice: Inbox and Sent Items off for this account.
        page.next->click();
    }
    {
        // Back does not remember anything.
        SelectFoldersDialog dialog(sampleFolders(), alice, {});
        Page page(dialog);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(page.selected->isChecked());
        QCOMPARE(page.outline(),
                 QStringList({"Inbox||-", "  Archive||x", "Drafts||x", "Sent Items||-",
                              "Projects||x", "  Archive (Projects)||x"}));
        // Changes the choice and then leaves by Back. The next block finds Drafts still ticked, so
        // the change was not stored.
        page.clickBox(QStringLiteral("Drafts"));
        page.back->click();
    }
    {
        // A folder that is new since the last run is not part of a selection made before it.
        folder_list grown = sampleFolders();
        grown.push_back(makeFolder("5", "New"));
        SelectFoldersDialog dialog(grown, alice, {});
        Page page(dialog);
        QCOMPARE(page.outline(),
                 QStringList({"Inbox||-", "  Archive||x", "Drafts||x", "Sent Items||-",
                              "Projects||x", "  Archive (Projects)||x", "New||-"}));
        // The four folders ticked before are still ticked, and the new one makes seven in all.
        QCOMPARE(page.choice->text(), QStringLiteral("4 of 7 folders selected."));
    }
    {
        // Another account starts with everything; choosing "All folders" is remembered as such.
        SelectFoldersDialog dialog(sampleFolders(), bob, {});
        Page page(dialog);
        QVERIFY(page.all->isChecked());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Next without any change stores "all folders" for the second account, while the first
        // account's choice stays its own.
        page.next->click();
    }
    folder_list grown = sampleFolders();
    grown.push_back(makeFolder("5", "New"));
    // "All folders" is remembered as a rule and not as six ids, so the new seventh folder is
    // ticked as well.
    SelectFoldersDialog dialog(grown, bob, {});
    Page page(dialog);
    QVERIFY(page.all->isChecked());
    QCOMPARE(page.outline().filter(QStringLiteral("|x")).size(), 7);
}

void TestSelectFoldersDialog::backEscapeAndCloseReject_data() {
    // The rows come from a shared helper and fill the column "how", which the test passes on to
    // leave().
    leavingapage::addWays();
}

void TestSelectFoldersDialog::backEscapeAndCloseReject() {
    QFETCH(int, how);
    SelectFoldersDialog dialog(sampleFolders());
    Page page(dialog);
    Emitted emitted(dialog);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    showActive(dialog);

    // Page.back is handed over for the ways that use the button. Whichever way is taken, the
    // outcome below must be the same.
    leavingapage::leave(dialog, page.back, how);

    QTRY_COMPARE(rejected.count(), 1); // a mnemonic clicks a moment later, as a user sees
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    QVERIFY(emitted.lists.empty());
    // Leaving without going on must not write the choice to the settings, which init() emptied
    // before this row.
    QVERIFY(!QSettings().contains(QStringLiteral("folders.all")));
}

// Alt+S, arrow keys and Space make a choice; Return goes on.
void TestSelectFoldersDialog::keyboardAlone() {
    SelectFoldersDialog dialog(sampleFolders());
    Page page(dialog);
    Emitted emitted(dialog);
    showActive(dialog);
    QCOMPARE(QApplication::focusWidget(), page.all);

    // The key goes to the dialog and not to the button: a mnemonic works wherever the focus is.
    // The button reacts a moment later, so the check is repeated.
    QTest::keyClick(&dialog, Qt::Key_S, Qt::AltModifier);
    QTRY_VERIFY(page.selected->isChecked());
    QTest::keyClick(&dialog, Qt::Key_F, Qt::AltModifier); // the header's mnemonic
    QCOMPARE(QApplication::focusWidget(), page.tree);
    // On getting the focus the tree must already have a current entry, or the first Space would
    // toggle nothing.
    QCOMPARE(page.tree->currentItem(), page.entry(QStringLiteral("Inbox")));
    QTest::keyClick(page.tree, Qt::Key_Space); // Inbox off
    // The tree is expanded, so Down goes through the subfolders too: Inbox, Archive, then Drafts.
    QTest::keyClick(page.tree, Qt::Key_Down);  // Archive
    QTest::keyClick(page.tree, Qt::Key_Down);  // Drafts
    QTest::keyClick(page.tree, Qt::Key_Space); // Drafts off
    QCOMPARE(page.choice->text(), QStringLiteral("4 of 6 folders selected."));
    // Return is pressed inside the tree and must still go on to the next page, not be used up
    // there.
    QTest::keyClick(page.tree, Qt::Key_Return);

    QCOMPARE(emitted.lists.size(), std::size_t(1));
    // Ids "1" and "2" were turned off. Archive, "10", stays although its parent is off.
    QCOMPARE(idsOf(emitted.lists[0]), (std::vector<std::string>{"3", "4", "10", "11"}));

    QTest::keyClick(&dialog, Qt::Key_A, Qt::AltModifier);
    QTRY_VERIFY(page.all->isChecked());
    // The second list must hold every folder again, because Alt+A brought back "All folders".
    QTest::keyClick(&dialog, Qt::Key_N, Qt::AltModifier);
    QTRY_COMPARE(emitted.lists.size(), std::size_t(2));
    QCOMPARE(idsOf(emitted.lists[1]), idsOf(sampleFolders()));
}

void TestSelectFoldersDialog::tabFollowsTheReadingOrder() {
    SelectFoldersDialog dialog(sampleFolders());
    Page page(dialog);
    showActive(dialog);
    // Tab enters the radio group at its checked button (the arrow keys move inside the group).
    QCOMPARE(QApplication::focusWidget(), page.all);

    QList<QWidget*> reached;
    // Five Tabs give six widgets with the one at the start, enough to see the order wrap round
    // after Next.
    for (int i = 0; i < 5; ++i) {
        reached << QApplication::focusWidget();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    reached << QApplication::focusWidget();
    // The unchecked radio button is not a stop, and one Tab leaves the tree instead of moving on
    // inside it.
    const QList<QWidget*> expected = {page.all,  page.tree, page.back,
                                      page.next, page.all,  page.tree};
    QCOMPARE(reached, expected);
}

void TestSelectFoldersDialog::accessibleNamesAndBuddies() {
    SelectFoldersDialog dialog(sampleFolders());
    Page page(dialog);
    // The buddy is what takes the header's mnemonic Alt+F to the tree.
    QCOMPARE(page.header->buddy(), page.tree);
    QCOMPARE(page.tree->accessibleName(), QStringLiteral("Folders"));
    QVERIFY(!page.tree->accessibleDescription().isEmpty());
    QCOMPARE(page.find<QLabel>("logoLabel")->accessibleName(), QStringLiteral("Quillmere"));
    // Every control that can be pressed needs a mnemonic. If one lacks it, the failure message
    // shows its text.
    for (QAbstractButton* button :
         std::initializer_list<QAbstractButton*>{page.all, page.selected, page.back, page.next})
        QVERIFY2(button->text().contains(u'&'), qPrintable(button->text()));
}

void TestSelectFoldersDialog::equalNamesStayApart() {
    // The two "Notes" differ only in their ids, so a choice kept by name would toggle both or the
    // wrong one.
    const folder_list folders = {makeFolder("10", "Inbox", 2), makeFolder("11", "Notes"),
                                 makeFolder("12", "Notes")};
    SelectFoldersDialog dialog(folders);
    Page page(dialog);
    Emitted emitted(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    page.clickBox(QStringLiteral("Inbox"));
    // The first "Notes" entry.
    page.tree->setCurrentItem(page.tree->topLevelItem(1));
    page.tree->setFocus();
    QTest::keyClick(page.tree, Qt::Key_Space);
    page.next->click();

    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(idsOf(emitted.lists[0]), (std::vector<std::string>{"12"}));
}

// Names are UTF-8; those a hostile server chose show every control character, and each
// override that would show the text in another order, as U+FFFD. The folders handed on keep
// their bytes.
void TestSelectFoldersDialog::namesAreShownAsUtf8() {
    // Some literals are cut in two because a hex escape takes every hex digit that follows: "\xae"
    // before "evil" would swallow the "e", and "\x9b" before "2J" the "2".
    const folder_list folders = {makeFolder("1", "Inbox", 2),
                                 makeFolder("5", "Entw\xc3\xbcrfe", 3),
                                 makeFolder("7", "\xe4\xb8\x8b\xe6\x9b\xb8\xe3\x81\x8d"),
                                 makeFolder("8", "bad \xff byte"),
                                 makeFolder("9", "\x1b]0;pwned\x07"),
                                 makeFolder("10", "\xe2\x80\xae"
                                                  "evil\xc2\x9b"
                                                  "2J\ttab\nline"),
                                 makeFolder("11", "\xe2\x81\xa6"
                                                  "iso\x7f")};
    SelectFoldersDialog dialog(folders);
    Page page(dialog);
    Emitted emitted(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QStringList shown;
    for (int i = 0; i < page.tree->topLevelItemCount(); ++i)
        shown << page.tree->topLevelItem(i)->text(0);
    // Each bad byte, control character and override becomes one U+FFFD and is not dropped, so the
    // user can see that something was there. Tab and newline count as control characters too,
    // while ordinary non-ASCII letters stay as they are.
    QCOMPARE(shown,
             QStringList({QStringLiteral("Inbox"), QStringLiteral(u"Entw\u00fcrfe"),
                          QStringLiteral(u"\u4e0b\u66f8\u304d"), QStringLiteral(u"bad \ufffd byte"),
                          QStringLiteral(u"\ufffd]0;pwned\ufffd"),
                          QStringLiteral(u"\ufffdevil\ufffd2J\ufffdtab\ufffdline"),
                          QStringLiteral(u"\ufffdiso\ufffd")}));

    // Unticking by the shown name hands on the folders with their bytes untouched.
    for (const QString& name : {QStringLiteral("Inbox"), QStringLiteral(u"\u4e0b\u66f8\u304d"),
                                QStringLiteral(u"bad \ufffd byte"),
                                QStringLiteral(u"\ufffdevil\ufffd2J\ufffdtab\ufffdline"),
                                QStringLiteral(u"\ufffdiso\ufffd")})
        page.clickBox(name);
    // Five of the seven entries were unticked by the names as shown, which leaves ids "5" and "9".
    page.next->click();
    QCOMPARE(emitted.lists.size(), std::size_t(1));
    QCOMPARE(emitted.lists[0].size(), std::size_t(2));
    QCOMPARE(emitted.lists[0][0].display_name, std::string("Entw\xc3\xbcrfe"));
    // The escape and bell characters are still in the name handed on: the replacement is for
    // display only.
    QCOMPARE(emitted.lists[0][1].display_name, std::string("\x1b]0;pwned\x07"));
}

QTEST_MAIN(TestSelectFoldersDialog)
#include "tst_selectfoldersdialog.moc"
