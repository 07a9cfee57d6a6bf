// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailboxlock.h"

#include "durablefile.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace engine {

namespace {

std::string hostName() {
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::string ownerText() {
    return std::to_string(::getpid()) + " " + hostName() + "\n";
}

void pause(int milliseconds) {
    struct timespec delay;
    delay.tv_sec = milliseconds / 1000;
    delay.tv_nsec = long(milliseconds % 1000) * 1000000L;
    ::nanosleep(&delay, nullptr);
}

// Creates the file `name` holding `text` in one step, so that no process ever sees it empty
// (a process stopped between creating a dot-lock and writing its owner would otherwise leave
// one that is never recognised as stale): the text goes into an unnamed file of the directory,
// which is then linked under the name. Returns 1 when done, 0 when the name exists or linking
// failed otherwise (errno tells which), -1 when this file system cannot do it.
int createFilled(int dirFd, const QByteArray& name, const std::string& text) {
#ifdef O_TMPFILE
    const int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (!durable::writeAll(fd, text.data(), text.size()) || ::fchmod(fd, 0644) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int linked = ::linkat(AT_FDCWD, self.c_str(), dirFd, name.constData(), AT_SYMLINK_FOLLOW);
    const int error = errno;
    ::close(fd);
    if (linked == 0)
        return 1;
    errno = error;
    return error == EEXIST ? 0 : -1;
#else
    (void)dirFd;
    (void)name;
    (void)text;
    return -1;
#endif
}

} // namespace

QString MailboxLock::dotLockPath(const QString& mailboxPath) {
    return mailboxPath + QStringLiteral(".lock");
}

bool MailboxLock::isStaleDotLock(int dirFd, const QString& lockName) {
    const int lockFd = durable::openFileAt(dirFd, lockName, O_RDONLY);
    if (lockFd < 0)
        return false;
    char text[512];
    ssize_t n;
    do
        n = ::read(lockFd, text, sizeof text);
    while (n < 0 && errno == EINTR);
    ::close(lockFd);
    if (n <= 0)
        return false;
    const QList<QByteArray> parts = QByteArray(text, int(n)).trimmed().split(' ');
    if (parts.size() != 2 || parts[1].toStdString() != hostName())
        return false;
    bool ok = false;
    const long pid = parts[0].toLong(&ok);
    if (!ok || pid <= 0)
        return false;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

bool MailboxLock::acquire(int mailboxFd, int directoryFd, const QString& path, int timeoutMs) {
    release();
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int waited = 0;
    while (::fcntl(mailboxFd, F_SETLK, &lock) != 0) {
        if ((errno != EACCES && errno != EAGAIN && errno != EINTR) || waited >= timeoutMs)
            return false;
        pause(50);
        waited += 50;
    }

    const QString lockPath = dotLockPath(path);
    const QByteArray name = durable::nativePath(lockPath);
    const std::string owner = ownerText();
    for (;;) {
        const int made = createFilled(directoryFd, name, owner);
        if (made == 1) {
            dotLock = lockPath;
            break;
        }
        if (made == 0 && errno != EEXIST)
            break; // no dot-lock possible here; the kernel lock still holds
        const int lockFd =
            made == 0 ? -1
                      : ::openat(directoryFd, name.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (lockFd >= 0) {
            const bool written = durable::writeAll(lockFd, owner.data(), owner.size());
            ::close(lockFd);
            if (!written) {
                ::unlinkat(directoryFd, name.constData(), 0);
                break;
            }
            dotLock = lockPath;
            break;
        }
        if (errno != EEXIST)
            break; // no dot-lock possible here; the kernel lock still holds
        struct stat info;
        if (::fstatat(directoryFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(info.st_mode)) {
            // Something else under the dot-lock's name (a FIFO, a symlink): never ours to take.
            lock.l_type = F_UNLCK;
            ::fcntl(mailboxFd, F_SETLK, &lock);
            errno = EINVAL;
            return false;
        }
        if (isStaleDotLock(directoryFd, lockPath)) {
            ::unlinkat(directoryFd, name.constData(), 0);
            continue;
        }
        if (waited >= timeoutMs) {
            lock.l_type = F_UNLCK;
            ::fcntl(mailboxFd, F_SETLK, &lock);
            return false;
        }
        pause(50);
        waited += 50;
    }
    fd = mailboxFd;
    dirFd = directoryFd;
    return true;
}

void MailboxLock::release() {
    if (!dotLock.isEmpty()) {
        ::unlinkat(dirFd, durable::nativePath(dotLock).constData(), 0);
        dotLock.clear();
    }
    dirFd = -1;
    if (fd >= 0) {
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        ::fcntl(fd, F_SETLK, &lock);
        fd = -1;
    }
}

} // namespace engine
