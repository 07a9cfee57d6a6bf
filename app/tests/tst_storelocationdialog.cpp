/*
 * Checks the dialog that asks for the download directory: what it takes from the settings, what it
 * writes back, and what it hands on through locationSelected. Tests put a directory into the
 * settings first and construct the dialog afterwards, since its field is filled from there. They
 * then press its buttons while a handler answers the directory chooser or message box that opens.
 * The thread through the tests is when the setting changes: browsing and cancelling leave it
 * alone, and only a Next that goes through stores the directory. The settings are shared by the
 * whole program and are therefore cleared before each test.
 */
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

#include "metaobjecttable.h"
#include "modalanswerer.h"
#include "storelocationdialog.h"

namespace {

// The settings key under which the dialog looks for its directory and stores it. Tests write it
// before they construct a dialog.
const QString directoryKey = QStringLiteral("mailbox.directory");

// Looks through all levels of child widgets. A wrong name aborts the program with a message, so
// the result can be used at once.
template <class T> T* child(QWidget& dialog, const char* name) {
    T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
    if (widget == nullptr)
        qFatal("no child %s", name);
    return widget;
}

// Returns the QVariant and not a string, so that a test can tell a key that was never written
// (invalid) from one holding an empty text.
QVariant storedDirectory() {
    return QSettings().value(directoryKey);
}

// Records every hand-over of the dialog.
struct Emitted {
    explicit Emitted(StoreLocationDialog& dialog) {
        // Each emission appends to both lists, so equal indexes belong to the same hand-over. The
        // lambda refers to this object, which must not be moved while the dialog can emit.
        QObject::connect(&dialog, &StoreLocationDialog::locationSelected,
                         [this](const QString& location, bool resume) {
                             locations.append(location);
                             resumes.append(resume);
                         });
    }
    QStringList locations;
    QList<bool> resumes;
};

// What the directory chooser was opened with.
struct ChooserSeen {
    // These values are copied while the chooser is open, because the tests look at them after it
    // has closed.
    QString title;
    QString directory;
    // Both flags start as the opposite of what the tests expect, so a chooser that was never
    // inspected cannot pass for a correct one.
    bool dirsOnly = false;
    bool dontResolveSymlinks = false;
    QWidget* parent = nullptr;
};

// Answers the directory chooser: picks `pick`, or cancels when `pick` is empty.
ModalAnswerer::Handler chooseDirectory(ChooserSeen& seen, const QString& pick) {
    // `seen` is held by reference and must outlive the answerer, so tests declare it first. `pick`
    // is copied, which allows passing a temporary such as QString().
    return [&seen, pick](QWidget* modal) {
        auto* chooser = qobject_cast<QFileDialog*>(modal);
        QVERIFY(chooser);
        seen.title = chooser->windowTitle();
        seen.directory = chooser->directory().absolutePath();
        seen.dirsOnly = chooser->testOption(QFileDialog::ShowDirsOnly);
        seen.dontResolveSymlinks = chooser->testOption(QFileDialog::DontResolveSymlinks);
        seen.parent = chooser->parentWidget();
        QCOMPARE(chooser->fileMode(), QFileDialog::Directory);
        if (pick.isEmpty()) {
            chooser->reject();
        } else {
            // Typed into the chooser's name field, as a user would; selecting an entry in its
            // view would depend on the view having read the directory.
            auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            // The name field and the button box exist in Qt's own chooser but not in a native one
            // of the platform, so this check also shows whether the expected kind was opened.
            QVERIFY(name);
            name->setText(pick);
            auto* buttons = chooser->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            // Qt labels this button differently when a directory is being chosen, but its standard
            // button is still Open, so it is looked up by role and not by text.
            buttons->button(QDialogButtonBox::Open)->click();
        }
    };
}

} // namespace

// Both temporary directories belong to the test object and are removed with it. One takes the
// settings, the other holds the directories that the tests choose from.
class TestStoreLocationDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void metaObjectAsTabled();
    void formIsAsDesigned();
    void firstRunHasNoDirectory();
    void storedDirectoryGoesOnAtOnce();
    void resumeOffAsksFirst_data();
    void resumeOffAsksFirst();
    void browseChangesTheDirectoryOnly();
    void cancelledChooserKeepsTheDirectory();
    void enterPressesBrowse_data();
    void enterPressesBrowse();
    void fieldCannotBeTypedInto();
    void cancelAndEscapeReject_data();
    void cancelAndEscapeReject();
    void missingDirectoryIsHandedOnUnchanged();

