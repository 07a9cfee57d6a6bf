// SPDX-License-Identifier: GPL-3.0-or-later
#include "transferrun.h"

#include "syncthread.h"

#include "hierarchystate.h"
#include "settingskeys.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>

#include <eas/connection.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace engine {

TransferLimits TransferLimits::fromSettings(const QSettings& settings) {
    TransferLimits limits;
    bool ok = false;
    const int jobs = settings.value(QLatin1String(kTransferJobsKey)).toInt(&ok);
    if (ok && jobs >= 1 && jobs <= 64)
        limits.jobs = jobs;
    const int minutes = settings.value(QLatin1String(kTransferMaxWaitKey)).toInt(&ok);
    if (ok && minutes >= 0 && minutes <= 24 * 60)
        limits.maxWaitMinutes = minutes;
    return limits;
}

void TransferRun::setLimits(const TransferLimits& limits) {
    if (credentials.gate) {
        credentials.gate->set_max_in_flight(limits.jobs);
        credentials.gate->set_wait_limit(std::chrono::minutes(limits.maxWaitMinutes));
    }
    maxRunning = limits.jobs;
}

namespace {

// How often the workers' saved bytes are sampled.
const int sampleIntervalMs = 500;
// How long cancel() blocks on one worker before it lets the thread's events through.
const unsigned long cancelWaitSlice = 50;

} // namespace

TransferRun::TransferRun(LoginCredentials credentials, FolderList folders, QString destination,
                         bool resume, QObject* parent)
    : QObject(parent), credentials(std::move(credentials)), directory(std::move(destination)),
      resume(resume) {
    folderSlots.resize(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        Slot& slot = folderSlots[i];
        slot.folder = folders[i];
        const ItemClass kind = itemClassOf(slot.folder.type);
        if (kind == ContactsClass || kind == CalendarClass || kind == TasksClass) {
            // Stored as a vdir even when the account's folders are not known: at the top, under
            // the folder's own name, until setAccountFolders() gives its place.
            slot.place.folderId = slot.folder.server_id;
            slot.place.folderClass = folderClassOf(slot.folder.type);
            slot.place.type = slot.folder.type;
            slot.place.names = {slot.folder.display_name};
            slot.placed = true;
        }
        makeWorker(int(i), resume);
    }
    connect(&meter, &QTimer::timeout, this, &TransferRun::sample);
}

TransferRun::~TransferRun() {
    // Any count under way is abandoned; a running thread object must not be destroyed.
    counter.reset();
    for (Slot& slot : folderSlots)
        if (slot.worker)
            slot.worker->cancel();
    for (Slot& slot : folderSlots)
        if (slot.worker)
            slot.worker->wait();
}

void TransferRun::setAccountFolders(FolderList all) {
    accountFolders = std::move(all);
    haveAccountFolders = true;
}

void TransferRun::makeWorker(int index, bool resumeIt) {
    Slot& slot = folderSlots[std::size_t(index)];
    if (slot.worker)
        slot.worker->deleteLater(); // it has ended; the new one goes on from what it saved
    slot.resume = resumeIt;
    auto* worker = new SyncThread(credentials, slot.folder.server_id, slot.folder.display_name,
                                  directory, resumeIt, this);
    if (slot.placed)
        worker->setPlace(slot.place);
    slot.worker = worker;
    // Every signal is taken on this thread, in the order the worker sent it; a signal of a
    // worker that has been replaced is ignored.
    const auto mine = [this, index, worker]() {
        const Slot& s = folderSlots[std::size_t(index)];
        return s.worker == worker && s.state == State::Running;
    };
    connect(
        worker, &SyncThread::currentFolderMessage, this,
        [this, index, worker, mine](int messages) {
            if (!mine())
                return;
            Slot& s = folderSlots[std::size_t(index)];
            s.messages = messages;
            s.bytes = worker->savedBytes();
            emit folderProgress(index, s.messages, s.bytes);
        },
        Qt::QueuedConnection);
    connect(
        worker, &SyncThread::downloadError, this,
        [this, index, worker, mine](const QString& text) {
            if (!mine())
                return;
            Slot& s = folderSlots[std::size_t(index)];
            s.failure = text;
            s.error = worker->error();
        },
        Qt::QueuedConnection);
    connect(
        worker, &SyncThread::folderNotice, this,
        [this, index, mine](const QString& text) {
            if (mine())
                emit folderNotice(index, text);
        },
        Qt::QueuedConnection);
    connect(
        worker, &SyncThread::folderWarning, this,
        [this, index, mine](const QString& text) {
            if (mine())
                emit folderWarning(index, text);
        },
        Qt::QueuedConnection);
    connect(
        worker, &SyncThread::messageSkipped, this,
        [this, index, mine](const QString& subject, const QString& serverId) {
            if (mine())
                emit messageSkipped(index, subject, serverId);
        },
        Qt::QueuedConnection);
    connect(
        worker, &QThread::finished, this,
        [this, index, worker]() { workerFinished(index, worker); }, Qt::QueuedConnection);
}

