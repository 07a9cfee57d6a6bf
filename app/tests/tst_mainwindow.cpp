// The wizard controller: never shown, opens the sign-in dialog, takes the sign-in over and
// lets the dialog go once control is back in the event loop, returns to a new sign-in when the
// folder or location step is cancelled, and ends the program with code 0.

#include "logindialog.h"
#include "mainwindow.h"
#include "selectfoldersdialog.h"
#include "signintestsupport.h"
#include "storelocationdialog.h"

#include "metaobjecttable.h"
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <eas/initialize.hpp>
#include <memory>

// Every test function builds its own controller on the stack, so the dialogs it opened go with it
// as its children. What the functions share is the local server, started once in initTestCase(),
// and the settings, which init() resets.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void metaObjectsAsTabled();
    void neverShownAndOpensSignIn();
    void signInIsTakenOverAndItsDialogDeletedLater();
    void cancelledStepsLeadBackToANewSignIn();
    void endsWithCodeZero_data();
    void endsWithCodeZero();

private:
    // Searches all descendants and returns the first sign-in dialog that is on screen, or nullptr
    // if there is none. Callers check the result with QVERIFY before they use it.
    static LoginDialog* visibleLoginDialog(MainWindow& controller) {
        for (LoginDialog* d : controller.findChildren<LoginDialog*>()) {
            if (d->isVisible()) {
                return d;
            }
        }
        return nullptr;
    }

    QTemporaryDir settingsDir;
    QTemporaryDir accountDir;
    // Held by pointer because the server can be built only after `options` has its mail directory,
    // and because it must be destroyed before eas::cleanup() rather than with the test object.
    std::unique_ptr<localserver::server> server;
    localserver::options options;
};

void TestMainWindow::initTestCase() {
    QVERIFY(settingsDir.isValid());
    signintest::useTemporarySettings(settingsDir);
    eas::initialize();
    QVERIFY(signintest::writeAccount(accountDir.path(), signintest::standardFolders()));
    // Has to be set before the server is constructed from `options` on the next line. The tests
    // later take the user and password from the same object.
    options.mail_directory = accountDir.path().toStdString();
    server = std::make_unique<localserver::server>(options);
    server->start();
}

void TestMainWindow::cleanupTestCase() {
    // Undoes initTestCase() in reverse: the server goes first, then the library it was started
    // under.
    server.reset();
    eas::cleanup();
}

// Runs before each test function and each data row. Clearing drops an address that an earlier test
// stored, and the server URL is written back before any controller exists.
void TestMainWindow::init() {
    QSettings().clear();
    QSettings().setValue(QStringLiteral("server.url"), QString::fromStdString(server->base_url()));
}

void TestMainWindow::metaObjectsAsTabled() {
    // Compares signatures, parameter names and order as exact strings. The slot names matter at
    // run time too: endsWithCodeZero() invokes "transferFinished" by name, so renaming it would
    // still compile there but fail when run.
    QCOMPARE(ownMethods(MainWindow::staticMetaObject),
             QStringList({"slot loggedIn(LoginCredentials,eas::foldersync::folder_list) "
                          "[credentials,folders]",
                          "slot foldersSelected(eas::foldersync::folder_list) [selected_folders]",
                          "slot selectFoldersDialogClosed() []",
                          "slot locationSelected(QString,bool) [storeLocation,resume]",
                          "slot storeLocationDialogClosed() []",
                          "slot transferFinished(int) [result]"}));
    QCOMPARE(ownMethods(LoginDialog::staticMetaObject),
             QStringList({"signal loggedIn(LoginCredentials,eas::foldersync::folder_list) "
                          "[credentials,folders]",
                          "slot on_exitButton_clicked() []", "slot on_okButton_clicked() []",
                          "slot on_privacyLabel_linkActivated(QString) [link]"}));
}

