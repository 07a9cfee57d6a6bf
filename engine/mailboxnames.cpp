#include "mailboxnames.h"

#include <QByteArray>

namespace engine {

namespace mailboxnames {

namespace {

// The mailbox's dot-lock file adds the most to its name.
const char* const extension = ".mbox";
const char* const lockSuffix = ".lock";

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
QByteArray cutAtCharacter(const QByteArray& text, int limit) {
    if (text.size() <= limit)
        return text;
    int end = limit;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.left(end);
}

} // namespace

QString displayName(const std::string& folderName) {
    return QString::fromUtf8(folderName.data(), qsizetype(folderName.size()));
}

QString fileName(const std::string& folderName, int attempt) {
    // Through QString: invalid UTF-8 becomes the replacement character, so the name is always
    // valid UTF-8 on disk.
    QByteArray name = displayName(folderName).toUtf8();
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    if (name.isEmpty())
        name = "_";
    if (name.startsWith('.'))
        name[0] = '_';
    const QByteArray suffix = attempt > 1 ? " (" + QByteArray::number(attempt) + ")" : QByteArray();
    const int room =
        maximumNameBytes - int(qstrlen(extension)) - int(qstrlen(lockSuffix)) - int(suffix.size());
    name = cutAtCharacter(name, room);
    return QString::fromUtf8(name + suffix + extension);
}

bool isOwnFileName(const QString& name) {
    const QByteArray bytes = name.toUtf8();
    if (!name.endsWith(QLatin1String(extension)) || bytes.size() <= int(qstrlen(extension)) ||
        bytes.startsWith('.') || bytes.size() > maximumNameBytes - int(qstrlen(lockSuffix)))
        return false;
    for (char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

} // namespace mailboxnames

QString mailboxPathFor(const QString& directory, const std::string& folderName) {
    return directory + QLatin1Char('/') + mailboxnames::fileName(folderName);
}

} // namespace engine
