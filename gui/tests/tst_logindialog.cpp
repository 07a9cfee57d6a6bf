// SPDX-License-Identifier: GPL-3.0-or-later
// The sign-in dialog against the local ActiveSync server: its form, the check of the typed
// values, the remembered address, the device identifier, the hand-over of the mail folders and
// the single failure message.

#include "logindialog.h"
#include "microsoftsignin.h"
#include "privacydialog.h"
#include "testing/signintestsupport.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpacerItem>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <eas/initialize.hpp>
#include <eas/request_gate.hpp>
#include <localserver/certificate.hpp>
#include <memory>

using namespace engine;

using signintest::FolderRow;
using signintest::ModalWatcher;

namespace {

// Answers the question before credentials go to another domain by its verb buttons.
void answerConsent(QMessageBox* box, bool send) {
    // The button is found by its full label, mnemonic "&" included, so a change of the wording in
    // the dialog has to be made here as well.
    const QString wanted = send ? QStringLiteral("&Send Password") : QStringLiteral("&Don't Send");
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == wanted) {
            button->click();
            return;
        }
    }
    // QFAIL records the failure and returns from this helper only; the calling test goes on to its
    // own checks.
    QFAIL("the question has no such button");
}

} // namespace

// Drives a real LoginDialog against one local server that all tests share. A typical test prepares
// settings and server faults, builds the form with filledDialog() and clicks Ok. The click runs
// the sign-in in an event loop of its own and comes back when it is over, so most tests read the
// signal spy, the page and the server's request log right after it. Tests that need other server
// options copy the shared ones and start a second server.
class TestLoginDialog : public QObject {
    Q_OBJECT

private slots:
    // Its place before initTestCase() does not matter: Qt Test picks the set-up and clean-up slots
    // by name and runs the others in the order they are declared.
    void keyboardReachesEveryField();
    void initTestCase();
    void cleanupTestCase();
    void init();

    void focusAtStart_data();
    void focusAtStart();
    void blankFieldsAreRefused_data();
    void blankFieldsAreRefused();
    void addressIsRememberedOnRequest_data();
    void addressIsRememberedOnRequest();
    void deviceIdentifierIsCreatedOnceAndKept();
    void successHandsOnMailFoldersInOrder();
    void successWithNothingToBackUpHandsOnEmptyList();
    void failuresNameTheirCause_data();
    void failuresNameTheirCause();
    void typedTextsAreSentExactly();
    void cancelEndsAStalledSignIn();
    void serverIsFoundFromTheAddress_data();
    void serverIsFoundFromTheAddress();
    void serverMovingTheAccountElsewhereAsksFirst_data();
    void serverMovingTheAccountElsewhereAsksFirst();
    void microsoftAccountSignsInInTheBrowser_data();
    void microsoftAccountSignsInInTheBrowser();
    void microsoftAccountWithoutClientIdIsExplained();
    void microsoftRefusalsAreToldInWords_data();
    void microsoftRefusalsAreToldInWords();
    void nestedFoldersArriveWithTheSecondFolderSync();
    void exitLeavesWithCodeZero();
    void privacyLinkOpensANewNoteEachTime();

private:
    // Plain pointers to widgets that the dialog owns; they must not be used after the dialog is
    // gone.
    struct Form {
        QLineEdit* email;
        QLineEdit* password;
        QCheckBox* save;
        QPushButton* ok;
    };

    // The widgets are looked up by object name, which makes those names part of what the tests
    // rely on: findChild() returns null for a name that no longer exists.
    static Form form(LoginDialog& dialog) {
        return {dialog.findChild<QLineEdit*>(QStringLiteral("emailLineEdit")),
                dialog.findChild<QLineEdit*>(QStringLiteral("passwordLineEdit")),
                dialog.findChild<QCheckBox*>(QStringLiteral("saveIdCheckBox")),
                dialog.findChild<QPushButton*>(QStringLiteral("okButton"))};
    }

    // A shown dialog with the fields filled in.
    std::unique_ptr<LoginDialog> filledDialog(const QString& email, const QString& password,
                                              bool save) {
        // The dialog is shown before the fields are filled, so the texts go into a form that has
        // already done its own start-up work, such as putting in a remembered address, and they
        // replace it.
        auto dialog = std::make_unique<LoginDialog>();
        dialog->show();
        Form f = form(*dialog);
        f.email->setText(email);
        f.password->setText(password);
        f.save->setChecked(save);
        // A server is filled in only for a remembered address: the test's is typed.
        dialog->findChild<QLineEdit*>(QStringLiteral("serverLineEdit"))
            ->setText(QSettings().value(QStringLiteral("server.url")).toString());
        return dialog;
    }

    // The problem the page shows (one at a time), and the field it is next to ("" under the
    // form).
    struct Problem {
        // The message as the label holds it; empty if no problem is shown.
        QString text;
        QString field;
        // Counts the visible error labels. Tests compare it with 1, which catches both a missing
        // message and an old one left standing beside the new one.
        int shown = 0;
    };
    // Goes through the places where the page can report a problem and notes the visible one. If
    // several are visible the text and field are those of the last, so a caller has to look at the
    // count before trusting them.
    static Problem problemOf(LoginDialog& dialog) {
        Problem problem;
        // Pairs each error label with the input it stands next to. The general label under the
        // form belongs to no input, so its field name is empty.
        const struct {
            const char* label;
            const char* field;
        } places[] = {{"emailErrorLabel", "emailLineEdit"},
                      {"passwordErrorLabel", "passwordLineEdit"},
                      {"serverErrorLabel", "serverLineEdit"},
                      {"errorLabel", ""}};
        for (const auto& place : places) {
            auto* label = dialog.findChild<QLabel*>(QLatin1String(place.label));
            // isVisibleTo() asks whether the label would be seen within the dialog, so the answer
            // does not depend on the dialog itself being on the screen.
            if (label && label->isVisibleTo(&dialog)) {
                problem.text = label->text();
                problem.field = QLatin1String(place.field);
                ++problem.shown;
            }
        }
        return problem;
    }

    // Must be called before filledDialog(), which copies this setting into the server field. With
    // the setting removed the field stays empty, and the dialog has to find the server from the
    // address.
    static void pointSettingsAt(const std::string& baseUrl) {
        QSettings().setValue(QStringLiteral("server.url"), QString::fromStdString(baseUrl));
    }

    // Holds the settings during the test run; a member, so that it lasts as long as the tests that
    // write to it.
    QTemporaryDir settingsDir;
    QTemporaryDir accountDir;
    // Started once in initTestCase() and used by most tests. Its faults and request log are state
    // that passes from one test to the next unless init() clears them.
    std::unique_ptr<localserver::server> server;
    // The account the shared server offers. Tests copy it and change the copy, so the user name,
    // password and mail folder are the same on a second server unless a test replaces them.
    localserver::options options;
};

void TestLoginDialog::initTestCase() {
    QVERIFY(settingsDir.isValid());
    QVERIFY(accountDir.isValid());
    // Has to come before the first init(), which clears QSettings: without the temporary place
    // that would erase the settings of the person running the tests.
    signintest::useTemporarySettings(settingsDir);
    eas::initialize();

    // Adds folders that strain the naming. A row holds the id, the parent's id, the type and the
    // name; "0" as the parent means the top level. Three folders are called "Archive": 9 below the
    // folder with id 1, 10 below Projects (8), and 12 at the top level.
    std::vector<FolderRow> folders = signintest::standardFolders();
    folders.push_back({"8", "0", 12, "Projects"});
    folders.push_back({"9", "1", 12, "Archive"});
    folders.push_back({"10", "8", 12, "Archive"});
    folders.push_back({"11", "0", 1, "Notes"});
    folders.push_back({"12", "0", 12, "Archive"});
    QVERIFY(signintest::writeAccount(accountDir.path(), folders));

    // These two values are what the tests type for a sign-in that should succeed; a test that
    // wants a refusal changes the password.
    options.user = "reader@quillmere.test";
    options.password = "correct horse";
    options.mail_directory = accountDir.path().toStdString();
    server = std::make_unique<localserver::server>(options);
    server->start();
}

