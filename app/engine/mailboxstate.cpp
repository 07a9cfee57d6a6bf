#include "mailboxstate.h"

#include "durablefile.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const magic = "quillmere-mailbox-state";

std::string encoded(const std::string& value) {
    const QByteArray bytes = QByteArray::fromRawData(value.data(), qsizetype(value.size()));
    return bytes.toPercentEncoding().toStdString();
}

std::string decoded(const QByteArray& value) {
    return QByteArray::fromPercentEncoding(value).toStdString();
}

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

MailboxState::Read MailboxState::read(const QString& path, MailboxState& state) {
    QFile file(path);
    if (!file.exists())
        return Read::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return Read::Corrupt;
    const QByteArray contents = file.read(1024 * 1024);
    if (!contents.endsWith('\n'))
        return Read::Corrupt;
    const QList<QByteArray> lines = contents.chopped(1).split('\n');
    const QList<QByteArray> head = lines.value(0).split(' ');
    if (head.size() != 2 || head[0] != magic)
        return Read::Corrupt;
    bool versionRead = false;
    const int version = head[1].toInt(&versionRead);
    if (!versionRead || version < 1)
        return Read::Corrupt;
    if (version > formatVersion)
        return Read::Newer;

    std::map<QByteArray, QByteArray> fields;
    for (int i = 1; i < lines.size(); ++i) {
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
    s.server = decoded(fields["server"]);
    s.user = decoded(fields["user"]);
    s.deviceId = decoded(fields["device"]);
    s.folderId = decoded(fields["folder-id"]);
    s.folderName = decoded(fields["folder-name"]);
    s.mailboxFile = QString::fromUtf8(QByteArray::fromPercentEncoding(fields["mailbox"]));
    s.syncKey = decoded(fields["key"]);
    if (!readInteger(fields["size"], s.mailboxSize) || !readHex(fields["tail"], s.tailChecksum) ||
        !readInteger(fields["journal"], s.journalSize) ||
        !readInteger(fields["count"], s.messages) || fields["end"] != "ok")
        return Read::Corrupt;
    if (s.mailboxFile.isEmpty() || s.mailboxFile.contains(QLatin1Char('/')) ||
        s.mailboxFile == QLatin1String(".") || s.mailboxFile == QLatin1String(".."))
        return Read::Corrupt;
    state = s;
    return Read::Ok;
}

bool MailboxState::write(const QString& path, bool syncDirectory) const {
    std::string text;
    text += std::string(magic) + " " + std::to_string(formatVersion) + "\n";
    text += "server " + encoded(server) + "\n";
    text += "user " + encoded(user) + "\n";
    text += "device " + encoded(deviceId) + "\n";
    text += "folder-id " + encoded(folderId) + "\n";
    text += "folder-name " + encoded(folderName) + "\n";
    text += "mailbox " + encoded(mailboxFile.toUtf8().toStdString()) + "\n";
    text += "key " + encoded(syncKey) + "\n";
    text += "size " + std::to_string(mailboxSize) + "\n";
    text += "tail " + hex(tailChecksum) + "\n";
    text += "journal " + std::to_string(journalSize) + "\n";
    text += "count " + std::to_string(messages) + "\n";
    text += "end ok\n";
    return durable::replaceFile(path, text, syncDirectory);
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
    return (serverId.empty() ? std::string("-") : encoded(serverId)) + " " + hex(key) + "\n";
}

bool loadJournal(const QString& path, std::int64_t size, StoredMessages& stored) {
    const QByteArray name = durable::nativePath(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
    FILE* in = ::fdopen(fd, "rb");
    if (!in) {
        ::close(fd);
        return false;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    bool ok = true;
    while ((length = ::getline(&line, &capacity, in)) > 0) {
        const QByteArray entry = QByteArray::fromRawData(line, qsizetype(length)).trimmed();
        const int blank = entry.indexOf(' ');
        std::uint64_t key = 0;
        if (blank <= 0 || !readHex(entry.mid(blank + 1), key)) {
            ok = false;
            break;
        }
        const QByteArray id = entry.left(blank);
        stored.add(id == "-" ? std::string() : decoded(id), key);
    }
    std::free(line);
    std::fclose(in);
    return ok;
}

bool scanMailbox(const QString& path, std::int64_t size, StoredMessages& stored,
                 std::int64_t& messages) {
    messages = 0;
    FILE* in = std::fopen(durable::nativePath(path).constData(), "rbe");
    if (!in)
        return false;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    std::int64_t offset = 0;
    std::int64_t bodyStart = -1;
    std::string headers;
    bool inHeaders = false;
    bool previousEmpty = true;
    auto finish = [&](std::int64_t end) {
        if (bodyStart < 0)
            return;
        // The record's body ends before the terminator's empty line.
        const std::int64_t bodySize = end - bodyStart - 1;
        stored.add(std::string(), contentKey(messageIdOf(headers), bodySize));
        ++messages;
    };
    while (offset < size && (length = ::getline(&buffer, &capacity, in)) > 0) {
        const std::string line(buffer, std::size_t(length));
        if (previousEmpty && line.compare(0, 5, "From ") == 0) {
            finish(offset);
            bodyStart = offset + length;
            headers.clear();
            inHeaders = true;
        } else if (inHeaders) {
            if (line == "\n")
                inHeaders = false;
            else if (headers.size() < 256 * 1024)
                headers += line;
        }
        previousEmpty = line == "\n";
        offset += length;
    }
    finish(std::min(offset, size));
    std::free(buffer);
    std::fclose(in);
    return true;
}