private:
    QTemporaryDir settingsDir;
    QTemporaryDir workDir;
};

void TestStoreLocationDialog::initTestCase() {
    QVERIFY(settingsDir.isValid());
    QVERIFY(workDir.isValid());
    // Comes before the first QSettings object, so that the tests read and write their own file in
    // the temporary directory.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    // A QSettings built without arguments takes its location from these two names, in the dialog
    // as well as in the tests, so both see the same values.
    QCoreApplication::setOrganizationName(QStringLiteral("Tavrenic"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
    // "first" and "second" must really exist, because the chooser accepts only an existing
    // directory. Most tests store the first and browse to the second.
    QVERIFY(QDir(workDir.path()).mkpath(QStringLiteral("first")));
    QVERIFY(QDir(workDir.path()).mkpath(QStringLiteral("second")));
}

// Runs before every test function and data row, so a directory stored by one does not fill the
// field in the next.
void TestStoreLocationDialog::init() {
    QSettings().clear();
}

void TestStoreLocationDialog::metaObjectAsTabled() {
    // Pins the parameter order of locationSelected as well: the directory, then whether to resume.
    QCOMPARE(ownMethods(StoreLocationDialog::staticMetaObject),
             QStringList({"signal locationSelected(QString,bool) [storeLocation,resume]",
                          "slot on_cancelButton_clicked() []", "slot on_browseButton_clicked() []",
                          "slot on_nextButton_clicked() []"}));
}

// Checks the form without showing it, in the state of a first start: init() has cleared the
// settings, so no directory is stored.
void TestStoreLocationDialog::formIsAsDesigned() {
    StoreLocationDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("StoreLocationDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quillmere"));
    QCOMPARE(dialog.size(), QSize(450, 194));

    QLayout* layout = dialog.layout();
    QCOMPARE(layout->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(layout->count(), 3);
    QLayout* header = layout->itemAt(0)->layout();
    QCOMPARE(header->objectName(), QStringLiteral("headerHorizontalLayout_2"));
    QCOMPARE(header->itemAt(0)->widget()->objectName(), QStringLiteral("imageLabel_2"));
    QCOMPARE(header->itemAt(1)->widget()->objectName(), QStringLiteral("headerLabel_2"));
    QCOMPARE(layout->itemAt(1)->widget()->objectName(), QStringLiteral("centerFrame"));
    QLayout* buttons = layout->itemAt(2)->layout();
    QCOMPARE(buttons->objectName(), QStringLiteral("buttonsHorizontalLayout_2"));

    auto* image = child<QLabel>(dialog, "imageLabel_2");
    QCOMPARE(image->pixmap().size(), QSize(64, 64));
    QCOMPARE(image->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    QCOMPARE(image->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    auto* headerLabel = child<QLabel>(dialog, "headerLabel_2");
    QVERIFY(headerLabel->wordWrap());
    QCOMPARE(headerLabel->text(),
             QStringLiteral("Please select a folder to store the downloaded messages:"));

    auto* frame = child<QFrame>(dialog, "centerFrame");
    QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
    QCOMPARE(frame->frameShadow(), QFrame::Raised);
    QLayout* center = frame->layout();
    QCOMPARE(center->objectName(), QStringLiteral("verticalLayout_2"));
    QLayout* directoryRow = center->itemAt(0)->layout();
    QCOMPARE(directoryRow->objectName(), QStringLiteral("horizontalLayout"));
    QCOMPARE(directoryRow->itemAt(0)->widget()->objectName(), QStringLiteral("directoryLineEdit"));
    QCOMPARE(directoryRow->itemAt(1)->widget()->objectName(), QStringLiteral("browseButton"));
    QLayout* resumeRow = center->itemAt(1)->layout();
    QCOMPARE(resumeRow->objectName(), QStringLiteral("horizontalLayout_2"));
    QVERIFY(resumeRow->itemAt(0)->spacerItem());
    QCOMPARE(resumeRow->itemAt(0)->spacerItem()->sizeHint(), QSize(40, 20));
    QCOMPARE(resumeRow->itemAt(0)->spacerItem()->sizePolicy().horizontalPolicy(),
             QSizePolicy::Expanding);
    QCOMPARE(resumeRow->itemAt(1)->widget()->objectName(), QStringLiteral("resumeCheckBox"));

    QVERIFY(buttons->itemAt(0)->spacerItem());
    // This spacer asks for no space of its own, unlike the 40 by 20 one beside the check box, but
    // it expands in the same way and keeps the buttons at the right.
    QCOMPARE(buttons->itemAt(0)->spacerItem()->sizeHint(), QSize(0, 0));
    QCOMPARE(buttons->itemAt(0)->spacerItem()->sizePolicy().horizontalPolicy(),
             QSizePolicy::Expanding);
    QCOMPARE(buttons->itemAt(1)->widget()->objectName(), QStringLiteral("cancelButton"));
    QCOMPARE(buttons->itemAt(2)->widget()->objectName(), QStringLiteral("nextButton"));

    // Read-only, so the directory changes through the chooser and not by typing.
    // fieldCannotBeTypedInto() checks this with real key presses.
    QVERIFY(child<QLineEdit>(dialog, "directoryLineEdit")->isReadOnly());
    auto* browse = child<QPushButton>(dialog, "browseButton");
    auto* cancel = child<QPushButton>(dialog, "cancelButton");
    auto* next = child<QPushButton>(dialog, "nextButton");
    auto* resume = child<QCheckBox>(dialog, "resumeCheckBox");
    QCOMPARE(browse->text(), QStringLiteral("Browse..."));
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(next->text(), QStringLiteral("Next >"));
    QCOMPARE(resume->text(), QStringLiteral("Resume download if possible"));
    QVERIFY(resume->isChecked());
    // These flags decide what Enter does. Browse is the default and gets it from the field and the
    // check box. Next is auto-default, so it takes Enter when it has the focus itself. Cancel is
    // neither, so Enter does not press it even when it is focused.
    QVERIFY(browse->isDefault());
    QVERIFY(!cancel->autoDefault());
    QVERIFY(next->autoDefault());
    QVERIFY(!next->isDefault());
}

void TestStoreLocationDialog::firstRunHasNoDirectory() {
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    // With no stored directory the field stays empty; no home or working directory is suggested.
    QCOMPARE(child<QLineEdit>(dialog, "directoryLineEdit")->text(), QString());

    MessageBoxSeen seen;
    ModalAnswerer answerer([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        // Taken before OK is clicked, since the box is finished after that.
        seen = MessageBoxSeen::of(box);
        box->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Error"));
    QCOMPARE(seen.text,
             QStringLiteral("Your must select a destination folder to download your messages"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.defaultButton, QMessageBox::Ok);
    QCOMPARE(seen.parent, &dialog);
    QVERIFY(emitted.locations.isEmpty());
    QVERIFY(dialog.isVisible());
    // An invalid value means that the refused Next wrote nothing, not even an empty directory.
    QVERIFY(!storedDirectory().isValid());
}

void TestStoreLocationDialog::storedDirectoryGoesOnAtOnce() {
    const QString stored = workDir.filePath(QStringLiteral("first"));
    QSettings().setValue(directoryKey, stored);
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    QCOMPARE(child<QLineEdit>(dialog, "directoryLineEdit")->text(), stored);

    // There only to catch an unexpected box: it would close it, and the count of 0 below would
    // fail.
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(emitted.locations, QStringList{stored});
    // The check box is on by default, so resume is true and no question is asked.
    QCOMPARE(emitted.resumes, QList<bool>{true});
    QCOMPARE(storedDirectory().toString(), stored);
    QVERIFY(dialog.isVisible()); // the controller disposes of it
}

void TestStoreLocationDialog::resumeOffAsksFirst_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("goesOn");
    // Only an explicit Yes goes on; refusing and dismissing the question must have the same
    // effect.
    QTest::newRow("Yes") << "yes" << true;
    QTest::newRow("No") << "no" << false;
    QTest::newRow("Escape") << "escape" << false;
}

void TestStoreLocationDialog::resumeOffAsksFirst() {
    QFETCH(QString, answer);
    QFETCH(bool, goesOn);
    // Two different directories, one stored and one picked, so that the setting shows at the end
    // whether Next saved anything.
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    const QString chosen = workDir.filePath(QStringLiteral("second"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);

    ChooserSeen chooser;
    {
        // The inner block ends this answerer before the one for the question is created, so the
        // two never wait for a modal window at the same time.
        ModalAnswerer browse(chooseDirectory(chooser, chosen));
        QTest::mouseClick(child<QPushButton>(dialog, "browseButton"), Qt::LeftButton);
        QCOMPARE(browse.answered(), 1);
    }
    auto* resume = child<QCheckBox>(dialog, "resumeCheckBox");
    // Aims five pixels from the left edge at half height, where the box itself is drawn. The
    // middle of a stretched check box may lie beyond its label and not react.
    QTest::mouseClick(resume, Qt::LeftButton, Qt::NoModifier, QPoint(5, resume->height() / 2));
    QVERIFY(!resume->isChecked());

    MessageBoxSeen seen;
    ModalAnswerer answerer([&seen, answer](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        seen = MessageBoxSeen::of(box);
        // Escape presses no button directly. In a box with Yes and No, Qt treats it as No.
        if (answer == QLatin1String("yes"))
            box->button(QMessageBox::Yes)->click();
        else if (answer == QLatin1String("no"))
            box->button(QMessageBox::No)->click();
        else
            QTest::keyClick(box, Qt::Key_Escape);
    });
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Are you sure?"));
    QCOMPARE(seen.text, QStringLiteral("You disabled the 'resume downloads' checkbox. Your "
                                       "downloads will start from the beginning. Are you sure?"));
    QCOMPARE(seen.icon, QMessageBox::Question);
    QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    // No is the default, so pressing Enter without reading does not restart the downloads.
    QCOMPARE(seen.defaultButton, QMessageBox::No);
    QCOMPARE(seen.parent, &dialog);
    QVERIFY(dialog.isVisible());
    QVERIFY(!resume->isChecked());
    // With Yes, "second" is handed on with resume off and is stored. Otherwise the setting still
    // names "first", although the field already shows "second": the question comes before the
    // saving.
    if (goesOn) {
        QCOMPARE(emitted.locations, QStringList{chosen});
        QCOMPARE(emitted.resumes, QList<bool>{false});
        QCOMPARE(storedDirectory().toString(), chosen);
    } else {
        QVERIFY(emitted.locations.isEmpty());
        QCOMPARE(storedDirectory().toString(), earlier);
    }
}

void TestStoreLocationDialog::browseChangesTheDirectoryOnly() {
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    const QString chosen = workDir.filePath(QStringLiteral("second"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);

    ChooserSeen seen;
    ModalAnswerer answerer(chooseDirectory(seen, chosen));
    QTest::mouseClick(child<QPushButton>(dialog, "browseButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Open Directory"));
    // The chooser has to start in the directory the dialog currently shows, not in the working
    // directory.
    QCOMPARE(seen.directory, earlier);
    QVERIFY(seen.dirsOnly);
    QVERIFY(seen.dontResolveSymlinks);
    QCOMPARE(seen.parent, &dialog);
    QCOMPARE(child<QLineEdit>(dialog, "directoryLineEdit")->text(), chosen);
    QCOMPARE(storedDirectory().toString(), earlier); // browsing writes nothing
    QVERIFY(emitted.locations.isEmpty());

    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);
    // Next completes what Browse began: the same path is handed on and only now replaces the
    // stored one.
    QCOMPARE(emitted.locations, QStringList{chosen});
    QCOMPARE(storedDirectory().toString(), chosen);
}

void TestStoreLocationDialog::cancelledChooserKeepsTheDirectory() {
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);

    ChooserSeen seen;
    // An empty pick makes the handler cancel the chooser.
    ModalAnswerer answerer(chooseDirectory(seen, QString()));
    QTest::mouseClick(child<QPushButton>(dialog, "browseButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    // A cancelled chooser supplies no directory, and that must not blank the field. The Next below
    // then still hands on the stored path.
    QCOMPARE(child<QLineEdit>(dialog, "directoryLineEdit")->text(), earlier);
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);
    QCOMPARE(emitted.locations, QStringList{earlier});
}

void TestStoreLocationDialog::enterPressesBrowse_data() {
    // The column holds the object name of the widget that has the focus when Enter is pressed.
    // Neither widget is a push button, so the key should reach the default button.
    QTest::addColumn<QString>("focus");
    QTest::newRow("directory field") << "directoryLineEdit";
    QTest::newRow("check box") << "resumeCheckBox";
}

void TestStoreLocationDialog::enterPressesBrowse() {
    QFETCH(QString, focus);
    QSettings().setValue(directoryKey, workDir.filePath(QStringLiteral("first")));
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // A widget has the keyboard focus only in the active window, so without this the hasFocus()
    // check below could fail.
    dialog.activateWindow();
    Emitted emitted(dialog);
    // Looked up as a plain QWidget because the rows name widgets of different classes.
    auto* target = dialog.findChild<QWidget*>(focus);
    QVERIFY(target);
    target->setFocus();
    QVERIFY(target->hasFocus());

    ChooserSeen seen;
    ModalAnswerer answerer(chooseDirectory(seen, QString()));
    // Neither widget uses Return for itself, so it passes up to the dialog, which presses its
    // default button, Browse. The chooser that opens is cancelled, and nothing may be handed on.
    QTest::keyClick(target, Qt::Key_Return);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Open Directory"));
    QVERIFY(emitted.locations.isEmpty());
}

void TestStoreLocationDialog::fieldCannotBeTypedInto() {
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    auto* field = child<QLineEdit>(dialog, "directoryLineEdit");

    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("/elsewhere"));
    // Typing and deleting are tried separately, since either would change the text in an editable
    // field.
    QTest::keyClick(field, Qt::Key_Backspace);
    QCOMPARE(field->text(), earlier);
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);
    QCOMPARE(emitted.locations, QStringList{earlier});
}

void TestStoreLocationDialog::cancelAndEscapeReject_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Escape key") << true;
}

void TestStoreLocationDialog::cancelAndEscapeReject() {
    QFETCH(bool, escape);
    const QString earlier = workDir.filePath(QStringLiteral("first"));
    QSettings().setValue(directoryKey, earlier);
    StoreLocationDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Emitted emitted(dialog);
    QSignalSpy rejected(&dialog, &QDialog::rejected);

    {
        // Picks another directory first, so that there is a change to discard. Without it, the
        // setting would be the same at the end whether or not cancelling saved the field.
        ChooserSeen seen;
        ModalAnswerer answerer(chooseDirectory(seen, workDir.filePath(QStringLiteral("second"))));
        QTest::mouseClick(child<QPushButton>(dialog, "browseButton"), Qt::LeftButton);
    }
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);

    QCOMPARE(rejected.count(), 1);
    QVERIFY(!dialog.isVisible());
    QVERIFY(emitted.locations.isEmpty());
    // Still "first": the directory picked before cancelling was lost with the dialog, as it should
    // be.
    QCOMPARE(storedDirectory().toString(), earlier);
}

void TestStoreLocationDialog::missingDirectoryIsHandedOnUnchanged() {
    // This path is never created. The dialog must neither check it nor replace it, so the text in
    // the field and the one handed on equal the stored value.
    const QString gone = workDir.filePath(QStringLiteral("removed/long/ago"));
    QSettings().setValue(directoryKey, gone);
    StoreLocationDialog dialog;
    Emitted emitted(dialog);
    QCOMPARE(child<QLineEdit>(dialog, "directoryLineEdit")->text(), gone);
    // No answerer is installed, because no message is expected: a directory that does not exist is
    // not an error at this step.
    QTest::mouseClick(child<QPushButton>(dialog, "nextButton"), Qt::LeftButton);
    QCOMPARE(emitted.locations, QStringList{gone});
    QCOMPARE(emitted.resumes, QList<bool>{true});
}

QTEST_MAIN(TestStoreLocationDialog)
#include "tst_storelocationdialog.moc"
