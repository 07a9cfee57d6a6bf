// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/sync_state.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace localserver {

namespace {

// Version 1 kept one FolderSync key per device and no folder lists; it is still read.
const char state_header[] = "quillmere-localserver-state 2";
// load() accepts this header too, but save() writes the version 2 header, so an old file is
// converted by the first save.
const char state_header_v1[] = "quillmere-localserver-state 1";

// One field of a state line: no blanks or line breaks inside, "-" for the empty text.
std::string field(const std::string& value) {
    // load() splits lines at blanks, so an empty field would vanish and the fields after it would
    // move one place forward.
    if (value.empty()) {
        return "-";
    }
    std::string out;
    for (char c : value) {
        // The percent sign is escaped because it starts an escape, and the hyphen so that a value
        // of "-" is not read back as empty. For example "a b-c" becomes "a%20b%2Dc".
        if (c == '%' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses field(). A percent sign without two characters after it is copied as it is; one
// followed by something other than hexadecimal digits makes std::stoi throw, which load() reports
// as an unreadable file.
std::string unfield(const std::string& text) {
    if (text == "-") {
        return std::string();
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// Matches folders by server id, using an index that points into `before`. With folders 1 and 2
// before, and a renamed 2 and a new 3 now, 3 is added, 2 is updated and 1 is deleted. Additions
// and updates keep the order of `now`, deletions that of `before`.
folder_changes compare_folders(const folder_snapshot& before, const folder_snapshot& now) {
    std::map<std::string, const folder_entry*> old;
    for (const auto& f : before) {
        old[f.server_id] = &f;
    }
    std::map<std::string, bool> kept;
    folder_changes changes;
    for (const auto& f : now) {
        const auto it = old.find(f.server_id);
        if (it == old.end()) {
            changes.added.push_back(f);
        } else {
            kept[f.server_id] = true;
            if (*it->second != f) {
                changes.updated.push_back(f);
            }
        }
    }
    for (const auto& f : before) {
        if (kept.count(f.server_id) == 0) {
            changes.deleted.push_back(f.server_id);
        }
    }
    return changes;
}

sync_state::sync_state(const std::string& state_file) : state_file_(state_file) {
    // Keys of an earlier server run must not be mistaken for keys of this one.
    std::random_device rd;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(rd()));
    tag_ = buffer;
    // A file that does not exist yet is no error; the first save creates it. Loading comes after
    // the random tag is set, because the tag in the file replaces it.
    if (!state_file_.empty() && std::filesystem::exists(state_file_)) {
        load();
    }
}

// The order of lines matters: an entry belongs to the last hierarchy line, and fresh, delivered
// and last belong to the last collection line. One of these without its parent line, or a line of
// unknown kind, makes the whole file unreadable.
void sync_state::load() {
    std::ifstream in(state_file_, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || (line != state_header && line != state_header_v1)) {
        throw std::runtime_error("Not a sync state file: " + state_file_);
    }
    collection_state* current = nullptr;
    std::vector<folder_key>* keys = nullptr;
    try {
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, a, b, c, d;
            words >> kind >> a >> b >> c >> d;
            if (kind == "tag") {
                tag_ = unfield(a);
            } else if (kind == "counter") {
                // The tag and the counter are restored together, so new keys continue the old
                // series without repeating one.
                counter_ = std::stoull(a);
            } else if (kind == "folder") {
                // A key of a version 1 file: it stands for the list as it is.
                folder_keys_[unfield(a)] = {folder_key{unfield(b), std::nullopt}};
            } else if (kind == "hierarchy") {
                keys = &folder_keys_[unfield(a)];
                keys->push_back(folder_key{unfield(b), folder_snapshot()});
            } else if (kind == "entry" && keys != nullptr) {
                keys->back().folders->push_back(
                    folder_entry{unfield(a), unfield(b), unfield(d), std::stoi(c)});
            } else if (kind == "collection") {
                // The places reached in the id lists are not in the file. After a load they are
                // default ones, and the delivered ids are what keeps known items off the next
                // page.
                current = &collections_[std::make_pair(unfield(a), unfield(b))];
                current->key = unfield(c);
                current->previous_key = unfield(d);
            } else if (kind == "fresh" && current != nullptr) {
                current->fresh = true;
            } else if (kind == "delivered" && current != nullptr) {
                current->delivered.insert(unfield(a));
            } else if (kind == "last" && current != nullptr) {
                current->last_page.push_back(unfield(a));
            } else {
                throw std::runtime_error("bad line");
            }
        }
    } catch (const std::exception&) {
        throw std::runtime_error("Unreadable sync state file: " + state_file_);
    }
}

// Writes the whole state anew. It takes no lock, so the caller must hold mutex_.
void sync_state::save() {
    if (state_file_.empty()) {
        return;
    }
    std::ostringstream out;
    out << state_header << "\n";
    out << "tag " << field(tag_) << "\n";
    out << "counter " << counter_ << "\n";
    for (const auto& device : folder_keys_) {
        for (const auto& k : device.second) {
            if (!k.folders) {
                out << "folder " << field(device.first) << " " << field(k.key) << "\n";
                continue;
            }
            out << "hierarchy " << field(device.first) << " " << field(k.key) << "\n";
            for (const auto& f : *k.folders) {
                out << "entry " << field(f.server_id) << " " << field(f.parent_id) << " " << f.type
                    << " " << field(f.display_name) << "\n";
            }
        }
    }
    for (const auto& c : collections_) {
        out << "collection " << field(c.first.first) << " " << field(c.first.second) << " "
            << field(c.second.key) << " " << field(c.second.previous_key) << "\n";
        if (c.second.fresh) {
            out << "fresh\n";
        }
        for (const auto& id : c.second.delivered) {
            out << "delivered " << field(id) << "\n";
        }
        for (const auto& id : c.second.last_page) {
            out << "last " << field(id) << "\n";
        }
    }
    // Writing to a second file and renaming it keeps a half-written state from replacing the good
    // one. The inner block closes the stream before the rename.
    const std::string temporary = state_file_ + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            return; // the state stays in memory; the next change tries again
        }
    }
    // A failed rename raises nothing: the state in memory stays valid and the next save writes all
    // of it again.
    std::error_code ec;
    std::filesystem::rename(temporary, state_file_, ec);
}

// Needs mutex_ held. The first key with tag 0000abcd is "0000abcd-1"; the hyphen also keeps a key
// from ever equaling "0", which folder_sync() takes as a fresh start.
std::string sync_state::new_key() {
    return tag_ + "-" + std::to_string(++counter_);
}

// Each key is stored with the folder list it stands for, and several are kept per device. A client
// that missed the answer carrying the second key can therefore send the first again and get the
// changes since the first list.
folder_sync_result sync_state::folder_sync(const std::string& device, const std::string& key,
                                           const folder_snapshot& now) {
    folder_sync_result result;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<folder_key>& keys = folder_keys_[device];
    // Starting over makes the device's earlier keys unknown and reports the whole list as added.
    if (key == "0") {
        keys.clear();
        result.changes.added = now;
    } else {
        const auto it = std::find_if(keys.begin(), keys.end(), [&key](const folder_key& k) {
            return !key.empty() && k.key == key;
        });
        if (it == keys.end()) {
            // The lookup by operator[] has just created an entry for an unknown device; it is
            // removed so that bad keys leave nothing behind.
            if (keys.empty()) {
                folder_keys_.erase(device);
            }
            return result;
        }
        if (!it->folders) {
            // A key from a state file without lists: from now on it stands for this list.
            it->folders = now;
            save();
        }
        result.changes = compare_folders(*it->folders, now);
        // Without changes the client keeps its key, and nothing needs saving.
        if (result.changes.empty()) {
            result.known = true;
            result.key = key;
            return result;
        }
    }
    result.known = true;
    result.key = new_key();
    keys.push_back(folder_key{result.key, now});
    // New keys are added at the back, so the oldest are dropped from the front.
    if (keys.size() > kept_folder_keys) {
        keys.erase(keys.begin(), keys.end() - kept_folder_keys);
    }
    save();
    return result;
}

// Replaces whatever was known of this collection on this device, so earlier keys are refused from
// now on and all items count as undelivered.
std::string sync_state::start(const std::string& device, const std::string& collection) {
    std::lock_guard<std::mutex> lock(mutex_);
    collection_state& s = collections_[std::make_pair(device, collection)];
    s = collection_state();
    s.key = new_key();
    s.fresh = empty_first_sync_;
    save();
    return s.key;
}

// Takes effect with later calls of start(); collections already started keep their setting.
void sync_state::set_empty_first_sync(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    empty_first_sync_ = on;
}

// Accepts the current key, or the previous one as a repeat. With the list a, b, c and a window of
// 2, key K1 gives a and b, more set, and K2; K2 gives c and K3. If K2 comes again, c is taken back
// and sent again with K4. False means that the key or the collection is unknown, and the page is
// then empty.
bool sync_state::next_page(const std::string& device, const std::string& collection,
                           const std::string& key, const id_list& ids, std::size_t window,
                           std::vector<std::string>& page, bool& more, std::string& next_key) {
    page.clear();
    more = false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = collections_.find(std::make_pair(device, collection));
    // previous_key is empty after start() and after a repeat, so an empty key would pass for it if
    // it were not refused here.
    if (it == collections_.end() || key.empty()) {
        return false;
    }
    collection_state& s = it->second;
    const bool rolled_back = key == s.previous_key;
    if (rolled_back) {
        // The client did not get our last answer: take the last page back and answer again,
        // from where that page started. The ids before that place are not on the page (a list
        // names each id once), so they stay delivered.
        for (const auto& id : s.last_page) {
            s.delivered.erase(id);
        }
        s.key = s.previous_key;
        s.previous_key.clear();
        s.last_page.clear();
        s.at = s.before_last_page;
        s.before_last_page = position();
    } else if (key != s.key) {
        return false;
    }
    if (s.fresh && !rolled_back) {
        // The first Sync after priming: nothing yet, but the key moves on.
        s.fresh = false;
        s.previous_key = s.key;
        s.last_page.clear();
        s.before_last_page = s.at;
        s.key = new_key();
        next_key = s.key;
        save();
        return true;
    }
    static const std::vector<std::string> no_ids;
    const std::vector<std::string>& list = ids ? *ids : no_ids;
    // Ids the device was told about may lie after the place too, when the list changed since
    // the device was last answered; those are skipped as before.
    const std::size_t from = s.at.in(ids);
    std::size_t i = from;
    for (; i < list.size(); ++i) {
        if (s.delivered.count(list[i]) != 0) {
            continue;
        }
        // Tested only for an id still to be delivered, so `more` stays false when a full page is
        // followed by nothing but delivered ids. A window of 0 gives an empty page with `more` set
        // if something is waiting.
        if (page.size() == window) {
            more = true;
            break;
        }
        page.push_back(list[i]);
    }
    // Every id before `i` has now been delivered, on this page or before it.
    s.at = position{ids, i};
    // An empty page keeps the key, and the previous key stays usable. After a repeat the state has
    // already been turned back, so that must be saved.
    if (page.empty()) {
        next_key = s.key;
        if (rolled_back) {
            save();
        }
        return true;
    }
    // The old place and the old key are kept before new ones replace them; together with last_page
    // they are what a repeat needs to undo this page.
    s.before_last_page = position{ids, from};
    s.previous_key = s.key;
    s.key = new_key();
    s.last_page = page;
    s.delivered.insert(page.begin(), page.end());
    next_key = s.key;
    save();
    return true;
}

// Counts what is still to be delivered without changing any state. After a page with a and b out
// of a, b, c, the new key counts 1 and the previous key counts 3.
bool sync_state::pending(const std::string& device, const std::string& collection,
                         const std::string& key, const id_list& ids, std::size_t& count) {
    count = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = collections_.find(std::make_pair(device, collection));
    if (it == collections_.end() || key.empty()) {
        return false;
    }
    const collection_state& s = it->second;
    const bool rolled_back = key == s.previous_key;
    if (!rolled_back && key != s.key) {
        return false;
    }
    // No list means nothing is waiting, but the key has been found valid.
    if (!ids) {
        return true;
    }
    // With the previous key the last page counts as not delivered, as next_page would treat it,
    // and counting starts where that page started.
    std::unordered_set<std::string> resent;
    if (rolled_back) {
        resent.insert(s.last_page.begin(), s.last_page.end());
    }
    const position& from = rolled_back ? s.before_last_page : s.at;
    for (std::size_t i = from.in(ids); i < ids->size(); ++i) {
        const std::string& id = (*ids)[i];
        if (s.delivered.count(id) == 0 || resent.count(id) != 0) {
            ++count;
        }
    }
    return true;
}

// Needs mutex_ held, and leaves saving to the caller.
void sync_state::erase_collections(const std::string& device) {
    for (auto it = collections_.begin(); it != collections_.end();) {
        if (it->first.first == device) {
            it = collections_.erase(it);
        } else {
            ++it;
        }
    }
}

void sync_state::forget_device(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_collections(device);
    folder_keys_.erase(device);
    save();
}

// Folder keys stay valid, so the device has to restart its collections but not its folder list.
void sync_state::forget_collections(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    erase_collections(device);
    save();
}

// The tag and the counter are left alone, so keys given out before are not issued a second time.
void sync_state::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    collections_.clear();
    folder_keys_.clear();
    save();
}

} // namespace localserver
