// SPDX-License-Identifier: GPL-3.0-or-later
// The whole wizard against the local server: sign-in, folder choice (with the server's counts),
// destination, transfer (with Retry), and Back on the way, driven through the real pages inside
// the application's event loop; then the mailboxes and resume keys on disk.

#include <localserver/mail_store.hpp>
#include <localserver/sample_server.hpp>

#include "accountstate.h"
#include "applicationidentity.h"
#include "destinationlock.h"
#include "folderplace.h"
#include "settingskeys.h"
#include "sizetext.h"
#include "testing/engine_testsupport.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <eas/initialize.hpp>

#include "logindialog.h"
#include "mailfolders.h"
#include "mboxsink.h"
#include "selectfoldersdialog.h"
#include "settingskeys.h"
#include "sizetext.h"
#include "storelocationdialog.h"
#include "testing/served_folders.h"
#include "testing/transfertestsupport.h"
#include "transferdialog.h"
#include "wizardcontroller.h"

using namespace engine;

using namespace transfertest;

namespace {

const int wizardTimeoutMs = 120000;

// What the test does at each step of one run of the wizard.
struct Script {
    QString destination;
    bool resume = true;
    bool typeDestination = false;     // typed into the field instead of chosen with Browse
    bool backFromFolders = false;     // Back once from the folder page, then sign in again
    bool backFromDestination = false; // Back once from the destination page, then Next again
    bool retryFailed = false;         // "Retry failed folders" once, when offered
    QStringList tickedFolders; // empty: "All folders"; otherwise the only folders left ticked
    std::function<void()> beforeNext; // the destination has been chosen, Next not yet pressed
    std::function<void(TransferDialog&)> transferShown;
    std::function<void()> beforeRetry;
    std::function<bool(TransferDialog&)> cancelWhen; // Cancel (answered Yes) once it holds
    std::function<void()> canceling;                 // the dialog shows "Canceling..."
};

// What one run showed.
struct Outcome {
    int exitCode = -1;
    QStringList offeredFolders;   // the folder tree in reading order, two blanks per level
    QStringList offeredCounts;    // the count shown for each, once the counts were in
    QStringList signInShownAgain; // "address|password" on the sign-in page after Back
    QString destinationAfterBack; // the destination field after Back and Next
    QStringList rowNames;
    QStringList rowStatus;
    QStringList rowBars;
    QStringList rowIcons;
    QString heading;
    QString headingBeforeRetry;
    QStringList rowStatusBeforeRetry;
    QStringList messageBoxes; // "title|text"
    QList<QUrl> openedFolders;
    bool sawCanceling = false;
};

bool handled(QObject* object, const char* step) {
    if (object->property(step).toBool())
        return true;
    object->setProperty(step, true);
    return false;
}

template <class T> T* shown(WizardController& wizard) {
    return qobject_cast<T*>(wizard.currentPage());
}

// Runs the wizard from start-up to the end of the event loop. Every action is posted to the
// event loop, so nested loops (the sign-in's waiting window, message boxes, the directory
// chooser, the transfer's cancel waiting) run as they would for a user.
Outcome runWizard(const std::string& user, const std::string& password, const Script& script) {
    Outcome outcome;
    WizardController wizard;
    wizard.setFolderOpener([&outcome](const QUrl& url) {
        outcome.openedFolders << url;
        return true;
    });
    int signIns = 0;
    bool wentBackFromFolders = false;
    bool wentBackFromDestination = false;
    QPointer<QDialog> lastPage;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wizard, [&]() {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (!modal->isVisible())
                return;
            if (auto* chooser = qobject_cast<QFileDialog*>(modal)) {
                if (handled(chooser, "answered"))
                    return;
                chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                    ->setText(script.destination);
                chooser->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                if (handled(box, "answered"))
                    return;
                outcome.messageBoxes << box->windowTitle() + QLatin1Char('|') + box->text();
                if (box->button(QMessageBox::Yes) != nullptr)
                    box->button(QMessageBox::Yes)->click();
                else
                    box->button(QMessageBox::Ok)->click();
            }
            return; // the sign-in's waiting window closes by itself
        }

        // Each page is acted on once per visit.
        QDialog* page = wizard.currentPage();
        if (page != lastPage) {
            lastPage = page;
            if (page != nullptr)
                page->setProperty("acted", false);
        }

        if (LoginDialog* dialog = shown<LoginDialog>(wizard)) {
            if (handled(dialog, "acted"))
                return;
            auto* email = dialog->findChild<QLineEdit*>(QStringLiteral("emailLineEdit"));
            auto* secret = dialog->findChild<QLineEdit*>(QStringLiteral("passwordLineEdit"));
            if (signIns++ == 0) {
                email->setText(QString::fromStdString(user));
                secret->setText(QString::fromStdString(password));
                // A server is filled in only for a remembered address: the test's is typed.
                dialog->findChild<QLineEdit*>(QStringLiteral("serverLineEdit"))
                    ->setText(QSettings().value(QStringLiteral("server.url")).toString());
            } else {
                outcome.signInShownAgain << email->text() + QLatin1Char('|') + secret->text();
            }
            QTimer::singleShot(0, dialog, [dialog]() {
                dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
            });
            return;
        }

        if (SelectFoldersDialog* dialog = shown<SelectFoldersDialog>(wizard)) {
            auto* tree = dialog->findChild<QTreeWidget*>(QStringLiteral("folderTree"));
            // The counts come in a moment after the page; the folders are picked once they have.
            bool counted = false;
            for (QTreeWidgetItemIterator it(tree); *it; ++it)
                counted = counted || !(*it)->text(1).isEmpty();
            if (!counted || handled(dialog, "acted"))
                return;
            if (outcome.offeredFolders.isEmpty()) {
                for (QTreeWidgetItemIterator it(tree); *it; ++it) {
                    int depth = 0;
                    for (QTreeWidgetItem* up = (*it)->parent(); up; up = up->parent())
                        ++depth;
                    outcome.offeredFolders << QString(depth * 2, u' ') + (*it)->text(0);
                    outcome.offeredCounts << (*it)->text(1);
                }
            }
            if (script.backFromFolders && !wentBackFromFolders) {
                wentBackFromFolders = true;
                QTimer::singleShot(0, dialog, [dialog]() {
                    dialog->findChild<QPushButton*>(QStringLiteral("backButton"))->click();
                });
                return;
            }
            QTimer::singleShot(0, dialog, [dialog, tree, &script]() {
                if (script.tickedFolders.isEmpty()) {
                    dialog->findChild<QRadioButton*>(QStringLiteral("allFoldersRadioButton"))
                        ->click();
                } else {
                    // Space on an entry toggles its box, as with the keyboard.
                    tree->setFocus();
                    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
                        const bool wanted = script.tickedFolders.contains((*it)->text(0));
                        if (((*it)->checkState(0) == Qt::Checked) != wanted) {
                            tree->setCurrentItem(*it);
                            QTest::keyClick(tree, Qt::Key_Space);
                        }
                    }
                }
                dialog->findChild<QPushButton*>(QStringLiteral("nextButton"))->click();
            });
            return;
        }

