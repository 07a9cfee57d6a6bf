// SPDX-License-Identifier: GPL-3.0-or-later
// The wizard in its one window, against the local server: every step in the same window (title
// and step bar follow, place and size kept, small enough for a 1024x768 screen and for a
// 1280x900 screen at twice the scale), slips said next to their field with the focus there and
// no message box, the destination's backup in words, sign-in memory per address, the Microsoft
// sign-in's page and the browser's answer, and the privacy link by keyboard.

#include "testing/engine_accountfixture.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <eas/initialize.hpp>
#include <map>
#include <memory>

#include "destination.h"
#include "logindialog.h"
#include "microsoftsignin.h"
#include "privacydialog.h"
#include "selectfoldersdialog.h"
#include "settingskeys.h"
#include "storelocationdialog.h"
#include "testing/modalanswerer.h"
#include "testing/transfertestsupport.h"
#include "transferdialog.h"
#include "wizardcontroller.h"
#include "wizardwindow.h"

using namespace engine;

using namespace enginetest;
using namespace transfertest;

namespace {

// A missing child ends the test program through qFatal, and a null page does the same, so a
// returned pointer is never null and the tests use it unchecked. The price is that the remaining
// tests do not run either.
template <class T> T* child(QWidget* page, const char* name) {
    T* widget = page ? page->findChild<T*>(QLatin1String(name)) : nullptr;
    if (widget == nullptr)
        qFatal("no child %s", name);
    return widget;
}

QPushButton* button(QWidget* page, const char* name) {
    return child<QPushButton>(page, name);
}

// Passwords kept in memory in place of the desktop's secret store.
std::map<QString, QString>& keptPasswords() {
    // One map for the whole program, created on first use. It is returned by reference, so the
    // keeper's functions, the checks and the clearing in init() all work on the same entries.
    static std::map<QString, QString> kept;
    return kept;
}

// The keeper is set on the LoginDialog class rather than on one page, so it has to be in place
// before the first wizard is built; initTestCase() sees to that. Its functions capture nothing and
// reach the map through keptPasswords(), so they stay valid after this function returns.
void keepPasswordsInMemory() {
    LoginDialog::PasswordKeeper keeper;
    keeper.read = [](const QString& address, const QString& server, QString* password) {
        const auto it = keptPasswords().find(address + QLatin1Char(' ') + server);
        // With nothing kept, the caller's password is left as it was and only the return value
        // says so.
        if (it == keptPasswords().end())
            return false;
        *password = it->second;
        return true;
    };
    keeper.write = [](const QString& address, const QString& server, const QString& password) {
        // Writing again for the same address and server replaces the password instead of adding an
        // entry, which the count of one in signInIsRememberedPerAddressOnlyAfterSuccess() relies
        // on.
        keptPasswords()[address + QLatin1Char(' ') + server] = password;
        return true;
    };
    keeper.remove = [](const QString& address, const QString& server) {
        // Erasing a pair that was never kept does nothing, so removing needs no check first.
        keptPasswords().erase(address + QLatin1Char(' ') + server);
    };
    LoginDialog::setPasswordKeeper(keeper);
}

// A port on the loopback address where nothing listens.
quint16 closedPort() {
    // Listening on port 0 lets the system pick a free port. The probe is destroyed on return and
    // closes it again, which leaves a port number that refuses connections.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 1;
    // The number is read while the probe still listens; the return value is worked out before the
    // probe is destroyed.
    return probe.serverPort();
}

// The screens the window must fit, in logical pixels: a 1024x768 screen at scale 1 and a
// 1280x900 screen at scale 2.
const QSize smallScreen(1024, 768);
// This comes to 640x450, smaller than the other screen both ways, so it is the limit that decides
// whether a page fits.
const QSize scaledScreen(1280 / 2, 900 / 2);

} // namespace

// Account and server are made once and shared by all tests, while each test builds its own
// wizards. Tests may therefore sign in and download as they like, but mail added to the shared
// account would change the counts that later tests expect, such as the 15 messages of a continued
// backup.
class TestWizardWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void everyStepInOneWindow();
    void slipsAreSaidNextToTheirField_data();
    void slipsAreSaidNextToTheirField();
    void failedSignInKeepsThePasswordAndTheFocusOnTheServer();
    void continuingABackupSaysSoAndKeepsItsDevice();
    void signInIsRememberedPerAddressOnlyAfterSuccess();
    void microsoftAddressesGetTheBrowserOrANote();
    void browserAnswerIsDecodedAndWorded_data();
    void browserAnswerIsDecodedAndWorded();
    void privacyLinkByKeyboard();
    void closingDuringADownloadAsksWithVerbs();
    void closingOnTheFolderOrDestinationPageQuits_data();
    void closingOnTheFolderOrDestinationPageQuits();

