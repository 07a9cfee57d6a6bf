// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailboxstate.h"

#include "durablefile.h"
#include "mailboxnames.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

// First word of every state file: write() puts it on the first line and parseState() demands it
// there. Changing it makes state files already on disk read as Corrupt.
const char* const magic = "quillmere-mailbox-state";

// Sizes and counts cannot be negative, so "-1" is refused just like text that is no number or does
// not fit 64 bits. The value is overwritten even when the result is false.
bool readInteger(const QByteArray& text, std::int64_t& value) {
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok && value >= 0;
}

} // namespace

std::string hexField(std::uint64_t value) {
    // Sixteen digits and the closing NUL. The zero padding keeps the width fixed: 255 becomes
    // "00000000000000ff".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool hexFieldValue(const QByteArray& text, std::uint64_t& value) {
    bool ok = false;
    value = text.toULongLong(&ok, 16);
    return ok;
}

// Encoding the blank and the line end keeps one field on one line, and '%' is encoded too, so
// decoding gives back the exact bytes: "a b" is stored as "a%20b".
std::string stateFieldText(const std::string& value) {
    // This array only points into the caller's string without copying it, so it must not outlive
    // this function; the encoded result is a new array.
    const QByteArray bytes = QByteArray::fromRawData(value.data(), qsizetype(value.size()));
    return bytes.toPercentEncoding().toStdString();
}

std::string stateFieldValue(const QByteArray& text) {
    return QByteArray::fromPercentEncoding(text).toStdString();
}

StateHeader stateFileLines(const QByteArray& contents, const char* magic, int formatVersion,
                           QList<QByteArray>& lines) {
    // Text cut off in the middle of a line fails here, and so does an empty file, so there is
    // always a byte to chop below.
    if (!contents.endsWith('\n'))
        return StateHeader::Corrupt;
    // Without dropping the last line end, split() would add an empty last line, which parseState()
    // refuses because it holds no blank.
    lines = contents.chopped(1).split('\n');
    const QList<QByteArray> head = lines.value(0).split(' ');
    if (head.size() != 2 || head[0] != magic)
        return StateHeader::Corrupt;
    bool versionRead = false;
    const int version = head[1].toInt(&versionRead);
    if (!versionRead || version < 1)
        return StateHeader::Corrupt;
    // Kept apart from Corrupt so that a caller can tell a later format from damage. With
    // formatVersion 1, "2" is Newer, "1" is accepted and "0" was already Corrupt.
    if (version > formatVersion)
        return StateHeader::Newer;
    lines.removeFirst();
    return StateHeader::Ok;
}

QByteArray readStateFile(int fd, qsizetype limit) {
    QByteArray contents;
    char buffer[8192];
    // The limit is tested before each read, so the result can exceed it by up to 8191 bytes.
    while (contents.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the loop just like the end of the file, and the caller gets what was
        // read so far. For a mailbox state, the missing "end ok" line then exposes the cut.
        if (n <= 0)
            break;
        contents.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return contents;
}

namespace {

// Fields are found by name, so their order after the first line does not matter and unknown names
// are ignored. The result is built in a local state and copied out only at the end, so the
// caller's state stays unchanged unless the answer is Ok.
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
        // Refuses a line with no blank (-1) or with an empty field name (0). An empty value is
        // fine, since the blank after the name is still there.
        if (blank <= 0)
            return Read::Corrupt;
        // A repeated field keeps its last value.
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
    // The raw bytes are kept for the comparison below: invalid UTF-8 turns into replacement
    // characters, so encoding the name again would no longer match.
    const QByteArray mailbox = QByteArray::fromPercentEncoding(fields["mailbox"]);
    s.mailboxFile = QString::fromUtf8(mailbox);
    s.syncKey = stateFieldValue(fields["key"]);
    if (!readInteger(fields["size"], s.mailboxSize) ||
        !hexFieldValue(fields["tail"], s.tailChecksum) ||
        !readInteger(fields["journal"], s.journalSize) ||
        !readInteger(fields["count"], s.messages) || fields["end"] != "ok")
        return Read::Corrupt;
    // Must be read before the mailbox name is checked, because holdsVdir() decides from
    // folderPath.
    if (fields.count("folder-path"))
        s.folderPath = stateFieldValue(fields["folder-path"]);
    // Only a name this program would give a mailbox, or the vdir of a contacts, calendar or
    // tasks folder (whose recorded place says so): never another file of the destination.
    if (s.mailboxFile.toUtf8() != mailbox ||
        (!mailboxnames::isOwnFileName(s.mailboxFile) &&
         !(s.holdsVdir() && mailboxnames::isOwnFolderName(s.mailboxFile))))
        return Read::Corrupt;
    // Only mailbox file names pass here; unlike the "mailbox" field, a vdir's name is refused.
    if (fields.count("moving-to")) {
        const QByteArray to = QByteArray::fromPercentEncoding(fields["moving-to"]);
        s.movingTo = QString::fromUtf8(to);
        if (s.movingTo.toUtf8() != to || !mailboxnames::isOwnFileName(s.movingTo))
            return Read::Corrupt;
    }
    if (fields.count("adopted-from"))
        s.adoptedFrom = stateFieldValue(fields["adopted-from"]);
    if (fields.count("rescan")) {
        if (fields["rescan"] != "1")
            return Read::Corrupt;
        s.rescan = true;
    }
    // An absent field leaves 0, meaning none yet. write() leaves out 0, so a stored "window 0" is
    // Corrupt.
    if (fields.count("window")) {
        bool ok = false;
        const int window = fields["window"].toInt(&ok);
        if (!ok || window < 1 || window > 512)
            return Read::Corrupt;
        s.window = window;
    }
    state = s;
    return Read::Ok;
}

MailboxState::Read readState(int fd, MailboxState& state) {
    // errno must still be the one from the failed open, so nothing may be called between opening
    // the file and this test.
    if (fd < 0)
        return errno == ENOENT             ? MailboxState::Read::Missing
               : durable::wrongKind(errno) ? MailboxState::Read::NotAFile
                                           : MailboxState::Read::Corrupt;
    return parseState(readStateFile(fd, 1024 * 1024), state);
}

} // namespace

