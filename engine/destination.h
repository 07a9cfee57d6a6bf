// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DESTINATION_H
#define DESTINATION_H

#include "folderplace.h"
#include "logincredentials.h"
#include "mailboxstate.h"
#include "storedmessages.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

class MailboxLock;

// A destination directory and the hidden folder ".quillmere" beside its mail, of which this class
// is the one reader and writer: the folders' state files and the claims they make (which mailbox
// file a folder has), the folders' journals and batch records, the account state files, and what
// is learnt from them (the device a backup was made with, the sync key a folder goes on from,
// whether the directory holds another account's backup).
//
// Every file is opened from a descriptor of the destination, or of its state folder, without
// following a symlink; a symlink, FIFO, socket or device where a file or folder of ours belongs is
// refused with an error naming it.
//
// A folder's files are named after its key (folderKey()): "<key>.state", "<key>.ids" (the
// journal) and "<key>.batch" (the batch record).
//
// After open() the object is not changed: its descriptors are only read, so the worker and a
// commit thread may both use it.
class Destination {
public:
    explicit Destination(const QString& directory);
    ~Destination();

    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    const QString& directory() const { return root; }

    // Opens the destination and its state folder (made when missing). Never the destination
    // itself: a destination removed while the run starts must fail its folders, not come back
    // half-empty. False with `failure` set when either cannot be used.
    bool open(QString& failure);
    // The destination directory's descriptor (mailboxes are opened from it); -1 before open().
    int folder() const { return rootFd; }

    // The state folder of a destination directory.
    static QString stateDirectory(const QString& directory);
    // The state file of an account's folder in a destination directory.
    static QString statePath(const QString& directory, const LoginCredentials& credentials,
                             const std::string& folderId);
    // The key a folder's files are named after.
    static QString folderKey(const std::string& server, const std::string& user,
                             const std::string& folderId);

    // The words for a file of the destination (a mailbox or a state) that cannot be created, or
    // cannot be written.
    static QString cannotCreate();
    static QString cannotWrite();

    // The text a user sees for `name` (inside the state folder, or else inside the destination)
    // when it is no regular file.
    QString notAFile(const QString& name, bool stateFolder) const;
    // The text a user sees for `name` (a folder of a mailbox path inside the destination) when it
    // is a link or no folder.
    QString notAFolder(const QString& name) const;

    // The folder that holds the mailbox `file` (a path relative to the destination, as a state
    // names it), opened level by level from the destination's descriptor, never through a
    // symlink; with `create` the missing levels are made (0700) and each parent synced. The
    // caller closes it. -1 with errno set; `blocked` then names the level that is a link or no
    // folder (it stays empty when a level is missing or cannot be made).
    int openMailboxFolder(const QString& file, bool create, QString& blocked) const;
    // The last part of a mailbox path: its name inside openMailboxFolder().
    static QString leafName(const QString& file);
    // True when anything (a file, a folder, a link) stands at `file`, without following links.
    bool hasEntry(const QString& file) const;

    // Under the state folder's lock: refuses (resume) another account's destination, removes
    // the temporary files of the folder's own state and journal, and finds the state of the folder
    // `wanted` names (server, user, device, folder id and name), or else claims the first free
    // mailbox name for it. Resume false takes the destination over from another account, whose
    // states are kept aside. The claim is written before the lock is released, so that a folder
    // choosing next sees the name. `claimed` gets the state (its mailboxSize is -1 for a mailbox
    // not yet looked at) and `ownState` whether it was the folder's own; `remarks` gets what the
    // user should be told.
    //
    // A folder without a state of its own gets the first free name in the tree layout
    // (`place`.treeFile()), and its state records `place`.identity(); a place with type -1 has
    // no identity: the flat name, nothing recorded (the overload without a place). A name is
    // taken when a state names it (its mailbox, or the target of a move). What stands on disk
    // does not change the name: a regular file that no state names is taken over (its messages
    // are skipped), as a mailbox of an earlier version is, and anything else there (a link, a
    // folder, a pipe) is refused by the mailbox's opening, naming it. An
    // own state without a recorded place gets it, nothing moves. A move or an adoption that a
    // stopped run left half done is settled first (see moveMailbox() and adoptState()).
    bool claim(const MailboxState& wanted, bool resume, MailboxState& claimed, bool& ownState,
               QStringList& remarks, QString& failure);
    bool claim(const MailboxState& wanted, const FolderPlace& place, bool resume,
               MailboxState& claimed, bool& ownState, QStringList& remarks, QString& failure);