void TestMainWindow::neverShownAndOpensSignIn() {
    MainWindow controller;
    QVERIFY(!controller.isVisible());
    const auto dialogs = controller.findChildren<LoginDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QVERIFY(dialogs.front()->isVisible());
    QCOMPARE(dialogs.front()->parentWidget(), &controller);
    // Gives a show request that was merely posted the chance to take effect before visibility is
    // checked again.
    QCoreApplication::processEvents();
    QVERIFY(!controller.isVisible());
    // Qt sets this attribute on any explicit show() or hide(), so a clear attribute proves more
    // than isVisible(): the controller was not even shown briefly and hidden again.
    QVERIFY(!controller.testAttribute(Qt::WA_WState_ExplicitShowHide));
}

void TestMainWindow::signInIsTakenOverAndItsDialogDeletedLater() {
    MainWindow controller;
    // The QPointer turns null when the dialog is destroyed, which is how the end of the test
    // observes the deletion.
    QPointer<LoginDialog> dialog = visibleLoginDialog(controller);
    QVERIFY(dialog);
    dialog->findChild<QLineEdit*>(QStringLiteral("emailLineEdit"))
        ->setText(QString::fromStdString(options.user));
    dialog->findChild<QLineEdit*>(QStringLiteral("passwordLineEdit"))
        ->setText(QString::fromStdString(options.password));
    QSignalSpy loggedIn(dialog.data(), &LoginDialog::loggedIn);
    // The mouse click below runs the whole OK handler before it returns. As long as this flag is
    // true, a destroyed() signal means that the dialog was deleted underneath its own running
    // handler.
    bool insideOkHandler = true;
    bool destroyedInsideOkHandler = false;
    connect(dialog, &QObject::destroyed, this, [&] { destroyedInsideOkHandler = insideOkHandler; });

    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    insideOkHandler = false;

    QCOMPARE(loggedIn.count(), 1);
    QVERIFY(!destroyedInsideOkHandler);
    QVERIFY(!dialog.isNull());
    // Deferred deletions wait for an event loop, and none is running here, so they are delivered
    // by hand. Before this line the dialog must still exist, after it the pointer must be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(dialog.isNull());
    QVERIFY(!controller.isVisible());
}

void TestMainWindow::cancelledStepsLeadBackToANewSignIn() {
    // The saved address is filled into every new sign-in dialog.
    QSettings().setValue(QStringLiteral("user.email"), QString::fromStdString(options.user));
    MainWindow controller;
    QStringList steps;
    QList<QPointer<QDialog>> cancelled;
    bool controllerShown = false;
    bool exitClicked = false;

    // Plays the user from the event loop: sign in, cancel the folder step, sign in again, go on
    // with all folders, cancel the location step, then leave with Exit. Between two steps no
    // window of the program is visible; that must not end the loop.
    QTimer player;
    // Each tick plays at most one step: it looks for a visible dialog not yet handled, notes what
    // it shows and presses a button. The locals are captured by reference, which works because
    // exec() runs inside this function.
    connect(&player, &QTimer::timeout, this, [&] {
        controllerShown = controllerShown || controller.isVisible();
        // While a modal window is up the tick does nothing, and the timer tries again later.
        if (QApplication::activeModalWidget()) {
            return;
        }
        QDialog* shown = nullptr;
        for (QDialog* d :
             controller.findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
            // The "handled" property keeps a dialog that is still visible on a later tick from
            // being played twice.
            if (d->isVisible() && !d->property("handled").toBool()) {
                shown = d;
            }
        }
        if (!shown) {
            return;
        }
        shown->setProperty("handled", true);
        // Stopped while a button is pressed, because the handler may run an event loop of its own
        // in which the timer would fire again. It is restarted at the end of the step.
        player.stop();
        const auto click = [shown](const char* name) {
            shown->findChild<QPushButton*>(QLatin1String(name))->click();
        };
        if (auto* signIn = qobject_cast<LoginDialog*>(shown)) {
            const auto* email = signIn->findChild<QLineEdit*>(QStringLiteral("emailLineEdit"));
            auto* password = signIn->findChild<QLineEdit*>(QStringLiteral("passwordLineEdit"));
            steps << QStringLiteral("sign-in [%1|%2]").arg(email->text(), password->text());
            // The entry just added counts, so six means the third sign-in: sign-in, folders,
            // sign-in, folders, location, sign-in. The early return leaves the timer stopped.
            if (steps.size() == 6) {
                exitClicked = true;
                click("exitButton");
                return;
            }
            password->setText(QString::fromStdString(options.password));
            click("okButton");
        } else if (qobject_cast<SelectFoldersDialog*>(shown)) {
            const auto* tree = shown->findChild<QTreeWidget*>(QStringLiteral("folderTree"));
            QStringList names;
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                names << tree->topLevelItem(i)->text(0);
            }
            steps << QStringLiteral("folders [%1]").arg(names.join(QLatin1Char(',')));
            if (cancelled.isEmpty()) {
                cancelled << shown;
                click("backButton");
            } else {
                click("nextButton");
            }
        } else if (qobject_cast<StoreLocationDialog*>(shown)) {
            steps << QStringLiteral("location");
            cancelled << shown;
            click("backButton");
        }
        player.start();
    });
    player.start(5);
    // Should the loop not end, or end too early, the steps show where.
    QTimer::singleShot(20000, &controller, [] { QCoreApplication::exit(3); });
    QCOMPARE(QCoreApplication::exec(), 0);

    const QString user = QString::fromStdString(options.user);
    const QString signIn = QStringLiteral("sign-in [%1|]").arg(user);
    const QString folders =
        QStringLiteral("folders [Inbox,Drafts,Deleted Items,Sent Items,Outbox]");
    // Nothing follows the bar in the sign-in entries: each new dialog has the saved address filled
    // in but an empty password, although one was typed into the dialog before.
    QCOMPARE(steps, QStringList({signIn, folders, signIn, folders, "location", signIn}));
    QVERIFY(exitClicked);
    QVERIFY(!controllerShown);
    // The cancelled dialogs are neither deleted nor reused: they stay hidden children.
    QCOMPARE(cancelled.size(), 2);
    for (const QPointer<QDialog>& d : cancelled) {
        QVERIFY(!d.isNull());
        QVERIFY(!d->isVisible());
    }
    // The sign-in dialogs that handed over are gone; only the last one is left.
    QCOMPARE(controller.findChildren<LoginDialog*>().size(), 1);
}