        if (StoreLocationDialog* dialog = shown<StoreLocationDialog>(wizard)) {
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("directoryLineEdit"));
            if (wentBackFromDestination && outcome.destinationAfterBack.isNull())
                outcome.destinationAfterBack = field->text();
            if (!handled(dialog, "chosen")) {
                if (script.typeDestination) {
                    field->clear();
                    QTest::keyClicks(field, script.destination);
                } else {
                    QTimer::singleShot(0, dialog, [dialog]() {
                        dialog->findChild<QPushButton*>(QStringLiteral("browseButton"))->click();
                    });
                }
                return;
            }
            if (field->text() != script.destination || handled(dialog, "acted"))
                return;
            if (script.backFromDestination && !wentBackFromDestination) {
                wentBackFromDestination = true;
                QTimer::singleShot(0, dialog, [dialog]() {
                    dialog->findChild<QPushButton*>(QStringLiteral("backButton"))->click();
                });
                return;
            }
            if (!script.resume)
                dialog->findChild<QCheckBox*>(QStringLiteral("startOverCheckBox"))
                    ->setChecked(true);
            if (script.beforeNext)
                script.beforeNext();
            QTimer::singleShot(0, dialog, [dialog, &wizard, &script]() {
                dialog->findChild<QPushButton*>(QStringLiteral("nextButton"))->click();
                // The controller has created the transfer page inside the click.
                if (TransferDialog* transfer = wizard.transferPage())
                    if (!handled(transfer, "shown") && script.transferShown)
                        script.transferShown(*transfer);
            });
            return;
        }

        if (TransferDialog* dialog = shown<TransferDialog>(wizard)) {
            if (!handled(dialog, "shown") && script.transferShown)
                script.transferShown(*dialog);
            QPushButton* button = buttonOf(*dialog);
            if (script.cancelWhen && script.cancelWhen(*dialog) && !handled(dialog, "canceled"))
                QTimer::singleShot(0, button, [button]() { button->click(); });
            if (button->text() == QStringLiteral("Stopping...") && !button->isEnabled() &&
                !handled(dialog, "canceling")) {
                outcome.sawCanceling = true;
                if (script.canceling)
                    script.canceling();
            }
            if (!finished(*dialog))
                return;
            if (script.retryFailed && retryButtonOf(*dialog)->isVisible() &&
                !handled(dialog, "retried")) {
                outcome.headingBeforeRetry = headingOf(*dialog);
                for (const Row& row : rowsOf(*dialog))
                    outcome.rowStatusBeforeRetry << row.status->text();
                if (script.beforeRetry)
                    script.beforeRetry();
                QPushButton* retry = retryButtonOf(*dialog);
                QTimer::singleShot(0, retry, [retry]() { retry->click(); });
                return;
            }
            if (handled(dialog, "finished"))
                return;
            for (const Row& row : rowsOf(*dialog)) {
                outcome.rowNames << row.name->text();
                outcome.rowStatus << row.status->text();
                outcome.rowBars << row.barText();
                outcome.rowIcons << row.icon->accessibleName();
            }
            outcome.heading = headingOf(*dialog);
            QPushButton* open = openFolderButtonOf(*dialog);
            QTimer::singleShot(0, open, [open, dialog]() {
                open->click();
                // Finish is the default button: Return presses it.
                QTest::keyClick(dialog, Qt::Key_Return);
            });
        }
    });
    poll.start(5);

    // Should the wizard never end, this ends the loop with another code.
    QTimer::singleShot(wizardTimeoutMs, &wizard, []() { QCoreApplication::exit(3); });
    outcome.exitCode = QCoreApplication::exec();
    return outcome;
}

