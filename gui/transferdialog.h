#ifndef TRANSFERDIALOG_H
#define TRANSFERDIALOG_H

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mailfolders.h"

#include "destinationlock.h"
#include "folderestimates.h"
#include "logincredentials.h"
#include "syncthread.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// Last wizard step: downloads every chosen folder at once, one worker per folder, and shows how
// it goes.
//
// A row per folder: its name, a bar ("1,234 of 5,000" when the number of messages to fetch is
// known, a busy bar otherwise), and the messages and bytes saved so far; a failed row keeps its
// bar where it stopped and says why in plain words. Above the rows, one line sums it up: the
// messages, the bytes, the rate and the time left. At the end the heading says what happened,
// "Retry failed folders" resumes the folders that did not finish, "Open folder" shows the
// destination in the file manager, and Finish (the default button) closes the dialog.
//
// The workers are created with the dialog but only start with start(). Cancel (and Escape, and
// closing the window) asks first and then waits for every worker to stop.
class TransferDialog : public QDialog {
    Q_OBJECT

public:
    // Opens a folder in the desktop's file manager; true when that worked.
    using FolderOpener = std::function<bool(const QUrl&)>;
    // Messages each download is expected to fetch, by folder server id.
    using ExpectedCounts = std::map<std::string, int>;

    TransferDialog(engine::LoginCredentials credentials, engine::FolderList folders,
                   QString storeLocation, bool resume, QWidget* parent = nullptr);
    ~TransferDialog() override;

    // Before start(): gives the rows of these folders a determinate bar.
    void setExpectedCounts(const ExpectedCounts& counts);
    // Replaces the desktop's file manager (for tests).
    void setFolderOpener(FolderOpener opener);
    // Before start(): takes over the lock the destination page took, so that the destination
    // stays locked from that page to the end of the transfer.
    void takeDestinationLock(engine::DestinationLock& lock) { destinationLock.takeOver(lock); }

    // Starts every worker. Once only; later calls do nothing.
    void start();
    bool isRunning() const { return runningWorkers > 0; }

    // Escape and the window's close button: closes at once when no worker runs; otherwise the
    // same confirmation and waiting as the Cancel button, so a running worker is never destroyed.
    void reject() override;

private:
    enum class RowState { Waiting, Running, Done, Failed };

    struct FolderRow {
        std::string folderId;
        std::string folderName;
        QString name;
        engine::SyncThread* worker = nullptr;
        QWidget* widget = nullptr;
        QLabel* icon = nullptr;
        QLabel* status = nullptr;
        QProgressBar* bar = nullptr;
        RowState state = RowState::Waiting;
        int expected = -1; // messages this run should fetch; -1 when unknown
        int messages = 0;  // messages this run has begun
        qint64 baseBytes = 0;
        qint64 bytes = 0;    // bytes this run has added to the mailbox
        QString failure;     // the worker's last message text
        engine::Error error; // why the worker stopped
        QString notice;      // something the worker wants the user to know, not a failure
        QString warning;     // a notice that stays in view (mail another program added, kept)
        int shownEnd = -1;   // the ended state the colours and icon show; 0 while not ended
    };

    void addRow(const engine::Folder& folder);
    engine::SyncThread* createWorker(FolderRow& row, bool resume);
    void startRow(FolderRow& row);
    FolderRow* rowOf(QObject* worker);
    void workerMessage(int count);
    void workerError(const QString& text);
    void workerNotice(const QString& text);
    void workerWarning(const QString& text);
    void workerFinished();
    void showRow(FolderRow& row);
    void measure();
    void showOverall();
    void showEnd();
    void closeClicked();
    void retryClicked();
    void retryCounted();
    void openFolderClicked();
    void cancelWorkers();
    void fitToRows();
    // Starts the clock of a run (the first or a retry) and takes the destination; false, with
    // the waiting rows failed and the end shown, when another run holds it.
    bool beginRun();
    bool takeDestination();

    engine::LoginCredentials credentials;
    QString storeLocation;
    bool resume;
    bool started = false;
    bool canceled = false;
    int runningWorkers = 0;
    std::vector<FolderRow> rows;
    FolderOpener opener;
    // Counts what is left of the failed folders before they are retried.
    std::unique_ptr<engine::FolderEstimator> retryCounter;
    // Held while workers run, so that no other download (another window, the backup command)
    // writes into the same destination.
    engine::DestinationLock destinationLock;

    QLabel* logo = nullptr;
    QLabel* heading = nullptr;
    QLabel* overall = nullptr;
    QScrollArea* rowsArea = nullptr;
    QVBoxLayout* rowsLayout = nullptr;
    QPushButton* openFolderButton = nullptr;
    QPushButton* retryButton = nullptr;
    QPushButton* closeButton = nullptr;

    // Progress measured on a timer: the mailboxes' growth, and recent samples for the rate.
    QTimer meter;
    QElapsedTimer clock;
    struct Sample {
        qint64 ms;
        qint64 bytes;
        qint64 messages;
    };
    std::deque<Sample> samples;
    qint64 finishedAfterMs = 0;
};

#endif
