/*
 * Drives a TransferDialog against local test servers and checks what its rows, button and worker
 * threads show while mail folders are downloaded into .mbox files. One account with five folders
 * is built once and served by a fast and a delayed server; the settings are cleared and a new
 * destination directory is made for each test. A test builds the dialog, whose constructor starts
 * one worker per folder, runs the event loop until the button reads "Finish", and then compares
 * rows and mailboxes with the account's messages. Tests that need a download at a known point hold
 * the workers at a message number and must release them before waiting for the end. A
 * ModalAnswerer has to exist before the click or close that raises a question, because that call
 * returns only after the question is answered.
 */
#include "engine_accountfixture.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

#include <unistd.h>

#include "mailboxstore.h"
#include "metaobjecttable.h"
#include "modalanswerer.h"
#include "transferdialog.h"
#include "transfertestsupport.h"
#include <eas/initialize.hpp>

using namespace enginetest;
using namespace transfertest;
using eas::foldersync::folder;
using eas::foldersync::folder_list;

namespace {

// Upper limit for a whole download. The waits poll and end as soon as their condition holds, so a
// generous value costs time only when a test fails.
const int transferTimeoutMs = 60000;

// The order of the indexes becomes the order of the dialog's rows: {1, 3, 0} puts Notes in row 1,
// Archive in row 2 and Inbox in row 3. An index must name a folder that the account already has.
folder_list foldersOf(const TestAccount& account, std::initializer_list<std::size_t> indexes) {
    folder_list folders;
    for (std::size_t i : indexes)
        folders.push_back(folder(account.folders[i].id)
                              .set_parent_id("0")
                              .set_display_name(account.folders[i].name)
                              .set_type(12));
    return folders;
}

// The dialog's worker that downloads the named folder.
SyncThread* workerFor(TransferDialog& dialog, const QString& directory, const std::string& name) {
    // A worker is recognised by the mailbox it writes, so the directory must be the same string
    // the dialog was given.
    const QString path = mailboxPathFor(directory, name);
    for (SyncThread* worker : dialog.findChildren<SyncThread*>())
        if (worker->path() == path)
            return worker;
    // No worker has that path; callers check for null before they use the result.
    return nullptr;
}

// A range of 0 to 0 is how Qt marks a bar with no known length, drawn as a moving busy indicator.
bool busy(const QProgressBar* bar) {
    return bar->minimum() == 0 && bar->maximum() == 0;
}
// The range is checked along with the value, so a busy bar, with its range of 0 to 0, can't pass
// for a full one.
bool full(const QProgressBar* bar) {
    return bar->minimum() == 0 && bar->maximum() == 2 && bar->value() == 2;
}

// A row's name label: the folder's UTF-8 name, shown as it is in bold.
QString shownName(const std::string& name) {
    // The label is rich text, so markup characters in a folder name must be escaped: "<&>" becomes
    // "&lt;&amp;&gt;".
    return QString::fromUtf8(name.data(), qsizetype(name.size())).toHtmlEscaped();
}
QString nameText(const std::string& name) {
    // The parts are joined with + and not with arg(), which would take a "%1" inside a folder name
    // for its own placeholder.
    return QStringLiteral("<strong>") + shownName(name) + QStringLiteral("</strong>");
}
QString countText(const std::string& name, int count) {
    // The call to arg() binds tighter than +, so it fills only the suffix. A name ending in "%1"
    // with a count of 2 gives "... %1</strong> (2 downloaded)", with the name's own "%1" left
    // alone.
    return nameText(name) + QStringLiteral(" (%1 downloaded)").arg(count);
}

// Calls `look` before each queued call that the watched object receives, that is between two of
// the workers' signals as the dialog handles them. Calls already queued when it is installed are
// seen as well, so nothing the workers report is missed.
class BetweenQueuedCalls : public QObject {
public:
    // Qt filters events only between objects of one thread, so this must be created in the watched
    // object's thread. The filter ends when this object is destroyed.
    BetweenQueuedCalls(QObject* watched, std::function<void()> look) : look(std::move(look)) {
        watched->installEventFilter(this);
    }

protected:
    // A signal from another thread reaches its receiver as a MetaCall event. The filter sees it
    // before delivery, so `look` finds the state left by the previous call; the state after the
    // last call is seen only if the test calls `look` itself.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            look();
        // Returning false passes the event on; true would swallow the workers' reports.
        return false;
    }

private:
    std::function<void()> look;
};

} // namespace

