#include "transferdialog.h"

#include "displaytext.h"
#include "imageresources.h"
#include "mailboxnames.h"
#include "syncthread.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

using namespace engine;

namespace {

// How long cancelWorkers blocks on one worker before it lets the window repaint and the
// workers' queued signals through.
const unsigned long cancelWaitSlice = 50;
// How often the mailboxes are measured and the figures redrawn.
const int meterIntervalMs = 500;
// The rate is taken over this much of the recent past.
const qint64 rateWindowMs = 10000;
// No time left is guessed before this much of the download has been seen.
const qint64 firstGuessAfterMs = 2000;
// The window shows this many rows before it scrolls.
const int rowsWithoutScrolling = 10;

qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

QString count(qint64 n) {
    return QLocale().toString(n);
}

QString bytesText(qint64 bytes) {
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

// Without a translation loaded, "%n item(s)" would show its brackets: the plurals are spelt out.
QString messagesText(qint64 n) {
    return n == 1 ? TransferDialog::tr("1 message")
                  : TransferDialog::tr("%1 messages").arg(count(n));
}

QString foldersText(qint64 n) {
    return n == 1 ? TransferDialog::tr("1 folder") : TransferDialog::tr("%1 folders").arg(count(n));
}

QString minutesText(qint64 n) {
    return n == 1 ? TransferDialog::tr("1 minute") : TransferDialog::tr("%1 minutes").arg(n);
}

QString secondsText(qint64 n) {
    return n == 1 ? TransferDialog::tr("1 second") : TransferDialog::tr("%1 seconds").arg(n);
}

QString durationText(qint64 seconds) {
    if (seconds < 60)
        return TransferDialog::tr("less than a minute");
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 60)
        return minutesText(minutes);
    const QString hours = minutes < 120 ? TransferDialog::tr("1 hour")
                                        : TransferDialog::tr("%1 hours").arg(minutes / 60);
    return minutes % 60 == 0 ? hours : hours + QLatin1Char(' ') + minutesText(minutes % 60);
}

// Why a worker stopped, said the way a user understands it.
QString plainReason(const Error& error, const QString& text, const QString& destination) {
    switch (error.kind) {
    case Error::Kind::Canceled:
        return TransferDialog::tr("Stopped: you cancelled the download.");
    case Error::Kind::Connection:
        return TransferDialog::tr("The connection to the server was lost. Check the network and "
                                  "retry.");
    case Error::Kind::SignInRefused:
        return TransferDialog::tr("The server no longer accepts the password. Sign in again.");
    case Error::Kind::Destination:
        return TransferDialog::tr("The mailbox could not be written to %1. Check that the "
                                  "folder exists, can be written and has room.")
            .arg(QDir::toNativeSeparators(destination));
    case Error::Kind::FolderGone:
        return TransferDialog::tr("The folder is no longer on the server.");
    case Error::Kind::ServerStatus:
        if (error.command == "Sync")
            return TransferDialog::tr("The server would not list this folder's messages "
                                      "(status %1).")
                .arg(error.serverStatus);
        if (error.command == "ItemOperations")
            return TransferDialog::tr("The server would not hand out a message (status %1).")
                .arg(error.serverStatus);
        break;
    case Error::Kind::DeviceRefused:
    case Error::Kind::None:
    case Error::Kind::Other:
        break;
    }
    return text;
}

} // namespace

