// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef VDIRSINK_H
#define VDIRSINK_H

#include "destination.h"
#include "error.h"
#include "folderplace.h"
#include "logincredentials.h"
#include "mailboxstate.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace engine {

// Where a contacts, calendar or tasks folder's items go: a vdir, one folder of files named by a
// stable id, as khard, khal and vdirsyncer read it ("<vdir>/<id>.vcf", "<vdir>/<id>.ics"), and
// one combined import file per folder at the top of the destination ("Contacts.vcf",
// "Calendar - Holidays.ics").
//
// The vdir's name is claimed like a mailbox's (Destination::claim with the folder's place,
// FolderPlace::treeFile()), and its state lives beside the mail through Destination: the state
// (sync key, items, window, rescan), the journal (which file holds which ServerId, and the import
// file this sink wrote, with the hashes of their texts) and the batch record.
//
// The items of a page are collected in a batch; its commit writes the batch record (every file
// it will write or move, with their hashes), then each file (a hidden temporary file, synced,
// renamed over the item's name), syncs the vdir, appends the journal and replaces the state with
// the page's key. A stop at any step leaves the old or the new state: prepare() removes what an
// uncommitted batch wrote under new names (proved by the record and the hash) and goes on from
// the committed key. Only a file the journal or the batch record names is ever replaced; a
// deleted item's file is moved to "<vdir>/deleted/", never removed.
//
// Used by one thread, the worker's.
class VdirSink {
public:
    VdirSink(const QString& directory, const LoginCredentials& credentials,
             const FolderPlace& place);
    ~VdirSink();

    VdirSink(const VdirSink&) = delete;
    VdirSink& operator=(const VdirSink&) = delete;

    // Before prepare(): the folder's claim, made with the run's other folders.
    void takeClaim(const Destination::Claim& claim) { handedClaim = claim; }

    // Settles what an interrupted run left and returns the sync key to go on from ("0": from
    // the beginning). Resume false starts from the beginning, keeping what is stored (an item
    // whose text equals a stored file's reuses that file).
    QString prepare(bool resume, Error& error);
    const QStringList& notices() const { return remarks; }
    const QStringList& warnings() const { return alerts; }

    Error beginBatch();
    // An item the server added or changed, as its file's text: it replaces the file the item
    // has, or gets a file of its own.
    Error putItem(const std::string& serverId, const std::string& text);
    // An item the server deleted: its file moves to "deleted/".
    Error deleteItem(const std::string& serverId);
    // Makes the batch durable with the page's key.
    Error commitBatch(const QString& syncKey);
    void abandonBatch();

    // The server no longer knows our key: from "0" (saved with the next commit), reusing the
    // stored files of items whose text comes again.
    void restartFromBeginning();
    bool adoptedAfterReset() const { return state.rescan; }
    // The download reached the server's end: the import file is written, and a folder taken
    // over after a reset is looked at as usual from now on.
    Error folderComplete();

    int settledWindow() const { return state.window; }
    void keepWindow(int window) { nextWindow = window; }

    // Items stored under the state, and what this sink's commits wrote (new or changed files).
    std::int64_t storedCount() const { return state.messages; }
    std::int64_t addedItems() const { return added; }
    std::int64_t addedBytes() const { return addedSize; }
    // Items whose text equalled the stored file's (nothing written).
    int unchanged() const { return sameItems; }
    // Called after each commit with addedItems() and addedBytes().
    void setCommitObserver(std::function<void(std::int64_t, std::int64_t)> observer) {
        committed = std::move(observer);
    }

    // The vdir's path (the preferred one before prepare(), the chosen one after it).
    const QString& path() const { return vdirPath; }
    // The import file's path, once written (empty before).
    QString importPath() const;
    // The extension of the folder's item files: ".vcf" or ".ics".
    const char* extension() const;