    // Every state file of the state folder as one look at it found it, in name order: its name,
    // what reading it gave and (when Ok) the state. A run reads them once and hands them on to
    // each step that needs them (the start keys, the folders' reconciliation, the quiet check,
    // the claims), which keep them up to date with what they write.
    struct StateFile {
        QString name;
        MailboxState::Read read = MailboxState::Read::Missing;
        MailboxState state;
    };
    using StateFiles = std::vector<StateFile>;
    // The state files of the open destination (only reads: no lock needed for that).
    StateFiles readStateFiles() const;
    // The same for a destination directory; none when it has no state folder.
    static StateFiles readStateFiles(const QString& directory);

    // One folder's claim (see claim()): the state found or claimed, whether it was the folder's
    // own, and what the user should be told. Handed to the folder's sink, which then need not
    // claim again (MboxSink::HandedClaim).
    struct Claim {
        QString key;
        bool resume = true;
        MailboxState state; // mailboxSize -1: a mailbox not yet looked at
        bool ownState = false;
        QStringList remarks;
    };
    struct ClaimRequest {
        MailboxState wanted;
        FolderPlace place; // type -1: the flat name, nothing recorded
        bool resume = true;
    };
    // Claims for every folder asked for in one pass, each as claim() would in the same order,
    // under the state folder's lock, which the caller holds (StateFolderLock): `states` (this
    // destination's, read under that lock) stand for the state folder and are kept up to date.
    // The states are written without a directory sync each, and the state folder is synced
    // once at the end: a stop before that leaves each claim written or not, and a folder claims
    // again when its claim is missing. `claims` gets one entry per request; an entry whose
    // `failures` text is not empty was not claimed (its sink claims, and says why it cannot).
    void claimAll(const std::vector<ClaimRequest>& requests, StateFiles& states,
                  std::vector<Claim>& claims, QStringList& failures);

    // Holds the state folder's lock (as claim() does while it chooses) for the calls below
    // that say they run under it; the destination must be open. Never taken twice in one
    // thread: claim() takes it itself.
    class StateFolderLock {
    public:
        explicit StateFolderLock(const Destination& destination);
        ~StateFolderLock();
        StateFolderLock(const StateFolderLock&) = delete;
        StateFolderLock& operator=(const StateFolderLock&) = delete;
        bool held() const { return fd >= 0; }

    private:
        int fd = -1;
    };

    // The states of one account (server and user) in the state folder, each with its key, in
    // key order; a move or an adoption that a stopped run left half done is settled first.
    // Under the state folder's lock.
    struct SavedFolder {
        QString key;
        MailboxState state;
    };
    bool accountStates(const std::string& server, const std::string& user,
                       std::vector<SavedFolder>& states, QString& failure);
    // The same from the state files read already (kept up to date with what settling writes).
    bool accountStates(const std::string& server, const std::string& user, StateFiles& files,
                       std::vector<SavedFolder>& states, QString& failure);