qint64 TransferRun::savedMessages(int index) const {
    const Slot& slot = folderSlots[std::size_t(index)];
    return slot.worker ? slot.worker->savedMessages() : 0;
}

void TransferRun::setExpectedCounts(const ExpectedCounts& counts) {
    for (Slot& slot : folderSlots) {
        if (slot.state == State::Running || slot.state == State::Ended)
            continue;
        const auto it = counts.find(slot.folder.server_id);
        slot.expected = it != counts.end() && it->second >= 0 ? it->second : -1;
    }
    emit countsChanged();
}

void TransferRun::refreshHierarchyOf(eas::connection& connection, const QString& destination,
                                     const LoginCredentials& credentials) {
    // A failure here is met again, and reported, by the folders' own downloads.
    FolderList folders;
    QString problem;
    refreshHierarchy(connection, destination, credentials, &folders, &problem);
}

bool TransferRun::needsHierarchyRefresh() const {
    return !hierarchyRefreshed && hierarchyRefresh && !credentials.hierarchyDevice.empty() &&
           credentials.deviceId != credentials.hierarchyDevice;
}

void TransferRun::readStates() {
    const DestinationLock& lock = borrowed ? *borrowed : destinationLock;
    savedStates = Destination::readStateFiles(directory);
    statesLocked = lock.held();
}

void TransferRun::start() {
    if (started)
        return;
    started = true;
    active = true;
    readStates();
    // The quiet check: the folders going on from a saved key are estimated from it (a key
    // asked about stays valid); those starting from the beginning download anyway.
    std::vector<EstimateRequest> quietCheck;
    for (Slot& slot : folderSlots) {
        slot.state = State::Waiting;
        slot.startKey = Destination::startingSyncKey(directory, savedStates, credentials,
                                                     slot.folder.server_id, resume);
        slot.countedFromStart = false;
        if (slot.startKey != "0" && !slot.startKey.empty())
            quietCheck.push_back({slot.folder.server_id, slot.startKey, slot.folder.type});
    }
    if (quietCheck.empty() && !needsHierarchyRefresh()) {
        begin();
        return;
    }
    count(quietCheck);
}

void TransferRun::countAndStart(const FolderEstimates& measured) {
    if (started)
        return;
    started = true;
    active = true;
    readStates();
    // A folder's count holds when it was measured from the key its download starts from.
    std::vector<EstimateRequest> remeasure;
    for (Slot& slot : folderSlots) {
        slot.state = State::Waiting;
        slot.startKey = Destination::startingSyncKey(directory, savedStates, credentials,
                                                     slot.folder.server_id, resume);
        slot.countedFromStart = false;
        const auto it = measured.find(slot.folder.server_id);
        if (it != measured.end() && it->second.startKey == slot.startKey) {
            if (it->second.count >= 0) {
                slot.expected = it->second.count;
                slot.countedFromStart = true;
            }
        } else {
            remeasure.push_back({slot.folder.server_id, slot.startKey, slot.folder.type});
        }
    }
    if (remeasure.empty() && !needsHierarchyRefresh()) {
        emit countsChanged();
        begin();
        return;
    }
    count(remeasure);
}

void TransferRun::retry() {
    if (active)
        return;
    // What is left of each failed folder is counted first, from the place its mailbox has
    // reached; the downloads start once that is known.
    std::vector<EstimateRequest> asked;
    bool read = false;
    for (std::size_t i = 0; i < folderSlots.size(); ++i) {
        Slot& slot = folderSlots[i];
        if (slot.state != State::Ended || !slot.error.failed())
            continue;
        slot.state = State::Waiting;
        slot.expected = -1;
        slot.messages = 0;
        slot.bytes = 0;
        slot.error = Error();
        slot.failure.clear();
        makeWorker(int(i), true);
        if (!read) {
            // What the workers of the first attempt saved.
            readStates();
            read = true;
        }
        slot.startKey = Destination::startingSyncKey(directory, savedStates, credentials,
                                                     slot.folder.server_id, true);
        slot.countedFromStart = false;
        asked.push_back({slot.folder.server_id, slot.startKey, slot.folder.type});
    }
    if (asked.empty())
        return;
    stopping = false;
    active = true;
    emit countsChanged();
    count(asked);
}

