// SPDX-License-Identifier: GPL-3.0-or-later
#include "storedmessages.h"

#include "durablefile.h"
#include "mailboxstate.h"

#include <QByteArray>

#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

// Derives a key that recognises a message without its ServerId, and keeps ids and keys in a
// journal of text lines. messageIdOf() takes the Message-ID from the MIME text, bodyHash() hashes
// a body piece by piece, and contentKey() joins one of them with the size. journalEntry() writes
// an id and key as a line; loadJournal() reads such lines back through StoredMessages::add(), up
// to the size its caller gives.
std::uint64_t contentKey(const std::string& messageId, std::int64_t bodySize,
                         std::uint64_t bodyHash) {
    // A Message-ID never holds a line end: the text of a key without one cannot be a key with.
    const std::string text = messageId.empty()
                                 ? "\n" + hexField(bodyHash) + "\t" + std::to_string(bodySize)
                                 : messageId + "\t" + std::to_string(bodySize);
    const std::uint64_t key = fnv1a(text.data(), text.size());
    // Zero means no key to add() and hasContent(), so a hash that comes out as zero becomes 1.
    return key == 0 ? 1 : key;
}

std::uint64_t bodyHash(const char* data, std::size_t size, std::uint64_t hash) {
    return fnv1a(data, size, hash);
}

std::string messageIdOf(const std::string& mimeText) {
    // Header lines up to the first empty line; folded lines continue the field before them.
    std::size_t pos = 0;
    bool inMessageId = false;
    std::string value;
    while (pos < mimeText.size()) {
        std::size_t end = mimeText.find('\n', pos);
        if (end == std::string::npos)
            end = mimeText.size();
        std::string line = mimeText.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty())
            break;
        // Tested before the colon search, so a folded line holding a colon is not taken for a new
        // field.
        if (line[0] == ' ' || line[0] == '\t') {
            if (inMessageId)
                value += line;
            continue;
        }
        // The first Message-ID field wins: the next unfolded line ends the scan.
        if (inMessageId)
            break;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name == "message-id") {
            inMessageId = true;
            value = line.substr(colon + 1);
        }
    }
    const char* blanks = " \t";
    const std::size_t first = value.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // For " <a@b> " first is 1 and the last non-blank is at 5, so 5 characters are kept.
    return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

void StoredMessages::add(const std::string& serverId, std::uint64_t key) {
    if (!serverId.empty())
        serverIds.insert(serverId);
    if (key != 0)
        contentKeys.insert(key);
}

std::string journalEntry(const std::string& serverId, std::uint64_t key) {
    return (serverId.empty() ? std::string("-") : stateFieldText(serverId)) + " " + hexField(key) +
           "\n";
}

bool loadJournal(int dirFd, const QString& name, std::int64_t size, StoredMessages& stored) {
    // A missing journal is created empty, which loads when `size` is 0 and fails the length check
    // below otherwise.
    const int fd = durable::openFileAt(dirFd, name, O_RDWR | O_CREAT);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || info.st_size < size) {
        ::close(fd);
        return false;
    }
    // Entries of a batch that was never committed.
    if (info.st_size > size && ::ftruncate(fd, size) != 0) {
        ::close(fd);
        return false;
    }
    // An entry is a percent-encoded ServerId and a key; a longer line is no entry of ours.
    const std::size_t longestEntry = 4096;
    durable::LineReader reader(fd, 0, size);
    std::string line;
    std::int64_t length = 0;
    bool ok = true;
    while (reader.next(line, longestEntry + 1, length)) {
        // fromRawData() does not copy: the bytes belong to `line`, which the next read overwrites.
        const QByteArray entry =
            QByteArray::fromRawData(line.data(), qsizetype(line.size())).trimmed();
        const int blank = entry.indexOf(' ');
        std::uint64_t key = 0;
        // A blank at -1 (none) or 0 (no id before it) both make the line invalid.
        if (length > std::int64_t(longestEntry) || blank <= 0 ||
            !hexFieldValue(entry.mid(blank + 1), key)) {
            // Entries before the bad line stay in `stored`, so false can leave it partly filled.
            ok = false;
            break;
        }
        const QByteArray id = entry.left(blank);
        stored.add(id == "-" ? std::string() : stateFieldValue(id), key);
    }
    // The loop also ends when reading fails, so that is told apart from the end here.
    ok = ok && !reader.failed();
    ::close(fd);
    return ok;
}

} // namespace engine