void TestLoginDialog::cleanupTestCase() {
    // Taken down in the reverse order of the set-up: the server first, then what eas::initialize()
    // prepared.
    server.reset();
    eas::cleanup();
}

// Qt Test calls this before every test function and again before every row of its table. So each
// row starts with no remembered address and no device identifier, with the shared server as the
// stored one, and with a request count of zero.
void TestLoginDialog::init() {
    QSettings().clear();
    pointSettingsAt(server->base_url());
    server->clear_faults();
    server->clear_requests();
}

// Without a stored address the cursor starts in the address field; with one, only the password is
// left to type, so it starts there.
void TestLoginDialog::focusAtStart_data() {
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<QString>("expectedFocus");
    QTest::newRow("first run") << false << QString() << "emailLineEdit";
    // The leading blank is deliberate: the test stores it as it is and expects the field to show
    // the address without it.
    QTest::newRow("stored address") << true << " someone@quillmere.test"
                                    << "passwordLineEdit";
}

void TestLoginDialog::focusAtStart() {
    QFETCH(bool, stored);
    QFETCH(QString, expectedText);
    QFETCH(QString, expectedFocus);
    if (stored) {
        QSettings().setValue(QStringLiteral("user.email"), expectedText);
    }
    LoginDialog dialog;
    dialog.show();
    // The focus is read only after the window has appeared, because the initial focus is settled
    // while it is being shown.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Form f = form(dialog);
    // The checkbox mirrors the settings: ticked if an address was stored, so that a further
    // sign-in does not forget it by accident.
    QCOMPARE(f.save->isChecked(), stored);
    // The remembered address without blanks around it.
    QCOMPARE(f.email->text(), expectedText.trimmed());
    QVERIFY(f.password->text().isEmpty());
    QVERIFY(dialog.focusWidget());
    // Asks the dialog for its own focus widget, which also works if the window system has not made
    // the window the active one.
    QCOMPARE(dialog.focusWidget()->objectName(), expectedFocus);
}

void TestLoginDialog::blankFieldsAreRefused_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("blamed");
    // With both fields blank the address is blamed, as the check goes from top to bottom and stops
    // at the first problem.
    QTest::newRow("both empty") << ""
                                << ""
                                << "emailLineEdit";
    QTest::newRow("address of blanks") << "   "
                                       << "secret"
                                       << "emailLineEdit";
    // A tab counts as blank just as spaces do. The password is empty here as well, yet the address
    // is still the one to be reported.
    QTest::newRow("address of a tab") << "\t"
                                      << ""
                                      << "emailLineEdit";
    // A password of blanks alone is refused, though blanks around other characters are kept and
    // sent, as typedTextsAreSentExactly() shows.
    QTest::newRow("password of blanks") << "a@quillmere.test"
                                        << "  "
                                        << "passwordLineEdit";
    QTest::newRow("empty password") << "a@quillmere.test"
                                    << ""
                                    << "passwordLineEdit";
}

void TestLoginDialog::blankFieldsAreRefused() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, blamed);
    // An address remembered earlier makes the test stricter. The box is not ticked, and a
    // successful sign-in would then remove the address; a refused one must leave it alone.
    QSettings().setValue(QStringLiteral("user.email"), QStringLiteral("kept@quillmere.test"));
    auto dialog = filledDialog(email, password, false);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);

    ModalWatcher watcher;
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);

    // Said next to the field, which gets the focus; no window opens, nothing is selected.
    QCOMPARE(watcher.seen().size(), std::size_t(0));
    // The count of one matters most for the row with both fields blank, where two messages could
    // appear at the same time.
    const Problem problem = problemOf(*dialog);
    QCOMPARE(problem.shown, 1);
    QCOMPARE(problem.field, blamed);
    QCOMPARE(problem.text, blamed == QLatin1String("emailLineEdit")
                               ? QStringLiteral("Enter your email address.")
                               : QStringLiteral("Enter your password."));
    QCOMPARE(dialog->focusWidget()->objectName(), blamed);
    auto* field = dialog->findChild<QLineEdit*>(blamed);
    QVERIFY(!field->hasSelectedText());
    // Nothing is stored and nothing is sent.
    QCOMPARE(QSettings().value(QStringLiteral("user.email")).toString(),
             QStringLiteral("kept@quillmere.test"));
    // The identifier is made for a real sign-in attempt, so a form refused before anything is sent
    // must not create one.
    QVERIFY(!QSettings().contains(QStringLiteral("user.deviceid")));
    QCOMPARE(server->request_count(), std::size_t(0));
    QCOMPARE(loggedIn.count(), 0);
}

// Crosses the checkbox with the outcome of the sign-in, since the two together decide what is
// remembered.
void TestLoginDialog::addressIsRememberedOnRequest_data() {
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("password");
    QTest::newRow("saved, sign-in succeeds") << true << "correct horse";
    QTest::newRow("saved, sign-in fails") << true << "wrong";
    QTest::newRow("not saved, sign-in succeeds") << false << "correct horse";
    QTest::newRow("not saved, sign-in fails") << false << "wrong";
}

void TestLoginDialog::addressIsRememberedOnRequest() {
    QFETCH(bool, save);
    QFETCH(QString, password);
    // Stored beforehand so that three results can be told apart: replaced by the new address,
    // removed, or left as it was.
    QSettings().setValue(QStringLiteral("user.email"), QStringLiteral("earlier@quillmere.test"));
    // Blanks around the address pass the check; the address is used and kept without them.
    const QString typed = QStringLiteral(" reader@quillmere.test ");
    auto dialog = filledDialog(typed, password, save);
    ModalWatcher watcher;
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);

    // Only a successful sign-in changes what is remembered.
    const bool succeeded = password == QLatin1String("correct horse");
    QSettings settings;
    // With "earlier" stored, success with the box ticked gives "reader", success without it
    // removes the entry, and a failure keeps "earlier" either way. The entry is therefore missing
    // in one case of the four, which is what save || !succeeded says.
    QCOMPARE(settings.contains(QStringLiteral("user.email")), save || !succeeded);
    QCOMPARE(settings.value(QStringLiteral("user.email")).toString(),
             !succeeded ? QStringLiteral("earlier@quillmere.test")
             : save     ? typed.trimmed()
                        : QString());
    // Searches the raw settings file, so the password would be found under whatever key it had
    // been written.
    QVERIFY(!signintest::settingsFileContents().contains(password.toUtf8()));
}

