// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MBOXSINK_H
#define MBOXSINK_H

#include "destination.h"
#include "itemsink.h"
#include "logincredentials.h"
#include "mailboxlock.h"
#include "mailboxnames.h"
#include "mailboxstate.h"
#include "mboxrecord.h"
#include "storedmessages.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace engine {

// One folder's mbox file in the destination directory: the item sink that writes mail in mbox
// form, and the one place that knows the format (the records through mboxrecord, the scan of a
// mailbox it did not write, the padding before the next record, the cut-back of a tail).
//
// Batches are appended to the mailbox in place. A batch's records are collected in memory (and
// written ahead under the mailbox lock when they grow large); the commit locks the mailbox,
// writes them at its end and syncs it, appends the batch's ServerIds to the journal and syncs
// it, and then replaces the state file, which names the new sync key and the new committed
// size. Until the state is replaced, the previous state describes the mailbox: prepare() cuts
// a tail that a stopped batch left after the committed size, but only when the batch record
// (written and synced before the batch's bytes: start, end, checksums) shows that the tail is
// that batch's. Any other tail was written by another program and is kept.
//
// The state, the journal and the batch record live in the destination's state folder, reached
// only through Destination, never in the application settings, so a backup folder resumes
// wherever it is. The folder is found by its account and server id; its mailbox file is chosen
// once, from its place (a file in a folder named after each parent), and kept unless the
// Destination moves it. A mailbox in a folder is opened through that folder, reached level by
// level from the destination without following a link.
//
// Used by one thread, which also creates it; commits run on a thread of their own (see
// commitBatch()).
class MboxSink : public ItemSink {
public:
    // A folder at `place`: a folder without a state of its own gets the first free mailbox of
    // the tree layout (FolderPlace::treeFile()), and its state records the place's identity.
    MboxSink(const QString& directory, const LoginCredentials& credentials,
             const FolderPlace& place);
    // A folder known by its id and name only: a new folder's mailbox gets the flat name, and no
    // place is recorded.
    MboxSink(const QString& directory, const LoginCredentials& credentials,
             const std::string& folderId, const std::string& folderName);
    ~MboxSink() override;

    MboxSink(const MboxSink&) = delete;
    MboxSink& operator=(const MboxSink&) = delete;

    // Finds or claims the folder's mailbox and state, settles what an interrupted run left
    // (an uncommitted tail that the batch record proves ours, temporary files, a stale lock),
    // applies the reset rule and returns the sync key to go on from. Resume false (start from
    // the beginning) keeps the mailbox and every message in it: the folder starts from "0" and
    // what is stored is skipped by its Message-ID and size; it also takes the destination over
    // from another account, whose states are kept aside. With resume true a destination that
    // holds another account's backup is refused (Destination::otherAccount()). When the destination
    // cannot be used, error() tells why and the key is "0".
    //
    // Every file under the destination is opened from a descriptor of the destination without
    // following symlinks; a symlink, FIFO, socket or device where a file or folder of ours
    // belongs is refused with an error naming it.
    QString prepare(bool resume);
    QString prepare(bool resume, Error& error) override;

    // A claim made for the sink before it is prepared (Destination::claimAll(), by the run
    // before its workers start): the first prepare() with the claim's resume setting takes it
    // instead of claiming again. A sink without one claims by itself.
    void takeClaim(const Destination::Claim& claim) { handedClaim = claim; }
    const QString& error() const { return failure; }
    // What prepare() found worth telling the user (state set aside, messages skipped).
    const QStringList& notices() const override { return remarks; }
    // What prepare() found that the user must hear of even when not asking for details: the
    // mailbox grew by mail another program added, which is kept.
    const QStringList& warnings() const override { return alerts; }

    // Opens a batch. Returns empty text, or the message to report (no batch is open then).
    Error beginBatch() override;

    // Adds one message to the open batch, unless a message with its ServerId is already stored,
    // in which case it is counted as skipped. While the sink recovers (a mailbox without a
    // usable state or journal, one changed by another program, or after restartFromBeginning())
    // a message with the Message-ID and size of a stored one is skipped too: the server may have
    // given it a new ServerId. Returns empty text, or "Can't write mailbox file" after
    // abandoning the batch.
    Error appendMessage(const std::string& from, const std::string& dateReceived,
                        const std::string& mimeText, const std::string& serverId = {}) override;

