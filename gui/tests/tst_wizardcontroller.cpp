// SPDX-License-Identifier: GPL-3.0-or-later
// The wizard's controller: one page on screen at a time; Back and Next keep what was entered on
// every page; the folder page gets the server's message counts, the transfer page the counts of
// what each download will fetch; pages left for good are deleted; the program ends with code 0.

#include "testing/engine_accountfixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <eas/initialize.hpp>
#include <memory>

#include "logindialog.h"
#include "mboxsink.h"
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

template <class T> T* child(QWidget* page, const char* name) {
    return page ? page->findChild<T*>(QLatin1String(name)) : nullptr;
}

QPushButton* button(QWidget* page, const char* name) {
    return child<QPushButton>(page, name);
}

// Signs in on the sign-in page, on the server the test keeps in the settings (typed, as a
// server is only filled in for a remembered address); returns once the sign-in has ended.
void signIn(QDialog* page, const QString& user, const QString& password) {
    child<QLineEdit>(page, "emailLineEdit")->setText(user);
    child<QLineEdit>(page, "passwordLineEdit")->setText(password);
    child<QLineEdit>(page, "serverLineEdit")
        ->setText(QSettings().value(QLatin1String(kServerUrlKey)).toString());
    QTest::mouseClick(button(page, "okButton"), Qt::LeftButton);
}

QTreeWidgetItem* folderItem(QDialog* page, const QString& name) {
    for (QTreeWidgetItemIterator it(child<QTreeWidget>(page, "folderTree")); *it; ++it)
        if ((*it)->text(0) == name)
            return *it;
    return nullptr;
}

// What the folder page shows as a folder's count.
QString shownCount(QDialog* page, const QString& name) {
    QTreeWidgetItem* item = folderItem(page, name);
    return item ? item->text(1) : QStringLiteral("(no such folder)");
}

// The folder page's count of what is new in a folder.
QString shownNew(QDialog* page, const QString& name) {
    QTreeWidgetItem* item = folderItem(page, name);
    return item ? item->text(2) : QStringLiteral("(no such folder)");
}

void typeDestination(QDialog* page, const QString& path) {
    auto* field = child<QLineEdit>(page, "directoryLineEdit");
    field->clear();
    QTest::keyClicks(field, path);
}

} // namespace

class TestWizardController : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void opensTheSignInPageOnly();
    void backAndNextKeepWhatWasEntered();
    void transferCountsFollowTheChosenDestination_data();
    void transferCountsFollowTheChosenDestination();
    void closingAPageGoesBackWithoutEndingTheProgram_data();
    void closingAPageGoesBackWithoutEndingTheProgram();
    void signInEndsWithCodeZero_data();
    void signInEndsWithCodeZero();

private:
    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
};

void TestWizardController::initTestCase() {
    isolateSettings(settingsHolder);
    eas::initialize();
    account = std::make_unique<TestAccount>();
    account->addFolder("Inbox", 30);
    account->addFolder("Notes", 3);
    account->addFolder("Empty", 0);
    server = std::make_unique<localserver::server>(account->options());
    server->start();
}

void TestWizardController::cleanupTestCase() {
    server.reset();
    account.reset();
    eas::cleanup();
}

void TestWizardController::init() {
    QSettings().clear();
    QSettings().setValue(QLatin1String(kServerUrlKey), QString::fromStdString(server->base_url()));
}

void TestWizardController::opensTheSignInPageOnly() {
    WizardController wizard;
    QDialog* page = wizard.currentPage();
    QVERIFY(qobject_cast<LoginDialog*>(page));
    QVERIFY(page->isVisible());
    QCOMPARE(wizard.transferPage(), nullptr);
    int shown = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        shown += window->isVisible() ? 1 : 0;
    QCOMPARE(shown, 1);
}

