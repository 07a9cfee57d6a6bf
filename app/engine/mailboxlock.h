#ifndef MAILBOXLOCK_H
#define MAILBOXLOCK_H

#include <QString>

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

    // Locks the open mailbox `fd` at `path`, waiting at most `timeoutMs` for other holders.
    bool acquire(int fd, const QString& path, int timeoutMs = 30000);
    void release();
    bool held() const { return fd >= 0; }

    // The dot-lock file name of a mailbox, and whether a dot-lock file was left by a process
    // of this host that has ended (so it may be removed).
    static QString dotLockPath(const QString& mailboxPath);
    static bool isStaleDotLock(const QString& lockPath);

private:
    int fd = -1;
    QString dotLock;
};

#endif