TransferDialog::TransferDialog(LoginCredentials credentials, engine::FolderList folders,
                               QString storeLocation, bool resume, QWidget* parent)
    : QDialog(parent), credentials(std::move(credentials)), storeLocation(std::move(storeLocation)),
      resume(resume), opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    ensureImageResources();
    setObjectName(QStringLiteral("TransferDialog"));
    setWindowTitle(QStringLiteral("Quillmere"));
    setMinimumWidth(520);

    logo = new QLabel;
    logo->setPixmap(headerLogo(devicePixelRatioF()));
    logo->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    heading = new QLabel(tr("Please wait while your messages are being downloaded..."));
    heading->setObjectName(QStringLiteral("heading"));
    heading->setWordWrap(true);
    heading->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    overall = new QLabel;
    overall->setObjectName(QStringLiteral("overall"));
    overall->setWordWrap(true);
    overall->setAccessibleName(tr("Overall progress"));
    auto* texts = new QVBoxLayout;
    texts->addWidget(heading);
    texts->addWidget(overall);
    texts->addStretch();
    auto* header = new QHBoxLayout;
    header->addWidget(logo);
    header->addLayout(texts, 1);

    auto* content = new QWidget;
    rowsLayout = new QVBoxLayout(content);
    rowsArea = new QScrollArea;
    rowsArea->setObjectName(QStringLiteral("rows"));
    rowsArea->setWidgetResizable(true);
    rowsArea->setWidget(content);
    rowsArea->setAccessibleName(tr("Folders"));
    rowsArea->setFocusPolicy(Qt::NoFocus);

    openFolderButton = new QPushButton(tr("&Open folder"));
    openFolderButton->setObjectName(QStringLiteral("openFolderButton"));
    openFolderButton->setAutoDefault(false);
    openFolderButton->setToolTip(QDir::toNativeSeparators(this->storeLocation));
    retryButton = new QPushButton(tr("&Retry failed folders"));
    retryButton->setObjectName(QStringLiteral("retryButton"));
    retryButton->setAutoDefault(false);
    retryButton->hide();
    closeButton = new QPushButton(tr("Cancel"));
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(openFolderButton);
    buttons->addStretch();
    buttons->addWidget(retryButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(rowsArea, 1);
    layout->addLayout(buttons);

    connect(closeButton, &QPushButton::clicked, this, &TransferDialog::closeClicked);
    connect(retryButton, &QPushButton::clicked, this, &TransferDialog::retryClicked);
    connect(openFolderButton, &QPushButton::clicked, this, &TransferDialog::openFolderClicked);
    connect(&meter, &QTimer::timeout, this, &TransferDialog::measure);

    rows.reserve(folders.size());
    for (const engine::Folder& folder : folders)
        addRow(folder);
    rowsLayout->addStretch();
    setTabOrder(openFolderButton, retryButton);
    setTabOrder(retryButton, closeButton);
    showOverall();
    fitToRows();
}

TransferDialog::~TransferDialog() {
    // Destroying a running thread object aborts the program; stop the workers first.
    for (FolderRow& row : rows)
        if (row.worker)
            row.worker->cancel();
    for (FolderRow& row : rows)
        if (row.worker)
            row.worker->wait();
}

void TransferDialog::addRow(const engine::Folder& folder) {
    rows.emplace_back();
    FolderRow& row = rows.back();
    row.folderId = folder.server_id;
    row.folderName = folder.display_name;
    row.name = displayTextFromUtf8(folder.display_name);

    row.widget = new QWidget;
    row.widget->setObjectName(QStringLiteral("folderRow"));
    row.widget->setAccessibleName(row.name);
    row.icon = new QLabel;
    row.icon->setObjectName(QStringLiteral("folderIcon"));
    row.icon->setPixmap(downloadSymbol(devicePixelRatioF()));
    row.icon->setFixedSize(36, 36);
    auto* name = new QLabel(row.name);
    name->setObjectName(QStringLiteral("folderName"));
    name->setTextFormat(Qt::PlainText);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    row.status = new QLabel;
    row.status->setObjectName(QStringLiteral("folderStatus"));
    row.status->setTextFormat(Qt::PlainText);
    row.status->setWordWrap(true);
    row.status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row.bar = new QProgressBar;
    row.bar->setObjectName(QStringLiteral("folderProgress"));
    row.bar->setAccessibleName(tr("%1 progress").arg(row.name));

    auto* labels = new QHBoxLayout;
    labels->addWidget(name, 0);
    labels->addWidget(row.status, 1);
    auto* column = new QVBoxLayout;
    column->addLayout(labels);
    column->addWidget(row.bar);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(row.icon, 0, Qt::AlignBottom);
    line->addLayout(column, 1);
    rowsLayout->addWidget(row.widget);

    row.worker = createWorker(row, resume);
    showRow(row);
}