// Qt Test calls the private slots by name: a slot ending in _data fills the table for the test of
// the same name, which then runs once per row of that table.
class TestTransferDialog : public QObject {
    Q_OBJECT

private slots:
    // initTestCase() and cleanupTestCase() run once around all the tests, while init() and
    // cleanup() run around each test and again around each data row.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // Tests run in the order of declaration, which emptyListClosesAtOnce() makes use of when it
    // expects a request count of zero.
    void metaObjectAsTabled();
    void formIsAsDesigned();
    void emptyListClosesAtOnce();
    void everyFolderDownloadsInItsRow();
    void oneFailingFolderTurnsOnlyItsRowRed_data();
    void oneFailingFolderTurnsOnlyItsRowRed();
    void resumeChoiceReachesTheWorkers_data();
    void resumeChoiceReachesTheWorkers();
    void serverResetIsShownInTheRow();
    void cancelAskedAndAnsweredNo();
    void cancelWithYesWaitsForEveryWorker();
    void yesAfterTheLastWorkerEndedKeepsFinish();
    void closingTheWindowAsksLikeCancel_data();
    void closingTheWindowAsksLikeCancel();
    void closingAfterTheEndClosesAtOnce_data();
    void closingAfterTheEndClosesAtOnce();
    void destroyedWhileDownloadingStopsItsWorkers();
    void unusableDestinationFailsEveryRow_data();
    void unusableDestinationFailsEveryRow();

private:
    std::unique_ptr<QTemporaryDir> settingsHolder;
    // Tests pick folders by index: 0 is Inbox, 1 Notes, 2 Empty, 3 Archive and 4 the one with
    // special characters in its name. Its messages are what the downloaded mailboxes are compared
    // with.
    std::unique_ptr<TestAccount> account;
    // Serves the tests that don't need to catch a worker midway, and is the one that faults are
    // injected into.
    std::unique_ptr<localserver::server> server;
    // Answers 3 ms late: a gate attached right after the dialog's construction is in place long
    // before a worker reaches its first messages.
    std::unique_ptr<localserver::server> slowServer;
    // Replaced for each test, so a worker never finds a mailbox that an earlier test left behind.
    std::unique_ptr<QTemporaryDir> destination;
};

void TestTransferDialog::initTestCase() {
    // Comes first because init() clears QSettings before each test.
    isolateSettings(settingsHolder);
    eas::initialize();
    account.reset(new TestAccount);
    // The order of these calls fixes the folder indexes used throughout the tests, so a new folder
    // belongs at the end.
    account->addFolder("Inbox", 60);
    account->addFolder("Notes", 3);
    account->addFolder("Empty", 0);
    // Forty messages come in pages of 25 and 15. Message 26, made long next, therefore opens the
    // second page, and a failure there leaves exactly the 25 of the first page stored.
    account->addFolder("Archive", 40);
    // Longer than a Sync answer carries: the one message of the folder that is fetched.
    account->padMessage(3, 26, (1u << 20) + 1024);
    // The bytes c3 a9 are the UTF-8 form of an e with an acute accent. Together with the markup
    // characters and "%1" they show whether a name is decoded, escaped and kept out of placeholder
    // substitution.
    account->addFolder("Caf\xc3\xa9 <&> %1", 2);
    // The servers take their options from the account, so they are made only after its folders are
    // complete.
    server.reset(new localserver::server(account->options()));
    server->start();
    // A copy of the same options, so both servers offer the same folders and differ only in
    // latency.
    localserver::options slow = account->options();
    slow.latency_ms = 3;
    slowServer.reset(new localserver::server(slow));
    slowServer->start();
}

// Undoes initTestCase() in reverse: the servers go before the account they were set up from, and
// eas::cleanup() comes last, when nothing here uses the library any more.
void TestTransferDialog::cleanupTestCase() {
    slowServer.reset();
    server.reset();
    account.reset();
    eas::cleanup();
}

void TestTransferDialog::init() {
    // Settings outlive a dialog, so they are cleared to keep one test's saved state from changing
    // what the next one downloads.
    QSettings().clear();
    // A fault that was injected but never met by a request would otherwise strike the next test.
    server->clear_faults();
    destination.reset(new QTemporaryDir);
    QVERIFY(destination->isValid());
}

void TestTransferDialog::cleanup() {
    destination.reset();
}

// Pins the dialog's own slots with their signatures and parameter names. An added, removed or
// renamed slot changes the list and fails the comparison. The name on_cancelButton_clicked follows
// the pattern by which QMetaObject::connectSlotsByName() finds a slot, so renaming it could
// silently cut a connection made that way.
void TestTransferDialog::metaObjectAsTabled() {
    QCOMPARE(ownMethods(TransferDialog::staticMetaObject),
             QStringList({"slot on_cancelButton_clicked() []",
                          "slot currentMessage(int) [nmessage]", "slot workerFinished() []"}));
}