private:
    // Types and signs in on the sign-in page of `wizard`.
    void signIn(WizardController& wizard,
                const QString& password = QString::fromLatin1(testPassword));
    // From the sign-in to the destination page, with every folder.
    void toDestination(WizardController& wizard);

    // Kept as a member so that it lives through all the tests, not just through initTestCase().
    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
    // The local server's address, ready for the sign-in page's server field. It is set once in
    // initTestCase(), after the server has started.
    QString serverUrl;
};

void TestWizardWindow::initTestCase() {
    // This comes before any other use of the settings, as init() clears them completely before
    // every test.
    isolateSettings(settingsHolder);
    eas::initialize();
    keepPasswordsInMemory();
    account = std::make_unique<TestAccount>();
    account->addFolder("Inbox", 12);
    account->addFolder("Notes", 3);
    // The folders are added first, so that the options handed to the server come from the finished
    // account.
    server = std::make_unique<localserver::server>(account->options());
    server->start();
    serverUrl = QString::fromStdString(server->base_url());
}

// Undone in the reverse order of setting up: the server goes before the account it was made from,
// and the library is cleaned up once neither is left.
void TestWizardWindow::cleanupTestCase() {
    server.reset();
    account.reset();
    eas::cleanup();
}

// Qt Test calls this before each test function and again before each data row. Without it, an
// address, server or password remembered in one row would fill in the sign-in page of the next.
void TestWizardWindow::init() {
    QSettings().clear();
    keptPasswords().clear();
}

// Fills in the page and presses the button, but does not check the outcome: a wrong password
// leaves the wizard on the sign-in page, which some tests want. A failed check in here returns
// from this helper only, so callers look at the current page themselves.
void TestWizardWindow::signIn(WizardController& wizard, const QString& password) {
    QDialog* page = wizard.currentPage();
    QVERIFY(qobject_cast<LoginDialog*>(page));
    child<QLineEdit>(page, "emailLineEdit")->setText(QString::fromLatin1(testUser));
    child<QLineEdit>(page, "passwordLineEdit")->setText(password);
    child<QLineEdit>(page, "serverLineEdit")->setText(serverUrl);
    // The sign-in has ended by the time the click returns. Callers depend on that: they read
    // currentPage() straight afterwards without waiting.
    QTest::mouseClick(button(page, "okButton"), Qt::LeftButton);
}

// Goes on without waiting for the folder counts and leaves the tree as it came up. A test that
// needs the counts has to walk through the pages itself, as everyStepInOneWindow() does.
void TestWizardWindow::toDestination(WizardController& wizard) {
    signIn(wizard);
    QDialog* folders = wizard.currentPage();
    QVERIFY(qobject_cast<SelectFoldersDialog*>(folders));
    button(folders, "nextButton")->click();
    QVERIFY(qobject_cast<StoreLocationDialog*>(wizard.currentPage()));
}

