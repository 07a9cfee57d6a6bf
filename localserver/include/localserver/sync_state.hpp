// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_SYNC_STATE_HPP
#define LOCALSERVER_SYNC_STATE_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace localserver {

/// One folder as a FolderSync answer describes it.
struct folder_entry {
    std::string server_id;
    std::string parent_id;
    std::string display_name;
    int type = 12;

    bool operator==(const folder_entry& other) const {
        return server_id == other.server_id && parent_id == other.parent_id &&
               display_name == other.display_name && type == other.type;
    }
    bool operator!=(const folder_entry& other) const { return !(*this == other); }
};

/// The server ids of a folder's messages, in the order Sync delivers them. A list is a snapshot:
/// once handed over it never changes, so the same pointer stands for the same ids.
using id_list = std::shared_ptr<const std::vector<std::string>>;

/// A folder list as a device was told it.
using folder_snapshot = std::vector<folder_entry>;

/// What changed between two folder lists (folders compare by server id).
struct folder_changes {
    folder_snapshot added;            ///< in the order of the newer list
    folder_snapshot updated;          ///< renamed, moved or retyped, in the order of the newer list
    std::vector<std::string> deleted; ///< server ids, in the order of the older list

    bool empty() const { return added.empty() && updated.empty() && deleted.empty(); }
    std::size_t count() const { return added.size() + updated.size() + deleted.size(); }
};

folder_changes compare_folders(const folder_snapshot& before, const folder_snapshot& now);

/// The answer to a FolderSync.
struct folder_sync_result {
    bool known = false; ///< false: the key was never handed out to the device (or is forgotten)
    std::string key;    ///< the key to answer with: new when something changed, else the same
    folder_changes changes;
};

/// Sync keys handed out, per device and collection, and what each client has been told.
/// A client may repeat its previous key (it lost the answer): the last page is then sent again
/// under a new key. Any older key, or one never handed out, is unknown. Thread-safe.
///
/// FolderSync keys stand for the folder list the device was told with them; the last few keys of
/// each device are kept, so that a device that lost an answer can still use its older key.
///
/// With a state file the keys outlive the server: the file is read on construction and written
/// again (through a temporary file and a rename) after every change.
class sync_state {
public:
    /// Throws std::runtime_error when an existing state file cannot be read.
    explicit sync_state(const std::string& state_file = std::string());

    /// FolderSync bringing the device to the folder list `now`. Key "0" forgets the device's
    /// earlier keys and reports every folder as added under a new key. A key handed out to the
    /// device reports what changed since the list it stands for: under a new key when anything
    /// did, else under the same key.
    folder_sync_result folder_sync(const std::string& device, const std::string& key,
                                   const folder_snapshot& now);

    /// Sync with key "0": forgets what the device was told about the collection.
    std::string start(const std::string& device, const std::string& collection);

    /// From now on, the first Sync after each start() of a collection delivers nothing and no
    /// MoreAvailable, under a new key; the Sync after it pages as usual.
    void set_empty_first_sync(bool on);

    /// Sync with a later key. On a known key fills `page` with at most `window` ids from `ids`
    /// that the device has not been told about yet, in their order, `more` when others remain,
    /// and `next_key` (the same key when the page is empty and nothing else moved the key on).
    /// Returns false for an unknown key. A null `ids` is an empty folder.
    ///
    /// Paging through one list costs the same per page at its end as at its start: the state
    /// remembers where in the list the last page ended, and the next Sync with the same list
    /// goes on from there. Another list (files added or gone) is read from its start once.
    bool next_page(const std::string& device, const std::string& collection, const std::string& key,
                   const id_list& ids, std::size_t window, std::vector<std::string>& page,
                   bool& more, std::string& next_key);

    /// GetItemEstimate: how many of `ids` a Sync with `key` would still deliver (the last page
    /// again for the previous key). Changes nothing. Returns false for an unknown key.
    bool pending(const std::string& device, const std::string& collection, const std::string& key,
                 const id_list& ids, std::size_t& count);

    void clear();
    /// Forgets every key handed out to one device (folder hierarchy and collections).
    void forget_device(const std::string& device);
    /// Forgets the collections' keys of one device, keeping its folder hierarchy keys.
    void forget_collections(const std::string& device);

    /// FolderSync keys kept per device; older ones are forgotten.
    static constexpr std::size_t kept_folder_keys = 8;

private:
    /// A key never handed out before; called with the mutex held.
    std::string new_key();
    /// Drops every collection state of the device; called with the mutex held.
    void erase_collections(const std::string& device);
    /// Writes the state file, if there is one; called with the mutex held.
    void save();
    void load();

    /// A place in an id list: every id of `ids` before `next` has been delivered (ids after it
    /// may have been too, when the list changed under the device). No list: start from the top.
    struct position {
        id_list ids;
        std::size_t next = 0;

        /// Where to start reading `list`: here when it is the list this position is in.
        std::size_t in(const id_list& list) const { return list && ids == list ? next : 0; }
    };

    struct collection_state {
        std::string key;
        std::string previous_key;
        std::unordered_set<std::string> delivered;
        std::vector<std::string> last_page;
        /// Where the next page starts, and where the last page started (for `previous_key`).
        position at;
        position before_last_page;
        /// The next Sync with `key` answers empty (empty-first-Sync mode).
        bool fresh = false;
    };

    struct folder_key {
        std::string key;
        /// The list the key stands for; none for a key read from a state file that did not
        /// record lists (it then stands for the list as it is when the key is next used).
        std::optional<folder_snapshot> folders;
    };

    std::mutex mutex_;
    std::string state_file_;
    std::string tag_;
    std::uint64_t counter_ = 0;
    std::map<std::pair<std::string, std::string>, collection_state> collections_;
    /// Per device, oldest first.
    std::map<std::string, std::vector<folder_key>> folder_keys_;
    bool empty_first_sync_ = false;
};

} // namespace localserver

#endif
