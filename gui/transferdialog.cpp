// SPDX-License-Identifier: GPL-3.0-or-later
#include "transferdialog.h"

#include "destination.h"
#include "displaytext.h"
#include "imageresources.h"
#include "reasontext.h"
#include "sizetext.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "folderplace.h"
#include "refreshtokenstore.h"
#include "schedulepanel.h"

#include <set>

#include <algorithm>
#include <climits>

using namespace engine;

namespace {

// The rate is taken over this much of the recent past.
const qint64 rateWindowMs = 10000;
// No time left is guessed before this much of the download has been seen.
const qint64 firstGuessAfterMs = 2000;
// The window shows this many rows before it scrolls, where the screen has room for them.
const int rowsWithoutScrolling = 10;
// However small the screen, the rows' area keeps room for this many.
const int rowsAtLeast = 2;
// Room the desktop takes from a window's screen beyond its available area: the title bar.
const int windowFrameAllowance = 40;

QString count(qint64 n) {
    return QLocale().toString(n);
}

QString bytesText(qint64 bytes) {
    return sizeText(bytes);
}

// Without a translation loaded, "%n item(s)" would show its brackets: the plurals are spelt out.
QString messagesText(qint64 n) {
    return n == 1 ? TransferDialog::tr("1 message")
                  : TransferDialog::tr("%1 messages").arg(count(n));
}

QString continuingText(qint64 before) {
    return TransferDialog::tr("continuing: %1 already saved").arg(count(before));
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

} // namespace

TransferDialog::TransferDialog(LoginCredentials credentials, engine::FolderList folders,
                               QString storeLocation, bool resume, QWidget* parent)
    : QDialog(parent), storeLocation(storeLocation), server(credentials.server),
      user(credentials.user), deviceId(credentials.deviceId), resume(resume),
      opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }), meter(rateWindowMs) {
    signedIn = credentials;
    chosenFolders = folders;
    run = new TransferRun(std::move(credentials), folders, this->storeLocation, resume, this);
    connect(run, &TransferRun::countsChanged, this, &TransferDialog::countsChanged);
    connect(run, &TransferRun::runStarted, this, [this]() { meter.clear(); });
    connect(run, &TransferRun::folderStarted, this, &TransferDialog::folderStarted);
    connect(run, &TransferRun::folderProgress, this, &TransferDialog::folderProgress);
    connect(run, &TransferRun::folderNotice, this, &TransferDialog::folderNotice);
    connect(run, &TransferRun::folderWarning, this, &TransferDialog::folderWarning);
    connect(run, &TransferRun::folderEnded, this, &TransferDialog::folderEnded);
    connect(run, &TransferRun::sampled, this, &TransferDialog::showOverall);
    connect(run, &TransferRun::serverWait, this, &TransferDialog::serverWait);
    connect(run, &TransferRun::runEnded, this, [this]() {
        showEnd();
        showOverall();
    });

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
    notes = new QLabel;
    notes->setObjectName(QStringLiteral("notes"));
    notes->setTextFormat(Qt::PlainText);
    notes->setWordWrap(true);
    notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notes->setAccessibleName(tr("Notes"));
    notes->hide();
    auto* texts = new QVBoxLayout;
    texts->addWidget(heading);
    texts->addWidget(overall);
    texts->addStretch();
    auto* header = new QHBoxLayout;
    header->addWidget(logo);
    header->addLayout(texts, 1);

    auto* content = new QWidget;
    rowsLayout = new QVBoxLayout(content);
    // The notes at the end scroll with the rows, so that a long list never pushes the buttons
    // off a small screen.
    rowsLayout->addWidget(notes);
    rowsArea = new QScrollArea;
    rowsArea->setObjectName(QStringLiteral("rows"));
    rowsArea->setWidgetResizable(true);
    rowsArea->setWidget(content);
    rowsArea->setAccessibleName(tr("Folders"));
    rowsArea->setFocusPolicy(Qt::NoFocus);

    openFolderButton = new QPushButton(tr("&Open Folder"));
    openFolderButton->setObjectName(QStringLiteral("openFolderButton"));
    openFolderButton->setAutoDefault(false);
    openFolderButton->setToolTip(QDir::toNativeSeparators(this->storeLocation));
    retryButton = new QPushButton(tr("&Retry Failed Folders"));
    retryButton->setObjectName(QStringLiteral("retryButton"));
    retryButton->setAutoDefault(false);
    retryButton->hide();
    closeButton = new QPushButton(tr("&Stop"));
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(openFolderButton);
    buttons->addStretch();
    buttons->addWidget(retryButton);
    buttons->addWidget(closeButton);

    schedulePanel = new SchedulePanel;
    schedulePanel->setObjectName(QStringLiteral("schedulePanel"));
    schedulePanel->hide();
    connect(schedulePanel, &SchedulePanel::scheduleChanged, this,
            &TransferDialog::keepSecretForSchedule);

    // Above the notes and the rows, scrolling with them: never pushes the buttons off a small
    // screen.
    rowsLayout->insertWidget(0, schedulePanel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(rowsArea, 1);
    layout->addLayout(buttons);

    connect(closeButton, &QPushButton::clicked, this, &TransferDialog::closeClicked);
    connect(retryButton, &QPushButton::clicked, this, &TransferDialog::retryClicked);
    connect(openFolderButton, &QPushButton::clicked, this, &TransferDialog::openFolderClicked);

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
    // The run stops its workers and waits for them before the rows go.
    delete run;
}

void TransferDialog::addRow(const engine::Folder& folder) {
    rows.emplace_back();
    FolderRow& row = rows.back();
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

    showRow(row);
}

void TransferDialog::setExpectedCounts(const ExpectedCounts& counts) {
    run->setExpectedCounts(counts);
}

void TransferDialog::countsChanged() {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FolderRow& row = rows[i];
        if (row.state != RowState::Waiting)
            continue;
        row.expected = run->expected(int(i));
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
    readSavedBefore();
    run->start();
    showOverall();
}

void TransferDialog::countAndStart(const FolderEstimates& measured) {
    if (started)
        return;
    started = true;
    readSavedBefore();
    run->countAndStart(measured);
    showOverall();
}

void TransferDialog::readSavedBefore() {
    if (!resume || rows.empty())
        return;
    // What each folder's state holds when its backup goes on from its saved key: the messages
    // its mailbox already has. Read once, before any worker writes, so that a retry's rows do
    // not count what this page saved as saved before.
    const Destination::StateFiles states = Destination::readStateFiles(storeLocation);
    LoginCredentials account;
    account.server = server;
    account.user = user;
    account.deviceId = deviceId;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string folderId = run->folder(int(i)).server_id;
        const std::string key =
            Destination::startingSyncKey(storeLocation, states, account, folderId, true);
        if (key.empty() || key == "0")
            continue;
        for (const Destination::StateFile& file : states) {
            const MailboxState& state = file.state;
            if (file.read == MailboxState::Read::Ok && state.folderId == folderId &&
                state.user == user && state.server == server && state.deviceId == deviceId) {
                rows[i].savedBefore = std::max<qint64>(state.messages, 0);
                break;
            }
        }
        showRow(rows[i]);
    }
}

