#include "destinationlock.h"

#include "durablefile.h"
#include "mailboxstore.h"

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("DestinationLock", text);
}

} // namespace

QString DestinationLock::lockPath(const QString& directory) {
    return MailboxStore::stateDirectory(directory) + QStringLiteral("/destination.lock");
}

DestinationLock::Result DestinationLock::acquire(const QString& directory) {
    release();
    owner = 0;
    failure.clear();
    const QByteArray stateDir = durable::nativePath(MailboxStore::stateDirectory(directory));
    if (::mkdir(stateDir.constData(), 0700) != 0 && errno != EEXIST) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        return last = Result::Failed;
    }
    const QByteArray name = durable::nativePath(lockPath(directory));
    const int handle = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (handle < 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        return last = Result::Failed;
    }
    int locked;
    while ((locked = ::flock(handle, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            char text[64] = {0};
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
    if (::ftruncate(handle, 0) != 0 || ::pwrite(handle, text.data(), text.size(), 0) < 0) {
        // Only the owner's name is missing; the lock holds.
    }
    fd = handle;
    return last = Result::Acquired;
}

void DestinationLock::release() {
    if (fd < 0)
        return;
    // Emptied first, so that no reader takes a finished run for the owner.
    if (::ftruncate(fd, 0) != 0) {
    }
    ::close(fd);
    fd = -1;
}

QString DestinationLock::message(const QString& directory) const {
    const QString where = QDir::toNativeSeparators(directory);
    if (last == Result::Busy)
        return owner > 0 ? tr("Another download into %1 is running (process %2). Wait for it "
                              "to end, or stop it, and try again.")
                               .arg(where)
                               .arg(owner)
                         : tr("Another download into %1 is running. Wait for it to end, or "
                              "stop it, and try again.")
                               .arg(where);
    if (last == Result::Failed)
        return tr("The folder %1 cannot be written: %2").arg(where, failure);
    return QString();
}
