// SPDX-License-Identifier: GPL-3.0-or-later
// Sync and GetItemEstimate for folders of contacts, calendar items and tasks.

#include "localserver/pim_responder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>

namespace localserver {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;
using namespace wbxml;

namespace {

// Applies when neither the collection nor the request gives a usable WindowSize.
const int default_window = 100;
const int max_window = 512;

const int status_success = 1;
// Sent together with key "0". In ActiveSync, Status 3 tells the client that its key is unknown and
// that it must sync the folder again from the start.
const int sync_invalid_key = 3;

// AirSync tokens only these answers use.
const std::uint8_t airsync_change = 0x08;
const std::uint8_t airsync_delete = 0x09;

// The collection's own WindowSize wins over the one of the whole request, and text that is not a
// number counts as absent. The result lies between 1 and 512: a request for 0 gets 100, one for
// 1000 gets 512. A page can therefore take at least one change.
int window_of(const pt::ptree& collection, const pt::ptree& sync) {
    int window = collection.get<int>("WindowSize", sync.get<int>("WindowSize", default_window));
    if (window <= 0) {
        window = default_window;
    }
    return std::min(window, max_window);
}

// The BodyPreference of the collection's Options (the first one when there are several; a
// request asks for plain text, Type 1). Without one, bodies go out whole.
pim_body_limit body_limit(const pt::ptree& collection) {
    pim_body_limit limit;
    const auto options = collection.get_child_optional("Options");
    if (!options) {
        return limit;
    }
    for (const auto& child : *options) {
        if (child.first != "BodyPreference") {
            continue;
        }
        if (const auto size = child.second.get_optional<unsigned long long>("TruncationSize")) {
            limit.size = static_cast<std::size_t>(*size);
        }
        // Only the value 1 switches this on; a missing element counts as 0.
        limit.all_or_none = child.second.get<int>("AllOrNone", 0) == 1;
        break;
    }
    return limit;
}

// Opened in binary mode so that the bytes hashed for the version are those on disk. An empty file
// succeeds and gives an empty string.
bool read_whole_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return !in.bad();
}

// Changes whenever the file's bytes do.
std::string version_of(const std::string& bytes) {
    // Two 16-digit hex numbers, the dash and the final null take 34 characters. A file of 300
    // bytes gets a version ending in "-12c". std::hash need only agree with itself within one run
    // of the program, so a version must not be stored and compared with one from a later run.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%zx-%zx", std::hash<std::string>()(bytes), bytes.size());
    return buffer;
}

// Item files looked at on disk by every responder of the process.
std::atomic<std::uint64_t> files_examined{0};

} // namespace

pim_responder::pim_responder(mail_store& store, bool echo_sync_key_at_end)
    : store_(store), echo_sync_key_at_end_(echo_sync_key_at_end) {
    // Keys of an earlier server run must not be mistaken for keys of this one.
    std::random_device rd;
    char buffer[16];
    // The leading letter also keeps a generated key from ever equaling "0", the key with which a
    // client starts over.
    std::snprintf(buffer, sizeof buffer, "p%08x", static_cast<unsigned>(rd()));
    tag_ = buffer;
}

// Empty both for an unknown folder and for one whose type has no class here.
std::optional<pim_class> pim_responder::class_of(const std::string& collection_id) const {
    const std::optional<store_folder> folder = store_.find_folder(collection_id);
    return folder ? pim_class_of_type(folder->type) : std::nullopt;
}

// One counter serves every device and folder, so a key given to one collection is not given to
// another. answer_sync calls this with serial_ held.
std::string pim_responder::new_key() {
    return tag_ + "-" + std::to_string(++counter_);
}

std::uint64_t pim_responder::item_files_examined() {
    return files_examined.load();
}

