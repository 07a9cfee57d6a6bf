// SPDX-License-Identifier: GPL-3.0-or-later
#include "destinationlock.h"

#include "destination.h"
#include "durablefile.h"

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

// Holds an exclusive flock on destination.lock in the state folder for as long as the descriptor
// stays open. acquire() drops any lock this object already has, then stores its outcome in last,
// with the owner or the failure text beside it. message() turns that stored state into the user's
// text, so it belongs after acquire(). takeOver() moves the descriptor from one object to another,
// and release() empties the file and closes it.
QString tr(const char* text) {
    return QCoreApplication::translate("DestinationLock", text);
}

} // namespace

QString DestinationLock::lockPath(const QString& directory) {
    return Destination::stateDirectory(directory) + QStringLiteral("/destination.lock");
}

DestinationLock::Result DestinationLock::acquire(const QString& directory) {
    release();
    owner = 0;
    failure.clear();
    // Opened from the destination without following a symlink: the lock and the states stay
    // inside the destination.
    bool destinationFailed = false;
    const int stateDir = Destination::openStateFolder(directory, true, &destinationFailed);
    // Saved at once, because later calls may change errno.
    const int stateError = errno;
    if (stateDir < 0) {
        failure = !destinationFailed && durable::wrongKind(stateError)
                      ? tr(".quillmere is a link or a file, not a folder of this backup")
                      : QString::fromLocal8Bit(std::strerror(stateError));
        return last = Result::Failed;
    }
    // No O_TRUNC here: the file may belong to a running holder, whose process id must survive this
    // open to be read below.
    const int handle =
        durable::openFileAt(stateDir, QStringLiteral("destination.lock"), O_RDWR | O_CREAT);
    const int lockError = errno;
    ::close(stateDir);
    if (handle < 0) {
        failure = durable::wrongKind(lockError)
                      ? tr(".quillmere/destination.lock is a link, a pipe or a device, not a "
                           "file of this backup")
                      : QString::fromLocal8Bit(std::strerror(lockError));
        return last = Result::Failed;
    }
    int locked;
    // LOCK_NB makes a lock held elsewhere fail at once; only an interruption by a signal is
    // retried.
    while ((locked = ::flock(handle, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            char text[64] = {0};
            // The flock is advisory, so the text can be read without it. "4711 myhost" is cut at
            // the space and gives 4711; an empty or unreadable file leaves owner at 0.
            const ssize_t n = ::pread(handle, text, sizeof text - 1, 0);
            if (n > 0)
                owner = QByteArray(text, int(n)).split(' ').value(0).trimmed().toLongLong();
            ::close(handle);
            return last = Result::Busy;
        }
        ::close(handle);
        failure = QString::fromLocal8Bit(std::strerror(error));
        return last = Result::Failed;
    }
    // The owner, for the message a second run shows; the lock itself is the flock.
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    const std::string text = std::to_string(::getpid()) + ' ' + host + '\n';
    // Written only once the lock is held, so another holder's text stays intact. Truncating first
    // keeps the tail of a longer old text from remaining.
    if (::ftruncate(handle, 0) != 0 || ::pwrite(handle, text.data(), text.size(), 0) < 0) {
        // Only the owner's name is missing; the lock holds.
    }
    // The descriptor must stay open, as closing it would drop the flock.
    fd = handle;
    return last = Result::Acquired;
}

void DestinationLock::takeOver(DestinationLock& other) {
    // Without this check, release() would close the very lock that is to be kept.
    if (&other == this)
        return;
    release();
    fd = other.fd;
    owner = other.owner;
    failure = other.failure;
    last = other.last;
    // The flock belongs to the open file, not to this object, so it survives the move; -1 keeps
    // the destructor of other from closing it.
    other.fd = -1;
}

void DestinationLock::release() {
    if (fd < 0)
        return;
    // Emptied first, so that no reader takes a finished run for the owner.
    if (::ftruncate(fd, 0) != 0) {
    }
    ::close(fd);
    // Makes a second release(), such as the destructor's, do nothing.
    fd = -1;
}

QString DestinationLock::message(const QString& directory) const {
    const QString where = QDir::toNativeSeparators(directory);
    if (last == Result::Busy)
        return owner > 0 ? tr("Another download into %1 is running (process %2); wait for it "
                              "to end, or stop it, and try again.")
                               .arg(where)
                               .arg(owner)
                         : tr("Another download into %1 is running; wait for it to end, or "
                              "stop it, and try again.")
                               .arg(where);
    if (last == Result::Failed)
        return tr("The folder %1 cannot be written: %2").arg(where, failure);
    // Result::Acquired, which is also the value before the first acquire(), has no text.
    return QString();
}

} // namespace engine
