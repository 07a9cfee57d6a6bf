// SPDX-License-Identifier: GPL-3.0-or-later
#include "mboxsink.h"

#include "durablefile.h"
#include "mboxrecord.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace engine {

namespace {

const char* const openFailed = "Can't open existing mailbox";
const char* const lockFailed = "Mailbox file is locked by another program";

// Records collected beyond this are written ahead (under the lock) instead of kept in memory.
const std::size_t recordBufferLimit = 4 * 1024 * 1024;
// Largest record buffer kept from one batch for the next.
const std::size_t maxSpareRecords = 4 * recordBufferLimit;
// Bytes before the committed size that a check sum covers.
const std::int64_t tailBytes = 4096;

QString message(const char* text) {
    return QCoreApplication::translate("MboxSink", text);
}

QByteArray native(const QString& path) {
    return durable::nativePath(path);
}

} // namespace

MboxSink::MailboxFile::~MailboxFile() {
    lock.release();
    if (fd >= 0)
        ::close(fd);
    if (dirFd >= 0)
        ::close(dirFd);
}

namespace {

FolderPlace placeWithoutIdentity(const std::string& folderId, const std::string& folderName) {
    FolderPlace place;
    place.folderId = folderId;
    place.type = -1;
    place.names.push_back(folderName);
    return place;
}

} // namespace

MboxSink::MboxSink(const QString& directory, const LoginCredentials& credentials,
                   const FolderPlace& place)
    : destination(directory),
      key(Destination::folderKey(credentials.server, credentials.user, place.folderId)),
      server(credentials.server), user(credentials.user), deviceId(credentials.deviceId),
      folderId(place.folderId), folderName(place.name()), place(place),
      mailboxPath(directory + QLatin1Char('/') +
                  (place.type >= 0 ? place.treeFile() : place.flatFile())),
      mailbox(new MailboxFile) {}

MboxSink::MboxSink(const QString& directory, const LoginCredentials& credentials,
                   const std::string& folderId, const std::string& folderName)
    : MboxSink(directory, credentials, placeWithoutIdentity(folderId, folderName)) {}

MboxSink::~MboxSink() {
    finishPendingCommit();
    abandonBatch();
}

QString MboxSink::statePath() const {
    return destination.statePath(key);
}

QString MboxSink::journalPath() const {
    return destination.journalPath(key);
}

QString MboxSink::fail(const char* text) {
    failure = message(text);
    return failure;
}

QString MboxSink::refuse(const QString& name, bool stateFolder) {
    failure = destination.notAFile(name, stateFolder);
    return failure;
}

QString MboxSink::prepare(bool resume) {
    // A commit still in flight finishes first: the mailbox is the worker's again.
    finishPendingCommit();
    failure.clear();
    remarks.clear();
    alerts.clear();
    prepared = false;
    restarting = false;
    adopted = false;
    if (!destination.open(failure))
        return QStringLiteral("0");
    MailboxState wanted;
    wanted.server = server;
    wanted.user = user;
    wanted.deviceId = deviceId;
    wanted.folderId = folderId;
    wanted.folderName = folderName;
    bool ownState = false;
    if (handedClaim && handedClaim->key == key && handedClaim->resume == resume) {
        // Claimed already, with the other folders of the run: taken once.
        state = handedClaim->state;
        ownState = handedClaim->ownState;
        remarks << handedClaim->remarks;
        handedClaim.reset();
    } else if (!destination.claim(wanted, place, resume, state, ownState, remarks, failure)) {
        return QStringLiteral("0");
    }
    mailboxPath = destination.directory() + QLatin1Char('/') + state.mailboxFile;
    adopted = state.rescan;
    // A new mailbox may stand in another folder than the one an earlier prepare() opened.
    mailbox.reset(new MailboxFile);
    // From the beginning: what the mailbox holds is kept, and looked at again once its own
    // unfinished tail is settled.
    restarting = !resume && ownState;
    if (!settleMailbox(resume))
        return QStringLiteral("0");
    prepared = true;
    return QString::fromStdString(state.syncKey);
}

bool MboxSink::openMailbox(MailboxFile& file, const QString& name, bool create) const {
    if (file.fd >= 0)
        return true;
    if (file.dirFd < 0)
        file.dirFd = destination.openMailboxFolder(name, create, file.blocked);
    if (file.dirFd < 0)
        return false;
    file.fd = durable::openFileAt(file.dirFd, Destination::leafName(name),
                                  O_RDWR | (create ? O_CREAT : 0));
    return file.fd >= 0;
}

