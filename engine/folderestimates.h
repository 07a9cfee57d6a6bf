// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FOLDERESTIMATES_H
#define FOLDERESTIMATES_H

#include "logincredentials.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace eas {
class connection;
}
class QThread;

namespace engine {

// How many messages a download of each folder would fetch, as the server estimates it.
//
// A server only estimates from a primed sync key: a folder whose download starts from the
// beginning ("0") is first primed with a Sync of its own; a folder resumed from a saved key is
// estimated from that key, which leaves it valid (priming it instead would throw the backup's
// place in the folder away). All folders then share one GetItemEstimate request.

// One folder to estimate: its server id and the key its download starts from.
struct EstimateRequest {
    std::string folderId;
    std::string startKey;
    // The folder's type: a contacts, calendar or tasks folder is primed with its class's Sync.
    int type = 0;
};

// One folder's answer: the key the count was measured from, and the count, or -1 when the
// server gave none (the folder is gone, the key is stale, the request failed).
struct FolderEstimate {
    std::string startKey;
    int count = -1;
};

// By folder server id; a folder without an entry was not asked for.
using FolderEstimates = std::map<std::string, FolderEstimate>;

// The key a download of the folder into `directory` starts from: the key saved with the
// folder's backup there (for this account and device) when the download resumes it, otherwise
// "0" (from the beginning).
std::string startingSyncKey(const QString& directory, const LoginCredentials& credentials,
                            const std::string& folderId, bool resume);

// True when the folder's backup in `directory` holds something its download has to settle even
// when the server has nothing new: bytes after the mailbox's committed size (a batch a stopped
// run was writing), a mailbox shorter than its state says, or a state that cannot be read.
bool folderNeedsSettling(const QString& directory, const LoginCredentials& credentials,
                         const std::string& folderId);

// About how many bytes a mailbox of `messages` messages takes: a rough figure for the room
// check of the destination, on the low side so that it never turns a usable drive away.
qint64 estimatedMailboxBytes(qint64 messages);

// Asks the server over `connection`, blocking: one Sync per folder starting from "0", then one
// GetItemEstimate for every folder (in requests of at most the protocol's limit). Never throws:
// whatever fails leaves the counts concerned unknown. Every requested folder has an entry.
FolderEstimates estimateFolders(eas::connection& connection,
                                const std::vector<EstimateRequest>& folders);

// Runs estimateFolders on a thread of its own and reports finished() on the thread that
// created it. Destroying it while it runs cancels the exchange under way and waits for the
// thread, which ends at once.
class FolderEstimator : public QObject {
    Q_OBJECT

public:
    FolderEstimator(const LoginCredentials& credentials, std::vector<EstimateRequest> folders,
                    QObject* parent = nullptr);
    ~FolderEstimator() override;

    // Before start(): work done on the estimator's thread over its connection before the count
    // (and even when there is nothing to count), such as bringing the folder list up to date.
    void setPrelude(std::function<void(eas::connection&)> work) { prelude = std::move(work); }
    void start();
    // Abandons the exchange under way; finished() follows with whatever was gathered.
    void cancel();
    bool isRunning() const;
    bool isFinished() const { return done; }
    // Valid once finished() has been emitted.
    const FolderEstimates& estimates() const { return result; }
    const std::vector<EstimateRequest>& requests() const { return folders; }

signals:
    void finished();

private:
    void threadEnded();

    const std::vector<EstimateRequest> folders;
    std::unique_ptr<eas::connection> connection;
    std::shared_ptr<FolderEstimates> gathered;
    std::function<void(eas::connection&)> prelude;
    QThread* thread = nullptr;
    FolderEstimates result;
    bool done = false;
};

} // namespace engine

#endif