void TestLoginDialog::deviceIdentifierIsCreatedOnceAndKept() {
    // The test needs to start without an identifier, which init() provides by clearing the
    // settings; otherwise it would not show when one is created.
    QVERIFY(!QSettings().contains(QStringLiteral("user.deviceid")));
    QString first;
    {
        // The block limits the life of the first dialog: it is destroyed at the closing brace,
        // before the later run is imitated with a new one.
        auto dialog =
            filledDialog(QStringLiteral("reader@quillmere.test"), QStringLiteral("wrong"), false);
        ModalWatcher watcher;
        QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
        QCOMPARE(watcher.messageBoxes().size(), std::size_t(0));
        QCOMPARE(problemOf(*dialog).shown, 1);
        // The identifier exists although the sign-in failed, because it is needed for the request
        // that the server refused.
        first = QSettings().value(QStringLiteral("user.deviceid")).toString();
        // Twelve digits in three groups of four, each from 1000 to 9999. No group starts with a
        // zero, so none can come out shorter than four digits.
        const QRegularExpression shape(QStringLiteral("^[1-9][0-9]{3}[1-9][0-9]{3}[1-9][0-9]{3}$"));
        QVERIFY2(shape.match(first).hasMatch(), qPrintable(first));

        // A second attempt in the same window, now successful, reuses the identifier.
        form(*dialog).password->setText(QStringLiteral("correct horse"));
        QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
        QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
        QCOMPARE(loggedIn.count(), 1);
        // The signal's first argument carries the identifier to whatever uses the account next, so
        // it has to be the one the server already knows.
        const auto credentials = loggedIn.at(0).at(0).value<LoginCredentials>();
        QCOMPARE(QString::fromStdString(credentials.deviceId), first);
    }
    // A later run (a new dialog, settings read back from disk) keeps it as well.
    QSettings().sync();
    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"),
                               QStringLiteral("correct horse"), false);
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    QCOMPARE(QSettings().value(QStringLiteral("user.deviceid")).toString(), first);
    const auto requests = server->requests();
    QVERIFY(!requests.empty());
    for (const auto& request : requests) {
        // The log covers all three sign-ins of this test, as init() alone clears it. OPTIONS
        // requests are in it too and are passed over, so the check concerns the commands sent by
        // POST.
        if (request.method == "POST") {
            QCOMPARE(QString::fromStdString(request.query_value("DeviceId")), first);
        }
    }
    // The device's folder list is kept with it: the later sign-in went on from its key.
    std::string lastFolderSync;
    for (const auto& request : requests) {
        if (request.command == "FolderSync") {
            lastFolderSync = request.xml;
        }
    }
    // Each FolderSync overwrites the last one, so after the loop the text is from the later run.
    // Key 0 would mean starting from nothing; its absence shows that the kept key was used.
    QVERIFY(!lastFolderSync.empty());
    QVERIFY2(lastFolderSync.find("<SyncKey>0</SyncKey>") == std::string::npos,
             lastFolderSync.c_str());
}

void TestLoginDialog::successHandsOnMailFoldersInOrder() {
    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"),
                               QStringLiteral("correct horse"), true);
    // The spy has to exist before the click, because the signal is sent while the click is still
    // running.
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    ModalWatcher watcher;
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);

    QCOMPARE(watcher.messageBoxes().size(), std::size_t(0));
    QCOMPARE(loggedIn.count(), 1);
    const auto credentials = loggedIn.at(0).at(0).value<LoginCredentials>();
    // Server, user, password and device identifier travel together, as a later download has to
    // sign in again without asking.
    QCOMPARE(credentials.server, server->base_url());
    QCOMPARE(credentials.user, std::string("reader@quillmere.test"));
    QCOMPARE(credentials.password(), std::string("correct horse"));
    QCOMPARE(QString::fromStdString(credentials.deviceId),
             QSettings().value(QStringLiteral("user.deviceid")).toString());

    // The signal's second argument is the folder list. Each entry is turned into one text of id,
    // name and type, so a failed comparison shows the whole list at a glance.
    const auto folders = loggedIn.at(0).at(1).value<engine::FolderList>();
    QStringList got;
    for (const auto& f : folders) {
        got << QStringLiteral("%1|%2|%3")
                   .arg(QString::fromStdString(f.server_id), QString::fromStdString(f.display_name))
                   .arg(f.type);
    }
    // Calendar and Contacts come too, in the server's order; the second and third "Archive" are
    // told apart by their parent folder's name, or by server id at the top level.
    QCOMPARE(got, QStringList({"1|Inbox|2", "2|Drafts|3", "3|Deleted Items|4", "4|Sent Items|5",
                               "5|Outbox|6", "6|Calendar|8", "7|Contacts|9", "8|Projects|12",
                               "9|Archive|12", "10|Archive (Projects)|12", "11|Notes|1",
                               "12|Archive (12)|12"}));

    // The protocol check, then FolderSync from key 0 and once more with the key it returned.
    const auto requests = server->requests();
    // The exact number also shows that a sign-in with a known server goes straight to it, with no
    // search and no repeated request.
    QCOMPARE(requests.size(), std::size_t(3));
    QCOMPARE(requests.front().method, std::string("OPTIONS"));
    QCOMPARE(requests.at(1).command, std::string("FolderSync"));
    QVERIFY(requests.at(1).xml.find("<SyncKey>0</SyncKey>") != std::string::npos);
    QCOMPARE(requests.at(2).command, std::string("FolderSync"));
    // The server used is shown, and remembered with the address.
    QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("serverLineEdit"))->text(),
             QString::fromStdString(server->base_url()));
    // The address was saved with the box ticked, and the server goes with it, so the next run can
    // skip the search.
    QCOMPARE(QSettings().value(QStringLiteral("server.url")).toString(),
             QString::fromStdString(server->base_url()));
}

void TestLoginDialog::successWithNothingToBackUpHandsOnEmptyList() {
    QTemporaryDir otherAccount;
    // Neither of these two folders, of types 10 and 11, is handed on. The name is not what
    // decides: the shared account has a folder "Notes" of type 1 that does appear in the list.
    QVERIFY(signintest::writeAccount(otherAccount.path(),
                                     {{"1", "0", 10, "Notes"}, {"2", "0", 11, "Journal"}}));
    localserver::options o = options;
    o.mail_directory = otherAccount.path().toStdString();
    // Declared before the dialog and so destroyed after it, which keeps the server running as long
    // as the dialog might still talk to it.
    localserver::server other(o);
    other.start();
    pointSettingsAt(other.base_url());

    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"),
                               QStringLiteral("correct horse"), false);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    // An empty list is a success: the signal still has to come, and it is left to its receiver to
    // say that there is nothing to back up.
    QCOMPARE(loggedIn.count(), 1);
    QVERIFY(loggedIn.at(0).at(1).value<engine::FolderList>().empty());
}

// The first column picks the fault that the test sets up, the second is the message expected.
// Several causes share a text where the user would have to do the same thing about them.
void TestLoginDialog::failuresNameTheirCause_data() {
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("text");
    const QString wrong = QStringLiteral("The email address or password is incorrect.");
    const QString notFound = QStringLiteral(
        "The server could not be found or cannot be reached. Check the email address, the server "
        "and your network connection.");
    const QString notActiveSync = QStringLiteral("The server is not an ActiveSync server.");
    QTest::newRow("wrong password (HTTP 401)") << "401" << wrong;
    // The server accepts the password at the HTTP level here and refuses inside the FolderSync
    // answer; the user is still told the same as for a 401.
    QTest::newRow("FolderSync status 110") << "status" << wrong;
    QTest::newRow("HTTP 500") << "500"
                              << QStringLiteral("The sign-in failed: Unexpected HTTP error: 500");
    // Three different faults end in one message: an answer in another format, one that decodes but
    // cannot be read, and a 404. In all of them something answers at the address, but not in a
    // usable way.
    QTest::newRow("answer is not WBXML") << "not-wbxml" << notActiveSync;
    QTest::newRow("folder list cannot be read") << "unreadable" << notActiveSync;
    QTest::newRow("HTTP 404") << "404" << notActiveSync;
    QTest::newRow("nothing listens on the port") << "unreachable" << notFound;
    // The message lists both sides, the versions offered and those accepted, so that an
    // administrator can see what is missing.
    QTest::newRow("no ActiveSync version in common")
        << "version"
        << QStringLiteral("The server offers ActiveSync 2.5, 12.0, 12.1; Quillmere needs one of "
                          "16.1, 16.0, 14.1, 14.0");
    QTest::newRow("remote wipe")
        << "wipe"
        << QStringLiteral("The server asked this device to erase itself. Quillmere never deletes "
                          "your backup; the administrator has removed this device from the "
                          "account.");
    QTest::newRow("device limit (status 177)")
        << "177"
        << QStringLiteral("The server refuses another device: the account already has as "
                          "many devices as the server allows. Remove old devices in the "
                          "account's web settings (in Outlook on the web: Settings, Mobile "
                          "devices), then try again.");
    QTest::newRow("Bearer challenge, no client id")
        << "bearer"
        << QStringLiteral("This server requires Microsoft sign-in, and no OAuth client id is "
                          "configured. The README explains how to register one and where to "
                          "enter it.");
    QTest::newRow("certificate not trusted")
        << "tls"
        << QStringLiteral("The server's TLS certificate is not trusted, so nothing was "
                          "sent to it.");
    QTest::newRow("server does not answer")
        << "stall" << QStringLiteral("The server does not answer.");
}