// An id is the folder's prefix, one separator character and the file name. False means there is no
// item to tell: the id is refused, or the file is gone, unreadable or cannot be parsed. mutex_
// guards only the two maps and is not held while the file is read and parsed.
bool pim_responder::load_item(const store_folder& folder, pim_class kind, const std::string& id,
                              item_file& out) {
    if (id.size() <= folder.item_prefix.size() + 1) {
        return false;
    }
    const std::string file_name = id.substr(folder.item_prefix.size() + 1);
    // The length check above guarantees a first character. Refusing a slash and a leading dot, and
    // so "..", keeps the path directly inside the folder's directory.
    if (file_name[0] == '.' || file_name.find('/') != std::string::npos) {
        return false;
    }
    const fs::path path = store_.root() / folder.directory / file_name;
    ++files_examined;
    std::error_code ec;
    const fs::file_time_type mtime = fs::last_write_time(path, ec);
    // The size is asked for only when the time could be read, because a successful call would
    // clear ec and hide the first failure.
    const std::uintmax_t size = ec ? 0 : fs::file_size(path, ec);
    if (ec) {
        return false; // gone since the listing
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto cached = files_.find(path.string());
        // A file written within the last second may have changed without moving its time
        // stamp (the clock is coarse): it is read again.
        const bool recent = fs::file_time_type::clock::now() - mtime < std::chrono::seconds(1);
        if (cached != files_.end() && cached->second.data && cached->second.mtime == mtime &&
            cached->second.size == size && !recent) {
            out = cached->second;
            return true;
        }
    }
    std::string bytes;
    if (!read_whole_file(path, bytes)) {
        return false;
    }
    item_file f;
    // Time and size were taken before the bytes were read. If the file is written in between, the
    // entry carries the old stamp and the next look reads the file again.
    f.mtime = mtime;
    f.size = size;
    f.version = version_of(bytes);
    std::string problem;
    try {
        auto data = std::make_shared<pt::ptree>(read_item_file(bytes));
        // A trial run into a writer that is thrown away. It finds the elements that have no place
        // in this class, and makes an item that cannot be written fail here, before any answer has
        // been started.
        wbxml_writer scratch;
        const std::vector<std::string> unplaced = write_application_data(scratch, kind, *data);
        if (!unplaced.empty()) {
            problem = "elements left out: ";
            for (const auto& p : unplaced) {
                problem += (&p == &unplaced.front() ? "" : ", ") + p;
            }
        }
        f.data = std::move(data);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates an empty entry for a new path. A version is never empty, so the first
    // problem of a file is printed.
    if (!problem.empty() && reported_[path.string()] != f.version) {
        // The account's own file is at fault: said once per version of the file.
        reported_[path.string()] = f.version;
        std::cerr << "localserver: item file " << path.string() << ": " << problem << "\n";
    }
    // Only usable items enter the cache, so a broken file is read again at each look. To the
    // callers it is absent, and a device that already has the item is told to delete it.
    if (!f.data) {
        return false;
    }
    out = f;
    files_[path.string()] = std::move(f);
    return true;
}

// Ids that cannot be loaded are left out, and an unknown folder gives an empty listing. Both maps
// get the same ids, which changes_for relies on when it calls at().
pim_responder::listing pim_responder::list_items(const std::string& collection_id,
                                                 const std::vector<std::string>& ids) {
    listing now;
    const std::optional<store_folder> folder = store_.find_folder(collection_id);
    const std::optional<pim_class> kind =
        folder ? pim_class_of_type(folder->type) : std::optional<pim_class>();
    if (!kind) {
        return now;
    }
    for (const std::string& id : ids) {
        item_file f;
        if (load_item(*folder, *kind, id, f)) {
            now.versions.emplace_hint(now.versions.end(), id, f.version);
            now.data.emplace_hint(now.data.end(), id, f.data);
        }
    }
    return now;
}

// Removals come first, then additions and changes. If the device was told a, b and c, and the
// folder now holds b unchanged, c with another version and a new d, the result is remove a, change
// c, add d.
std::vector<pim_responder::change>
pim_responder::changes_for(const std::map<std::string, std::string>& told, const listing& now) {
    std::vector<change> out;
    for (const auto& item : told) {
        if (now.versions.count(item.first) == 0) {
            out.push_back(change{command::remove, item.first, std::string(), nullptr});
        }
    }
    for (const auto& item : now.versions) {
        const auto known = told.find(item.first);
        if (known == told.end()) {
            out.push_back(change{command::add, item.first, item.second, now.data.at(item.first)});
        } else if (known->second != item.second) {
            out.push_back(
                change{command::change, item.first, item.second, now.data.at(item.first)});
        }
    }
    return out;
}

// Each pair of device and folder has a state that accepts two keys: the current one and the one
// before it. If K1 was answered with K2, a request with K2 confirms that page, while K1 again
// takes the page back and tells its changes under a new key. False means that nothing was written
// to w.
bool pim_responder::answer_sync(wbxml_writer& w, const std::string& device, pim_class kind,
                                const pt::ptree& collection, const pt::ptree& sync) {
    const std::string key = collection.get<std::string>("SyncKey", std::string());
    const std::string id = collection.get<std::string>("CollectionId", std::string());
    // A client speaking 12.1 names the class; the answer names it back.
    const bool class_named = collection.get_child_optional("Class").has_value();

    // Leaves the Collection element open; every path that calls this must end it.
    auto open_collection = [&](const std::string& answer_key, int status) {
        w.start(airsync, airsync_tag::collection);
        if (class_named) {
            w.element(airsync, airsync_tag::class_, pim_class_name(kind));
        }
        w.element(airsync, airsync_tag::sync_key, answer_key);
        w.element(airsync, airsync_tag::collection_id, id);
        w.element(airsync, airsync_tag::status, status);
    };

    // Held for the whole answer, so that the items told, the undo list and the keys change
    // together. load_item takes mutex_ inside it; the two must not be locked in the opposite
    // order.
    std::lock_guard<std::mutex> serial(serial_);
    if (key == "0") {
        collection_state& s = collections_[std::make_pair(device, id)];
        // Starting over forgets what was told and makes older keys invalid. This answer carries
        // only the new key; the items follow when the client sends that key.
        s = collection_state();
        s.key = new_key();
        open_collection(s.key, status_success);
        w.end();
        return true;
    }

    const std::size_t window = static_cast<std::size_t>(window_of(collection, sync));
    std::vector<change> page;
    bool more = false;
    std::string next_key;
    const auto it = collections_.find(std::make_pair(device, id));
    bool known = it != collections_.end() && !key.empty();
    if (known) {
        collection_state& s = it->second;
        if (!s.previous_key.empty() && key == s.previous_key) {
            // The client did not get our last answer: it is told those changes again.
            for (auto u = s.undo.rbegin(); u != s.undo.rend(); ++u) {
                if (u->second) {
                    s.told[u->first] = *u->second;
                } else {
                    s.told.erase(u->first);
                }
            }
            s.undo.clear();
            // The plan was computed from the told items just taken back. Dropping it forces a full
            // comparison below.
            s.plan.clear();
            s.plan_done = 0;
            s.plan_ids.reset();
            s.key = s.previous_key;
            s.previous_key.clear();
        } else if (key != s.key) {
            known = false;
        }
    }
    if (known) {
        collection_state& s = it->second;
        std::vector<std::pair<std::string, std::optional<std::string>>> undo;
        // Notes what the device had before overwriting it; an empty optional means it did not have
        // the item. Every change put on the page must pass through here, or a repeated key could
        // not take it back.
        auto tell = [&](change c) {
            const auto told = s.told.find(c.server_id);
            undo.emplace_back(c.server_id, told == s.told.end()
                                               ? std::optional<std::string>()
                                               : std::optional<std::string>(told->second));
            if (c.what == command::remove) {
                s.told.erase(c.server_id);
            } else {
                s.told[c.server_id] = c.version;
            }
            page.push_back(std::move(c));
        };

        const std::shared_ptr<const std::vector<std::string>> ids = store_.message_ids(id);
        const std::optional<store_folder> folder = store_.find_folder(id);
        // Between the first page and the last the folder is not read whole: each planned item
        // is read again as it is told, and told as it is now.
        if (folder && s.plan_ids == ids && s.plan.size() - s.plan_done > window) {
            while (page.size() < window && s.plan_done < s.plan.size()) {
                change c = s.plan[s.plan_done++];
                item_file f;
                const bool present = load_item(*folder, kind, c.server_id, f);
                const auto told = s.told.find(c.server_id);
                // The planned command may be out of date, so it is chosen anew. An item planned as
                // an addition but deleted before it was told is skipped; one the device already
                // has becomes a removal. Skipped items take no room on the page.
                if (!present) {
                    if (told == s.told.end()) {
                        continue;
                    }
                    c = change{command::remove, c.server_id, std::string(), nullptr};
                } else if (told == s.told.end()) {
                    c = change{command::add, c.server_id, f.version, f.data};
                } else if (told->second != f.version) {
                    c = change{command::change, c.server_id, f.version, f.data};
                } else {
                    continue;
                }
                tell(std::move(c));
            }
            more = s.plan_done < s.plan.size();
        }
        // Also reached when skipped items used up the plan before the page was full. The
        // comparison starts from s.told, which already includes this page's changes, so they are
        // not repeated and only the remaining room is filled.
        if (!more) {
            // The first page of a run, the last one, or the folder's files changed: the whole
            // folder is read and compared with what the device was told.
            s.plan = changes_for(s.told, list_items(id, *ids));
            s.plan_done = 0;
            s.plan_ids = ids;
            while (page.size() < window && s.plan_done < s.plan.size()) {
                tell(s.plan[s.plan_done++]);
            }
            more = s.plan_done < s.plan.size();
        }
        // An empty page leaves the key, the previous key and the undo list alone, so the last page
        // with changes can still be asked for again. A new page replaces the undo list, which is
        // why only one step back is possible.
        if (!page.empty()) {
            s.undo = std::move(undo);
            s.previous_key = s.key;
            s.key = new_key();
        }
        next_key = s.key;
    }
    // Still empty only if the device has no state for this folder or sent a key that is neither
    // the current nor the previous one.
    if (next_key.empty()) {
        open_collection("0", sync_invalid_key);
        w.end();
        return true;
    }
    if (page.empty()) {
        if (!echo_sync_key_at_end_ && next_key == key) {
            return false;
        }
        open_collection(next_key, status_success);
        w.end();
        return true;
    }

    const pim_body_limit body = body_limit(collection);
    open_collection(next_key, status_success);
    if (more) {
        w.empty(airsync, airsync_tag::more_available);
    }
    w.start(airsync, airsync_tag::commands);
    for (const change& c : page) {
        std::uint8_t tag = airsync_tag::add;
        if (c.what != command::add) {
            tag = c.what == command::change ? airsync_change : airsync_delete;
        }
        w.start(airsync, tag);
        w.element(airsync, airsync_tag::server_id, c.server_id);
        // A removal carries no data pointer, so c.data must not be followed for it.
        if (c.what != command::remove) {
            write_application_data(w, kind, *c.data, body);
        }
        w.end();
    }
    w.end(); // Commands
    w.end(); // Collection
    return true;
}

// Counts what a sync with this key would have to tell, without changing any state and without the
// window limit. False means the key is not known, which includes "0", since no state ever holds
// that key.
bool pim_responder::pending(const std::string& device, const std::string& collection_id,
                            const std::string& key, std::size_t& count) {
    count = 0;
    std::lock_guard<std::mutex> serial(serial_);
    const auto it = collections_.find(std::make_pair(device, collection_id));
    if (it == collections_.end() || key.empty()) {
        return false;
    }
    const collection_state& s = it->second;
    const bool previous = !s.previous_key.empty() && key == s.previous_key;
    if (!previous && key != s.key) {
        return false;
    }
    const listing now = list_items(collection_id, *store_.message_ids(collection_id));
    if (!previous) {
        count = changes_for(s.told, now).size();
        return true;
    }
    // Works on a copy, since only a real sync may take the last page back. If 100 additions were
    // told and 150 remain, the current key counts 150 and the previous key 250.
    std::map<std::string, std::string> told_before = s.told;
    for (auto u = s.undo.rbegin(); u != s.undo.rend(); ++u) {
        if (u->second) {
            told_before[u->first] = *u->second;
        } else {
            told_before.erase(u->first);
        }
    }
    count = changes_for(told_before, now).size();
    return true;
}

// An empty device name clears every device. A later sync with an old key is answered with
// sync_invalid_key.
void pim_responder::forget(const std::string& device) {
    std::lock_guard<std::mutex> serial(serial_);
    for (auto it = collections_.begin(); it != collections_.end();) {
        if (device.empty() || it->first.first == device) {
            it = collections_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace localserver
