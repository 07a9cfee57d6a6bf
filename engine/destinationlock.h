// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DESTINATIONLOCK_H
#define DESTINATIONLOCK_H

#include <QString>

namespace engine {

// Keeps a second download (the wizard's or the command's) out of a destination directory while
// one runs: an exclusive flock on ".quillmere/destination.lock", which also holds the owner's
// "pid host". The kernel drops the lock when its process ends in any way, so a killed run
// leaves nothing that blocks the next one.
class DestinationLock {
public:
    enum class Result {
        Acquired,
        Busy,   // another process (or another lock object) holds it; ownerPid() says who
        Failed, // the lock file cannot be created: the destination cannot be written
    };

    DestinationLock() = default;
    ~DestinationLock() { release(); }

    DestinationLock(const DestinationLock&) = delete;
    DestinationLock& operator=(const DestinationLock&) = delete;

    // Creates the hidden state folder if needed and takes the lock without waiting.
    Result acquire(const QString& directory);
    void release();
    bool held() const { return fd >= 0; }
    // Takes the lock `other` holds (if any), without a moment in which nobody holds it.
    void takeOver(DestinationLock& other);

    // After Busy: the holder's process id as it wrote it (0 when unknown).
    qint64 ownerPid() const { return owner; }
    // After Failed: the system's reason.
    const QString& error() const { return failure; }

    // The text a user sees for Busy and Failed.
    QString message(const QString& directory) const;

    static QString lockPath(const QString& directory);

private:
    int fd = -1;
    qint64 owner = 0;
    QString failure;
    Result last = Result::Acquired;
};

} // namespace engine

#endif
