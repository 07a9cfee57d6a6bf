#ifndef DURABLEFILE_H
#define DURABLEFILE_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>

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

// Test builds only: with QUILLMERE_TEST_STOP_AFTER_STEP=N in the environment, the N-th call
// kills the process (SIGKILL, no clean-up of any kind). Does nothing in the product.
void stepDone();

} // namespace durable

#endif
