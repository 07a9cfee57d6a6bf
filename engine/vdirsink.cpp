// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdirsink.h"

#include "displaytext.h"
#include "durablefile.h"
#include "mailboxnames.h"

#include <QCoreApplication>
#include <QList>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace engine {

namespace {

// Keeps one server folder as a directory with a file per item, plus one combined file for import.
// A run goes through prepare, then beginBatch, putItem and deleteItem, and commitBatch for each
// batch, and ends with folderComplete. Puts and deletes change the in-memory entries at once but
// queue their file work and journal lines, which commitBatch carries out under a batch record
// written beforehand. The journal maps server ids to files and hashes, and prepare replays it and
// settles a batch that was stopped. The hashes tell unchanged text from new text and this sink's
// files from foreign ones.
const char* const batchMagic = "quillmere-vdir-batch 1\n";
const char* const deletedFolder = "deleted";
// The temporary file an item's text is written to before it is renamed over the item's name:
// hidden, and not ending in an item's extension, so no reader takes it for an item.
const char* const partSuffix = ".part";
// The batch record's line for "the vdir changed since the import file was written".
const char* const importDue = "P\n";

// A free function in an unnamed namespace has no class context of its own, so the translation
// context is spelled out here.
QString tr(const char* text) {
    return QCoreApplication::translate("engine::VdirSink", text);
}

// An empty text means success, so a caller such as folderComplete can pass on the result of a step
// without testing it first.
Error destinationError(const QString& text) {
    return text.isEmpty() ? Error() : Error::of(Error::Kind::Destination, text);
}

// FNV-1a over the whole text. The value is stored in the journal and the batch record, so a
// different hash would make files already written look foreign.
std::uint64_t hashOf(const std::string& text) {
    return fnv1a(text.data(), text.size());
}

// Journal and record lines are split at spaces when read back, so names and ids go through this
// before they are joined into a line; stateFieldValue undoes it.
std::string field(const std::string& value) {
    return stateFieldText(value);
}

// For "5_3A12.ics" this gives ".5_3A12.ics.part". settleBatch derives the same name from the
// record to remove what a stopped write left behind.
std::string partName(const std::string& file) {
    return "." + file + partSuffix;
}

// The lines of a text ending in CRLF or LF, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // A final line end yields no extra empty line: "a\r\nb\n" gives "a" and "b". Text without one
    // still gives its last line, because end is then set to the text's size.
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::size_t cut = end;
        if (cut > from && text[cut - 1] == '\r')
            --cut;
        lines.push_back(text.substr(from, cut - from));
        from = end + 1;
    }
    return lines;
}

