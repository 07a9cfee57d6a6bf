// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_PIM_RESPONDER_HPP
#define LOCALSERVER_PIM_RESPONDER_HPP

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "localserver/mail_store.hpp"
#include "localserver/pim_items.hpp"
#include "localserver/wbxml_writer.hpp"

namespace localserver {

/// Sync and GetItemEstimate for the folders of contacts, calendar items and tasks: each item is
/// one file in its folder's directory (read_item_file()), its server id "<item prefix>:<file
/// name>" as a message's. Each device is told the items it has not seen as Adds, items whose
/// file changed since as Changes and items whose file is gone as Deletes, a window at a time.
/// A device that repeats its previous key (it lost the answer) is told that answer's changes
/// again under a new key. Keys live as long as the server runs. Thread-safe: answers, estimates
/// and forget() run one at a time.
///
/// A page costs the files it tells: the first page of a run and the one that ends it read the
/// whole folder; the pages between go on along what the first found, reading again only their
/// own items (so an item changed or removed before it is told goes out as it is then), and
/// start over when files were added or removed. An item already told that is rewritten while
/// the device pages is told as a Change by the run's last page.
class pim_responder {
public:
    /// `echo_sync_key_at_end`: a Sync with nothing to tell still answers with its collection.
    pim_responder(mail_store& store, bool echo_sync_key_at_end);

    /// The class of the collection's items; none for a folder of mail or an unknown id.
    std::optional<pim_class> class_of(const std::string& collection_id) const;

    /// Answers one Collection of a Sync request for a folder of `kind`: writes its Collection
    /// element into `w`, or nothing when there is nothing to tell. Returns whether it wrote one.
    /// `sync` is the request's Sync element (for a WindowSize there).
    bool answer_sync(wbxml_writer& w, const std::string& device, pim_class kind,
                     const boost::property_tree::ptree& collection,
                     const boost::property_tree::ptree& sync);

    /// GetItemEstimate: how many Adds, Changes and Deletes a Sync with `key` would still tell.
    /// Changes nothing. False for a key not handed out to the device for the collection.
    bool pending(const std::string& device, const std::string& collection_id,
                 const std::string& key, std::size_t& count);

    /// Forgets the keys handed out to a device (an empty id: to every device).
    void forget(const std::string& device);

    /// How many times any pim_responder of this process has looked at an item file on disk (its
    /// time stamp and size, and its bytes when they may have changed): what a Sync page costs in
    /// file system work, for tests.
    static std::uint64_t item_files_examined();

private:
    struct item_file {
        std::filesystem::file_time_type mtime{};
        std::uintmax_t size = 0;
        std::string version;
        std::shared_ptr<const boost::property_tree::ptree> data;
    };
    /// The folder's items now: server id -> version, and their trees.
    struct listing {
        std::map<std::string, std::string> versions;
        std::map<std::string, std::shared_ptr<const boost::property_tree::ptree>> data;
    };
    enum class command { add, change, remove };
    struct change {
        command what;
        std::string server_id;
        /// The item's version and tree as last read (none for a remove).
        std::string version;
        std::shared_ptr<const boost::property_tree::ptree> data;
    };
    struct collection_state {
        std::string key;
        std::string previous_key;
        /// What the device has been told: server id -> version.
        std::map<std::string, std::string> told;
        /// How the last answer changed `told`: each id it named with the version told before
        /// (none: not told), for a repeated previous key.
        std::vector<std::pair<std::string, std::optional<std::string>>> undo;
        /// The changes the last reading of the whole folder found for this device, in the order
        /// they are told, the first `plan_done` of them handled, and the folder's id list then.
        /// While the folder holds the same files, later pages go on along it, reading only the
        /// files they tell; the page that would end it reads the whole folder again.
        std::vector<change> plan;
        std::size_t plan_done = 0;
        std::shared_ptr<const std::vector<std::string>> plan_ids;
    };

    /// Reads the folder's item files named in `ids` (those changed since last time).
    listing list_items(const std::string& collection_id, const std::vector<std::string>& ids);
    /// Reads one item file of the folder (again only when it may have changed); false when it is
    /// gone or is no item.
    bool load_item(const store_folder& folder, pim_class kind, const std::string& id,
                   item_file& out);
    /// What a device told `told` still has to learn, deletes first, then by server id.
    static std::vector<change> changes_for(const std::map<std::string, std::string>& told,
                                           const listing& now);
    std::string new_key();

    mail_store& store_;
    bool echo_sync_key_at_end_;
    /// Held through each answer, estimate and forget: the states of the collections and the
    /// keys (a page reads files while it works on its collection's state).
    std::mutex serial_;
    /// The cache of item files and the problems reported.
    std::mutex mutex_;
    std::string tag_;
    std::uint64_t counter_ = 0;
    std::map<std::pair<std::string, std::string>, collection_state> collections_;
    std::map<std::string, item_file> files_;
    /// Files already reported as unreadable, with the version reported.
    std::map<std::string, std::string> reported_;
};

} // namespace localserver

#endif
