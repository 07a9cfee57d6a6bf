// SPDX-License-Identifier: GPL-3.0-or-later
#include "destination.h"

#include "displaytext.h"
#include "durablefile.h"
#include "mailboxlock.h"
#include "mailboxnames.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace engine {

namespace {

// Both texts are looked up under the "MboxSink" translation context by cannotCreate() and
// cannotWrite(), not under the "Destination" context that tr() uses here. A wording changed here
// no longer finds its translation.
const char* const createFailed = "Can't create temporary file";
const char* const writeFailed = "Can't write mailbox file";

const char* const stateFolderName = ".quillmere";
// setAside() and accountStates() get a folder's key back by cutting this suffix off a file name,
// and the scans pick state files by it. A state renamed to K.state.set-aside- plus a time no
// longer ends in it, which is what keeps it out of later scans.
const char* const stateExtension = ".state";
const char* const journalExtension = ".ids";
const char* const batchExtension = ".batch";
const char* const accountExtension = ".account";
const char* const hierarchyExtension = ".folders";

QString tr(const char* text) {
    return QCoreApplication::translate("Destination", text);
}

QByteArray native(const QString& path) {
    return durable::nativePath(path);
}

QString hexName(std::uint64_t value) {
    return QString::fromStdString(hexField(value));
}

QString stateFileOf(const QString& key) {
    return key + QLatin1String(stateExtension);
}

QString journalFileOf(const QString& key) {
    return key + QLatin1String(journalExtension);
}

QString batchFileOf(const QString& key) {
    return key + QLatin1String(batchExtension);
}

// Holds an exclusive lock on the state folder while a folder chooses its mailbox name.
class FolderLock {
public:
    // Waits without a time limit until the other holder lets go; a signal that interrupts flock()
    // just starts the wait again. The lock belongs to the opened file, so the close in the
    // destructor gives it up, and the lock file itself stays in the folder. When the open fails,
    // claim() reads errno straight after this constructor to choose its message, so nothing that
    // may change errno belongs in between.
    explicit FolderLock(int stateFd) {
        fd = durable::openFileAt(stateFd, QStringLiteral("lock"), O_RDWR | O_CREAT);
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        if (fd >= 0)
            ::close(fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

// The names in a directory, read through its descriptor.
QStringList namesIn(int dirFd) {
    QStringList names;
    // closedir() also closes the descriptor that fdopendir() was given, so the caller's own is
    // duplicated first. The duplicate shares its read position with the original, hence the rewind
    // below: without it a second listing through the same descriptor would start at the end and
    // come back empty.
    const int copy = ::dup(dirFd);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
    }
    ::closedir(dir);
    // The order matters to callers: otherAccount() reports the first foreign state in it, and
    // putState() searches the list of states by bisection on the same order.
    names.sort();
    return names;
}

// Ignores case, so "Ann" and "ann" count as one account when a destination is checked for somebody
// else's backup. Keys and the ownership test in claimLocked() compare the exact spelling instead.
bool sameUser(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Calls `visit(name, state)` for each readable folder state in a state folder, in name order,
// until it returns false.
template <typename Visit> void forEachState(int stateFd, Visit visit) {
    // The names are gathered before the first visit, so no directory stream is open while the
    // visitor runs. A state that can't be read is passed over without a word; callers that must
    // tell it from an absent one use readStateFiles().
    for (const QString& name : namesIn(stateFd)) {
        if (!name.endsWith(QLatin1String(stateExtension)))
            continue;
        MailboxState state;
        if (MailboxState::read(stateFd, name, state) == MailboxState::Read::Ok &&
            !visit(name, state))
            return;
    }
}

// The folder that holds `file` (a path relative to the directory `rootFd`), opened level by level
// without following a symlink; see Destination::openMailboxFolder().
int openParentAt(int rootFd, const QString& file, bool create, QString& blocked) {
    blocked.clear();
    const QStringList parts = file.split(QLatin1Char('/'));
    // Works on a duplicate of the root, so that each level can be closed in the same way and the
    // caller owns what comes back. For "Inbox" the loop has no turns and the result is the
    // duplicate itself; for "a/b/c" it opens a, then b inside it, and returns b.
    int fd = rootFd < 0 ? -1 : ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    QString walked;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        walked += (i > 0 ? QStringLiteral("/") : QString()) + parts[i];
        int next = durable::openDirectoryAt(fd, parts[i], false);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, native(parts[i]).constData(), 0700) == 0) {
                // The new folder's entry outlives a power cut before anything is put in it.
                if (::fsync(fd) != 0) {
                    // close() may overwrite errno, and the caller decides by it what to report.
                    const int error = errno;
                    ::close(fd);
                    errno = error;
                    return -1;
                }
                durable::stepDone();
                next = durable::openDirectoryAt(fd, parts[i], false);
            } else if (errno == EEXIST) {
                // Someone else made the folder between the failed open and mkdirat(). It is opened
                // like one that was there before, and still refused if it turns out to be a link
                // or a file.
                next = durable::openDirectoryAt(fd, parts[i], false);
            }
        }
        const int error = errno;
        ::close(fd);
        if (next < 0) {
            // Tells the two kinds of failure apart for the callers: a level that is simply absent
            // leaves `blocked` empty, while a link or file in the way puts the path so far into
            // it. With "a/b/c" and a link at b, `blocked` is "a/b".
            if (durable::wrongKind(error))
                blocked = walked;
            errno = error;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// Whether anything stands at `file` inside `rootFd` (not following links); `info` gets what.
// A level of the path that is a link or no folder counts as something there.
bool entryAt(int rootFd, const QString& file, struct stat& info) {
    QString blocked;
    const int dirFd = openParentAt(rootFd, file, false, blocked);
    if (dirFd < 0) {
        // A blocked path has no stat data of its own. With zeroed data S_ISREG and S_ISDIR are
        // both false, so callers see something there that is neither a mailbox file nor a folder.
        std::memset(&info, 0, sizeof info);
        return !blocked.isEmpty();
    }
    const bool there = ::fstatat(dirFd, native(Destination::leafName(file)).constData(), &info,
                                 AT_SYMLINK_NOFOLLOW) == 0;
    ::close(dirFd);
    return there;
}

// The state folder of a directory, closed again when it goes.
class StateFolder {
public:
    StateFolder(const QString& directory, bool create)
        : fd(Destination::openStateFolder(directory, create)) {}
    ~StateFolder() {
        if (fd >= 0)
            ::close(fd);
    }
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;
    const int fd;
};

// Closes a descriptor when it goes.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Renames `from` in `fromDir` to `to` in `toDir`, never over anything: where the file system has
// no no-replace rename, a second link is made (which fails where anything is), then the old name
// goes. False with errno set.
bool renameNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    bool renamed = false;
#ifdef RENAME_NOREPLACE
    renamed = ::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0;
    // EINVAL and ENOSYS mean that the file system or the kernel lacks this kind of rename, so the
    // link route is tried. Other errors, EEXIST among them, are the final answer and reach the
    // caller unchanged.
    const bool unsupported = !renamed && (errno == EINVAL || errno == ENOSYS);
#else
    errno = ENOSYS;
    const bool unsupported = true;
#endif
    if (!renamed && unsupported) {
        // Between the link and the unlink the mailbox has two names for one inode. settleMove()
        // recognises that state by comparing device and inode numbers, should the run stop right
        // here.
        renamed = ::linkat(fromDir, from.constData(), toDir, to.constData(), 0) == 0;
        if (renamed) {
            durable::stepDone();
            renamed = ::unlinkat(fromDir, from.constData(), 0) == 0;
            if (!renamed) {
                ::unlinkat(toDir, to.constData(), 0);
                // Set by hand because the unlinkat() above may have changed errno.
                // renameLockedMailbox() reads EEXIST and ENOTEMPTY as "the name is taken", and
                // this failure must not be mistaken for that.
                errno = EIO;
            }
        }
    }
    return renamed;
}

} // namespace

// Stores the path and touches nothing on disk. open() has to succeed before the methods that work
// through `rootFd` and `stateFd` are of use.
Destination::Destination(const QString& directory) : root(directory) {}

Destination::~Destination() {
    if (stateFd >= 0)
        ::close(stateFd);
    if (rootFd >= 0)
        ::close(rootFd);
}

QString Destination::stateDirectory(const QString& directory) {
    return directory + QLatin1Char('/') + QLatin1String(stateFolderName);
}

// The line breaks keep neighbouring fields apart: without them "ab" with "c" and "a" with "bc"
// would hash alike. The key follows the exact spelling of server and user, so a change in either
// one leads to another key and with it to a new state. As a hash doesn't prove identity,
// claimLocked() compares the three fields again.
QString Destination::folderKey(const std::string& server, const std::string& user,
                               const std::string& folderId) {
    const std::string identity = server + '\n' + user + '\n' + folderId;
    return hexName(fnv1a(identity.data(), identity.size()));
}

QString Destination::statePath(const QString& directory, const LoginCredentials& credentials,
                               const std::string& folderId) {
    return stateDirectory(directory) + QLatin1Char('/') +
           stateFileOf(folderKey(credentials.server, credentials.user, folderId));
}

QString Destination::statePath(const QString& key) const {
    return stateDirectory(root) + QLatin1Char('/') + stateFileOf(key);
}

QString Destination::journalPath(const QString& key) const {
    return stateDirectory(root) + QLatin1Char('/') + journalFileOf(key);
}

// The caller owns the returned descriptor. `destinationFailed`, when given, tells a destination
// that can't be opened from one whose state folder can't, as both return -1.
int Destination::openStateFolder(const QString& directory, bool create, bool* destinationFailed) {
    const int destination = durable::openDirectory(directory);
    if (destinationFailed)
        *destinationFailed = destination < 0;
    if (destination < 0)
        return -1;
    const int states =
        durable::openDirectoryAt(destination, QLatin1String(stateFolderName), create);
    // Keeps the reason of the second open across the close of the destination, since callers look
    // at errno after a failure.
    const int error = errno;
    ::close(destination);
    errno = error;
    return states;
}

// May be called again: a descriptor that is already open is kept, so a retry after a failed state
// folder repeats just that step. The destructor closes whatever was opened, even after a failure.
bool Destination::open(QString& failure) {
    if (rootFd < 0)
        rootFd = durable::openDirectory(root);
    if (rootFd < 0) {
        failure = cannotCreate();
        return false;
    }
    if (stateFd < 0) {
        stateFd = durable::openDirectoryAt(rootFd, QLatin1String(stateFolderName), true);
        if (stateFd < 0) {
            // ELOOP is what an open that doesn't follow links gives for a link, ENOTDIR what it
            // gives for a file. These get a message naming the path, because the user has to
            // remove what stands there.
            if (errno == ELOOP || errno == ENOTDIR)
                failure = tr("%1 is a link or a file, not the folder of this backup's state; "
                             "nothing is written through it")
                              .arg(QDir::toNativeSeparators(stateDirectory(root)));
            else
                failure = cannotCreate();
            return false;
        }
    }
    return true;
}

QString Destination::cannotCreate() {
    return QCoreApplication::translate("MboxSink", createFailed);
}

QString Destination::cannotWrite() {
    return QCoreApplication::translate("MboxSink", writeFailed);
}

QString Destination::notAFile(const QString& name, bool stateFolder) const {
    const QString where = QDir::toNativeSeparators((stateFolder ? stateDirectory(root) : root) +
                                                   QLatin1Char('/') + name);
    return tr("%1 is not a regular file (it is a link, a folder, a pipe or a device); nothing is "
              "read or written through it")
        .arg(where);
}

QString Destination::notAFolder(const QString& name) const {
    const QString where = QDir::toNativeSeparators(root + QLatin1Char('/') + name);
    return tr("%1 is not a folder (it is a link, a file, a pipe or a device); nothing is read or "
              "written through it")
        .arg(displayText(where));
}

int Destination::openMailboxFolder(const QString& file, bool create, QString& blocked) const {
    return openParentAt(rootFd, file, create, blocked);
}

// The part after the last slash: "a/b" gives "b", and a name without a slash comes back whole. It
// pairs with openMailboxFolder(), which opens the part before it.
QString Destination::leafName(const QString& file) {
    return file.section(QLatin1Char('/'), -1);
}

bool Destination::hasEntry(const QString& file) const {
    struct stat info;
    return entryAt(rootFd, file, info);
}

void Destination::removeLeftovers(const QString& key) {
    removeLeftovers(key, namesIn(stateFd));
}

void Destination::removeLeftovers(const QString& key, const QStringList& names) {
    // Temporary files of the folder's own state and journal: named after its key, with the
    // temporary suffix that replaceFile() gives them.
    for (const QString& name : names) {
        // The dot after the key ties the match to this key's own files, and the test for a
        // temporary name spares the live state, journal and batch record, which start the same
        // way. The caller should hold the state folder's lock, since a temporary file may
        // otherwise belong to a write still going on in another process.
        if (name.startsWith(key + QLatin1Char('.')) && durable::isTemporaryName(name))
            ::unlinkat(stateFd, native(name).constData(), 0);
    }
}

void Destination::setAside(const QString& name) {
    // State and journal get the same suffix, so the pair can still be matched by hand. The time
    // goes down to milliseconds, which keeps an earlier set-aside file of the same key from being
    // replaced. For key K the state becomes K.state.set-aside- and the time, its journal
    // K.ids.set-aside- and the same time.
    const QString suffix =
        QStringLiteral(".set-aside-%1")
            .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz")));
    ::renameat(stateFd, native(name).constData(), stateFd, native(name + suffix).constData());
    QString journal = name;
    journal.chop(int(qstrlen(stateExtension)));
    journal += QLatin1String(journalExtension);
    ::renameat(stateFd, native(journal).constData(), stateFd, native(journal + suffix).constData());
}

bool Destination::claim(const MailboxState& wanted, bool resume, MailboxState& claimed,
                        bool& ownState, QStringList& remarks, QString& failure) {
    // A place without identity: the flat name of older versions, nothing recorded.
    FolderPlace place;
    place.folderId = wanted.folderId;
    // A negative type is how claimLocked() knows that there is no folder tree: the name then comes
    // from mailboxnames::fileName(), and the state's `folderPath` is left alone.
    place.type = -1;
    place.names.push_back(wanted.folderName);
    return claim(wanted, place, resume, claimed, ownState, remarks, failure);
}

bool Destination::claim(const MailboxState& wanted, const FolderPlace& place, bool resume,
                        MailboxState& claimed, bool& ownState, QStringList& remarks,
                        QString& failure) {
    // Taken before the states are read and held until the claim is written. Two processes that
    // chose at the same time would otherwise both find a name free and share one mailbox.
    FolderLock folderLock(stateFd);
    if (!folderLock.held()) {
        failure =
            durable::wrongKind(errno) ? notAFile(QStringLiteral("lock"), true) : cannotCreate();
        return false;
    }
    StateFiles states = readStateFiles();
    Claim made;
    if (!claimLocked(wanted, place, resume, states, namesIn(stateFd), made, true, failure))
        return false;
    // The outputs are set on success alone. Remarks are added to those the caller already has, not
    // put in their place.
    claimed = made.state;
    ownState = made.ownState;
    remarks << made.remarks;
    return true;
}

void Destination::claimAll(const std::vector<ClaimRequest>& requests, StateFiles& states,
                           std::vector<Claim>& claims, QStringList& failures) {
    // Takes no lock itself, so the caller must hold StateFolderLock around reading `states` and
    // this call. The same `states` go through all the claims, which is how a later folder sees the
    // name an earlier one has just chosen. Entry i of `claims` and `failures` belongs to request
    // i, and an empty failure means that the claim holds.
    claims.assign(requests.size(), Claim());
    failures.clear();
    // Listed once for the whole run, as the claims use it just to find leftover temporary files.
    // Names chosen on the way are tracked in `states` instead.
    const QStringList names = namesIn(stateFd);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ClaimRequest& request = requests[i];
        QString failure;
        if (!claimLocked(request.wanted, request.place, request.resume, states, names, claims[i],
                         false, failure) &&
            failure.isEmpty())
            failure = cannotWrite();
        // A refusal without a text was given the general one above, because callers can tell
        // success only by the empty string.
        failures << failure;
    }
    // Once for every claim written: their entries outlive a power cut before any folder puts
    // anything in its mailbox. A claim whose entry may not last is made again by its sink.
    if (::fsync(stateFd) != 0) {
        for (QString& failure : failures)
            if (failure.isEmpty())
                failure = cannotWrite();
        return;
    }
    durable::stepDone();
}