// Sign-in, folders, destination and download in one window that keeps its place and size, with
// the title and step bar naming the step, and room enough on both screens at every step.
void TestWizardWindow::everyStepInOneWindow() {
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    WizardController wizard;
    WizardWindow* window = wizard.window();
    QVERIFY(window->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->move(40, 30);
    // The position is read back instead of taken as 40,30, since the window system may place the
    // window a little differently. What matters is that it does not move from here on.
    const QPoint place = window->pos();

    QStringList titles;
    QList<QSize> needed;
    // Run once on each page, right after the page has come up. It collects the title and the
    // smallest size for the checks at the end, and checks at once that one window is visible, that
    // it has not moved and that the step bar marks the right step.
    const auto step = [&] {
        titles << window->windowTitle();
        needed << window->minimumSizeHint();
        int visible = 0;
        for (QWidget* top : QApplication::topLevelWidgets())
            visible += top->isVisible() ? 1 : 0;
        QCOMPARE(visible, 1);
        QCOMPARE(window->pos(), place);
        // Steps count from 0 and the labels from 1: step 0 is "step1Label", step 3 is
        // "step4Label". The current one is told by its bold font.
        const QLabel* current =
            window->findChild<QLabel*>(QStringLiteral("step%1Label").arg(int(window->step()) + 1));
        QVERIFY(current->font().bold());
    };
    step();
    QCOMPARE(button(wizard.currentPage(), "okButton")->text(), QStringLiteral("Sign &In"));
    QCOMPARE(button(wizard.currentPage(), "exitButton")->text(), QStringLiteral("&Quit"));
    const QSize firstSize = window->size();
    signIn(wizard);
    QDialog* folders = wizard.currentPage();
    QVERIFY(qobject_cast<SelectFoldersDialog*>(folders));
    step();
    // The counts come in after the page is shown, so this waits until the first folder has text in
    // its count column.
    QTRY_VERIFY(!child<QTreeWidget>(folders, "folderTree")->topLevelItem(0)->text(1).isEmpty());
    button(folders, "nextButton")->click();
    QDialog* where = wizard.currentPage();
    QVERIFY(qobject_cast<StoreLocationDialog*>(where));
    step();
    // The estimate in decimal units.
    auto* size = child<QLabel>(where, "sizeLabel");
    QVERIFY2(size->isVisible(), qPrintable(size->text()));
    QVERIFY2(size->text().contains(QStringLiteral(" kB")) ||
                 size->text().contains(QStringLiteral(" MB")),
             qPrintable(size->text()));
    // Rules out KiB and MiB, which the check above would miss if the text gave both kinds of unit.
    QVERIFY(!size->text().contains(QStringLiteral("iB")));
    auto* field = child<QLineEdit>(where, "directoryLineEdit");
    field->setText(destination.path());
    // The label is right as soon as the text is set, with no wait. The path goes through
    // shownPath() so that the expected sentence has it in the form the page shows.
    QCOMPARE(child<QLabel>(where, "backupLabel")->text(),
             QStringLiteral("A new backup starts in %1.")
                 .arg(StoreLocationDialog::shownPath(destination.path())));
    QTest::mouseClick(button(where, "nextButton"), Qt::LeftButton);
    TransferDialog* transfer = wizard.transferPage();
    QVERIFY(transfer);
    QCOMPARE(wizard.currentPage(), transfer);
    step();
    QTRY_VERIFY_WITH_TIMEOUT(finished(*transfer), 60000);

    // The four titles also prove the order of the steps: one was noted at each call of step(), so
    // a page skipped or shown twice would change the list.
    QCOMPARE(titles, QStringList({QStringLiteral("Quillmere \u2014 Account"),
                                  QStringLiteral("Quillmere \u2014 Folders"),
                                  QStringLiteral("Quillmere \u2014 Destination"),
                                  QStringLiteral("Quillmere \u2014 Download")}));
    // The window may grow for a page that needs more room, but must not end up smaller than it was
    // on the first page.
    QVERIFY(window->width() >= firstSize.width() && window->height() >= firstSize.height());
    QStringList sizes;
    for (const QSize& size : needed)
        sizes << QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    // Printed before the checks, so the log has the sizes of all the steps even when the first one
    // is already too big.
    qInfo("minimum sizes by step: %s", qPrintable(sizes.join(QStringLiteral(", "))));
    for (const QSize& size : needed) {
        QVERIFY2(size.width() <= smallScreen.width() && size.height() <= smallScreen.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
        QVERIFY2(
            size.width() <= scaledScreen.width() && size.height() <= scaledScreen.height(),
            qPrintable(QStringLiteral("%1x%2 at scale 2").arg(size.width()).arg(size.height())));
    }

    // Finished: Finish ends the program with code 0.
    QTimer::singleShot(0, transfer, [transfer] { buttonOf(*transfer)->click(); });
    // A guard against hanging: if the click on Finish does not end the loop within 20 seconds,
    // this does, with code 3, and the comparison with 0 fails. The click itself waits in a timer
    // because quitting has an effect only while the loop runs.
    QTimer::singleShot(20000, &wizard, [] { QCoreApplication::exit(3); });
    QCOMPARE(QCoreApplication::exec(), 0);
}

// Each row has one slip, with the fields checked before it in order, so that the field to blame is
// clear. In the server column "(server)" stands for the local server's address; an empty problem
// means that the wording is left open and the label only has to say something.
void TestWizardWindow::slipsAreSaidNextToTheirField_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("problem");
    QTest::newRow("no address") << ""
                                << "pw"
                                << ""
                                << "emailLineEdit"
                                << "Enter your email address.";
    QTest::newRow("half an address") << "reader"
                                     << "pw"
                                     << ""
                                     << "emailLineEdit"
                                     << "Enter the whole email address, such as name@example.com.";
    QTest::newRow("no password") << "reader@quillmere.test"
                                 << ""
                                 << ""
                                 << "passwordLineEdit"
                                 << "Enter your password.";
    QTest::newRow("server not https")
        << "reader@quillmere.test"
        << "pw"
        << "ftp://mail.example.com"
        << "serverLineEdit"
        << "The server must be an https:// address, such as https://mail.example.com, or leave "
           "it empty.";
    // The one row that gets as far as the server: nothing is wrong with what was typed until the
    // server refuses the password.
    QTest::newRow("wrong password") << "reader@quillmere.test"
                                    << "wrong"
                                    << "(server)"
                                    << "passwordLineEdit"
                                    << "";
}

void TestWizardWindow::slipsAreSaidNextToTheirField() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, server);
    QFETCH(QString, field);
    QFETCH(QString, problem);
    WizardController wizard;
    // Qt reports a focus widget only while one of the program's windows is active, so the focus
    // checks below would fail without this and the wait after it.
    QApplication::setActiveWindow(wizard.window());
    QVERIFY(QTest::qWaitForWindowActive(wizard.window()));
    QDialog* page = wizard.currentPage();
    child<QLineEdit>(page, "emailLineEdit")->setText(email);
    child<QLineEdit>(page, "passwordLineEdit")->setText(password);
    child<QLineEdit>(page, "serverLineEdit")
        ->setText(server == QLatin1String("(server)") ? serverUrl : server);
    // Closes any modal window that comes up and counts it. A message box shown by mistake then
    // fails the count below instead of holding up the test for ever.
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(button(page, "okButton"), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(wizard.currentPage(), page);
    auto* blamed = child<QLineEdit>(page, field.toLatin1().constData());
    QCOMPARE(QApplication::focusWidget(), blamed);
    // The label's name follows from the field's: in "emailLineEdit" the ending starts at 5, which
    // leaves "email" and gives "emailErrorLabel".
    const QString labelName =
        field.left(field.indexOf(QLatin1String("LineEdit"))) + QStringLiteral("ErrorLabel");
    auto* label = child<QLabel>(page, labelName.toLatin1().constData());
    QVERIFY(label->isVisible());
    if (!problem.isEmpty())
        QCOMPARE(label->text(), problem);
    else
        QVERIFY(!label->text().isEmpty());
    // No other field's text is selected, and no other field shows a problem.
    for (const char* other : {"emailLineEdit", "passwordLineEdit", "serverLineEdit"})
        if (QLatin1String(other) != field)
            QVERIFY(!child<QLineEdit>(page, other)->hasSelectedText());
    // Counts the three field labels and the page's general one. The blamed field's label is known
    // to be visible, so a count of 1 means the others are hidden.
    int shown = 0;
    for (const char* name :
         {"emailErrorLabel", "passwordErrorLabel", "serverErrorLabel", "errorLabel"})
        shown += child<QLabel>(page, name)->isVisible() ? 1 : 0;
    QCOMPARE(shown, 1);
    // Typing in the field clears its problem.
    QTest::keyClick(blamed, Qt::Key_A);
    QVERIFY(!label->isVisible());
}