bool MboxSink::lockMailbox(MailboxFile& file, const QString& name) {
    if (file.lock.held())
        return true;
    return file.lock.acquire(file.fd, file.dirFd, Destination::leafName(name));
}

namespace {

// The checksum of the last bytes of an open mailbox before `end`.
std::uint64_t tailChecksum(int fd, std::int64_t end) {
    const std::int64_t start = std::max<std::int64_t>(0, end - tailBytes);
    std::string bytes(std::size_t(end - start), '\0');
    if (end > start && fd >= 0) {
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n =
                ::pread(fd, &bytes[got], bytes.size() - got, off_t(start) + off_t(got));
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        bytes.resize(got);
    }
    return fnv1a(bytes.data(), bytes.size(), 14695981039346656037ULL ^ std::uint64_t(end));
}

} // namespace

namespace {

// The checksum of a batch's bytes, continued over the next `size` of them: CRC-32, which reads
// every byte of a batch several times faster than a byte-wise hash, whatever pieces it comes in.
std::uint64_t batchChecksum(std::uint64_t checksum, const char* data, std::size_t size) {
    uLong crc = uLong(checksum);
    while (size > 0) {
        const uInt piece = uInt(std::min<std::size_t>(size, 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), piece);
        data += piece;
        size -= piece;
    }
    return std::uint64_t(crc);
}

} // namespace

void MboxSink::BatchRecord::begin(std::int64_t at) {
    start = at;
    end = at;
    hash = crc32(0L, Z_NULL, 0);
    marks.clear();
}

void MboxSink::BatchRecord::add(const char* data, std::size_t size) {
    while (size > 0) {
        const std::int64_t toMark = pageBytes - end % pageBytes;
        const std::size_t piece = std::size_t(std::min<std::int64_t>(toMark, std::int64_t(size)));
        hash = batchChecksum(hash, data, piece);
        end += std::int64_t(piece);
        data += piece;
        size -= piece;
        if (end % pageBytes == 0)
            marks.push_back(hash);
    }
}

bool MboxSink::BatchRecord::cutBack(std::int64_t at) {
    if (at == start) {
        begin(start);
        return true;
    }
    const std::int64_t firstMark = (start / pageBytes + 1) * pageBytes;
    if (at > end || at < firstMark || at % pageBytes != 0)
        return false;
    const std::size_t kept = std::size_t((at - firstMark) / pageBytes) + 1;
    if (kept > marks.size())
        return false;
    marks.resize(kept);
    hash = marks.back();
    end = at;
    return true;
}

std::string MboxSink::BatchRecord::text() const {
    std::string out = "quillmere-batch 1\n";
    out += "start " + std::to_string(start) + "\n";
    out += "end " + std::to_string(end) + "\n";
    out += "hash " + hexField(hash) + "\n";
    out += "marks";
    for (std::uint64_t mark : marks)
        out += " " + hexField(mark);
    out += "\nend ok\n";
    return out;
}

bool MboxSink::BatchRecord::parse(const std::string& text, BatchRecord& record) {
    const QList<QByteArray> lines = QByteArray(text.data(), qsizetype(text.size())).split('\n');
    if (lines.size() != 7 || lines[0] != "quillmere-batch 1" || lines[5] != "end ok" ||
        !lines[6].isEmpty())
        return false;
    if (!lines[1].startsWith("start ") || !lines[2].startsWith("end ") ||
        !lines[3].startsWith("hash ") || !lines[4].startsWith("marks"))
        return false;
    bool startRead = false, endRead = false, hashRead = false;
    record.start = lines[1].mid(6).toLongLong(&startRead);
    record.end = lines[2].mid(4).toLongLong(&endRead);
    record.hash = lines[3].mid(5).toULongLong(&hashRead, 16);
    if (!startRead || !endRead || !hashRead || record.start < 0 || record.end < record.start)
        return false;
    record.marks.clear();
    for (const QByteArray& mark : lines[4].mid(5).split(' ')) {
        if (mark.isEmpty())
            continue;
        bool ok = false;
        record.marks.push_back(mark.toULongLong(&ok, 16));
        if (!ok)
            return false;
    }
    return true;
}

