#include "durablefile.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#ifdef QUILLMERE_TEST_HOOKS
#include <atomic>
#include <csignal>
#endif

namespace durable {

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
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
    QByteArray temporary = nativePath(path + QStringLiteral(".tmp-XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, contents.data(), contents.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    stepDone();
    if (ok)
        ok = ::rename(temporary.constData(), nativePath(path).constData()) == 0;
    if (!ok) {
        ::unlink(temporary.constData());
        return false;
    }
    stepDone();
    if (!syncDir)
        return true;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return syncDirectory(slash > 0 ? path.left(slash) : QStringLiteral("/"));
}

bool isTemporaryName(const QString& fileName) {
    const int at = fileName.lastIndexOf(QStringLiteral(".tmp-"));
    if (at < 0 || fileName.size() - at != 11)
        return false;
    for (int i = at + 5; i < fileName.size(); ++i) {
        const ushort u = fileName[i].unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

void stepDone() {
#ifdef QUILLMERE_TEST_HOOKS
    static const long stopAfter = [] {
        const char* value = std::getenv("QUILLMERE_TEST_STOP_AFTER_STEP");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> steps{0};
    if (stopAfter > 0 && ++steps == stopAfter)
        ::raise(SIGKILL);
#endif
}

} // namespace durable
