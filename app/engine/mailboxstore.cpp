#include "mailboxstore.h"

#include "durablefile.h"
#include "mboxrecord.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const createFailed = "Can't create temporary file";
const char* const openFailed = "Can't open existing mailbox";
const char* const writeFailed = "Can't write mailbox file";
const char* const lockFailed = "Mailbox file is locked by another program";

const char* const stateExtension = ".state";
const char* const journalExtension = ".ids";

// Records collected beyond this are written ahead (under the lock) instead of kept in memory.
const std::size_t recordBufferLimit = 4 * 1024 * 1024;
// Largest record buffer kept from one batch for the next.
const std::size_t maxSpareRecords = 4 * recordBufferLimit;
// Bytes before the committed size that a check sum covers.
const std::int64_t tailBytes = 4096;

QString message(const char* text) {
    return QCoreApplication::translate("MailboxStore", text);
}

QByteArray native(const QString& path) {
    return durable::nativePath(path);
}

std::string hexName(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Holds an exclusive lock on the state folder while a folder chooses its mailbox name.
class DirectoryLock {
public:
    explicit DirectoryLock(const QString& stateDir) {
        const QByteArray name = native(stateDir + QStringLiteral("/lock"));
        fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~DirectoryLock() {
        if (fd >= 0)
            ::close(fd);
    }
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

} // namespace

namespace {

// Creates the hidden state folder inside the destination, never the destination itself: a
// destination removed while the run starts must fail its folders, not come back half-empty.
bool makeStateDirectory(const QString& stateDir) {
    const QByteArray name = durable::nativePath(stateDir);
    if (::mkdir(name.constData(), 0700) == 0)
        return true;
    struct stat info;
    return errno == EEXIST && ::stat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

QString MailboxStore::stateDirectory(const QString& directory) {
    return directory + QStringLiteral("/.quillmere");
}

MailboxStore::MailboxStore(const QString& directory, const LoginCredentials& credentials,
                           const std::string& folderId, const std::string& folderName)
    : directory(directory), server(credentials.server), user(credentials.user),
      deviceId(credentials.deviceId), folderId(folderId), folderName(folderName),
      mailboxPath(mailboxPathFor(directory, folderName)) {
    const std::string identity = server + '\n' + user + '\n' + folderId;
    stateName = QString::fromStdString(hexName(fnv1a(identity.data(), identity.size())));
}

MailboxStore::~MailboxStore() {
    finishPendingCommit();
    abandonBatch();
    lock.release();
    if (mailboxFd >= 0)
        ::close(mailboxFd);
}

QString MailboxStore::statePath() const {
    return stateDirectory(directory) + QLatin1Char('/') + stateName + QLatin1String(stateExtension);
}

QString MailboxStore::journalPath() const {
    return stateDirectory(directory) + QLatin1Char('/') + stateName +
           QLatin1String(journalExtension);
}

QString MailboxStore::fail(const char* text) {
    failure = message(text);
    return failure;
}

QString MailboxStore::prepare(bool resume) {
    failure.clear();
    remarks.clear();
    prepared = false;
    const QString stateDir = stateDirectory(directory);
    if (!QFileInfo(directory).isDir() || !makeStateDirectory(stateDir)) {
        fail(createFailed);
        return QStringLiteral("0");
    }
    {
        DirectoryLock directoryLock(stateDir);
        if (!directoryLock.held()) {
            fail(createFailed);
            return QStringLiteral("0");
        }
        removeOwnLeftovers();
        if (!claimMailbox(resume))
            return QStringLiteral("0");
    }
    if (!settleMailbox(resume))
        return QStringLiteral("0");
    prepared = true;
    return QString::fromStdString(state.syncKey);
}

void MailboxStore::removeOwnLeftovers() {
    // Temporary files of our own state and journal: named after our state, with the temporary
    // suffix that replaceFile() gives them.
    QDir stateDir(stateDirectory(directory));
    const QStringList names = stateDir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (name.startsWith(stateName + QLatin1Char('.')) && durable::isTemporaryName(name))
            stateDir.remove(name);
    }
}

void MailboxStore::setAside(const QString& path) {
    const QString suffix =
        QStringLiteral(".set-aside-%1")
            .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz")));
    QFile::rename(path, path + suffix);
    QString journal = path;
    journal.chop(int(qstrlen(stateExtension)));
    journal += QLatin1String(journalExtension);
    if (QFileInfo::exists(journal))
        QFile::rename(journal, journal + suffix);
}

// Under the state folder's lock: our own state, or else the first free name for the folder.
bool MailboxStore::claimMailbox(bool resume) {
    MailboxState own;
    const MailboxState::Read read = MailboxState::read(statePath(), own);
    bool haveState = false;
    if (read == MailboxState::Read::Ok && own.server == server && own.user == user &&
        own.folderId == folderId) {
        haveState = true;
    } else if (read != MailboxState::Read::Missing) {
        setAside(statePath());
        remarks << QCoreApplication::translate(
            "MailboxStore", "The saved download state could not be used and was kept aside; "
                            "messages already saved are skipped");
    }

    if (!haveState) {
        // Names the account's other folders hold, and states of other accounts in the way.
        QDir stateDir(stateDirectory(directory));
        const QStringList names = stateDir.entryList(
            QStringList() << QStringLiteral("*") + QLatin1String(stateExtension), QDir::Files);
        std::vector<std::pair<QString, MailboxState>> others;
        for (const QString& name : names) {
            if (name == stateName + QLatin1String(stateExtension))
                continue;
            MailboxState other;
            if (MailboxState::read(stateDir.filePath(name), other) == MailboxState::Read::Ok)
                others.emplace_back(stateDir.filePath(name), other);
        }
        QString chosen;
        for (int attempt = 1; chosen.isEmpty(); ++attempt) {
            const QString candidate = mailboxnames::fileName(folderName, attempt);
            bool taken = false;
            for (const auto& other : others) {
                if (other.second.mailboxFile != candidate)
                    continue;
                if (other.second.server == server && other.second.user == user) {
                    taken = true;
                } else {
                    setAside(other.first);
                    remarks << QCoreApplication::translate(
                        "MailboxStore", "The mailbox belonged to another account; its saved "
                                        "state was kept aside and messages already saved are "
                                        "skipped");
                }
            }
            if (!taken)
                chosen = candidate;
        }
        own = MailboxState();
        own.server = server;
        own.user = user;
        own.deviceId = deviceId;
        own.folderId = folderId;
        own.folderName = folderName;
        own.mailboxFile = chosen;
        own.mailboxSize = -1; // not yet looked at: settleMailbox() adopts what is there
    }
    state = own;
    mailboxPath = directory + QLatin1Char('/') + state.mailboxFile;
    if (!resume) {
        QFile::remove(mailboxPath);
        state.syncKey = "0";
        state.mailboxSize = 0;
        state.tailChecksum = tailChecksum(0);
        state.journalSize = 0;
        state.messages = 0;
    }
    if (!haveState || !resume) {
        QFile::remove(journalPath());
        state.journalSize = 0;
    }
    state.folderName = folderName;
    // The claim: written before the lock is released, so a folder choosing next sees the name.
    const std::int64_t size = state.mailboxSize;
    if (size < 0)
        state.mailboxSize = 0;
    if (!state.write(statePath())) {
        fail(writeFailed);
        return false;
    }
    state.mailboxSize = size;
    return true;
}

bool MailboxStore::openMailbox(bool create) {
    if (mailboxFd >= 0)
        return true;
    const QByteArray name = native(mailboxPath);
    mailboxFd = ::open(name.constData(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (mailboxFd < 0)
        return false;
    struct stat info;
    if (::fstat(mailboxFd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(mailboxFd);
        mailboxFd = -1;
        errno = EISDIR;
        return false;
    }
    return true;
}

bool MailboxStore::lockMailbox() {
    if (lock.held())
        return true;
    return lock.acquire(mailboxFd, mailboxPath);
}

std::uint64_t MailboxStore::tailChecksum(std::int64_t end) {
    const std::int64_t start = std::max<std::int64_t>(0, end - tailBytes);
    std::string bytes(std::size_t(end - start), '\0');
    if (end > start && mailboxFd >= 0) {
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n =
                ::pread(mailboxFd, &bytes[got], bytes.size() - got, off_t(start) + off_t(got));
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        bytes.resize(got);
    }
    return fnv1a(bytes.data(), bytes.size(), 14695981039346656037ULL ^ std::uint64_t(end));
}

// Outside the state folder's lock: brings the mailbox, the journal and the state into line.
bool MailboxStore::settleMailbox(bool resume) {
    // A dot-lock of ours left by a process that was stopped.
    const QString dotLock = MailboxLock::dotLockPath(mailboxPath);
    if (QFileInfo::exists(dotLock) && MailboxLock::isStaleDotLock(dotLock))
        QFile::remove(dotLock);

    const bool exists = QFileInfo::exists(mailboxPath) || QFileInfo(mailboxPath).isSymLink();
    if (!exists) {
        if (state.mailboxSize > 0 || state.mailboxSize < 0 || state.journalSize > 0) {
            // Removed since the last run (or never there): the folder starts again.
            QFile::remove(journalPath());
            state.syncKey = "0";
            state.journalSize = 0;
            state.messages = 0;
        }
        state.mailboxSize = 0;
        state.tailChecksum = tailChecksum(0);
    } else {
        if (!openMailbox(false)) {
            fail(errno == EACCES ? writeFailed : openFailed);
            return false;
        }
        if (!lockMailbox()) {
            fail(lockFailed);
            return false;
        }
        struct stat info;
        if (::fstat(mailboxFd, &info) != 0) {
            fail(openFailed);
            return false;
        }
        const std::int64_t size = info.st_size;
        if (state.mailboxSize < 0) {
            // A mailbox without a state of this folder: what it holds is skipped when served.
            if (!adoptMailbox(size))
                return false;
        } else {
            const std::int64_t committed = state.mailboxSize;
            bool ours = size >= committed && tailChecksum(committed) == state.tailChecksum;
            if (ours && size > committed) {
                char head[5] = {0};
                ours = ::pread(mailboxFd, head, 5, off_t(committed)) == 5 &&
                       std::string(head, 5) == "From " &&
                       (committed == 0 || (::pread(mailboxFd, head, 1, off_t(committed - 1)) == 1 &&
                                           head[0] == '\n'));
                // The tail a stopped batch wrote after the last commit.
                if (ours && ::ftruncate(mailboxFd, off_t(committed)) != 0) {
                    fail(writeFailed);
                    return false;
                }
            }
            if (!ours) {
                remarks << QCoreApplication::translate(
                    "MailboxStore", "The mailbox was changed by another program since the last "
                                    "download; new mail is added after it, without duplicates");
                std::int64_t messages = 0;
                if (!scanMailbox(mailboxPath, size, stored, messages)) {
                    fail(openFailed);
                    return false;
                }
                state.mailboxSize = size;
                state.tailChecksum = tailChecksum(size);
                state.messages = messages;
                contentDedup = true;
            }
        }
        lock.release();
    }

    if (!loadJournal(journalPath(), state.journalSize, stored)) {
        // A journal that lost committed entries: start it again from the mailbox's contents.
        QFile::remove(journalPath());
        state.journalSize = 0;
        std::int64_t messages = 0;
        if (exists && !scanMailbox(mailboxPath, state.mailboxSize, stored, messages)) {
            fail(openFailed);
            return false;
        }
        contentDedup = true;
        if (!loadJournal(journalPath(), 0, stored)) {
            fail(writeFailed);
            return false;
        }
    }
    if (state.deviceId != deviceId) {
        // The sync key belongs to another device: start again, skipping what is stored.
        state.deviceId = deviceId;
        state.syncKey = "0";
    }
    if (!resume)
        state.syncKey = "0";
    if (!state.write(statePath())) {
        fail(writeFailed);
        return false;
    }
    return true;
}

bool MailboxStore::adoptMailbox(std::int64_t size) {
    std::int64_t messages = 0;
    StoredMessages found;
    if (!scanMailbox(mailboxPath, size, found, messages)) {
        fail(openFailed);
        return false;
    }
    // Kept in the journal so that they are still skipped after later resets.
    std::string entries;
    for (std::uint64_t key : found.contentKeys)
        entries += journalEntry(std::string(), key);
    const QByteArray name = native(journalPath());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && durable::writeAll(fd, entries.data(), entries.size()) && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) {
        fail(writeFailed);
        return false;
    }
    if (!written) {
        fail(writeFailed);
        return false;
    }
    stored.contentKeys.insert(found.contentKeys.begin(), found.contentKeys.end());
    contentDedup = true;
    state.syncKey = "0";
    state.mailboxSize = size;
    state.tailChecksum = tailChecksum(size);
    state.journalSize = std::int64_t(entries.size());
    state.messages = messages;
    return true;
}

bool MailboxStore::alreadyStored(const std::string& serverId) const {
    return !serverId.empty() &&
           (stored.hasServerId(serverId) ||
            std::find(batchIds.begin(), batchIds.end(), serverId) != batchIds.end() ||
            (pending &&
             std::find(pending->ids.begin(), pending->ids.end(), serverId) != pending->ids.end()));
}

void MailboxStore::restartFromBeginning() {
    state.syncKey = "0";
    contentDedup = true;
}

QString MailboxStore::beginBatch() {
    abandonBatch();
    if (!prepared)
        return failure.isEmpty() ? message(createFailed) : failure;
    batchOpen = true;
    return QString();
}

QString MailboxStore::appendMessage(const std::string& from, const std::string& dateReceived,
                                    const std::string& mimeText, const std::string& serverId) {
    if (!batchOpen)
        return message(writeFailed);
    if (alreadyStored(serverId)) {
        ++skippedMessages;
        return QString();
    }
    const std::size_t start = records.size();
    mboxrecord::appendRecord(records, from, dateReceived, mimeText);
    const std::size_t fromLine = records.find('\n', start) + 1 - start;
    const std::int64_t bodySize = std::int64_t(records.size() - start - fromLine) - 1;
    const std::uint64_t key = contentKey(messageIdOf(mimeText), bodySize);
    if (contentDedup &&
        (stored.hasContent(key) ||
         (key != 0 && std::find(batchKeys.begin(), batchKeys.end(), key) != batchKeys.end()))) {
        records.resize(start);
        ++skippedMessages;
        return QString();
    }
    batchIds.push_back(serverId);
    batchKeys.push_back(key);
    journalEntries += journalEntry(serverId, key);
    ++batchMessages;
    if (records.size() >= recordBufferLimit && !flushRecords()) {
        abandonBatch();
        return message(writeFailed);
    }
    durable::stepDone();
    return QString();
}

namespace {

bool writeAt(int fd, const std::string& data, std::int64_t& offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
        offset += n;
    }
    return true;
}

} // namespace

// Writes the collected records after the committed size (or after what the batch wrote so far),
// holding the mailbox lock from the first write to the end of the batch.
bool MailboxStore::flushRecords() {
    // The commit in flight writes at the end of the mailbox too.
    if (!finishPendingCommit().isEmpty())
        return false;
    if (!openMailbox(true) || !lockMailbox())
        return false;
    if (batchEnd < 0)
        batchEnd = state.mailboxSize;
    if (!writeAt(mailboxFd, records, batchEnd))
        return false;
    records.clear();
    return true;
}

QString MailboxStore::commitBatch(const QString& syncKey) {
    if (!batchOpen)
        return message(writeFailed);
    // One commit in flight at a time: the previous one must have succeeded first.
    const QString previous = finishPendingCommit();
    if (!previous.isEmpty()) {
        abandonBatch();
        return previous;
    }

    std::unique_ptr<CommitJob> job(new CommitJob);
    job->next = state;
    job->next.syncKey = syncKey.toStdString();
    job->next.messages = state.messages + batchMessages;
    job->records.swap(records);
    records.swap(spareRecords);
    job->writeAhead = batchEnd >= 0;
    job->end = batchEnd >= 0 ? batchEnd : state.mailboxSize;
    job->touchMailbox = !job->records.empty() || job->writeAhead || !QFileInfo::exists(mailboxPath);
    job->journal.swap(journalEntries);
    job->ids.swap(batchIds);
    job->keys.swap(batchKeys);
    batchEnd = -1;
    CommitJob* running = job.get();
    pending = std::move(job);
    // The durable part (writes and syncs) runs beside the next batch's requests; the worker
    // learns its outcome at the next commit or at finishCommits().
    pending->thread = std::thread([this, running]() { runCommit(*running); });
    abandonBatch();
    return QString();
}

void MailboxStore::runCommit(CommitJob& job) {
    MailboxState& next = job.next;
    if (job.touchMailbox) {
        if (!openMailbox(true) || !lockMailbox() || !writeAt(mailboxFd, job.records, job.end))
            return;
        durable::stepDone();
        // The records must be on disk before a state may name them.
        if (::fsync(mailboxFd) != 0)
            return;
        durable::stepDone();
        next.mailboxSize = job.end;
        next.tailChecksum = tailChecksum(job.end);
    }
    if (!job.journal.empty()) {
        const QByteArray name = native(journalPath());
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        bool written = fd >= 0 && ::lseek(fd, off_t(state.journalSize), SEEK_SET) >= 0 &&
                       durable::writeAll(fd, job.journal.data(), job.journal.size()) &&
                       ::fsync(fd) == 0;
        if (fd >= 0)
            written = (::close(fd) == 0) && written;
        if (!written)
            return;
        durable::stepDone();
        next.journalSize = state.journalSize + std::int64_t(job.journal.size());
    }
    // The rename need not be made durable at once: should a power cut undo it, the previous
    // state comes back, the batch's tail is cut off and the batch is fetched again (the server
    // then no longer knows that key, and the folder starts again, skipping what is stored).
    if (!next.write(statePath(), false))
        return;
    job.ok = true;
}

QString MailboxStore::finishPendingCommit() {
    if (!pending)
        return QString();
    pending->thread.join();
    std::unique_ptr<CommitJob> job = std::move(pending);
    lock.release();
    if (!job->ok) {
        // Back to the committed size; should that fail, prepare() cuts the tail next time.
        if (mailboxFd >= 0 && job->touchMailbox &&
            ::ftruncate(mailboxFd, off_t(state.mailboxSize)) != 0) {
        }
        return message(writeFailed);
    }
    state = job->next;
    // The written records' buffer holds the next batch, unless a large message made it large.
    if (job->records.capacity() <= maxSpareRecords &&
        job->records.capacity() > spareRecords.capacity()) {
        job->records.clear();
        spareRecords.swap(job->records);
    }
    for (std::size_t i = 0; i < job->ids.size(); ++i)
        stored.add(job->ids[i], job->keys[i]);
    durable::stepDone();
    return QString();
}

QString MailboxStore::finishCommits() {
    const QString result = finishPendingCommit();
    if (!result.isEmpty())
        abandonBatch();
    return result;
}

void MailboxStore::abandonBatch() {
    if (batchEnd >= 0 && mailboxFd >= 0) {
        // Back to the committed size; should that fail, prepare() cuts the tail next time.
        if (::ftruncate(mailboxFd, off_t(state.mailboxSize)) != 0) {
        }
    }
    // A commit in flight keeps the lock until it is finished.
    if (!pending)
        lock.release();
    batchOpen = false;
    batchEnd = -1;
    records.clear();
    journalEntries.clear();
    batchIds.clear();
    batchKeys.clear();
    batchMessages = 0;
}