// Made durable before the bytes it names are written: what the next run may cut back.
bool MboxSink::writeBatchRecord(MailboxFile& file, BatchRecord& record, const char* data,
                                std::size_t size) const {
    record.add(data, size);
    const bool ok = destination.writeBatchRecord(key, record.text(), file.batchFileSynced);
    durable::stepDone();
    return ok;
}

// True when the bytes after the committed size are what the batch record says this program
// was writing there: all of it, or the part up to a page boundary that a stopped write left.
bool MboxSink::tailIsOwnBatch(std::int64_t committed, std::int64_t size) {
    BatchRecord record;
    if (!BatchRecord::parse(destination.readBatchRecord(key), record) ||
        record.start != committed || size > record.end)
        return false;
    std::uint64_t expected = record.hash;
    if (size < record.end) {
        if (size % BatchRecord::pageBytes != 0)
            return false;
        const std::int64_t firstMark =
            (record.start / BatchRecord::pageBytes + 1) * BatchRecord::pageBytes;
        const std::int64_t index = (size - firstMark) / BatchRecord::pageBytes;
        if (size < firstMark || index >= std::int64_t(record.marks.size()))
            return false;
        expected = record.marks[std::size_t(index)];
    }
    std::uint64_t hash = crc32(0L, Z_NULL, 0);
    if (!durable::readRange(mailbox->fd, committed, size,
                            [&hash](const char* data, std::size_t length) {
                                hash = batchChecksum(hash, data, length);
                            }))
        return false;
    return hash == expected;
}