namespace {

// The pointer leads into the vector and is no longer valid once putState() or dropState() has
// added or removed an entry, so callers copy what they need before changing the list.
Destination::StateFile* stateNamed(Destination::StateFiles& states, const QString& name) {
    for (Destination::StateFile& file : states)
        if (file.name == name)
            return file.read == MailboxState::Read::Missing ? nullptr : &file;
    return nullptr;
}

void dropState(Destination::StateFiles& states, const QString& name) {
    states.erase(
        std::remove_if(states.begin(), states.end(),
                       [&name](const Destination::StateFile& file) { return file.name == name; }),
        states.end());
}

void putState(Destination::StateFiles& states, const QString& name, MailboxState::Read read,
              const MailboxState& state) {
    // Keeps the list equal to the folder without reading it again: a missing file leaves the list,
    // a known one is replaced in place and a new one is inserted.
    if (read == MailboxState::Read::Missing) {
        dropState(states, name);
        return;
    }
    for (Destination::StateFile& file : states)
        if (file.name == name) {
            file.read = read;
            file.state = state;
            return;
        }
    // In name order, as the state folder is read.
    const auto at = std::lower_bound(
        states.begin(), states.end(), name,
        [](const Destination::StateFile& file, const QString& n) { return file.name < n; });
    // Adding at the end would break the order that the next bisection relies on. With a.state and
    // c.state in the list, b.state goes between them.
    states.insert(at, Destination::StateFile{name, read, state});
}

// Decides whether claimLocked() writes the state at all. A field that a claim can change has to be
// compared here, or a claim that changes nothing else would be lost on disk while the caller
// believes it was saved.
bool sameClaimedState(const MailboxState& a, const MailboxState& b) {
    return a.server == b.server && a.user == b.user && a.deviceId == b.deviceId &&
           a.folderId == b.folderId && a.folderName == b.folderName &&
           a.mailboxFile == b.mailboxFile && a.syncKey == b.syncKey &&
           a.mailboxSize == b.mailboxSize && a.tailChecksum == b.tailChecksum &&
           a.journalSize == b.journalSize && a.messages == b.messages &&
           a.folderPath == b.folderPath && a.movingTo == b.movingTo &&
           a.adoptedFrom == b.adoptedFrom && a.rescan == b.rescan && a.window == b.window;
}

} // namespace

