#include "mailboxstate.h"

#include "durablefile.h"
#include "mailboxnames.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

const char* const magic = "quillmere-mailbox-state";

bool readInteger(const QByteArray& text, std::int64_t& value) {
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok && value >= 0;
}

bool readHex(const QByteArray& text, std::uint64_t& value) {
    bool ok = false;
    value = text.toULongLong(&ok, 16);
    return ok;
}

std::string hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

std::string stateFieldText(const std::string& value) {
    const QByteArray bytes = QByteArray::fromRawData(value.data(), qsizetype(value.size()));
    return bytes.toPercentEncoding().toStdString();
}

std::string stateFieldValue(const QByteArray& text) {
    return QByteArray::fromPercentEncoding(text).toStdString();
}

StateHeader stateFileLines(const QByteArray& contents, const char* magic, int formatVersion,
                           QList<QByteArray>& lines) {
    if (!contents.endsWith('\n'))
        return StateHeader::Corrupt;
    lines = contents.chopped(1).split('\n');
    const QList<QByteArray> head = lines.value(0).split(' ');
    if (head.size() != 2 || head[0] != magic)
        return StateHeader::Corrupt;
    bool versionRead = false;
    const int version = head[1].toInt(&versionRead);
    if (!versionRead || version < 1)
        return StateHeader::Corrupt;
    if (version > formatVersion)
        return StateHeader::Newer;
    lines.removeFirst();
    return StateHeader::Ok;
}

QByteArray readStateFile(int fd, qsizetype limit) {
    QByteArray contents;
    char buffer[8192];
    while (contents.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        contents.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return contents;
}

namespace {

MailboxState::Read parseState(const QByteArray& contents, MailboxState& state) {
    using Read = MailboxState::Read;
    QList<QByteArray> lines;
    switch (stateFileLines(contents, magic, MailboxState::formatVersion, lines)) {
    case StateHeader::Ok:
        break;
    case StateHeader::Corrupt:
        return Read::Corrupt;
    case StateHeader::Newer:
        return Read::Newer;
    }

    std::map<QByteArray, QByteArray> fields;
    for (int i = 0; i < lines.size(); ++i) {
        const int blank = lines[i].indexOf(' ');
        if (blank <= 0)
            return Read::Corrupt;
        fields[lines[i].left(blank)] = lines[i].mid(blank + 1);
    }
    const char* const required[] = {"server",      "user",    "device", "folder-id",
                                    "folder-name", "mailbox", "key",    "size",
                                    "tail",        "journal", "count",  "end"};
    for (const char* name : required) {
        if (fields.find(name) == fields.end())
            return Read::Corrupt;
    }
    MailboxState s;
    s.server = stateFieldValue(fields["server"]);
    s.user = stateFieldValue(fields["user"]);
    s.deviceId = stateFieldValue(fields["device"]);
    s.folderId = stateFieldValue(fields["folder-id"]);
    s.folderName = stateFieldValue(fields["folder-name"]);
    const QByteArray mailbox = QByteArray::fromPercentEncoding(fields["mailbox"]);
    s.mailboxFile = QString::fromUtf8(mailbox);
    s.syncKey = stateFieldValue(fields["key"]);
    if (!readInteger(fields["size"], s.mailboxSize) || !readHex(fields["tail"], s.tailChecksum) ||
        !readInteger(fields["journal"], s.journalSize) ||
        !readInteger(fields["count"], s.messages) || fields["end"] != "ok")
        return Read::Corrupt;
    // Only a name this program would give a mailbox: never another file of the destination.
    if (s.mailboxFile.toUtf8() != mailbox || !mailboxnames::isOwnFileName(s.mailboxFile))
        return Read::Corrupt;
    state = s;
    return Read::Ok;
}

MailboxState::Read readState(int fd, MailboxState& state) {
    if (fd < 0)
        return errno == ENOENT             ? MailboxState::Read::Missing
               : durable::wrongKind(errno) ? MailboxState::Read::NotAFile
                                           : MailboxState::Read::Corrupt;
    return parseState(readStateFile(fd, 1024 * 1024), state);
}

} // namespace

MailboxState::Read MailboxState::read(const QString& path, MailboxState& state) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dirFd = durable::openDirectory(slash > 0    ? path.left(slash)
                                             : slash == 0 ? QStringLiteral("/")
                                                          : QStringLiteral("."));
    if (dirFd < 0)
        return Read::Missing;
    const Read result = read(dirFd, path.mid(slash + 1), state);
    ::close(dirFd);
    return result;
}

MailboxState::Read MailboxState::read(int dirFd, const QString& name, MailboxState& state) {
    return readState(durable::openFileAt(dirFd, name, O_RDONLY), state);
}

bool MailboxState::write(const QString& path, bool syncDirectory) const {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dirFd = durable::openDirectory(slash > 0 ? path.left(slash) : QStringLiteral("/"));
    if (dirFd < 0)
        return false;
    const bool written = write(dirFd, path.mid(slash + 1), syncDirectory);
    ::close(dirFd);
    return written;
}

