#ifndef MAILBOXSTORE_H
#define MAILBOXSTORE_H

#include "logincredentials.h"
#include "mailboxlock.h"
#include "mailboxnames.h"
#include "mailboxstate.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One folder's mbox file in the destination directory and the state that goes with it.
//
// Batches are appended to the mailbox in place. A batch's records are collected in memory (and
// written ahead under the mailbox lock when they grow large); the commit locks the mailbox,
// writes them at its end and syncs it, appends the batch's ServerIds to the journal and syncs
// it, and then replaces the state file, which names the new sync key and the new committed
// size. Until the state is replaced, the previous state describes the mailbox: prepare() cuts
// a tail that a stopped batch left after the committed size.
//
// The state lives in the destination directory (MailboxState), never in the application
// settings, so a backup folder resumes wherever it is. The folder is found by its account and
// server id; its mailbox file name is chosen once, from its display name, and kept.
//
// Used by one thread, which also creates it.
class MailboxStore {
public:
    MailboxStore(const QString& directory, const LoginCredentials& credentials,
                 const std::string& folderId, const std::string& folderName);
    ~MailboxStore();

    MailboxStore(const MailboxStore&) = delete;
    MailboxStore& operator=(const MailboxStore&) = delete;

    // Finds or claims the folder's mailbox and state, settles what an interrupted run left
    // (an uncommitted tail, temporary files, a stale lock), applies the reset rule (resume false:
    // the mailbox is removed and the folder starts from "0") and returns the sync key to go on
    // from. When the destination cannot be used, error() tells why and the key is "0".
    QString prepare(bool resume);
    const QString& error() const { return failure; }
    // What prepare() found worth telling the user (state set aside, mailbox changed by others).
    const QStringList& notices() const { return remarks; }

    // Opens a batch. Returns empty text, or the message to report (no batch is open then).
    QString beginBatch();

    // Adds one message to the open batch, unless a message with its ServerId is already stored,
    // in which case it is counted as skipped. While the store recovers (a mailbox without a
    // usable state or journal, one changed by another program, or after restartFromBeginning())
    // a message with the Message-ID and size of a stored one is skipped too: the server may have
    // given it a new ServerId. Returns empty text, or "Can't write mailbox file" after
    // abandoning the batch.
    QString appendMessage(const std::string& from, const std::string& dateReceived,
                          const std::string& mimeText, const std::string& serverId = {});

    // Closes the open batch and makes it part of the mailbox with its sync key. The writes and
    // syncs run on a thread of their own while the caller goes on with the next batch; at most
    // one commit is in flight. Returns empty text, or the message to report when this or the
    // previous commit failed; the mailbox and the state are then those of the last commit that
    // succeeded.
    QString commitBatch(const QString& syncKey);
    // Waits for the commit in flight. Returns empty text, or the message to report.
    QString finishCommits();

    // Drops the open batch, if any; the mailbox is back at its committed size.
    void abandonBatch();

    // True when a message with this ServerId is already in the mailbox.
    bool alreadyStored(const std::string& serverId) const;
    // The server no longer knows our sync key: go on from "0" (saved with the next commit),
    // keeping what is stored so that it is skipped.
    void restartFromBeginning();
    // Messages appendMessage() skipped as already stored, in this store's life.
    int skipped() const { return skippedMessages; }
    // Messages the mailbox holds according to the state.
    std::int64_t storedCount() const { return state.messages; }

    // The mailbox path (the preferred one before prepare(), the chosen one after it).
    const QString& path() const { return mailboxPath; }
    QString statePath() const;
    QString journalPath() const;

    // The hidden folder of a destination directory that holds the states.
    static QString stateDirectory(const QString& directory);

private:
    struct CommitJob {
        MailboxState next;
        std::string records;
        bool writeAhead = false;
        bool touchMailbox = false;
        std::int64_t end = 0; // where the records go; the new committed size afterwards
        std::string journal;
        std::vector<std::string> ids;
        std::vector<std::uint64_t> keys;
        bool ok = false;
        std::thread thread;
    };

    void runCommit(CommitJob& job);
    QString finishPendingCommit();
    bool claimMailbox(bool resume);
    void setAside(const QString& statePath);
    bool settleMailbox(bool resume);
    bool adoptMailbox(std::int64_t size);
    bool openMailbox(bool create);
    bool lockMailbox();
    bool flushRecords();
    std::uint64_t tailChecksum(std::int64_t end);
    void removeOwnLeftovers();
    QString fail(const char* text);

    QString directory;
    std::string server;
    std::string user;
    std::string deviceId;
    std::string folderId;
    std::string folderName;
    QString stateName; // file name of the state without extension
    QString mailboxPath;
    QString failure;
    QStringList remarks;

    MailboxState state;
    StoredMessages stored;
    bool prepared = false;
    bool contentDedup = false; // also skip by Message-ID and size
    int mailboxFd = -1;
    MailboxLock lock;

    bool batchOpen = false;
    std::string records;        // records not yet written to the mailbox
    std::string spareRecords;   // an empty buffer from a finished commit, used for the next batch
    std::int64_t batchEnd = -1; // end of what the batch wrote, -1 when nothing yet
    std::string journalEntries; // the batch's journal lines
    std::vector<std::string> batchIds;
    std::vector<std::uint64_t> batchKeys;
    std::int64_t batchMessages = 0;
    int skippedMessages = 0;
    std::unique_ptr<CommitJob> pending; // the commit in flight
};

#endif
