#include "mailboxstore.h"

#include "mboxrecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const createFailed = "Can't create temporary file";
const char* const openFailed = "Can't open existing mailbox";
const char* const writeFailed = "Can't write mailbox file";
const char* const moveFailed = "Can't move mailbox file";

QString message(const char* text) {
    return QCoreApplication::translate("MailboxStore", text);
}

// Largest piece handed to the kernel per copy call, and the buffer of the fallback copy.
const std::size_t copyChunk = 64 * 1024 * 1024;
const std::size_t fallbackBuffer = 1024 * 1024;

// Test hook for crash-safety tests: with QUILLMERE_TEST_STOP_AFTER_STEP=N in the environment the
// process kills itself (SIGKILL, no clean-up of any kind) when it reaches the N-th step of the
// batch and commit protocol.
void stepDone() {
    static const long stopAfter = [] {
        const char* value = std::getenv("QUILLMERE_TEST_STOP_AFTER_STEP");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> steps{0};
    if (stopAfter > 0 && ++steps == stopAfter)
        ::raise(SIGKILL);
}

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

bool syncDirectoryOf(const QString& path) {
    const QByteArray dir = nativePath(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Renames without ever replacing an existing file.
bool renameNoReplace(const QString& from, const QString& to) {
    const QByteArray source = nativePath(from);
    const QByteArray target = nativePath(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: link and unlink never replace either.
    if (::link(source.constData(), target.constData()) != 0)
        return false;
    return ::unlink(source.constData()) == 0;
}

bool isBatchSuffix(const QString& suffix) {
    if (suffix.size() != 6)
        return false;
    for (QChar c : suffix) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

} // namespace

QString mailboxPathFor(const QString& directory, const std::string& folderName) {
    std::string name = folderName;
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    if (name.empty())
        name = "_";
    return directory + QLatin1Char('/') + QString::fromLatin1(name.data(), int(name.size())) +
           QStringLiteral(".mbox");
}

MailboxStore::MailboxStore(const QString& mailboxPath, const std::string& user)
    : mailboxPath(mailboxPath),
      keyPrefix(QStringLiteral("%1/%2/").arg(QString::fromLatin1(user.data(), int(user.size())),
                                             mailboxPath)) {}

MailboxStore::~MailboxStore() {
    abandonBatch();
}

QString MailboxStore::prepare(bool resume) {
    removeStaleBatchFiles();

    // A commit stopped between its two renames left the mailbox under the backup name.
    const QString backup = mailboxPath + QStringLiteral(".old");
    if (!QFileInfo::exists(mailboxPath) && QFileInfo::exists(backup))
        renameNoReplace(backup, mailboxPath);
    settlePendingCommit();
    if (QFileInfo::exists(mailboxPath))
        QFile::remove(backup);

    if (!QFileInfo::exists(mailboxPath))
        settings.setValue(resumeKey(), QStringLiteral("0"));
    if (!resume) {
        QFile::remove(mailboxPath);
        settings.setValue(resumeKey(), QStringLiteral("0"));
    }
    settings.sync();
    return settings.value(resumeKey()).toString();
}

void MailboxStore::removeStaleBatchFiles() {
    // Compared by hand rather than by a name filter: folder names may hold wildcard characters.
    const QFileInfo mailbox(mailboxPath);
    const QString prefix = mailbox.fileName() + QLatin1Char('.');
    QDir dir = mailbox.absoluteDir();
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (name.startsWith(prefix) && isBatchSuffix(name.mid(prefix.size())))
            dir.remove(name);
    }
}

void MailboxStore::settlePendingCommit() {
    if (!settings.contains(pendingKeyKey()) && !settings.contains(pendingSizeKey()))
        return;
    const QString pendingKey = settings.value(pendingKeyKey()).toString();
    bool sizeRead = false;
    const qint64 pendingSize = settings.value(pendingSizeKey()).toLongLong(&sizeRead);
    const QFileInfo mailbox(mailboxPath);
    // The batch file is the old mailbox plus the new records, so only the renamed batch file has
    // the recorded size (or, for a batch without records, the same contents as the old mailbox).
    if (sizeRead && mailbox.exists() && mailbox.size() == pendingSize &&
        settings.contains(pendingKeyKey()))
        settings.setValue(resumeKey(), pendingKey);
    clearPending();
}

void MailboxStore::clearPending() {
    settings.remove(pendingKeyKey());
    settings.remove(pendingSizeKey());
    settings.sync();
}

QString MailboxStore::beginBatch() {
    abandonBatch();

    QByteArray name = nativePath(mailboxPath + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return message(createFailed);
    batchFd = fd;
    batchPath = QFile::decodeName(name);

    const QByteArray mailbox = nativePath(mailboxPath);
    struct stat info;
    if (::stat(mailbox.constData(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            abandonBatch();
            return message(openFailed);
        }
        const int source = ::open(mailbox.constData(), O_RDONLY | O_CLOEXEC);
        if (source < 0) {
            abandonBatch();
            return message(openFailed);
        }
        // A copy that stops short without an error would make the commit drop messages: the
        // batch must hold exactly as many bytes as the mailbox.
        struct stat copiedInfo;
        const bool copied = copyMailboxInto(source) && ::fstat(source, &copiedInfo) == 0 &&
                            ::lseek(batchFd, 0, SEEK_CUR) == copiedInfo.st_size;
        ::close(source);
        if (!copied) {
            abandonBatch();
            return message(writeFailed);
        }
    }
    stepDone();
    return QString();
}

bool MailboxStore::copyMailboxInto(int sourceFd) {
    // A reflink where the file system shares blocks between files; otherwise an in-kernel copy
    // in bounded pieces, or a plain read/write loop where the kernel cannot copy between these
    // two files. The memory used never depends on the mailbox size.
    if (::ioctl(batchFd, FICLONE, sourceFd) == 0)
        return ::lseek(batchFd, 0, SEEK_END) >= 0;
    bool kernelCopy = true;
    for (;;) {
        const ssize_t copied = ::copy_file_range(sourceFd, nullptr, batchFd, nullptr, copyChunk, 0);
        if (copied > 0)
            continue;
        if (copied == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
            kernelCopy = false;
            break;
        }
        return false;
    }
    if (kernelCopy)
        return true;

    // Nothing has been copied when the kernel refuses on the first call; continue from the
    // current offsets either way.
    std::string buffer(fallbackBuffer, '\0');
    for (;;) {
        const ssize_t got = ::read(sourceFd, &buffer[0], buffer.size());
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(buffer.data(), std::size_t(got)))
            return false;
    }
}

bool MailboxStore::writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(batchFd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

QString MailboxStore::appendMessage(const std::string& from, const std::string& dateReceived,
                                    const std::string& mimeText) {
    if (batchFd < 0)
        return message(writeFailed);
    std::string record;
    record.reserve(mimeText.size() + mimeText.size() / 32 + 128);
    mboxrecord::appendRecord(record, from, dateReceived, mimeText);
    // One write per record: there is no buffer of our own to flush afterwards.
    if (!writeAll(record.data(), record.size())) {
        abandonBatch();
        return message(writeFailed);
    }
    stepDone();
    return QString();
}

QString MailboxStore::commitBatch(const QString& syncKey) {
    if (batchFd < 0)
        return message(writeFailed);

    // The batch must be complete on disk before it may replace the mailbox.
    struct stat info;
    const bool durable = ::fsync(batchFd) == 0 && ::fstat(batchFd, &info) == 0;
    const int fd = batchFd;
    batchFd = -1;
    const bool closed = ::close(fd) == 0;
    if (!durable || !closed) {
        QFile::remove(batchPath);
        batchPath.clear();
        return message(writeFailed);
    }
    stepDone();

    // Without the pending record on disk a stop after the renames could not be settled, and
    // without a writable settings file the key could not follow the mailbox at all.
    settings.setValue(pendingKeyKey(), syncKey);
    settings.setValue(pendingSizeKey(), qint64(info.st_size));
    settings.sync();
    if (settings.status() == QSettings::AccessError) {
        QFile::remove(batchPath);
        batchPath.clear();
        clearPending();
        return message(writeFailed);
    }
    stepDone();

    const QString backup = mailboxPath + QStringLiteral(".old");
    const bool hadMailbox = QFileInfo::exists(mailboxPath);
    if (hadMailbox) {
        QFile::remove(backup);
        renameNoReplace(mailboxPath, backup);
    }
    stepDone();

    if (!renameNoReplace(batchPath, mailboxPath)) {
        if (hadMailbox && !QFileInfo::exists(mailboxPath))
            renameNoReplace(backup, mailboxPath);
        QFile::remove(batchPath);
        batchPath.clear();
        clearPending();
        return message(moveFailed);
    }
    batchPath.clear();
    syncDirectoryOf(mailboxPath);
    stepDone();

    QFile::remove(backup);
    stepDone();

    settings.setValue(resumeKey(), syncKey);
    settings.remove(pendingKeyKey());
    settings.remove(pendingSizeKey());
    settings.sync();
    stepDone();
    return QString();
}

void MailboxStore::closeBatch() {
    if (batchFd >= 0) {
        ::close(batchFd);
        batchFd = -1;
    }
}

void MailboxStore::abandonBatch() {
    closeBatch();
    if (!batchPath.isEmpty()) {
        QFile::remove(batchPath);
        batchPath.clear();
    }
}
