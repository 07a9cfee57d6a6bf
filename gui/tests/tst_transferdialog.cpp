// SPDX-License-Identifier: GPL-3.0-or-later
// The transfer page as the user meets it: a row per folder with its bar, its counts and bytes;
// a resumed folder's row that says how much was saved before; the overall line; one count of
// saved messages in the heading, the overall line and the rows; a failed row that says so and
// why (a full disk in its own words); Stop, which is no failure; the heading, Retry Failed
// Folders, Open Folder and Close at the end; a page that fits small screens.

#include "testing/engine_accountfixture.h"

#include <QDialog>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>

#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "destinationlock.h"
#include "mboxsink.h"
#include "schedulepanel.h"
#include "sizetext.h"
#include "testing/modalanswerer.h"
#include "testing/transfertestsupport.h"
#include "transferdialog.h"

#include <QCheckBox>
#include <eas/initialize.hpp>
#include <eas/request_gate.hpp>
#include <localserver/hostile_answers.hpp>

using namespace engine;

using namespace enginetest;
using namespace transfertest;
using eas::foldersync::folder;
using eas::foldersync::folder_list;

namespace {

const int transferTimeoutMs = 60000;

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
    const QString path = mailboxPathFor(directory, name);
    for (SyncThread* worker : dialog.findChildren<SyncThread*>())
        if (worker->path() == path)
            return worker;
    return nullptr;
}

// Sizes as both front ends show them: decimal units.
QString bytesText(qint64 bytes) {
    return sizeText(bytes);
}

// The run has ended and the page offers to close.
bool ended(TransferDialog& dialog) {
    return buttonOf(dialog)->text() == QStringLiteral("&Close") && buttonOf(dialog)->isEnabled();
}

// The number at the start of a text ("1,234 messages ..." gives 1234); -1 without one.
qint64 leadingNumber(const QString& text) {
    QString digits;
    for (const QChar c : text) {
        if (c.isDigit())
            digits += c;
        else if (c != QLocale().groupSeparator())
            break;
    }
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    return ok ? n : -1;
}

// The messages saved that the heading, the overall line and the rows (their bars) each give.
struct SavedCounts {
    qint64 heading = -1;
    qint64 overall = -1;
    qint64 rows = 0;
};

SavedCounts savedCountsOf(TransferDialog& dialog) {
    SavedCounts counts;
    const QString heading = headingOf(dialog);
    static const QRegularExpression savedIn(QStringLiteral("([0-9,]+) messages? (in |saved)"));
    const QRegularExpressionMatch match = savedIn.match(heading);
    if (match.hasMatch())
        counts.heading = leadingNumber(match.captured(1));
    counts.overall = leadingNumber(overallOf(dialog));
    for (const Row& row : rowsOf(dialog))
        counts.rows += std::max<qint64>(leadingNumber(row.barText()), 0);
    return counts;
}

QString savedText(int messages, const QString& path) {
    return QStringLiteral("Saved: %1 %2, %3")
        .arg(messages)
        .arg(messages == 1 ? QStringLiteral("message") : QStringLiteral("messages"))
        .arg(bytesText(QFileInfo(path).size()));
}

// Calls `look` before each queued call that the watched object receives, that is between two of
// the workers' signals as the dialog handles them.
class BetweenQueuedCalls : public QObject {
public:
    BetweenQueuedCalls(QObject* watched, std::function<void()> look) : look(std::move(look)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            look();
        return false;
    }

private:
    std::function<void()> look;
};

} // namespace

class TestTransferDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void rowsWaitForStart();
    void pageFitsItsRowsAndScrollsBeyondTen_data();
    void pageFitsItsRowsAndScrollsBeyondTen();
    void pageFitsSmallScreens();
    void emptyListEndsAtOnce();
    void everyFolderDownloadsInItsRow();
    void endOffersToKeepTheBackupCurrent();
    void bytesRateAndTimeLeftWhileDownloading();
    void failedFolderSaysWhyAndRetryResumesIt_data();
    void failedFolderSaysWhyAndRetryResumesIt();
    void resumeChoiceReachesTheWorkers_data();
    void resumeChoiceReachesTheWorkers();
    void resumedFolderSaysWhatWasSavedBefore();
    void fullDiskIsNamedInTheRow();
    void serverResetIsShownInTheRow();
    void folderChangesOnTheServerAreShownInRowsAndAtTheEnd();
    void serverPauseIsShownWhileItLasts_data();
    void serverPauseIsShownWhileItLasts();
    void hostileNameAndUnreadableMessageInTheRow();
    void openFolderShowsTheDestination();
    void cancelAskedAndAnsweredNo();
    void cancelWithYesWaitsForEveryWorker();
    void yesAfterTheLastWorkerEndedKeepsClose();
    void closingTheWindowAsksLikeCancel_data();
    void closingTheWindowAsksLikeCancel();
    void closingAfterTheEndClosesAtOnce_data();
    void closingAfterTheEndClosesAtOnce();
    void destroyedWhileDownloadingStopsItsWorkers();
    void unusableDestinationFailsEveryRow_data();
    void unusableDestinationFailsEveryRow();
    void destinationHeldByAnotherRunFailsEveryRow();

private:
    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
    std::unique_ptr<QTemporaryDir> destination;
};

void TestTransferDialog::initTestCase() {
    isolateSettings(settingsHolder);
    eas::initialize();
    account.reset(new TestAccount);
    account->addFolder("Inbox", 60);
    account->addFolder("Notes", 3);
    account->addFolder("Empty", 0);
    account->addFolder("Archive", 40);
    // Longer than a Sync answer carries: the one message of the folder that is fetched.
    account->padMessage(3, 26, (1u << 20) + 1024);
    account->addFolder("Caf\xc3\xa9 <&> %1", 2);
    account->addFolder("Entw\xc3\xbc"
                       "rfe",
                       1);
    // Pages of 25 whatever the client asks for, as from a server that caps its window: the
    // tests below stop and fail folders after their first page.
    localserver::options options = account->options();
    options.max_window_size = 25;
    server.reset(new localserver::server(options));
    server->start();
}

void TestTransferDialog::cleanupTestCase() {
    server.reset();
    account.reset();
    eas::cleanup();
}

void TestTransferDialog::init() {
    QSettings().clear();
    server->clear_faults();
    destination.reset(new QTemporaryDir);
    QVERIFY(destination->isValid());
}

void TestTransferDialog::cleanup() {
    destination.reset();
}