// Content lines: folded continuations joined to their line.
std::vector<std::string> unfolded(const std::string& text) {
    std::vector<std::string> out;
    for (std::string& line : linesOf(text)) {
        // Only the one space or tab that marks the fold is dropped, so "SUMMARY:Long" followed by
        // " er" becomes "SUMMARY:Longer". A continuation with no line before it stays a line of
        // its own.
        if (!out.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            out.back() += line.substr(1);
        else
            out.push_back(std::move(line));
    }
    return out;
}

// Matches a property name up to its ':' or ';', so "uid:1" and "UID;X=1:5" match "UID" but
// "UIDX:1" does not. Only the line is upper-cased, so name must be given in capitals.
bool startsWithName(const std::string& line, const char* name) {
    const std::size_t n = qstrlen(name);
    // Ensures that line[n], the character after the name, exists for the last test.
    if (line.size() <= n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    return line[n] == ':' || line[n] == ';';
}

} // namespace

// Turns a server id into a file name stem: letters, digits, '-' and a '.' that is not first stay,
// and any other byte becomes '_' and two hex digits. "5:12" becomes "5_3A12". As '_' itself
// becomes "_5F", two different short ids cannot give the same stem.
std::string VdirSink::itemId(const std::string& serverId) {
    static const char hex[] = "0123456789ABCDEF";
    std::string id;
    for (std::size_t i = 0; i < serverId.size(); ++i) {
        // Unsigned, so that a byte above 127 gives an index from 0 to 15 in c >> 4 instead of a
        // negative one.
        const unsigned char c = static_cast<unsigned char>(serverId[i]);
        // A leading dot is escaped, ".a" becoming "_2Ea", because the file would otherwise be
        // hidden and look like a temporary one.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || (c == '.' && i > 0);
        if (plain) {
            id += char(c);
        } else {
            id += '_';
            id += hex[c >> 4];
            id += hex[c & 15];
        }
    }
    // A lone '_' cannot clash with an escaped id, where two hex digits follow each '_'.
    if (id.empty())
        id = "_";
    // A file name has at most 255 bytes; a longer id keeps its start and a hash of the whole.
    if (id.size() > 200)
        id = id.substr(0, 180) + "_" + hexField(hashOf(serverId));
    return id;
}

// Hashes what an item says, leaving out its UID and DTSTAMP lines at any nesting level. Folding
// and line ends do not count either, since the lines are unfolded first and joined with '\n'.
// Unfolding first also makes the continuation of a long UID disappear with it.
std::uint64_t VdirSink::contentKey(const std::string& text) {
    std::string kept;
    for (const std::string& line : unfolded(text)) {
        if (startsWithName(line, "UID") || startsWithName(line, "DTSTAMP"))
            continue;
        kept += line;
        kept += '\n';
    }
    return hashOf(kept);
}

// Joins the folder's levels with " - " and adds the attempt from the second one on, for example
// "Work - Calendar (2).ics" for the levels Work and Calendar.
QString VdirSink::importName(const FolderPlace& place, const char* extension, int attempt) {
    QString name;
    for (const std::string& level : place.names) {
        if (!name.isEmpty())
            name += QStringLiteral(" - ");
        name += mailboxnames::directoryName(level);
    }
    if (name.isEmpty())
        name = QStringLiteral("_");
    // Room for the attempt, the extension and a temporary file's suffix.
    while (name.toUtf8().size() > 200)
        name.chop(1);
    if (attempt > 1)
        name += QStringLiteral(" (%1)").arg(attempt);
    return name + QLatin1String(extension);
}

// Splits one calendar text into its parts by nesting depth: 0 is outside VCALENDAR, 1 directly
// inside it, 2 and more inside a component. Time zones are collected once each, other components
// only if keepComponents is set, so that writeImport can gather the head without holding the
// items. Apart from the first PRODID, properties of the calendar itself are dropped.
void VdirSink::CalendarParts::add(const std::string& text, bool keepComponents) {
    const std::vector<std::string> lines = linesOf(text);
    int depth = 0;
    std::string block;
    bool isZone = false;
    std::string zoneId;
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        const bool begins = line.compare(0, 6, "BEGIN:") == 0;
        const bool ends = line.compare(0, 4, "END:") == 0;
        if (depth == 0) {
            if (begins && line == "BEGIN:VCALENDAR")
                depth = 1;
            continue;
        }
        if (depth == 1) {
            if (ends && line == "END:VCALENDAR") {
                depth = 0;
                continue;
            }
            if (begins) {
                depth = 2;
                // The block is built from the lines as they stand, still folded, and gets CRLF
                // whatever line end the source had.
                block = line + "\r\n";
                isZone = line == "BEGIN:VTIMEZONE";
                zoneId.clear();
                continue;
            }
            if (prodId.empty() && startsWithName(line, "PRODID"))
                prodId = line;
            continue;
        }
        block += line;
        block += "\r\n";
        // Only a TZID directly in the VTIMEZONE counts; its STANDARD and DAYLIGHT parts are at
        // depth 3.
        if (isZone && depth == 2 && startsWithName(line, "TZID"))
            zoneId = line;
        // A VEVENT with a VALARM goes 2, 3, 2, 1, and the block is complete only on reaching 1, so
        // nested components stay within their parent.
        if (begins)
            ++depth;
        else if (ends && --depth == 1) {
            if (isZone) {
                // Zones are told apart by their whole TZID line, and the first definition wins. A
                // zone without one is compared by its full text.
                if (zones.insert(zoneId.empty() ? block : zoneId).second)
                    timezones += block;
            } else if (keepComponents) {
                components += block;
            }
            block.clear();
        }
    }
}

// The opening of a combined calendar. The zones come before the components that refer to them, so
// add must have seen the texts before this is called. The caller appends END:VCALENDAR.
std::string VdirSink::CalendarParts::head() const {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" +
           (prodId.empty() ? std::string("PRODID:-//Quillmere//EN") : prodId) + "\r\n" + timezones;
}

std::string VdirSink::combineCalendars(const std::vector<std::string>& texts) {
    CalendarParts parts;
    for (const std::string& text : texts)
        parts.add(text, true);
    return parts.head() + parts.components + "END:VCALENDAR\r\n";
}

// vdirPath is provisional here: prepare replaces it with the folder name held in the claimed
// state, which can differ from the one derived from place.
VdirSink::VdirSink(const QString& directory, const LoginCredentials& credentials,
                   const FolderPlace& place)
    : destination(directory),
      key(Destination::folderKey(credentials.server, credentials.user, place.folderId)),
      place(place), server(credentials.server), user(credentials.user),
      deviceId(credentials.deviceId), vdirPath(directory + QLatin1Char('/') + place.treeFile()) {}