void TestTransferDialog::formIsAsDesigned() {
    // An empty folder list starts no worker, so the bare form can be examined without any traffic.
    TransferDialog dialog(credentialsFor(*server), folder_list(), destination->path(), true);
    QCOMPARE(dialog.objectName(), QStringLiteral("TransferDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quillmere"));
    QCOMPARE(dialog.minimumSize(), QSize(450, 0));
    QVERIFY(!dialog.isModal());

    QLayout* layout = dialog.layout();
    QCOMPARE(layout->objectName(), QStringLiteral("verticalLayout"));
    QCOMPARE(layout->count(), 3);
    // layout() returns null for an item that holds a widget, so this also relies on the header
    // being a nested layout at position 0.
    QLayout* header = layout->itemAt(0)->layout();
    QCOMPARE(header->objectName(), QStringLiteral("headerHorizontalLayout_2"));
    QCOMPARE(header->itemAt(0)->widget()->objectName(), QStringLiteral("imageLabel_2"));
    QCOMPARE(header->itemAt(1)->widget()->objectName(), QStringLiteral("headerLabel_2"));
    auto* image = dialog.findChild<QLabel*>(QStringLiteral("imageLabel_2"));
    QCOMPARE(image->pixmap().size(), QSize(64, 64));
    QCOMPARE(image->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    QCOMPARE(image->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    auto* headerLabel = dialog.findChild<QLabel*>(QStringLiteral("headerLabel_2"));
    QVERIFY(headerLabel->wordWrap());
    QCOMPARE(headerLabel->text(),
             QStringLiteral("Please wait while your messages are being downloaded..."));

    // The cast gives null if the middle item is another kind of widget, which the next check
    // catches before the pointer is used.
    auto* area = qobject_cast<QScrollArea*>(layout->itemAt(1)->widget());
    QVERIFY(area);
    QCOMPARE(area->objectName(), QStringLiteral("centerFrame"));
    QVERIFY(area->widgetResizable());
    QVERIFY(area->widget());
    QVERIFY(area->widget()->objectName() != QStringLiteral("scrollAreaWidgetContents"));
    QVERIFY(gridOf(dialog));

    QLayout* buttons = layout->itemAt(2)->layout();
    QCOMPARE(buttons->objectName(), QStringLiteral("buttonsHorizontalLayout_2"));
    QCOMPARE(buttons->count(), 2);
    // The spacer takes all the spare width, which keeps the button at the far end of its row.
    QSpacerItem* spacer = buttons->itemAt(0)->spacerItem();
    QVERIFY(spacer);
    QCOMPARE(spacer->sizeHint(), QSize(0, 0));
    QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(buttons->itemAt(1)->widget(), buttonOf(dialog));
    QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("Cancel"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and the Enter key would
    // then press Cancel.
    QVERIFY(!buttonOf(dialog)->autoDefault());
    QVERIFY(buttonOf(dialog)->isEnabled());
}

void TestTransferDialog::emptyListClosesAtOnce() {
    TransferDialog dialog(credentialsFor(*server), folder_list(), destination->path(), true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy finished(&dialog, &QDialog::finished);
    QVERIFY(dialog.findChildren<SyncThread*>().isEmpty());

    // No question is expected, and the answerer's count of zero proves it. Should one appear, it
    // is closed here, so the test fails instead of hanging in the click.
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(finished.count(), 1);
    // Zero is QDialog::Rejected, the result that a plain reject() gives.
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    QVERIFY(!dialog.isVisible());
    // The tests that run before this one start no download either, so zero is the right figure for
    // the shared server.
    QCOMPARE(server->request_count(), std::size_t(0));
}

void TestTransferDialog::everyFolderDownloadsInItsRow() {
    const QString dir = destination->path();
    // The last folder's name has a byte above 127, markup characters and a placeholder.
    const std::size_t served[] = {0, 1, 2, 4};
    // Messages expected in each row, in step with `served`. A zero means that the label keeps the
    // plain name with no count.
    const int counts[] = {60, 3, 0, 2};
    const int rowCount = 4;
    const folder_list folders = foldersOf(*account, {0, 1, 2, 4});
    TransferDialog dialog(credentialsFor(*server), folders, dir, true);
    QSignalSpy finished(&dialog, &QDialog::finished);

    // Between two of the workers' signals: the Inbox row's name and bar as they change, and
    // whether the button reads "Finish" exactly when every bar is full.
    QList<QPair<QString, bool>> inboxSeen;
    // Mismatches are counted and compared at the end, because a failing QCOMPARE inside the lambda
    // would return from the lambda only and let the test run on.
    int finishWithoutAllFull = 0;
    int allFullWithoutFinish = 0;
    const auto look = [&]() {
        const Row inbox = rowAt(dialog, 1);
        const QPair<QString, bool> now(inbox.name->text(), busy(inbox.bar));
        // Reports from the other rows also trigger this look, so an unchanged Inbox state is
        // skipped and the list holds changes only.
        if (inboxSeen.isEmpty() || inboxSeen.last() != now)
            inboxSeen.append(now);
        bool allFull = true;
        for (int r = 1; r <= rowCount; ++r)
            allFull = allFull && full(rowAt(dialog, r).bar);
        const bool finish = buttonOf(dialog)->text() == QStringLiteral("Finish");
        // Adds 1 when the button says "Finish" too early; the next line counts the opposite case,
        // a button that lags behind the bars. If both stay zero, button and bars agreed at every
        // look.
        finishWithoutAllFull += finish && !allFull;
        allFullWithoutFinish += allFull && !finish;
    };
    BetweenQueuedCalls watch(&dialog, look);

    // All workers are started by the constructor, each its own thread owned by the dialog.
    const QList<SyncThread*> workers = dialog.findChildren<SyncThread*>();
    QCOMPARE(workers.size(), rowCount);
    for (SyncThread* worker : workers) {
        QCOMPARE(worker->parent(), &dialog);
        // A small folder may be done already, so a finished worker is as good as a running one;
        // what must not occur is a worker that was never started.
        QVERIFY(worker->isRunning() || worker->isFinished());
    }
    QGridLayout* grid = gridOf(dialog);
    QVERIFY(grid);
    // Folder rows and the first used column start at 1, so row 0 and column 0 stay empty. That is
    // why row r belongs to folders[r - 1].
    QCOMPARE(grid->itemAtPosition(0, 1), nullptr);
    QCOMPARE(grid->itemAtPosition(1, 0), nullptr);
    // The event loop hasn't run since the constructor, so the workers' reports are still queued.
    // Every row must therefore show its initial state, a plain name and a busy bar, even if its
    // worker has already finished.
    for (int r = 1; r <= rowCount; ++r) {
        const Row row = rowAt(dialog, r);
        QVERIFY(row.image && row.name && row.error && row.bar);
        QCOMPARE(row.image->pixmap().size(), QSize(36, 36));
        QVERIFY(grid->itemAtPosition(r, 1)->alignment() & Qt::AlignBottom);
        QCOMPARE(row.name->text(), nameText(folders[r - 1].display_name));
        QCOMPARE(row.name->textFormat(), Qt::RichText);
        QCOMPARE(row.error->text(), QString());
        QCOMPARE(row.error->styleSheet(), QStringLiteral("color: red"));
        QVERIFY(row.error->alignment() & Qt::AlignRight);
        QVERIFY(busy(row.bar));
        QCOMPARE(row.bar->format(), QString());
        QVERIFY(workerFor(dialog, dir, folders[r - 1].display_name));
    }
    // Compared with a literal as well, so that an error in the nameText() helper can't hide the
    // same error in the dialog.
    QCOMPARE(rowAt(dialog, 4).name->text(),
             QStringLiteral(u"<strong>Caf\u00e9 &lt;&amp;&gt; %1</strong>"));
    QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("Cancel"));

    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                              transferTimeoutMs);
    QVERIFY(buttonOf(dialog)->isEnabled());
    // The button can read "Finish" slightly before a thread has fully ended. The pointers were
    // taken at the start, so this also needs the dialog to keep its worker objects after they end.
    for (SyncThread* worker : workers)
        QVERIFY(worker->wait(5000));
    // The filter looks before each call, so the state after the very last one has to be recorded
    // by hand.
    look();

    // The Inbox row counted 1 to 60 in order with a busy bar, and only then showed it full.
    QList<QPair<QString, bool>> inboxExpected = {{nameText("Inbox"), true}};
    // With the plain name in front and the full bar behind, the list has 1 + 60 + 1 = 62 entries.
    // A skipped, repeated or late count would make the lists differ.
    for (int n = 1; n <= 60; ++n)
        inboxExpected.append({countText("Inbox", n), true});
    inboxExpected.append({countText("Inbox", 60), false});
    QCOMPARE(inboxSeen, inboxExpected);
    QCOMPARE(finishWithoutAllFull, 0);
    QCOMPARE(allFullWithoutFinish, 0);

    for (int r = 1; r <= rowCount; ++r) {
        const Row row = rowAt(dialog, r);
        const TestAccount::Folder& folder = account->folders[served[r - 1]];
        if (counts[r - 1] > 0)
            QCOMPARE(row.name->text(), countText(folder.name, counts[r - 1]));
        else
            QCOMPARE(row.name->text(), nameText(folder.name));
        QCOMPARE(row.error->text(), QString());
        QVERIFY(full(row.bar));
        // The Empty folder is left out here: only its row is checked, not whether a mailbox exists
        // for it.
        if (counts[r - 1] > 0)
            verifyMailbox(mailboxPathFor(dir, folder.name), folder.messages, 0,
                          folder.messages.size());
    }
    QCOMPARE(rowAt(dialog, 4).name->text(),
             QStringLiteral(u"<strong>Caf\u00e9 &lt;&amp;&gt; %1</strong> (2 downloaded)"));
    // The end of the downloads must not close the dialog; that takes the click below.
    QVERIFY(dialog.isVisible());
    QCOMPARE(finished.count(), 0);

    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    QVERIFY(!dialog.isVisible());
}

void TestTransferDialog::oneFailingFolderTurnsOnlyItsRowRed_data() {
    // Kind 0 asks for a folder id the server doesn't know and needs no injected fault; kinds 1 to
    // 3 select the fault that is injected at message 26.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("stored"); // messages of the failing folder left in its mailbox
    QTest::newRow("folder gone from the server: Sync status")
        << 0 << QStringLiteral("Sync: server returned status 8") << -1;
    QTest::newRow("fetch status") << 1 << QStringLiteral("Fetch: server returned status 6") << 25;
    QTest::newRow("HTTP 500") << 2 << QStringLiteral("Connection error. Still connected?") << 25;
    QTest::newRow("dropped connection")
        << 3 << QStringLiteral("Connection error. Still connected?") << 25;
}

void TestTransferDialog::oneFailingFolderTurnsOnlyItsRowRed() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(int, stored);
    const QString dir = destination->path();

    // Rows: Notes, the failing folder, Inbox. The failing folder is Archive (40 messages, pages
    // of 25 and 15, message 26 too long for a Sync answer and fetched); for the server faults
    // its worker is held at message 26 until the others have ended, so that the fault meets
    // its next request, the fetch of message 26, and no other folder's.
    folder_list folders = foldersOf(*account, {1, 3, 0});
    // Only the id is changed. The display name stays "Archive", so the worker is still found by
    // its mailbox path, and its failure comes before any message is counted.
    if (kind == 0)
        folders[1].server_id = "99";
    TransferDialog dialog(credentialsFor(*server), folders, dir, true);
    SyncThread* failing = workerFor(dialog, dir, "Archive");
    SyncThread* notes = workerFor(dialog, dir, "Notes");
    SyncThread* inbox = workerFor(dialog, dir, "Inbox");
    QVERIFY(failing && notes && inbox);
    if (kind != 0) {
        // The direct connection runs this lambda in the failing worker's own thread, so waiting in
        // it stops that worker alone while the window stays responsive. A queued call would let
        // the worker run on past message 26 before the fault is in place.
        QObject::connect(
            failing, &SyncThread::currentFolderMessage, failing,
            [&](int count) {
                if (count != 26)
                    return;
                // These waits have no time limit. They end because no fault has been injected yet,
                // so both other downloads run to completion.
                notes->wait();
                inbox->wait();
                if (kind == 1)
                    server->inject("ItemOperations", localserver::fault::fetch_status(6));
                else if (kind == 2)
                    server->inject("ItemOperations", localserver::fault::http(500));
                else
                    server->inject("ItemOperations", localserver::fault::close_mid_body());
            },
            Qt::DirectConnection);
    }
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                              transferTimeoutMs);

    const Row failed = rowAt(dialog, 2);
    QCOMPARE(failed.error->text(), text);
    QCOMPARE(failed.error->styleSheet(), QStringLiteral("color: red"));
    QVERIFY(full(failed.bar));
    // The label keeps the last number reported. Message 26 was announced before its fetch failed,
    // so the row says 26 while the mailbox holds 25.
    if (stored >= 0)
        QCOMPARE(failed.name->text(), countText("Archive", 26));
    else
        QCOMPARE(failed.name->text(), nameText("Archive"));
    // With -1 the folder failed before its first message, and no mailbox file may have been
    // created.
    if (stored > 0)
        verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, stored);
    else
        QVERIFY(!QFile::exists(mailboxPathFor(dir, "Archive")));

    const std::size_t others[] = {1, 0};
    // Pairs with `others`: Notes, index 1, is in row 1 and Inbox, index 0, in row 3; row 2 is the
    // failing folder.
    const int otherRows[] = {1, 3};
    for (int i = 0; i < 2; ++i) {
        const TestAccount::Folder& served = account->folders[others[i]];
        const Row row = rowAt(dialog, otherRows[i]);
        QCOMPARE(row.error->text(), QString());
        QVERIFY(full(row.bar));
        QCOMPARE(row.name->text(), countText(served.name, int(served.messages.size())));
        verifyMailbox(mailboxPathFor(dir, served.name), served.messages, 0, served.messages.size());
    }
}