// Outside the state folder's lock: brings the mailbox, the journal and the state into line.
bool MboxSink::settleMailbox(bool resume) {
    // A dot-lock of ours left by a process that was stopped; anything but a file is refused.
    const QString dotLock = state.mailboxFile + QStringLiteral(".lock");
    const QString leaf = Destination::leafName(state.mailboxFile);
    const QByteArray dotLockLeaf = native(leaf + QStringLiteral(".lock"));
    struct stat info;
    // The folder the mailbox stands in: a link or a file at any level is refused; a missing one
    // is made with the mailbox.
    MailboxFile& folder = *mailbox;
    if (folder.dirFd < 0)
        folder.dirFd = destination.openMailboxFolder(state.mailboxFile, false, folder.blocked);
    if (folder.dirFd < 0 && !folder.blocked.isEmpty()) {
        failure = destination.notAFolder(folder.blocked);
        return false;
    }
    if (folder.dirFd < 0 && errno != ENOENT) {
        fail(openFailed);
        return false;
    }
    const int destinationFd = folder.dirFd;
    if (destinationFd >= 0 &&
        ::fstatat(destinationFd, dotLockLeaf.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(info.st_mode)) {
            refuse(dotLock, false);
            return false;
        }
        if (MailboxLock::isStaleDotLock(destinationFd, leaf + QStringLiteral(".lock")))
            ::unlinkat(destinationFd, dotLockLeaf.constData(), 0);
    }

    const bool exists = destinationFd >= 0 && ::fstatat(destinationFd, native(leaf).constData(),
                                                        &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        refuse(state.mailboxFile, false);
        return false;
    }
    if (!exists) {
        if (state.mailboxSize > 0 || state.mailboxSize < 0 || state.journalSize > 0) {
            // Removed since the last run (or never there): the folder starts again.
            destination.removeJournal(key);
            state.syncKey = "0";
            state.journalSize = 0;
            state.messages = 0;
        }
        state.mailboxSize = 0;
        state.tailChecksum = tailChecksum(mailbox->fd, 0);
    } else {
        MailboxFile& file = *mailbox;
        if (!openMailbox(file, state.mailboxFile, false)) {
            if (durable::wrongKind(errno))
                refuse(state.mailboxFile, false);
            else if (errno == EACCES)
                failure = Destination::cannotWrite();
            else
                fail(openFailed);
            return false;
        }
        if (!lockMailbox(file, state.mailboxFile)) {
            if (errno == EINVAL)
                refuse(dotLock, false);
            else
                fail(lockFailed);
            return false;
        }
        if (::fstat(file.fd, &info) != 0) {
            fail(openFailed);
            return false;
        }
        const std::int64_t size = info.st_size;
        if (state.mailboxSize < 0) {
            // A mailbox without a state of this folder: what it holds is skipped when served.
            if (!adoptMailbox(size))
                return false;
        } else {
            const std::int64_t committed = state.mailboxSize;
            bool ours = size >= committed && tailChecksum(file.fd, committed) == state.tailChecksum;
            if (ours && size > committed) {
                // Only the tail a stopped batch of ours wrote after the last commit is cut;
                // anything else there was added by another program and is kept.
                ours = tailIsOwnBatch(committed, size);
                if (ours && ::ftruncate(file.fd, off_t(committed)) != 0) {
                    failure = Destination::cannotWrite();
                    return false;
                }
            }
            if (!ours) {
                alerts << QCoreApplication::translate(
                    "MboxSink", "The mailbox was changed by another program since the last "
                                "download; what it added is kept and new mail is added "
                                "after it, without duplicates");
                std::int64_t messages = 0;
                if (!mboxrecord::scanMailbox(file.fd, size, stored, messages)) {
                    fail(openFailed);
                    return false;
                }
                state.mailboxSize = size;
                state.tailChecksum = tailChecksum(file.fd, size);
                state.messages = messages;
                contentDedup = true;
            }
            // After a server reset the journal's ServerIds stay (servers that kept them) and the
            // mailbox is looked at again below.
            if (restarting && !state.rescan && !adoptMailbox(state.mailboxSize))
                return false;
        }
    }

    if (destination.journalIsNoFile(key)) {
        refuse(QFileInfo(journalPath()).fileName(), true);
        return false;
    }
    if (!destination.loadJournal(key, state.journalSize, stored)) {
        // A journal that lost committed entries: start it again from the mailbox's contents.
        destination.removeJournal(key);
        state.journalSize = 0;
        std::int64_t messages = 0;
        if (exists && !mboxrecord::scanMailbox(mailbox->fd, state.mailboxSize, stored, messages)) {
            fail(openFailed);
            return false;
        }
        contentDedup = true;
        if (!destination.loadJournal(key, 0, stored)) {
            failure = Destination::cannotWrite();
            return false;
        }
    }
    if (state.rescan) {
        // Taken over after a server reset: every message the mailbox holds is skipped when the
        // server sends it again under its new ids.
        std::int64_t messages = 0;
        if (exists && !mboxrecord::scanMailbox(mailbox->fd, state.mailboxSize, stored, messages)) {
            fail(openFailed);
            return false;
        }
        contentDedup = true;
    }
    if (exists) {
        // The mailbox's last message gets its terminating empty line before ours follow.
        std::string last(std::size_t(std::min<std::int64_t>(2, state.mailboxSize)), '\0');
        const off_t at = off_t(state.mailboxSize - std::int64_t(last.size()));
        if (!last.empty() &&
            ::pread(mailbox->fd, &last[0], last.size(), at) != ssize_t(last.size())) {
            fail(openFailed);
            return false;
        }
        padding = mboxrecord::appendPadding(last);
        mailbox->lock.release();
    }
    if (state.deviceId != deviceId) {
        // The sync key belongs to another device: start again, skipping what is stored.
        state.deviceId = deviceId;
        state.syncKey = "0";
    }
    if (!resume)
        state.syncKey = "0";
    if (!destination.writeState(key, state)) {
        failure = Destination::cannotWrite();
        return false;
    }
    return true;
}

// Takes what the mailbox holds as stored: its messages are skipped by Message-ID and size, and
// ServerIds of an earlier sync are forgotten (the folder starts from "0").
bool MboxSink::adoptMailbox(std::int64_t size) {
    std::int64_t messages = 0;
    StoredMessages found;
    if (!mboxrecord::scanMailbox(mailbox->fd, size, found, messages)) {
        fail(openFailed);
        return false;
    }
    // Kept in the journal so that they are still skipped after later resets.
    std::string entries;
    for (std::uint64_t key : found.contentKeys)
        entries += journalEntry(std::string(), key);
    if (!destination.replaceJournal(key, entries, failure))
        return false;
    stored = StoredMessages();
    stored.contentKeys.insert(found.contentKeys.begin(), found.contentKeys.end());
    contentDedup = true;
    state.syncKey = "0";
    state.mailboxSize = size;
    state.tailChecksum = tailChecksum(mailbox->fd, size);
    state.journalSize = std::int64_t(entries.size());
    state.messages = messages;
    return true;
}

