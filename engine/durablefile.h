// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DURABLEFILE_H
#define DURABLEFILE_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace engine {

// Small POSIX helpers for files that must survive a crash or a power cut.
namespace durable {

QByteArray nativePath(const QString& path);

// Writes everything, retrying short writes and interruptions. False on any error.
bool writeAll(int fd, const char* data, std::size_t size);

// Syncs the directory entry list of a directory.
bool syncDirectory(const QString& directory);

// Replaces a file by new contents: a temporary file beside it (name + ".tmp-XXXXXX"), written,
// synced and closed with every result checked, renamed over the file, and (if asked) the
// directory synced so that the rename itself outlives a power cut. On failure the old file is
// untouched and the temporary file removed.
bool replaceFile(const QString& path, const std::string& contents, bool syncDirectory = true);

// True for the names replaceFile() uses for its temporary files of `path`'s file name.
bool isTemporaryName(const QString& fileName);

// Opens `name` inside the directory `dirFd` without following a symlink and without blocking
// on a FIFO (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC are added to `flags`), and keeps it only when
// it is a regular file; O_NONBLOCK is cleared again on the result. Returns -1 otherwise, with
// errno ELOOP for a symlink, EISDIR for a folder and EINVAL for a FIFO, a socket or a device.
int openFileAt(int dirFd, const QString& name, int flags, int mode = 0600);

// Opens (and with `create` makes, mode 0700) the directory `name` inside `dirFd` without
// following a symlink. -1 when it is missing, no directory or a symlink (errno says which).
int openDirectoryAt(int dirFd, const QString& name, bool create);

// Opens a directory by its path (the path may lead through symlinks the user chose).
int openDirectory(const QString& path);

// True when errno (after openFileAt or openDirectoryAt) means "there is something of the
// wrong kind": a symlink, a FIFO, a socket, a device, or a file where a folder belongs.
bool wrongKind(int error);

// replaceFile() inside a directory descriptor: the temporary file is created beside `name`
// without following symlinks, renamed with renameat and the directory synced through `dirFd`.
bool replaceFileAt(int dirFd, const QString& name, const std::string& contents,
                   bool syncDirectory = true);

// Reads the bytes [start, end) of a file in pieces and hands each to `sink`. False when a read
// fails or the file ends before `end`.
bool readRange(int fd, std::int64_t start, std::int64_t end,
               const std::function<void(const char*, std::size_t)>& sink);

// Reads a file in lines of any length while holding at most `cap` bytes of one line: a longer
// line is handed over cut to its first `cap` bytes, with its full length.
class LineReader {
public:
    LineReader(int fd, std::int64_t offset, std::int64_t end);
    // False at the end. `line` receives at most `cap` bytes of the next line (with its '\n'
    // when that fits), `length` the line's full length in the file.
    bool next(std::string& line, std::size_t cap, std::int64_t& length);
    bool failed() const { return error; }
    // Whether the line next() returned last ended in '\n' (rather than at the end).
    bool lineEnded() const { return ended; }

    static const std::size_t bufferBytes = 64 * 1024;

private:
    bool fill();

    int fd;
    std::int64_t offset;
    std::int64_t end;
    std::string buffer;
    std::size_t pos = 0;
    bool error = false;
    bool ended = false;
};

// Marks the end of one durable step (bytes synced, a file replaced). Calls the step hook, if one
// is set; the program sets none. The crash tests set one that kills the process at a chosen step.
void stepDone();
using StepHook = void (*)();
void setStepHook(StepHook hook);

} // namespace durable

} // namespace engine

#endif