void TransferRun::count(const std::vector<EstimateRequest>& requests) {
    counter = std::make_unique<FolderEstimator>(credentials, requests);
    if (needsHierarchyRefresh()) {
        // Once per run, on the counting thread, before the count.
        hierarchyRefreshed = true;
        const HierarchyRefresh refresh = hierarchyRefresh;
        const QString where = directory;
        const LoginCredentials signedIn = credentials;
        counter->setPrelude([refresh, where, signedIn](eas::connection& connection) {
            refresh(connection, where, signedIn);
        });
    }
    connect(counter.get(), &FolderEstimator::finished, this, &TransferRun::counted);
    counter->start();
    // The server's pause is shown while the count waits for it too.
    meter.start(sampleIntervalMs);
}

void TransferRun::counted() {
    if (!counter)
        return;
    const FolderEstimates counts = counter->estimates();
    for (const EstimateRequest& asked : counter->requests()) {
        const auto it = counts.find(asked.folderId);
        if (it == counts.end() || it->second.count < 0)
            continue;
        for (Slot& slot : folderSlots)
            if (slot.state == State::Waiting && slot.folder.server_id == asked.folderId) {
                slot.expected = it->second.count;
                slot.countedFromStart = slot.startKey == it->second.startKey;
            }
    }
    counter.release()->deleteLater(); // it is still emitting
    emit countsChanged();
    if (stopping) {
        for (std::size_t i = 0; i < folderSlots.size(); ++i)
            if (folderSlots[i].state == State::Waiting)
                endFolder(int(i), Error::of(Error::Kind::Canceled),
                          SyncThread::tr("Canceled by the user"));
        finishIfDone();
        return;
    }
    begin();
}

void TransferRun::begin() {
    clock.start();
    emit runStarted();
    // A destination that cannot be written is left to the workers, which say so per folder.
    DestinationLock& lock = borrowed ? *borrowed : destinationLock;
    if (!folderSlots.empty() && !lock.held() &&
        lock.acquire(directory) == DestinationLock::Result::Busy) {
        const QString reason = lock.message(directory);
        for (std::size_t i = 0; i < folderSlots.size(); ++i)
            if (folderSlots[i].state == State::Waiting)
                endFolder(int(i), Error::of(Error::Kind::Other), reason);
        finishIfDone();
        return;
    }
    // One look at the state folder, under its lock, for all that comes before the workers:
    // the saved folders brought into line, the quiet check's folders that end at once, and
    // every other folder's claim. No worker has started, so nothing else writes there.
    Destination states(directory);
    QString unusable;
    const bool opened = !folderSlots.empty() && states.open(unusable);
    std::optional<Destination::StateFolderLock> stateLock;
    if (opened)
        stateLock.emplace(states);
    const bool locked = stateLock && stateLock->held();
    if (opened && !statesLocked)
        savedStates = states.readStateFiles();
    // The workers change them from here on.
    statesLocked = false;
    // Once per run; a retry after a failed attempt tries again before any folder starts.
    if (!reconciled) {
        if (!reconcile(states, locked, unusable)) {
            stateLock.reset();
            finishIfDone();
            return;
        }
        reconciled = true;
    }
    endUpToDateFolders(opened ? &states : nullptr);
    if (locked)
        claimWaiting(states);
    stateLock.reset();
    savedStates.clear();
    startWaiting();
    if (running > 0)
        meter.start(sampleIntervalMs);
    finishIfDone();
}

