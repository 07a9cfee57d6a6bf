// SPDX-License-Identifier: GPL-3.0-or-later
#include "durablefile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace engine {

namespace durable {

// Reads and replaces files through raw descriptors, with errors left in errno for wrongKind() to
// sort. replaceFile() opens the parent directory and hands over to replaceFileAt(), which syncs a
// temporary file and renames it over the target, so a reader finds the old contents or the new,
// not a mix. openFileAt() and openDirectoryAt() resolve a single name against an open directory
// and refuse symlinks. readRange() and LineReader use pread, so they leave the descriptor's own
// position alone.
QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// write() may take fewer bytes than asked, so the loop moves on by what was taken. After false, a
// part may already be in the file.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Without this, a write that makes no progress would loop forever.
        if (written == 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool syncDirectory(const QString& directory) {
    const QByteArray dir = nativePath(directory);
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool replaceFile(const QString& path, const std::string& contents, bool syncDir) {
    // "/a/b" splits into "/a" and "b"; for "/b" the slash is at 0 and the directory is the root.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dirFd = openDirectory(slash > 0 ? path.left(slash) : QStringLiteral("/"));
    if (dirFd < 0)
        return false;
    const bool replaced = replaceFileAt(dirFd, path.mid(slash + 1), contents, syncDir);
    ::close(dirFd);
    return replaced;
}

int openFileAt(int dirFd, const QString& name, int flags, int mode) {
    const QByteArray native = nativePath(name);
    // O_NOFOLLOW guards only the last path component, so a name with a slash could still pass
    // through a linked folder.
    if (dirFd < 0 || native.isEmpty() || native.contains('/')) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no other end; the type is checked
    // afterwards.
    do
        fd = ::openat(dirFd, native.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      mode_t(mode));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Non-blocking mode was needed only for the open, so the caller gets a descriptor without it.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int openDirectoryAt(int dirFd, const QString& name, bool create) {
    const QByteArray native = nativePath(name);
    if (dirFd < 0 || native.isEmpty() || native.contains('/')) {
        errno = EINVAL;
        return -1;
    }
    // EEXIST is accepted because the openat() below rejects an existing entry that is not a
    // directory.
    if (create && ::mkdirat(dirFd, native.constData(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = ::openat(dirFd, native.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        // Tell a symlink from a file or a FIFO: both are refused.
        struct stat info;
        if (::fstatat(dirFd, native.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            errno = ELOOP;
    }
    return fd;
}

int openDirectory(const QString& path) {
    return ::open(nativePath(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool wrongKind(int error) {
    // EINVAL is also what openFileAt() sets for a pipe or device. ENXIO comes from opening a FIFO
    // for writing without a reader.
    return error == ELOOP || error == EINVAL || error == ENOTDIR || error == EISDIR ||
           error == ENXIO || error == EMLINK;
}

bool replaceFileAt(int dirFd, const QString& name, const std::string& contents, bool syncDir) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, so concurrent calls share no state. Uniqueness rests on O_EXCL,
    // not on the random letters.
    thread_local std::mt19937 random{std::random_device{}()};
    const QByteArray target = nativePath(name);
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = target + ".tmp-";
        for (int i = 0; i < 6; ++i)
            temporary += letters[random() % (sizeof letters - 1)];
        fd = ::openat(dirFd, temporary.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try; other errors would repeat.
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // Synced before the rename, or a crash could leave the target's name on incomplete contents.
    bool ok = writeAll(fd, contents.data(), contents.size()) && ::fsync(fd) == 0;
    // close() stands first so that it runs even when the write has failed.
    ok = (::close(fd) == 0) && ok;
    stepDone();
    if (ok)
        ok = ::renameat(dirFd, temporary.constData(), dirFd, target.constData()) == 0;
    if (!ok) {
        ::unlinkat(dirFd, temporary.constData(), 0);
        return false;
    }
    stepDone();
    // False here means that the target is already replaced, but the rename may not survive a
    // crash.
    return !syncDir || ::fsync(dirFd) == 0;
}

bool readRange(int fd, std::int64_t start, std::int64_t end,
               const std::function<void(const char*, std::size_t)>& sink) {
    // Between 1 byte and 256 KiB: with full reads, a 600 KiB range reaches the sink as 256, 256
    // and 88 KiB. An empty range succeeds without calling the sink.
    std::string buffer(
        std::size_t(std::min<std::int64_t>(256 * 1024, std::max<std::int64_t>(1, end - start))),
        '\0');
    while (start < end) {
        const std::size_t want =
            std::size_t(std::min<std::int64_t>(std::int64_t(buffer.size()), end - start));
        const ssize_t n = ::pread(fd, &buffer[0], want, off_t(start));
        if (n < 0 && errno == EINTR)
            continue;
        // A file that ends before end counts as failure, though the sink may already have received
        // earlier pieces.
        if (n <= 0)
            return false;
        sink(buffer.data(), std::size_t(n));
        start += n;
    }
    return true;
}

LineReader::LineReader(int fd, std::int64_t offset, std::int64_t end)
    : fd(fd), offset(offset), end(end) {}

bool LineReader::fill() {
    if (offset >= end)
        return false;
    buffer.resize(std::size_t(std::min<std::int64_t>(std::int64_t(bufferBytes), end - offset)));
    ssize_t n;
    do
        n = ::pread(fd, &buffer[0], buffer.size(), off_t(offset));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Set for a failed read, but not for a file that is shorter than end.
        error = n < 0;
        buffer.clear();
        return false;
    }
    buffer.resize(std::size_t(n));
    offset += n;
    pos = 0;
    return true;
}

// Keeps at most cap bytes in line while length counts them all, line feed included. With cap 4,
// "abcdef\n" gives "abcd", length 7 and ended true.
bool LineReader::next(std::string& line, std::size_t cap, std::int64_t& length) {
    line.clear();
    length = 0;
    ended = false;
    for (;;) {
        // A last line without a line feed is still returned, with ended false; the call after it
        // finds nothing and returns false.
        if (pos >= buffer.size() && !fill())
            return length > 0;
        const char* start = buffer.data() + pos;
        const std::size_t available = buffer.size() - pos;
        const void* lf = std::memchr(start, '\n', available);
        const std::size_t take =
            lf ? std::size_t(static_cast<const char*>(lf) - start) + 1 : available;
        if (line.size() < cap)
            line.append(start, std::min(take, cap - line.size()));
        length += std::int64_t(take);
        pos += take;
        if (lf) {
            ended = true;
            return true;
        }
    }
}

bool isTemporaryName(const QString& fileName) {
    const int at = fileName.lastIndexOf(QStringLiteral(".tmp-"));
    // 11 is the 5 characters of ".tmp-" plus the 6 letters or digits that replaceFileAt() appends,
    // so "a.tmp-Ab3dE9" matches.
    if (at < 0 || fileName.size() - at != 11)
        return false;
    for (int i = at + 5; i < fileName.size(); ++i) {
        const ushort u = fileName[i].unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

namespace {
std::atomic<StepHook> stepHook{nullptr};
} // namespace

void setStepHook(StepHook hook) {
    stepHook.store(hook);
}

void stepDone() {
    // Loaded once, so the pointer tested is the pointer called even if setStepHook() runs in
    // between.
    if (const StepHook hook = stepHook.load())
        hook();
}

} // namespace durable

} // namespace engine