SyncThread* TransferDialog::createWorker(FolderRow& row, bool resumeRun) {
    auto* worker =
        new SyncThread(credentials, row.folderId, row.folderName, storeLocation, resumeRun, this);
    connect(worker, &SyncThread::currentFolderMessage, this, &TransferDialog::workerMessage,
            Qt::QueuedConnection);
    connect(worker, &SyncThread::downloadError, this, &TransferDialog::workerError,
            Qt::QueuedConnection);
    connect(worker, &SyncThread::folderNotice, this, &TransferDialog::workerNotice,
            Qt::QueuedConnection);
    connect(worker, &SyncThread::folderWarning, this, &TransferDialog::workerWarning,
            Qt::QueuedConnection);
    connect(worker, &QThread::finished, this, &TransferDialog::workerFinished,
            Qt::QueuedConnection);
    return worker;
}

void TransferDialog::setExpectedCounts(const ExpectedCounts& counts) {
    for (FolderRow& row : rows) {
        if (row.state != RowState::Waiting)
            continue;
        const auto it = counts.find(row.folderId);
        row.expected = it != counts.end() && it->second >= 0 ? it->second : -1;
        showRow(row);
    }
    showOverall();
}

void TransferDialog::setFolderOpener(FolderOpener replacement) {
    opener = std::move(replacement);
}

void TransferDialog::start() {
    if (started)
        return;
    started = true;
    if (!beginRun())
        return;
    for (FolderRow& row : rows)
        startRow(row);
    if (runningWorkers == 0)
        showEnd();
    else
        meter.start(meterIntervalMs);
    showOverall();
}

bool TransferDialog::beginRun() {
    clock.start();
    samples.clear();
    if (takeDestination())
        return true;
    showEnd();
    showOverall();
    return false;
}

bool TransferDialog::takeDestination() {
    if (rows.empty() || destinationLock.held())
        return true;
    // A destination that cannot be written is left to the workers, which say so per folder.
    if (destinationLock.acquire(storeLocation) != DestinationLock::Result::Busy)
        return true;
    const QString reason = destinationLock.message(storeLocation);
    for (FolderRow& row : rows) {
        if (row.state != RowState::Waiting)
            continue;
        row.failure = reason;
        row.error = Error::of(Error::Kind::Other);
        row.state = RowState::Failed;
        showRow(row);
    }
    return false;
}

void TransferDialog::startRow(FolderRow& row) {
    // Only the mailbox's growth counts: from the beginning too, what it holds is kept.
    row.baseBytes = fileSize(row.worker->path());
    row.bytes = 0;
    row.messages = 0;
    row.failure.clear();
    row.error = Error();
    row.notice.clear();
    row.warning.clear();
    row.state = RowState::Running;
    ++runningWorkers;
    showRow(row);
    row.worker->start();
}

TransferDialog::FolderRow* TransferDialog::rowOf(QObject* worker) {
    for (FolderRow& row : rows)
        if (row.worker == worker)
            return &row;
    return nullptr;
}

void TransferDialog::workerMessage(int n) {
    FolderRow* row = rowOf(sender());
    if (row == nullptr)
        return;
    row->messages = n;
    showRow(*row);
}

void TransferDialog::workerError(const QString& text) {
    FolderRow* row = rowOf(sender());
    if (row != nullptr) {
        row->failure = text;
        row->error = row->worker->error();
    }
}

void TransferDialog::workerNotice(const QString& text) {
    FolderRow* row = rowOf(sender());
    if (row == nullptr)
        return;
    // A warning (mail another program added to the mailbox is kept) stays in view.
    row->notice = row->warning.isEmpty() || text == row->warning
                      ? text
                      : row->warning + QLatin1Char(' ') + text;
    showRow(*row);
}

void TransferDialog::workerWarning(const QString& text) {
    FolderRow* row = rowOf(sender());
    if (row == nullptr)
        return;
    row->warning = text;
    row->notice = text;
    showRow(*row);
}