// A server that cannot be reached is said at the server field, which gets the focus: the next
// key typed goes there and the password stays as it was.
void TestWizardWindow::failedSignInKeepsThePasswordAndTheFocusOnTheServer() {
    WizardController wizard;
    QApplication::setActiveWindow(wizard.window());
    QVERIFY(QTest::qWaitForWindowActive(wizard.window()));
    QDialog* page = wizard.currentPage();
    child<QLineEdit>(page, "emailLineEdit")->setText(QString::fromLatin1(testUser));
    auto* password = child<QLineEdit>(page, "passwordLineEdit");
    auto* serverField = child<QLineEdit>(page, "serverLineEdit");
    password->setText(QStringLiteral("secret"));
    // A refused connection on the loopback address fails at once, where an address that never
    // answers would keep the test waiting.
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    serverField->setText(unreachable);
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(button(page, "okButton"), Qt::LeftButton);
    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(wizard.currentPage(), page);
    QVERIFY(child<QLabel>(page, "serverErrorLabel")->isVisible());
    QCOMPARE(QApplication::focusWidget(), serverField);
    // Selected text would be lost to the next key typed if the focus were there.
    QVERIFY(!password->hasSelectedText());
    // Sent to whichever widget has the focus rather than to the server field by name, as a user's
    // key would be. The "x" must come out at the end of the address: were the address selected,
    // the key would replace it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_X);
    QCOMPARE(password->text(), QStringLiteral("secret"));
    QCOMPARE(serverField->text(), unreachable + QLatin1Char('x'));
}