qint64 TransferDialog::totalOf(const FolderRow& row) {
    return row.expected >= 0 ? row.earlierMessages + std::max<qint64>(row.expected, row.messages)
                             : -1;
}

void TransferDialog::folderStarted(int index) {
    FolderRow& row = rows[std::size_t(index)];
    row.bytes = 0;
    row.messages = 0;
    row.failure.clear();
    row.error = Error();
    row.notice.clear();
    row.warning.clear();
    row.state = RowState::Running;
    showRow(row);
}

void TransferDialog::folderProgress(int index, qint64 messages, qint64 bytes) {
    FolderRow& row = rows[std::size_t(index)];
    row.messages = messages;
    row.bytes = bytes;
    showRow(row);
}

void TransferDialog::folderNotice(int index, const QString& text) {
    FolderRow& row = rows[std::size_t(index)];
    // A warning (mail another program added to the mailbox is kept) stays in view.
    row.notice =
        row.warning.isEmpty() || text == row.warning ? text : row.warning + QLatin1Char(' ') + text;
    showRow(row);
}

void TransferDialog::folderWarning(int index, const QString& text) {
    FolderRow& row = rows[std::size_t(index)];
    if (row.state == RowState::Waiting) {
        // Told before the download begins: about the folder's mailbox, for good.
        if (!row.placeNotes.contains(text))
            row.placeNotes << text;
        showRow(row);
        return;
    }
    if (!row.warning.contains(text))
        row.warning = row.warning.isEmpty() ? text : row.warning + QLatin1Char(' ') + text;
    row.notice = row.warning;
    showRow(row);
}