void TestTransferDialog::rowsWaitForStart() {
    const folder_list folders = foldersOf(*account, {0, 1, 4, 5});
    const std::size_t requestsBefore = server->request_count();
    TransferDialog dialog(credentialsFor(*server), folders, destination->path(), true);
    dialog.setExpectedCounts({{"1", 60}, {"2", 3}});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(100);

    // Nothing runs before start(), and the server has not been asked anything.
    const QList<SyncThread*> workers = dialog.findChildren<SyncThread*>();
    QCOMPARE(workers.size(), 4);
    for (SyncThread* worker : workers)
        QVERIFY(!worker->isRunning() && !worker->isFinished());
    QCOMPARE(server->request_count(), requestsBefore);
    QVERIFY(!dialog.isRunning());

    const QList<Row> rows = rowsOf(dialog);
    QCOMPARE(rows.size(), 4);
    // Names as the user reads them: UTF-8 decoded, no markup.
    const QStringList names = {QStringLiteral("Inbox"), QStringLiteral("Notes"),
                               QStringLiteral(u"Caf\u00e9 <&> %1"),
                               QStringLiteral(u"Entw\u00fcrfe")};
    for (int i = 0; i < rows.size(); ++i) {
        QCOMPARE(rows[i].name->text(), names[i]);
        QCOMPARE(rows[i].name->textFormat(), Qt::PlainText);
        QCOMPARE(rows[i].widget->accessibleName(), names[i]);
        QCOMPARE(rows[i].status->text(), QStringLiteral("Waiting"));
    }
    QCOMPARE(rows[0].barText(), QStringLiteral("0 of 60"));
    QCOMPARE(rows[1].barText(), QStringLiteral("0 of 3"));
    QCOMPARE(overallOf(dialog), QString()); // not every folder's count is known
    QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("&Stop"));
    QVERIFY(!retryButtonOf(dialog)->isVisible());
    QCOMPARE(openFolderButtonOf(dialog)->text(), QStringLiteral("&Open Folder"));
    QCOMPARE(headingOf(dialog),
             QStringLiteral("Please wait while your messages are being downloaded..."));

    dialog.setExpectedCounts({{"1", 60}, {"2", 3}, {"5", 2}, {"6", 1}});
    QCOMPARE(overallOf(dialog), QStringLiteral("66 messages to download"));
}

void TestTransferDialog::pageFitsItsRowsAndScrollsBeyondTen_data() {
    QTest::addColumn<int>("folderCount");
    QTest::newRow("three folders") << 3;
    QTest::newRow("ten folders") << 10;
    QTest::newRow("twenty-five folders") << 25;
}

void TestTransferDialog::pageFitsItsRowsAndScrollsBeyondTen() {
    QFETCH(int, folderCount);
    folder_list folders;
    for (int i = 0; i < folderCount; ++i)
        folders.push_back(folder(std::to_string(100 + i))
                              .set_parent_id("0")
                              .set_display_name("Folder " + std::to_string(i))
                              .set_type(12));
    TransferDialog dialog(credentialsFor(*server), folders, destination->path(), true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("rows"));
    const QList<Row> rows = rowsOf(dialog);
    QCOMPARE(rows.size(), folderCount);
    const int rowHeight = rows[0].widget->height();
    int visibleRows = 0;
    for (const Row& row : rows) {
        const QPoint top = row.widget->mapTo(area->viewport(), QPoint(0, 0));
        if (top.y() >= 0 && top.y() + row.widget->height() <= area->viewport()->height())
            ++visibleRows;
    }
    if (folderCount <= 10) {
        QCOMPARE(visibleRows, folderCount);
        QCOMPARE(area->verticalScrollBar()->maximum(), 0);
    } else {
        QVERIFY2(visibleRows >= 9 && visibleRows <= 11, qPrintable(QString::number(visibleRows)));
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
    }
    QVERIFY(rowHeight > 0);
}

// The least the page asks for fits a 1024 x 768 screen at scale 1 and a 1280 x 900 one at scale
// 2 (640 x 450 in the logical pixels the layout counts in), with room for a title bar and a
// panel; the rows scroll instead. Checked with many folders, and at the end, where the heading
// is longest.
void TestTransferDialog::pageFitsSmallScreens() {
    folder_list folders = foldersOf(*account, {1});
    for (int i = 0; i < 40; ++i)
        folders.push_back(
            folder(std::to_string(500 + i))
                .set_parent_id("0")
                .set_display_name("A folder with a rather long name " + std::to_string(i))
                .set_type(12));
    TransferDialog dialog(credentialsFor(*server), folders, destination->path(), true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const int desktopAllowance = 64; // a title bar and a panel
    const QSize screens[] = {QSize(1024, 768), QSize(1280 / 2, 900 / 2)};
    const auto fits = [&]() {
        const QSize least = dialog.minimumSizeHint().expandedTo(dialog.minimumSize());
        for (const QSize& screen : screens)
            if (least.width() > screen.width() ||
                least.height() > screen.height() - desktopAllowance)
                return false;
        return true;
    };
    QVERIFY2(fits(), qPrintable(QStringLiteral("%1 x %2")
                                    .arg(dialog.minimumSizeHint().width())
                                    .arg(dialog.minimumSizeHint().height())));
    // The window as shown stays on its screen, and its rows scroll.
    const QRect room = dialog.screen()->availableGeometry();
    QVERIFY(dialog.frameGeometry().height() <= room.height());
    auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("rows"));
    QVERIFY(area->verticalScrollBar()->maximum() > 0);

    // At the end: every folder but Notes is unknown to the server and fails.
    dialog.start();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    QVERIFY2(fits(), qPrintable(headingOf(dialog)));
}

void TestTransferDialog::emptyListEndsAtOnce() {
    const std::size_t requestsBefore = server->request_count();
    TransferDialog dialog(credentialsFor(*server), folder_list(), destination->path(), true);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy closed(&dialog, &QDialog::finished);
    dialog.start();
    QVERIFY(ended(dialog));
    QCOMPARE(headingOf(dialog), QStringLiteral("Nothing to download."));

    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toInt(), 0);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(server->request_count(), requestsBefore);
}

void TestTransferDialog::everyFolderDownloadsInItsRow() {
    const QString dir = destination->path();
    const folder_list folders = foldersOf(*account, {0, 1, 2, 4});
    TransferDialog dialog(credentialsFor(*server), folders, dir, true);
    // The server estimated Inbox, Notes and Empty; the last folder has no estimate.
    dialog.setExpectedCounts({{"1", 60}, {"2", 3}, {"3", 0}});
    QSignalSpy closed(&dialog, &QDialog::finished);

    // Between two of the workers' signals: what the Inbox bar reads, whether the last row is
    // busy, and whether Close shows exactly when every row has ended.
    QStringList inboxSeen;
    bool lastRowBusyWhileRunning = true;
    int finishTooEarly = 0;
    const auto look = [&]() {
        const Row inbox = rowAt(dialog, 1);
        if (inboxSeen.isEmpty() || inboxSeen.last() != inbox.barText())
            inboxSeen.append(inbox.barText());
        const Row last = rowAt(dialog, 4);
        if (last.icon->accessibleName() == QStringLiteral("Downloading"))
            lastRowBusyWhileRunning = lastRowBusyWhileRunning && last.busy();
        bool allEnded = true;
        for (const Row& row : rowsOf(dialog))
            allEnded = allEnded && row.icon->accessibleName() != QStringLiteral("Downloading");
        finishTooEarly += ended(dialog) && !allEnded;
    };
    // The workers' signals reach the dialog through its transfer run.
    BetweenQueuedCalls watch(&dialog.transferRun(), look);

    dialog.show();
    dialog.start();
    QVERIFY(dialog.isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    look();

    // The Inbox bar counted up to "60 of 60" in order.
    QStringList inboxExpected;
    for (int n = 0; n <= 60; ++n)
        inboxExpected << QStringLiteral("%1 of 60").arg(n);
    QCOMPARE(inboxSeen, inboxExpected);
    QVERIFY(lastRowBusyWhileRunning);
    QCOMPARE(finishTooEarly, 0);

    const int counts[] = {60, 3, 0, 2};
    for (int r = 1; r <= 4; ++r) {
        const Row row = rowAt(dialog, r);
        const TestAccount::Folder& served = account->folders[r == 4 ? 4 : std::size_t(r - 1)];
        QVERIFY(row.full());
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Done"));
        const QString path = mailboxPathFor(dir, served.name);
        QCOMPARE(row.status->text(),
                 counts[r - 1] > 0 ? savedText(counts[r - 1], path) : QStringLiteral("Up to date"));
        if (counts[r - 1] > 0)
            verifyMailbox(path, served.messages, 0, served.messages.size());
    }
    QCOMPARE(rowAt(dialog, 1).barText(), QStringLiteral("60 of 60"));
    QCOMPARE(headingOf(dialog),
             QStringLiteral("Done: 65 messages in 4 folders saved to %1.").arg(dir));
    QVERIFY(overallOf(dialog).startsWith(QStringLiteral("65 messages · ")));
    QVERIFY(overallOf(dialog).contains(QStringLiteral(" saved · in ")));
    QVERIFY(!retryButtonOf(dialog)->isVisible());
    QVERIFY(dialog.isVisible());
    QCOMPARE(closed.count(), 0);

    // Close is the default button: Return presses it.
    QVERIFY(buttonOf(dialog)->isDefault());
    QTest::keyClick(&dialog, Qt::Key_Return);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toInt(), 0);
    QVERIFY(!dialog.isVisible());
}

