// The whole wizard against the local server: sign-in, folder choice, destination and transfer,
// driven through the real dialogs inside the application's event loop, then the mailboxes and
// resume keys on disk.

#include <localserver/mail_store.h>
#include <localserver/sample_server.h>

#include "engine_testsupport.h"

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
#include "mailboxstore.h"
#include "mailfolders.h"
#include "mainwindow.h"
#include "selectfoldersdialog.h"
#include "storelocationdialog.h"
#include "transferdialog.h"
#include "transfertestsupport.h"

using namespace transfertest;

namespace {

const int wizardTimeoutMs = 120000;

// What the test does at each step of one run of the wizard.
struct Script {
    QString destination;
    bool resume = true;
    QStringList tickedFolders; // empty: "All folders"; otherwise the only folders left ticked
    std::function<void()> beforeNext; // the destination has been chosen, Next not yet pressed
    std::function<void(TransferDialog&)> transferShown;
    std::function<bool(TransferDialog&)> cancelWhen; // Cancel (answered Yes) once it holds
    std::function<void()> canceling;                 // the dialog shows "Canceling..."
};

// What one run showed.
struct Outcome {
    int exitCode = -1;
    QStringList offeredFolders; // the folder tree in reading order, two blanks per level
    QStringList rowNames;
    QStringList rowErrors;
    QStringList rowStyles;
    QList<bool> barsFull;
    QStringList messageBoxes; // "title|text"
    bool sawCanceling = false;
};

bool handled(QObject* object, const char* step) {
    if (object->property(step).toBool())
        return true;
    object->setProperty(step, true);
    return false;
}

template <class T> QList<T*> visible(QObject& controller) {
    QList<T*> shown;
    for (T* dialog : controller.findChildren<T*>())
        if (dialog->isVisible())
            shown.append(dialog);
    return shown;
}

// Runs the wizard from start-up to the end of the event loop. Every action is posted to the
// event loop, so nested loops (the sign-in's waiting window, message boxes, the directory
// chooser, the transfer's cancel waiting) run as they would for a user.
Outcome runWizard(const std::string& user, const std::string& password, const Script& script) {
    Outcome outcome;
    MainWindow controller;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &controller, [&]() {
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

        for (LoginDialog* dialog : visible<LoginDialog>(controller)) {
            if (handled(dialog, "signedIn"))
                continue;
            dialog->findChild<QLineEdit*>(QStringLiteral("emailLineEdit"))
                ->setText(QString::fromStdString(user));
            dialog->findChild<QLineEdit*>(QStringLiteral("passwordLineEdit"))
                ->setText(QString::fromStdString(password));
            QTimer::singleShot(0, dialog, [dialog]() {
                dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
            });
        }

        for (SelectFoldersDialog* dialog : visible<SelectFoldersDialog>(controller)) {
            if (handled(dialog, "chosen"))
                continue;
            auto* tree = dialog->findChild<QTreeWidget*>(QStringLiteral("folderTree"));
            for (QTreeWidgetItemIterator it(tree); *it; ++it) {
                int depth = 0;
                for (QTreeWidgetItem* up = (*it)->parent(); up; up = up->parent())
                    ++depth;
                outcome.offeredFolders << QString(depth * 2, u' ') + (*it)->text(0);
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
        }

        for (StoreLocationDialog* dialog : visible<StoreLocationDialog>(controller)) {
            if (!handled(dialog, "browsed")) {
                QTimer::singleShot(0, dialog, [dialog]() {
                    dialog->findChild<QPushButton*>(QStringLiteral("browseButton"))->click();
                });
                continue;
            }
            const QString shown =
                dialog->findChild<QLineEdit*>(QStringLiteral("directoryLineEdit"))->text();
            if (shown != script.destination || handled(dialog, "next"))
                continue;
            if (!script.resume)
                dialog->findChild<QCheckBox*>(QStringLiteral("resumeCheckBox"))->setChecked(false);
            if (script.beforeNext)
                script.beforeNext();
            QTimer::singleShot(0, dialog, [dialog, &controller, &script]() {
                dialog->findChild<QPushButton*>(QStringLiteral("nextButton"))->click();
                // The controller has created the transfer dialog inside the click, and its
                // workers have just started.
                for (TransferDialog* transfer : controller.findChildren<TransferDialog*>())
                    if (!handled(transfer, "shown") && script.transferShown)
                        script.transferShown(*transfer);
            });
        }

        for (TransferDialog* dialog : visible<TransferDialog>(controller)) {
            if (!handled(dialog, "shown") && script.transferShown)
                script.transferShown(*dialog);
            QPushButton* button = buttonOf(*dialog);
            if (script.cancelWhen && script.cancelWhen(*dialog) && !handled(dialog, "canceled"))
                QTimer::singleShot(0, button, [button]() { button->click(); });
            if (button->text() == QStringLiteral("Canceling...") && !button->isEnabled() &&
                !handled(dialog, "canceling")) {
                outcome.sawCanceling = true;
                if (script.canceling)
                    script.canceling();
            }
            if (button->text() != QStringLiteral("Finish") || !button->isEnabled() ||
                handled(dialog, "finished"))
                continue;
            for (int r = 1; gridOf(*dialog)->itemAtPosition(r, 2) != nullptr; ++r) {
                const Row row = rowAt(*dialog, r);
                outcome.rowNames << row.name->text();
                outcome.rowErrors << row.error->text();
                outcome.rowStyles << row.error->styleSheet();
                outcome.barsFull << (row.bar->maximum() == 2 && row.bar->value() == 2);
            }
            QTimer::singleShot(0, button, [button]() { button->click(); });
        }
    });
    poll.start(5);

    // Should the wizard never end, this ends the loop with another code.
    QTimer::singleShot(wizardTimeoutMs, &controller, []() { QCoreApplication::exit(3); });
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
};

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

QStringList outlineOf(const std::vector<ServedFolder>& folders) {
    QStringList out;
    addOutline(folders, std::string(), 0, out);
    return out;
}

std::vector<ServedFolder> servedMailFolders(const std::string& accountDirectory) {
    localserver::mail_store store(accountDirectory);
    eas::foldersync::folder_list all;
    for (const localserver::store_folder& f : store.folders())
        all.push_back(eas::foldersync::folder(f.server_id)
                          .set_parent_id(f.parent_id)
                          .set_display_name(f.display_name)
                          .set_type(f.type));
    std::vector<ServedFolder> served;
    for (const eas::foldersync::folder& f : mailFolders(all)) {
        ServedFolder folder{f.server_id, f.parent_id, f.display_name, {}};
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

QString nameText(const std::string& name) {
    return QStringLiteral("<strong>%1</strong>").arg(QString::fromStdString(name));
}

QString countText(const std::string& name, std::size_t count) {
    return QStringLiteral("<strong>%1</strong> (%2 downloaded)")
        .arg(QString::fromStdString(name))
        .arg(count);
}

} // namespace

class TestWizardEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void allFoldersThenResumeWithNewMail();
    void selectedFoldersOnly();
    void cancelledMidwayKeepsTheLastBatches();
    void destinationRemovedAfterChoosing();

private:
    std::unique_ptr<localserver::sample_server> startServer(int latencyMs = 0);

    QTemporaryDir settingsDir;
};

void TestWizardEndToEnd::initTestCase() {
    QVERIFY(settingsDir.isValid());
    QCoreApplication::setOrganizationName(QStringLiteral("Tavrenic"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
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

std::unique_ptr<localserver::sample_server> TestWizardEndToEnd::startServer(int latencyMs) {
    localserver::sample_options sample;
    sample.large_message_bytes = 256 * 1024;
    localserver::options options = localserver::sample_server::sample_defaults();
    options.latency_ms = latencyMs;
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
    QTest::ignoreMessage(QtDebugMsg, "result = 0");
    const Outcome first = runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(first.exitCode, 0);
    QVERIFY2(first.messageBoxes.isEmpty(), qPrintable(first.messageBoxes.join(u'\n')));
    QStringList names;
    QStringList counts;
    QStringList mailboxes;
    for (const ServedFolder& folder : before) {
        names << QString::fromStdString(folder.name);
        // A folder without mail (the sample's Outbox) keeps the bare name on its row.
        counts << (folder.messages.empty() ? nameText(folder.name)
                                           : countText(folder.name, folder.messages.size()));
        if (!folder.messages.empty())
            mailboxes << QString::fromStdString(folder.name) + QStringLiteral(".mbox");
    }
    // Whether a folder without mail leaves an empty mailbox behind is not this test's business.
    const auto mailboxesWithMail = [&before, &dir]() {
        QStringList entries = enginetest::entries(dir);
        for (const ServedFolder& folder : before) {
            if (folder.messages.empty())
                entries.removeAll(QString::fromStdString(folder.name) + QStringLiteral(".mbox"));
        }
        return entries;
    };
    QCOMPARE(first.offeredFolders, outlineOf(before));
    QVERIFY(first.offeredFolders.contains(QStringLiteral("  Archive"))); // under Inbox
    QCOMPARE(first.rowNames, counts);
    QCOMPARE(first.rowErrors, QStringList(int(before.size()), QString()));
    QCOMPARE(first.barsFull, QList<bool>(int(before.size()), true));
    mailboxes.sort();
    QCOMPARE(mailboxesWithMail(), mailboxes);
    QStringList firstKeys;
    QList<QByteArray> firstFiles;
    for (const ServedFolder& folder : before) {
        const QString path = mailboxPathFor(dir, folder.name);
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

    // New mail for two folders; a second run with resume appends exactly those messages.
    const ServedFolder& inbox = byName(before, "Inbox");
    const ServedFolder& projects = byName(before, "Projects");
    (*server)->add_message(inbox.id, "09001.eml", localserver::sample_message(5, 901));
    (*server)->add_message(inbox.id, "09002.eml", localserver::sample_message(5, 902));
    (*server)->add_message(projects.id, "09001.eml", localserver::sample_message(5, 903));
    const std::vector<ServedFolder> after = servedMailFolders(server->directory());
    QCOMPARE(byName(after, "Inbox").messages.size(), inbox.messages.size() + 2);

    QTest::ignoreMessage(QtDebugMsg, "result = 0");
    const Outcome second =
        runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(second.exitCode, 0);
    QVERIFY2(second.messageBoxes.isEmpty(), qPrintable(second.messageBoxes.join(u'\n')));
    QStringList secondNames;
    for (const ServedFolder& folder : after) {
        if (folder.name == "Inbox")
            secondNames << countText(folder.name, 2);
        else if (folder.name == "Projects")
            secondNames << countText(folder.name, 1);
        else
            secondNames << nameText(folder.name);
    }
    QCOMPARE(second.rowNames, secondNames);
    QCOMPARE(second.rowErrors, QStringList(int(after.size()), QString()));
    QCOMPARE(mailboxesWithMail(), mailboxes);
    for (std::size_t i = 0; i < after.size(); ++i) {
        const ServedFolder& folder = after[i];
        const QString path = mailboxPathFor(dir, folder.name);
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
    QTest::ignoreMessage(QtDebugMsg, "result = 0");
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(outcome.exitCode, 0);
    QVERIFY(outcome.offeredFolders.contains(QStringLiteral("  Archive (Projects)")));
    // The chosen folders come in the server's order.
    QCOMPARE(outcome.rowNames, QStringList({countText(drafts.name, drafts.messages.size()),
                                            countText(nested.name, nested.messages.size())}));
    QCOMPARE(outcome.rowErrors, QStringList({QString(), QString()}));
    QStringList mailboxes = {QString::fromStdString(drafts.name) + QStringLiteral(".mbox"),
                             QString::fromStdString(nested.name) + QStringLiteral(".mbox")};
    mailboxes.sort();
    QCOMPARE(enginetest::entries(dir), mailboxes);
    verifyMailbox(mailboxPathFor(dir, drafts.name), drafts.messages, drafts.messages.size());
    verifyMailbox(mailboxPathFor(dir, nested.name), nested.messages, nested.messages.size());

    // The next run offers the same choice again.
    QTemporaryDir second;
    QVERIFY(second.isValid());
    Script again;
    again.destination = second.path();
    again.tickedFolders = script.tickedFolders;
    QTest::ignoreMessage(QtDebugMsg, "result = 0");
    const Outcome repeated =
        runWizard(localserver::sample_user, localserver::sample_password, again);
    QCOMPARE(repeated.rowNames, outcome.rowNames);
}

void TestWizardEndToEnd::cancelledMidwayKeepsTheLastBatches() {
    // Each answer is slowed down, so the gates below, attached as soon as the transfer dialog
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
    std::vector<QPointer<SyncThread>> others;
    script.transferShown = [&](TransferDialog& dialog) {
        for (SyncThread* worker : dialog.findChildren<SyncThread*>()) {
            if (worker->path() == mailboxPathFor(dir, "Inbox"))
                inboxGate->attach(worker);
            else if (worker->path() == mailboxPathFor(dir, "Sent Items"))
                sentGate->attach(worker);
            else
                others.emplace_back(worker);
        }
    };
    script.cancelWhen = [&](TransferDialog&) {
        return inboxGate->waiting() == 1 && sentGate->waiting() == 1 &&
               std::all_of(others.begin(), others.end(), [](const QPointer<SyncThread>& worker) {
                   return !worker || worker->isFinished();
               });
    };
    script.canceling = [&]() {
        inboxGate->open();
        sentGate->open();
    };
    QTest::ignoreMessage(QtDebugMsg, "result = 0");
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);
    inboxGate->open();
    sentGate->open();

    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.messageBoxes,
             QStringList{QStringLiteral(
                 "Operation in progress|Download in progress. Are you sure you want to cancel?")});
    QVERIFY(outcome.sawCanceling);
    QCOMPARE(outcome.rowNames.size(), int(served.size()));
    for (int i = 0; i < int(served.size()); ++i) {
        const ServedFolder& folder = served[std::size_t(i)];
        const QString path = mailboxPathFor(dir, folder.name);
        QCOMPARE(outcome.rowStyles[i], QStringLiteral("color: red"));
        QVERIFY(outcome.barsFull[i]);
        if (folder.name == "Inbox") {
            QCOMPARE(outcome.rowErrors[i], QStringLiteral("Canceled by the user"));
            QCOMPARE(outcome.rowNames[i], countText(folder.name, 30));
            verifyMailbox(path, folder.messages, 25);
            QVERIFY(resumeKey(path) != QStringLiteral("0"));
        } else if (folder.name == "Sent Items") {
            QCOMPARE(outcome.rowErrors[i], QStringLiteral("Canceled by the user"));
            QCOMPARE(outcome.rowNames[i], countText(folder.name, 3));
            QVERIFY(!QFile::exists(path));
            QCOMPARE(resumeKey(path), QStringLiteral("0"));
        } else {
            QCOMPARE(outcome.rowErrors[i], QString());
            verifyMailbox(path, folder.messages, folder.messages.size());
        }
    }
    // No batch file is left behind.
    for (const QString& name : enginetest::entries(dir))
        QVERIFY2(name.endsWith(QStringLiteral(".mbox")), qPrintable(name));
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
    QTest::ignoreMessage(QtDebugMsg, "result = 0");
    const Outcome outcome =
        runWizard(localserver::sample_user, localserver::sample_password, script);

    QCOMPARE(outcome.exitCode, 0);
    QVERIFY(outcome.messageBoxes.isEmpty());
    QStringList names;
    for (const ServedFolder& folder : served)
        names << nameText(folder.name);
    // A row may count the messages it received before its first write failed.
    QCOMPARE(outcome.rowNames.size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        QVERIFY2(outcome.rowNames[i].startsWith(names[i]), qPrintable(outcome.rowNames[i]));
    // Every folder with mail fails on its first batch, whether its worker found the folder gone
    // when it opened the mailbox or when it wrote the first page.
    QCOMPARE(outcome.rowErrors.size(), int(served.size()));
    for (std::size_t i = 0; i < served.size(); ++i) {
        const QString& error = outcome.rowErrors[int(i)];
        const bool failed = error == QStringLiteral("Can't create temporary file") ||
                            error == QStringLiteral("Can't write mailbox file");
        // An empty folder fails only if its worker still had its state to save.
        QVERIFY2(failed || (served[i].messages.empty() && error.isEmpty()), qPrintable(error));
    }
    QCOMPARE(outcome.rowStyles, QStringList(int(served.size()), QStringLiteral("color: red")));
    QCOMPARE(outcome.barsFull, QList<bool>(int(served.size()), true));
    QVERIFY(!QFileInfo::exists(dir));
    QCOMPARE(enginetest::entries(parent.path()), QStringList());
}

QTEST_MAIN(TestWizardEndToEnd)
#include "tst_wizard_e2e.moc"
