// SPDX-License-Identifier: GPL-3.0-or-later
#include "folderestimates.h"

#include "destination.h"
#include "pimdownload.h"

#include <QThread>

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/getitemestimate.hpp>
#include <eas/pim_sync.hpp>
#include <eas/sync.hpp>

#include <algorithm>

namespace engine {

namespace {

// Counts what a download would fetch by asking the server, and runs that count in the background.
// Folders starting from "0" are primed first to get a key, and the keys are then sent in batches
// of estimate requests whose answers are matched back by folder id. The estimator object runs this
// on a thread of its own, which writes to a shared result that is copied out only after the thread
// has ended. Failures never leave here as exceptions: they show as counts still at -1.
const char* const fromTheBeginning = "0";

// A typical message with its headers, on the low side: most mail is short text, a few carry
// large attachments.
const qint64 typicalMessageBytes = 32 * 1024;

// Primes a folder and returns the key its estimate is asked with; empty when that failed.
std::string primedKey(eas::connection& connection, const std::string& folderId, int type) {
    eas::pim::item_class kind = eas::pim::item_class::calendar;
    if (pimClassOf(type, kind)) {
        // The class's own Sync, as its download asks.
        const eas::pim::request prime(kind, fromTheBeginning, folderId, 1,
                                      pimProtocolVersion(connection));
        boost::shared_ptr<eas::pim::response> answer;
        connection.send(prime, answer);
        if (answer->status != eas::errc::success || answer->sync_key.empty())
            return std::string();
        return answer->sync_key;
    }
    const eas::sync::request prime(fromTheBeginning, folderId, eas::sync::no_filter,
                                   eas::sync::truncate_all, 1, 0);
    boost::shared_ptr<eas::sync::response> answer;
    connection.send(prime, answer);
    if (answer->status != eas::errc::success || answer->sync_key.empty())
        return std::string();
    return answer->sync_key;
}

} // namespace

std::string startingSyncKey(const QString& directory, const LoginCredentials& credentials,
                            const std::string& folderId, bool resume) {
    return Destination::startingSyncKey(directory, credentials, folderId, resume);
}

bool folderNeedsSettling(const QString& directory, const LoginCredentials& credentials,
                         const std::string& folderId) {
    return Destination::needsSettling(directory, credentials, folderId);
}

qint64 estimatedMailboxBytes(qint64 messages) {
    // An unknown count of -1 gives 0, just as an empty folder does; 1000 messages give 1000 *
    // 32768 = 32768000 bytes.
    return messages > 0 ? messages * typicalMessageBytes : 0;
}

FolderEstimates estimateFolders(eas::connection& connection,
                                const std::vector<EstimateRequest>& folders) {
    FolderEstimates estimates;
    // Filled in before anything is sent, so that each folder has an entry with count -1 even when
    // the first exchange throws. The key stays as requested: a key gained by priming is used for
    // the estimate alone and is not reported.
    for (const EstimateRequest& folder : folders)
        estimates[folder.folderId].startKey = folder.startKey;
    std::vector<eas::getitemestimate::collection> asked;
    try {
        for (const EstimateRequest& folder : folders) {
            const std::string key = folder.startKey.empty() || folder.startKey == fromTheBeginning
                                        ? primedKey(connection, folder.folderId, folder.type)
                                        : folder.startKey;
            // A folder whose priming was refused is left out of the requests and keeps -1, while
            // the others are still counted.
            if (!key.empty())
                asked.emplace_back(key, folder.folderId);
        }
        // With a limit of 3, seven folders would go as 0-2, 3-5 and 6. When a later batch throws,
        // the counts of the earlier ones are kept.
        for (std::size_t first = 0; first < asked.size();
             first += eas::getitemestimate::max_collections) {
            const std::size_t last =
                std::min(asked.size(), first + eas::getitemestimate::max_collections);
            const eas::getitemestimate::request request(
                std::vector<eas::getitemestimate::collection>(asked.begin() + long(first),
                                                              asked.begin() + long(last)));
            boost::shared_ptr<eas::getitemestimate::response> answer;
            connection.send(request, answer);
            for (const eas::getitemestimate::estimate& e : answer->estimates) {
                // Looked up with find(), so that an id nobody asked about adds no entry.
                const auto it = estimates.find(e.collection_id);
                if (it != estimates.end() && e.status == eas::getitemestimate::success &&
                    e.count >= 0)
                    it->second.count = e.count;
            }
        }
    } catch (...) {
        // Counts are a help, never a condition: what is unknown stays unknown.
    }
    return estimates;
}

FolderEstimator::FolderEstimator(const LoginCredentials& credentials,
                                 std::vector<EstimateRequest> folders, QObject* parent)
    : QObject(parent), folders(std::move(folders)), gathered(std::make_shared<FolderEstimates>()) {
    try {
        connection = std::make_unique<eas::connection>(credentials.server, credentials.user,
                                                       credentials.source, credentials.deviceId);
        credentials.configure(*connection);
    } catch (...) {
        // Without a connection, start() still finishes, with every count unknown.
        connection.reset();
    }
}

FolderEstimator::~FolderEstimator() {
    // The thread uses the connection through a plain pointer, so it must have ended before the
    // members are destroyed.
    if (thread != nullptr) {
        cancel();
        thread->wait();
        delete thread;
    }
}

void FolderEstimator::start() {
    if (thread != nullptr || done)
        return;
    if (connection == nullptr || (folders.empty() && !prelude)) {
        for (const EstimateRequest& folder : folders)
            result[folder.folderId].startKey = folder.startKey;
        done = true;
        // Queued, so that finished() comes after start() has returned, as it does when a thread
        // runs.
        QMetaObject::invokeMethod(this, &FolderEstimator::finished, Qt::QueuedConnection);
        return;
    }
    // The thread gets copies and the shared result rather than this object; a prelude set after
    // this point has no effect.
    eas::connection* link = connection.get();
    std::shared_ptr<FolderEstimates> out = gathered;
    const std::vector<EstimateRequest> asked = folders;
    const std::function<void(eas::connection&)> before = prelude;
    thread = QThread::create([link, out, asked, before]() {
        if (before) {
            try {
                before(*link);
            } catch (...) {
                // What comes before the count never keeps the count from being taken.
            }
        }
        *out = estimateFolders(*link, asked);
    });
    // Queued, so that threadEnded() runs on the estimator's thread and not on the worker.
    connect(thread, &QThread::finished, this, &FolderEstimator::threadEnded, Qt::QueuedConnection);
    thread->start();
}

void FolderEstimator::cancel() {
    if (connection != nullptr)
        connection->cancel();
}

bool FolderEstimator::isRunning() const {
    // Still true after the worker has ended, until threadEnded() has taken over the result.
    return thread != nullptr && !done;
}

void FolderEstimator::threadEnded() {
    if (done)
        return;
    // Once wait() returns, the worker can no longer write to the gathered counts, so they are read
    // without a lock.
    thread->wait();
    result = *gathered;
    // Set before the signal, so that a slot already sees isFinished() as true.
    done = true;
    emit finished();
}

} // namespace engine