void TransferDialog::folderEnded(int index, const Error& error, const QString& text) {
    FolderRow& row = rows[std::size_t(index)];
    row.failure = text;
    row.error = error;
    row.state = !error.failed()                       ? RowState::Done
                : error.kind == Error::Kind::Canceled ? RowState::Stopped
                                                      : RowState::Failed;
    // From here on the row counts what the download saved (its commits), not what it began:
    // the same numbers as the bytes beside them and the mailbox on disk.
    row.messages = run->savedMessages(index);
    showRow(row);
    if (run->runningCount() > 0)
        showOverall();
}

void TransferDialog::serverWait(int seconds) {
    if (seconds == serverWaitSeconds)
        return;
    serverWaitSeconds = seconds;
    for (FolderRow& row : rows)
        if (row.state == RowState::Waiting || row.state == RowState::Running)
            showRow(row);
}

void TransferDialog::showRow(FolderRow& row) {
    QProgressBar* bar = row.bar;
    const qint64 saved = savedOf(row);
    const qint64 total = totalOf(row);
    const QString of = total >= 0 ? tr("%1 of %2").arg(count(saved), count(total)) : QString();
    // A bar counts in int: the counts are kept in their range.
    const auto clamp = [](qint64 n) { return int(std::min<qint64>(n, INT_MAX)); };
    QString status;
    QIcon icon;
    const bool ended = row.state == RowState::Done || row.state == RowState::Failed ||
                       row.state == RowState::Stopped;
    switch (row.state) {
    case RowState::Waiting:
        status = tr("Waiting");
        bar->setRange(0, clamp(std::max<qint64>(total, 1)));
        bar->setValue(clamp(std::min<qint64>(saved, std::max<qint64>(total, 1))));
        bar->setFormat(of);
        if (row.savedBefore > 0)
            status += QStringLiteral(" · ") + continuingText(row.savedBefore);
        break;
    case RowState::Running:
        if (total >= 0) {
            bar->setRange(0, clamp(std::max<qint64>(total, 1)));
            bar->setValue(clamp(saved));
            bar->setFormat(of);
            status = bytesText(bytesOf(row));
        } else {
            bar->setRange(0, 0); // busy: how many are to come is not known
            bar->setFormat(QString());
            status = messagesText(saved) + QStringLiteral(" · ") + bytesText(bytesOf(row));
        }
        if (row.savedBefore > 0)
            status = continuingText(row.savedBefore) + QStringLiteral(" · ") + status;
        break;
    case RowState::Done: {
        const int full = clamp(std::max<qint64>(saved, 1));
        bar->setRange(0, full);
        bar->setValue(full);
        // A folder that saved nothing (up to date, or all of it found already saved) has a
        // full bar without a count; its status says why.
        bar->setFormat(saved > 0 ? tr("%1 of %2").arg(count(saved), count(saved)) : QString());
        if (saved > 0) {
            status = tr("Saved: %1").arg(messagesText(saved)) + QStringLiteral(", ") +
                     bytesText(bytesOf(row));
            if (row.savedBefore > 0)
                status += QLatin1Char(' ') + tr("(%1 in all)").arg(count(row.savedBefore + saved));
        } else {
            status = row.savedBefore > 0
                         ? tr("Up to date: %1 already saved").arg(count(row.savedBefore))
                         : tr("Up to date");
        }
        // What the worker wanted the user to know says more than the plain result.
        if (!row.notice.isEmpty())
            status = row.notice;
        if (!row.placeNotes.isEmpty())
            status = (row.placeNotes + QStringList{status}).join(QLatin1Char(' '));
        icon = style()->standardIcon(QStyle::SP_DialogApplyButton);
        break;
    }
    case RowState::Failed:
    case RowState::Stopped:
        // The bar stays where the download stopped: at what it saved.
        if (total >= 0) {
            bar->setRange(0, clamp(std::max<qint64>(total, 1)));
            bar->setValue(clamp(saved));
            bar->setFormat(of);
        } else {
            bar->setRange(0, clamp(std::max<qint64>(saved, 1)));
            bar->setValue(0);
            bar->setFormat(messagesText(saved));
        }
        status = stopReason(row.error, row.failure, storeLocation, ReasonStyle::Sentence);
        if (!row.placeNotes.isEmpty())
            status = (row.placeNotes + QStringList{status}).join(QLatin1Char(' '));
        icon = style()->standardIcon(row.state == RowState::Failed ? QStyle::SP_MessageBoxCritical
                                                                   : QStyle::SP_MediaStop);
        break;
    }
    // While the server's pause lasts, the folders that go on after it say so.
    if (serverWaitSeconds > 0 && (row.state == RowState::Waiting || row.state == RowState::Running))
        status = tr("Server asked to wait %1 s").arg(serverWaitSeconds);

    const bool failed = row.state == RowState::Failed;
    row.status->setText(status);
    row.widget->setAccessibleDescription(status);
    bar->setAccessibleDescription(bar->format().isEmpty() ? status : bar->format());
    // Colours and icon change with the state only; a new message leaves them alone.
    if (row.shownEnd == (ended ? int(row.state) + 1 : 0))
        return;
    row.shownEnd = ended ? int(row.state) + 1 : 0;
    row.status->setToolTip(failed ? row.failure : QString());
    // Only a real failure is red; a stopped folder keeps the page's own colours.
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
    row.icon->setAccessibleName(failed                           ? tr("Failed")
                                : row.state == RowState::Stopped ? tr("Stopped")
                                : row.state == RowState::Done    ? tr("Done")
                                                                 : tr("Downloading"));
}