void TestWizardController::backAndNextKeepWhatWasEntered() {
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const QString dir = destination.filePath(QStringLiteral("Mail backup"));
    const QString user = QString::fromLatin1(testUser);
    const QString password = QString::fromLatin1(testPassword);
    WizardController wizard;
    QList<QUrl> opened;
    wizard.setFolderOpener([&opened](const QUrl& url) {
        opened << url;
        return true;
    });

    // Sign-in, then the folder page with the server's counts once they come in.
    QPointer<QDialog> signInPage = wizard.currentPage();
    signIn(signInPage, user, password);
    QPointer<QDialog> folderPage = wizard.currentPage();
    QVERIFY(qobject_cast<SelectFoldersDialog*>(folderPage));
    QVERIFY(!signInPage->isVisible());
    QTRY_COMPARE(shownCount(folderPage, QStringLiteral("Inbox")), QStringLiteral("30"));
    QCOMPARE(shownCount(folderPage, QStringLiteral("Notes")), QStringLiteral("3"));
    QCOMPARE(shownCount(folderPage, QStringLiteral("Empty")), QStringLiteral("0"));
    folderItem(folderPage, QStringLiteral("Notes"))->setCheckState(0, Qt::Unchecked);

    // Back: the sign-in page as it was left, address and password still there.
    button(folderPage, "backButton")->click();
    QCOMPARE(wizard.currentPage(), signInPage.data());
    QCOMPARE(child<QLineEdit>(signInPage, "emailLineEdit")->text(), user);
    QCOMPARE(child<QLineEdit>(signInPage, "passwordLineEdit")->text(), password);
    QTest::mouseClick(button(signInPage, "okButton"), Qt::LeftButton);
    // The same account: the same folder page, with the box left unticked.
    QCOMPARE(wizard.currentPage(), folderPage.data());
    QCOMPARE(folderItem(folderPage, QStringLiteral("Notes"))->checkState(0), Qt::Unchecked);
    QCOMPARE(shownCount(folderPage, QStringLiteral("Inbox")), QStringLiteral("30"));

    // Next, a destination typed, Back, Next: the destination is still there.
    button(folderPage, "nextButton")->click();
    QPointer<QDialog> destinationPage = wizard.currentPage();
    QVERIFY(qobject_cast<StoreLocationDialog*>(destinationPage));
    QVERIFY(!folderPage->isVisible());
    typeDestination(destinationPage, dir);
    button(destinationPage, "backButton")->click();
    QCOMPARE(wizard.currentPage(), folderPage.data());
    QCOMPARE(folderItem(folderPage, QStringLiteral("Notes"))->checkState(0), Qt::Unchecked);
    button(folderPage, "nextButton")->click();
    QCOMPARE(wizard.currentPage(), destinationPage.data());
    QCOMPARE(child<QLineEdit>(destinationPage, "directoryLineEdit")->text(), dir);

    // Next: the folder is created, the transfer page downloads the two chosen folders with
    // the server's counts, and the earlier pages are gone.
    button(destinationPage, "nextButton")->click();
    TransferDialog* transfer = wizard.transferPage();
    QVERIFY(transfer);
    QCOMPARE(wizard.currentPage(), transfer);
    QVERIFY(QFileInfo(dir).isDir());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(signInPage.isNull());
    QVERIFY(folderPage.isNull());
    QVERIFY(destinationPage.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(finished(*transfer), 60000);
    const QList<Row> rows = rowsOf(*transfer);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].name->text(), QStringLiteral("Inbox"));
    QCOMPARE(rows[0].barText(), QStringLiteral("30 of 30"));
    QCOMPARE(rows[1].name->text(), QStringLiteral("Empty"));
    QCOMPARE(headingOf(*transfer),
             QStringLiteral("Done: 30 messages in 2 folders saved to %1.").arg(dir));
    verifyMailbox(mailboxPathFor(dir, "Inbox"), account->folders[0].messages, 0, 30);

    openFolderButtonOf(*transfer)->click();
    QCOMPARE(opened, QList<QUrl>({QUrl::fromLocalFile(dir)}));

    // Finish: the transfer page goes too.
    QPointer<TransferDialog> transferPage = transfer;
    buttonOf(*transfer)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(transferPage.isNull());
    QCOMPARE(wizard.currentPage(), nullptr);
}

void TestWizardController::transferCountsFollowTheChosenDestination_data() {
    QTest::addColumn<bool>("sameDestination");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QString>("notesBar"); // the Notes row at the end
    QTest::newRow("the backup continued") << true << true << "2 of 2";
    // Started afresh, the three messages already there are skipped: two are saved.
    QTest::newRow("the backup started afresh") << true << false << "2 of 2";
    QTest::newRow("another destination") << false << true << "5 of 5";
}

