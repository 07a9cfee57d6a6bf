// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/mail_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "localserver/pim_items.hpp"

namespace fs = std::filesystem;

namespace localserver {

namespace {

// Keeps a mail account as plain files: a directory per folder, a file per message, and a
// tab-separated manifest of the folders. The constructor loads the manifest or, without one,
// derives the folders from the directories; later folder changes rewrite it. A message id is the
// folder's item prefix, a colon and the file name, so message() can find the file from the id.
// Listings and messages are cached on demand under mutex_, the folder table is guarded by
// folders_mutex_, and code that needs both takes folders_mutex_ first.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        const std::size_t tab = line.find('\t', pos);
        if (tab == std::string::npos) {
            parts.push_back(line.substr(pos));
            return parts;
        }
        // Empty fields are kept: "a", two tabs and "b" give three parts. The constructor's check
        // for five or six fields therefore counts columns.
        parts.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
}

// Reads as many bytes as the file had when it was opened. An empty file succeeds with an empty
// string; on failure, out may hold part of the data and must not be used.
bool read_file(const fs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (ok && done < out.size()) {
            const ssize_t n = ::read(fd, &out[done], out.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the file ended before the size that fstat() gave, so it was shortened
            // meanwhile; that counts as a failure rather than leaving zero bytes at the end.
            ok = n > 0;
            done += ok ? static_cast<std::size_t>(n) : 0;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

// The comparison is exact and minds case: "Inbox" gives 2, while "inbox" gives 12 like any other
// name that is not in the table.
int mail_store::well_known_type(const std::string& name) {
    static const std::map<std::string, int> types = {
        {"Inbox", 2},  {"Drafts", 3},   {"Deleted Items", 4}, {"Sent Items", 5},
        {"Outbox", 6}, {"Calendar", 8}, {"Contacts", 9},
    };
    const auto it = types.find(name);
    return it == types.end() ? 12 : it->second;
}

// An empty root makes a store without folders, to which add_folder() will not add. If a manifest
// exists it alone decides which folders there are, and directories it does not name stay unseen. A
// malformed line throws instead of being skipped.
mail_store::mail_store(const std::string& root) : root_(root) {
    if (root.empty()) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(root_, ec)) {
        throw std::runtime_error("Not a mail directory: " + root);
    }
    const fs::path manifest = root_ / manifest_name();
    if (fs::exists(manifest, ec)) {
        std::string text;
        if (!read_file(manifest, text)) {
            throw std::runtime_error("Cannot read " + manifest.string());
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // getline() leaves the carriage return of a CRLF file in place, where it would become
            // part of the last field.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty() || line[0] == '#') {
                continue;
            }
            const std::vector<std::string> parts = split_tabs(line);
            // The sixth field is present only when the item prefix differs from the folder id;
            // without it the id serves as the prefix.
            if (parts.size() != 5 && parts.size() != 6) {
                throw std::runtime_error("Bad line in " + manifest.string() + ": " + line);
            }
            store_folder f;
            f.server_id = parts[0];
            f.parent_id = parts[1];
            try {
                f.type = std::stoi(parts[2]);
            } catch (const std::exception&) {
                throw std::runtime_error("Bad folder type in " + manifest.string() + ": " + line);
            }
            f.directory = parts[3];
            f.display_name = parts[4];
            f.item_prefix = parts.size() == 6 ? parts[5] : f.server_id;
            folders_.push_back(f);
        }
    } else {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory() && !name.empty() && name[0] != '.') {
                names.push_back(name);
            }
        }
        // Directory iteration has no fixed order. Sorting gives the same ids on each start as long
        // as the directories stay the same: Drafts and Inbox become 1 and 2. A new directory that
        // sorts earlier shifts the ids after it.
        std::sort(names.begin(), names.end());
        int id = 1;
        for (const auto& name : names) {
            store_folder f;
            f.server_id = std::to_string(id++);
            f.parent_id = "0";
            f.display_name = name;
            f.type = well_known_type(name);
            f.directory = name;
            f.item_prefix = f.server_id;
            folders_.push_back(f);
        }
    }
}

// Returns a copy, so the caller can walk through the folders without the lock while others change
// them.
std::vector<store_folder> mail_store::folders() const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    return folders_;
}

std::optional<store_folder> mail_store::find_folder(const std::string& collection_id) const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    for (const auto& f : folders_) {
        if (f.server_id == collection_id) {
            return f;
        }
    }
    return std::nullopt;
}