// Called after settleState(), which works on the disk and knows nothing of the list.
void Destination::reread(StateFiles& states, const QString& name) const {
    MailboxState state;
    const MailboxState::Read read = MailboxState::read(stateFd, name, state);
    putState(states, name, read, state);
}

// Runs under the state folder's lock, held by the caller. It settles what a stopped run left,
// decides whether the folder's own state can be kept, otherwise looks for a mailbox name, and
// writes the result before returning. `states` is updated with each change on disk, so it can
// serve the next claim without a new scan. With `syncDirectory` false the caller has to sync the
// folder afterwards.
bool Destination::claimLocked(const MailboxState& wanted, const FolderPlace& place, bool resume,
                              StateFiles& states, const QStringList& names, Claim& claimed,
                              bool syncDirectory, QString& failure) {
    const bool tree = place.type >= 0;
    const QString key = folderKey(wanted.server, wanted.user, wanted.folderId);
    const QString stateFile = stateFileOf(key);
    claimed = Claim();
    claimed.key = key;
    claimed.resume = resume;
    QStringList& remarks = claimed.remarks;
    // Checked ahead of the first change, so a refused claim leaves the folder as it was. Without
    // `resume` the destination is taken over instead, and the other accounts' states are set aside
    // further down.
    if (resume) {
        // The first state of another account, as otherAccount() finds it.
        for (const StateFile& file : states)
            if (file.read == MailboxState::Read::Ok && !sameUser(file.state.user, wanted.user)) {
                failure = otherAccountMessage(QString::fromStdString(file.state.user));
                return false;
            }
    }
    removeLeftovers(key, names);
    // A move or an adoption of this folder that a stopped run left half done.
    if (const StateFile* found = stateNamed(states, stateFile);
        found && found->read == MailboxState::Read::Ok &&
        (!found->state.movingTo.isEmpty() || !found->state.adoptedFrom.empty())) {
        // Copied first: settling clears the field on disk, and the reread below overwrites the
        // entry that `found` points to.
        const std::string adoptedFrom = found->state.adoptedFrom;
        if (!settleState(key, failure))
            return false;
        // Settling may have changed the mailbox name in this state and removed the state it was
        // adopted from. The name search below must not count the removed one as a holder of its
        // mailbox.
        reread(states, stateFile);
        if (!adoptedFrom.empty())
            reread(states, stateFileOf(QString::fromStdString(adoptedFrom)));
    }

    // The folder's own state, or else the first free name for the folder.
    MailboxState own;
    MailboxState::Read read = MailboxState::Read::Missing;
    if (const StateFile* found = stateNamed(states, stateFile)) {
        read = found->read;
        own = found->state;
    }
    // The state as it is on disk, kept to see at the end whether the claim changed anything.
    const MailboxState before = own;
    bool ownState = false;
    // A link or folder in the state's place ends the claim with a message, whereas a damaged or
    // foreign state is set aside and the claim goes on.
    if (read == MailboxState::Read::NotAFile) {
        failure = notAFile(stateFile, true);
        return false;
    }
    // A vdir's state never serves a mailbox, nor a mailbox's state a vdir.
    const bool vdirPlace = tree && place.isVdir();
    if (read == MailboxState::Read::Ok && own.server == wanted.server && own.user == wanted.user &&
        own.folderId == wanted.folderId && own.holdsVdir() == vdirPlace) {
        ownState = true;
    } else if (read != MailboxState::Read::Missing) {
        setAside(stateFile);
        dropState(states, stateFile);
        remarks << tr("The saved download state could not be used and was kept aside; messages "
                      "already saved are skipped");
    }

    // A state that is our own and resumed keeps its mailbox, so the other states need no look. A
    // restart still comes in here to clear away other accounts, but keeps its mailbox name as
    // well.
    if (!ownState || !resume) {
        // Names the account's other folders hold, and states of other accounts in the way.
        std::vector<std::pair<QString, MailboxState>> others;
        // A copy, because dropState() below removes entries from `states` while the loop is
        // running.
        const StateFiles seen = states;
        for (const StateFile& file : seen) {
            if (file.read != MailboxState::Read::Ok || file.name == stateFile)
                continue;
            if (!resume && !sameUser(file.state.user, wanted.user)) {
                // Taking the destination over: the other account's states are kept aside, its
                // mail stays in the mailboxes.
                setAside(file.name);
                dropState(states, file.name);
                remarks << tr("The backup of another account in this folder was taken over; its "
                              "mail is kept and its saved state was kept aside");
                continue;
            }
            others.emplace_back(file.name, file.state);
        }
        QString chosen = ownState ? own.mailboxFile : QString();
        // Counts up until a name is free. If two folders of the account ask for the same name, the
        // first holds what attempt 1 gives and the second goes on to attempt 2. The naming
        // functions must therefore give something new for a higher attempt, or the loop wouldn't
        // end. Names are compared with the states, not with what is on disk.
        for (int attempt = 1; chosen.isEmpty(); ++attempt) {
            const QString candidate =
                tree ? place.treeFile(attempt) : mailboxnames::fileName(wanted.folderName, attempt);
            bool taken = false;
            for (const auto& other : others) {
                // The target of an unfinished move counts as held too, since that mailbox may
                // already be there.
                if (other.second.mailboxFile != candidate && other.second.movingTo != candidate)
                    continue;
                // A different user was refused or set aside before this point. What reaches the
                // other branch is a state of the same user on another server, or with the address
                // in other upper and lower case; it gives way and the name is used.
                if (other.second.server == wanted.server && other.second.user == wanted.user) {
                    taken = true;
                } else {
                    setAside(other.first);
                    dropState(states, other.first);
                    remarks << tr("The mailbox belonged to another account; its saved state "
                                  "was kept aside and messages already saved are skipped");
                }
            }
            if (!taken)
                chosen = candidate;
        }
        if (!ownState) {
            own = wanted;
            own.mailboxFile = chosen;
            // The caller gets -1 and can tell a mailbox not yet examined from one known to be
            // empty. The copy written to disk gets 0 in its place.
            own.mailboxSize = -1; // not yet looked at
        }
    }
    // The key "0" makes ActiveSync send the folder from the beginning.
    if (!resume)
        own.syncKey = "0";
    if (!ownState) {
        // A journal under this key belongs to a state that is gone or was refused. Its entries
        // would not fit the new state, so it goes and its recorded size returns to zero before the
        // state is written.
        removeJournal(key);
        own.journalSize = 0;
    }
    own.folderName = wanted.folderName;
    // Filled in once and then kept. A folder whose place has changed is handled by moveMailbox()
    // or recordPlace(), and overwriting the old path here would hide the difference from them.
    if (tree && own.folderPath.empty())
        own.folderPath = place.identity();
    // The claim: written before the lock is released, so a folder choosing next sees the name.
    // A folder's own state that the claim leaves as it was is not written again.
    MailboxState written = own;
    if (written.mailboxSize < 0)
        written.mailboxSize = 0;
    if (!ownState || !sameClaimedState(written, before)) {
        if (!written.write(stateFd, stateFile, syncDirectory)) {
            failure = cannotWrite();
            return false;
        }
        putState(states, stateFile, MailboxState::Read::Ok, written);
    }
    // Returns `own`, not `written`, so that the -1 for an unexamined mailbox reaches the caller.
    claimed.state = own;
    claimed.ownState = ownState;
    return true;
}