namespace {

// systemctl as a user manager that does what it is asked.
class AgreeingSystemctl : public CommandRunner {
public:
    QList<QStringList> calls;
    Outcome run(const QString& program, const QStringList& arguments) override {
        calls << (QStringList{program} + arguments);
        Outcome outcome;
        outcome.started = true;
        outcome.exitCode = 0;
        if (arguments.contains(QStringLiteral("show")))
            outcome.output = arguments.last().endsWith(QStringLiteral(".timer"))
                                 ? QByteArray("ActiveState=active\nLastTriggerUSec=n/a\n")
                                 : QByteArray("ActiveState=inactive\nResult=success\n"
                                              "ExecMainStatus=0\nExecMainStartTimestamp=n/a\n");
        return outcome;
    }
};

} // namespace

// When the run has ended the page offers to keep the backup current; ticking it writes a timer
// for this account, destination and the folders chosen (a part of the account's folders here).
void TestTransferDialog::endOffersToKeepTheBackupCurrent() {
    const QString dir = destination->path();
    QTemporaryDir units;
    QVERIFY(units.isValid());
    auto systemctl = std::make_shared<AgreeingSystemctl>();
    const folder_list folders = foldersOf(*account, {0, 1});
    TransferDialog dialog(credentialsFor(*server), folders, dir, true);
    dialog.setAccountFolders(foldersOf(*account, {0, 1, 2, 3, 4}));
    dialog.setSchedule(std::make_shared<BackupSchedule>(
        systemctl, units.path(), QStringLiteral("/usr/bin/quillmere-backup")));
    auto* panel = dialog.findChild<SchedulePanel*>(QStringLiteral("schedulePanel"));
    QVERIFY(panel);
    dialog.show();
    QVERIFY(!panel->isVisible());
    dialog.start();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    QVERIFY(panel->isVisible());

    auto* keep = panel->findChild<QCheckBox*>(QStringLiteral("keepCurrent"));
    QVERIFY(keep && keep->isEnabled() && !keep->isChecked());
    keep->click();
    const BackupSchedule written(systemctl, units.path(),
                                 QStringLiteral("/usr/bin/quillmere-backup"));
    QFile service(written.servicePath(QDir(dir).absolutePath()));
    QVERIFY2(service.open(QIODevice::ReadOnly), qPrintable(service.fileName()));
    const QString text = QString::fromUtf8(service.readAll());
    const QString user = QString::fromStdString(credentialsFor(*server).user);
    QVERIFY2(text.contains(QStringLiteral("-u ") + user), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("--password-keyring")), qPrintable(text));
    for (const folder& chosen : folders)
        QVERIFY2(text.contains(QString::fromStdString(chosen.display_name)), qPrintable(text));
    QVERIFY2(!text.contains(QString::fromStdString(account->folders[2].name)), qPrintable(text));
    QVERIFY(QFile::exists(written.timerPath(QDir(dir).absolutePath())));
    QVERIFY(panel->stateText().contains(QStringLiteral("every day")));
}

void TestTransferDialog::bytesRateAndTimeLeftWhileDownloading() {
    const QString dir = destination->path();
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {0}), dir, true);
    dialog.setExpectedCounts({{"1", 60}});
    // Held at message 30, inside the second batch; the first batch holds 25 messages.
    Gate gate(30);
    SyncThread* worker = dialog.findChildren<SyncThread*>().value(0);
    gate.attach(worker);
    dialog.show();
    dialog.start();
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 1, transferTimeoutMs);

    // The first batch's commit runs on a thread of its own beside the second batch's requests:
    // it is durable once the worker counts its 25 messages as saved. The second batch cannot
    // commit while the worker is held, so what the worker reports as saved stays put.
    QTRY_COMPARE_WITH_TIMEOUT(worker->savedMessages(), qint64(25), transferTimeoutMs);
    const QString path = mailboxPathFor(dir, "Inbox");
    QVERIFY(QFileInfo(path).size() > 0);
    // The row shows the bytes the worker's finished commits added, as the worker reports them
    // (never the size of a file).
    const qint64 committed = worker->savedBytes();
    QVERIFY(committed > 0);
    // The worker's signals reach the page through queued calls: the bar reaches message 30 once
    // they have been handled, and the row then shows what was committed.
    QTRY_COMPARE_WITH_TIMEOUT(rowAt(dialog, 1).barText(), QStringLiteral("30 of 60"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(rowAt(dialog, 1).status->text(), bytesText(committed), 5000);
    QCOMPARE(rowAt(dialog, 1).barText(), QStringLiteral("30 of 60"));
    // The overall line: the total, the rate and the time left. It is drawn at each sampling,
    // so it may still show an earlier message for a moment.
    const QString overallStart =
        QStringLiteral("30 of 60 messages · %1 saved · ").arg(bytesText(committed));
    QTRY_VERIFY2_WITH_TIMEOUT(overallOf(dialog).startsWith(overallStart) &&
                                  overallOf(dialog).contains(QStringLiteral(" left")),
                              qPrintable(overallOf(dialog)), 10000);
    const QString overall = overallOf(dialog);
    QVERIFY2(overall.startsWith(overallStart), qPrintable(overall));
    QVERIFY2(overall.contains(QStringLiteral("/s · ")), qPrintable(overall));
    QVERIFY2(overall.endsWith(QStringLiteral("less than a minute left")) ||
                 overall.contains(QStringLiteral(" · about ")),
             qPrintable(overall));
    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
}

void TestTransferDialog::failedFolderSaysWhyAndRetryResumesIt_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("workerText");
    QTest::addColumn<QString>("plainText");
    // Where the failing folder's bar stays: what it saved (its first page of 25), -1: never began.
    QTest::addColumn<int>("stopped");
    QTest::newRow("folder gone from the server")
        << 0 << QStringLiteral("Sync: server returned status 8")
        << QStringLiteral("The folder is no longer on the server.") << -1;
    QTest::newRow("message refused")
        << 1 << QStringLiteral("Fetch: server returned status 6")
        << QStringLiteral("The server would not hand out a message (status 6).") << 25;
    QTest::newRow("HTTP 500") << 2 << QStringLiteral("Connection error. Still connected?")
                              << QStringLiteral("The connection to the server was lost. Check "
                                                "the network and retry.")
                              << 25;
    QTest::newRow("dropped connection")
        << 3 << QStringLiteral("Connection error. Still connected?")
        << QStringLiteral("The connection to the server was lost. Check the network and retry.")
        << 25;
}

