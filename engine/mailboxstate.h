// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MAILBOXSTATE_H
#define MAILBOXSTATE_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <string>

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

    // Optional fields (absent from the states of older versions, and written only when set).
    // The folder's place when last saved (FolderPlace::identity()): what finds the mailbox again
    // when the server gives the folder a new id, and tells a rename or a move on the server.
    std::string folderPath;
    // A move of the mailbox under way (Destination::moveMailbox()): the file it goes to. Until
    // the move is recorded as done, mailboxFile is where the mailbox was.
    QString movingTo;
    // The key of the state this one took over after the server forgot its folder ids
    // (Destination::adoptState()), kept until that state is gone.
    std::string adoptedFrom;
    // Taken over after a server reset: the next download looks at what the mailbox holds again,
    // skips it, and tells the user how many messages it skipped. Cleared when a download of the
    // folder reaches the server's end (ItemSink::folderComplete()), so that one stopped before
    // still skips when it goes on.
    bool rescan = false;
    // The Sync window the folder's last download settled on (0: none yet): where the next one
    // starts instead of guessing.
    std::int32_t window = 0;

    // True for the state of a contacts, calendar or tasks folder stored as a vdir: its place
    // is of those classes and its "mailbox" is a folder's name, not a mailbox file's.
    bool holdsVdir() const;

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

// A 64-bit value as 16 hex digits (a field, a checksum, a file name), and back.
std::string hexField(std::uint64_t value);
bool hexFieldValue(const QByteArray& text, std::uint64_t& value);

// A value as a field of a state file (percent-encoded, so it holds no blank or line end), and
// back.
std::string stateFieldText(const std::string& value);
std::string stateFieldValue(const QByteArray& text);

// 64-bit FNV-1a: the checksum of a mailbox's tail, the names of state files, the content keys.
std::uint64_t fnv1a(const char* data, std::size_t size,
                    std::uint64_t seed = 14695981039346656037ULL);

} // namespace engine

#endif