// A destination with this account's backup says how many messages are kept there, and the
// download goes on with the device that backup was made with.
void TestWizardWindow::continuingABackupSaysSoAndKeepsItsDevice() {
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const std::string user = testUser;
    std::string firstDevice;
    {
        // This first wizard makes the backup and is gone at the end of the block, before the
        // second one is built on the same folder.
        WizardController wizard;
        toDestination(wizard);
        child<QLineEdit>(wizard.currentPage(), "directoryLineEdit")->setText(destination.path());
        button(wizard.currentPage(), "nextButton")->click();
        TransferDialog* transfer = wizard.transferPage();
        QVERIFY(transfer);
        QTRY_VERIFY_WITH_TIMEOUT(finished(*transfer), 60000);
        firstDevice = Destination::savedDeviceId(destination.path(), user);
        QVERIFY(!firstDevice.empty());
    }
    // Another installation's own device: what the sign-in uses is not the backup's.
    QSettings().setValue(QLatin1String(kUserDeviceIdKey), QStringLiteral("555666777888"));
    // The destination page starts with this folder, so the second round checks the label without
    // typing a path.
    QSettings().setValue(QLatin1String(kMailboxDirectoryKey), destination.path());

    WizardController wizard;
    toDestination(wizard);
    QDialog* where = wizard.currentPage();
    // The 15 messages are the 12 of Inbox and the 3 of Notes, all saved in the first round.
    QCOMPARE(child<QLabel>(where, "backupLabel")->text(),
             QStringLiteral("Continuing the backup in %1 (15 messages already saved)")
                 .arg(StoreLocationDialog::shownPath(destination.path())));
    QVERIFY(child<QCheckBox>(where, "startOverCheckBox")->isVisible());
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    button(where, "nextButton")->click();
    QCOMPARE(answerer.answered(), 0);
    TransferDialog* transfer = wizard.transferPage();
    QVERIFY(transfer);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*transfer), 60000);
    // Still the device of the first round, although the settings named another one before this
    // sign-in. Had the download used that one, the destination would now hold 555666777888.
    QCOMPARE(Destination::savedDeviceId(destination.path(), user), firstDevice);
    QVERIFY2(headingOf(*transfer).startsWith(QStringLiteral("Done")),
             qPrintable(headingOf(*transfer)));
}

