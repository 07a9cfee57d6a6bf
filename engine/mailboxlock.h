// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MAILBOXLOCK_H
#define MAILBOXLOCK_H

#include <QString>

namespace engine {

// The locks mail readers and delivery agents honour on an mbox file: a POSIX (fcntl) write lock
// on the whole file and a dot-lock file, mailbox + ".lock", created exclusively and holding
// "pid host". A dot-lock left by a process of this host that no longer runs is stale and is
// taken over. A directory where no dot-lock can be created (read-only) gets the fcntl lock only.
class MailboxLock {
public:
    MailboxLock() = default;
    ~MailboxLock() { release(); }

    MailboxLock(const MailboxLock&) = delete;
    MailboxLock& operator=(const MailboxLock&) = delete;

    // Locks the open mailbox `fd`, the file `name` in the directory `dirFd`, waiting at most
    // `timeoutMs` for other holders. The dot-lock is made inside `dirFd` and never through a
    // symlink.
    bool acquire(int fd, int dirFd, const QString& name, int timeoutMs = 30000);
    void release();
    bool held() const { return fd >= 0; }

    // The dot-lock file name of a mailbox, and whether a dot-lock file was left by a process
    // of this host that has ended (so it may be removed).
    static QString dotLockPath(const QString& mailboxPath);
    // The dot-lock `lockName` in `dirFd`: only a regular file is read (never a FIFO or a symlink).
    static bool isStaleDotLock(int dirFd, const QString& lockName);

private:
    int fd = -1;
    int dirFd = -1;
    QString dotLock;
};

} // namespace engine

#endif