// Splits the path at its last slash: "a/b" opens "a" and reads "b", "/b" opens the root, and a
// bare "b" opens the current directory.
MailboxState::Read MailboxState::read(const QString& path, MailboxState& state) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dirFd = durable::openDirectory(slash > 0    ? path.left(slash)
                                             : slash == 0 ? QStringLiteral("/")
                                                          : QStringLiteral("."));
    // Any failure to open the directory counts as Missing, whatever the reason.
    if (dirFd < 0)
        return Read::Missing;
    const Read result = read(dirFd, path.mid(slash + 1), state);
    ::close(dirFd);
    return result;
}

MailboxState::Read MailboxState::read(int dirFd, const QString& name, MailboxState& state) {
    return readState(durable::openFileAt(dirFd, name, O_RDONLY), state);
}

// Needs both the class prefix in folderPath and a name that is no mailbox file's: under "contacts
// / ", "Friends" is a vdir but "Friends.mbox" is not. Without a folderPath the answer is false.
bool MailboxState::holdsVdir() const {
    for (const char* kind : {"contacts / ", "calendar / ", "tasks / "})
        if (folderPath.compare(0, std::strlen(kind), kind) == 0)
            return !mailboxnames::isOwnFileName(mailboxFile);
    return false;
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

// The whole text is built in memory and handed over in one call. A field added to the required
// list in parseState() must be written here unconditionally, or the state will not read back.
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
    text += "tail " + hexField(tailChecksum) + "\n";
    text += "journal " + std::to_string(journalSize) + "\n";
    text += "count " + std::to_string(messages) + "\n";
    // Optional fields are left out at their defaults, which is what parseState() leaves in place
    // when they are absent.
    if (!folderPath.empty())
        text += "folder-path " + stateFieldText(folderPath) + "\n";
    if (!movingTo.isEmpty())
        text += "moving-to " + stateFieldText(movingTo.toUtf8().toStdString()) + "\n";
    if (!adoptedFrom.empty())
        text += "adopted-from " + stateFieldText(adoptedFrom) + "\n";
    if (rescan)
        text += "rescan 1\n";
    if (window > 0)
        text += "window " + std::to_string(window) + "\n";
    // Stays last, so that a file cut at a line boundary lacks it and is refused.
    text += "end ok\n";
    return durable::replaceFileAt(dirFd, name, text, syncDirectory);
}

// With no bytes the seed comes back unchanged. Passing the hash of one piece as the seed for the
// next gives the hash of both joined, so data can be hashed in parts.
std::uint64_t fnv1a(const char* data, std::size_t size, std::uint64_t seed) {
    std::uint64_t hash = seed;
    for (std::size_t i = 0; i < size; ++i) {
        // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
        // would flip the upper bits as well, giving checksums that differ from stored ones.
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

} // namespace engine