void TestTransferDialog::resumeChoiceReachesTheWorkers_data() {
    QTest::addColumn<bool>("resume");
    // A resumed run finds all three messages of Notes already saved and counts none; a run from
    // the beginning counts all three again.
    QTest::addColumn<int>("counted"); // messages the second run downloads
    QTest::newRow("resume on: nothing new to fetch") << true << 0;
    QTest::newRow("resume off: from the beginning") << false << 3;
}

void TestTransferDialog::resumeChoiceReachesTheWorkers() {
    QFETCH(bool, resume);
    QFETCH(int, counted);
    const QString dir = destination->path();
    const TestAccount::Folder& notes = account->folders[1];

    // A complete first run, then a second one into the same directory with the given choice.
    for (const bool second : {false, true}) {
        // The dialog lives inside the loop body, so the first one is destroyed, its workers
        // included, before the second starts. The first run resumes too, but finds nothing saved
        // to resume from.
        TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {1}), dir,
                              second ? resume : true);
        dialog.show();
        QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                                  transferTimeoutMs);
        const Row row = rowAt(dialog, 1);
        QCOMPARE(row.error->text(), QString());
        const int expected = second ? counted : int(notes.messages.size());
        QCOMPARE(row.name->text(),
                 expected > 0 ? countText(notes.name, expected) : nameText(notes.name));
        // Both choices must leave the three messages once each, so a run from the beginning has to
        // replace the old mailbox and not append to it.
        verifyMailbox(mailboxPathFor(dir, notes.name), notes.messages, 0, notes.messages.size());
    }
}

