#include "destination.h"

#include "displaytext.h"
#include "durablefile.h"
#include "mailboxnames.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace engine {

namespace {

const char* const createFailed = "Can't create temporary file";
const char* const writeFailed = "Can't write mailbox file";

const char* const stateFolderName = ".quillmere";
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
    names.sort();
    return names;
}

bool sameUser(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Calls `visit(name, state)` for each readable folder state in a state folder, in name order,
// until it returns false.
template <typename Visit> void forEachState(int stateFd, Visit visit) {
    for (const QString& name : namesIn(stateFd)) {
        if (!name.endsWith(QLatin1String(stateExtension)))
            continue;
        MailboxState state;
        if (MailboxState::read(stateFd, name, state) == MailboxState::Read::Ok &&
            !visit(name, state))
            return;
    }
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

} // namespace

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

int Destination::openStateFolder(const QString& directory, bool create, bool* destinationFailed) {
    const int destination = durable::openDirectory(directory);
    if (destinationFailed)
        *destinationFailed = destination < 0;
    if (destination < 0)
        return -1;
    const int states =
        durable::openDirectoryAt(destination, QLatin1String(stateFolderName), create);
    const int error = errno;
    ::close(destination);
    errno = error;
    return states;
}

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

void Destination::removeLeftovers(const QString& key) {
    // Temporary files of the folder's own state and journal: named after its key, with the
    // temporary suffix that replaceFile() gives them.
    for (const QString& name : namesIn(stateFd)) {
        if (name.startsWith(key + QLatin1Char('.')) && durable::isTemporaryName(name))
            ::unlinkat(stateFd, native(name).constData(), 0);
    }
}

void Destination::setAside(const QString& name) {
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
    const QString key = folderKey(wanted.server, wanted.user, wanted.folderId);
    const QString stateFile = stateFileOf(key);
    FolderLock folderLock(stateFd);
    if (!folderLock.held()) {
        failure =
            durable::wrongKind(errno) ? notAFile(QStringLiteral("lock"), true) : cannotCreate();
        return false;
    }
    if (resume) {
        const QString other = otherAccount(root, wanted.user);
        if (!other.isEmpty()) {
            failure = otherAccountMessage(other);
            return false;
        }
    }
    removeLeftovers(key);

    // The folder's own state, or else the first free name for the folder.
    MailboxState own;
    const MailboxState::Read read = MailboxState::read(stateFd, stateFile, own);
    ownState = false;
    if (read == MailboxState::Read::NotAFile) {
        failure = notAFile(stateFile, true);
        return false;
    }
    if (read == MailboxState::Read::Ok && own.server == wanted.server && own.user == wanted.user &&
        own.folderId == wanted.folderId) {
        ownState = true;
    } else if (read != MailboxState::Read::Missing) {
        setAside(stateFile);
        remarks << tr("The saved download state could not be used and was kept aside; messages "
                      "already saved are skipped");
    }

    if (!ownState || !resume) {
        // Names the account's other folders hold, and states of other accounts in the way.
        std::vector<std::pair<QString, MailboxState>> others;
        forEachState(stateFd, [&](const QString& name, const MailboxState& other) {
            if (name == stateFile)
                return true;
            if (!resume && !sameUser(other.user, wanted.user)) {
                // Taking the destination over: the other account's states are kept aside, its
                // mail stays in the mailboxes.
                setAside(name);
                remarks << tr("The backup of another account in this folder was taken over; its "
                              "mail is kept and its saved state was kept aside");
                return true;
            }
            others.emplace_back(name, other);
            return true;
        });
        QString chosen = ownState ? own.mailboxFile : QString();
        for (int attempt = 1; chosen.isEmpty(); ++attempt) {
            const QString candidate = mailboxnames::fileName(wanted.folderName, attempt);
            bool taken = false;
            for (const auto& other : others) {
                if (other.second.mailboxFile != candidate)
                    continue;
                if (other.second.server == wanted.server && other.second.user == wanted.user) {
                    taken = true;
                } else {
                    setAside(other.first);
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
            own.mailboxSize = -1; // not yet looked at
        }
    }
    if (!resume)
        own.syncKey = "0";
    if (!ownState) {
        removeJournal(key);
        own.journalSize = 0;
    }
    own.folderName = wanted.folderName;
    // The claim: written before the lock is released, so a folder choosing next sees the name.
    MailboxState written = own;
    if (written.mailboxSize < 0)
        written.mailboxSize = 0;
    if (!written.write(stateFd, stateFile)) {
        failure = cannotWrite();
        return false;
    }
    claimed = own;
    return true;
}

bool Destination::claim(const MailboxState& wanted, const FolderPlace& place, bool resume,
                        MailboxState& claimed, bool& ownState, QStringList& remarks,
                        QString& failure) {
    // Stub until the tree layout lands.
    (void)place;
    return claim(wanted, resume, claimed, ownState, remarks, failure);
}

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
    (void)failure;
    states.clear();
    forEachState(stateFd, [&](const QString& name, const MailboxState& state) {
        if (state.server == server && state.user == user) {
            QString key = name;
            key.chop(int(qstrlen(stateExtension)));
            states.push_back({key, state});
        }
        return true;
    });
    return true;
}

bool Destination::adoptState(const QString& oldKey, const FolderPlace& place, QString& failure) {
    (void)oldKey;
    (void)place;
    failure = cannotWrite(); // stub
    return false;
}

Destination::MoveResult Destination::moveMailbox(const QString& key, const QString& newFile,
                                                 const FolderPlace& place, QString& failure) {
    (void)key;
    (void)newFile;
    (void)place;
    failure = cannotWrite(); // stub
    return MoveResult::Failed;
}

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

bool Destination::journalIsNoFile(const QString& key) const {
    struct stat info;
    return ::fstatat(stateFd, native(journalFileOf(key)).constData(), &info, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           !S_ISREG(info.st_mode);
}

bool Destination::loadJournal(const QString& key, std::int64_t size, StoredMessages& stored) const {
    return engine::loadJournal(stateFd, journalFileOf(key), size, stored);
}

void Destination::removeJournal(const QString& key) const {
    ::unlinkat(stateFd, native(journalFileOf(key)).constData(), 0);
}

bool Destination::replaceJournal(const QString& key, const std::string& entries,
                                 QString& failure) const {
    const int fd = durable::openFileAt(stateFd, journalFileOf(key), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0 && durable::wrongKind(errno)) {
        failure = notAFile(journalFileOf(key), true);
        return false;
    }
    const bool written =
        fd >= 0 && durable::writeAll(fd, entries.data(), entries.size()) && ::fsync(fd) == 0;
    if ((fd >= 0 && ::close(fd) != 0) || !written) {
        failure = cannotWrite();
        return false;
    }
    return true;
}

bool Destination::appendJournal(const QString& key, std::int64_t at,
                                const std::string& entries) const {
    const int fd = durable::openFileAt(stateFd, journalFileOf(key), O_WRONLY | O_CREAT);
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
    if (ok && !folderSynced)
        ok = folderSynced = ::fsync(stateFd) == 0;
    return ok;
}

std::string Destination::readBatchRecord(const QString& key) const {
    const int fd = durable::openFileAt(stateFd, batchFileOf(key), O_RDONLY);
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

bool Destination::needsSettling(const QString& directory, const LoginCredentials& credentials,
                                const std::string& folderId) {
    MailboxState state;
    if (MailboxState::read(statePath(directory, credentials, folderId), state) !=
        MailboxState::Read::Ok)
        return true;
    const QFileInfo mailbox(QDir(directory).filePath(state.mailboxFile));
    if (!mailbox.exists())
        return state.mailboxSize > 0;
    return !mailbox.isFile() || mailbox.size() != state.mailboxSize ||
           QFileInfo::exists(mailbox.filePath() + QStringLiteral(".lock"));
}

std::string Destination::savedDeviceId(const QString& directory, const std::string& user,
                                       const std::string& server) {
    const StateFolder states(directory, false);
    if (states.fd < 0)
        return std::string();
    std::string found;
    QDateTime newest;
    forEachState(states.fd, [&](const QString& name, const MailboxState& state) {
        if (state.user != user || state.deviceId.empty() ||
            (!server.empty() && state.server != server))
            return true;
        struct stat info;
        if (::fstatat(states.fd, native(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        const QDateTime saved = QDateTime::fromMSecsSinceEpoch(qint64(info.st_mtim.tv_sec) * 1000 +
                                                               info.st_mtim.tv_nsec / 1000000);
        if (found.empty() || saved > newest) {
            found = state.deviceId;
            newest = saved;
        }
        return true;
    });
    return found;
}

std::string Destination::startingSyncKey(const QString& directory,
                                         const LoginCredentials& credentials,
                                         const std::string& folderId, bool resume) {
    const std::string fromTheBeginning = "0";
    if (!resume)
        return fromTheBeginning;
    const StateFolder states(directory, false);
    if (states.fd < 0)
        return fromTheBeginning;
    std::string key = fromTheBeginning;
    forEachState(states.fd, [&](const QString&, const MailboxState& state) {
        if (state.folderId != folderId || state.user != credentials.user ||
            state.server != credentials.server || state.deviceId != credentials.deviceId)
            return true;
        // Without its mailbox the backup starts over.
        struct stat info;
        const int destination = durable::openDirectory(directory);
        const bool mailboxThere =
            destination >= 0 &&
            ::fstatat(destination, native(state.mailboxFile).constData(), &info, 0) == 0;
        if (destination >= 0)
            ::close(destination);
        if (!state.syncKey.empty() && mailboxThere)
            key = state.syncKey;
        return false;
    });
    return key;
}

MailboxState::Read Destination::readAccountFile(const QString& directory, const std::string& user,
                                                QByteArray& contents) {
    const StateFolder states(directory, false);
    if (states.fd < 0)
        return MailboxState::Read::Missing;
    const QString name = hexName(fnv1a(user.data(), user.size())) + QLatin1String(accountExtension);
    const int fd = durable::openFileAt(states.fd, name, O_RDONLY);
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