namespace {

// A directory name for a new folder: its name made safe, and unused in `root`.
std::string new_directory_name(const fs::path& root, const std::string& display_name,
                               const std::string& server_id) {
    auto safe = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            const unsigned char u = static_cast<unsigned char>(c);
            // Bytes from 0x80 up pass unchanged, so UTF-8 names survive; "a/b" becomes "a_b".
            out += (u < 0x20 || u == 0x7F || c == '/' || c == '\\') ? '_' : c;
        }
        // Names with a leading dot are skipped when directories are listed, and ".." would lead
        // out of the root.
        if (!out.empty() && out[0] == '.') {
            out[0] = '_';
        }
        return out.empty() ? std::string("folder") : out;
    };
    std::error_code ec;
    std::string name = safe(display_name);
    if (fs::exists(root / name, ec)) {
        name += " (" + safe(server_id) + ")";
    }
    // For the name "Work" and id 7 the candidates are "Work", "Work (7)", "Work (7 2)", "Work (7
    // 3)" and so on.
    for (int n = 2; fs::exists(root / name, ec); ++n) {
        name = safe(display_name) + " (" + safe(server_id) + " " + std::to_string(n) + ")";
    }
    return name;
}

// A name the manifest can hold: not empty, no tab or line break.
bool manifest_name_ok(const std::string& name) {
    // A tab would shift the fields that split_tabs() finds, and a line break would begin a new
    // entry.
    return !name.empty() && name.find_first_of("\t\r\n") == std::string::npos;
}

// The folder and every folder below it.
std::vector<std::string> subtree(const std::vector<store_folder>& folders, const std::string& id) {
    std::vector<std::string> ids = {id};
    // The list grows while it is walked, so children found here are searched for children in turn.
    // An index is used because push_back() may move the elements. The starting id always comes
    // first.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (const auto& f : folders) {
            if (f.parent_id == ids[i]) {
                ids.push_back(f.server_id);
            }
        }
    }
    return ids;
}

} // namespace

// All arguments are checked before the disk or the table is touched. Bad arguments throw
// std::invalid_argument; a missing root or a failure on disk throws std::runtime_error.
void mail_store::add_folder(const std::string& server_id, const std::string& parent_id,
                            const std::string& display_name, int type) {
    if (root_.empty()) {
        throw std::runtime_error("The account has no mail directory");
    }
    {
        std::lock_guard<std::mutex> lock(folders_mutex_);
        const auto known = [this](const std::string& id) {
            return std::any_of(folders_.begin(), folders_.end(),
                               [&id](const store_folder& f) { return f.server_id == id; });
        };
        // Message ids start with the item prefix: a folder whose messages kept the ids of an
        // earlier one holds that id too.
        const bool prefix_in_use =
            std::any_of(folders_.begin(), folders_.end(),
                        [&server_id](const store_folder& f) { return f.item_prefix == server_id; });
        // "0" is refused as an id because it stands for the top level in parent ids.
        if (server_id.empty() || server_id == "0" || known(server_id) || prefix_in_use) {
            throw std::invalid_argument("Folder id in use: " + server_id);
        }
        if (parent_id != "0" && !known(parent_id)) {
            throw std::invalid_argument("No such parent folder: " + parent_id);
        }
        if (!manifest_name_ok(display_name)) {
            throw std::invalid_argument("Not a folder name for the manifest: " + display_name);
        }
        store_folder f;
        f.server_id = server_id;
        f.parent_id = parent_id;
        f.display_name = display_name;
        f.type = type;
        f.item_prefix = server_id;
        f.directory = new_directory_name(root_, display_name, server_id);
        std::error_code ec;
        // create_directory() returns false without an error when the directory is already there,
        // so both results are tested; a new folder must not take over existing files.
        if (!fs::create_directory(root_ / f.directory, ec) || ec) {
            throw std::runtime_error("Cannot create " + (root_ / f.directory).string());
        }
        folders_.push_back(f);
        // The id names a live folder again, so retired() must no longer report it.
        retired_.erase(server_id);
        write_manifest();
    }
    // A folder id used before may have left a listing behind.
    forget_contents(server_id, server_id);
}