void TestTransferDialog::failedFolderSaysWhyAndRetryResumesIt() {
    QFETCH(int, kind);
    QFETCH(QString, workerText);
    QFETCH(QString, plainText);
    QFETCH(int, stopped);
    const QString dir = destination->path();

    // Rows: Notes, the failing folder, Inbox. The failing folder is Archive (40 messages, pages
    // of 25 and 15, message 26 too long for a Sync answer and fetched); for the server faults
    // its worker is held at message 26 until the others have ended, so that the fault meets
    // its next request, the fetch of message 26, and no other folder's.
    folder_list folders = foldersOf(*account, {1, 3, 0});
    if (kind == 0)
        folders[1].server_id = "99";
    TransferDialog dialog(credentialsFor(*server), folders, dir, true);
    dialog.setExpectedCounts({{"2", 3}, {folders[1].server_id, 40}, {"1", 60}});
    SyncThread* failing = workerFor(dialog, dir, "Archive");
    SyncThread* notes = workerFor(dialog, dir, "Notes");
    SyncThread* inbox = workerFor(dialog, dir, "Inbox");
    QVERIFY(failing && notes && inbox);
    if (kind != 0) {
        QObject::connect(
            failing, &SyncThread::currentFolderMessage, failing,
            [&](int count) {
                if (count != 26)
                    return;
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
    dialog.start();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);

    const Row failed = rowAt(dialog, 2);
    QCOMPARE(failed.icon->accessibleName(), QStringLiteral("Failed"));
    QCOMPARE(failed.status->text(), plainText);
    QCOMPARE(failed.status->toolTip(), workerText);
    // The bar stays where the download stopped; it does not look finished.
    QVERIFY(!failed.full());
    QVERIFY(!failed.busy());
    QCOMPARE(failed.barText(), QStringLiteral("%1 of 40").arg(std::max(stopped, 0)));
    for (int r : {1, 3}) {
        QCOMPARE(rowAt(dialog, r).icon->accessibleName(), QStringLiteral("Done"));
        QVERIFY(rowAt(dialog, r).full());
    }
    // One count of what was saved: the finished folders' 3 + 60 and what the failed one saved.
    const int savedFirst = 63 + std::max(stopped, 0);
    QCOMPARE(
        headingOf(dialog),
        QStringLiteral("1 of 3 folders failed; %1 messages saved to %2.").arg(savedFirst).arg(dir));
    SavedCounts counts = savedCountsOf(dialog);
    QCOMPARE(counts.heading, qint64(savedFirst));
    QCOMPARE(counts.overall, qint64(savedFirst));
    QCOMPARE(counts.rows, qint64(savedFirst));
    // A real failure is red.
    QCOMPARE(failed.status->palette().color(QPalette::WindowText), QColor(0xb0, 0x00, 0x20));
    QVERIFY(retryButtonOf(dialog)->isVisible());
    QCOMPARE(retryButtonOf(dialog)->text(), QStringLiteral("&Retry Failed Folders"));
    QVERIFY(buttonOf(dialog)->isDefault());
    if (stopped > 0)
        verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, 25);

    // Retry runs only the failed folder again, resuming from what it saved.
    const qint64 sizeBeforeRetry = QFileInfo(mailboxPathFor(dir, "Archive")).size();
    const std::size_t before = server->request_count();
    const QPointer<SyncThread> notesWorker = notes;
    retryButtonOf(dialog)->click();
    QVERIFY(!retryButtonOf(dialog)->isVisible());
    QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("&Stop"));
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    QVERIFY(server->request_count() > before);
    QVERIFY(notesWorker && notesWorker->isFinished()); // the others were not run again
    QCOMPARE(rowAt(dialog, 1).status->text(),
             savedText(3, mailboxPathFor(dir, account->folders[1].name)));
    if (kind == 0) {
        QCOMPARE(rowAt(dialog, 2).status->text(), plainText);
        QVERIFY(retryButtonOf(dialog)->isVisible());
        return;
    }
    const Row retried = rowAt(dialog, 2);
    QCOMPARE(retried.icon->accessibleName(), QStringLiteral("Done"));
    QVERIFY(retried.full());
    // What was left was counted before the retry (15 of the 40); the row counts both attempts
    // of this page: the 25 of the first and the retry's 15, and the bytes of both.
    QCOMPARE(retried.barText(), QStringLiteral("40 of 40"));
    const QString archive = mailboxPathFor(dir, "Archive");
    QVERIFY(QFileInfo(archive).size() > sizeBeforeRetry);
    QCOMPARE(retried.status->text(), savedText(40, archive));
    verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, 40);
    QCOMPARE(headingOf(dialog),
             QStringLiteral("Done: 103 messages in 3 folders saved to %1.").arg(dir));
    counts = savedCountsOf(dialog);
    QCOMPARE(counts.heading, qint64(103));
    QCOMPARE(counts.overall, qint64(103));
    QCOMPARE(counts.rows, qint64(103));
}

void TestTransferDialog::resumeChoiceReachesTheWorkers_data() {
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QString>("secondStatus");
    QTest::addColumn<bool>("readerAdds"); // a mail reader appends a message between the runs
    QTest::newRow("resume on: nothing new to fetch")
        << true << "Up to date: 3 already saved" << false;
    // From the beginning: everything is fetched again and found already saved.
    QTest::newRow("resume off: from the beginning")
        << false << "3 messages already saved were skipped" << false;
    // What the reader added is kept, and the row says so.
    QTest::newRow("resume on: a reader added a message")
        << true
        << "The mailbox was changed by another program since the last download; what it added "
           "is kept and new mail is added after it, without duplicates"
        << true;
}

void TestTransferDialog::resumeChoiceReachesTheWorkers() {
    QFETCH(bool, resume);
    QFETCH(QString, secondStatus);
    QFETCH(bool, readerAdds);
    const QByteArray added = "From me@example.test Mon Jan 01 00:00:00 2024\nSubject: mine\n\n"
                             "kept\n\n";
    QByteArray beforeSecond;
    const QString dir = destination->path();
    const TestAccount::Folder& notes = account->folders[1];

    // A complete first run, then a second one into the same directory with the given choice.
    for (const bool second : {false, true}) {
        if (second && readerAdds) {
            QFile mailbox(mailboxPathFor(dir, notes.name));
            QVERIFY(mailbox.open(QIODevice::Append));
            mailbox.write(added);
        }
        if (second)
            beforeSecond = readAll(mailboxPathFor(dir, notes.name));
        TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {1}), dir,
                              second ? resume : true);
        dialog.show();
        dialog.start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
        const Row row = rowAt(dialog, 1);
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Done"));
        const QString path = mailboxPathFor(dir, notes.name);
        QCOMPARE(row.status->text(),
                 second ? secondStatus : savedText(int(notes.messages.size()), path));
        if (second && readerAdds)
            QCOMPARE(readAll(path), beforeSecond);
        else
            verifyMailbox(path, notes.messages, 0, notes.messages.size());
    }
}

