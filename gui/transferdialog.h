// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TRANSFERDIALOG_H
#define TRANSFERDIALOG_H

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backupschedule.h"
#include "destinationlock.h"
#include "error.h"
#include "folderestimates.h"
#include "logincredentials.h"
#include "mailfolders.h"
#include "transfermeter.h"
#include "transferrun.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// Last wizard step: downloads every chosen folder at once, one worker per folder, and shows how
// it goes.
//
// A row per folder: its name, a bar ("1,234 of 5,000" when the number of messages to fetch is
// known, a busy bar otherwise), and the messages and bytes saved so far; a folder whose backup
// goes on from an earlier run says how many messages its mailbox already held ("continuing:
// 1,234 already saved"). A failed row keeps its bar where it stopped and says why in plain
// words; a row the user stopped says so in neutral colours, as the next run goes on from there.
// Above the rows, one line sums it up: the messages, the bytes, the rate and the time left. At
// the end the heading says what happened, with the same count of saved messages as the overall
// line and the sum of the rows (every attempt of this page counts, the folders that did not
// finish too). "Retry Failed Folders" (only after real failures) resumes the folders that
// failed, "Open Folder" shows the destination in the file manager, and Close (the default
// button) closes the dialog. What the run told about the folders' mailboxes (a folder renamed
// or moved on the server took its mailbox along, a server reset, a saved folder no longer on the
// server) stays in the folder's row and is listed again above the rows at the end.
//
// Sizes are in decimal units (engine::sizeText), as the command shows them. The window fits a
// small screen: beyond what fits, the rows scroll.
//
// A view of an engine::TransferRun, which the dialog owns and which does the work: the dialog
// shows the run's signals and hands it the buttons' requests. The run's workers are created
// with the dialog but only start with start(). Stop (and Escape, and closing the window) asks
// first and then waits for every worker to stop.
class TransferDialog : public QDialog {
    Q_OBJECT

public:
    // Opens a folder in the desktop's file manager; true when that worked.
    using FolderOpener = std::function<bool(const QUrl&)>;
    // Messages each download is expected to fetch, by folder server id.
    using ExpectedCounts = engine::TransferRun::ExpectedCounts;

    TransferDialog(engine::LoginCredentials credentials, engine::FolderList folders,
                   QString storeLocation, bool resume, QWidget* parent = nullptr);
    ~TransferDialog() override;

    // Before start(): gives the rows of these folders a determinate bar.
    void setExpectedCounts(const ExpectedCounts& counts);
    // Replaces the desktop's file manager (for tests).
    void setFolderOpener(FolderOpener opener);
    // Before start(): every folder of the account (the transfer run's too), so that the
    // schedule offered at the end names the chosen folders by their paths.
    void setAccountFolders(engine::FolderList all);
    // Replaces the schedule the end of the page offers (for tests); null: none is offered.
    void setSchedule(std::shared_ptr<engine::BackupSchedule> schedule);
    // Before start(): takes over the lock the destination page took, so that the destination
    // stays locked from that page to the end of the transfer.
    void takeDestinationLock(engine::DestinationLock& lock) { run->takeDestinationLock(lock); }

    // Starts every worker. Once only; later calls do nothing.
    void start();
    // The same once the server has counted the folders whose counts in `measured` were not
    // taken from the key their downloads start from.
    void countAndStart(const engine::FolderEstimates& measured);
    bool isRunning() const { return run->runningCount() > 0; }
    engine::TransferRun& transferRun() { return *run; }

    // Escape and the window's close button: closes at once when no worker runs; otherwise the
    // same confirmation and waiting as the Cancel button, so a running worker is never destroyed.
    void reject() override;

private:
    // Stopped: the user stopped the run before the folder finished (not a failure).
    enum class RowState { Waiting, Running, Done, Failed, Stopped };

    struct FolderRow {
        QString name;
        QWidget* widget = nullptr;
        QLabel* icon = nullptr;
        QLabel* status = nullptr;
        QProgressBar* bar = nullptr;
        RowState state = RowState::Waiting;
        int expected = -1;   // messages this attempt should fetch; -1 when unknown
        qint64 messages = 0; // messages this attempt has begun; once ended, those it saved
        qint64 bytes = 0;    // bytes this attempt has added to the folder's mailbox
        // What the earlier attempts of this page (before a retry) saved.
        qint64 earlierMessages = 0;
        qint64 earlierBytes = 0;
        // Messages the folder's mailbox held from earlier runs when its backup went on from
        // there (0 for a folder that starts from the beginning).
        qint64 savedBefore = 0;
        QString failure;     // the worker's last message text
        engine::Error error; // why the worker stopped
        QString notice;      // something the worker wants the user to know, not a failure
        QString warning;     // a notice that stays in view (mail another program added, kept)
        // What was told of the folder before its download began (its mailbox renamed or moved
        // with it, a folder that is new only in name): kept through every retry.
        QStringList placeNotes;
        int shownEnd = -1; // the ended state the colours and icon show; 0 while not ended
    };

    void addRow(const engine::Folder& folder);
    void readSavedBefore();
    // Messages this page has saved into the folder (every attempt); the total it should reach
    // (-1 when unknown).
    static qint64 savedOf(const FolderRow& row) { return row.earlierMessages + row.messages; }
    static qint64 bytesOf(const FolderRow& row) { return row.earlierBytes + row.bytes; }
    static qint64 totalOf(const FolderRow& row);
    void countsChanged();
    void folderStarted(int index);
    void folderProgress(int index, qint64 messages, qint64 bytes);
    void folderNotice(int index, const QString& text);
    void folderWarning(int index, const QString& text);
    void folderEnded(int index, const engine::Error& error, const QString& text);
    void serverWait(int seconds);
    void showRow(FolderRow& row);
    void showOverall();
    void showEnd();
    void showNotes();
    void closeClicked();
    void retryClicked();
    void openFolderClicked();
    void fitToRows();

    QString storeLocation;
    // The account and device the run's states belong to, and whether the backup goes on.
    std::string server;
    std::string user;
    std::string deviceId;
    bool resume = true;
    bool started = false;
    bool endedOnce = false;
    bool canceled = false;
    // The server's pause: seconds left (0: none), shown in the rows running or waiting.
    int serverWaitSeconds = 0;
    std::vector<FolderRow> rows;
    FolderOpener opener;
    engine::TransferRun* run = nullptr;

    QLabel* logo = nullptr;
    QLabel* heading = nullptr;
    QLabel* overall = nullptr;
    // At the end: what the run told about the folders' mailboxes, and the saved folders that
    // are no longer on the server.
    QLabel* notes = nullptr;
    QScrollArea* rowsArea = nullptr;
    QVBoxLayout* rowsLayout = nullptr;
    QPushButton* openFolderButton = nullptr;
    QPushButton* retryButton = nullptr;
    QPushButton* closeButton = nullptr;
    // "Keep this backup up to date", shown when the run has ended.
    class SchedulePanel* schedulePanel = nullptr;
    std::shared_ptr<engine::BackupSchedule> schedule;
    bool scheduleReplaced = false;
    engine::FolderList accountFolders;
    engine::LoginCredentials signedIn; // shares the run's credential source
    engine::FolderList chosenFolders;
    // The backup as a scheduled run of the command would make it.
    engine::ScheduledBackup scheduledBackup() const;
    void offerSchedule();
    void keepSecretForSchedule(bool scheduled);

    // The rate and time left, from the run's samples.
    engine::TransferMeter meter;
    qint64 finishedAfterMs = 0;
};

#endif