// A message as the mailbox must give it back: every line of the MIME text without its trailing
// CR and LF characters, each followed by LF.
QByteArray storedBody(const std::string& mime) {
    QByteArray body;
    for (QByteArray line : QByteArray::fromStdString(mime).split('\n')) {
        while (line.endsWith('\r') || line.endsWith('\n'))
            line.chop(1);
        body += line + '\n';
    }
    return body;
}

// The account as the server holds it, with the names the wizard gives its mail folders.
struct ServedFolder {
    std::string id;
    std::string parentId;
    std::string name;
    std::vector<std::string> messages;
    QString file; // its mailbox in the tree layout, relative to the destination
};

QString mailboxOf(const QString& dir, const ServedFolder& folder) {
    return dir + QLatin1Char('/') + folder.file;
}

// The folder tree the wizard should offer: every folder under its parent when the parent is
// offered too, siblings in the server's order, two blanks per level.
void addOutline(const std::vector<ServedFolder>& folders, const std::string& parentId, int depth,
                QStringList& out) {
    for (const ServedFolder& f : folders) {
        const bool parentOffered =
            std::any_of(folders.begin(), folders.end(),
                        [&f](const ServedFolder& p) { return p.id == f.parentId; });
        if ((depth == 0 && !parentOffered) || (depth > 0 && f.parentId == parentId)) {
            out << QString(depth * 2, u' ') + QString::fromStdString(f.name);
            addOutline(folders, f.id, depth + 1, out);
        }
    }
}

// The message counts in the same order.
void addOutlineCounts(const std::vector<ServedFolder>& folders, const std::string& parentId,
                      int depth, QStringList& out) {
    for (const ServedFolder& f : folders) {
        const bool parentOffered =
            std::any_of(folders.begin(), folders.end(),
                        [&f](const ServedFolder& p) { return p.id == f.parentId; });
        if ((depth == 0 && !parentOffered) || (depth > 0 && f.parentId == parentId)) {
            out << QString::number(f.messages.size());
            addOutlineCounts(folders, f.id, depth + 1, out);
        }
    }
}

QStringList outlineOf(const std::vector<ServedFolder>& folders) {
    QStringList out;
    addOutline(folders, std::string(), 0, out);
    return out;
}

std::vector<ServedFolder> servedMailFolders(const std::string& accountDirectory) {
    localserver::mail_store store(accountDirectory);
    // Each mailbox sits in the directories of its parents, named as the server names them.
    engine::FolderList account;
    for (const localserver::store_folder& f : store.folders())
        account.push_back(engine::Folder(f.server_id)
                              .set_parent_id(f.parent_id)
                              .set_display_name(f.display_name)
                              .set_type(f.type));
    const std::map<std::string, engine::FolderPlace> places = engine::folderPlaces(account);
    std::vector<ServedFolder> served;
    for (const engine::Folder& f : testsupport::served_mail_folders(accountDirectory)) {
        ServedFolder folder{
            f.server_id, f.parent_id, f.display_name, {}, places.at(f.server_id).treeFile()};
        for (const std::string& id : *store.message_ids(f.server_id))
            folder.messages.push_back(store.message(id)->mime);
        served.push_back(folder);
    }
    return served;
}

const ServedFolder& byName(const std::vector<ServedFolder>& folders, const std::string& name) {
    for (const ServedFolder& f : folders)
        if (f.name == name)
            return f;
    qFatal("no served folder %s", name.c_str());
}

