#ifndef MAILBOXSTATE_H
#define MAILBOXSTATE_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <string>
#include <unordered_set>

namespace engine {

// What a destination directory keeps about one downloaded folder, beside its mailbox, in the
// hidden folder ".quillmere": the account and device the sync key belongs to, the folder, the
// mailbox file it is stored in, the sync key and the mailbox size of the last committed batch.
//
// The state file is small and is replaced as a whole (temporary file, sync, rename, directory
// sync). The ServerIds already stored live in an append-only journal beside it, so a batch adds
// only its own entries; the state records how many journal bytes belong to committed batches.
struct MailboxState {
    static const int formatVersion = 1;

    std::string server;
    std::string user;
    std::string deviceId;
    std::string folderId;
    std::string folderName;
    QString mailboxFile; // file name inside the destination directory
    std::string syncKey = "0";
    std::int64_t mailboxSize = 0;   // committed size of the mailbox
    std::uint64_t tailChecksum = 0; // of the last bytes before mailboxSize
    std::int64_t journalSize = 0;   // committed size of the journal
    std::int64_t messages = 0;      // messages stored under this state

    // NotAFile: a symlink, a FIFO, a socket or a device stands under the state's name; it is
    // neither followed nor read.
    enum class Read { Ok, Missing, Corrupt, Newer, NotAFile };

    // Parses a state file; Corrupt for anything that is not a complete state of this format,
    // and for a state that names a mailbox file this program would never create
    // (mailboxnames::isOwnFileName). The path's last part is not followed.
    static Read read(const QString& path, MailboxState& state);
    // The same for the file `name` inside the directory `dirFd`.
    static Read read(int dirFd, const QString& name, MailboxState& state);
    // Writes the state atomically. False when any step failed; the old file is then in place.
    // Without syncDirectory a power cut may bring back the previous state, which must then
    // still describe the files (as it does after a commit: see MboxSink).
    bool write(const QString& path, bool syncDirectory = true) const;
    // The same inside the directory `dirFd`, never through a symlink.
    bool write(int dirFd, const QString& name, bool syncDirectory = true) const;
};

// The first line of a state file names its kind and format version: "<magic> <version>".
// Splits `contents` (which must end in a line end) into the lines after that first one.
enum class StateHeader { Ok, Corrupt, Newer };
StateHeader stateFileLines(const QByteArray& contents, const char* magic, int formatVersion,
                           QList<QByteArray>& lines);

// Up to about `limit` bytes of an open file (more is left unread); closes it.
QByteArray readStateFile(int fd, qsizetype limit);

// A value as a field of a state file (percent-encoded, so it holds no blank or line end), and
// back.
std::string stateFieldText(const std::string& value);
std::string stateFieldValue(const QByteArray& text);

// 64-bit FNV-1a, the checksum and the content keys of the journal.
std::uint64_t fnv1a(const char* data, std::size_t size,
                    std::uint64_t seed = 14695981039346656037ULL);

// The identity of a stored message without its ServerId: its Message-ID and the size of its
// body in the mailbox. Zero when the message has no Message-ID.
std::uint64_t contentKey(const std::string& messageId, std::int64_t bodySize);

// The Message-ID header field's value of a MIME text (empty when there is none).
std::string messageIdOf(const std::string& mimeText);

// The ServerIds and content keys already stored, from the journal.
struct StoredMessages {
    std::unordered_set<std::string> serverIds;
    std::unordered_set<std::uint64_t> contentKeys;

    bool hasServerId(const std::string& id) const { return serverIds.count(id) != 0; }
    bool hasContent(std::uint64_t key) const { return key != 0 && contentKeys.count(key) != 0; }
    void add(const std::string& serverId, std::uint64_t key);
};

// One journal line: the ServerId (percent-encoded, "-" for none) and the content key in hex.
std::string journalEntry(const std::string& serverId, std::uint64_t key);

// Reads the first `size` bytes of the journal `name` inside `dirFd` into `stored` and cuts the
// file back to them. False when the journal is shorter than that, is no regular file or cannot
// be read.
bool loadJournal(int dirFd, const QString& name, std::int64_t size, StoredMessages& stored);

// Reads the first `size` bytes of an open mailbox in mbox form and adds the content key of
// every message to `stored`. A "From " line starts a message at the start of the file or after
// an empty line. The last message's body counts as if the file ended in one empty line (as it
// does once appendPadding() is written), so it is found again whatever its end; each message
// also counts with one empty line more at its end. Lines of any length are read in bounded
// memory.
bool scanMailbox(int fd, std::int64_t size, StoredMessages& stored, std::int64_t& messages);

// What must be written after a mailbox's last bytes before the next "From " line: nothing for
// an empty file or one ending in an empty line, else the missing line ends. `last` holds up to
// the last two bytes of the file.
std::string appendPadding(const std::string& last);

} // namespace engine

#endif