void TransferDialog::workerFinished() {
    FolderRow* row = rowOf(sender());
    if (row == nullptr || row->state != RowState::Running)
        return;
    row->bytes = std::max<qint64>(0, fileSize(row->worker->path()) - row->baseBytes);
    row->state = row->failure.isEmpty() ? RowState::Done : RowState::Failed;
    showRow(*row);
    if (--runningWorkers == 0)
        showEnd();
    showOverall();
}

void TransferDialog::showRow(FolderRow& row) {
    QProgressBar* bar = row.bar;
    const int shownMax = row.expected >= 0 ? std::max({row.expected, row.messages, 1}) : 0;
    const QString of =
        row.expected >= 0
            ? tr("%1 of %2").arg(count(row.messages), count(std::max(row.expected, row.messages)))
            : QString();
    QString status;
    QIcon icon;
    switch (row.state) {
    case RowState::Waiting:
        status = tr("Waiting");
        bar->setRange(0, std::max(shownMax, 1));
        bar->setValue(0);
        bar->setFormat(of);
        break;
    case RowState::Running:
        if (row.expected >= 0) {
            bar->setRange(0, shownMax);
            bar->setValue(row.messages);
            bar->setFormat(of);
            status = bytesText(row.bytes);
        } else {
            bar->setRange(0, 0); // busy: how many are to come is not known
            bar->setFormat(QString());
            status = messagesText(row.messages) + QStringLiteral(" · ") + bytesText(row.bytes);
        }
        break;
    case RowState::Done: {
        const int total = std::max(row.messages, 1);
        bar->setRange(0, total);
        bar->setValue(total);
        bar->setFormat(row.expected >= 0 || row.messages > 0
                           ? tr("%1 of %2").arg(count(row.messages), count(row.messages))
                           : QString());
        status = row.messages > 0 ? tr("Saved: %1").arg(messagesText(row.messages)) +
                                        QStringLiteral(", ") + bytesText(row.bytes)
                                  : tr("Up to date");
        // What the worker wanted the user to know says more than the plain result.
        if (!row.notice.isEmpty())
            status = row.notice;
        icon = style()->standardIcon(QStyle::SP_DialogApplyButton);
        break;
    }
    case RowState::Failed:
        // The bar stays where the download stopped.
        if (row.expected >= 0) {
            bar->setRange(0, shownMax);
            bar->setValue(row.messages);
            bar->setFormat(of);
        } else {
            bar->setRange(0, std::max(row.messages, 1));
            bar->setValue(0);
            bar->setFormat(messagesText(row.messages));
        }
        status = plainReason(row.error, row.failure, storeLocation);
        icon = style()->standardIcon(QStyle::SP_MessageBoxCritical);
        break;
    }

    const bool failed = row.state == RowState::Failed;
    row.status->setText(status);
    row.widget->setAccessibleDescription(status);
    bar->setAccessibleDescription(bar->format().isEmpty() ? status : bar->format());
    // Colours and icon change with the state only; a new message leaves them alone.
    const bool ended = row.state == RowState::Done || failed;
    if (row.shownEnd == (ended ? int(row.state) : 0))
        return;
    row.shownEnd = ended ? int(row.state) : 0;
    row.status->setToolTip(failed ? row.failure : QString());
    QPalette palette = QApplication::palette(row.status);
    if (failed)
        palette.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    row.status->setPalette(palette);
    QPalette barPalette = QApplication::palette(bar);
    if (failed)
        barPalette.setColor(QPalette::Highlight, QColor(0xb0, 0x00, 0x20));
    bar->setPalette(barPalette);
    row.icon->setPixmap(icon.isNull() ? downloadSymbol(devicePixelRatioF())
                                      : icon.pixmap(QSize(36, 36), devicePixelRatioF()));
    row.icon->setAccessibleName(failed                        ? tr("Failed")
                                : row.state == RowState::Done ? tr("Done")
                                                              : tr("Downloading"));
}