// A resume after the server forgot the device: the row tells what happened, in the row's own
// colour, and the mailbox holds every message once.
void TestTransferDialog::serverResetIsShownInTheRow() {
    const QString dir = destination->path();
    const TestAccount::Folder& notes = account->folders[1];
    // Taken once and used for both runs, so that the device the server forgets is the one the
    // first run downloaded with.
    const LoginCredentials credentials = credentialsFor(*server);
    for (const bool second : {false, true}) {
        if (second)
            server->forget_device(credentials.deviceId);
        TransferDialog dialog(credentials, foldersOf(*account, {1}), dir, true);
        dialog.show();
        QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                                  transferTimeoutMs);
        const Row row = rowAt(dialog, 1);
        QVERIFY(full(row.bar));
        // The notice uses the error label but with an empty style sheet, so it isn't red. The
        // three skipped messages don't count as downloaded, which leaves the plain name in the
        // row.
        if (second) {
            QCOMPARE(row.error->text(),
                     QStringLiteral("Server state was reset; 3 messages already saved were "
                                    "skipped"));
            QCOMPARE(row.error->styleSheet(), QString());
            QCOMPARE(row.name->text(), nameText(notes.name));
        } else {
            QCOMPARE(row.error->text(), QString());
        }
        verifyMailbox(mailboxPathFor(dir, notes.name), notes.messages, 0, notes.messages.size());
    }
}