// Nothing is remembered from a failed sign-in; a successful one keeps the address, its server
// (in the address's own group) and, when asked, its password in the secret store only. The
// next start fills them in; another address typed gets its own server, not the last one.
void TestWizardWindow::signInIsRememberedPerAddressOnlyAfterSuccess() {
    {
        WizardController wizard;
        QDialog* page = wizard.currentPage();
        // Ticked before the sign-in that fails, so that the empty store afterwards shows the
        // failure at work and not an unticked box.
        child<QCheckBox>(page, "rememberPasswordCheckBox")->setChecked(true);
        QVERIFY(child<QCheckBox>(page, "saveIdCheckBox")->isChecked());
        signIn(wizard, QStringLiteral("wrong"));
        QCOMPARE(wizard.currentPage(), page);
        QVERIFY(!QSettings().contains(QLatin1String(kUserEmailKey)));
        QVERIFY(keptPasswords().empty());

        // Only the password is typed again; address and server are still there from the failed
        // attempt.
        child<QLineEdit>(page, "passwordLineEdit")->setText(QString::fromLatin1(testPassword));
        QTest::mouseClick(button(page, "okButton"), Qt::LeftButton);
        QVERIFY(qobject_cast<SelectFoldersDialog*>(wizard.currentPage()));
    }
    QSettings settings;
    QCOMPARE(settings.value(QLatin1String(kUserEmailKey)).toString(),
             QString::fromLatin1(testUser));
    const QString remembered =
        LoginDialog::rememberedServer(settings, QString::fromLatin1(testUser));
    QVERIFY2(remembered.startsWith(QStringLiteral("http://127.0.0.1:")), qPrintable(remembered));
    // The slash makes the address a group in the settings, with "server.url" as a key inside it,
    // so each address has a server of its own.
    QCOMPARE(
        settings.value(QString::fromLatin1(testUser) + QStringLiteral("/server.url")).toString(),
        remembered);
    // One entry after two attempts: the wrong password was never written. The cast gives both
    // sides of the comparison the same type, which QCOMPARE needs.
    QCOMPARE(int(keptPasswords().size()), 1);
    QCOMPARE(keptPasswords().begin()->second, QString::fromLatin1(testPassword));
    // Never in the settings.
    for (const QString& key : settings.allKeys())
        QVERIFY2(settings.value(key).toString() != QString::fromLatin1(testPassword),
                 qPrintable(key));

    WizardController wizard;
    QDialog* page = wizard.currentPage();
    auto* email = child<QLineEdit>(page, "emailLineEdit");
    auto* serverField = child<QLineEdit>(page, "serverLineEdit");
    QCOMPARE(email->text(), QString::fromLatin1(testUser));
    QCOMPARE(serverField->text(),
             LoginDialog::rememberedServer(settings, QString::fromLatin1(testUser)));
    // The store is asked by address and server together, so this also shows that the server filled
    // in is the very one the password was kept under.
    QCOMPARE(child<QLineEdit>(page, "passwordLineEdit")->text(), QString::fromLatin1(testPassword));
    QVERIFY(child<QCheckBox>(page, "rememberPasswordCheckBox")->isChecked());

    // Another address: no server of the first one.
    email->setFocus();
    // With everything selected, the first key replaces the old address instead of adding to it.
    email->selectAll();
    QTest::keyClicks(email, QStringLiteral("other@example.org"));
    QCOMPARE(serverField->text(), QString());
    // Back to the remembered address: its server again.
    email->selectAll();
    QTest::keyClicks(email, QString::fromLatin1(testUser));
    QVERIFY(!serverField->text().isEmpty());
}

// A Microsoft address asks for no password: a button opens the browser, or, without a client id,
// a note says what must be set up and where that is explained.
void TestWizardWindow::microsoftAddressesGetTheBrowserOrANote() {
    QSettings().setValue(QLatin1String(kOAuthClientIdKey), QString());
    {
        WizardController wizard;
        QDialog* page = wizard.currentPage();
        auto* email = child<QLineEdit>(page, "emailLineEdit");
        email->setFocus();
        QTest::keyClicks(email, QStringLiteral("someone@outlook.com"));
        QVERIFY(!child<QLineEdit>(page, "passwordLineEdit")->isVisible());
        QVERIFY(!child<QCheckBox>(page, "rememberPasswordCheckBox")->isVisible());
        QVERIFY(!button(page, "microsoftButton")->isVisible());
        QVERIFY(!button(page, "okButton")->isVisible());
        auto* note = child<QLabel>(page, "microsoftPanel");
        QVERIFY(note->isVisible());
        // The note must link to the installed document by its full path, so that the link works
        // without the source tree.
        QVERIFY(note->text().contains(
            QStringLiteral("href=\"file:///usr/share/doc/quillmere/microsoft-client-id.md\"")));
        QVERIFY(note->text().contains(QStringLiteral("administrator")));
        QVERIFY(!note->text().contains(QStringLiteral("README")));

        // An ordinary address brings the password back.
        email->selectAll();
        QTest::keyClicks(email, QStringLiteral("someone@example.org"));
        QVERIFY(child<QLineEdit>(page, "passwordLineEdit")->isVisible());
        QVERIFY(!note->isVisible());
        QVERIFY(button(page, "okButton")->isVisible());
    }
    // Set before the second wizard is built, which then offers the browser where the first one
    // showed the note.
    QSettings().setValue(QLatin1String(kOAuthClientIdKey), QStringLiteral("client-1"));
    WizardController wizard;
    QDialog* page = wizard.currentPage();
    auto* email = child<QLineEdit>(page, "emailLineEdit");
    email->setFocus();
    QTest::keyClicks(email, QStringLiteral("someone@hotmail.com"));
    QPushButton* browser = button(page, "microsoftButton");
    QVERIFY(browser->isVisible());
    QCOMPARE(browser->text(), QStringLiteral("Sign in with &Microsoft in your browser"));
    // Enter in a dialog presses the default button, so Enter after typing the address goes on to
    // the browser.
    QVERIFY(browser->isDefault());
    QVERIFY(!child<QLineEdit>(page, "passwordLineEdit")->isVisible());
    QVERIFY(!child<QLabel>(page, "microsoftPanel")->isVisible());
}