// Changes only the display name and the parent. The directory, the folder id and the item prefix
// stay, so cached listings and message ids remain valid. An empty new_parent leaves the folder
// where it is, and "0" moves it to the top level.
void mail_store::rename_folder(const std::string& server_id, const std::string& new_name,
                               const std::string& new_parent) {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    const auto it = std::find_if(folders_.begin(), folders_.end(),
                                 [&](const store_folder& f) { return f.server_id == server_id; });
    if (it == folders_.end()) {
        throw std::invalid_argument("No such folder: " + server_id);
    }
    if (!manifest_name_ok(new_name)) {
        throw std::invalid_argument("Not a folder name for the manifest: " + new_name);
    }
    if (!new_parent.empty() && new_parent != "0") {
        // The subtree includes the folder itself. Moving a folder into it would form a cycle,
        // which subtree() would follow without end.
        const std::vector<std::string> below = subtree(folders_, server_id);
        const bool exists =
            std::any_of(folders_.begin(), folders_.end(),
                        [&](const store_folder& f) { return f.server_id == new_parent; });
        if (!exists || std::find(below.begin(), below.end(), new_parent) != below.end()) {
            throw std::invalid_argument("Cannot move folder " + server_id + " to " + new_parent);
        }
    }
    it->display_name = new_name;
    if (!new_parent.empty() && new_parent != it->parent_id) {
        it->parent_id = new_parent;
        // Parents stay before their subfolders: a moved folder and its subtree go to the end.
        const std::vector<std::string> moved = subtree(folders_, server_id);
        // The order within both groups is kept: with A, B and C, where C is below A, moving A
        // under B gives B, A, C. Afterwards the iterator no longer refers to the renamed folder.
        std::stable_partition(folders_.begin(), folders_.end(), [&moved](const store_folder& f) {
            return std::find(moved.begin(), moved.end(), f.server_id) == moved.end();
        });
    }
    write_manifest();
}

// Removes the folder and its subfolders from the table and the manifest, but leaves their
// directories and files on disk. The manifest written here keeps them from being picked up again
// at the next start.
void mail_store::delete_folder(const std::string& server_id) {
    std::vector<std::string> gone;
    std::map<std::string, std::string> prefixes;
    {
        std::lock_guard<std::mutex> lock(folders_mutex_);
        if (std::none_of(folders_.begin(), folders_.end(),
                         [&](const store_folder& f) { return f.server_id == server_id; })) {
            throw std::invalid_argument("No such folder: " + server_id);
        }
        gone = subtree(folders_, server_id);
        // The prefixes are saved before the entries are erased, since forget_contents() needs them
        // to find the cached messages.
        for (const auto& f : folders_) {
            prefixes[f.server_id] = f.item_prefix;
        }
        folders_.erase(std::remove_if(folders_.begin(), folders_.end(),
                                      [&gone](const store_folder& f) {
                                          return std::find(gone.begin(), gone.end(), f.server_id) !=
                                                 gone.end();
                                      }),
                       folders_.end());
        write_manifest();
    }
    for (const auto& id : gone) {
        forget_contents(id, prefixes[id]);
    }
}

// Gives each folder a new id and returns the map from old to new ids. The new id is the folder's
// first known id with the generation added: 5 becomes 5-1, and the next call makes it 5-2, not
// 5-1-2. With keep_item_ids the prefixes stay, so message ids survive the change.
std::map<std::string, std::string> mail_store::renew_ids(bool keep_item_ids) {
    if (root_.empty()) {
        return {};
    }
    std::lock_guard<std::mutex> lock(folders_mutex_);
    ++generation_;
    // A new id must match no current or retired folder id and no item prefix, or old ids could
    // seem to mean another folder. If 5-1 is taken, 5-1.2 is tried next.
    std::set<std::string> used(retired_.begin(), retired_.end());
    for (const auto& f : folders_) {
        used.insert(f.server_id);
        used.insert(f.item_prefix);
    }
    std::map<std::string, std::string> renewed;
    std::map<std::string, std::string> first_ids;
    for (const auto& f : folders_) {
        const auto earlier = first_ids_.find(f.server_id);
        const std::string first = earlier == first_ids_.end() ? f.server_id : earlier->second;
        const std::string stem = first + "-" + std::to_string(generation_);
        std::string id = stem;
        for (int n = 2; used.count(id) != 0; ++n) {
            id = stem + "." + std::to_string(n);
        }
        used.insert(id);
        renewed[f.server_id] = id;
        first_ids[id] = first;
    }
    // A second pass, because the parent ids can be translated only from the complete map. The top
    // level "0" is not in it and stays as it is.
    for (auto& f : folders_) {
        retired_.insert(f.server_id);
        f.server_id = renewed[f.server_id];
        const auto parent = renewed.find(f.parent_id);
        if (parent != renewed.end()) {
            f.parent_id = parent->second;
        }
        if (!keep_item_ids) {
            f.item_prefix = f.server_id;
        }
    }
    // Replaced as a whole, so it holds entries just for the ids now in use.
    first_ids_ = std::move(first_ids);
    write_manifest();
    // Listings are kept by folder id and messages by their ids, which may all have changed.
    std::lock_guard<std::mutex> contents(mutex_);
    listings_.clear();
    messages_.clear();
    return renewed;
}