// Reads the mailbox strictly and compares it with the first `count` served messages.
void verifyMailbox(const QString& path, const std::vector<std::string>& served, std::size_t count) {
    std::vector<enginetest::MboxMessage> messages;
    QString reason;
    QVERIFY2(enginetest::parseMbox(enginetest::readAll(path), messages, reason),
             qPrintable(path + QStringLiteral(": ") + reason));
    QCOMPARE(messages.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        QVERIFY2(messages[i].body == storedBody(served[i]),
                 qPrintable(QStringLiteral("%1: message %2 differs").arg(path).arg(i + 1)));
}

QString resumeKey(const QString& mailboxPath) {
    return enginetest::savedSyncKey(mailboxPath);
}

QString savedText(const QString& path, std::size_t messages) {
    return QStringLiteral("Saved: %1 %2, %3")
        .arg(messages)
        .arg(messages == 1 ? QStringLiteral("message") : QStringLiteral("messages"))
        .arg(engine::sizeText(QFileInfo(path).size()));
}

QString ofText(std::size_t n) {
    return QStringLiteral("%1 of %1").arg(QLocale().toString(qulonglong(n)));
}

} // namespace

class TestWizardEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void allFoldersThenResumeWithNewMail();
    void backTypedDestinationFailedFolderRetryAndDone();
    void selectedFoldersOnly();
    void cancelledMidwayKeepsTheLastBatches();
    void destinationRemovedAfterChoosing();
    void serverOfOneVersionWithADevicePolicy();

private:
    std::unique_ptr<localserver::sample_server>
    startServer(int latencyMs = 0, bool ignoreMimeSupport = false, bool provisioning = false);

    QTemporaryDir settingsDir;
};

void TestWizardEndToEnd::initTestCase() {
    QVERIFY(settingsDir.isValid());
    setApplicationIdentity();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    eas::initialize();
}

void TestWizardEndToEnd::cleanupTestCase() {
    eas::cleanup();
}

void TestWizardEndToEnd::init() {
    QSettings().clear();
}

std::unique_ptr<localserver::sample_server>
TestWizardEndToEnd::startServer(int latencyMs, bool ignoreMimeSupport, bool provisioning) {
    localserver::sample_options sample;
    sample.large_message_bytes = 256 * 1024;
    // These runs count every folder offered and every mailbox written: an account of mail alone
    // (contacts and calendars on the folder page: tst_selectfoldersdialog; their download:
    // tst_engine_vdir and tst_engine_vdir_readers).
    sample.mail_only = true;
    localserver::options options = localserver::sample_server::sample_defaults();
    options.latency_ms = latencyMs;
    options.ignore_mime_support = ignoreMimeSupport;
    // Pages of 25 whatever the client asks for, as from a server that caps its window: the tests
    // stop folders after their first page.
    options.max_window_size = 25;
    if (provisioning) {
        // As Microsoft 365 is set up: 16.1 only, and a device policy.
        options.protocol_versions = "16.1";
        options.provisioning.required = true;
    }
    auto server = std::make_unique<localserver::sample_server>(sample, options);
    QSettings().setValue(QStringLiteral("server.url"),
                         QString::fromStdString((*server)->base_url()));
    return server;
}