void TransferDialog::measure() {
    for (FolderRow& row : rows) {
        if (row.state != RowState::Running)
            continue;
        const qint64 size = fileSize(row.worker->path());
        if (size < row.baseBytes)
            row.baseBytes = 0; // the mailbox was started over
        row.bytes = std::max<qint64>(0, size - row.baseBytes);
        showRow(row);
    }
    showOverall();
}

void TransferDialog::showOverall() {
    qint64 messages = 0;
    qint64 expected = 0;
    qint64 bytes = 0;
    bool allKnown = !rows.empty();
    for (const FolderRow& row : rows) {
        messages += row.messages;
        bytes += row.bytes;
        if (row.expected >= 0)
            expected += std::max(row.expected, row.messages);
        else
            allKnown = false;
    }

    QStringList parts;
    parts << (allKnown ? tr("%1 of %2 messages").arg(count(messages), count(expected))
                       : messagesText(messages));
    parts << tr("%1 saved").arg(bytesText(bytes));
    if (!started) {
        overall->setText(allKnown ? tr("%1 to download").arg(messagesText(expected)) : QString());
        return;
    }
    if (runningWorkers > 0) {
        const qint64 now = clock.elapsed();
        samples.push_back({now, bytes, messages});
        while (samples.size() > 2 && now - samples.front().ms > rateWindowMs)
            samples.pop_front();
        const Sample& first = samples.front();
        const qint64 span = now - first.ms;
        if (span > 0 && now >= firstGuessAfterMs) {
            const double bytesPerSecond = double(bytes - first.bytes) * 1000.0 / double(span);
            parts << tr("%1/s").arg(bytesText(qint64(bytesPerSecond)));
            const double messagesPerSecond =
                double(messages - first.messages) * 1000.0 / double(span);
            if (allKnown && messagesPerSecond > 0) {
                const qint64 left = qint64(double(expected - messages) / messagesPerSecond);
                parts << (left < 60 ? tr("less than a minute left")
                                    : tr("about %1 left").arg(durationText(left)));
            }
        }
    } else {
        parts << tr("in %1").arg(finishedAfterMs < 60000
                                     ? secondsText((finishedAfterMs + 999) / 1000)
                                     : durationText(finishedAfterMs / 1000));
    }
    overall->setText(parts.join(QStringLiteral(" · ")));
}