// True for ids that renew_ids() replaced, which lets a caller tell an outdated id from an unknown
// one. Deleted folders are not added to this set.
bool mail_store::retired(const std::string& collection_id) const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    return retired_.count(collection_id) != 0;
}

// The caller must hold folders_mutex_. The text goes to a temporary file in the same directory,
// which then replaces the manifest by a rename, so a reader finds either the old or the new
// manifest and not a partly written one.
void mail_store::write_manifest() {
    std::ostringstream text;
    text << "# server-id\tparent-id\ttype\tdirectory\tdisplay name\t(item prefix, if not the id)\n";
    for (const auto& f : folders_) {
        text << f.server_id << "\t" << f.parent_id << "\t" << f.type << "\t" << f.directory << "\t"
             << f.display_name;
        if (f.item_prefix != f.server_id) {
            text << "\t" << f.item_prefix;
        }
        text << "\n";
    }
    const fs::path manifest = root_ / manifest_name();
    const fs::path temporary = root_ / (std::string(".") + manifest_name() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text.str();
        // Flushing here reveals a failed write, such as a full disk, while the old manifest is
        // still in place.
        if (!out.flush()) {
            throw std::runtime_error("Cannot write " + temporary.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, manifest, ec);
    if (ec) {
        throw std::runtime_error("Cannot write " + manifest.string());
    }
}

// Takes mutex_ itself, so the caller must not hold it.
void mail_store::forget_contents(const std::string& collection_id, const std::string& item_prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    listings_.erase(collection_id);
    // The colon keeps prefix 1 from matching the messages of prefix 10. The map is sorted, so the
    // matching ids lie next to each other and the loop can stop at the first other one.
    const std::string prefix = item_prefix + ":";
    for (auto it = messages_.lower_bound(prefix);
         it != messages_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        it = messages_.erase(it);
    }
}

// Returns the ids sorted by file name; an unknown folder or an unreadable directory gives an empty
// list, not null. A published list is never altered but replaced by another, so callers may keep
// theirs.
std::shared_ptr<const std::vector<std::string>>
mail_store::message_ids(const std::string& collection_id) {
    const std::optional<store_folder> folder = find_folder(collection_id);
    if (!folder) {
        return std::make_shared<const std::vector<std::string>>();
    }
    const fs::path dir = root_ / folder->directory;
    std::error_code ec;
    // Read before the directory is listed: a file added during the listing leaves an older time
    // stamp in the cache, and the next call lists again.
    const fs::file_time_type mtime = fs::last_write_time(dir, ec);
    if (ec) {
        return std::make_shared<const std::vector<std::string>>();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listing& l = listings_[collection_id];
        // File time stamps come from a coarse clock: a file added within the same tick as the
        // last listing leaves the time stamp as it was. A directory changed within the last
        // second is therefore listed again on every call.
        const bool recent = fs::file_time_type::clock::now() - mtime < std::chrono::seconds(1);
        if (l.valid && l.mtime == mtime && !recent) {
            return l.ids;
        }
    }
    // The listing runs without the lock, so slow disk access does not hold up other callers. Two
    // threads may list the same folder at once, which costs time but does no damage.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Names with a leading dot include the temporary files that add_message() writes.
        if (!name.empty() && name[0] != '.' && entry.is_regular_file()) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    auto ids = std::make_shared<std::vector<std::string>>();
    ids->reserve(names.size());
    for (const auto& name : names) {
        ids->push_back(folder->item_prefix + ":" + name);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up anew, because the entry may have been erased while the lock was released.
    listing& l = listings_[collection_id];
    l.mtime = mtime;
    l.valid = true;
    // The same ids keep the same list: sync states go on from their place in it.
    if (!l.ids || *l.ids != *ids) {
        l.ids = std::move(ids);
    }
    return l.ids;
}

// A cached message is returned without another look at its file. Otherwise the file is read and
// summarized without the lock. Returns null when no folder matches the id, the file name is not
// acceptable or the file cannot be read.
std::shared_ptr<const store_message> mail_store::message(const std::string& server_id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = messages_.find(server_id);
        if (it != messages_.end()) {
            return it->second;
        }
    }
    const std::optional<store_folder> folder = folder_of_item(server_id);
    if (!folder) {
        return nullptr;
    }
    const std::string file_name = server_id.substr(folder->item_prefix.size() + 1);
    // The name comes out of the id, so a slash or a leading dot, as in "..", is refused to keep
    // the lookup within the folder's directory.
    if (file_name.empty() || file_name[0] == '.' || file_name.find('/') != std::string::npos) {
        return nullptr;
    }
    auto m = std::make_shared<store_message>();
    if (!read_file(root_ / folder->directory / file_name, m->mime)) {
        return nullptr;
    }
    m->server_id = server_id;
    m->file_name = file_name;
    m->summary = summarize_message(m->mime);
    if (m->summary.date_received.empty()) {
        std::error_code ec;
        const auto mtime = fs::last_write_time(root_ / folder->directory / file_name, ec);
        // The file clock and the system clock may count from different starting points, so the
        // file's age is carried over instead: a file changed 60 seconds ago gets the present
        // system time less 60 seconds. If the time cannot be read, 0 is used below.
        const auto sys = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             mtime - fs::file_time_type::clock::now());
        m->summary.date_received = utc_timestamp(
            ec ? 0
               : std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // If another thread loaded the same message meanwhile, its object is kept and this one
    // dropped, so both callers share one.
    auto& slot = messages_[server_id];
    if (!slot) {
        slot = std::move(m);
    }
    return slot;
}

// Fills both caches ahead of the first request and returns how many messages could be loaded;
// files that cannot be read are not counted.
std::size_t mail_store::preload() {
    std::size_t count = 0;
    for (const auto& folder : folders()) {
        if (pim_class_of_type(folder.type)) {
            continue; // items, not messages: read by the pim responder as they are asked for
        }
        for (const auto& id : *message_ids(folder.server_id)) {
            count += message(id) ? 1 : 0;
        }
    }
    return count;
}

// Returns the id under which message() finds the new file. The text is written under a name with a
// leading dot and then renamed, so message_ids() cannot list a half-written message. An existing
// file of that name is replaced.
std::string mail_store::add_message(const std::string& collection_id, const std::string& file_name,
                                    const std::string& mime_text) {
    const std::optional<store_folder> folder = find_folder(collection_id);
    if (!folder) {
        throw std::runtime_error("No such folder: " + collection_id);
    }
    if (file_name.empty() || file_name[0] == '.' || file_name.find('/') != std::string::npos) {
        throw std::runtime_error("Bad message file name: " + file_name);
    }
    const fs::path dir = root_ / folder->directory;
    const fs::path temporary = dir / ("." + file_name + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(mime_text.data(), static_cast<std::streamsize>(mime_text.size()));
        if (!out.flush()) {
            throw std::runtime_error("Cannot write " + temporary.string());
        }
    }
    std::error_code ec;
    fs::rename(temporary, dir / file_name, ec);
    if (ec) {
        throw std::runtime_error("Cannot write " + (dir / file_name).string());
    }
    {
        // Make sure the next listing sees the new file even if the directory's time stamp
        // did not move.
        std::lock_guard<std::mutex> lock(mutex_);
        listings_[collection_id].valid = false;
    }
    return folder->item_prefix + ":" + file_name;
}

// Prefixes may contain colons themselves, so the longest match wins: with prefixes "a" and "a:b",
// the id "a:b:c" belongs to the second and its file name is "c". The size test comes first so that
// the character after the prefix can be read.
std::optional<store_folder> mail_store::folder_of_item(const std::string& server_id) const {
    std::lock_guard<std::mutex> lock(folders_mutex_);
    const store_folder* best = nullptr;
    for (const auto& f : folders_) {
        const std::size_t n = f.item_prefix.size();
        if (server_id.size() > n && server_id[n] == ':' &&
            server_id.compare(0, n, f.item_prefix) == 0 &&
            (best == nullptr || n > best->item_prefix.size())) {
            best = &f;
        }
    }
    return best ? std::optional<store_folder>(*best) : std::nullopt;
}

} // namespace localserver