// Sets up one fault, signs in, and checks that one message appears and the form stays usable.
// Faults of single answers are injected into the shared server; faults that lie in a server's
// configuration need a server of their own; for "unreachable" no server is needed.
void TestLoginDialog::failuresNameTheirCause() {
    QFETCH(QString, cause);
    QFETCH(QString, text);
    QString password = QStringLiteral("correct horse");
    // True where the shared server is used, so that clearing its faults is enough for a second
    // attempt. The six causes named here point the form elsewhere, where a retry would meet the
    // same problem.
    const bool sameServer = cause != QLatin1String("unreachable") &&
                            cause != QLatin1String("version") && cause != QLatin1String("bearer") &&
                            cause != QLatin1String("tls") && cause != QLatin1String("wipe") &&
                            cause != QLatin1String("177");
    std::unique_ptr<localserver::server> other;
    QTemporaryDir certificateDir;
    localserver::options o = options;
    if (cause == QLatin1String("401")) {
        // Differs from the right password in the case of one letter, so the test also shows that
        // the case is kept.
        password = QStringLiteral("Correct horse");
    } else if (cause == QLatin1String("status")) {
        // A few short pauses first: some servers answer 110 while overloaded.
        eas::request_gate::set_default_backoff(std::chrono::milliseconds(5),
                                               std::chrono::milliseconds(20));
        // The fault must outlast the repeated attempts; if it ended after one answer, the next
        // attempt would succeed and no message would appear.
        server->inject("FolderSync", localserver::fault::command_status(110).permanent());
    } else if (cause == QLatin1String("500")) {
        server->inject("FolderSync", localserver::fault::http(500));
    } else if (cause == QLatin1String("404")) {
        server->inject("FolderSync", localserver::fault::http(404));
    } else if (cause == QLatin1String("not-wbxml")) {
        server->inject("FolderSync", localserver::fault::not_wbxml());
    } else if (cause == QLatin1String("unreadable")) {
        // Sound WBXML that decodes to <FolderSync><a b>x</a b></FolderSync>: the connection
        // delivers it, the XML reader then refuses the element name (not a connection error).
        const char body[] = {0x03, 0x01, 0x6a, 0x04, 'a',  ' ', 'b',  0x00, 0x00,
                             0x07, 0x56, 0x44, 0x00, 0x03, 'x', 0x00, 0x01, 0x01};
        localserver::fault unreadable = localserver::fault::not_wbxml();
        // The length is given because the body contains zero bytes. Taken as a C string it would
        // end after 7 of its 18 bytes.
        unreadable.body.assign(body, sizeof body);
        server->inject("FolderSync", unreadable);
    } else if (cause == QLatin1String("stall")) {
        eas::network_options quick;
        // The client gives up after 1 second without data while the server stays silent for 60, so
        // it is surely the client's limit that ends the wait.
        quick.stall_timeout_s = 1;
        LoginDialog::setNetworkOptions(quick);
        server->inject("FolderSync", localserver::fault::stall(60000));
    } else if (cause == QLatin1String("unreachable")) {
        pointSettingsAt(signintest::unusedLoopbackUrl());
    } else {
        if (cause == QLatin1String("version")) {
            // None of these three is among the four versions named in the expected message, so the
            // sign-in has to stop at the protocol check.
            o.protocol_versions = "2.5,12.0,12.1";
        } else if (cause == QLatin1String("wipe") || cause == QLatin1String("177")) {
            o.protocol_versions = "16.1";
            // Wipe and device limit both show up while the device is being provisioned, so the
            // server has to insist on that step. For "177" that number is the status of the
            // answer; for "wipe" the status is 1 and the wipe request is what counts.
            o.provisioning.required = true;
            o.provisioning.remote_wipe = cause == QLatin1String("wipe");
            o.provisioning.provision_status = cause == QLatin1String("177") ? 177 : 1;
        } else if (cause == QLatin1String("bearer")) {
            // The password is refused in favour of a token. init() has cleared the settings, so
            // there is no client id and the browser sign-in cannot start.
            o.refuse_basic = true;
        } else {
            const std::string dir = certificateDir.path().toStdString();
            // The certificate is signed by itself, and the dialog is not given it as a trusted
            // one. The tests that want it accepted name the same kind of file in ca_file.
            localserver::write_self_signed_certificate(dir + "/c.pem", dir + "/k.pem");
            o.cert_file = dir + "/c.pem";
            o.key_file = dir + "/k.pem";
        }
        other = std::make_unique<localserver::server>(o);
        other->start();
        pointSettingsAt(other->base_url());
    }

    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"), password, true);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    ModalWatcher watcher;
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    // Put back before the first check, since a failing check leaves the function at once and would
    // pass the short time limit on to later tests. The second attempt below also runs with the
    // normal limits.
    LoginDialog::setNetworkOptions(eas::network_options());

    QCOMPARE(watcher.messageBoxes().size(), std::size_t(0));
    const Problem problem = problemOf(*dialog);
    QCOMPARE(problem.shown, 1);
    // The message may go on after the expected sentence, but only after a space, so "error: 500"
    // does not match "error: 5001". For the Bearer case a text with "not set up" is accepted as
    // well.
    QVERIFY2(problem.text == text || problem.text.startsWith(text + QLatin1Char(' ')) ||
                 (cause == QLatin1String("bearer") &&
                  problem.text.contains(QLatin1String("not set up"))),
             qPrintable(problem.text));
    QCOMPARE(loggedIn.count(), 0);
    if (cause == QLatin1String("tls")) {
        // The connection has to fail while the certificate is checked, before a request with the
        // password in it could be sent.
        QCOMPARE(other->request_count(), std::size_t(0));
    }

    // The form stays for another attempt: address and password kept, the focus on the field
    // the problem is about, no text selected.
    Form f = form(*dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(f.email->text(), QStringLiteral("reader@quillmere.test"));
    QCOMPARE(f.password->text(), password);
    // A problem shown under the form belongs to no field, and then the test makes no demand on the
    // focus.
    if (!problem.field.isEmpty())
        QCOMPARE(dialog->focusWidget()->objectName(), problem.field);
    QVERIFY(!f.password->hasSelectedText());
    // Even a failed sign-in has made the identifier, and keeping it lets the next attempt appear
    // as the same device.
    QVERIFY(QSettings().contains(QStringLiteral("user.deviceid")));

    // The next attempt, with the fault gone, succeeds from the same window.
    if (sameServer) {
        // For "401" there is no fault to clear and the corrected password is what helps; for the
        // other causes it is the other way round. The spy has seen no signal so far, so a count of
        // 1 belongs to this attempt.
        server->clear_faults();
        f.password->setText(QStringLiteral("correct horse"));
        QTest::mouseClick(f.ok, Qt::LeftButton);
        QCOMPARE(loggedIn.count(), 1);
    }
}

void TestLoginDialog::typedTextsAreSentExactly() {
    // Each special character would show a different mistake in encoding. A "+" can turn into a
    // blank, "&" would split the query, and "%41" would become "A" if decoded once too often. "ë"
    // shows whether UTF-8 is used.
    const QString address = QStringLiteral("Zoë+list&co%41@quillmere.test");
    // Blanks at both ends must be sent, unlike those around an address. The ":" is allowed here,
    // because Basic authentication splits the user from the password at the first colon.
    const QString password = QStringLiteral(" pä ss:&+%20word ");
    localserver::options o = options;
    o.user = address.toUtf8().toStdString();
    o.password = password.toUtf8().toStdString();
    localserver::server other(o);
    other.start();
    pointSettingsAt(other.base_url());

    auto dialog = filledDialog(address, password, true);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    QCOMPARE(loggedIn.count(), 1);
    const auto credentials = loggedIn.at(0).at(0).value<LoginCredentials>();
    QCOMPARE(credentials.user, o.user);
    QCOMPARE(credentials.password(), o.password);
    const auto requests = other.requests();
    QCOMPARE(requests.size(), std::size_t(3));
    // Entry 0 is the OPTIONS request and entry 1 the first FolderSync. The user name is checked in
    // the query and in the authentication header, as the two are encoded by different rules.
    QCOMPARE(requests.at(1).query_value("User"), o.user);
    QCOMPARE(requests.at(1).auth_user, o.user);
    QCOMPARE(requests.at(1).auth_password, o.password);

    // The address is remembered as typed; the password appears nowhere in the settings.
    QCOMPARE(QSettings().value(QStringLiteral("user.email")).toString(), address);
    const QByteArray stored = signintest::settingsFileContents();
    QVERIFY(!stored.contains(password.toUtf8()));
    // Looks for the password without its outer blanks too, in case it had been trimmed before
    // being stored.
    QVERIFY(!stored.contains(password.trimmed().toUtf8()));

    // A ':' cannot survive Basic authentication's user field, so this server refuses the
    // address; the request still names it exactly as typed.
    const QString withColon = QStringLiteral("a:b@quillmere.test");
    // Cleared so that the count below covers this attempt alone, without the three requests of the
    // successful one.
    other.clear_requests();
    form(*dialog).email->setText(withColon);
    ModalWatcher watcher;
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    QCOMPARE(watcher.messageBoxes().size(), std::size_t(0));
    QCOMPARE(problemOf(*dialog).shown, 1);
    // One request means that the refusal of the OPTIONS ended the attempt and no FolderSync
    // followed.
    QCOMPARE(other.requests().size(), std::size_t(1));
    QCOMPARE(other.requests().front().method, std::string("OPTIONS"));
}

void TestLoginDialog::cancelEndsAStalledSignIn() {
    // The server takes the FolderSync and then sends nothing for a minute.
    server->inject("FolderSync", localserver::fault::stall(60000));
    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"),
                               QStringLiteral("correct horse"), false);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    QElapsedTimer clock;
    // The waiting is a line on the page with its own Cancel button, not a window.
    QString waitingText;
    // Starts as false, and the text above starts empty, so the test fails if the timer's function
    // does not run at all.
    bool formLocked = false;
    // The timer has to be set before the click: the click does not come back while the sign-in
    // waits, and the function runs in the event loop inside it. It reads the page at that moment
    // and then presses Cancel.
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    QTimer::singleShot(300, cancel, [&] {
        waitingText = dialog->findChild<QLabel*>(QStringLiteral("waitLabel"))->text();
        formLocked = !form(*dialog).email->isEnabled() && !form(*dialog).ok->isEnabled() &&
                     cancel->isVisible();
        // Started just before Cancel is pressed, so the time measured further down runs from the
        // cancelling to the end of the dialog.
        clock.start();
        cancel->click();
    });
    ModalWatcher watcher;
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);

    QCOMPARE(watcher.seen().size(), std::size_t(0));
    QCOMPARE(waitingText, QStringLiteral("Signing in\u2026"));
    QVERIFY(formLocked);
    // Cancel leads back to the form as it was: the fields can be used again and the Cancel button
    // has gone.
    QVERIFY(form(*dialog).email->isEnabled());
    QVERIFY(!cancel->isVisible());
    QCOMPARE(loggedIn.count(), 0);
    QVERIFY(watcher.messageBoxes().empty());
    QVERIFY(dialog->isVisible());
    // The dialog waits for its task when it goes: the stalled exchange has ended long before
    // the server's minute is up.
    dialog.reset();
    // The limit of 20 seconds lies well below the server's 60, so a dialog that sat out the stall
    // would be noticed, while a slow machine still passes.
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    // Makes sure that the sign-in had reached the server, so that it was a running exchange that
    // was cancelled.
    QVERIFY(!server->requests().empty());
}