bool MboxSink::alreadyStored(const std::string& serverId) const {
    return !serverId.empty() &&
           (stored.hasServerId(serverId) ||
            std::find(batchIds.begin(), batchIds.end(), serverId) != batchIds.end() ||
            (pending &&
             std::find(pending->ids.begin(), pending->ids.end(), serverId) != pending->ids.end()));
}

void MboxSink::restartFromBeginning() {
    state.syncKey = "0";
    contentDedup = true;
}

QString MboxSink::beginBatchText() {
    abandonBatch();
    if (!prepared)
        return failure.isEmpty() ? Destination::cannotCreate() : failure;
    batchOpen = true;
    return QString();
}

QString MboxSink::appendMessageText(const std::string& from, const std::string& dateReceived,
                                    const std::string& mimeText, const std::string& serverId) {
    if (!batchOpen)
        return Destination::cannotWrite();
    if (alreadyStored(serverId)) {
        ++skippedMessages;
        return QString();
    }
    const std::size_t before = records.size();
    // The first record after a mailbox that lacks its last empty line brings it.
    const bool padHere = !padding.empty() && !batchPadded;
    if (padHere)
        records += padding;
    const std::size_t start = records.size();
    mboxrecord::appendRecord(records, from, dateReceived, mimeText);
    const std::size_t fromLine = records.find('\n', start) + 1 - start;
    const std::int64_t bodySize = std::int64_t(records.size() - start - fromLine) - 1;
    const std::string messageId = messageIdOf(mimeText);
    // Without a Message-ID the body as stored tells the message (as the mailbox's scan does).
    const std::uint64_t hash =
        messageId.empty() ? bodyHash(records.data() + start + fromLine, std::size_t(bodySize))
                          : bodyHashStart;
    const std::uint64_t key = contentKey(messageId, bodySize, hash);
    // Two alike messages without a Message-ID in one download are both the server's: only one
    // found again in what was stored before is skipped.
    if (contentDedup && (stored.hasContent(key) ||
                         (!messageId.empty() &&
                          std::find(batchKeys.begin(), batchKeys.end(), key) != batchKeys.end()))) {
        records.resize(before);
        ++skippedMessages;
        return QString();
    }
    batchPadded = batchPadded || padHere;
    batchIds.push_back(serverId);
    batchKeys.push_back(key);
    journalEntries += journalEntry(serverId, key);
    ++batchMessages;
    if (records.size() >= recordBufferLimit && !flushRecords()) {
        abandonBatch();
        return Destination::cannotWrite();
    }
    durable::stepDone();
    return QString();
}

namespace {

bool writeAt(int fd, const char* data, std::size_t size, std::int64_t& offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
        offset += n;
    }
    return true;
}

bool writeAt(int fd, const std::string& data, std::int64_t& offset) {
    return writeAt(fd, data.data(), data.size(), offset);
}

} // namespace

// Writes the collected records after the committed size (or after what the batch wrote so far),
// holding the mailbox lock from the first write to the end of the batch.
bool MboxSink::flushRecords() {
    // The commit in flight writes at the end of the mailbox too.
    if (!finishPendingCommit().isEmpty())
        return false;
    MailboxFile& file = *mailbox;
    if (!openMailbox(file, state.mailboxFile, true) || !lockMailbox(file, state.mailboxFile))
        return false;
    if (batchEnd < 0) {
        batchEnd = state.mailboxSize;
        batchRecord.begin(batchEnd);
    }
    // In the middle of a streamed message, up to the last page boundary the records reach; the
    // rest waits for the next write. Otherwise all of them: whole records.
    const std::int64_t page = BatchRecord::pageBytes;
    const std::int64_t reach = batchEnd + std::int64_t(records.size());
    const std::int64_t upTo = streaming.open ? reach / page * page : reach;
    if (upTo <= batchEnd)
        return true;
    const std::size_t size = std::size_t(upTo - batchEnd);
    if (!writeBatchRecord(file, batchRecord, records.data(), size) ||
        !writeAt(file.fd, records.data(), size, batchEnd))
        return false;
    records.erase(0, size);
    durable::stepDone();
    return true;
}

std::int64_t MboxSink::collectedAt() const {
    return batchEnd >= 0 ? batchEnd : state.mailboxSize;
}