    // The stable id of an item for its file name: the ServerId with every byte outside
    // [A-Za-z0-9.-] written as '_' and two hex digits ('_' itself too), so different ServerIds
    // never share an id and the id gives the ServerId back. An id that would start with '.' has
    // it encoded as well.
    static std::string itemId(const std::string& serverId);
    // The hash that finds an item's text again after a server reset: of its unfolded lines
    // except those derived from the ServerId or the time of writing (UID, DTSTAMP).
    static std::uint64_t contentKey(const std::string& text);
    // The import file's name for a place: its names joined with " - " and the extension,
    // " (n)" for attempt n > 1.
    static QString importName(const FolderPlace& place, const char* extension, int attempt = 1);
    // One iCalendar object of several: one VCALENDAR, each VTIMEZONE once.
    static std::string combineCalendars(const std::vector<std::string>& texts);

private:
    // What an import file of calendar items takes from the items' texts: the first PRODID, each
    // VTIMEZONE once (by TZID), and the other components.
    struct CalendarParts {
        std::string prodId;
        std::set<std::string> zones;
        std::string timezones;
        std::string components;
        void add(const std::string& text, bool keepComponents);
        // BEGIN:VCALENDAR to the last VTIMEZONE.
        std::string head() const;
    };
    // Hands `out` the import file's text in pieces, reading the items' files one at a time.
    bool emitImport(const std::vector<std::string>& files, const CalendarParts* calendar,
                    const std::function<bool(const std::string&)>& out) const;
    // Writes the import file `name` at the top of the destination as emitImport() gives it:
    // a hidden temporary file, synced, renamed.
    bool writeImportFile(const std::string& name, const std::vector<std::string>& files,
                         const CalendarParts* calendar);

    struct Entry {
        std::string file; // inside the vdir
        std::uint64_t hash = 0;
        std::uint64_t key = 0; // contentKey()
    };
    // One file the batch writes or moves.
    struct Op {
        bool move = false;
        std::string file; // written: its name in the vdir; moved: its name in the vdir
        std::string to;   // moved: its name in deleted/
        std::string text;
        std::uint64_t hash = 0;
    };

    QString fail(const QString& text);
    bool loadJournal();
    bool settleBatch();
    bool openVdir(bool create);
    bool entryExists(int dirFd, const std::string& name) const;
    bool fileHash(int dirFd, const std::string& name, std::uint64_t& hash) const;
    bool readFile(int dirFd, const std::string& name, std::string& text) const;
    // Writes a file atomically in the folder `dirFd`: a hidden temporary file, synced, renamed.
    bool writeItemFile(int dirFd, const std::string& name, const std::string& text);
    // The same with the text that `write` writes to the temporary file's descriptor.
    bool writeAtomically(int dirFd, const std::string& name,
                         const std::function<bool(int fd)>& write);
    std::string freeName(const std::string& id);
    std::string freeDeletedName(const std::string& file);
    bool ownsName(const std::string& name) const;
    // Keeps a ServerId's entry as it is before the open batch first changes it.
    void remember(const std::string& serverId);
    // Indexes the stored items by content key for a restart.
    void indexByContent();
    bool writeState(const QString& syncKey);
    QString writeImport();

    Destination destination;
    QString key;
    FolderPlace place;
    std::string server;
    std::string user;
    std::string deviceId;
    QString vdirPath;
    QStringList remarks;
    QStringList alerts;
    std::optional<Destination::Claim> handedClaim;
    MailboxState state;
    bool prepared = false;
    bool restarting = false; // from "0": reuse stored files whose text comes again
    int vdirFd = -1;
    int deletedFd = -1;

    // What the committed journal says, and the batch's view on top of it.
    std::map<std::string, Entry> items; // by ServerId
    // What the open batch changed in `items`: each ServerId's entry as it was before the batch
    // first touched it (none: it was not there). An abandoned batch puts these back.
    std::map<std::string, std::optional<Entry>> before;
    std::set<std::string> ownedNames; // the files of `items`
    std::string importFile;           // the import file this sink wrote (empty: none)
    std::uint64_t importHash = 0;
    std::set<std::string> reused; // files taken over after a reset by a new ServerId
    // While restarting: the stored items by content key (their ServerIds, in ServerId order),
    // made when the restart begins.
    std::multimap<std::uint64_t, std::string> byContent;

    bool batchOpen = false;
    std::vector<Op> ops;
    std::map<std::string, std::size_t> writeOf; // file -> its write in ops
    std::set<std::string> pendingNames;         // vdir names the batch writes
    std::set<std::string> pendingDeleted;       // deleted/ names the batch takes
    std::string journalEntries;
    std::int64_t batchItems = 0;

    std::int64_t added = 0;
    std::int64_t addedSize = 0;
    int sameItems = 0;
    int nextWindow = 0;
    std::function<void(std::int64_t, std::int64_t)> committed;
};

} // namespace engine

#endif