void TestWizardEndToEnd::allFoldersThenResumeWithNewMail() {
    auto server = startServer();
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const QString dir = destination.path();
    const std::vector<ServedFolder> before = servedMailFolders(server->directory());
    // Inbox, Drafts, Deleted Items, Sent Items, Outbox, Projects, Receipts, 2 Archives
    QCOMPARE(before.size(), std::size_t(9));

    Script script;
    script.destination = dir;
    const Outcome first = runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(first.exitCode, 0);
    QVERIFY2(first.messageBoxes.isEmpty(), qPrintable(first.messageBoxes.join(u'\n')));
    QStringList names;
    QStringList statuses;
    QStringList bars;
    QStringList counts;
    QStringList mailboxes;
    std::size_t total = 0;
    for (const ServedFolder& folder : before) {
        const QString path = mailboxOf(dir, folder);
        names << QString::fromStdString(folder.name);
        // A folder without mail (the sample's Outbox) is up to date at once.
        statuses << (folder.messages.empty() ? QStringLiteral("Up to date")
                                             : savedText(path, folder.messages.size()));
        // A folder with nothing to fetch shows no bar text.
        bars << (folder.messages.empty() ? QString() : ofText(folder.messages.size()));
        total += folder.messages.size();
        if (!folder.messages.empty())
            mailboxes << folder.file;
    }
    // Whether a folder without mail leaves an empty mailbox behind is not this test's business.
    const auto mailboxesWithMail = [&before, &dir]() {
        QStringList entries = enginetest::mailboxesBelow(dir).keys();
        for (const ServedFolder& folder : before) {
            if (folder.messages.empty())
                entries.removeAll(folder.file);
        }
        return entries;
    };
    QCOMPARE(first.offeredFolders, outlineOf(before));
    QVERIFY(first.offeredFolders.contains(QStringLiteral("  Archive"))); // under Inbox
    // The folder page shows every folder's count, the transfer rows count up to it.
    addOutlineCounts(before, std::string(), 0, counts);
    QCOMPARE(first.offeredCounts, counts);
    QCOMPARE(first.rowNames, names);
    QCOMPARE(first.rowStatus, statuses);
    QCOMPARE(first.rowBars, bars);
    QCOMPARE(first.rowIcons, QStringList(int(before.size()), QStringLiteral("Done")));
    QCOMPARE(first.heading, QStringLiteral("Done: %1 messages in 9 folders saved to %2.")
                                .arg(QLocale().toString(qulonglong(total)), dir));
    QCOMPARE(first.openedFolders, QList<QUrl>({QUrl::fromLocalFile(dir)}));
    mailboxes.sort();
    QCOMPARE(mailboxesWithMail(), mailboxes);
    QStringList firstKeys;
    QList<QByteArray> firstFiles;
    for (const ServedFolder& folder : before) {
        const QString path = mailboxOf(dir, folder);
        if (folder.messages.empty()) {
            firstKeys << QString();
            firstFiles << QByteArray();
            continue;
        }
        verifyMailbox(path, folder.messages, folder.messages.size());
        const QString key = resumeKey(path);
        QVERIFY2(!key.isEmpty() && key != QStringLiteral("0"), qPrintable(path));
        firstKeys << key;
        firstFiles << enginetest::readAll(path);
    }
    QCOMPARE(QSettings().value(QStringLiteral("mailbox.directory")).toString(), dir);

    // New mail for two folders; a second run with resume appends exactly those messages, and
    // the counts measured against the backup say so beforehand.
    const ServedFolder& inbox = byName(before, "Inbox");
    const ServedFolder& projects = byName(before, "Projects");
    (*server)->add_message(inbox.id, "09001.eml", localserver::sample_message(5, 901));
    (*server)->add_message(inbox.id, "09002.eml", localserver::sample_message(5, 902));
    (*server)->add_message(projects.id, "09001.eml", localserver::sample_message(5, 903));
    const std::vector<ServedFolder> after = servedMailFolders(server->directory());
    QCOMPARE(byName(after, "Inbox").messages.size(), inbox.messages.size() + 2);

    const Outcome second =
        runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(second.exitCode, 0);
    QVERIFY2(second.messageBoxes.isEmpty(), qPrintable(second.messageBoxes.join(u'\n')));
    QStringList secondStatus;
    QStringList secondBars;
    QStringList secondCounts;
    for (const ServedFolder& folder : after) {
        const std::size_t added = folder.name == "Inbox" ? 2 : folder.name == "Projects" ? 1 : 0;
        // A folder with nothing new says how much its backup holds already.
        secondStatus
            << (added > 0 ? savedText(mailboxOf(dir, folder), 0).section(QLatin1Char(','), 0, 0)
                : folder.messages.empty()
                    ? QStringLiteral("Up to date")
                    : QStringLiteral("Up to date: %1 already saved").arg(folder.messages.size()));
        secondBars << (added > 0 ? ofText(added) : QString());
    }
    // The folder page counts what each folder holds (what is new is beside it).
    addOutlineCounts(after, std::string(), 0, secondCounts);
    QCOMPARE(second.offeredCounts, secondCounts);
    QCOMPARE(second.rowBars, secondBars);
    for (int i = 0; i < second.rowStatus.size(); ++i) {
        if (secondStatus[i].startsWith(QStringLiteral("Up to date")))
            QCOMPARE(second.rowStatus[i], secondStatus[i]);
        else
            QVERIFY2(
                second.rowStatus[i].startsWith(
                    QStringLiteral("Saved: %1 message").arg(secondBars[i].section(u' ', 0, 0))),
                qPrintable(second.rowStatus[i]));
    }
    QCOMPARE(second.heading, QStringLiteral("Done: 3 messages in 9 folders saved to %1.").arg(dir));
    QCOMPARE(mailboxesWithMail(), mailboxes);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const ServedFolder& folder = after[i];
        const QString path = mailboxOf(dir, folder);
        if (folder.messages.empty())
            continue;
        verifyMailbox(path, folder.messages, folder.messages.size());
        const QByteArray file = enginetest::readAll(path);
        QVERIFY2(file.startsWith(firstFiles[int(i)]), qPrintable(path));
        const bool grew = folder.name == "Inbox" || folder.name == "Projects";
        QCOMPARE(file.size() > firstFiles[int(i)].size(), grew);
        const QString key = resumeKey(path);
        QVERIFY(!key.isEmpty() && key != QStringLiteral("0"));
        if (grew)
            QVERIFY(key != firstKeys[int(i)]);
    }
}