void TestWizardController::transferCountsFollowTheChosenDestination() {
    QFETCH(bool, sameDestination);
    QFETCH(bool, resume);
    QFETCH(QString, notesBar);
    // An account of its own: this test adds mail.
    TestAccount own;
    own.addFolder("Inbox", 4);
    own.addFolder("Notes", 3);
    localserver::server ownServer(own.options());
    ownServer.start();
    QSettings().setValue(QLatin1String(kServerUrlKey),
                         QString::fromStdString(ownServer.base_url()));

    // A backup of Notes in the destination chosen last, then two new messages.
    QTemporaryDir backup;
    QTemporaryDir other;
    QVERIFY(backup.isValid() && other.isValid());
    QVERIFY(
        runWorker(credentialsFor(ownServer), own.folders[1], backup.path(), true).errors.isEmpty());
    QSettings().setValue(QLatin1String(kMailboxDirectoryKey), backup.path());
    // The same installation, so the same device as the backup's.
    QSettings().setValue(QLatin1String(kUserDeviceIdKey),
                         QString::fromStdString(credentialsFor(ownServer).deviceId));
    own.addMessage(ownServer, 1);
    own.addMessage(ownServer, 1);

    WizardController wizard;
    signIn(wizard.currentPage(), QString::fromLatin1(testUser), QString::fromLatin1(testPassword));
    QDialog* folderPage = wizard.currentPage();
    QVERIFY(qobject_cast<SelectFoldersDialog*>(folderPage));
    // Measured against the backup there: Notes holds five messages, two of them to fetch.
    QTRY_COMPARE(shownNew(folderPage, QStringLiteral("Notes")), QStringLiteral("2"));
    QCOMPARE(shownCount(folderPage, QStringLiteral("Notes")), QStringLiteral("5"));
    QCOMPARE(shownNew(folderPage, QStringLiteral("Inbox")), QStringLiteral("4"));
    button(folderPage, "nextButton")->click();

    QDialog* destinationPage = wizard.currentPage();
    QVERIFY(qobject_cast<StoreLocationDialog*>(destinationPage));
    QCOMPARE(child<QLineEdit>(destinationPage, "directoryLineEdit")->text(), backup.path());
    if (!sameDestination)
        typeDestination(destinationPage, other.path());
    // Starting over is offered where a backup is kept, and asks nothing more.
    auto* startOver = child<QCheckBox>(destinationPage, "startOverCheckBox");
    QCOMPARE(startOver->isVisible(), sameDestination);
    startOver->setChecked(!resume);
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    button(destinationPage, "nextButton")->click();
    QCOMPARE(answerer.answered(), 0);
    TransferDialog* transfer = wizard.transferPage();
    QVERIFY(transfer);
    QTRY_VERIFY_WITH_TIMEOUT(finished(*transfer), 60000);
    QCOMPARE(rowNamed(*transfer, QStringLiteral("Inbox")).barText(), QStringLiteral("4 of 4"));
    QCOMPARE(rowNamed(*transfer, QStringLiteral("Notes")).barText(), notesBar);
    const QString dir = sameDestination ? backup.path() : other.path();
    verifyMailbox(mailboxPathFor(dir, "Notes"), own.folders[1].messages, 0, 5);
    buttonOf(*transfer)->click();
}

void TestWizardController::closingAPageGoesBackWithoutEndingTheProgram_data() {
    QTest::addColumn<bool>("destinationPage"); // else the folder page
    QTest::addColumn<bool>("escape");          // else the window's close button
    QTest::newRow("folder page closed") << false << false;
    QTest::newRow("Escape on the folder page") << false << true;
    QTest::newRow("destination page closed") << true << false;
    QTest::newRow("Escape on the destination page") << true << true;
}

void TestWizardController::closingAPageGoesBackWithoutEndingTheProgram() {
    QFETCH(bool, destinationPage);
    QFETCH(bool, escape);
    WizardController wizard;
    QDialog* signInPage = wizard.currentPage();
    signIn(signInPage, QString::fromLatin1(testUser), QString::fromLatin1(testPassword));
    QDialog* folderPage = wizard.currentPage();
    QVERIFY(qobject_cast<SelectFoldersDialog*>(folderPage));
    if (destinationPage)
        button(folderPage, "nextButton")->click();
    QDialog* page = wizard.currentPage();
    QVERIFY(page);

    // Inside the event loop, as for a user: no window is visible for a moment, which must not
    // end the program.
    QDialog* shownAfter = nullptr;
    QTimer::singleShot(0, page, [page, escape] {
        if (escape)
            QTest::keyClick(page, Qt::Key_Escape);
        else
            page->close();
    });
    QTimer::singleShot(200, &wizard, [&] {
        shownAfter = wizard.currentPage();
        QCoreApplication::exit(5);
    });
    QCOMPARE(QCoreApplication::exec(), 5);
    QCOMPARE(shownAfter, destinationPage ? folderPage : signInPage);
}

void TestWizardController::signInEndsWithCodeZero_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Exit button") << "exit";
    QTest::newRow("sign-in page closed") << "close";
    QTest::newRow("Escape on the sign-in page") << "escape";
    QTest::newRow("wizard window closed") << "window";
}

void TestWizardController::signInEndsWithCodeZero() {
    QFETCH(QString, how);
    WizardController wizard;
    QDialog* page = wizard.currentPage();
    QVERIFY(page);
    if (how == QLatin1String("exit"))
        QTimer::singleShot(0, page, [page] { button(page, "exitButton")->click(); });
    else if (how == QLatin1String("escape"))
        QTimer::singleShot(0, page, [page] { QTest::keyClick(page, Qt::Key_Escape); });
    else if (how == QLatin1String("window"))
        QTimer::singleShot(0, page, [&wizard] { wizard.window()->close(); });
    else
        QTimer::singleShot(0, page, [page] { page->close(); });
    // Should nothing end the loop, this ends it with another code.
    QTimer::singleShot(10000, &wizard, [] { QCoreApplication::exit(3); });
    QCOMPARE(QCoreApplication::exec(), 0);
}

QTEST_MAIN(TestWizardController)
#include "tst_wizardcontroller.moc"