// A batch that was not committed is given up; its queued writes have not touched the disk.
VdirSink::~VdirSink() {
    abandonBatch();
    if (deletedFd >= 0)
        ::close(deletedFd);
    if (vdirFd >= 0)
        ::close(vdirFd);
}

// Any class other than "contacts" gets .ics, the same test by which writeImport chooses to combine
// calendars.
const char* VdirSink::extension() const {
    return place.folderClass == "contacts" ? ".vcf" : ".ics";
}

QString VdirSink::importPath() const {
    return importFile.empty()
               ? QString()
               : destination.directory() + QLatin1Char('/') + QString::fromStdString(importFile);
}

// Lets commitBatch and deleteItem undo the open batch and return the error text in one expression.
QString VdirSink::fail(const QString& text) {
    abandonBatch();
    return text;
}

// Claims the folder's state, opens the vdir, loads the journal and settles a stopped batch, in
// that order. Returns the sync key to start from, "0" meaning the beginning. An error also returns
// "0", so the caller must look at error first.
QString VdirSink::prepare(bool resume, Error& error) {
    error = Error();
    abandonBatch();
    remarks.clear();
    alerts.clear();
    // Stays false on each early return below, which makes beginBatch and folderComplete refuse to
    // work on a half-loaded state.
    prepared = false;
    restarting = false;
    QString failure;
    if (!destination.open(failure)) {
        error = destinationError(failure);
        return QStringLiteral("0");
    }
    MailboxState wanted;
    wanted.server = server;
    wanted.user = user;
    wanted.deviceId = deviceId;
    wanted.folderId = place.folderId;
    wanted.folderName = place.name();
    bool ownState = false;
    // A claim made beforehand is used only if it is for the same folder and the same resume
    // choice, and only once, since it is reset here.
    if (handedClaim && handedClaim->key == key && handedClaim->resume == resume) {
        state = handedClaim->state;
        ownState = handedClaim->ownState;
        remarks << handedClaim->remarks;
        handedClaim.reset();
    } else if (!destination.claim(wanted, place, resume, state, ownState, remarks, failure)) {
        error = destinationError(failure);
        return QStringLiteral("0");
    }
    if (!state.holdsVdir()) {
        // The folder's state names a mailbox: this folder's items are not kept there.
        error = destinationError(destination.notAFile(state.mailboxFile, false));
        return QStringLiteral("0");
    }
    vdirPath = destination.directory() + QLatin1Char('/') + state.mailboxFile;
    if (!openVdir(true)) {
        error = destinationError(errno == ELOOP || errno == ENOTDIR
                                     ? destination.notAFolder(state.mailboxFile)
                                     : Destination::cannotCreate());
        return QStringLiteral("0");
    }
    // Must come before settleBatch, which tells committed files from leftovers by the loaded
    // entries.
    if (!loadJournal()) {
        alerts << tr("The list of saved items could not be read; items already saved are kept "
                     "and new copies get names of their own");
        // A journal that fails part way has already filled some entries. They are dropped as a
        // whole, so that files count either as known by a complete list or as not known.
        items.clear();
        importFile.clear();
    }
    if (!settleBatch()) {
        error = destinationError(Destination::cannotWrite());
        return QStringLiteral("0");
    }
    before.clear();
    const bool fromTheBeginning = !resume && ownState;
    // A restart lasts across runs: if one stops half way, the next continues from the saved sync
    // key, yet state.rescan keeps the matching by content switched on until folderComplete.
    restarting = fromTheBeginning || state.rescan;
    if (restarting)
        indexByContent();
    // Until the server's end: a stop before it goes on reusing stored files.
    state.rescan = restarting;
    prepared = true;
    ownedNames.clear();
    for (const auto& item : items)
        ownedNames.insert(item.second.file);
    return fromTheBeginning ? QStringLiteral("0") : QString::fromStdString(state.syncKey);
}

// The descriptor is opened once and kept until the destructor, so later steps work on the same
// directory even if its path is renamed meanwhile.
bool VdirSink::openVdir(bool create) {
    if (vdirFd >= 0)
        return true;
    QString blocked;
    vdirFd =
        destination.openMailboxFolder(state.mailboxFile + QStringLiteral("/x"), create, blocked);
    return vdirFd >= 0;
}