void TestLoginDialog::nestedFoldersArriveWithTheSecondFolderSync() {
    localserver::options o = options;
    // The server leaves folders below other folders out of its first answer, which makes the
    // second FolderSync necessary to get the full list.
    o.hold_nested_folders = true;
    localserver::server holding(o);
    holding.start();
    pointSettingsAt(holding.base_url());
    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"),
                               QStringLiteral("correct horse"), false);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    QCOMPARE(loggedIn.count(), 1);
    QStringList got;
    for (const auto& f : loggedIn.at(0).at(1).value<engine::FolderList>()) {
        // Names are made unique in the order of arrival. Here the top-level "Archive" (12) comes
        // first and keeps its plain name, so the one below Inbox becomes "Archive (Inbox)". In
        // successHandsOnMailFoldersInOrder() it is the other way round: 9 keeps the name and 12
        // gets its id added.
        got << QString::fromStdString(f.display_name);
    }
    // "Archive" below Inbox and below Projects came only with the second answer.
    QCOMPARE(got, QStringList({"Inbox", "Drafts", "Deleted Items", "Sent Items", "Outbox",
                               "Calendar", "Contacts", "Projects", "Notes", "Archive",
                               "Archive (Inbox)", "Archive (Projects)"}));
}

void TestLoginDialog::serverIsFoundFromTheAddress_data() {
    QTest::addColumn<QString>("answer"); // to the question about another domain
    // An empty answer stands for no question expected, and the test derives from it whether to
    // send the search to another domain.
    QTest::newRow("inside the domain") << "";
    QTest::newRow("outside the domain, user says No") << "No";
    QTest::newRow("outside the domain, user says Yes") << "Yes";
}