bool MailboxState::write(int dirFd, const QString& name, bool syncDirectory) const {
    std::string text;
    text += std::string(magic) + " " + std::to_string(formatVersion) + "\n";
    text += "server " + stateFieldText(server) + "\n";
    text += "user " + stateFieldText(user) + "\n";
    text += "device " + stateFieldText(deviceId) + "\n";
    text += "folder-id " + stateFieldText(folderId) + "\n";
    text += "folder-name " + stateFieldText(folderName) + "\n";
    text += "mailbox " + stateFieldText(mailboxFile.toUtf8().toStdString()) + "\n";
    text += "key " + stateFieldText(syncKey) + "\n";
    text += "size " + std::to_string(mailboxSize) + "\n";
    text += "tail " + hex(tailChecksum) + "\n";
    text += "journal " + std::to_string(journalSize) + "\n";
    text += "count " + std::to_string(messages) + "\n";
    text += "end ok\n";
    return durable::replaceFileAt(dirFd, name, text, syncDirectory);
}

std::uint64_t fnv1a(const char* data, std::size_t size, std::uint64_t seed) {
    std::uint64_t hash = seed;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::uint64_t contentKey(const std::string& messageId, std::int64_t bodySize) {
    if (messageId.empty())
        return 0;
    const std::string text = messageId + "\t" + std::to_string(bodySize);
    const std::uint64_t key = fnv1a(text.data(), text.size());
    return key == 0 ? 1 : key;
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
        if (line[0] == ' ' || line[0] == '\t') {
            if (inMessageId)
                value += line;
            continue;
        }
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
    return value.substr(first, value.find_last_not_of(blanks) - first + 1);
}

void StoredMessages::add(const std::string& serverId, std::uint64_t key) {
    if (!serverId.empty())
        serverIds.insert(serverId);
    if (key != 0)
        contentKeys.insert(key);
}

std::string journalEntry(const std::string& serverId, std::uint64_t key) {
    return (serverId.empty() ? std::string("-") : stateFieldText(serverId)) + " " + hex(key) + "\n";
}

bool loadJournal(int dirFd, const QString& name, std::int64_t size, StoredMessages& stored) {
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
        const QByteArray entry =
            QByteArray::fromRawData(line.data(), qsizetype(line.size())).trimmed();
        const int blank = entry.indexOf(' ');
        std::uint64_t key = 0;
        if (length > std::int64_t(longestEntry) || blank <= 0 ||
            !readHex(entry.mid(blank + 1), key)) {
            ok = false;
            break;
        }
        const QByteArray id = entry.left(blank);
        stored.add(id == "-" ? std::string() : stateFieldValue(id), key);
    }
    ok = ok && !reader.failed();
    ::close(fd);
    return ok;
}

bool scanMailbox(int fd, std::int64_t size, StoredMessages& stored, std::int64_t& messages) {
    messages = 0;
    // Enough of a line to tell a separator, an empty line and a header field.
    const std::size_t lineCap = 64 * 1024;
    const std::size_t headerCap = 256 * 1024;
    durable::LineReader reader(fd, 0, size);
    std::string line;
    std::int64_t length = 0;
    std::int64_t offset = 0;
    std::int64_t bodyStart = -1;
    std::string headers;
    bool inHeaders = false;
    bool previousEmpty = true;
    bool lastEndsLine = true;
    auto finish = [&](std::int64_t end, bool last) {
        if (bodyStart < 0)
            return;
        std::int64_t bodySize = end - bodyStart;
        // Before a separator the body ends in the terminator's empty line; the last message
        // counts as if it ended so too.
        if (bodySize > 0) {
            if (previousEmpty)
                bodySize -= 1;
            else if (last && !lastEndsLine)
                bodySize += 1;
        }
        // Writers differ in the empty lines they keep at a message's end (a text that ends in
        // a line end gets one more in our records): one empty line more is the same message.
        const std::string id = messageIdOf(headers);
        stored.add(std::string(), contentKey(id, bodySize));
        stored.add(std::string(), contentKey(id, bodySize + 1));
        ++messages;
    };
    while (reader.next(line, lineCap, length)) {
        if (previousEmpty && line.compare(0, 5, "From ") == 0) {
            finish(offset, false);
            bodyStart = offset + length;
            headers.clear();
            inHeaders = true;
            previousEmpty = false;
        } else {
            if (inHeaders) {
                if (line == "\n")
                    inHeaders = false;
                else if (headers.size() < headerCap)
                    headers += line;
            }
            previousEmpty = line == "\n";
        }
        lastEndsLine = reader.lineEnded();
        offset += length;
    }
    finish(offset, true);
    return !reader.failed();
}

std::string appendPadding(const std::string& last) {
    if (last.empty())
        return std::string();
    if (last.back() != '\n')
        return "\n\n";
    if (last.size() >= 2 && last[last.size() - 2] == '\n')
        return std::string();
    return "\n";
}

} // namespace engine