    // One message whose text arrives in pieces, with the rules of appendMessage(). Its record is
    // built as the text comes and written ahead to the mailbox's uncommitted tail (under the
    // batch record, like any written-ahead records), so memory holds no more than the write-ahead
    // buffer. When the message turns out to be stored already (by its content, while the sink
    // recovers), or dropMessage() is called, its bytes are taken off the tail again: the tail
    // goes back to the page boundary before the message (which the batch record proves ours) and
    // the batch's own bytes between that boundary and the message are written again with the
    // rest of the batch. A failure abandons the batch, as appendMessage() does.
    Error beginMessage(const std::string& from, const std::string& dateReceived,
                       const std::string& serverId) override;
    Error addText(const char* data, std::size_t size) override;
    Error endMessage() override;
    void dropMessage() override;

    // Closes the open batch and makes it part of the mailbox with its sync key. The writes and
    // syncs run on a thread of their own while the caller goes on with the next batch; at most
    // one commit is in flight. Returns empty text, or the message to report when this or the
    // previous commit failed; the mailbox and the state are then those of the last commit that
    // succeeded.
    Error commitBatch(const QString& syncKey) override;
    // Waits for the commit in flight. Returns empty text, or the message to report.
    Error finishCommits() override;

    // Drops the open batch, if any; the mailbox is back at its committed size.
    void abandonBatch() override;

    // True when a message with this ServerId is already in the mailbox.
    bool alreadyStored(const std::string& serverId) const override;
    // The folder's state was taken over after a server reset (Destination::adoptState()): the
    // ServerIds of its journal and every message of its mailbox (by Message-ID and size, or by
    // the hash of a body without a Message-ID) are skipped, until folderComplete().
    bool adoptedAfterReset() const override { return adopted; }
    // The download reached the server's end: a folder taken over after a reset is looked at as
    // usual from now on (saved in its state, after the commit in flight).
    Error folderComplete() override;
    // The server no longer knows our sync key: go on from "0" (saved with the next commit),
    // keeping what is stored so that it is skipped.
    void restartFromBeginning() override;
    // The window in the state, and the one the next commit saves.
    int settledWindow() const override { return state.window; }
    void keepWindow(int window) override { nextWindow = window; }
    // Messages appendMessage() skipped as already stored, in this sink's life.
    int skipped() const override { return skippedMessages; }
    // Messages the mailbox holds according to the state.
    std::int64_t storedCount() const { return state.messages; }
    // Messages and bytes that commits of this sink added to the mailbox.
    std::int64_t addedMessages() const override { return added; }
    std::int64_t addedBytes() const override { return addedSize; }

    // The mailbox path (the preferred one before prepare(), the chosen one after it).
    const QString& path() const override { return mailboxPath; }
    QString statePath() const;
    QString journalPath() const;

    // Where a batch's bytes go, written durably before them: the start, the end, and checksums
    // of the bytes from the start to every page boundary and to the end. A tail after the
    // committed size is cut back only when it is such a prefix of the recorded batch.
    struct BatchRecord {
        std::int64_t start = -1;
        std::int64_t end = -1;
        std::uint64_t hash = 0;
        std::vector<std::uint64_t> marks; // at each offset that is a multiple of pageBytes
        void begin(std::int64_t at);
        void add(const char* data, std::size_t size);
        // Back to what it was when the batch's bytes ended at `at`: the start or a page boundary
        // after it, not after the end. False otherwise.
        bool cutBack(std::int64_t at);
        std::string text() const;
        static bool parse(const std::string& text, BatchRecord& record);
        static const std::int64_t pageBytes = 4096;
    };

private:
    QString beginBatchText();
    QString appendMessageText(const std::string& from, const std::string& dateReceived,
                              const std::string& mimeText, const std::string& serverId);
    QString commitBatchText(const QString& syncKey);
    QString finishCommitsText();

    // The open mailbox and what goes with it. Ownership, not a mutex, keeps the threads apart:
    // the worker holds it, except while a commit is in flight, when it is moved into the
    // CommitJob for the commit thread and moved back by finishPendingCommit() after the join.
    // Whatever else the commit thread reads is its job's own copy, or the Destination, which
    // does not change once open.
    struct MailboxFile {
        int fd = -1;
        int dirFd = -1;  // the folder that holds the mailbox
        QString blocked; // a level of the mailbox's path that is a link or no folder
        MailboxLock lock;
        bool batchFileSynced = false; // the batch record's directory entry is synced
        MailboxFile() = default;
        MailboxFile(const MailboxFile&) = delete;
        MailboxFile& operator=(const MailboxFile&) = delete;
        ~MailboxFile();
    };