// The descriptions are encoded as in a web address: "+" is a space, "%2C" a comma, "%0D%0A" a line
// break. The last column is what must be found in the decoded text, not the whole of it.
void TestWizardWindow::browserAnswerIsDecodedAndWorded_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("says");
    QTest::newRow("refused") << "access_denied"
                             << "The+user+has+denied+access+to+the+scope+requested+by+the+client+"
                                "application."
                             << "Sign-in refused"
                             << "The user has denied access to the scope requested by the "
                                "client application.";
    // Decoded, this reads "AADSTS65004: User declined to consent, sorry.", then a line break and
    // "Trace ID: 1". The sentence must reach the user and the trace line must not.
    QTest::newRow("refused, percent-encoded")
        << "access_denied"
        << "AADSTS65004%3A+User+declined+to+consent%2C+sorry.%0D%0ATrace+ID%3A+1"
        << "Sign-in refused"
        << "User declined to consent, sorry.";
    // Any refusal has its own heading; this other error gets the general one, with a sentence that
    // leads into the description.
    QTest::newRow("failed") << "server_error"
                            << "Something+went+wrong%21"
                            << "Sign-in failed"
                            << "Microsoft could not sign you in: Something went wrong!";
    QTest::newRow("signed in") << ""
                               << ""
                               << "Signed in"
                               << "Microsoft has signed you in.";
}

void TestWizardWindow::browserAnswerIsDecodedAndWorded() {
    QFETCH(QString, error);
    QFETCH(QString, description);
    QFETCH(QString, heading);
    QFETCH(QString, says);
    QVariantMap answer;
    // An answer has either a code or an error, never both, so a row without an error stands for a
    // sign-in that worked.
    if (error.isEmpty()) {
        answer.insert(QStringLiteral("code"), QStringLiteral("abc"));
    } else {
        answer.insert(QStringLiteral("error"), error);
        answer.insert(QStringLiteral("error_description"), description);
    }
    const QString page = MicrosoftSignIn::browserPage(answer);
    QVERIFY2(page.contains(QStringLiteral("<h1>%1</h1>").arg(heading)), qPrintable(page));
    // The page is HTML, so the expected words are escaped the same way before they are looked for.
    // failureText() below gives plain words and is compared without escaping.
    QVERIFY2(page.contains(says.toHtmlEscaped()), qPrintable(page));
    QVERIFY(!page.contains(QLatin1Char('+')));
    // Finds codes left undecoded, such as "%2C" and "%21". Like the check for "+", it covers the
    // whole page, so neither may appear in the page's own markup.
    QVERIFY(!page.contains(QStringLiteral("%2")));
    QVERIFY(!page.contains(QStringLiteral("Trace")));
    if (!error.isEmpty()) {
        const QString words = MicrosoftSignIn::failureText(error, description);
        QVERIFY2(words.contains(says), qPrintable(words));
        QVERIFY(!words.contains(QLatin1Char('+')));
    }
}

// Tab reaches the privacy link, a button that shows its focus; Enter on it opens the note and
// does not sign in.
void TestWizardWindow::privacyLinkByKeyboard() {
    WizardController wizard;
    QDialog* page = wizard.currentPage();
    QVERIFY(QTest::qWaitForWindowActive(wizard.window()));
    child<QLineEdit>(page, "emailLineEdit")->setText(QString::fromLatin1(testUser));
    // With address and password filled in, an Enter that reached the sign-in by mistake would
    // start a real attempt and leave the wait panel or a problem on the page, which the last
    // checks look for.
    child<QLineEdit>(page, "passwordLineEdit")->setText(QStringLiteral("pw"));
    child<QLineEdit>(page, "emailLineEdit")->setFocus();
    QPushButton* privacy = button(page, "privacyButton");
    // Each Tab goes to the widget that has the focus at that moment. Ten presses are the limit, so
    // a link that Tab cannot reach fails the next check instead of looping for ever.
    for (int i = 0; i < 10 && QApplication::focusWidget() != privacy; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), privacy);
    QVERIFY(privacy->focusPolicy() & Qt::TabFocus);
    QVERIFY(privacy->hasFocus());
    // The focus shows: the link drawn with the focus differs from the link drawn without.
    const QImage focused = privacy->grab().toImage();
    // Only the focus changes between the two pictures, so a difference between them is the focus
    // being drawn. It is given back afterwards for the Enter key.
    child<QLineEdit>(page, "emailLineEdit")->setFocus();
    const QImage unfocused = privacy->grab().toImage();
    QVERIFY(focused != unfocused);
    privacy->setFocus(Qt::TabFocusReason);

    QStringList opened;
    ModalAnswerer answerer([&opened](QWidget* modal) {
        opened << QString::fromLatin1(modal->metaObject()->className());
        modal->close();
    });
    QTest::keyClick(privacy, Qt::Key_Return);
    // The list proves both that one window opened and that it was the privacy note. It is complete
    // when the key press returns, since the note is answered while it is open.
    QCOMPARE(opened, QStringList{QStringLiteral("PrivacyDialog")});
    QCOMPARE(wizard.currentPage(), page);
    QVERIFY(!child<QWidget>(page, "waitPanel")->isVisible());
    for (const char* name :
         {"emailErrorLabel", "passwordErrorLabel", "serverErrorLabel", "errorLabel"})
        QVERIFY(!child<QLabel>(page, name)->isVisible());
}