    // After a server reset: the state `oldKey` (a folder whose id the server no longer has) is
    // taken over by the folder `place` names: its journal and batch record go to the new
    // folder's key, its sync key becomes "0", `rescan` is set and the state records `place`
    // (name and identity) and `adoptedFrom`. The mailbox stays where it is. Crash-safe at every
    // step: the new state is written first (naming the old key), then the journal and the batch
    // record are renamed, then the old state is removed; a state naming an old key that still
    // exists finishes the adoption when it is read (accountStates(), claim()); `adoptedFrom` is
    // cleared once it is done. A state the new key already had is kept aside. Under the state
    // folder's lock. False with `failure` set.
    bool adoptState(const QString& oldKey, const FolderPlace& place, QString& failure);

    // Moves the mailbox of the state `key` to `newFile` (a path relative to the destination, as
    // FolderPlace::treeFile() gives), making the directories it needs; nothing is replaced:
    // Taken when a file or folder is at `newFile` (or at its lock file), or another state names
    // it. Atomic with the state: `movingTo` is written first, then the mailbox is renamed (no
    // replace) under its lock, then the state names the new file. A move that a stopped run left
    // half done is settled when the state is next read: the mailbox is where the state says if
    // it is there, else at `movingTo`. `place`, when it has names, is recorded in the state with
    // the move. A directory the move left empty is removed when this program made it (it holds
    // nothing). Under the state folder's lock.
    enum class MoveResult { Moved, Taken, Failed };
    MoveResult moveMailbox(const QString& key, const QString& newFile, const FolderPlace& place,
                           QString& failure);

    // Records `place` (name and identity) in the state `key` without moving anything.
    bool recordPlace(const QString& key, const FolderPlace& place, QString& failure);

    // A folder's state file.
    MailboxState::Read readState(const QString& key, MailboxState& state) const;
    bool writeState(const QString& key, const MailboxState& state, bool syncDirectory = true) const;
    QString statePath(const QString& key) const;

    // A folder's journal of stored messages (see loadJournal()).
    QString journalPath(const QString& key) const;
    bool journalIsNoFile(const QString& key) const;
    bool loadJournal(const QString& key, std::int64_t size, StoredMessages& stored) const;
    void removeJournal(const QString& key) const;
    // Replaces the journal by `entries`, synced. False with `failure` set.
    bool replaceJournal(const QString& key, const std::string& entries, QString& failure) const;
    // The first `size` bytes of a folder's journal as they are (a vdir's own entries): false
    // when the journal is shorter or cannot be read; an empty journal when `size` is 0.
    bool readJournal(const QString& key, std::int64_t size, std::string& text) const;
    // Writes `entries` at `at` and syncs them.
    bool appendJournal(const QString& key, std::int64_t at, const std::string& entries) const;

    // A folder's batch record: replaced and synced by writeBatchRecord() (the state folder is
    // synced too the first time, as `folderSynced` tells), read back by readBatchRecord().
    bool writeBatchRecord(const QString& key, const std::string& text, bool& folderSynced) const;
    std::string readBatchRecord(const QString& key) const;
    // Replaces a folder's batch record atomically (temporary file, sync, rename, folder sync): a
    // stop at any moment leaves the old record or the new one whole.
    bool replaceBatchRecord(const QString& key, const std::string& text) const;

    // The address of another account whose backup the destination holds (empty when none):
    // one destination holds one account's backup.
    static QString otherAccount(const QString& directory, const std::string& user);
    // The text a user sees for a destination that holds `otherUser`'s backup.
    static QString otherAccountMessage(const QString& otherUser);