    // One commit, owned by the commit thread from its start to its join.
    struct CommitJob {
        MailboxState next; // the state after the commit; until then also where things are
        std::unique_ptr<MailboxFile> mailbox;
        std::string records;
        bool writeAhead = false;
        bool touchMailbox = false;
        std::int64_t end = 0; // where the records go; the new committed size afterwards
        std::string journal;
        std::vector<std::string> ids;
        std::vector<std::uint64_t> keys;
        BatchRecord record;
        std::string padding;
        // What the sink's commits had added before this one, for the commit observer.
        std::int64_t addedBefore = 0;
        std::int64_t bytesBefore = 0;
        std::int64_t sizeBefore = 0; // the committed size of the mailbox before this commit
        bool ok = false;
        int systemError = 0; // errno of the step that failed
        std::thread thread;
    };

    void runCommit(CommitJob& job) const;
    // `error` with the error number of the commit that failed last (then forgotten).
    Error withSystemError(Error error);
    int lastSystemError = 0;
    QString finishPendingCommit();
    bool settleMailbox(bool resume);
    bool adoptMailbox(std::int64_t size);
    bool openMailbox(MailboxFile& file, const QString& name, bool create) const;
    static bool lockMailbox(MailboxFile& file, const QString& name);
    // Writes the collected records ahead. In the middle of a streamed message only up to the
    // last page boundary of the mailbox they reach (the part after it stays collected): so
    // while the message's text is written, the batch's tail ends at its start, at a page
    // boundary or at the end the batch record names, each of them a tail the record proves
    // ours whatever step a crash stops (a batch that wrote whole records ahead before the
    // message leaves one step where the record names more than the tail holds, as before).
    bool flushRecords();
    bool writeBatchRecord(MailboxFile& file, BatchRecord& record, const char* data,
                          std::size_t size) const;
    // Where the collected records go in the mailbox.
    std::int64_t collectedAt() const;
    QString streamFailed();
    // Takes the streamed message's bytes off the batch (collected or written ahead).
    bool dropStreamed();
    // Hashes the streamed message's collected body bytes not hashed yet.
    void hashStreamed();
    bool tailIsOwnBatch(std::int64_t committed, std::int64_t size);
    QString fail(const char* text);
    QString refuse(const QString& name, bool stateFolder);

    Destination destination;
    QString key; // what the folder's files in the state folder are named after
    std::string server;
    std::string user;
    std::string deviceId;
    std::string folderId;
    std::string folderName;
    FolderPlace place;
    QString mailboxPath;
    QString failure;
    QStringList remarks;
    QStringList alerts;

    MailboxState state;
    StoredMessages stored;
    bool prepared = false;
    bool contentDedup = false; // also skip by Message-ID and size
    bool adopted = false;      // the state had `rescan` when prepared
    bool restarting = false;   // start from the beginning, keeping what is stored
    std::string padding;       // line ends the mailbox lacks before the next separator
    BatchRecord batchRecord;   // of the open batch's written-ahead bytes
    bool batchPadded = false;  // the open batch begins with `padding`
    std::int64_t added = 0;
    std::int64_t addedSize = 0;
    std::unique_ptr<MailboxFile> mailbox; // null while a commit is in flight

    bool batchOpen = false;
    std::string records;        // records not yet written to the mailbox
    std::string spareRecords;   // an empty buffer from a finished commit, used for the next batch
    std::int64_t batchEnd = -1; // end of what the batch wrote, -1 when nothing yet
    std::string journalEntries; // the batch's journal lines
    std::vector<std::string> batchIds;
    std::vector<std::uint64_t> batchKeys;
    std::int64_t batchMessages = 0;
    int skippedMessages = 0;
    std::optional<Destination::Claim> handedClaim; // until prepare() takes it
    int nextWindow = 0;                            // saved with the next commit when set

    // The message between beginMessage() and endMessage().
    struct StreamedMessage {
        bool open = false;
        bool skip = false; // already stored by its ServerId: its text is ignored
        std::string serverId;
        mboxrecord::RecordWriter writer;
        std::int64_t start = 0; // where its bytes (padding included) begin in the mailbox
        bool padded = false;    // it brings `padding`
        std::int64_t bodySize = 0;
        std::string headers;      // its header lines as they came, for the Message-ID
        bool headersDone = false; // the empty line after them came (or the cap)
        bool lineHasText = false; // the header line being read holds more than '\r'
        std::string messageId;
        bool hashing = false; // no Message-ID: the body as stored is hashed
        std::uint64_t hash = 0;
        std::size_t unhashed = 0; // the first collected byte of its body not hashed yet
    };
    StreamedMessage streaming;
    std::unique_ptr<CommitJob> pending; // the commit in flight
};

} // namespace engine

#endif