// Closing the window while the download runs asks with verbs; keeping on leaves it running.
void TestWizardWindow::closingDuringADownloadAsksWithVerbs() {
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    WizardController wizard;
    toDestination(wizard);
    child<QLineEdit>(wizard.currentPage(), "directoryLineEdit")->setText(destination.path());
    button(wizard.currentPage(), "nextButton")->click();
    TransferDialog* transfer = wizard.transferPage();
    QVERIFY(transfer);
    // Also ends when the download is already over; otherwise a very quick one would be waited for
    // until the time runs out. The test is then skipped, as there is nothing left to interrupt.
    QTRY_VERIFY_WITH_TIMEOUT(transfer->transferRun().isActive() || finished(*transfer), 60000);
    if (!transfer->transferRun().isActive())
        QSKIP("the download ended before the window could be closed");
    QStringList buttons;
    ModalAnswerer answerer([&buttons](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        QPushButton* keep = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            buttons << b->text();
            if (b->text() == QStringLiteral("&Keep Downloading"))
                keep = qobject_cast<QPushButton*>(b);
        }
        QVERIFY(keep);
        keep->click();
    });
    // The question is asked and answered inside close(), which returns false because the window
    // refused to close.
    QVERIFY(!wizard.window()->close());
    QCOMPARE(answerer.answered(), 1);
    // Sorted so that the comparison does not depend on the order in which the box lists its
    // buttons.
    buttons.sort();
    QCOMPARE(buttons, QStringList({QStringLiteral("&Keep Downloading"),
                                   QStringLiteral("&Stop Backup and Quit")}));
    QVERIFY(wizard.window()->isVisible());
    // The download must still reach its end, which shows that the question did not stop it.
    QTRY_VERIFY_WITH_TIMEOUT(finished(*transfer), 60000);
}

void TestWizardWindow::closingOnTheFolderOrDestinationPageQuits_data() {
    QTest::addColumn<bool>("destinationPage");
    QTest::newRow("folder page") << false;
    QTest::newRow("destination page") << true;
}

// The window's close button ends the program from any page before the download, without a
// question and without going back a page.
void TestWizardWindow::closingOnTheFolderOrDestinationPageQuits() {
    QFETCH(bool, destinationPage);
    WizardController wizard;
    signIn(wizard);
    QVERIFY(qobject_cast<SelectFoldersDialog*>(wizard.currentPage()));
    if (destinationPage)
        button(wizard.currentPage(), "nextButton")->click();
    QDialog* page = wizard.currentPage();
    QVERIFY(page);
    // Set up before the window is closed, as a spy records only the signals sent after it was
    // made.
    QSignalSpy closed(wizard.window(), &WizardWindow::closed);
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTimer::singleShot(0, wizard.window(), [&wizard] { wizard.window()->close(); });
    QTimer::singleShot(10000, &wizard, [] { QCoreApplication::exit(3); });
    // Code 0 means that closing the window ended the loop; the guard above would have ended it
    // with 3. The close runs from a timer so that it happens inside the loop, as it does for a
    // user.
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(answerer.answered(), 0);
}

// Supplies main() with an application object and runs the tests. The class is declared in this
// source file, so its generated moc code has to be included after it.
QTEST_MAIN(TestWizardWindow)
#include "tst_wizardwindow.moc"