// A resume after the server forgot the device: the row tells what happened, in the row's own
// colour, and the mailbox holds every message once.
// A folder whose backup goes on from an earlier run says how many messages its mailbox held,
// while it waits, while it downloads and at the end; its bar and the heading count only what
// this page saved, as the overall line and the rows do.
void TestTransferDialog::resumedFolderSaysWhatWasSavedBefore() {
    const QString dir = destination->path();
    {
        // The first run is stopped inside its second page: 25 messages are saved.
        TransferDialog first(credentialsFor(*server), foldersOf(*account, {0}), dir, true);
        first.setExpectedCounts({{"1", 60}});
        Gate gate(30);
        gate.attach(first.findChildren<SyncThread*>().value(0));
        first.show();
        first.start();
        QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 1, transferTimeoutMs);
        first.transferRun().stop();
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(ended(first), transferTimeoutMs);
        QCOMPARE(rowAt(first, 1).icon->accessibleName(), QStringLiteral("Stopped"));
        QCOMPARE(rowAt(first, 1).barText(), QStringLiteral("25 of 60"));
    }

    const QString path = mailboxPathFor(dir, "Inbox");
    const qint64 sizeBefore = QFileInfo(path).size();
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {0, 1}), dir, true);
    dialog.setExpectedCounts({{"1", 35}, {"2", 3}});
    QStringList inboxSeen;
    const auto look = [&]() {
        const QString status = rowAt(dialog, 1).status->text();
        if (inboxSeen.isEmpty() || inboxSeen.last() != status)
            inboxSeen << status;
    };
    BetweenQueuedCalls watch(&dialog.transferRun(), look);
    dialog.show();
    dialog.countAndStart({});
    look();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);

    // Waiting, then downloading: "continuing: 25 already saved" beside the bytes.
    QVERIFY2(inboxSeen.contains(QStringLiteral("Waiting · continuing: 25 already saved")),
             qPrintable(inboxSeen.join(QLatin1Char('|'))));
    bool sawRunning = false;
    for (const QString& status : inboxSeen)
        sawRunning = sawRunning || status.startsWith(QStringLiteral("continuing: 25 already "
                                                                    "saved · "));
    QVERIFY2(sawRunning, qPrintable(inboxSeen.join(QLatin1Char('|'))));
    // The folder that starts from the beginning says nothing of the kind.
    QVERIFY(!rowAt(dialog, 2).status->text().contains(QStringLiteral("already")));

    // Its bytes are those this page added.
    const Row inbox = rowAt(dialog, 1);
    QCOMPARE(inbox.barText(), QStringLiteral("35 of 35"));
    QCOMPARE(inbox.status->text(), QStringLiteral("Saved: 35 messages, %1 (60 in all)")
                                       .arg(bytesText(QFileInfo(path).size() - sizeBefore)));
    verifyMailbox(path, account->folders[0].messages, 0, 60);
    QCOMPARE(headingOf(dialog),
             QStringLiteral("Done: 38 messages in 2 folders saved to %1.").arg(dir));
    const SavedCounts counts = savedCountsOf(dialog);
    QCOMPARE(counts.heading, qint64(38));
    QCOMPARE(counts.overall, qint64(38));
    QCOMPARE(counts.rows, qint64(38));

    // Once more, with nothing new: the row says the folder is up to date with what it holds.
    TransferDialog again(credentialsFor(*server), foldersOf(*account, {0}), dir, true);
    again.show();
    again.start();
    QTRY_VERIFY_WITH_TIMEOUT(ended(again), transferTimeoutMs);
    QCOMPARE(rowAt(again, 1).status->text(), QStringLiteral("Up to date: 60 already saved"));
}

// A destination on a disk that fills up: the failed row names the full disk in the system's
// words, its bar stays at what was saved, and the bytes beside it are those of the mailbox.
void TestTransferDialog::fullDiskIsNamedInTheRow() {
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs the superuser");
    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QString dir = mountPoint.path();
    // Room for the state folder and the first page of Archive (25 small messages), not for
    // its message 26 (over 1 MB).
    if (QProcess::execute(QStringLiteral("mount"),
                          {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                           QStringLiteral("size=256k"), QStringLiteral("tmpfs"), dir}) != 0)
        QSKIP("no small file system could be mounted");
    const auto unmount =
        qScopeGuard([&dir]() { QProcess::execute(QStringLiteral("umount"), {dir}); });

    {
        TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {3}), dir, true);
        dialog.setExpectedCounts({{"4", 40}});
        int systemError = -1;
        connect(&dialog.transferRun(), &TransferRun::folderEnded,
                [&systemError](int, const engine::Error& error, const QString&) {
                    systemError = error.systemError;
                });
        dialog.show();
        dialog.start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
        // The words come from the failed write's own error number.
        QCOMPARE(systemError, ENOSPC);
        const Row row = rowAt(dialog, 1);
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Failed"));
        QCOMPARE(row.status->text(),
                 QStringLiteral("The disk is full (%1). Free some room on the disk that holds %2 "
                                "and retry; the next run continues from here.")
                     .arg(QString::fromLocal8Bit(std::strerror(ENOSPC)), dir));
        QCOMPARE(row.barText(), QStringLiteral("25 of 40"));
        verifyMailbox(mailboxPathFor(dir, "Archive"), account->folders[3].messages, 0, 25);
        const SavedCounts counts = savedCountsOf(dialog);
        QCOMPARE(counts.heading, qint64(25));
        QCOMPARE(counts.overall, qint64(25));
        QCOMPARE(counts.rows, qint64(25));
        QVERIFY(overallOf(dialog).contains(
            QStringLiteral("%1 saved")
                .arg(bytesText(QFileInfo(mailboxPathFor(dir, "Archive")).size()))));
    }
}

void TestTransferDialog::serverResetIsShownInTheRow() {
    const QString dir = destination->path();
    const TestAccount::Folder& notes = account->folders[1];
    const LoginCredentials credentials = credentialsFor(*server);
    for (const bool second : {false, true}) {
        if (second)
            server->forget_device(credentials.deviceId);
        TransferDialog dialog(credentials, foldersOf(*account, {1}), dir, true);
        dialog.show();
        dialog.start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
        const Row row = rowAt(dialog, 1);
        QVERIFY(row.full());
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Done"));
        if (second) {
            QCOMPARE(row.status->text(),
                     QStringLiteral("Server state was reset; 3 messages already saved were "
                                    "skipped"));
            QCOMPARE(row.status->palette().color(QPalette::WindowText),
                     QApplication::palette(row.status).color(QPalette::WindowText));
        } else {
            QCOMPARE(row.status->text(), savedText(3, mailboxPathFor(dir, notes.name)));
        }
        verifyMailbox(mailboxPathFor(dir, notes.name), notes.messages, 0, notes.messages.size());
    }
}