namespace {

// Header bytes of a streamed message looked at for its Message-ID (as the mailbox's scan).
const std::size_t streamedHeaderCap = 256 * 1024;
// Records of a streamed message collected before they are written ahead.
const std::size_t streamedBufferLimit = 16 * 1024 * 1024;

Error destinationError(const QString& text) {
    return text.isEmpty() ? Error() : Error::of(Error::Kind::Destination, text);
}

} // namespace

QString MboxSink::streamFailed() {
    abandonBatch();
    return Destination::cannotWrite();
}

Error MboxSink::beginMessage(const std::string& from, const std::string& dateReceived,
                             const std::string& serverId) {
    if (streaming.open)
        dropMessage();
    if (!batchOpen)
        return destinationError(Destination::cannotWrite());
    StreamedMessage& m = streaming;
    m = StreamedMessage();
    m.open = true;
    m.serverId = serverId;
    if (alreadyStored(serverId)) {
        m.skip = true;
        return Error();
    }
    m.start = collectedAt() + std::int64_t(records.size());
    // The first record after a mailbox that lacks its last empty line brings it.
    m.padded = !padding.empty() && !batchPadded;
    if (m.padded)
        records += padding;
    m.writer.begin(records, from, dateReceived);
    m.unhashed = records.size();
    m.hash = bodyHashStart;
    if (records.capacity() < streamedBufferLimit)
        records.reserve(streamedBufferLimit + (std::size_t(1) << 20));
    return Error();
}

void MboxSink::hashStreamed() {
    StreamedMessage& m = streaming;
    if (m.hashing && m.unhashed < records.size())
        m.hash = bodyHash(records.data() + m.unhashed, records.size() - m.unhashed, m.hash);
    m.unhashed = records.size();
}

Error MboxSink::addText(const char* data, std::size_t size) {
    StreamedMessage& m = streaming;
    if (!m.open || !batchOpen)
        return destinationError(Destination::cannotWrite());
    if (m.skip || size == 0)
        return Error();
    if (!m.headersDone) {
        // The header lines end at the first line that is empty but for carriage returns.
        std::size_t i = 0;
        while (i < size && !m.headersDone) {
            const char c = data[i++];
            if (c == '\n') {
                m.headersDone = !m.lineHasText;
                m.lineHasText = false;
            } else if (c != '\r') {
                m.lineHasText = true;
            }
        }
        m.headers.append(data, std::min(i, streamedHeaderCap - m.headers.size()));
        if (m.headers.size() >= streamedHeaderCap)
            m.headersDone = true;
        if (m.headersDone) {
            m.messageId = messageIdOf(m.headers);
            std::string().swap(m.headers);
            // Without a Message-ID the body as stored tells the message. Nothing of the body
            // has been written ahead yet: the headers are far below the write-ahead buffer.
            m.hashing = m.messageId.empty();
        }
    }
    const std::size_t before = records.size();
    m.writer.add(records, data, size);
    m.bodySize += std::int64_t(records.size() - before);
    if (m.headersDone && records.size() >= streamedBufferLimit) {
        hashStreamed();
        if (!flushRecords())
            return destinationError(streamFailed());
        m.unhashed = records.size();
    }
    return Error();
}

Error MboxSink::endMessage() {
    StreamedMessage& m = streaming;
    if (!m.open || !batchOpen)
        return destinationError(Destination::cannotWrite());
    if (m.skip) {
        m = StreamedMessage();
        ++skippedMessages;
        return Error();
    }
    if (!m.headersDone) {
        m.messageId = messageIdOf(m.headers);
        std::string().swap(m.headers);
        m.hashing = m.messageId.empty();
    }
    const std::size_t before = records.size();
    m.writer.endBody(records);
    m.bodySize += std::int64_t(records.size() - before);
    hashStreamed();
    mboxrecord::RecordWriter::terminate(records);
    const std::uint64_t key =
        contentKey(m.messageId, m.bodySize, m.hashing ? m.hash : bodyHashStart);
    // As appendMessage(): only a message found again in what was stored before is skipped.
    if (contentDedup && (stored.hasContent(key) ||
                         (!m.messageId.empty() &&
                          std::find(batchKeys.begin(), batchKeys.end(), key) != batchKeys.end()))) {
        const bool dropped = dropStreamed();
        m = StreamedMessage();
        if (!dropped)
            return destinationError(streamFailed());
        ++skippedMessages;
        return Error();
    }
    batchPadded = batchPadded || m.padded;
    batchIds.push_back(m.serverId);
    batchKeys.push_back(key);
    journalEntries += journalEntry(m.serverId, key);
    ++batchMessages;
    m = StreamedMessage();
    if (records.size() >= recordBufferLimit && !flushRecords())
        return destinationError(streamFailed());
    durable::stepDone();
    return Error();
}