void TransferDialog::showOverall() {
    // The one set of numbers: the sums of the rows, as the rows show them.
    qint64 messages = 0;
    qint64 expected = 0;
    qint64 bytes = 0;
    bool allKnown = !rows.empty();
    for (const FolderRow& row : rows) {
        messages += savedOf(row);
        bytes += bytesOf(row);
        const qint64 total = totalOf(row);
        if (total >= 0)
            expected += total;
        else
            allKnown = false;
    }

    // Before the first workers start (the server may be counting for them), only the total.
    if (!started || (run->isCounting() && !endedOnce)) {
        overall->setText(allKnown ? tr("%1 to download").arg(messagesText(expected)) : QString());
        return;
    }
    QStringList parts;
    if (run->runningCount() > 0 || run->isActive()) {
        parts << (allKnown ? tr("%1 of %2 messages").arg(count(messages), count(expected))
                           : messagesText(messages));
        parts << tr("%1 saved").arg(bytesText(bytes));
        const qint64 now = run->elapsedMs();
        meter.add(now, bytes, messages);
        if (meter.spanMs() > 0 && now >= firstGuessAfterMs) {
            parts << tr("%1/s").arg(bytesText(qint64(meter.bytesPerSecond())));
            const qint64 left = meter.secondsLeft(expected - messages);
            if (allKnown && left >= 0)
                parts << (left < 60 ? tr("less than a minute left")
                                    : tr("about %1 left").arg(durationText(left)));
        }
    } else {
        // At the end: what was saved, the same count as the heading's.
        parts << messagesText(messages);
        parts << tr("%1 saved").arg(bytesText(bytes));
        parts << tr("in %1").arg(finishedAfterMs < 60000
                                     ? secondsText((finishedAfterMs + 999) / 1000)
                                     : durationText(finishedAfterMs / 1000));
    }
    overall->setText(parts.join(QStringLiteral(" · ")));
}