void TestWizardEndToEnd::backTypedDestinationFailedFolderRetryAndDone() {
    // A server that ignores MIMESupport: every message is fetched, so one fetch can be refused.
    auto server = startServer(0, true);
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    // A destination that does not exist yet, typed in: the page creates it.
    const QString dir = parent.filePath(QStringLiteral("Backups/Mail"));
    const std::vector<ServedFolder> served = servedMailFolders(server->directory());
    const ServedFolder& drafts = byName(served, "Drafts");
    const ServedFolder& nested = byName(served, "Archive (Projects)");
    const ServedFolder& receipts = byName(served, "Receipts");
    // The server refuses the third message of Receipts once.
    (*server)->inject("ItemOperations",
                      localserver::fault::fetch_status(6, receipts.id + ":00003.eml"));

    Script script;
    script.destination = dir;
    script.typeDestination = true;
    script.backFromFolders = true;
    script.backFromDestination = true;
    script.retryFailed = true;
    script.tickedFolders = {QString::fromStdString(drafts.name),
                            QString::fromStdString(nested.name),
                            QString::fromStdString(receipts.name)};
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(outcome.exitCode, 0);
    QVERIFY2(outcome.messageBoxes.isEmpty(), qPrintable(outcome.messageBoxes.join(u'\n')));
    // Back from the folder page: the sign-in page still holds what was typed.
    QCOMPARE(outcome.signInShownAgain, QStringList({QStringLiteral("%1|%2").arg(
                                           QString::fromLatin1(localserver::sample_user),
                                           QString::fromLatin1(localserver::sample_password))}));
    // Back from the destination page and Next again: the typed path is still there.
    QCOMPARE(outcome.destinationAfterBack, dir);
    QVERIFY(outcome.offeredFolders.contains(QStringLiteral("  Archive (Projects)")));

    // The first round: Receipts failed where the server refused, the others were saved.
    const QString refused = QStringLiteral("The server would not hand out a message (status 6).");
    QCOMPARE(outcome.rowStatusBeforeRetry,
             QStringList({savedText(mailboxOf(dir, drafts), drafts.messages.size()), refused,
                          savedText(mailboxOf(dir, nested), nested.messages.size())}));
    QCOMPARE(outcome.headingBeforeRetry,
             QStringLiteral("1 of 3 folders failed; %1 messages saved to %2.")
                 .arg(drafts.messages.size() + nested.messages.size())
                 .arg(dir));

    // Retry resumed Receipts only; at the end every folder is done. The rows come in the
    // server's order.
    QCOMPARE(outcome.rowNames, QStringList({QString::fromStdString(drafts.name),
                                            QString::fromStdString(receipts.name),
                                            QString::fromStdString(nested.name)}));
    QCOMPARE(outcome.rowIcons, QStringList(3, QStringLiteral("Done")));
    // The retry counted what was left of Receipts: nothing of it had been saved.
    QCOMPARE(outcome.rowBars,
             QStringList({ofText(drafts.messages.size()), ofText(receipts.messages.size()),
                          ofText(nested.messages.size())}));
    QVERIFY2(outcome.heading.startsWith(QStringLiteral("Done: ")), qPrintable(outcome.heading));
    QVERIFY2(outcome.heading.endsWith(QStringLiteral(" in 3 folders saved to %1.").arg(dir)),
             qPrintable(outcome.heading));
    QCOMPARE(outcome.openedFolders, QList<QUrl>({QUrl::fromLocalFile(dir)}));
    QStringList mailboxes = {drafts.file, nested.file, receipts.file};
    mailboxes.sort();
    QCOMPARE(enginetest::mailboxesBelow(dir).keys(), mailboxes);
    verifyMailbox(mailboxOf(dir, drafts), drafts.messages, drafts.messages.size());
    verifyMailbox(mailboxOf(dir, nested), nested.messages, nested.messages.size());
    verifyMailbox(mailboxOf(dir, receipts), receipts.messages, receipts.messages.size());
}