void MboxSink::dropMessage() {
    if (!streaming.open)
        return;
    const bool dropped = streaming.skip || dropStreamed();
    streaming = StreamedMessage();
    if (!dropped)
        abandonBatch();
}

bool MboxSink::dropStreamed() {
    const std::int64_t start = streaming.start;
    const std::int64_t collected = collectedAt();
    if (start >= collected) {
        // Nothing of it written yet.
        records.resize(std::size_t(start - collected));
        return true;
    }
    // Part of it is in the mailbox: back to the page boundary before it (or the batch's start),
    // which the batch record on disk proves ours; the batch's bytes between there and the
    // message are collected again and written with what follows.
    const std::int64_t page = BatchRecord::pageBytes;
    const std::int64_t boundary = std::max(batchRecord.start, start / page * page);
    std::string kept;
    if (start > boundary &&
        !durable::readRange(mailbox->fd, boundary, start,
                            [&kept](const char* data, std::size_t n) { kept.append(data, n); }))
        return false;
    if (::ftruncate(mailbox->fd, off_t(boundary)) != 0 || !batchRecord.cutBack(boundary))
        return false;
    durable::stepDone();
    batchEnd = boundary;
    records.swap(kept);
    return true;
}

QString MboxSink::commitBatchText(const QString& syncKey) {
    if (!batchOpen)
        return Destination::cannotWrite();
    // A message whose text did not all come is not part of the batch.
    dropMessage();
    if (!batchOpen)
        return Destination::cannotWrite();
    // One commit in flight at a time: the previous one must have succeeded first.
    const QString previous = finishPendingCommit();
    if (!previous.isEmpty()) {
        abandonBatch();
        return previous;
    }

    std::unique_ptr<CommitJob> job(new CommitJob);
    job->next = state;
    job->next.syncKey = syncKey.toStdString();
    job->next.messages = state.messages + batchMessages;
    if (nextWindow > 0)
        job->next.window = nextWindow;
    job->records.swap(records);
    records.swap(spareRecords);
    job->writeAhead = batchEnd >= 0;
    job->end = batchEnd >= 0 ? batchEnd : state.mailboxSize;
    job->touchMailbox =
        !job->records.empty() || job->writeAhead || !destination.hasEntry(state.mailboxFile);
    job->journal.swap(journalEntries);
    job->ids.swap(batchIds);
    job->keys.swap(batchKeys);
    job->record = batchRecord;
    job->addedBefore = added;
    job->bytesBefore = addedSize;
    job->sizeBefore = state.mailboxSize;
    if (batchPadded) {
        job->padding.swap(padding);
        batchPadded = false;
    }
    batchEnd = -1;
    // The mailbox is the commit thread's until finishPendingCommit() takes it back.
    job->mailbox = std::move(mailbox);
    CommitJob* running = job.get();
    pending = std::move(job);
    // The durable part (writes and syncs) runs beside the next batch's requests; the worker
    // learns its outcome at the next commit or at finishCommits().
    pending->thread = std::thread([this, running]() { runCommit(*running); });
    abandonBatch();
    return QString();
}