void TransferDialog::showEnd() {
    endedOnce = true;
    finishedAfterMs = run->elapsedMs();
    qint64 saved = 0;
    int done = 0;
    int failed = 0;
    int stopped = 0;
    for (const FolderRow& row : rows) {
        saved += savedOf(row);
        if (row.state == RowState::Done)
            ++done;
        else if (row.state == RowState::Failed)
            ++failed;
        else if (row.state == RowState::Stopped)
            ++stopped;
    }
    const QString where = QDir::toNativeSeparators(storeLocation);
    const QString savedText = tr("%1 saved to %2").arg(messagesText(saved), where);
    const QString allFolders = foldersText(qint64(rows.size()));
    const QString failedText = tr("%1 of %2 failed").arg(count(failed), allFolders);
    QString text;
    if (rows.empty())
        text = tr("Nothing to download.");
    else if (!canceled && stopped == 0 && failed == 0)
        text = tr("Done: %1 in %2 saved to %3.").arg(messagesText(saved), allFolders, where);
    else {
        // What did not finish, then what was saved (when anything was).
        QStringList parts;
        if (failed > 0)
            parts << failedText;
        if (saved > 0)
            parts << savedText;
        const QString told = parts.join(QStringLiteral("; "));
        if (canceled || stopped > 0)
            text = told.isEmpty()
                       ? tr("Stopped \u2014 the next run continues from here.")
                       : tr("Stopped \u2014 the next run continues from here. %1.").arg(told);
        else
            text = tr("%1.").arg(told);
    }
    heading->setText(text);
    heading->setAccessibleName(heading->text());

    showNotes();
    offerSchedule();

    // A stopped folder is no failure: the next run goes on with it. Retry is for failures of
    // a run that was not stopped.
    retryButton->setVisible(failed > 0 && !canceled && stopped == 0);
    closeButton->setText(tr("&Close"));
    closeButton->setEnabled(true);
    closeButton->setDefault(true);
    closeButton->setFocus();
    if (QAccessible::isActive()) {
        QAccessibleEvent event(heading, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void TransferDialog::setAccountFolders(engine::FolderList all) {
    accountFolders = std::move(all);
}

void TransferDialog::setSchedule(std::shared_ptr<engine::BackupSchedule> replacement) {
    schedule = std::move(replacement);
    scheduleReplaced = true;
}

engine::ScheduledBackup TransferDialog::scheduledBackup() const {
    engine::ScheduledBackup backup;
    backup.address = QString::fromStdString(signedIn.user);
    backup.server = QString::fromStdString(signedIn.server);
    backup.destination = QDir(storeLocation).absolutePath();
    backup.microsoft = signedIn.tokens() != nullptr;
    // The classes of the chosen folders; the folders themselves only when some folder of those
    // classes was left out, so that a folder made later on the server is backed up too.
    unsigned classes = engine::NoClass;
    std::set<std::string> chosen;
    for (const engine::Folder& folder : chosenFolders) {
        classes |= engine::itemClassOf(folder.type);
        chosen.insert(folder.server_id);
    }
    backup.classes = classes == engine::NoClass ? unsigned(engine::MailClass) : classes;
    const engine::FolderList all = engine::backupFolders(accountFolders, backup.classes);
    bool leftOut = false;
    for (const engine::Folder& folder : all)
        leftOut = leftOut || chosen.count(folder.server_id) == 0;
    if (!leftOut && !accountFolders.empty() &&
        engine::backupFolders(accountFolders).size() == all.size()) {
        // Every folder of the account: the command's own choice, which takes new classes too.
        backup.classes = engine::AllClasses;
    } else if (leftOut || accountFolders.empty()) {
        const auto places = engine::folderPlaces(accountFolders);
        for (const engine::Folder& folder : chosenFolders) {
            const auto place = places.find(folder.server_id);
            backup.folders << (place != places.end()
                                   ? QString::fromStdString(place->second.pathText())
                                   : QString::fromStdString(folder.display_name));
        }
    }
    return backup;
}

void TransferDialog::offerSchedule() {
    if (rows.empty() || (scheduleReplaced && !schedule))
        return;
    if (schedule)
        schedulePanel->setSchedule(schedule);
    schedulePanel->setBackup(scheduledBackup());
    schedulePanel->show();
}

// A scheduled run signs in with what the secret store keeps: the password, or a Microsoft
// account's refresh token. Turning the schedule on keeps it there (never anywhere else).
void TransferDialog::keepSecretForSchedule(bool scheduled) {
    if (!scheduled)
        return;
    QString why;
    if (signedIn.tokens()) {
        const std::string token = signedIn.refreshToken();
        if (!token.empty())
            engine::RefreshTokenStore::write(QString::fromStdString(signedIn.user),
                                             QString::fromStdString(token), &why);
    } else if (!signedIn.password().empty()) {
        engine::PasswordStore::write(QString::fromStdString(signedIn.user),
                                     QString::fromStdString(signedIn.server),
                                     QString::fromStdString(signedIn.password()), &why);
    }
}

void TransferDialog::showNotes() {
    // Each folder's notes by its name, then those of folders not in the transfer, then the
    // saved folders the server no longer has. The texts come cleaned from the engine; the
    // names and paths are the server's.
    QStringList lines;
    for (const FolderRow& row : rows) {
        QStringList told = row.placeNotes;
        if (!row.warning.isEmpty() && !told.contains(row.warning))
            told << row.warning;
        for (const QString& text : told)
            lines << tr("%1: %2").arg(row.name, displayText(text));
    }
    for (const QString& text : run->runNotices())
        lines << displayText(text);
    for (const GoneFolder& folder : run->goneFolders())
        lines << goneFolderText(folder);
    notes->setText(lines.join(QLatin1Char('\n')));
    notes->setVisible(!lines.isEmpty());
}

void TransferDialog::retryClicked() {
    if (run->isActive())
        return;
    canceled = false;
    retryButton->hide();
    closeButton->setText(tr("&Stop"));
    closeButton->setDefault(false);
    heading->setText(tr("Please wait while your messages are being downloaded..."));
    for (FolderRow& row : rows) {
        if (row.state != RowState::Failed)
            continue;
        // What the failed attempt saved stays counted; the retry adds to it.
        row.earlierMessages += row.messages;
        row.earlierBytes += row.bytes;
        row.state = RowState::Waiting;
        row.expected = -1;
        row.messages = 0;
        row.bytes = 0;
        showRow(row);
    }
    run->retry();
    showOverall();
}

void TransferDialog::openFolderClicked() {
    const QUrl url = QUrl::fromLocalFile(storeLocation);
    if (!opener || !opener(url))
        QMessageBox::warning(
            this, tr("Open Folder"),
            tr("The folder %1 could not be opened.").arg(QDir::toNativeSeparators(storeLocation)));
}

void TransferDialog::closeClicked() {
    if (run->runningCount() <= 0) {
        done(0);
        return;
    }

    QMessageBox question(QMessageBox::Question, tr("Stop the download"),
                         tr("Stop the download now? What has been saved stays saved, and the "
                            "next run continues from here."),
                         QMessageBox::Yes | QMessageBox::No, this);
    // Verbs, not Yes and No.
    question.button(QMessageBox::Yes)->setText(tr("&Stop Download"));
    question.button(QMessageBox::No)->setText(tr("&Keep Downloading"));
    question.setDefaultButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes)
        return;
    // The workers may all have ended while the question was open; the button already reads
    // "Close" then and must stay usable.
    if (run->runningCount() <= 0)
        return;

    canceled = true;
    closeButton->setText(tr("Stopping..."));
    closeButton->setEnabled(false);
    // The dialog may be closed and deleted while the run waits: nothing follows this call.
    run->cancel();
}

void TransferDialog::reject() {
    // While stopping, the button is disabled and the waiting is already under way.
    if (!closeButton->isEnabled())
        return;
    closeClicked();
}

void TransferDialog::fitToRows() {
    // Tall enough for every row up to about ten, where the screen has room; beyond that the
    // rows scroll. The least the window asks for keeps room for a couple of rows only, so that
    // the buttons stay on a small screen (or a large scale).
    int wanted = 0;
    int least = 0;
    int shown = 0;
    for (const FolderRow& row : rows) {
        if (shown == rowsWithoutScrolling)
            break;
        const int height = row.widget->sizeHint().height() + rowsLayout->spacing();
        wanted += height;
        if (shown < rowsAtLeast)
            least += height;
        ++shown;
    }
    const QMargins margins = rowsLayout->contentsMargins();
    const int around = margins.top() + margins.bottom() + 2 * rowsArea->frameWidth();
    least = std::max(least + around, 60);
    wanted = std::max(wanted + around, least);

    rowsArea->setMinimumHeight(wanted);
    QSize size = sizeHint();
    rowsArea->setMinimumHeight(least);
    if (const QScreen* shownOn = screen()) {
        const QRect room = shownOn->availableGeometry();
        size.setHeight(std::max(std::min(size.height(), room.height() - windowFrameAllowance),
                                minimumSizeHint().height()));
        size.setWidth(std::min(size.width(), room.width()));
    }
    resize(size);
}