void TestWizardEndToEnd::selectedFoldersOnly() {
    auto server = startServer();
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const QString dir = destination.path();
    const std::vector<ServedFolder> served = servedMailFolders(server->directory());

    // Two folders ticked, the nested one first in the tree's reading order.
    const ServedFolder& nested = byName(served, "Archive (Projects)");
    const ServedFolder& drafts = byName(served, "Drafts");
    Script script;
    script.destination = dir;
    script.tickedFolders = {QString::fromStdString(nested.name),
                            QString::fromStdString(drafts.name)};
    // The destination is locked from its page on: no other download gets in before the
    // transfer starts, and it is free again once the wizard is over.
    DestinationLock probe;
    DestinationLock::Result whileShown = DestinationLock::Result::Acquired;
    script.transferShown = [&](TransferDialog&) {
        if (whileShown == DestinationLock::Result::Acquired)
            whileShown = probe.acquire(dir);
        probe.release();
    };
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(whileShown, DestinationLock::Result::Busy);
    QCOMPARE(probe.acquire(dir), DestinationLock::Result::Acquired);
    probe.release();
    QVERIFY(outcome.offeredFolders.contains(QStringLiteral("  Archive (Projects)")));
    // The chosen folders come in the server's order.
    QCOMPARE(outcome.rowNames, QStringList({QString::fromStdString(drafts.name),
                                            QString::fromStdString(nested.name)}));
    QCOMPARE(outcome.rowBars,
             QStringList({ofText(drafts.messages.size()), ofText(nested.messages.size())}));
    QCOMPARE(outcome.rowIcons, QStringList(2, QStringLiteral("Done")));
    QStringList mailboxes = {drafts.file, nested.file};
    mailboxes.sort();
    QCOMPARE(enginetest::mailboxesBelow(dir).keys(), mailboxes);
    verifyMailbox(mailboxOf(dir, drafts), drafts.messages, drafts.messages.size());
    verifyMailbox(mailboxOf(dir, nested), nested.messages, nested.messages.size());

    // The next run offers the same choice again.
    QTemporaryDir second;
    QVERIFY(second.isValid());
    Script again;
    again.destination = second.path();
    again.tickedFolders = script.tickedFolders;
    const Outcome repeated =
        runWizard(localserver::sample_user, localserver::sample_password, again);
    QCOMPARE(repeated.rowNames, outcome.rowNames);
}

void TestWizardEndToEnd::cancelledMidwayKeepsTheLastBatches() {
    // Each answer is slowed down, so the gates below, attached as soon as the transfer page
    // exists, are in place long before the workers reach the messages they hold them at.
    auto server = startServer(5);
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const QString dir = destination.path();
    const std::vector<ServedFolder> served = servedMailFolders(server->directory());

    // Inbox is held inside its second batch (message 30), Sent Items inside its first (3).
    auto inboxGate = std::make_shared<Gate>(30);
    auto sentGate = std::make_shared<Gate>(3);
    Script script;
    script.destination = dir;
    // The other folders are left to finish first: a page costs one request, so Inbox reaches
    // its gate long before they are done.
    script.transferShown = [&](TransferDialog& dialog) {
        for (SyncThread* worker : dialog.findChildren<SyncThread*>()) {
            if (worker->path() == mailboxPathFor(dir, "Inbox"))
                inboxGate->attach(worker);
            else if (worker->path() == mailboxPathFor(dir, "Sent Items"))
                sentGate->attach(worker);
        }
    };
    // Cancel once both are held and every other folder has ended.
    script.cancelWhen = [&](TransferDialog& dialog) {
        if (inboxGate->waiting() != 1 || sentGate->waiting() != 1)
            return false;
        for (const Row& row : rowsOf(dialog))
            if (row.name->text() != QStringLiteral("Inbox") &&
                row.name->text() != QStringLiteral("Sent Items") &&
                row.icon->accessibleName() != QStringLiteral("Done"))
                return false;
        return true;
    };
    script.canceling = [&]() {
        inboxGate->open();
        sentGate->open();
    };
    // Both held folders and every other one run at once: no folder waits for a place.
    QSettings().setValue(QLatin1String(kTransferJobsKey), 64);
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);
    inboxGate->open();
    sentGate->open();
    QSettings().remove(QLatin1String(kTransferJobsKey));

    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.messageBoxes,
             QStringList{QStringLiteral("Stop the download|Stop the download now? What has been "
                                        "saved stays saved, and the next run continues from "
                                        "here.")});
    QVERIFY(outcome.sawCanceling);
    QCOMPARE(outcome.rowNames.size(), int(served.size()));
    std::size_t saved = 0;
    for (int i = 0; i < int(served.size()); ++i) {
        const ServedFolder& folder = served[std::size_t(i)];
        const QString path = mailboxOf(dir, folder);
        if (folder.name == "Inbox" || folder.name == "Sent Items") {
            // The user's own stop is no failure.
            QVERIFY2(outcome.rowStatus[i].startsWith(QStringLiteral("Stopped")),
                     qPrintable(outcome.rowStatus[i]));
            QCOMPARE(outcome.rowIcons[i], QStringLiteral("Stopped"));
        }
        if (folder.name == "Inbox") {
            // A stopped folder's bar ends at what was saved: the first page of 25.
            QCOMPARE(outcome.rowBars[i], QStringLiteral("25 of 60"));
            verifyMailbox(path, folder.messages, 25);
            QVERIFY(resumeKey(path) != QStringLiteral("0"));
        } else if (folder.name == "Sent Items") {
            // Stopped before its first page was stored: nothing of it is saved.
            QCOMPARE(outcome.rowBars[i], QStringLiteral("0 of 6"));
            QVERIFY(!QFile::exists(path));
            QCOMPARE(resumeKey(path), QStringLiteral("0"));
        } else {
            QCOMPARE(outcome.rowIcons[i], QStringLiteral("Done"));
            QCOMPARE(outcome.rowBars[i],
                     folder.messages.empty() ? QString() : ofText(folder.messages.size()));
            verifyMailbox(path, folder.messages, folder.messages.size());
            saved += folder.messages.size();
        }
    }
    QCOMPARE(outcome.heading,
             QStringLiteral("Stopped \u2014 the next run continues from here. %1 messages saved "
                            "to %2.")
                 .arg(saved + 25) // the stopped Inbox's first page counts too
                 .arg(dir));
    // No batch file is left behind.
    for (const QString& name : enginetest::mailboxesBelow(dir).keys())
        QVERIFY2(name.endsWith(QStringLiteral(".mbox")), qPrintable(name));
}