// With the account's folders, what happened to a folder on the server is told in its row and
// again below the heading at the end: a rename that took its mailbox along, a folder deleted on
// the server (its mailbox kept), a server reset whose new folder ids took the old mailboxes over.
void TestTransferDialog::folderChangesOnTheServerAreShownInRowsAndAtTheEnd() {
    TestAccount mail;
    mail.addFolder("Projects", 3);
    mail.addFolder("Old", 1);
    localserver::server own(mail.options());
    own.start();
    const QString dir = destination->path();
    const auto transfer = [&](const QString& rowText, const QStringList& notes) {
        folder_list all;
        for (const TestAccount::Folder& f : mail.folders)
            all.push_back(
                folder(f.id).set_parent_id(f.parent).set_display_name(f.name).set_type(12));
        TransferDialog dialog(credentialsFor(own), all, dir, true);
        dialog.transferRun().setAccountFolders(all);
        dialog.show();
        dialog.start();
        QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
        const Row row = rowAt(dialog, 1);
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Done"));
        if (!rowText.isEmpty())
            QVERIFY2(row.status->text().startsWith(rowText), qPrintable(row.status->text()));
        const QLabel* shown = dialog.findChild<QLabel*>(QStringLiteral("notes"));
        QVERIFY(shown);
        QCOMPARE(shown->isVisible(), !notes.isEmpty());
        QCOMPARE(shown->text(), notes.join(QLatin1Char('\n')));
    };

    transfer(QString(), {});
    own.rename_folder(mail.folders[0].id, "Clients");
    own.delete_folder(mail.folders[1].id);
    mail.follow(own);
    mail.folders.pop_back();
    const QString renamed = QStringLiteral("Projects was renamed on the server to Clients; its "
                                           "mailbox is now Clients.mbox");
    const QString gone =
        QStringLiteral("Old: no longer on the server; its mailbox Old.mbox is kept");
    transfer(renamed, {QStringLiteral("Clients: ") + renamed, gone});
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/Clients.mbox")));

    own.reset_device(std::string());
    mail.follow(own);
    const QString reset =
        QStringLiteral("Server state was reset; 3 messages already saved were skipped");
    transfer(reset, {QStringLiteral("Clients: ") + reset, gone});
    verifyMailbox(dir + QStringLiteral("/Clients.mbox"), mail.folders[0].messages, 0, 3);
    QCOMPARE(entries(dir),
             (QStringList{QStringLiteral("Clients.mbox"), QStringLiteral("Old.mbox")}));
}

void TestTransferDialog::serverPauseIsShownWhileItLasts_data() {
    QTest::addColumn<int>("how"); // localserver::throttling_options::how
    QTest::addColumn<QString>("retryAfter");
    QTest::addColumn<int>("longest"); // the most seconds a row may show
    using how = localserver::throttling_options::how;
    QTest::newRow("503 with Retry-After") << int(how::http_503) << QStringLiteral("2") << 2;
    QTest::newRow("503 with X-MS-ASThrottle")
        << int(how::throttle_header) << QStringLiteral("2") << 2;
    // No pause named: the gate's own backoff, shortened here to 1.5 s, at most 2 s.
    QTest::newRow("status 111, no pause named") << int(how::status_111) << QString() << 2;
}

// A busy server refuses every sixth command and asks for a pause. While the pause lasts, the
// rows of the folders that go on after it (running or waiting their turn) say so and count the
// seconds down; the rows that have ended keep their own words. Once it is over the words go,
// and every folder completes: a refusal is never shown as a lost connection.
void TestTransferDialog::serverPauseIsShownWhileItLasts() {
    QFETCH(int, how);
    QFETCH(QString, retryAfter);
    QFETCH(int, longest);
    using std::chrono::milliseconds;
    eas::request_gate::set_default_backoff(milliseconds(1500), milliseconds(2000));
    const auto restoreBackoff = qScopeGuard([]() {
        eas::request_gate::set_default_backoff(milliseconds(2000), milliseconds(5 * 60 * 1000));
    });
    localserver::options options = account->options();
    options.max_window_size = 25;
    options.throttling.every_nth = 6;
    options.throttling.kind = localserver::throttling_options::how(how);
    options.throttling.retry_after = retryAfter.toStdString();
    localserver::server busy(options);
    busy.start();

    const QString dir = destination->path();
    // Inbox (three pages), Notes and Entwürfe; one folder at a time, so that the others wait.
    const std::size_t served[] = {0, 1, 5};
    TransferDialog dialog(credentialsFor(busy), foldersOf(*account, {0, 1, 5}), dir, true);
    TransferLimits limits;
    limits.jobs = 1;
    dialog.transferRun().setLimits(limits);

    // After the page has handled each of the run's signals: what every row says, against the
    // state of its folder and the pause the run last told.
    enum class State { Waiting, Running, Ended };
    std::vector<State> states(3, State::Waiting);
    int pause = 0;
    QSet<int> secondsShown;
    int waitingRowsToldOfPause = 0;
    int runningRowsToldOfPause = 0;
    int endedRowsDuringPause = 0;
    QStringList wrong;
    const auto look = [&]() {
        const QString words = QStringLiteral("Server asked to wait %1 s").arg(pause);
        for (int i = 0; i < 3; ++i) {
            const QString text = rowAt(dialog, i + 1).status->text();
            const State state = states[std::size_t(i)];
            if (pause > 0 && state != State::Ended) {
                if (text != words)
                    wrong << QStringLiteral("row %1 during a pause of %2 s: %3")
                                 .arg(i + 1)
                                 .arg(pause)
                                 .arg(text);
                else if (state == State::Waiting)
                    ++waitingRowsToldOfPause;
                else
                    ++runningRowsToldOfPause;
            } else if (text.contains(QStringLiteral("Server asked"))) {
                wrong << QStringLiteral("row %1 (%2) with no pause for it: %3")
                             .arg(i + 1)
                             .arg(state == State::Ended ? QStringLiteral("ended")
                                                        : QStringLiteral("going on"))
                             .arg(text);
            } else if (pause > 0) {
                ++endedRowsDuringPause;
            }
        }
    };
    TransferRun& run = dialog.transferRun();
    QObject::connect(&run, &TransferRun::serverWait, &dialog, [&](int seconds) {
        pause = seconds;
        if (seconds > 0)
            secondsShown.insert(seconds);
        look();
    });
    QObject::connect(&run, &TransferRun::folderStarted, &dialog, [&](int i) {
        states[std::size_t(i)] = State::Running;
        look();
    });
    QObject::connect(&run, &TransferRun::folderEnded, &dialog, [&](int i) {
        states[std::size_t(i)] = State::Ended;
        look();
    });
    QObject::connect(&run, &TransferRun::folderProgress, &dialog, look);
    QObject::connect(&run, &TransferRun::countsChanged, &dialog, look);
    QObject::connect(&run, &TransferRun::sampled, &dialog, look);

    dialog.show();
    dialog.countAndStart(FolderEstimates());
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    look();

    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    // The server did refuse, more than once, and the rows told of it: the first refusal comes
    // while Inbox runs and the others wait, a later one once Inbox has ended.
    int refused = 0;
    for (const localserver::recorded_request& r : busy.requests())
        refused += r.http_status == 503 || r.command_status == 111;
    QVERIFY2(refused >= 2, qPrintable(QString::number(refused)));
    QVERIFY(waitingRowsToldOfPause > 0);
    QVERIFY(runningRowsToldOfPause > 0);
    QVERIFY(endedRowsDuringPause > 0);
    QVERIFY(!secondsShown.isEmpty());
    for (const int seconds : secondsShown)
        QVERIFY2(seconds >= 1 && seconds <= longest, qPrintable(QString::number(seconds)));
    QCOMPARE(pause, 0);

    // Every folder complete, in the row's own colours, with every message once.
    for (int r = 1; r <= 3; ++r) {
        const Row row = rowAt(dialog, r);
        const TestAccount::Folder& folder = account->folders[served[r - 1]];
        const QString path = mailboxPathFor(dir, folder.name);
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Done"));
        QVERIFY(row.full());
        QCOMPARE(row.status->text(), savedText(int(folder.messages.size()), path));
        QCOMPARE(row.status->toolTip(), QString());
        QCOMPARE(row.status->palette().color(QPalette::WindowText),
                 QApplication::palette(row.status).color(QPalette::WindowText));
        QCOMPARE(row.bar->palette().color(QPalette::Highlight),
                 QApplication::palette(row.bar).color(QPalette::Highlight));
        verifyMailbox(path, folder.messages, 0, folder.messages.size());
    }
    QCOMPARE(headingOf(dialog),
             QStringLiteral("Done: 64 messages in 3 folders saved to %1.").arg(dir));
    QVERIFY(!retryButtonOf(dialog)->isVisible());
}