// Locks the same file as FolderLock. flock() treats two separate opens as two holders even within
// one process, so calling claim() while this lock is held would wait for itself; claimAll() is the
// call to make under it.
Destination::StateFolderLock::StateFolderLock(const Destination& destination) {
    fd = durable::openFileAt(destination.stateFd, QStringLiteral("lock"), O_RDWR | O_CREAT);
    if (fd >= 0)
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

Destination::StateFolderLock::~StateFolderLock() {
    if (fd >= 0)
        ::close(fd);
}

bool Destination::accountStates(const std::string& server, const std::string& user,
                                std::vector<SavedFolder>& states, QString& failure) {
    StateFiles files = readStateFiles();
    return accountStates(server, user, files, states, failure);
}

bool Destination::accountStates(const std::string& server, const std::string& user,
                                StateFiles& files, std::vector<SavedFolder>& states,
                                QString& failure) {
    // Works in two passes, because settling changes `files`: the unfinished states are listed
    // first, then settled one by one, and the result is collected from the refreshed list. A state
    // that another one adopted is gone by then and isn't returned. On failure `states` stays
    // empty.
    states.clear();
    const auto keyOf = [](const QString& name) {
        QString key = name;
        key.chop(int(qstrlen(stateExtension)));
        return key;
    };
    // Half-done moves and adoptions first: an adoption removes the state it took over.
    std::vector<std::pair<QString, std::string>> unsettled;
    for (const StateFile& file : files)
        if (file.read == MailboxState::Read::Ok && file.state.server == server &&
            file.state.user == user &&
            (!file.state.movingTo.isEmpty() || !file.state.adoptedFrom.empty()))
            unsettled.emplace_back(file.name, file.state.adoptedFrom);
    // An entry may have been removed by an adoption settled earlier in this loop. settleState()
    // then finds nothing to do, and the reread drops the name from the list.
    for (const auto& [name, adoptedFrom] : unsettled) {
        if (!settleState(keyOf(name), failure))
            return false;
        reread(files, name);
        if (!adoptedFrom.empty())
            reread(files, stateFileOf(QString::fromStdString(adoptedFrom)));
    }
    for (const StateFile& file : files)
        if (file.read == MailboxState::Read::Ok && file.state.server == server &&
            file.state.user == user)
            states.push_back({keyOf(file.name), file.state});
    return true;
}

Destination::StateFiles Destination::readStateFiles() const {
    StateFiles files;
    for (const QString& name : namesIn(stateFd)) {
        if (!name.endsWith(QLatin1String(stateExtension)))
            continue;
        StateFile file;
        file.name = name;
        file.read = MailboxState::read(stateFd, name, file.state);
        // Damaged states and things that are no file stay in the list with their read result, so
        // claimLocked() can set them aside or refuse them. A name that vanished between listing
        // and reading is left out.
        if (file.read != MailboxState::Read::Missing)
            files.push_back(std::move(file));
    }
    return files;
}

Destination::StateFiles Destination::readStateFiles(const QString& directory) {
    // A temporary object that lends its descriptors to the member function and closes them when it
    // goes. The state folder is opened without creating it, so looking at a folder that holds no
    // backup leaves no trace there, and the list is empty.
    Destination destination(directory);
    destination.rootFd = durable::openDirectory(directory);
    if (destination.rootFd >= 0)
        destination.stateFd =
            durable::openDirectoryAt(destination.rootFd, QLatin1String(stateFolderName), false);
    if (destination.stateFd < 0)
        return StateFiles();
    return destination.readStateFiles();
}

bool Destination::settleState(const QString& key, QString& failure) {
    MailboxState state;
    if (readState(key, state) != MailboxState::Read::Ok)
        return true; // nothing of ours to settle; the reader of the state decides about it
    if (state.movingTo.isEmpty() && state.adoptedFrom.empty())
        return true;
    // Both steps change files first and then just the state in memory; the single write at the end
    // clears the marks on disk. A stop before that write leaves the marks standing, and the next
    // call repeats the steps, which accept finding their work partly done.
    if (!state.movingTo.isEmpty() && !settleMove(state)) {
        failure = cannotWrite();
        return false;
    }
    if (!state.adoptedFrom.empty() && !finishAdoption(key, state, failure))
        return false;
    if (!writeState(key, state)) {
        failure = cannotWrite();
        return false;
    }
    return true;
}

// The mailbox is where the state says if it is there (the rename did not happen), else at
// `movingTo` (it did, and only the state's last write was missing).
bool Destination::settleMove(MailboxState& state) {
    // Only the old name there: the rename didn't happen. Only the new one: it did. Both with the
    // same inode: the run stopped between link and unlink. Both as different files: the new one
    // isn't ours, so the state stays with the old. Neither: nothing was stored yet, and the old
    // name stands.
    struct stat before, after;
    const bool atOld = entryAt(rootFd, state.mailboxFile, before);
    const bool atNew = entryAt(rootFd, state.movingTo, after);
    const bool sameFile = atOld && atNew && before.st_dev == after.st_dev &&
                          before.st_ino == after.st_ino && S_ISREG(before.st_mode);
    if (atNew && S_ISREG(after.st_mode) && (!atOld || sameFile)) {
        QString blocked;
        const int oldDir = openParentAt(rootFd, state.mailboxFile, false, blocked);
        // The old folder may be gone already if an earlier attempt got that far; then there is
        // nothing left in it to tidy.
        if (oldDir >= 0) {
            const QString leaf = leafName(state.mailboxFile);
            // A move by link and unlink stopped between the two: the old name is a second link
            // to the very same file, which stays under its new name.
            if (sameFile && ::unlinkat(oldDir, native(leaf).constData(), 0) != 0) {
                ::close(oldDir);
                // The state keeps naming the move, so it is tried again next time.
                return false;
            }
            // The dot-lock the stopped move held.
            const QString dotLock = leaf + QStringLiteral(".lock");
            if (MailboxLock::isStaleDotLock(oldDir, dotLock))
                ::unlinkat(oldDir, native(dotLock).constData(), 0);
            ::fsync(oldDir);
            ::close(oldDir);
        }
        // Needs the old path, so it comes before the state takes on the new name.
        removeEmptyFolders(state.mailboxFile);
        state.mailboxFile = state.movingTo;
    } else {
        // Not moved: folders made for the move are empty again.
        removeEmptyFolders(state.movingTo);
    }
    state.movingTo.clear();
    return true;
}

// The journal and the batch record of the state this one took over come to its own key, then
// that state is removed.
bool Destination::finishAdoption(const QString& key, MailboxState& state, QString& failure) {
    const QString oldKey = QString::fromStdString(state.adoptedFrom);
    struct stat info;
    // The old state is removed last, so its absence shows that the journal and the batch record
    // have already come over and just the mark is left to clear. The comparison of keys keeps a
    // state that names itself from being deleted here.
    const bool oldState = ::fstatat(stateFd, native(stateFileOf(oldKey)).constData(), &info,
                                    AT_SYMLINK_NOFOLLOW) == 0;
    if (oldState && oldKey != key) {
        for (const QString& extension :
             {QString::fromLatin1(journalExtension), QString::fromLatin1(batchExtension)}) {
            // A file that isn't there either didn't exist or was moved before an earlier run
            // stopped. Both are fine, which is what makes this step repeatable.
            const QByteArray from = native(oldKey + extension);
            if (::fstatat(stateFd, from.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (::renameat(stateFd, from.constData(), stateFd,
                           native(key + extension).constData()) != 0) {
                failure = cannotWrite();
                return false;
            }
            durable::stepDone();
        }
        // The renames have to last before the old state goes. After a power cut in the other
        // order, the old state could be missing while its journal still stood under the old key,
        // and nothing would lead to it any more.
        if (::fsync(stateFd) != 0) {
            failure = cannotWrite();
            return false;
        }
        if (::unlinkat(stateFd, native(stateFileOf(oldKey)).constData(), 0) != 0 ||
            ::fsync(stateFd) != 0) {
            failure = cannotWrite();
            return false;
        }
        durable::stepDone();
    }
    // Cleared in memory; the caller writes the state, and until then a reader on disk still sees
    // an adoption to finish.
    state.adoptedFrom.clear();
    return true;
}

bool Destination::namedByState(const QString& file, const QString& exceptStateFile) const {
    bool named = false;
    forEachState(stateFd, [&](const QString& name, const MailboxState& state) {
        // Counts both ends of an unfinished move. The folder's own state is left out by name,
        // because a mailbox doesn't stand in its own way.
        if (name != exceptStateFile && (state.mailboxFile == file || state.movingTo == file))
            named = true;
        return !named;
    });
    return named;
}

void Destination::removeEmptyFolders(const QString& file) const {
    // Goes from the innermost folder outwards and stops at the first one that can't be removed.
    // For "a/b/c" it tries a/b and then a; for a mailbox directly in the destination there is
    // nothing to try.
    QStringList parts = file.split(QLatin1Char('/'));
    parts.removeLast();
    while (!parts.isEmpty()) {
        const QString folder = parts.join(QLatin1Char('/'));
        // Shortens the path for the next turn and gives the name to remove within its parent.
        const QString name = parts.takeLast();
        QString blocked;
        const int parent = openParentAt(rootFd, folder, false, blocked);
        if (parent < 0)
            return;
        // rmdir only: a folder that holds anything stays.
        const bool removed = ::unlinkat(parent, native(name).constData(), AT_REMOVEDIR) == 0;
        if (removed) {
            ::fsync(parent);
            durable::stepDone();
        }
        ::close(parent);
        if (!removed)
            return;
    }
}

// Carries a mailbox over to a new folder id: the state is copied under the new key, the journal
// and batch record follow, and the old state goes. The mailbox itself isn't touched. An adoption
// that an earlier run left in the old state is settled first, so there is one step at a time to
// recover from.
bool Destination::adoptState(const QString& oldKey, const FolderPlace& place, QString& failure) {
    if (!settleState(oldKey, failure))
        return false;
    MailboxState old;
    const MailboxState::Read read = readState(oldKey, old);
    if (read != MailboxState::Read::Ok) {
        failure = read == MailboxState::Read::NotAFile ? notAFile(stateFileOf(oldKey), true)
                                                       : cannotWrite();
        return false;
    }
    const QString key = folderKey(old.server, old.user, place.folderId);
    MailboxState next = old;
    next.folderId = place.folderId;
    if (!place.names.empty())
        next.folderName = place.name();
    if (place.type >= 0)
        next.folderPath = place.identity();
    // The sync key belongs to the old folder id, so the new one starts from the beginning.
    // `rescan` is set with it, and needsSettling() reports the folder as long as it stays set.
    next.syncKey = "0";
    next.rescan = true;
    if (key == oldKey) {
        // The same folder id: nothing to take over, only to look at again.
        if (!writeState(key, next)) {
            failure = cannotWrite();
            return false;
        }
        return true;
    }
    // Whatever the new id already had is kept aside (its mailbox stays where it is); a journal
    // or batch record without a state is a leftover of ours.
    MailboxState existing;
    if (readState(key, existing) != MailboxState::Read::Missing)
        setAside(stateFileOf(key));
    // Must happen before finishAdoption(), which moves the old key's files to these names and,
    // finding none for the old key, would leave a stale one here to be taken for the folder's own.
    removeJournal(key);
    ::unlinkat(stateFd, native(batchFileOf(key)).constData(), 0);
    next.adoptedFrom = oldKey.toStdString();
    // The new state first, naming the old one: from here on a reader finishes the adoption.
    if (!writeState(key, next)) {
        failure = cannotWrite();
        return false;
    }
    if (!finishAdoption(key, next, failure))
        return false;
    if (!writeState(key, next)) {
        failure = cannotWrite();
        return false;
    }
    return true;
}

// Returns Taken when the new name is in use, without a text in `failure`, so the caller can try
// another name; Failed comes with the reason. `state` is what is on disk now and `moved` is what
// it should be once the move is done.
Destination::MoveResult Destination::moveMailbox(const QString& key, const QString& newFile,
                                                 const FolderPlace& place, QString& failure) {
    if (!mailboxnames::isOwnFileName(newFile)) {
        failure = cannotWrite();
        return MoveResult::Failed;
    }
    if (!settleState(key, failure))
        return MoveResult::Failed;
    MailboxState state;
    const MailboxState::Read read = readState(key, state);
    if (read != MailboxState::Read::Ok) {
        failure =
            read == MailboxState::Read::NotAFile ? notAFile(stateFileOf(key), true) : cannotWrite();
        return MoveResult::Failed;
    }
    MailboxState moved = state;
    if (!place.names.empty())
        moved.folderName = place.name();
    if (place.type >= 0)
        moved.folderPath = place.identity();
    moved.mailboxFile = newFile;
    // The name stays the same, so the new display name and folder path are recorded without
    // touching the mailbox.
    if (state.mailboxFile == newFile)
        return finishMove(key, moved, failure);
    if (moveTargetTaken(key, newFile))
        return MoveResult::Taken;
    return moveLockedMailbox(key, state, moved, failure);
}

// A dot-lock beside the new name counts as well, since another program may be working on that
// name. This is an early look that spares the work of a move; the final word is renameNoReplace(),
// which also fails when something has appeared since.
bool Destination::moveTargetTaken(const QString& key, const QString& newFile) const {
    struct stat info;
    return namedByState(newFile, stateFileOf(key)) || entryAt(rootFd, newFile, info) ||
           entryAt(rootFd, newFile + QStringLiteral(".lock"), info);
}

Destination::MoveResult Destination::moveLockedMailbox(const QString& key,
                                                       const MailboxState& state,
                                                       const MailboxState& moved,
                                                       QString& failure) {
    QString blocked;
    const int oldDir = openParentAt(rootFd, state.mailboxFile, false, blocked);
    const QString oldLeaf = leafName(state.mailboxFile);
    if (oldDir < 0 && !blocked.isEmpty()) {
        failure = notAFolder(blocked);
        return MoveResult::Failed;
    }
    struct stat info;
    const bool there = oldDir >= 0 && ::fstatat(oldDir, native(oldLeaf).constData(), &info,
                                                AT_SYMLINK_NOFOLLOW) == 0;
    if (!there) {
        // No mailbox yet (nothing was ever stored): only the state changes.
        if (oldDir >= 0)
            ::close(oldDir);
        return finishMove(key, moved, failure);
    }
    const FdCloser oldFolder{oldDir};
    // Opened without O_CREAT, and for writing as well as reading; the descriptor serves the lock
    // and stays open until the rename is over.
    const int mailboxFd = durable::openFileAt(oldDir, oldLeaf, O_RDWR);
    if (mailboxFd < 0) {
        failure = durable::wrongKind(errno) ? notAFile(state.mailboxFile, false) : cannotWrite();
        return MoveResult::Failed;
    }
    const FdCloser mailboxFile{mailboxFd};
    // Declared after both descriptors and therefore destroyed before them, so the lock is still
    // working with open descriptors when it is released on an early return.
    MailboxLock lock;
    if (!lock.acquire(mailboxFd, oldDir, oldLeaf)) {
        failure = errno == EINVAL ? notAFile(state.mailboxFile + QStringLiteral(".lock"), false)
                                  : QCoreApplication::translate(
                                        "MboxSink", "Mailbox file is locked by another program");
        return MoveResult::Failed;
    }
    return renameLockedMailbox(key, state, moved, oldDir, lock, failure);
}

Destination::MoveResult Destination::renameLockedMailbox(const QString& key,
                                                         const MailboxState& state,
                                                         const MailboxState& moved, int oldDir,
                                                         MailboxLock& lock, QString& failure) {
    const QString& newFile = moved.mailboxFile;
    // 1. The state names the move before anything moves.
    MailboxState moving = state;
    // With the old name and the target both on disk, settleMove() can tell from the files how far
    // a stopped run came. If the rename came first, a stop after it would leave a state that
    // points to a missing mailbox.
    moving.movingTo = newFile;
    if (!writeState(key, moving)) {
        failure = cannotWrite();
        return MoveResult::Failed;
    }
    // The lock goes first, as settling also clears up dot-locks and should not meet our own. A
    // failure to settle is ignored: the state then still names the move, and the next reader
    // settles it. The steps in here change errno, so callers save it beforehand.
    auto undo = [&]() {
        lock.release();
        removeEmptyFolders(newFile);
        QString ignored;
        settleState(key, ignored);
    };
    // 2. The folders of the new place.
    QString blocked;
    const int newDir = openParentAt(rootFd, newFile, true, blocked);
    if (newDir < 0) {
        undo();
        // A file or link stands where a folder of the new path should be. That is a matter of the
        // name, so the caller may try another one.
        if (!blocked.isEmpty())
            return MoveResult::Taken;
        failure = cannotCreate();
        return MoveResult::Failed;
    }
    const FdCloser newFolder{newDir};
    // 3. The mailbox, never over anything.
    if (!renameNoReplace(oldDir, native(leafName(state.mailboxFile)), newDir,
                         native(leafName(newFile)))) {
        const int error = errno;
        undo();
        if (error == EEXIST || error == ENOTEMPTY)
            return MoveResult::Taken;
        failure = cannotWrite();
        return MoveResult::Failed;
    }
    durable::stepDone();
    // 4. Both folders' entries outlive a power cut.
    if (::fsync(newDir) != 0 || ::fsync(oldDir) != 0) {
        failure = cannotWrite();
        // No undo here: the mailbox already has its new name.
        return MoveResult::Failed; // the state still names the move: settled when next read
    }
    durable::stepDone();
    // 5. The old place's lock and the folders the move left empty (before the state's last
    // write: nothing after it is left for a stopped run to tidy).
    lock.release();
    // The dot-lock stood in the old folder, which could not be removed as long as it was there.
    removeEmptyFolders(state.mailboxFile);
    // 6. The state names the new file.
    return finishMove(key, moved, failure);
}

// `moved` was copied from a settled state, so its `movingTo` is empty and this write also ends the
// move that renameLockedMailbox() announced.
Destination::MoveResult Destination::finishMove(const QString& key, const MailboxState& moved,
                                                QString& failure) const {
    if (!writeState(key, moved)) {
        failure = cannotWrite();
        return MoveResult::Failed;
    }
    return MoveResult::Moved;
}

// Changes what the state says about the folder's place and nothing else; neither the mailbox nor
// its name is touched. There has to be a readable state. A place without names leaves the display
// name as it was.
bool Destination::recordPlace(const QString& key, const FolderPlace& place, QString& failure) {
    MailboxState state;
    if (readState(key, state) != MailboxState::Read::Ok) {
        failure = cannotWrite();
        return false;
    }
    state.folderPath = place.identity();
    if (!place.names.empty())
        state.folderName = place.name();
    if (!writeState(key, state)) {
        failure = cannotWrite();
        return false;
    }
    return true;
}

MailboxState::Read Destination::readState(const QString& key, MailboxState& state) const {
    return MailboxState::read(stateFd, stateFileOf(key), state);
}

bool Destination::writeState(const QString& key, const MailboxState& state,
                             bool syncDirectory) const {
    return state.write(stateFd, stateFileOf(key), syncDirectory);
}

// A missing journal answers false. True means that something other than a regular file stands
// under the name, a link included.
bool Destination::journalIsNoFile(const QString& key) const {
    struct stat info;
    return ::fstatat(stateFd, native(journalFileOf(key)).constData(), &info, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           !S_ISREG(info.st_mode);
}

bool Destination::loadJournal(const QString& key, std::int64_t size, StoredMessages& stored) const {
    // The qualifier is needed: without it the member function of the same name would hide the free
    // one.
    return engine::loadJournal(stateFd, journalFileOf(key), size, stored);
}

void Destination::removeJournal(const QString& key) const {
    ::unlinkat(stateFd, native(journalFileOf(key)).constData(), 0);
}

bool Destination::replaceJournal(const QString& key, const std::string& entries,
                                 QString& failure) const {
    // Rewrites the journal in place, so the old entries are gone from this open on. The caller
    // records the new size in the state.
    const int fd = durable::openFileAt(stateFd, journalFileOf(key), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0 && durable::wrongKind(errno)) {
        failure = notAFile(journalFileOf(key), true);
        return false;
    }
    const bool written =
        fd >= 0 && durable::writeAll(fd, entries.data(), entries.size()) && ::fsync(fd) == 0;
    // The close comes first in the condition, so that it runs even when writing failed; an error
    // it reports counts as a failed write too.
    if ((fd >= 0 && ::close(fd) != 0) || !written) {
        failure = cannotWrite();
        return false;
    }
    return true;
}

bool Destination::readJournal(const QString& key, std::int64_t size, std::string& text) const {
    text.clear();
    // A state that records no journal entries needs no file, so a missing one is no error here.
    // With a size given, the file has to open and yield that range.
    if (size <= 0)
        return true;
    const int fd = durable::openFileAt(stateFd, journalFileOf(key), O_RDONLY);
    if (fd < 0)
        return false;
    text.reserve(std::size_t(size));
    const bool ok = durable::readRange(
        fd, 0, size, [&text](const char* data, std::size_t n) { text.append(data, n); });
    ::close(fd);
    return ok;
}

bool Destination::appendJournal(const QString& key, std::int64_t at,
                                const std::string& entries) const {
    const int fd = durable::openFileAt(stateFd, journalFileOf(key), O_WRONLY | O_CREAT);
    // Writes at the offset the caller gives, not at the end of the file. If the state records 300
    // bytes and a stopped run left 340, the new entries start at 300 and overwrite the unrecorded
    // rest. Readers are given the recorded size, so what remains beyond it does no harm.
    bool written = fd >= 0 && ::lseek(fd, off_t(at), SEEK_SET) >= 0 &&
                   durable::writeAll(fd, entries.data(), entries.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        written = (::close(fd) == 0) && written;
    return written;
}

bool Destination::writeBatchRecord(const QString& key, const std::string& text,
                                   bool& folderSynced) const {
    const int fd = durable::openFileAt(stateFd, batchFileOf(key), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    bool ok = durable::writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // A new file's entry needs the folder synced once; later records reuse the same entry, so the
    // caller keeps the flag between calls. A failed sync leaves it false and the next record tries
    // again. If the record is removed, the flag has to be reset.
    if (ok && !folderSynced)
        ok = folderSynced = ::fsync(stateFd) == 0;
    return ok;
}

bool Destination::replaceBatchRecord(const QString& key, const std::string& text) const {
    return durable::replaceFileAt(stateFd, batchFileOf(key), text);
}

std::string Destination::readBatchRecord(const QString& key) const {
    const int fd = durable::openFileAt(stateFd, batchFileOf(key), O_RDONLY);
    // Absent and unreadable records look the same to the caller: an empty text.
    if (fd < 0)
        return std::string();
    const QByteArray text = readStateFile(fd, 4 * 1024 * 1024);
    return text.toStdString();
}

QString Destination::otherAccount(const QString& directory, const std::string& user) {
    const StateFolder states(directory, false);
    if (states.fd < 0)
        return QString();
    QString other;
    forEachState(states.fd, [&](const QString&, const MailboxState& state) {
        // True goes on to the next state, false ends the search, so the answer is the first other
        // account in name order. It is empty if there is none or no state folder at all.
        if (sameUser(state.user, user))
            return true;
        other = QString::fromStdString(state.user);
        return false;
    });
    return other;
}

QString Destination::otherAccountMessage(const QString& otherUser) {
    // The address came from a file anyone may have edited: no control characters are shown.
    return tr("This folder holds the backup of %1; choose another folder or use --restart")
        .arg(displayText(otherUser));
}

namespace {

// Whether a folder's backup whose state is `state` has something to settle (see
// Destination::needsSettling()); `destination` is the destination's descriptor.
bool settlingNeeded(int destination, const MailboxState& state, int stateFd = -1,
                    const QString& key = QString()) {
    // A move or an adoption left half done, or mail to look at again after a reset.
    if (!state.movingTo.isEmpty() || !state.adoptedFrom.empty() || state.rescan)
        return true;
    // What can't be looked at can't be called settled.
    if (destination < 0)
        return true;
    struct stat info;
    const bool exists = entryAt(destination, state.mailboxFile, info);
    struct stat lockInfo;
    const bool locked = entryAt(destination, state.mailboxFile + QStringLiteral(".lock"), lockInfo);
    // A missing mailbox matters if the state says that something was stored in it. With a recorded
    // size of 0 the folder may just never have had mail.
    if (!exists)
        return state.mailboxSize > 0;
    // A vdir (a folder of item files) is settled by its sink: only a batch a stopped run left.
    if (state.holdsVdir()) {
        struct stat batchInfo;
        // The batch record is looked at when the caller passes the state folder; the overload that
        // takes a directory doesn't, and judges a vdir by its kind alone.
        return !S_ISDIR(info.st_mode) || (stateFd >= 0 &&
                                          ::fstatat(stateFd, native(batchFileOf(key)).constData(),
                                                    &batchInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
                                          batchInfo.st_size > 0);
    }
    // A size that differs from the record means that a stopped run or another program wrote to the
    // mailbox. With 5000 recorded and 5200 found, 200 bytes are unaccounted for. A dot-lock beside
    // it counts as unsettled as well.
    return !S_ISREG(info.st_mode) || std::int64_t(info.st_size) != state.mailboxSize || locked;
}

} // namespace

bool Destination::needsSettling(const StateFiles& states, const LoginCredentials& credentials,
                                const std::string& folderId) const {
    const QString name = stateFileOf(folderKey(credentials.server, credentials.user, folderId));
    for (const StateFile& file : states)
        if (file.name == name)
            return file.read != MailboxState::Read::Ok ||
                   settlingNeeded(rootFd, file.state, stateFd,
                                  folderKey(credentials.server, credentials.user, folderId));
    // No state for this folder yet, so there is a claim to make.
    return true;
}

bool Destination::needsSettling(const QString& directory, const LoginCredentials& credentials,
                                const std::string& folderId) {
    MailboxState state;
    if (MailboxState::read(statePath(directory, credentials, folderId), state) !=
        MailboxState::Read::Ok)
        return true;
    const int destination = durable::openDirectory(directory);
    const bool needed = settlingNeeded(destination, state);
    if (destination >= 0)
        ::close(destination);
    return needed;
}

std::string Destination::savedDeviceId(const QString& directory, const std::string& user,
                                       const std::string& server) {
    const StateFolder states(directory, false);
    if (states.fd < 0)
        return std::string();
    std::string found;
    QDateTime newest;
    forEachState(states.fd, [&](const QString& name, const MailboxState& state) {
        // An empty `server` accepts a state from whichever server; user and server are otherwise
        // compared exactly.
        if (state.user != user || state.deviceId.empty() ||
            (!server.empty() && state.server != server))
            return true;
        struct stat info;
        if (::fstatat(states.fd, native(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        // Seconds and nanoseconds are joined to milliseconds: 12 s and 345678901 ns give 12345.
        // States saved within the same second can thus still be put in order.
        const QDateTime saved = QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 +
                                                               info.st_mtim.tv_nsec / 1000000);
        // The most recently written state wins. On equal times the earlier name keeps its place,
        // as the comparison is strict.
        if (found.empty() || saved > newest) {
            found = state.deviceId;
            newest = saved;
        }
        return true;
    });
    return found;
}

std::string Destination::startingSyncKey(const QString& directory, const StateFiles& states,
                                         const LoginCredentials& credentials,
                                         const std::string& folderId, bool resume) {
    const std::string fromTheBeginning = "0";
    if (!resume)
        return fromTheBeginning;
    for (const StateFile& file : states) {
        // The device id has to match too, because the server keeps sync keys per device and a key
        // from another one would be of no use.
        const MailboxState& state = file.state;
        if (file.read != MailboxState::Read::Ok || state.folderId != folderId ||
            state.user != credentials.user || state.server != credentials.server ||
            state.deviceId != credentials.deviceId)
            continue;
        // Without its mailbox the backup starts over.
        struct stat info;
        const int destination = durable::openDirectory(directory);
        // With a saved key the server sends just what changed since. If the mailbox is gone, the
        // mail stored before would then be missing for good, so the key is dropped and the folder
        // starts over.
        const bool mailboxThere =
            destination >= 0 && entryAt(destination, state.mailboxFile, info) &&
            (S_ISREG(info.st_mode) || (S_ISDIR(info.st_mode) && state.holdsVdir()));
        if (destination >= 0)
            ::close(destination);
        return !state.syncKey.empty() && mailboxThere ? state.syncKey : fromTheBeginning;
    }
    return fromTheBeginning;
}

std::string Destination::startingSyncKey(const QString& directory,
                                         const LoginCredentials& credentials,
                                         const std::string& folderId, bool resume) {
    if (!resume)
        return "0";
    return startingSyncKey(directory, readStateFiles(directory), credentials, folderId, resume);
}

MailboxState::Read Destination::readAccountFile(const QString& directory, const std::string& user,
                                                QByteArray& contents) {
    const StateFolder states(directory, false);
    if (states.fd < 0)
        return MailboxState::Read::Missing;
    const QString name = hexName(fnv1a(user.data(), user.size())) + QLatin1String(accountExtension);
    const int fd = durable::openFileAt(states.fd, name, O_RDONLY);
    // An error other than "no such file" is reported as NotAFile, so a caller doesn't take an
    // account file it couldn't open for one that was never written.
    if (fd < 0)
        return errno == ENOENT ? MailboxState::Read::Missing : MailboxState::Read::NotAFile;
    contents = readStateFile(fd, 1024 * 1024);
    return MailboxState::Read::Ok;
}

MailboxState::Read Destination::readHierarchyFile(const QString& directory, const std::string& user,
                                                  QByteArray& contents) {
    const StateFolder states(directory, false);
    if (states.fd < 0)
        return MailboxState::Read::Missing;
    // Named after the user alone, so the account's folders share one file, and another spelling of
    // the address leads to another file.
    const QString name =
        hexName(fnv1a(user.data(), user.size())) + QLatin1String(hierarchyExtension);
    const int fd = durable::openFileAt(states.fd, name, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? MailboxState::Read::Missing : MailboxState::Read::NotAFile;
    contents = readStateFile(fd, 16 * 1024 * 1024);
    return MailboxState::Read::Ok;
}

bool Destination::writeHierarchyFile(const QString& directory, const std::string& user,
                                     const std::string& text) {
    // Creates the state folder if need be, unlike the readers, since this may be the first thing
    // saved in a new destination.
    const StateFolder states(directory, true);
    if (states.fd < 0)
        return false;
    const QString name =
        hexName(fnv1a(user.data(), user.size())) + QLatin1String(hierarchyExtension);
    return durable::replaceFileAt(states.fd, name, text);
}

bool Destination::writeAccountFile(const QString& directory, const std::string& user,
                                   const std::string& text) {
    const StateFolder states(directory, true);
    if (states.fd < 0)
        return false;
    const QString name = hexName(fnv1a(user.data(), user.size())) + QLatin1String(accountExtension);
    return durable::replaceFileAt(states.fd, name, text);
}

} // namespace engine