// On the commit thread: touches only the job (with the mailbox it holds) and the Destination.
void MboxSink::runCommit(CommitJob& job) const {
    MailboxState& next = job.next;
    // The error number of a failed step is kept for the words the user sees (a full disk).
    const auto failed = [&job]() { job.systemError = errno; };
    if (job.touchMailbox) {
        MailboxFile& file = *job.mailbox;
        if (!openMailbox(file, next.mailboxFile, true) || !lockMailbox(file, next.mailboxFile))
            return failed();
        if (!job.writeAhead)
            job.record.begin(job.end);
        if (!job.records.empty() &&
            (!writeBatchRecord(file, job.record, job.records.data(), job.records.size()) ||
             !writeAt(file.fd, job.records, job.end)))
            return failed();
        durable::stepDone();
        // The records must be on disk before a state may name them.
        if (::fsync(file.fd) != 0)
            return failed();
        durable::stepDone();
        next.mailboxSize = job.end;
        next.tailChecksum = tailChecksum(file.fd, job.end);
    }
    if (!job.journal.empty()) {
        // `next` still holds the committed journal size: the batch's entries go after it.
        if (!destination.appendJournal(key, next.journalSize, job.journal))
            return failed();
        durable::stepDone();
        next.journalSize += std::int64_t(job.journal.size());
    }
    // The rename need not be made durable at once: should a power cut undo it, the previous
    // state comes back, the batch's tail is cut off and the batch is fetched again (the server
    // then no longer knows that key, and the folder starts again, skipping what is stored).
    if (!destination.writeState(key, next, false))
        return failed();
    job.ok = true;
    committed(job.addedBefore + std::int64_t(job.ids.size()),
              job.bytesBefore + std::max<std::int64_t>(0, next.mailboxSize - job.sizeBefore));
}

QString MboxSink::finishPendingCommit() {
    if (!pending)
        return QString();
    pending->thread.join();
    std::unique_ptr<CommitJob> job = std::move(pending);
    mailbox = std::move(job->mailbox);
    mailbox->lock.release();
    if (!job->ok) {
        // Back to the committed size; should that fail, prepare() cuts the tail next time.
        if (mailbox->fd >= 0 && job->touchMailbox &&
            ::ftruncate(mailbox->fd, off_t(state.mailboxSize)) != 0) {
        }
        if (!job->padding.empty())
            padding = job->padding;
        lastSystemError = job->systemError;
        return Destination::cannotWrite();
    }
    added += std::int64_t(job->ids.size());
    addedSize += std::max<std::int64_t>(0, job->next.mailboxSize - state.mailboxSize);
    state = job->next;
    // The written records' buffer holds the next batch, unless a large message made it large.
    if (job->records.capacity() <= maxSpareRecords &&
        job->records.capacity() > spareRecords.capacity()) {
        job->records.clear();
        spareRecords.swap(job->records);
    }
    for (std::size_t i = 0; i < job->ids.size(); ++i)
        stored.add(job->ids[i], job->keys[i]);
    durable::stepDone();
    return QString();
}

QString MboxSink::finishCommitsText() {
    const QString result = finishPendingCommit();
    if (!result.isEmpty())
        abandonBatch();
    return result;
}

void MboxSink::abandonBatch() {
    // While a commit is in flight the mailbox (and its lock) is the commit thread's; nothing of
    // the open batch was written then (writing ahead waits for that commit).
    if (mailbox) {
        // Back to the committed size; should that fail, prepare() cuts the tail next time.
        if (batchEnd >= 0 && mailbox->fd >= 0 &&
            ::ftruncate(mailbox->fd, off_t(state.mailboxSize)) != 0) {
        }
        mailbox->lock.release();
    }
    batchOpen = false;
    batchPadded = false;
    batchEnd = -1;
    streaming = StreamedMessage();
    records.clear();
    journalEntries.clear();
    batchIds.clear();
    batchKeys.clear();
    batchMessages = 0;
}

Error MboxSink::folderComplete() {
    const QString previous = finishCommitsText();
    if (!previous.isEmpty())
        return withSystemError(destinationError(previous));
    if (!prepared || !state.rescan)
        return Error();
    state.rescan = false;
    if (!destination.writeState(key, state))
        return destinationError(Destination::cannotWrite());
    return Error();
}

QString MboxSink::prepare(bool resume, Error& error) {
    const QString key = prepare(resume);
    error = destinationError(failure);
    return key;
}

Error MboxSink::beginBatch() {
    return destinationError(beginBatchText());
}

Error MboxSink::appendMessage(const std::string& from, const std::string& dateReceived,
                              const std::string& mimeText, const std::string& serverId) {
    return destinationError(appendMessageText(from, dateReceived, mimeText, serverId));
}

Error MboxSink::commitBatch(const QString& syncKey) {
    return withSystemError(destinationError(commitBatchText(syncKey)));
}

Error MboxSink::finishCommits() {
    return withSystemError(destinationError(finishCommitsText()));
}

Error MboxSink::withSystemError(Error error) {
    if (error)
        error.systemError = lastSystemError;
    lastSystemError = 0;
    return error;
}

} // namespace engine