void TestTransferDialog::cancelAskedAndAnsweredNo() {
    const QString dir = destination->path();
    TransferDialog dialog(credentialsFor(*slowServer), foldersOf(*account, {0, 3}), dir, true);
    // Holds each attached worker at its second message, so that both downloads are certain to be
    // unfinished when the question is raised.
    Gate gate(2);
    for (SyncThread* worker : dialog.findChildren<SyncThread*>())
        gate.attach(worker);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy finished(&dialog, &QDialog::finished);
    // Both workers must be at the gate before the click; otherwise a download might not have got
    // far enough to show that it goes on afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 2, transferTimeoutMs);

    MessageBoxSeen seen;
    ModalAnswerer answerer([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        // The properties are copied before the button is clicked, since the box may not outlive
        // its answer.
        seen = MessageBoxSeen::of(box);
        box->button(QMessageBox::No)->click();
    });
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Operation in progress"));
    QCOMPARE(seen.text, QStringLiteral("Download in progress. Are you sure you want to cancel?"));
    QCOMPARE(seen.icon, QMessageBox::Question);
    QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(seen.defaultButton, QMessageBox::No);
    QCOMPARE(seen.parent, &dialog);
    QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("Cancel"));
    QVERIFY(buttonOf(dialog)->isEnabled());
    for (SyncThread* worker : dialog.findChildren<SyncThread*>())
        QVERIFY(worker->isRunning());

    // A held worker counts as running whether or not it was told to stop. The real proof that No
    // changed nothing is that both folders now complete, 60 and 40 messages, without an error
    // text.
    gate.open();
    QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                              transferTimeoutMs);
    QCOMPARE(rowAt(dialog, 1).name->text(), countText("Inbox", 60));
    QCOMPARE(rowAt(dialog, 2).name->text(), countText("Archive", 40));
    QCOMPARE(rowAt(dialog, 1).error->text(), QString());
    QCOMPARE(rowAt(dialog, 2).error->text(), QString());
    QCOMPARE(finished.count(), 0);
}