bool TransferRun::reconcile(Destination& states, bool locked, const QString& unusable) {
    if (!haveAccountFolders || folderSlots.empty())
        return true;
    // The list the run's own device has just brought up to date (kept in the destination)
    // names the folders as this destination's states know them; the sign-in's list serves when
    // there is none, or when it lacks a folder of the run (it could not be brought up to date).
    const FolderList* all = &accountFolders;
    HierarchyState refreshed;
    if (hierarchyRefreshed)
        refreshed =
            keptHierarchy(directory, credentials.server, credentials.user, credentials.deviceId);
    if (!refreshed.folders.empty()) {
        const FolderList& listed = refreshed.folders;
        const bool coversRun =
            std::all_of(folderSlots.begin(), folderSlots.end(), [&listed](const Slot& slot) {
                return std::any_of(listed.begin(), listed.end(), [&slot](const Folder& f) {
                    return f.server_id == slot.folder.server_id;
                });
            });
        if (coversRun)
            all = &listed;
    }
    const std::map<std::string, FolderPlace> places = folderPlaces(*all);
    std::vector<std::string> chosen;
    std::map<std::string, int> counts;
    for (Slot& slot : folderSlots) {
        const auto place = places.find(slot.folder.server_id);
        if (place != places.end()) {
            slot.place = place->second;
            slot.placed = true;
            if (slot.worker && slot.state == State::Waiting)
                slot.worker->setPlace(slot.place);
        }
        chosen.push_back(slot.folder.server_id);
        if (slot.expected >= 0)
            counts[slot.folder.server_id] = slot.expected;
    }

    FolderReport report;
    if (!unusable.isEmpty() || !locked) {
        report.ok = false;
        report.failure = !unusable.isEmpty() ? unusable : Destination::cannotWrite();
    } else {
        report =
            reconcileFolders(states, savedStates, credentials, *all, chosen, counts, reorganize);
    }
    if (!report.ok) {
        // Nothing is downloaded into a destination whose saved folders could not be brought
        // into line: a folder could take another's mailbox.
        const Error error = Error::of(Error::Kind::Destination, report.failure);
        for (std::size_t i = 0; i < folderSlots.size(); ++i)
            if (folderSlots[i].state == State::Waiting)
                endFolder(int(i), error, report.failure);
        return false;
    }
    gone = report.gone;
    std::vector<int> told;
    for (const auto& [folderId, texts] : report.notices) {
        bool inRun = false;
        for (std::size_t i = 0; i < folderSlots.size(); ++i) {
            Slot& slot = folderSlots[i];
            if (slot.folder.server_id != folderId)
                continue;
            inRun = true;
            slot.placeNotices += texts;
            told.push_back(int(i));
        }
        if (!inRun)
            otherNotices += texts;
    }
    emit foldersReconciled();
    // In the run's order.
    std::sort(told.begin(), told.end());
    told.erase(std::unique(told.begin(), told.end()), told.end());
    for (int index : told)
        for (const QString& text : folderSlots[std::size_t(index)].placeNotices)
            emit folderWarning(index, text);
    return true;
}

void TransferRun::endUpToDateFolders(const Destination* states) {
    for (std::size_t i = 0; i < folderSlots.size(); ++i) {
        Slot& slot = folderSlots[i];
        if (slot.state != State::Waiting || !slot.countedFromStart || slot.expected != 0 ||
            slot.startKey.empty() || slot.startKey == "0")
            continue;
        if (!states || states->needsSettling(savedStates, credentials, slot.folder.server_id))
            continue;
        slot.upToDate = true;
        slot.messages = 0;
        slot.bytes = 0;
        endFolder(int(i), Error(), QString());
    }
}

void TransferRun::claimWaiting(Destination& states) {
    std::vector<Destination::ClaimRequest> requests;
    std::vector<std::size_t> claimants;
    for (std::size_t i = 0; i < folderSlots.size(); ++i) {
        const Slot& slot = folderSlots[i];
        if (slot.state != State::Waiting || !slot.worker)
            continue;
        // What the folder's sink would ask for (see SyncThread and MboxSink).
        Destination::ClaimRequest request;
        request.wanted.server = credentials.server;
        request.wanted.user = credentials.user;
        request.wanted.deviceId = credentials.deviceId;
        request.wanted.folderId = slot.folder.server_id;
        if (slot.placed) {
            request.place = slot.place;
        } else {
            request.place.folderId = slot.folder.server_id;
            request.place.type = -1;
            request.place.names.push_back(slot.folder.display_name);
        }
        request.wanted.folderName = request.place.name();
        request.resume = slot.resume;
        requests.push_back(std::move(request));
        claimants.push_back(i);
    }
    if (requests.empty())
        return;
    std::vector<Destination::Claim> claims;
    QStringList failures;
    states.claimAll(requests, savedStates, claims, failures);
    // A folder whose claim failed claims again in its worker, which tells why it cannot.
    for (std::size_t k = 0; k < claimants.size(); ++k)
        if (failures[int(k)].isEmpty())
            folderSlots[claimants[k]].worker->setClaim(claims[k]);
}