    // The device identifier the backups of `user` in a destination directory were made with
    // (of `server` too when it is given); among several, that of the most recently saved state.
    // Empty when the directory holds none.
    static std::string savedDeviceId(const QString& directory, const std::string& user,
                                     const std::string& server = std::string());
    // True when the folder's backup in `directory` holds something its download has to settle
    // even when the server has nothing new: bytes after the mailbox's committed size, a mailbox
    // shorter than its state says, a dot-lock left beside it, or a state that cannot be read.
    // Only looks; nothing is changed.
    static bool needsSettling(const QString& directory, const LoginCredentials& credentials,
                              const std::string& folderId);
    // The same from the state files read already, for the open destination.
    bool needsSettling(const StateFiles& states, const LoginCredentials& credentials,
                       const std::string& folderId) const;
    // The sync key a folder's download goes on from: "0" unless resuming a folder whose state
    // belongs to this server, user and device and whose mailbox is still there.
    static std::string startingSyncKey(const QString& directory,
                                       const LoginCredentials& credentials,
                                       const std::string& folderId, bool resume);
    // The same from the state files read already.
    static std::string startingSyncKey(const QString& directory, const StateFiles& states,
                                       const LoginCredentials& credentials,
                                       const std::string& folderId, bool resume);

    // The contents of `user`'s account state file (at most about `limit` bytes). Missing when
    // there is none; NotAFile for anything but a regular file there.
    static MailboxState::Read readAccountFile(const QString& directory, const std::string& user,
                                              QByteArray& contents);
    // Replaces `user`'s account state file by `text` (the state folder is made when missing).
    static bool writeAccountFile(const QString& directory, const std::string& user,
                                 const std::string& text);

    // The contents of `user`'s kept folder list (at most about `limit` bytes), and its
    // replacement, as for the account state file.
    static MailboxState::Read readHierarchyFile(const QString& directory, const std::string& user,
                                                QByteArray& contents);
    static bool writeHierarchyFile(const QString& directory, const std::string& user,
                                   const std::string& text);

    // The state folder of `directory`, opened without following a symlink (made when missing
    // and `create`); -1 with errno set when it cannot be opened. `destinationFailed`, when
    // given, tells whether it was the destination itself that could not be opened.
    static int openStateFolder(const QString& directory, bool create,
                               bool* destinationFailed = nullptr);

private:
    void setAside(const QString& stateFile);
    void removeLeftovers(const QString& key);
    void removeLeftovers(const QString& key, const QStringList& names);
    // claim() under the state folder's lock, from `states` (kept up to date), writing the state
    // with or without a directory sync.
    bool claimLocked(const MailboxState& wanted, const FolderPlace& place, bool resume,
                     StateFiles& states, const QStringList& names, Claim& claimed,
                     bool syncDirectory, QString& failure);
    // Reads the state file `name` again into `states` (dropped when it is gone).
    void reread(StateFiles& states, const QString& name) const;
    // Finishes or undoes a move or an adoption that a stopped run left half done in the state
    // `key`. False with `failure` set when the state could not be written.
    bool settleState(const QString& key, QString& failure);
    bool settleMove(MailboxState& state);
    bool finishAdoption(const QString& key, MailboxState& state, QString& failure);
    // Whether a state other than `exceptStateFile` names `file` (as its mailbox or as the target
    // of a move).
    bool namedByState(const QString& file, const QString& exceptStateFile) const;
    // Removes the folders of `file`'s path that are empty, deepest first (rmdir only).
    void removeEmptyFolders(const QString& file) const;
    // The steps of moveMailbox(): whether another state or anything on disk has `newFile` (or
    // its lock file); the mailbox of `state` opened and locked, or only the state changed when
    // there is no mailbox yet; the locked mailbox (in the folder `oldDir`) renamed to `moved`'s
    // file, its folders made and synced; the state naming the new file.
    bool moveTargetTaken(const QString& key, const QString& newFile) const;
    MoveResult moveLockedMailbox(const QString& key, const MailboxState& state,
                                 const MailboxState& moved, QString& failure);
    MoveResult renameLockedMailbox(const QString& key, const MailboxState& state,
                                   const MailboxState& moved, int oldDir, MailboxLock& lock,
                                   QString& failure);
    MoveResult finishMove(const QString& key, const MailboxState& moved, QString& failure) const;

    QString root;
    int rootFd = -1;  // the destination directory
    int stateFd = -1; // its state folder
};

} // namespace engine

#endif