void TestWizardEndToEnd::serverOfOneVersionWithADevicePolicy() {
    auto server = startServer(0, false, true);
    QTemporaryDir destination;
    QVERIFY(destination.isValid());
    const QString dir = destination.path();
    const std::vector<ServedFolder> served = servedMailFolders(server->directory());
    Script script;
    script.destination = dir;
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);
    QCOMPARE(outcome.exitCode, 0);
    QVERIFY2(outcome.messageBoxes.isEmpty(), qPrintable(outcome.messageBoxes.join(u'\n')));
    QCOMPARE(outcome.rowIcons, QStringList(int(served.size()), QStringLiteral("Done")));
    for (const ServedFolder& folder : served)
        if (!folder.messages.empty())
            verifyMailbox(mailboxOf(dir, folder), folder.messages, folder.messages.size());

    // Provisioned once per device: the sign-in's (the installation's own) and the new
    // destination's; every command stated 16.1; the version and the destination device's key
    // are kept beside the mail.
    QCOMPARE((*server)->provisions(), 2);
    std::string device;
    for (const localserver::recorded_request& r : (*server)->requests()) {
        if (r.method != "POST")
            continue;
        QCOMPARE(r.header("MS-ASProtocolVersion"), std::string("16.1"));
        device = r.query_value("DeviceId");
    }
    AccountState kept;
    QCOMPARE(AccountState::read(dir, localserver::sample_user, kept), AccountState::Read::Ok);
    QCOMPARE(kept.protocolVersion, std::string("16.1"));
    QCOMPARE(kept.policyKey, (*server)->policy_key(device));
    QCOMPARE(kept.deviceId, device);
    QVERIFY(device != QSettings().value(QLatin1String(kUserDeviceIdKey)).toString().toStdString());
}

void TestWizardEndToEnd::destinationRemovedAfterChoosing() {
    // The destination page creates a missing folder, so the folder goes only once the transfer
    // has begun; every answer is slowed down so that no worker has written by then.
    auto server = startServer(50);
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString dir = parent.filePath(QStringLiteral("chosen"));
    QVERIFY(QDir().mkpath(dir));
    const std::vector<ServedFolder> served = servedMailFolders(server->directory());

    Script script;
    script.destination = dir;
    // The workers may be creating their state files while the folder goes: remove until gone.
    script.transferShown = [&dir](TransferDialog&) {
        for (int attempt = 0; attempt < 100 && QFileInfo::exists(dir); ++attempt)
            QDir(dir).removeRecursively();
        QVERIFY(!QFileInfo::exists(dir));
    };
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(outcome.exitCode, 0);
    QVERIFY(outcome.messageBoxes.isEmpty());
    // Every folder with mail fails on its first batch and says where, whether its worker found
    // the folder gone when it opened the mailbox or when it wrote the first page. An empty
    // folder (the sample's Outbox) fails only if its worker still had its state to save.
    const QString unwritable = QStringLiteral("The mailbox could not be written to %1. Check "
                                              "that the folder exists, can be written and has "
                                              "room.")
                                   .arg(dir);
    QCOMPARE(outcome.rowStatus.size(), int(served.size()));
    int failed = 0;
    for (std::size_t i = 0; i < served.size(); ++i) {
        const int r = int(i);
        const bool rowFailed = outcome.rowIcons[r] == QStringLiteral("Failed");
        failed += rowFailed ? 1 : 0;
        if (rowFailed)
            QCOMPARE(outcome.rowStatus[r], unwritable);
        else
            QVERIFY2(served[i].messages.empty() &&
                         outcome.rowStatus[r] == QStringLiteral("Up to date"),
                     qPrintable(outcome.rowStatus[r]));
    }
    QVERIFY(failed >= int(served.size()) - 1);
    QVERIFY2(outcome.heading.startsWith(QStringLiteral("%1 of 9 folders failed").arg(failed)),
             qPrintable(outcome.heading));
    QVERIFY(!QFileInfo::exists(dir));
    QCOMPARE(enginetest::entries(parent.path()), QStringList());
}

QTEST_MAIN(TestWizardEndToEnd)
#include "tst_wizard_e2e.moc"