// The text before the space selects the way to end, and for transfers the number after it is the
// result code to pass.
void TestMainWindow::endsWithCodeZero_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Exit button") << "exit";
    QTest::newRow("sign-in window closed") << "close";
    QTest::newRow("Escape on the sign-in window") << "escape";
    QTest::newRow("transfer finished, accepted") << "transfer 1";
    QTest::newRow("transfer finished, rejected") << "transfer 0";
    QTest::newRow("transfer finished, other code") << "transfer 7";
}

void TestMainWindow::endsWithCodeZero() {
    QFETCH(QString, how);
    MainWindow controller;
    LoginDialog* dialog = visibleLoginDialog(controller);
    QVERIFY(dialog);
    if (how.startsWith(QLatin1String("transfer "))) {
        // "transfer " is nine characters long, so "transfer 7" leaves "7".
        const int result = how.mid(9).toInt();
        // Also an expectation: the test fails if this debug message does not arrive.
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("result = %1").arg(result)));
        // The timer fires inside exec(), after this block: the code goes in by value.
        QTimer::singleShot(0, &controller, [&controller, result] {
            QMetaObject::invokeMethod(&controller, "transferFinished", Q_ARG(int, result));
        });
    } else if (how == QLatin1String("exit")) {
        // A zero timer fires once exec() is running. Pressing the button right here would ask a
        // loop to quit that has not started, and the request would be lost.
        QTimer::singleShot(0, dialog, [dialog] {
            dialog->findChild<QPushButton*>(QStringLiteral("exitButton"))->click();
        });
    } else if (how == QLatin1String("escape")) {
        QTimer::singleShot(0, dialog, [dialog] { QTest::keyClick(dialog, Qt::Key_Escape); });
    } else {
        QTimer::singleShot(0, dialog, [dialog] { dialog->close(); });
    }
    // Should nothing end the loop, this ends it with another code.
    QTimer::singleShot(10000, &controller, [] { QCoreApplication::exit(3); });
    // Zero is expected for the results 1, 0 and 7 alike: the transfer's result must not become the
    // exit code.
    QCOMPARE(QCoreApplication::exec(), 0);
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
