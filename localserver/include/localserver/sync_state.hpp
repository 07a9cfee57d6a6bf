#ifndef LOCALSERVER_SYNC_STATE_HPP
#define LOCALSERVER_SYNC_STATE_HPP

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace localserver {

/// Sync keys handed out, per device and collection, and what each client has been told.
/// A client may repeat its previous key (it lost the answer): the last page is then sent again
/// under a new key. Any older key, or one never handed out, is unknown. Thread-safe.
///
/// With a state file the keys outlive the server: the file is read on construction and written
/// again (through a temporary file and a rename) after every change.
class sync_state {
public:
    /// Throws std::runtime_error when an existing state file cannot be read.
    explicit sync_state(const std::string& state_file = std::string());

    /// FolderSync: a new key for "0"; the same key when it is the device's last one; empty
    /// for an unknown key.
    std::string folder_sync(const std::string& device, const std::string& key);

    /// Sync with key "0": forgets what the device was told about the collection.
    std::string start(const std::string& device, const std::string& collection);

    /// Sync with a later key. On a known key fills `page` with at most `window` ids from `ids`
    /// that the device has not been told about yet, `more` when others remain, and `next_key`
    /// (the same key when the page is empty). Returns false for an unknown key.
    bool next_page(const std::string& device, const std::string& collection, const std::string& key,
                   const std::vector<std::string>& ids, std::size_t window,
                   std::vector<std::string>& page, bool& more, std::string& next_key);

    /// GetItemEstimate: how many of `ids` a Sync with `key` would still deliver (the last page
    /// again for the previous key). Changes nothing. Returns false for an unknown key.
    bool pending(const std::string& device, const std::string& collection, const std::string& key,
                 const std::vector<std::string>& ids, std::size_t& count);

    void clear();
    /// Forgets every key handed out to one device (folder hierarchy and collections).
    void forget_device(const std::string& device);

private:
    /// A key never handed out before; called with the mutex held.
    std::string new_key();
    /// Writes the state file, if there is one; called with the mutex held.
    void save();
    void load();

    struct collection_state {
        std::string key;
        std::string previous_key;
        std::unordered_set<std::string> delivered;
        std::vector<std::string> last_page;
    };

    std::mutex mutex_;
    std::string state_file_;
    std::string tag_;
    std::uint64_t counter_ = 0;
    std::map<std::pair<std::string, std::string>, collection_state> collections_;
    std::map<std::string, std::string> folder_keys_;
};

} // namespace localserver

#endif