void TransferRun::startWaiting() {
    for (std::size_t i = 0; i < folderSlots.size(); ++i) {
        if (maxRunning > 0 && running >= maxRunning)
            return;
        Slot& slot = folderSlots[i];
        if (slot.state != State::Waiting)
            continue;
        slot.state = State::Running;
        slot.upToDate = false;
        slot.worker->setExpected(slot.expected);
        slot.messages = 0;
        slot.bytes = 0;
        slot.error = Error();
        slot.failure.clear();
        ++running;
        workersRan = true;
        emit folderStarted(int(i));
        slot.worker->start();
    }
}

void TransferRun::workerFinished(int index, SyncThread* worker) {
    Slot& slot = folderSlots[std::size_t(index)];
    if (slot.worker != worker || slot.state != State::Running)
        return;
    --running;
    // Final now: what the worker's finished commits added to the mailbox it wrote.
    slot.bytes = worker->savedBytes();
    emit folderProgress(index, slot.messages, slot.bytes);
    Error error;
    if (!slot.failure.isEmpty())
        error = slot.error.failed() ? slot.error : Error::of(Error::Kind::Other);
    endFolder(index, error, slot.failure);
    if (!stopping)
        startWaiting();
    finishIfDone();
}

void TransferRun::endFolder(int index, const Error& error, const QString& text) {
    Slot& slot = folderSlots[std::size_t(index)];
    slot.state = State::Ended;
    slot.error = error;
    slot.failure = text;
    emit folderEnded(index, error, text);
}

void TransferRun::stop() {
    if (!active)
        return;
    stopping = true;
    if (counter) {
        counter->cancel(); // the waiting folders end when it has
        return;
    }
    for (Slot& slot : folderSlots)
        if (slot.state == State::Running)
            slot.worker->cancel();
    // Folders still waiting for a place never start.
    for (std::size_t i = 0; i < folderSlots.size(); ++i)
        if (folderSlots[i].state == State::Waiting)
            endFolder(int(i), Error::of(Error::Kind::Canceled),
                      SyncThread::tr("Canceled by the user"));
    finishIfDone();
}

void TransferRun::cancel() {
    std::vector<QPointer<SyncThread>> workers;
    for (Slot& slot : folderSlots)
        if (slot.state == State::Running)
            workers.emplace_back(slot.worker);
    stop();

    // The run may be destroyed from inside processEvents once the last worker has reported
    // (its owner closing); stop touching it then.
    const QPointer<TransferRun> self(this);
    for (const QPointer<SyncThread>& worker : workers) {
        while (worker && !worker->wait(cancelWaitSlice)) {
            QCoreApplication::processEvents();
            if (!self)
                return;
        }
        // Also between two workers, so that the thread never waits two slices in a row.
        QCoreApplication::processEvents();
        if (!self)
            return;
    }
}

int TransferRun::serverWaitSeconds() const {
    if (!credentials.gate)
        return 0;
    const auto left = credentials.gate->wait_left().count();
    return left > 0 ? int((left + 999) / 1000) : 0;
}

void TransferRun::sample() {
    // The server's pause: told while it lasts, and once more when it is over.
    const int wait = serverWaitSeconds();
    if (wait > 0 || lastServerWait > 0)
        emit serverWait(wait);
    lastServerWait = wait;
    for (std::size_t i = 0; i < folderSlots.size(); ++i) {
        Slot& slot = folderSlots[i];
        if (slot.state != State::Running)
            continue;
        const qint64 bytes = slot.worker->savedBytes();
        if (bytes == slot.bytes)
            continue;
        slot.bytes = bytes;
        emit folderProgress(int(i), slot.messages, slot.bytes);
    }
    emit sampled();
}

void TransferRun::finishIfDone() {
    if (!active || running > 0 || counter)
        return;
    for (const Slot& slot : folderSlots)
        if (slot.state == State::Waiting)
            return;
    active = false;
    meter.stop();
    if (lastServerWait > 0) {
        lastServerWait = 0;
        emit serverWait(0);
    }
    destinationLock.release(); // a borrowed lock stays with its owner
    const bool trim = workersRan;
    workersRan = false;
    emit runEnded(); // the run may be gone when it returns
    if (trim)
        SyncThread::giveBackFreeMemory();
}

} // namespace engine