void TestLoginDialog::serverIsFoundFromTheAddress() {
    QFETCH(QString, answer);
    const bool elsewhere = !answer.isEmpty();
    QTemporaryDir certificateDir;
    const std::string dir = certificateDir.path().toStdString();
    // One certificate covers all three host names, because both servers below use it and the
    // client checks the name it believes it is talking to.
    localserver::write_self_signed_certificate(dir + "/c.pem", dir + "/k.pem",
                                               "example.test,mail.example.test,mail.other.test");
    localserver::options o = options;
    o.user = "reader@example.test";
    o.cert_file = dir + "/c.pem";
    o.key_file = dir + "/k.pem";
    // What the search returns as the mail server. The host name is mapped to a local port further
    // down, so the client uses a real-looking address without leaving the machine.
    o.autodiscover_url = "https://mail.example.test/Microsoft-Server-ActiveSync";
    if (elsewhere) {
        // Sends the search on to a host outside the domain of the address, which is what must lead
        // to the question before any credentials follow.
        o.autodiscover_post_redirect = "https://mail.other.test/autodiscover/autodiscover.xml";
    }
    localserver::server domain(o);
    domain.start();
    // The second server has to answer the search itself; with the redirect still set it would send
    // the client back to its own address.
    o.autodiscover_post_redirect.clear();
    localserver::server other(o);
    other.start();
    // Every other step of the search leads to a closed port.
    const std::string closed = signintest::unusedLoopbackUrl().substr(17);
    eas::network_options network;
    // Makes the self-made certificate trusted for this test, so that the TLS check is passed and
    // the question about the domain is what decides.
    network.ca_file = dir + "/c.pem";
    // Each entry leads a host and port to a local one: example.test on 443 goes to the first
    // server's port. The last entry names no host or port, so it catches whatever the others do
    // not.
    network.connect_to = {"example.test:443:127.0.0.1:" + std::to_string(domain.port()),
                          "mail.example.test:443:127.0.0.1:" + std::to_string(domain.port()),
                          "mail.other.test:443:127.0.0.1:" + std::to_string(other.port()),
                          "::127.0.0.1:" + closed};
    LoginDialog::setNetworkOptions(network);
    LoginDialog::setSrvLookup(
        [](const std::string&) { return std::vector<eas::autodiscover::srv_record>(); });
    // init() stored the shared server's address. Without removing it the form would have a server
    // filled in and there would be nothing to search for.
    QSettings().remove(QStringLiteral("server.url"));

    auto dialog =
        filledDialog(QStringLiteral("reader@example.test"), QStringLiteral("correct horse"), true);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    QStringList questions;
    // Runs for the modal windows that open during the click. It has to close them itself, as the
    // sign-in waits for an answer and the click would not come back.
    ModalWatcher watcher([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            return;
        }
        if (box->icon() == QMessageBox::Question) {
            questions << box->text();
            // The refusal is the default button, so pressing Enter without reading does not send
            // the password.
            QCOMPARE(box->defaultButton()->text(), QStringLiteral("&Don't Send"));
            answerConsent(box, answer == QLatin1String("Yes"));
        } else {
            // Any other message box is confirmed to keep the test going; the checks after the
            // click then show what went wrong.
            box->button(QMessageBox::Ok)->click();
        }
    });
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    // Both settings belong to the class and not to one dialog, so they are put back at once,
    // before a failing check can leave the function.
    LoginDialog::setNetworkOptions(eas::network_options());
    LoginDialog::setSrvLookup(nullptr);

    auto* serverField = dialog->findChild<QLineEdit*>(QStringLiteral("serverLineEdit"));
    if (!elsewhere) {
        QVERIFY(questions.isEmpty());
        QCOMPARE(loggedIn.count(), 1);
        // The field was empty before; the found address is put in for the user to see, and the
        // credentials carry the same one.
        QCOMPARE(serverField->text(),
                 QStringLiteral("https://mail.example.test/Microsoft-Server-ActiveSync"));
        QCOMPARE(loggedIn.at(0).at(0).value<LoginCredentials>().server,
                 std::string("https://mail.example.test/Microsoft-Server-ActiveSync"));
        return;
    }
    // One question is enough for the whole sign-in: the answer also holds for the later requests
    // to the same host.
    QCOMPARE(questions.size(), 1);
    QVERIFY2(questions.front().contains(QLatin1String("mail.other.test")),
             qPrintable(questions.front()));
    // Not the search for the server but the server itself moved the account: the question
    // does not pretend otherwise.
    QVERIFY2(questions.front().contains(QLatin1String("or the server itself")),
             qPrintable(questions.front()));
    if (answer == QLatin1String("No")) {
        QCOMPARE(loggedIn.count(), 0);
        // No request at all may reach the refused host, not even one without credentials.
        QCOMPARE(other.request_count(), std::size_t(0));
        // A refused server must not be left in the field, or the next attempt would take it as the
        // user's own choice.
        QVERIFY(serverField->text().isEmpty());
        const Problem problem = problemOf(*dialog);
        // The host that was not trusted is named, not hidden behind "not found".
        QVERIFY2(problem.text.contains(QLatin1String("credentials not sent to "
                                                     "mail.other.test")),
                 qPrintable(problem.text));
    } else {
        QCOMPARE(loggedIn.count(), 1);
        // Consent has to have an effect: the first request that arrives at the other host already
        // carries the user name.
        QCOMPARE(other.requests().front().auth_user, std::string("reader@example.test"));
    }
}

void TestLoginDialog::serverMovingTheAccountElsewhereAsksFirst_data() {
    QTest::addColumn<QString>("answer"); // to the question about another domain
    QTest::newRow("user says No") << "No";
    QTest::newRow("user says Yes") << "Yes";
}

// Here the server is known from the start and no search takes place. The first server answers the
// FolderSync with a redirect to another domain, and the password may follow it only after the user
// agrees.
void TestLoginDialog::serverMovingTheAccountElsewhereAsksFirst() {
    QFETCH(QString, answer);
    QTemporaryDir certificateDir;
    const std::string dir = certificateDir.path().toStdString();
    localserver::write_self_signed_certificate(dir + "/c.pem", dir + "/k.pem",
                                               "mail.example.test,mail.other.test");
    localserver::options o = options;
    o.cert_file = dir + "/c.pem";
    o.key_file = dir + "/k.pem";
    localserver::server first(o);
    first.start();
    localserver::server other(o);
    other.start();
    const std::string moved = "https://mail.other.test/Microsoft-Server-ActiveSync";
    // The fault concerns the FolderSync, so the protocol check before it still succeeds and the
    // first server looks like the right one until then.
    first.inject("FolderSync", localserver::fault::redirect(moved));
    eas::network_options network;
    network.ca_file = dir + "/c.pem";
    // There is no entry that catches other hosts, as there was for the search: the two named here
    // are the ones this sign-in needs.
    network.connect_to = {"mail.example.test:443:127.0.0.1:" + std::to_string(first.port()),
                          "mail.other.test:443:127.0.0.1:" + std::to_string(other.port())};
    LoginDialog::setNetworkOptions(network);
    // Replaces the shared server's address from init(), and has to come before filledDialog()
    // reads the setting.
    pointSettingsAt("https://mail.example.test");

    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"),
                               QStringLiteral("correct horse"), true);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    QStringList questions;
    // Records the question and answers it while the click is still waiting; any other message box
    // is confirmed so that the test cannot hang on it.
    ModalWatcher watcher([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            return;
        }
        if (box->icon() == QMessageBox::Question) {
            questions << box->text();
            answerConsent(box, answer == QLatin1String("Yes"));
        } else {
            box->button(QMessageBox::Ok)->click();
        }
    });
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    // Put back before the checks, so that a failure here does not leave later tests with the
    // changed network.
    LoginDialog::setNetworkOptions(eas::network_options());

    QCOMPARE(questions.size(), 1);
    QVERIFY2(questions.front().contains(QLatin1String("mail.other.test")),
             qPrintable(questions.front()));
    // Not the search for the server but the server itself moved the account: the question
    // does not pretend otherwise.
    QVERIFY2(questions.front().contains(QLatin1String("or the server itself")),
             qPrintable(questions.front()));
    if (answer == QLatin1String("No")) {
        QCOMPARE(loggedIn.count(), 0);
        // After a No the other server must not have been contacted; the message then names its
        // host, so the user can see what was refused.
        QCOMPARE(other.request_count(), std::size_t(0));
        const Problem problem = problemOf(*dialog);
        QVERIFY2(problem.text.contains(QLatin1String("mail.other.test")), qPrintable(problem.text));
        return;
    }
    QCOMPARE(loggedIn.count(), 1);
    QCOMPARE(other.requests().front().auth_user, std::string("reader@quillmere.test"));
    // The downloads go to the new address, and the next sign-in starts there.
    QCOMPARE(loggedIn.at(0).at(0).value<LoginCredentials>().server, moved);
    // The new address replaces the old one in the settings, which saves the user the same question
    // at the next sign-in.
    QCOMPARE(QSettings().value(QStringLiteral("server.url")).toString(),
             QString::fromStdString(moved));
}

void TestLoginDialog::microsoftAccountSignsInInTheBrowser_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("challenge");
    // A personal account, known by its address; and an account on a server that answers the
    // password with a Bearer challenge.
    QTest::newRow("outlook.com address") << "someone@outlook.com" << false;
    QTest::newRow("hotmail.co.uk address") << "someone@hotmail.co.uk" << false;
    QTest::newRow("Bearer challenge") << "someone@work.example" << true;
}