void TransferDialog::showEnd() {
    meter.stop();
    destinationLock.release();
    finishedAfterMs = clock.isValid() ? clock.elapsed() : 0;
    qint64 saved = 0;
    int done = 0;
    int failed = 0;
    for (const FolderRow& row : rows) {
        if (row.state == RowState::Done) {
            ++done;
            saved += row.messages;
        } else if (row.state == RowState::Failed) {
            ++failed;
        }
    }
    const QString where = QDir::toNativeSeparators(storeLocation);
    const QString savedText =
        tr("%1 in %2 saved to %3").arg(messagesText(saved), foldersText(done), where);
    const QString allFolders = foldersText(qint64(rows.size()));
    if (rows.empty())
        heading->setText(tr("Nothing to download."));
    else if (failed == 0)
        heading->setText(tr("Done: %1.").arg(savedText));
    else if (canceled && done == 0)
        heading->setText(tr("Cancelled: %1 of %2 did not finish.").arg(count(failed), allFolders));
    else if (canceled)
        heading->setText(tr("Cancelled: %1 of %2 did not finish; %3.")
                             .arg(count(failed), allFolders, savedText));
    else if (done == 0)
        heading->setText(tr("%1 of %2 failed.").arg(count(failed), allFolders));
    else
        heading->setText(tr("%1 of %2 failed; %3.").arg(count(failed), allFolders, savedText));
    heading->setAccessibleName(heading->text());

    retryButton->setVisible(failed > 0);
    closeButton->setText(tr("&Finish"));
    closeButton->setEnabled(true);
    closeButton->setDefault(true);
    closeButton->setFocus();
    if (QAccessible::isActive()) {
        QAccessibleEvent event(heading, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void TransferDialog::retryClicked() {
    if (runningWorkers > 0 || retryCounter)
        return;
    canceled = false;
    retryButton->hide();
    closeButton->setText(tr("Cancel"));
    closeButton->setDefault(false);
    heading->setText(tr("Please wait while your messages are being downloaded..."));
    // What is left of each failed folder is counted first, from the place its mailbox has
    // reached; the downloads start once that is known.
    std::vector<EstimateRequest> asked;
    for (FolderRow& row : rows) {
        if (row.state != RowState::Failed)
            continue;
        row.state = RowState::Waiting;
        row.expected = -1;
        row.messages = 0;
        row.bytes = 0;
        showRow(row);
        asked.push_back(
            {row.folderId, startingSyncKey(storeLocation, credentials, row.folderId, true)});
    }
    retryCounter = std::make_unique<FolderEstimator>(credentials, asked);
    connect(retryCounter.get(), &FolderEstimator::finished, this, &TransferDialog::retryCounted);
    retryCounter->start();
    showOverall();
}

void TransferDialog::retryCounted() {
    if (!retryCounter)
        return;
    const FolderEstimates counted = retryCounter->estimates();
    retryCounter.release()->deleteLater(); // it is still emitting
    if (!beginRun())
        return;
    for (FolderRow& row : rows) {
        if (row.state != RowState::Waiting)
            continue;
        const auto it = counted.find(row.folderId);
        row.expected = it != counted.end() ? it->second.count : -1;
        // The earlier worker has ended; the new one goes on from what it saved.
        row.worker->deleteLater();
        row.worker = createWorker(row, true);
        startRow(row);
    }
    if (runningWorkers == 0) {
        showEnd();
        return;
    }
    meter.start(meterIntervalMs);
    showOverall();
}

void TransferDialog::openFolderClicked() {
    const QUrl url = QUrl::fromLocalFile(storeLocation);
    if (!opener || !opener(url))
        QMessageBox::warning(
            this, tr("Open folder"),
            tr("The folder %1 could not be opened.").arg(QDir::toNativeSeparators(storeLocation)));
}

void TransferDialog::closeClicked() {
    if (runningWorkers <= 0) {
        done(0);
        return;
    }

    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Operation in progress"),
                              tr("Download in progress. Are you sure you want to cancel?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The workers may all have ended while the question was open; the button already reads
    // "Finish" then and must stay usable.
    if (runningWorkers <= 0)
        return;

    canceled = true;
    closeButton->setText(tr("Canceling..."));
    closeButton->setEnabled(false);
    cancelWorkers();
}

void TransferDialog::reject() {
    // While cancelling, the button is disabled and the waiting is already under way.
    if (!closeButton->isEnabled())
        return;
    closeClicked();
}

void TransferDialog::cancelWorkers() {
    std::vector<QPointer<SyncThread>> workers;
    for (FolderRow& row : rows)
        if (row.state == RowState::Running) {
            row.worker->cancel();
            workers.emplace_back(row.worker);
        }

    // The dialog may be closed and deleted from inside processEvents once the last worker has
    // reported; stop touching it then.
    const QPointer<TransferDialog> self(this);
    for (const QPointer<SyncThread>& worker : workers) {
        while (worker && !worker->wait(cancelWaitSlice)) {
            QCoreApplication::processEvents();
            if (!self)
                return;
        }
        // Also between two workers, so that the window never waits two slices in a row.
        QCoreApplication::processEvents();
        if (!self)
            return;
    }
}

void TransferDialog::fitToRows() {
    // Tall enough for every row up to about ten; beyond that the rows scroll.
    int height = 0;
    int shown = 0;
    for (const FolderRow& row : rows) {
        if (shown == rowsWithoutScrolling)
            break;
        height += row.widget->sizeHint().height() + rowsLayout->spacing();
        ++shown;
    }
    const QMargins margins = rowsLayout->contentsMargins();
    height += margins.top() + margins.bottom() + 2 * rowsArea->frameWidth();
    rowsArea->setMinimumHeight(std::max(height, 60));
    adjustSize();
}