// A folder name with terminal controls and a direction override is shown with them replaced,
// and a message that cannot be read is named in the row of its folder, which completes.
void TestTransferDialog::hostileNameAndUnreadableMessageInTheRow() {
    const TestAccount::Folder& archive = account->folders[3];
    // Message 26 is fetched (too long for a Sync answer), and its answer cannot be decoded.
    server->inject("ItemOperations", localserver::fault::raw_body(localserver::hostile::entity(65))
                                         .for_item(archive.id + ":m00026.eml")
                                         .permanent());
    const folder_list folders = {folder(archive.id)
                                     .set_parent_id("0")
                                     .set_display_name("\x1b[2JArchive\xe2\x80\xae\x07")
                                     .set_type(12)};
    TransferDialog dialog(credentialsFor(*server), folders, destination->path(), true);
    dialog.show();
    dialog.start();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    const Row row = rowAt(dialog, 1);
    const QString shown = QStringLiteral(u"\ufffd[2JArchive\ufffd\ufffd");
    QCOMPARE(row.name->text(), shown);
    QCOMPARE(row.widget->accessibleName(), shown);
    QCOMPARE(row.icon->accessibleName(), QStringLiteral("Done"));
    QCOMPARE(row.status->text(),
             QStringLiteral("The message \"Message 26 of Archive\" (ServerId %1:m00026.eml) "
                            "could not be read and was skipped; the next download tries it again")
                 .arg(QString::fromStdString(archive.id)));
    std::vector<std::string> saved = archive.messages;
    saved.erase(saved.begin() + 25);
    verifyMailbox(mailboxPathFor(destination->path(), folders[0].display_name), saved, 0,
                  saved.size());
}

void TestTransferDialog::openFolderShowsTheDestination() {
    const QString dir = destination->path();
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {1}), dir, true);
    QList<QUrl> opened;
    bool opens = true;
    dialog.setFolderOpener([&](const QUrl& url) {
        opened << url;
        return opens;
    });
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    dialog.start();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);

    // By its mnemonic, Alt+O.
    QTest::keyClick(&dialog, Qt::Key_O, Qt::AltModifier);
    QTRY_COMPARE(opened, QList<QUrl>({QUrl::fromLocalFile(dir)}));

    // When the desktop cannot open it, the user is told.
    opens = false;
    MessageBoxSeen seen;
    ModalAnswerer answerer([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        seen = MessageBoxSeen::of(box);
        box->button(QMessageBox::Ok)->click();
    });
    openFolderButtonOf(dialog)->click();
    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.text, QStringLiteral("The folder %1 could not be opened.").arg(dir));
    QCOMPARE(opened.size(), 2);
    QVERIFY(dialog.isVisible());
}

void TestTransferDialog::cancelAskedAndAnsweredNo() {
    const QString dir = destination->path();
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {0, 3}), dir, true);
    Gate gate(2);
    for (SyncThread* worker : dialog.findChildren<SyncThread*>())
        gate.attach(worker);
    dialog.show();
    dialog.start();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy closed(&dialog, &QDialog::finished);
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 2, transferTimeoutMs);

    MessageBoxSeen seen;
    ModalAnswerer answerer([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        seen = MessageBoxSeen::of(box);
        box->button(QMessageBox::No)->click();
    });
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Stop the download"));
    QCOMPARE(seen.text, QStringLiteral("Stop the download now? What has been saved stays saved, "
                                       "and the next run continues from here."));
    QCOMPARE(seen.icon, QMessageBox::Question);
    QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(seen.defaultButton, QMessageBox::No);
    QCOMPARE(seen.parent, &dialog);
    QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("&Stop"));
    QVERIFY(buttonOf(dialog)->isEnabled());
    for (SyncThread* worker : dialog.findChildren<SyncThread*>())
        QVERIFY(worker->isRunning());

    gate.open();
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    QCOMPARE(rowAt(dialog, 1).icon->accessibleName(), QStringLiteral("Done"));
    QCOMPARE(rowAt(dialog, 2).icon->accessibleName(), QStringLiteral("Done"));
    QCOMPARE(closed.count(), 0);
}

void TestTransferDialog::cancelWithYesWaitsForEveryWorker() {
    const QString dir = destination->path();
    // Both workers are held at message 30, inside their second batch (26 to 50).
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {0, 3}), dir, true);
    dialog.setExpectedCounts({{"1", 60}, {"4", 40}});
    Gate gate(30);
    const QList<SyncThread*> workers = dialog.findChildren<SyncThread*>();
    for (SyncThread* worker : workers)
        gate.attach(worker);
    dialog.show();
    dialog.start();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy closed(&dialog, &QDialog::finished);
    QTRY_COMPARE_WITH_TIMEOUT(gate.waiting(), 2, transferTimeoutMs);

    // While the dialog waits for its workers, its window keeps handling events: this probe runs
    // inside the button's handler, sees the cancelling state and only then lets the workers on.
    bool clickReturned = false;
    bool sawCanceling = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&]() {
        if (clickReturned || gate.waiting() < 2)
            return;
        if (buttonOf(dialog)->text() == QStringLiteral("Stopping...") &&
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
    clickReturned = true;

    QCOMPARE(answerer.answered(), 1);
    QVERIFY(sawCanceling);
    for (SyncThread* worker : workers)
        QVERIFY(worker->isFinished()); // the handler returned only once every worker had ended
    QTRY_VERIFY(ended(dialog));

    const std::size_t served[] = {0, 3};
    const int expected[] = {60, 40};
    for (int r = 1; r <= 2; ++r) {
        const Row row = rowAt(dialog, r);
        const TestAccount::Folder& folder = account->folders[served[r - 1]];
        // Stopped is no failure: its own words and icon, the page's own colours.
        QCOMPARE(row.status->text(),
                 QStringLiteral(u"Stopped \u2014 the next run continues from here."));
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Stopped"));
        QCOMPARE(row.status->palette().color(QPalette::WindowText),
                 QApplication::palette(row.status).color(QPalette::WindowText));
        QCOMPARE(row.bar->palette().color(QPalette::Highlight),
                 QApplication::palette(row.bar).color(QPalette::Highlight));
        QVERIFY(row.status->toolTip().isEmpty());
        // The bar stays at what was saved: the first batch.
        QCOMPARE(row.barText(), QStringLiteral("25 of %1").arg(expected[r - 1]));
        // The open batch is dropped: the mailbox and its key are those of the first batch.
        const QString path = mailboxPathFor(dir, folder.name);
        verifyMailbox(path, folder.messages, 0, 25);
        const QString key = savedSyncKey(path);
        QVERIFY(!key.isEmpty() && key != QStringLiteral("0"));
    }
    QCOMPARE(headingOf(dialog),
             QStringLiteral(u"Stopped \u2014 the next run continues from here. 50 messages saved "
                            u"to %1.")
                 .arg(dir));
    const SavedCounts counts = savedCountsOf(dialog);
    QCOMPARE(counts.heading, qint64(50));
    QCOMPARE(counts.overall, qint64(50));
    QCOMPARE(counts.rows, qint64(50));
    // Nothing failed: no retry is offered, the next run goes on.
    QVERIFY(!retryButtonOf(dialog)->isVisible());
    QCOMPARE(entries(dir),
             QStringList({QStringLiteral("Archive.mbox"), QStringLiteral("Inbox.mbox")}));
    QCOMPARE(closed.count(), 0);

    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toInt(), 0);
}