// Runs the whole browser sign-in against the local server, which here plays both the sign-in page
// and the mail server. The two kinds of row differ in how the dialog learns that it needs the
// browser: from the address, or from the server's refusal of the password.
void TestLoginDialog::microsoftAccountSignsInInTheBrowser() {
    QFETCH(QString, address);
    QFETCH(bool, challenge);
    localserver::options o = options;
    o.user = address.toStdString();
    // Tokens are accepted and passwords refused, so the sign-in can succeed in no other way than
    // through the browser.
    o.accept_bearer = true;
    o.refuse_basic = true;
    localserver::server microsoft(o);
    microsoft.start();
    const QString base = QString::fromStdString(microsoft.base_url());
    QSettings settings;
    settings.setValue(QStringLiteral("oauth.clientid"), QString::fromStdString(o.oauth_client_id));
    // Both sets of addresses lead to the local server, so neither the personal nor the work path
    // goes to the real service.
    for (const char* kind : {"personal", "work"}) {
        settings.setValue(QStringLiteral("oauth.%1.authorize").arg(QLatin1String(kind)),
                          QString::fromStdString(microsoft.oauth_authorize_url()));
        settings.setValue(QStringLiteral("oauth.%1.token").arg(QLatin1String(kind)),
                          QString::fromStdString(microsoft.oauth_token_url()));
    }
    // For a personal account the mail server is fixed by this setting, which is why the stored
    // server address can be removed for those rows.
    settings.setValue(QStringLiteral("activesync.personal.url"),
                      base + QStringLiteral("/Microsoft-Server-ActiveSync"));
    if (challenge) {
        pointSettingsAt(microsoft.base_url());
    } else {
        settings.remove(QStringLiteral("server.url"));
    }

    // In place of the browser: follow the authorization URL's redirects like a browser would,
    // which ends at the program's loopback listener.
    QNetworkAccessManager browser;
    // Collects the opened addresses, to count them and to examine the query of the first.
    QList<QUrl> opened;
    // The launcher starts the request and returns at once; the redirects are followed in the event
    // loop that the sign-in runs while it waits.
    MicrosoftSignIn::setBrowserLauncher([&](const QUrl& url) {
        opened << url;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        // The content of the reply does not matter, since the program's listener gets the code
        // from the request itself. The reply only has to be freed.
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    });

    // A personal address needs no password, so it is left empty. In the challenge row one is
    // typed, because the server must first have something to refuse.
    auto dialog =
        filledDialog(address, challenge ? QStringLiteral("a password") : QString(), false);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    ModalWatcher watcher([](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            box->button(QMessageBox::Ok)->click();
        }
    });
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    // The launcher refers to local variables of this function, so it must not stay installed after
    // they are gone; it is removed before the first check that could return early.
    MicrosoftSignIn::setBrowserLauncher(nullptr);

    QVERIFY(watcher.messageBoxes().empty());
    QCOMPARE(loggedIn.count(), 1);
    // The browser is opened once, even where the server refused a password first.
    QCOMPARE(opened.size(), 1);
    const QUrlQuery query(opened.front());
    // The challenge method S256 means that a hash of a secret is sent and not the secret itself,
    // so a code picked up on the way cannot be exchanged without it.
    QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    QVERIFY(!query.queryItemValue(QStringLiteral("code_challenge")).isEmpty());
    // The address typed in the form is passed on, so the user need not type it again on the
    // sign-in page.
    QCOMPARE(query.queryItemValue(QStringLiteral("login_hint")), address);
    QVERIFY(query.queryItemValue(QStringLiteral("redirect_uri"))
                .startsWith(QLatin1String("http://127.0.0.1:")));
    // Full decoding is asked for because the value contains a blank as well as ":" and "/", which
    // the default form may leave encoded.
    QCOMPARE(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
             QStringLiteral("offline_access https://outlook.office.com/EAS.AccessAsUser.All"));

    const auto credentials = loggedIn.at(0).at(0).value<LoginCredentials>();
    // Tokens and password exclude each other here: once the browser sign-in has succeeded, a typed
    // password is no longer handed on.
    QVERIFY(credentials.tokens());
    QVERIFY(credentials.password().empty());
    // One token serves the whole sign-in; a higher number would mean that it was fetched again
    // without need.
    QCOMPARE(microsoft.access_tokens_issued(), 1);
    // Without this flag the loop would also pass if no request carried a token at all.
    bool sawToken = false;
    for (const auto& r : microsoft.requests()) {
        if (r.command == "FolderSync" && !r.auth_bearer.empty()) {
            sawToken = true;
            QCOMPARE(r.auth_bearer, credentials.tokens()->token());
            QVERIFY(r.auth_password.empty());
        }
    }
    QVERIFY(sawToken);
    // No token and no password reaches the settings.
    const QByteArray stored = signintest::settingsFileContents();
    QVERIFY(!stored.contains(QByteArray::fromStdString(credentials.tokens()->token())));
    // This is the password typed in the challenge row; it was refused by the server and must not
    // have been kept either.
    QVERIFY(!stored.contains("a password"));
}

// The first column is the code the sign-in page returns, the second a part of the advice expected.
// The first three codes lead to the same link for an administrator's consent, and two others to
// the same setting of the registered client.
void TestLoginDialog::microsoftRefusalsAreToldInWords_data() {
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("words");
    const QString consent =
        QStringLiteral("https://login.microsoftonline.com/organizations/adminconsent?client_id=");
    QTest::newRow("AADSTS65001") << "AADSTS65001" << consent;
    QTest::newRow("AADSTS90094") << "AADSTS90094" << consent;
    QTest::newRow("AADSTS90095") << "AADSTS90095" << consent;
    QTest::newRow("AADSTS70011") << "AADSTS70011"
                                 << "Check the oauth.scope setting";
    QTest::newRow("AADSTS70002") << "AADSTS70002"
                                 << "\"Allow public client flows\"";
    QTest::newRow("AADSTS7000218") << "AADSTS7000218"
                                   << "\"Allow public client flows\"";
    QTest::newRow("access_denied") << "access_denied"
                                   << "declined Quillmere's access";
}

// Uses a personal address throughout, so the settings for the work path are not needed. The
// sign-in page sends the browser back with the refusal instead of a code, and the dialog has to
// turn that into advice.
void TestLoginDialog::microsoftRefusalsAreToldInWords() {
    QFETCH(QString, refusal);
    QFETCH(QString, words);
    localserver::options o = options;
    o.user = "someone@outlook.com";
    o.accept_bearer = true;
    o.refuse_basic = true;
    // Makes the local sign-in page answer with this code; everything else is set up as for a
    // sign-in that succeeds.
    o.oauth_refusal = refusal.toStdString();
    localserver::server microsoft(o);
    microsoft.start();
    QSettings settings;
    settings.setValue(QStringLiteral("oauth.clientid"), QString::fromStdString(o.oauth_client_id));
    settings.setValue(QStringLiteral("oauth.personal.authorize"),
                      QString::fromStdString(microsoft.oauth_authorize_url()));
    settings.setValue(QStringLiteral("oauth.personal.token"),
                      QString::fromStdString(microsoft.oauth_token_url()));
    settings.setValue(QStringLiteral("activesync.personal.url"),
                      QString::fromStdString(microsoft.endpoint_url()));
    settings.remove(QStringLiteral("server.url"));
    // The browser comes back from the sign-in page with the refusal.
    QNetworkAccessManager browser;
    // Stands in for the browser as in the test before, but keeps no list of addresses, as the
    // message on the page is what counts here.
    MicrosoftSignIn::setBrowserLauncher([&](const QUrl& url) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = browser.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    });

    auto dialog = filledDialog(QStringLiteral("someone@outlook.com"), QString(), false);
    QSignalSpy loggedIn(dialog.get(), &LoginDialog::loggedIn);
    ModalWatcher watcher([](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            box->button(QMessageBox::Ok)->click();
        }
    });
    QTest::mouseClick(form(*dialog).ok, Qt::LeftButton);
    // Waits for the message with the event loop running, for up to 20 seconds. The launcher is
    // removed only afterwards, as it may still be needed until then.
    QTRY_VERIFY_WITH_TIMEOUT(problemOf(*dialog).shown > 0, 20000);
    MicrosoftSignIn::setBrowserLauncher(nullptr);

    QCOMPARE(loggedIn.count(), 0);
    QVERIFY(watcher.messageBoxes().empty());
    const QString text = problemOf(*dialog).text;
    // The advice alone is not enough: the code has to be in the text as well, so that it can be
    // looked up or passed on to an administrator.
    QVERIFY2(text.contains(words), qPrintable(text));
    QVERIFY2(text.contains(refusal), qPrintable(text));
    // Microsoft's own description is not repeated.
    QVERIFY2(!text.contains(QLatin1String("Trace ID")), qPrintable(text));
    // A refusal has to end the exchange before the step in which a token would be handed out.
    QCOMPARE(microsoft.access_tokens_issued(), 0);
}