void TestTransferDialog::cancelWithYesWaitsForEveryWorker() {
    const QString dir = destination->path();
    // Both workers are held at message 30, inside their second batch (26 to 50).
    TransferDialog dialog(credentialsFor(*slowServer), foldersOf(*account, {0, 3}), dir, true);
    Gate gate(30);
    const QList<SyncThread*> workers = dialog.findChildren<SyncThread*>();
    for (SyncThread* worker : workers)
        gate.attach(worker);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 2, transferTimeoutMs);

    // While the dialog waits for its workers, its window keeps handling events: this probe runs
    // inside the button's handler, sees the cancelling state and only then lets the workers on.
    bool clickReturned = false;
    // Set by the probe, because the cancelling state exists only while the click below is still
    // being handled.
    bool sawCanceling = false;
    QTimer probe;
    // The workers can't end until the gate opens, and only this timer opens it. A dialog that
    // waited without handling events would therefore never return from the click.
    QObject::connect(&probe, &QTimer::timeout, [&]() {
        if (clickReturned || gate.waiting() < 2)
            return;
        // The timer also fires while the question is open. Requiring that no modal widget is
        // active makes sure that the state seen is the one after the answer.
        if (buttonOf(dialog)->text() == QStringLiteral("Canceling...") &&
            !buttonOf(dialog)->isEnabled() && QApplication::activeModalWidget() == nullptr) {
            sawCanceling = true;
            gate.open();
        }
    });
    probe.start(5);
    ModalAnswerer answerer([](QWidget* modal) {
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    // Keeps the probe from opening the gate or recording the state once the handler is over.
    clickReturned = true;

    QCOMPARE(answerer.answered(), 1);
    QVERIFY(sawCanceling);
    for (SyncThread* worker : workers)
        QVERIFY(worker->isFinished()); // the handler returned only once every worker had ended
    // Polled, because the reports that lead to "Finish" may still be queued when the handler
    // returns.
    QTRY_COMPARE(buttonOf(dialog)->text(), QStringLiteral("Finish"));
    QVERIFY(buttonOf(dialog)->isEnabled());

    const std::size_t served[] = {0, 3};
    for (int r = 1; r <= 2; ++r) {
        const Row row = rowAt(dialog, r);
        const TestAccount::Folder& folder = account->folders[served[r - 1]];
        QCOMPARE(row.error->text(), QStringLiteral("Canceled by the user"));
        QVERIFY(full(row.bar));
        // The row counts the 30 messages received, 5 more than the mailbox keeps, because messages
        // 26 to 30 belong to the unfinished batch.
        QCOMPARE(row.name->text(), countText(folder.name, 30));
        // The open batch is dropped: the mailbox and its key are those of the first batch.
        const QString path = mailboxPathFor(dir, folder.name);
        verifyMailbox(path, folder.messages, 0, 25);
        // In ActiveSync "0" is the key of a first synchronisation, so any other key means that a
        // later run can go on after the first 25 messages.
        const QString key = savedSyncKey(path);
        QVERIFY(!key.isEmpty() && key != QStringLiteral("0"));
    }
    // Only the two mailboxes may remain; a temporary file left by a cancelled worker would show up
    // in this list.
    QCOMPARE(entries(dir),
             QStringList({QStringLiteral("Archive.mbox"), QStringLiteral("Inbox.mbox")}));
    QCOMPARE(finished.count(), 0);

    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
}

void TestTransferDialog::yesAfterTheLastWorkerEndedKeepsFinish() {
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {1}), destination->path(),
                          true);
    // value(0) gives null for an empty list, where an index would assert.
    SyncThread* worker = dialog.findChildren<SyncThread*>().value(0);
    QVERIFY(worker);
    // There is deliberately no wait for the window to be exposed. It would run the event loop, and
    // a download of three messages could reach "Finish" before the click, which would then close
    // the dialog without a question.
    dialog.show();
    QSignalSpy finished(&dialog, &QDialog::finished);

    // The question stays open until the worker has ended and the dialog has shown it.
    ModalAnswerer answerer([&](QWidget* modal) {
        // This blocks the GUI thread, so the worker's reports pile up in the queue. The polling on
        // the next line delivers them while the question is still open.
        QVERIFY(worker->wait(transferTimeoutMs));
        QTRY_COMPARE(buttonOf(dialog)->text(), QStringLiteral("Finish"));
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    // A Yes that comes too late must neither leave the button disabled at "Canceling..." nor mark
    // the completed row as cancelled.
    QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("Finish"));
    QVERIFY(buttonOf(dialog)->isEnabled());
    QCOMPARE(rowAt(dialog, 1).error->text(), QString());
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
}

void TestTransferDialog::closingTheWindowAsksLikeCancel_data() {
    // The two columns cover both ways of dismissing the window, each with both answers.
    QTest::addColumn<bool>("escape");
    QTest::addColumn<bool>("yes");
    QTest::newRow("window closed, No") << false << false;
    QTest::newRow("window closed, Yes") << false << true;
    QTest::newRow("Escape, No") << true << false;
    QTest::newRow("Escape, Yes") << true << true;
}

void TestTransferDialog::closingTheWindowAsksLikeCancel() {
    QFETCH(bool, escape);
    QFETCH(bool, yes);
    const QString dir = destination->path();
    TransferDialog dialog(credentialsFor(*slowServer), foldersOf(*account, {0, 1}), dir, true);
    Gate gate(2);
    const QList<SyncThread*> workers = dialog.findChildren<SyncThread*>();
    for (SyncThread* worker : workers)
        gate.attach(worker);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 2, transferTimeoutMs);

    MessageBoxSeen seen;
    ModalAnswerer answerer([&seen, yes, &gate](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        seen = MessageBoxSeen::of(box);
        if (yes) {
            box->button(QMessageBox::Yes)->click();
            gate.open(); // the flags are set before the workers are waited for
        } else {
            box->button(QMessageBox::No)->click();
        }
    });
    // Escape reaches the dialog as a key press and close() as a close event, so both routes must
    // lead to the question. close() returns false because the dialog refuses the event, even after
    // Yes.
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QVERIFY(!dialog.close());

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Operation in progress"));
    QCOMPARE(seen.text, QStringLiteral("Download in progress. Are you sure you want to cancel?"));
    // Yes stops the downloads but doesn't close the window, which stays open to show what became
    // of each folder.
    QVERIFY(dialog.isVisible());
    QCOMPARE(finished.count(), 0);
    if (yes) {
        for (SyncThread* worker : workers)
            QVERIFY(worker->isFinished());
        QTRY_COMPARE(buttonOf(dialog)->text(), QStringLiteral("Finish"));
        QCOMPARE(rowAt(dialog, 1).error->text(), QStringLiteral("Canceled by the user"));
    } else {
        // After No the workers are still held at the gate, so they are running here and finish
        // only once it is opened.
        for (SyncThread* worker : workers)
            QVERIFY(worker->isRunning());
        QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("Cancel"));
        gate.open();
        QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                                  transferTimeoutMs);
        QCOMPARE(rowAt(dialog, 1).error->text(), QString());
        QCOMPARE(rowAt(dialog, 2).error->text(), QString());
    }
    QVERIFY(dialog.isVisible());
    QCOMPARE(finished.count(), 0);
}