void TestTransferDialog::yesAfterTheLastWorkerEndedKeepsClose() {
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {1}), destination->path(),
                          true);
    SyncThread* worker = dialog.findChildren<SyncThread*>().value(0);
    QVERIFY(worker);
    dialog.show();
    dialog.start();
    QSignalSpy closed(&dialog, &QDialog::finished);

    // The question stays open until the worker has ended and the dialog has shown it.
    ModalAnswerer answerer([&](QWidget* modal) {
        QVERIFY(worker->wait(transferTimeoutMs));
        QTRY_VERIFY(ended(dialog));
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);

    QCOMPARE(answerer.answered(), 1);
    QVERIFY(ended(dialog));
    QCOMPARE(rowAt(dialog, 1).icon->accessibleName(), QStringLiteral("Done"));
    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
}

void TestTransferDialog::closingTheWindowAsksLikeCancel_data() {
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
    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {0, 1}), dir, true);
    Gate gate(2);
    const QList<SyncThread*> workers = dialog.findChildren<SyncThread*>();
    for (SyncThread* worker : workers)
        gate.attach(worker);
    dialog.show();
    dialog.start();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy closed(&dialog, &QDialog::finished);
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
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QVERIFY(!dialog.close());

    QCOMPARE(answerer.answered(), 1);
    QCOMPARE(seen.title, QStringLiteral("Stop the download"));
    QCOMPARE(seen.text, QStringLiteral("Stop the download now? What has been saved stays saved, "
                                       "and the next run continues from here."));
    QVERIFY(dialog.isVisible());
    QCOMPARE(closed.count(), 0);
    if (yes) {
        for (SyncThread* worker : workers)
            QVERIFY(worker->isFinished());
        QTRY_VERIFY(ended(dialog));
        QCOMPARE(rowAt(dialog, 1).status->text(),
                 QStringLiteral(u"Stopped \u2014 the next run continues from here."));
    } else {
        for (SyncThread* worker : workers)
            QVERIFY(worker->isRunning());
        QCOMPARE(buttonOf(dialog)->text(), QStringLiteral("&Stop"));
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
        QCOMPARE(rowAt(dialog, 1).icon->accessibleName(), QStringLiteral("Done"));
        QCOMPARE(rowAt(dialog, 2).icon->accessibleName(), QStringLiteral("Done"));
    }
    QVERIFY(dialog.isVisible());
    QCOMPARE(closed.count(), 0);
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
    dialog.start();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy closed(&dialog, &QDialog::finished);
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);

    ModalAnswerer answerer([](QWidget* modal) { modal->close(); });
    if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QVERIFY(dialog.close());

    QCOMPARE(answerer.answered(), 0);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toInt(), 0);
    QVERIFY(!dialog.isVisible());
}

void TestTransferDialog::destroyedWhileDownloadingStopsItsWorkers() {
    const QString dir = destination->path();
    auto dialog = std::make_unique<TransferDialog>(credentialsFor(*server),
                                                   foldersOf(*account, {0, 3}), dir, true);
    auto gate = std::make_unique<Gate>(5);
    for (SyncThread* worker : dialog->findChildren<SyncThread*>())
        gate->attach(worker);
    dialog->show();
    dialog->start();
    QTRY_COMPARE_WITH_TIMEOUT(gate->waiting(), 2, transferTimeoutMs);
    QPointer<SyncThread> worker = dialog->findChildren<SyncThread*>().value(0);
    QVERIFY(worker && worker->isRunning());

    gate->open();
    dialog.reset(); // would abort the program if a running thread object were destroyed
    QVERIFY(worker.isNull());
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
    if (readOnly && ::geteuid() == 0)
        QSKIP("the superuser writes into read-only directories");
    QString dir = destination->filePath(QStringLiteral("chosen"));
    QVERIFY(QDir().mkpath(dir));
    if (readOnly)
        QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
    else
        QVERIFY(QDir(dir).removeRecursively());

    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {0, 1, 3}), dir, true);
    dialog.show();
    dialog.start();
    QSignalSpy closed(&dialog, &QDialog::finished);
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    for (int r = 1; r <= 3; ++r) {
        const Row row = rowAt(dialog, r);
        QCOMPARE(row.status->text(),
                 QStringLiteral("The mailbox could not be written to %1. Check that the folder "
                                "exists, can be written and has room.")
                     .arg(dir));
        QCOMPARE(row.status->toolTip(), QStringLiteral("Can't create temporary file"));
        QCOMPARE(row.icon->accessibleName(), QStringLiteral("Failed"));
        QVERIFY(!row.full());
    }
    QCOMPARE(headingOf(dialog), QStringLiteral("3 of 3 folders failed."));
    QCOMPARE(QDir(dir).exists(), readOnly);
    if (readOnly) {
        QCOMPARE(entries(dir), QStringList());
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTest::mouseClick(buttonOf(dialog), Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toInt(), 0);
}

void TestTransferDialog::destinationHeldByAnotherRunFailsEveryRow() {
    const QString dir = destination->path();
    auto other = std::make_unique<DestinationLock>();
    QCOMPARE(other->acquire(dir), DestinationLock::Result::Acquired);

    TransferDialog dialog(credentialsFor(*server), foldersOf(*account, {1, 4}), dir, true);
    dialog.show();
    server->clear_requests();
    dialog.start();
    QVERIFY(ended(dialog));
    const QString reason =
        QStringLiteral("Another download into %1 is running (process %2); wait for it to end, "
                       "or stop it, and try again.")
            .arg(dir)
            .arg(QCoreApplication::applicationPid());
    for (int r = 1; r <= 2; ++r) {
        QCOMPARE(rowAt(dialog, r).status->text(), reason);
        QCOMPARE(rowAt(dialog, r).icon->accessibleName(), QStringLiteral("Failed"));
    }
    QCOMPARE(headingOf(dialog), QStringLiteral("2 of 2 folders failed."));
    QCOMPARE(server->request_count(), std::size_t(0));
    QCOMPARE(entries(dir), QStringList());

    // Once the other run has ended, retrying downloads both folders, and holds the destination
    // while it does.
    other.reset();
    QVERIFY(retryButtonOf(dialog)->isVisible());
    QTest::mouseClick(retryButtonOf(dialog), Qt::LeftButton);
    DestinationLock probe;
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isRunning() || ended(dialog), transferTimeoutMs);
    if (dialog.isRunning())
        QCOMPARE(probe.acquire(dir), DestinationLock::Result::Busy);
    QTRY_VERIFY_WITH_TIMEOUT(ended(dialog), transferTimeoutMs);
    QCOMPARE(headingOf(dialog).left(6), QStringLiteral("Done: "));
    QCOMPARE(probe.acquire(dir), DestinationLock::Result::Acquired);
}

QTEST_MAIN(TestTransferDialog)
#include "tst_transferdialog.moc"