void TestLoginDialog::microsoftAccountWithoutClientIdIsExplained() {
    // States the condition that the test depends on. init() has already cleared the settings, so
    // this holds even if that changes.
    QSettings().remove(QStringLiteral("oauth.clientid"));
    auto dialog = filledDialog(QStringLiteral("someone@live.com"), QString(), false);
    // No password and no sign-in button: a note says what must be set up, and where.
    auto* note = dialog->findChild<QLabel*>(QStringLiteral("microsoftPanel"));
    QVERIFY(note->isVisible());
    // With nothing to sign in with, the password field and the Ok button are hidden, so the user
    // is not led to type a password that could not be used.
    QVERIFY(!form(*dialog).password->isVisible());
    QVERIFY(!form(*dialog).ok->isVisible());
    QVERIFY(note->text().contains(
        QStringLiteral("<a href=\"file:///usr/share/doc/quillmere/microsoft-client-id.md\">")));
    // Without this property a click on the link would be reported to the program as a signal and
    // open nothing by itself.
    QVERIFY(note->openExternalLinks());
    ModalWatcher watcher;
    // Return in the address field normally acts like Ok. The button is hidden here, and the key
    // must not start a sign-in behind its back.
    QTest::keyClick(form(*dialog).email, Qt::Key_Return);
    QVERIFY(watcher.seen().empty());
    QCOMPARE(server->request_count(), std::size_t(0));
}

// Quit and Escape ask the wizard to end (its window quits); nothing is sent.
void TestLoginDialog::exitLeavesWithCodeZero() {
    auto dialog = filledDialog(QStringLiteral("reader@quillmere.test"), QString(), false);
    // The dialog reports the wish to quit by a signal and does not end the program itself, which
    // is what allows both ways to be tested on one dialog.
    QSignalSpy quit(dialog.get(), &LoginDialog::quitRequested);
    auto* exit = dialog->findChild<QPushButton*>(QStringLiteral("exitButton"));
    QCOMPARE(exit->text(), QStringLiteral("&Quit"));
    QTest::mouseClick(exit, Qt::LeftButton);
    QCOMPARE(quit.count(), 1);
    // Escape goes through the same signal as the button, so the count rises from 1 to 2. The
    // dialog is still there to receive the key.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QCOMPARE(quit.count(), 2);
    QCOMPARE(server->request_count(), std::size_t(0));
}

// Opens the note twice and closes it each time. It checks that each click makes a new window, that
// the window is gone after its Ok, and that the form behind it has not changed.
void TestLoginDialog::privacyLinkOpensANewNoteEachTime() {
    auto dialog =
        filledDialog(QStringLiteral("reader@quillmere.test"), QStringLiteral("typed"), false);
    QWidget* focusBefore = dialog->focusWidget();
    QVERIFY(focusBefore);
    auto* link = dialog->findChild<QPushButton*>(QStringLiteral("privacyButton"));
    // A QPointer turns null when its widget is destroyed, so the list can show later that the
    // notes were really deleted and not merely hidden.
    QList<QPointer<QWidget>> notes;
    ModalWatcher watcher([&](QWidget* modal) {
        notes.append(modal);
        // The note is modal and holds up the click that opened it until it is closed, so its Ok
        // has to be pressed from here.
        modal->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    });
    link->click();
    link->click();

    QCOMPARE(watcher.seen().size(), std::size_t(2));
    for (const signintest::SeenWindow& w : watcher.seen()) {
        QCOMPARE(w.className, QStringLiteral("PrivacyDialog"));
        QCOMPARE(w.title, QStringLiteral("Privacy Information"));
        // The dialog is the parent, which keeps the note in front of it and ties its life to the
        // form.
        QCOMPARE(w.parent, dialog.get());
    }
    // Each Ok destroyed its note; the sign-in form is unchanged, its focus where it was.
    QCOMPARE(notes.size(), 2);
    QVERIFY(notes.at(0).isNull());
    QVERIFY(notes.at(1).isNull());
    QCOMPARE(dialog->focusWidget(), focusBefore);
    QCOMPARE(form(*dialog).email->text(), QStringLiteral("reader@quillmere.test"));
    QCOMPARE(form(*dialog).password->text(), QStringLiteral("typed"));
}

// Mnemonics move to the labelled fields, Tab follows the reading order, the privacy link can be
// reached and opened from the keyboard, and every field has a name for screen readers.
void TestLoginDialog::keyboardReachesEveryField() {
    LoginDialog dialog;
    dialog.show();
    // Key shortcuts and the application's focus widget need an active window, so the test waits
    // for that and would otherwise give random results.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // This local name is the input field; within this function it hides the member that holds the
    // local server.
    auto* server = dialog.findChild<QLineEdit*>(QStringLiteral("serverLineEdit"));
    auto* privacy = dialog.findChild<QPushButton*>(QStringLiteral("privacyButton"));
    auto* rememberPassword =
        dialog.findChild<QCheckBox*>(QStringLiteral("rememberPasswordCheckBox"));
    Form f = form(dialog);

    // Alt with P, S and E must lead to the password, server and address field. The order of the
    // rows makes the focus move with each key, so a key without effect is noticed.
    const struct {
        Qt::Key key;
        QWidget* target;
    } mnemonics[] = {{Qt::Key_P, f.password}, {Qt::Key_S, server}, {Qt::Key_E, f.email}};
    for (const auto& m : mnemonics) {
        QTest::keyClick(&dialog, m.key, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), m.target);
    }
    // The state is read first and its opposite expected, so the check works whether or not the box
    // was ticked at the start.
    const bool remembered = f.save->isChecked();
    QTest::keyClick(&dialog, Qt::Key_R, Qt::AltModifier);
    QTRY_COMPARE(f.save->isChecked(), !remembered); // a button's mnemonic clicks it animated

    f.email->setFocus();
    // Starts from the address field and lists where each Tab has to arrive, down to the privacy
    // link.
    const QList<QWidget*> order = {f.password, server, f.save, rememberPassword, privacy};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    // The link is a button: it shows its focus, and Enter opens the note, not the sign-in.
    QVERIFY(privacy->focusPolicy() & Qt::TabFocus);
    // A button with this property is pressed by Enter while it has the focus; without it Enter
    // would go to the dialog's default button.
    QVERIFY(privacy->autoDefault());

    // A screen reader announces these names, so they are compared as plain words without a
    // mnemonic "&" or a colon.
    QCOMPARE(f.email->accessibleName(), QStringLiteral("Email address"));
    QCOMPARE(f.password->accessibleName(), QStringLiteral("Password"));
    QCOMPARE(server->accessibleName(), QStringLiteral("Server"));
}

// Provides the main function with a QApplication, which the widgets need. The moc output is
// included after it because the test class is declared in this source file.
QTEST_MAIN(TestLoginDialog)
#include "tst_logindialog.moc"