bool VdirSink::loadJournal() {
    items.clear();
    importFile.clear();
    importHash = 0;
    std::string text;
    if (!destination.readJournal(key, state.journalSize, text))
        return false;
    for (const std::string& line : linesOf(text)) {
        const QList<QByteArray> parts = QByteArray::fromStdString(line).split(' ');
        if (parts.isEmpty())
            continue;
        if (parts[0] == "F" && parts.size() == 5) {
            Entry entry;
            entry.file = stateFieldValue(parts[2]);
            if (!hexFieldValue(parts[3], entry.hash) || !hexFieldValue(parts[4], entry.key))
                return false;
            items[stateFieldValue(parts[1])] = entry;
        } else if (parts[0] == "D" && parts.size() == 3) {
            items.erase(stateFieldValue(parts[1]));
        } else if (parts[0] == "I" && parts.size() == 3) {
            importFile = stateFieldValue(parts[1]);
            if (!hexFieldValue(parts[2], importHash))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// A symbolic link counts as an entry even if its target is gone, so a name held by one is not
// taken for free.
bool VdirSink::entryExists(int dirFd, const std::string& name) const {
    struct stat info;
    return dirFd >= 0 && ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool VdirSink::readFile(int dirFd, const std::string& name, std::string& text) const {
    text.clear();
    const int fd = durable::openFileAt(dirFd, QString::fromStdString(name), O_RDONLY);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0;
    if (ok)
        ok = durable::readRange(fd, 0, std::int64_t(info.st_size),
                                [&text](const char* data, std::size_t n) { text.append(data, n); });
    ::close(fd);
    return ok;
}

bool VdirSink::fileHash(int dirFd, const std::string& name, std::uint64_t& hash) const {
    std::string text;
    if (!readFile(dirFd, name, text))
        return false;
    hash = hashOf(text);
    return true;
}

// Cleans up after a batch or import that stopped before its record was replaced. The hash in the
// record decides: a file that has changed since is not this sink's to remove or adopt, and stays.
bool VdirSink::settleBatch() {
    const std::string record = destination.readBatchRecord(key);
    if (record.empty())
        return true;
    std::set<std::string> owned;
    // If the stop came after the commit, the written names belong to entries by now and must stay.
    // A rewritten older item is kept too; when its text comes again, the hash in its entry differs
    // and it is written anew.
    for (const auto& item : items)
        owned.insert(item.second.file);
    bool importAdopted = false;
    if (record.compare(0, qstrlen(batchMagic), batchMagic) == 0) {
        for (const std::string& line : linesOf(record.substr(qstrlen(batchMagic)))) {
            const QList<QByteArray> parts = QByteArray::fromStdString(line).split(' ');
            // Passes over the import-due line, which has a single part.
            if (parts.size() != 3)
                continue;
            const std::string name = stateFieldValue(parts[1]);
            std::uint64_t hash = 0;
            if (parts[0] == "W" && hexFieldValue(parts[2], hash)) {
                // Its temporary file, and a new item's file the batch wrote but did not commit:
                // ours by the record and the hash, and no item any more.
                ::unlinkat(vdirFd, partName(name).c_str(), 0);
                std::uint64_t found = 0;
                if (!owned.count(name) && fileHash(vdirFd, name, found) && found == hash)
                    ::unlinkat(vdirFd, name.c_str(), 0);
            } else if (parts[0] == "I" && hexFieldValue(parts[2], hash)) {
                // The import file written before the stop is ours: the next one replaces it.
                ::unlinkat(destination.folder(), partName(name).c_str(), 0);
                std::uint64_t found = 0;
                if (fileHash(destination.folder(), name, found) && found == hash &&
                    (name != importFile || hash != importHash)) {
                    importFile = name;
                    importHash = hash;
                    importAdopted = true;
                }
            }
        }
        ::fsync(vdirFd);
    }
    // The journal has to name the adopted file before the record is replaced below. In the other
    // order, a stop in between would leave the file looking like a foreign one.
    if (importAdopted) {
        const std::string entry = "I " + field(importFile) + " " + hexField(importHash) + "\n";
        if (!destination.appendJournal(key, state.journalSize, entry))
            return false;
        state.journalSize += std::int64_t(entry.size());
        if (!destination.writeState(key, state))
            return false;
    }
    // What the stopped batch changed is not in the import file yet: the record says so until
    // the import file is written (and a run with nothing new still settles the folder).
    return destination.replaceBatchRecord(key, std::string(batchMagic) + importDue);
}

// Opens a batch for putItem and deleteItem. One still open is rolled back first, so its changes do
// not slip into the new one.
Error VdirSink::beginBatch() {
    if (!prepared)
        return destinationError(Destination::cannotWrite());
    abandonBatch();
    batchOpen = true;
    return Error();
}

// Rolls the entries back to the last commit and drops the queued work. Does nothing without an
// open batch, so it can be called at any point.
void VdirSink::abandonBatch() {
    if (!batchOpen)
        return;
    batchOpen = false;
    ops.clear();
    writeOf.clear();
    pendingNames.clear();
    pendingDeleted.clear();
    journalEntries.clear();
    batchItems = 0;
    // Back to the committed entries: first every file the batch gave a ServerId is no longer
    // owned, then the entries as they were own theirs again (a file a new ServerId took over
    // after a reset goes back to its old one).
    for (const auto& changed : before) {
        const auto now = items.find(changed.first);
        if (now != items.end())
            ownedNames.erase(now->second.file);
    }
    // An empty optional marks an id the batch introduced, so undoing it means removing the entry.
    for (const auto& changed : before) {
        if (changed.second) {
            items[changed.first] = *changed.second;
            ownedNames.insert(changed.second->file);
        } else {
            items.erase(changed.first);
        }
    }
    before.clear();
}

bool VdirSink::ownsName(const std::string& name) const {
    return ownedNames.count(name) != 0;
}

// Saves an entry as it was before the batch first touched it. Must be called before items changes;
// later calls for the same id are ignored, since they would save a state from within the batch.
void VdirSink::remember(const std::string& serverId) {
    if (before.count(serverId) != 0)
        return;
    const auto known = items.find(serverId);
    before.emplace(serverId, known != items.end() ? std::optional<Entry>(known->second)
                                                  : std::optional<Entry>());
}

// Several items can share one content key, so the index holds more than one id per key. It is a
// snapshot, and putItem checks its hits against items.
void VdirSink::indexByContent() {
    byContent.clear();
    for (const auto& item : items)
        byContent.emplace(item.second.key, item.first);
}

// Tries "5_3A12.ics", then "5_3A12 (2).ics" and so on. Names queued in this batch or owned by an
// entry are passed over silently, even if their file is not on disk; a foreign file is reported.
std::string VdirSink::freeName(const std::string& id) {
    const std::string ext = extension();
    for (int attempt = 1;; ++attempt) {
        const std::string name =
            attempt == 1 ? id + ext : id + " (" + std::to_string(attempt) + ")" + ext;
        if (pendingNames.count(name) || ownsName(name))
            continue;
        if (!entryExists(vdirFd, name))
            return name;
        alerts << tr("A file that this program did not write is in the way of a downloaded item "
                     "and was kept: %1")
                      .arg(displayText(vdirPath + QLatin1Char('/') + QString::fromStdString(name)));
    }
}

// Takes the extension off first, so that the number goes before it: "5_3A12.ics" becomes "5_3A12
// (2).ics". deletedFd must be open, because entryExists reports nothing found for a negative
// descriptor.
std::string VdirSink::freeDeletedName(const std::string& file) {
    const std::string ext = extension();
    std::string stem = file;
    if (stem.size() > ext.size() && stem.compare(stem.size() - ext.size(), ext.size(), ext) == 0)
        stem.resize(stem.size() - ext.size());
    for (int attempt = 1;; ++attempt) {
        const std::string name =
            attempt == 1 ? stem + ext : stem + " (" + std::to_string(attempt) + ")" + ext;
        // Queued moves are not on disk yet, so two deletions in one batch could otherwise get the
        // same target and the second would replace the first.
        if (pendingDeleted.count(name))
            continue;
        if (!entryExists(deletedFd, name))
            return name;
    }
}

// Queues an item's text for writing. A known id keeps its file name; a new one gets a free name
// or, during a restart, takes over a stored file with the same content. Text that differs only in
// UID or DTSTAMP is counted as the same and not written.
Error VdirSink::putItem(const std::string& serverId, const std::string& text) {
    if (!batchOpen)
        return destinationError(Destination::cannotWrite());
    const std::uint64_t hash = hashOf(text);
    const std::uint64_t contentHash = contentKey(text);
    Entry entry;
    const auto known = items.find(serverId);
    if (known != items.end()) {
        entry = known->second;
        // The same text, or the same but for the stamp of its writing: the file stays.
        if (entry.hash == hash || entry.key == contentHash) {
            ++sameItems;
            return Error();
        }
    } else {
        bool found = false;
        if (restarting) {
            // From the beginning again: a stored file with the same text is this item's.
            const auto candidates = byContent.equal_range(contentHash);
            for (auto candidate = candidates.first; candidate != candidates.second; ++candidate) {
                const auto it = items.find(candidate->second);
                // The index may be out of date: the item can be gone or hold other text by now, or
                // its file may already have been taken over in this restart.
                if (it == items.end() || it->second.key != contentHash ||
                    reused.count(it->second.file))
                    continue;
                entry = it->second;
                reused.insert(entry.file);
                // The old id's D line precedes the new id's F line. Both name the same file, which
                // passes to the new id without being written or moved.
                journalEntries += "D " + field(it->first) + " " + field(std::string()) + "\n";
                remember(it->first);
                items.erase(it);
                found = true;
                break;
            }
        }
        if (!found) {
            entry.file = freeName(itemId(serverId));
            entry.hash = 0;
        } else if (entry.hash == hash || entry.key == contentHash) {
            ++sameItems;
            remember(serverId);
            items[serverId] = entry;
            journalEntries += "F " + field(serverId) + " " + field(entry.file) + " " +
                              hexField(entry.hash) + " " + hexField(entry.key) + "\n";
            return Error();
        }
    }
    entry.hash = hash;
    entry.key = contentHash;
    remember(serverId);
    items[serverId] = entry;
    ownedNames.insert(entry.file);
    if (restarting)
        reused.insert(entry.file);
    journalEntries += "F " + field(serverId) + " " + field(entry.file) + " " + hexField(hash) +
                      " " + hexField(contentHash) + "\n";
    // A second put for the same file in one batch replaces the queued text, so the file is written
    // once, with the last version.
    const auto pending = writeOf.find(entry.file);
    if (pending != writeOf.end()) {
        ops[pending->second].text = text;
        ops[pending->second].hash = hash;
    } else {
        Op op;
        op.file = entry.file;
        op.text = text;
        op.hash = hash;
        writeOf[entry.file] = ops.size();
        ops.push_back(std::move(op));
        pendingNames.insert(entry.file);
    }
    ++batchItems;
    return Error();
}

// Moves the item's file into the deleted folder at commit instead of removing it. An id that is
// not known is no error, so a repeated deletion does no harm.
Error VdirSink::deleteItem(const std::string& serverId) {
    if (!batchOpen)
        return destinationError(Destination::cannotWrite());
    const auto known = items.find(serverId);
    if (known == items.end())
        return Error();
    // Copied because erasing the entry below ends the life of known's data.
    const std::string file = known->second.file;
    remember(serverId);
    // remember has just made sure of an entry in before, so at() finds one; it is empty if the id
    // was not there when the batch began.
    const bool addedByBatch = !before.at(serverId).has_value();
    items.erase(known);
    ownedNames.erase(file);
    const auto pending = writeOf.find(file);
    if (pending != writeOf.end() && addedByBatch) {
        // Added in this batch and deleted again: never written.
        ops[pending->second].text.clear();
        // The operation is blanked, not erased, because writeOf holds indexes into ops.
        // commitBatch skips a move without a target. The D line still cancels the F line queued
        // earlier.
        ops[pending->second].move = true;
        ops[pending->second].to.clear();
        journalEntries += "D " + field(serverId) + " " + field(std::string()) + "\n";
        return Error();
    }
    if (deletedFd < 0) {
        deletedFd = durable::openDirectoryAt(vdirFd, QString::fromLatin1(deletedFolder), true);
        if (deletedFd < 0)
            return destinationError(fail(destination.notAFolder(
                state.mailboxFile + QLatin1Char('/') + QLatin1String(deletedFolder))));
        // Makes the entry of a new deleted folder durable before files are moved into it.
        if (::fsync(vdirFd) != 0)
            return destinationError(fail(Destination::cannotWrite()));
    }
    Op op;
    op.move = true;
    op.file = file;
    op.to = freeDeletedName(file);
    pendingDeleted.insert(op.to);
    journalEntries += "D " + field(serverId) + " " + field(op.to) + "\n";
    ops.push_back(std::move(op));
    return Error();
}

bool VdirSink::writeItemFile(int dirFd, const std::string& name, const std::string& text) {
    return writeAtomically(
        dirFd, name, [&text](int fd) { return durable::writeAll(fd, text.data(), text.size()); });
}

// Writes to the temporary name, syncs and renames, so the final name shows either the old content
// or the complete new one. Syncing the directory is left to the callers, which can then do it once
// for many files.
bool VdirSink::writeAtomically(int dirFd, const std::string& name,
                               const std::function<bool(int fd)>& write) {
    // The temporary name is ours by the batch record, which names the file before this.
    const std::string part = partName(name);
    ::unlinkat(dirFd, part.c_str(), 0);
    const int fd =
        durable::openFileAt(dirFd, QString::fromStdString(part), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd) && ::fsync(fd) == 0;
    // The file is closed even if the write failed, and a failure to close counts too, as it can
    // report a delayed write error.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dirFd, part.c_str(), dirFd, name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dirFd, part.c_str(), 0);
        return false;
    }
    durable::stepDone();
    return true;
}

// Makes the queued journal lines and the sync key permanent together. The lines are appended first
// and counted only once the state with the new journalSize is written. A stop in between leaves
// the old size and the old key in force. The state in memory changes last, after both succeeded.
bool VdirSink::writeState(const QString& syncKey) {
    MailboxState next = state;
    next.syncKey = syncKey.toStdString();
    next.messages = std::int64_t(items.size());
    next.mailboxSize = 0;
    next.tailChecksum = 0;
    next.journalSize = state.journalSize + std::int64_t(journalEntries.size());
    if (nextWindow > 0)
        next.window = nextWindow;
    if (!journalEntries.empty() &&
        !destination.appendJournal(key, state.journalSize, journalEntries))
        return false;
    durable::stepDone();
    if (!destination.writeState(key, next))
        return false;
    durable::stepDone();
    state = next;
    return true;
}

// Commits in a fixed order: batch record, files, directory sync, then journal and state with the
// new sync key. Until the state is written, a stop leaves the old key in force, and settleBatch
// can recognise written files by the record. A failure up to that point rolls the entries back
// through fail.
Error VdirSink::commitBatch(const QString& syncKey) {
    if (!batchOpen)
        return destinationError(Destination::cannotWrite());
    // The record first: every name the batch writes, with its text's hash.
    std::string record = batchMagic;
    for (const Op& op : ops)
        if (!op.move)
            record += "W " + field(op.file) + " " + hexField(op.hash) + "\n";
        else if (!op.to.empty())
            record += "M " + field(op.file) + " " + field(op.to) + "\n";
    // A batch without file work leaves the record alone, so an import still due from an earlier
    // batch is not forgotten, while the sync key is saved all the same.
    if (!ops.empty()) {
        if (!destination.replaceBatchRecord(key, record))
            return destinationError(fail(Destination::cannotWrite()));
        durable::stepDone();
    }
    std::int64_t bytes = 0;
    std::int64_t written = 0;
    bool movedAny = false;
    // Operations run in the order they were queued, so an item rewritten and then deleted in one
    // batch is written first and moved afterwards.
    for (const Op& op : ops) {
        if (!op.move) {
            if (!writeItemFile(vdirFd, op.file, op.text))
                return destinationError(fail(Destination::cannotWrite()));
            bytes += std::int64_t(op.text.size());
            ++written;
        } else if (!op.to.empty()) {
            // A file that is already gone does not stop the batch: it may have been removed by
            // hand or moved by a run that stopped before its commit.
            if (::renameat(vdirFd, op.file.c_str(), deletedFd, op.to.c_str()) != 0 &&
                errno != ENOENT)
                return destinationError(fail(Destination::cannotWrite()));
            movedAny = true;
            durable::stepDone();
        }
    }
    if (!ops.empty()) {
        if (::fsync(vdirFd) != 0 || (movedAny && ::fsync(deletedFd) != 0))
            return destinationError(fail(Destination::cannotWrite()));
        durable::stepDone();
    }
    if (!writeState(syncKey))
        return destinationError(fail(Destination::cannotWrite()));
    if (!ops.empty()) {
        // The batch is committed; the import file is still to follow.
        destination.replaceBatchRecord(key, std::string(batchMagic) + importDue);
    }
    // Must be emptied before the next batch, or abandoning that one would undo what has just been
    // committed.
    before.clear();
    added += written;
    addedSize += bytes;
    batchOpen = false;
    ops.clear();
    writeOf.clear();
    pendingNames.clear();
    pendingDeleted.clear();
    journalEntries.clear();
    batchItems = 0;
    nextWindow = 0;
    if (committed)
        committed(added, addedSize);
    return Error();
}

// Switches to restart mode in the middle of a run. The index is built after abandonBatch, so it
// covers the committed entries only.
void VdirSink::restartFromBeginning() {
    abandonBatch();
    restarting = true;
    reused.clear();
    indexByContent();
    // Saved with the next commit: a stop before the server's end goes on reusing stored files.
    state.rescan = true;
}

// Passes the import file's content to out piece by piece, with calendar null for contacts.
// writeImport uses it once for the hash and once for the writing. Returns false only if out does.
bool VdirSink::emitImport(const std::vector<std::string>& files, const CalendarParts* calendar,
                          const std::function<bool(const std::string&)>& out) const {
    // One item's file at a time, so that the memory does not grow with the folder.
    if (calendar && !out(calendar->head()))
        return false;
    for (const std::string& file : files) {
        std::string text;
        if (!readFile(vdirFd, file, text))
            continue; // gone since: the next import file has it again
        if (calendar) {
            CalendarParts parts;
            parts.zones = calendar->zones; // every zone is in the head already
            parts.add(text, true);
            if (!out(parts.components))
                return false;
        } else {
            // Without a line end, the next card's BEGIN line would run into this one's last line.
            if (!text.empty() && text.back() != '\n')
                text += "\r\n";
            if (!out(text))
                return false;
        }
    }
    return !calendar || out("END:VCALENDAR\r\n");
}

bool VdirSink::writeImportFile(const std::string& name, const std::vector<std::string>& files,
                               const CalendarParts* calendar) {
    return writeAtomically(destination.folder(), name, [&](int fd) {
        std::string buffer;
        // Pieces are gathered up to 1 MiB (1 << 20 bytes) to save system calls; what remains is
        // written after the last piece.
        const std::size_t flushAt = 1 << 20;
        const bool emitted = emitImport(files, calendar, [&](const std::string& piece) {
            buffer += piece;
            if (buffer.size() < flushAt)
                return true;
            const bool written = durable::writeAll(fd, buffer.data(), buffer.size());
            buffer.clear();
            return written;
        });
        return emitted && durable::writeAll(fd, buffer.data(), buffer.size());
    });
}

// Brings the import file up to date and clears the batch record. Returns an empty string on
// success, otherwise the error text.
QString VdirSink::writeImport() {
    // The vdir's items in the order of their files.
    std::vector<std::string> files;
    for (const auto& item : items)
        files.push_back(item.second.file);
    std::sort(files.begin(), files.end());
    // No file is created for a folder that never had items. If an import file exists, it is still
    // rewritten, so that it does not go on showing deleted items.
    if (files.empty() && importFile.empty())
        return destination.replaceBatchRecord(key, std::string()) ? QString()
                                                                  : Destination::cannotWrite();
    // Read twice (three times for a calendar, whose zones come first): once for the hash the
    // batch record names, once to write, holding one item at a time.
    const bool isCalendar = place.folderClass != "contacts";
    CalendarParts calendar;
    if (isCalendar)
        for (const std::string& file : files) {
            std::string text;
            if (readFile(vdirFd, file, text))
                calendar.add(text, false);
        }
    // Feeding each result back in as the next start value gives the same hash as one pass over the
    // whole text, which is what fileHash later compares with.
    std::uint64_t hash = fnv1a(nullptr, 0);
    emitImport(files, isCalendar ? &calendar : nullptr, [&hash](const std::string& piece) {
        hash = fnv1a(piece.data(), piece.size(), hash);
        return true;
    });
    // The file this sink wrote last time, when it is still ours; else the first free name.
    std::string name;
    // The previous file is replaced only if its hash still matches. If it was edited, it stays and
    // the search moves on, say from "Calendar.ics" to "Calendar (2).ics". The search gives up
    // after attempt 1000.
    for (int attempt = 1; name.empty(); ++attempt) {
        const std::string candidate = importName(place, extension(), attempt).toStdString();
        std::uint64_t found = 0;
        if (!entryExists(destination.folder(), candidate))
            name = candidate;
        else if (candidate == importFile && fileHash(destination.folder(), candidate, found) &&
                 found == importHash)
            name = candidate;
        else if (attempt > 1000)
            return Destination::cannotCreate();
        else if (candidate != importFile || found != importHash)
            alerts << tr("A file that this program did not write is in the way of the import "
                         "file and was kept: %1")
                          .arg(displayText(destination.directory() + QLatin1Char('/') +
                                           QString::fromStdString(candidate)));
    }
    // The content is as it was last time, so nothing is written. This includes a file that has
    // since been removed: it comes back once the items change.
    if (name == importFile && hash == importHash)
        return destination.replaceBatchRecord(key, std::string()) ? QString()
                                                                  : Destination::cannotWrite();
    // Names the file and its hash before it is written, so that settleBatch can adopt it after a
    // stop instead of treating it as foreign.
    std::string record = batchMagic;
    record += "I " + field(name) + " " + hexField(hash) + "\n";
    if (!destination.replaceBatchRecord(key, record))
        return Destination::cannotWrite();
    durable::stepDone();
    if (!writeImportFile(name, files, isCalendar ? &calendar : nullptr) ||
        ::fsync(destination.folder()) != 0)
        return Destination::cannotWrite();
    durable::stepDone();
    // writeState appends whatever is in journalEntries, so the line is handed over there. It is
    // cleared on both paths, or the next batch would append it again.
    journalEntries = "I " + field(name) + " " + hexField(hash) + "\n";
    if (!writeState(QString::fromStdString(state.syncKey))) {
        journalEntries.clear();
        return Destination::cannotWrite();
    }
    journalEntries.clear();
    destination.replaceBatchRecord(key, std::string());
    importFile = name;
    importHash = hash;
    return QString();
}

// To be called when the server has sent the whole folder. Ends a restart and saves that first, so
// a failure in the import file does not bring the restart back, then writes the import file. A
// batch still open is dropped, not committed.
Error VdirSink::folderComplete() {
    if (!prepared)
        return destinationError(Destination::cannotWrite());
    abandonBatch();
    if (state.rescan || restarting) {
        state.rescan = false;
        restarting = false;
        reused.clear();
        byContent.clear();
        journalEntries.clear();
        if (!writeState(QString::fromStdString(state.syncKey)))
            return destinationError(Destination::cannotWrite());
    }
    const QString failure = writeImport();
    return destinationError(failure);
}

} // namespace engine