void TestTransferDialog::closingAfterTheEndClosesAtOnce_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("window closed") << false;
    QTest::newRow("Escape") << true;
}

void TestTransferDialog::closingAfterTheEndClosesAtOnce() {
    QFETCH(bool, escape);
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {1}), destination->path(),
                          true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                              transferTimeoutMs);

    // Expected to stay unused: once the button reads "Finish", neither way of closing may raise a
    // question. The count of zero below checks that.
    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QVERIFY(dialog.close());

    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
    QVERIFY(!dialog.isVisible());
}

void TestTransferDialog::destroyedWhileDownloadingStopsItsWorkers() {
    const QString dir = destination->path();
    // A few pages make a folder: every answer is delayed long enough for the check below to
    // find the first worker still at work.
    localserver::options o = account->options();
    o.latency_ms = 250;
    // Declared before the dialog, so that the server outlives it even if a check fails and the
    // test returns early.
    localserver::server verySlow(o);
    verySlow.start();
    // Held by pointer so that the test can destroy it at a chosen moment, in the middle of a
    // download.
    auto dialog = std::make_unique<TransferDialog>(credentialsFor(verySlow),
                                                   foldersOf(*account, {0, 3}), dir, true);
    dialog->show();
    // A count in row 1 proves that the Inbox worker has received messages, so the destruction hits
    // a download in progress and not one about to start.
    QTRY_VERIFY(rowAt(*dialog, 1).name->text().contains(QStringLiteral("downloaded")));
    // A QPointer turns null when its object is deleted, which shows below that the worker went
    // together with the dialog.
    QPointer<SyncThread> worker = dialog->findChildren<SyncThread*>().value(0);
    QVERIFY(worker && worker->isRunning());

    dialog.reset(); // would abort the program if a running thread object were destroyed
    QVERIFY(worker.isNull());
    // A mailbox may or may not exist by now, so the number of files isn't checked, only that no
    // temporary one is left.
    for (const QString& name : entries(dir))
        QVERIFY2(name.endsWith(QStringLiteral(".mbox")), qPrintable(name));
}

void TestTransferDialog::unusableDestinationFailsEveryRow_data() {
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("removed after it was chosen") << false;
    QTest::newRow("read-only") << true;
}

void TestTransferDialog::unusableDestinationFailsEveryRow() {
    QFETCH(bool, readOnly);
    // Permission bits don't bind the superuser, so the downloads would succeed and the expected
    // error would never come.
    if (readOnly && ::geteuid() == 0)
        QSKIP("the superuser writes into read-only directories");
    // A subdirectory is used so that the temporary directory itself stays intact for cleanup().
    QString dir = destination->filePath(QStringLiteral("chosen"));
    QVERIFY(QDir().mkpath(dir));
    // Read and execute without write lets the directory be listed, as entries() does below, but no
    // file can be created in it.
    if (readOnly)
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
    else
        QVERIFY(QDir(dir).removeRecursively());

    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {0, 1, 3}), dir, true);
    dialog.show();
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTRY_COMPARE_WITH_TIMEOUT(buttonOf(dialog)->text(), QStringLiteral("Finish"),
                              transferTimeoutMs);
    for (int r = 1; r <= 3; ++r) {
        const Row row = rowAt(dialog, r);
        QCOMPARE(row.error->text(), QStringLiteral("Can't create temporary file"));
        QCOMPARE(row.error->styleSheet(), QStringLiteral("color: red"));
        QVERIFY(full(row.bar));
        // The error has to come before the first message is counted, so no row may show a number.
        QVERIFY(!row.name->text().contains(QStringLiteral("downloaded")));
    }
    // A directory that was removed must stay gone: the workers report the error and don't create
    // it again.
    QCOMPARE(QDir(dir).exists(), readOnly);
    if (readOnly) {
        QCOMPARE(entries(dir), QStringList());
        // Write permission is given back before cleanup() deletes the destination.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
}

QTEST_MAIN(TestTransferDialog)
#include "tst_transferdialog.moc"
