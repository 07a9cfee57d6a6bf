// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailboxnames.h"

#include <QByteArray>
#include <QList>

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

namespace {

// A display name made safe as one part of a path: '/', NUL and control bytes become '_', as does
// a leading '.'; an empty name becomes "_".
QByteArray safePart(const std::string& folderName) {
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
    return name;
}

bool isSafePart(const QByteArray& part) {
    if (part.isEmpty() || part.startsWith('.') || part.size() > maximumNameBytes)
        return false;
    for (char c : part) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

} // namespace

QString fileName(const std::string& folderName, int attempt) {
    QByteArray name = safePart(folderName);
    const QByteArray suffix = attempt > 1 ? " (" + QByteArray::number(attempt) + ")" : QByteArray();
    const int room =
        maximumNameBytes - int(qstrlen(extension)) - int(qstrlen(lockSuffix)) - int(suffix.size());
    name = cutAtCharacter(name, room);
    return QString::fromUtf8(name + suffix + extension);
}

QString directoryName(const std::string& folderName) {
    return QString::fromUtf8(cutAtCharacter(safePart(folderName), maximumNameBytes));
}

bool isOwnFileName(const QString& name) {
    const QByteArray bytes = name.toUtf8();
    const QList<QByteArray> parts = bytes.split('/');
    if (parts.size() > maximumDepth)
        return false;
    for (int i = 0; i + 1 < parts.size(); ++i)
        if (!isSafePart(parts[i]))
            return false;
    const QByteArray& leaf = parts.last();
    return leaf.endsWith(extension) && leaf.size() > int(qstrlen(extension)) && isSafePart(leaf) &&
           leaf.size() <= maximumNameBytes - int(qstrlen(lockSuffix));
}

QString folderName(const std::string& folderName, int attempt) {
    const QByteArray suffix = attempt > 1 ? " (" + QByteArray::number(attempt) + ")" : QByteArray();
    QByteArray name = cutAtCharacter(safePart(folderName), maximumNameBytes - int(suffix.size()));
    name += suffix;
    // A vdir never takes a mailbox's name.
    if (name.endsWith(extension))
        name += '_';
    return QString::fromUtf8(name);
}

bool isOwnFolderName(const QString& name) {
    const QByteArray bytes = name.toUtf8();
    const QList<QByteArray> parts = bytes.split('/');
    if (parts.size() > maximumDepth)
        return false;
    for (const QByteArray& part : parts)
        if (!isSafePart(part))
            return false;
    return !parts.last().endsWith(extension);
}

} // namespace mailboxnames

QString mailboxPathFor(const QString& directory, const std::string& folderName) {
    return directory + QLatin1Char('/') + mailboxnames::fileName(folderName);
}

} // namespace engine
