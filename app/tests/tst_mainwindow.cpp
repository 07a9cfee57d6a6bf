// The wizard controller: never shown, opens the sign-in dialog, takes the sign-in over and
// lets the dialog go once control is back in the event loop, and ends the program with code 0.

#include "logindialog.h"
#include "mainwindow.h"
#include "signintestsupport.h"

#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <eas/initialize.hpp>
#include <memory>

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void metaObjectsAsTabled();
    void neverShownAndOpensSignIn();
    void signInIsTakenOverAndItsDialogDeletedLater();
    void cancelledFolderStepReturnsToANewSignIn();
    void endsWithCodeZero_data();
    void endsWithCodeZero();

private:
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
    std::unique_ptr<localserver::server> server;
    localserver::options options;
};

void TestMainWindow::initTestCase() {
    QVERIFY(settingsDir.isValid());
    signintest::useTemporarySettings(settingsDir);
    eas::initialize();
    QVERIFY(signintest::writeAccount(accountDir.path(), signintest::standardFolders()));
    options.mail_directory = accountDir.path().toStdString();
    server = std::make_unique<localserver::server>(options);
    server->start();
}

void TestMainWindow::cleanupTestCase() {
    server.reset();
    eas::cleanup();
}

void TestMainWindow::init() {
    QSettings().clear();
    QSettings().setValue(QStringLiteral("server.url"), QString::fromStdString(server->base_url()));
}

void TestMainWindow::metaObjectsAsTabled() {
    const auto methods = [](const QMetaObject& mo) {
        QStringList out;
        for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
            const QMetaMethod m = mo.method(i);
            QStringList names;
            for (const QByteArray& n : m.parameterNames()) {
                names << QString::fromLatin1(n);
            }
            out << QStringLiteral("%1 %2 [%3]")
                       .arg(m.methodType() == QMetaMethod::Signal ? "signal" : "slot",
                            QString::fromLatin1(m.methodSignature()), names.join(','));
        }
        return out;
    };
    QCOMPARE(methods(MainWindow::staticMetaObject),
             QStringList({"slot loggedIn(LoginCredentials,eas::foldersync::folder_list) "
                          "[credentials,folders]",
                          "slot foldersSelected(eas::foldersync::folder_list) [selected_folders]",
                          "slot selectFoldersDialogClosed() []",
                          "slot locationSelected(QString,bool) [storeLocation,resume]",
                          "slot storeLocationDialogClosed() []",
                          "slot transferFinished(int) [result]"}));
    QCOMPARE(methods(LoginDialog::staticMetaObject),
             QStringList({"signal loggedIn(LoginCredentials,eas::foldersync::folder_list) "
                          "[credentials,folders]",
                          "slot on_exitButton_clicked() []", "slot on_okButton_clicked() []",
                          "slot folderSyncFinished() []",
                          "slot on_privacyLabel_linkActivated(QString) [link]"}));
}

void TestMainWindow::neverShownAndOpensSignIn() {
    MainWindow controller;
    QVERIFY(!controller.isVisible());
    const auto dialogs = controller.findChildren<LoginDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QVERIFY(dialogs.front()->isVisible());
    QCOMPARE(dialogs.front()->parentWidget(), &controller);
    QCoreApplication::processEvents();
    QVERIFY(!controller.isVisible());
    QVERIFY(!controller.testAttribute(Qt::WA_WState_ExplicitShowHide));
}

void TestMainWindow::signInIsTakenOverAndItsDialogDeletedLater() {
    MainWindow controller;
    QPointer<LoginDialog> dialog = visibleLoginDialog(controller);
    QVERIFY(dialog);
    dialog->findChild<QLineEdit*>(QStringLiteral("emailLineEdit"))
        ->setText(QString::fromStdString(options.user));
    dialog->findChild<QLineEdit*>(QStringLiteral("passwordLineEdit"))
        ->setText(QString::fromStdString(options.password));
    QSignalSpy loggedIn(dialog.data(), &LoginDialog::loggedIn);
    bool insideOkHandler = true;
    bool destroyedInsideOkHandler = false;
    connect(dialog, &QObject::destroyed, this, [&] { destroyedInsideOkHandler = insideOkHandler; });

    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    insideOkHandler = false;

    QCOMPARE(loggedIn.count(), 1);
    QVERIFY(!destroyedInsideOkHandler);
    QVERIFY(!dialog.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(dialog.isNull());
    QVERIFY(!controller.isVisible());
}

void TestMainWindow::cancelledFolderStepReturnsToANewSignIn() {
    QSettings().setValue(QStringLiteral("user.email"), QStringLiteral("saved@quillmere.test"));
    MainWindow controller;
    LoginDialog* first = visibleLoginDialog(controller);
    first->hide();
    QVERIFY(QMetaObject::invokeMethod(&controller, "selectFoldersDialogClosed"));
    LoginDialog* second = visibleLoginDialog(controller);
    QVERIFY(second);
    QVERIFY(second != first);
    QCOMPARE(second->findChild<QLineEdit*>(QStringLiteral("emailLineEdit"))->text(),
             QStringLiteral("saved@quillmere.test"));
    QVERIFY(second->findChild<QLineEdit*>(QStringLiteral("passwordLineEdit"))->text().isEmpty());
    QVERIFY(!controller.isVisible());
}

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
        const int result = how.mid(9).toInt();
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("result = %1").arg(result)));
        QTimer::singleShot(0, &controller, [&] {
            QMetaObject::invokeMethod(&controller, "transferFinished", Q_ARG(int, result));
        });
    } else if (how == QLatin1String("exit")) {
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
    QCOMPARE(QCoreApplication::exec(), 0);
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
