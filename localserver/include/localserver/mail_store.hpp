// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_MAIL_STORE_HPP
#define LOCALSERVER_MAIL_STORE_HPP

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "localserver/message_headers.hpp"

namespace localserver {

/// One folder of the account.
struct store_folder {
    std::string server_id;
    std::string parent_id; ///< "0" at the top level
    std::string display_name;
    int type = 12;
    std::string directory; ///< subdirectory of the account directory holding its messages
    /// What its messages' server ids start with (before the ':'): the folder's server id, or the
    /// id it had before renew_ids() when that kept the item ids.
    std::string item_prefix;
};

/// One message file, read once and kept in memory.
struct store_message {
    std::string server_id; ///< collection id + ":" + file name
    std::string file_name;
    std::string mime; ///< the file's bytes, unchanged
    message_summary summary;
};

/// An account on disk: a directory with one subdirectory per folder holding one message file per
/// message, and an optional manifest "folders.txt" with one line per folder:
///
///     server-id <TAB> parent-id <TAB> type <TAB> directory <TAB> display name
///
/// ('#' starts a comment line; parent id "0" is the top level). A sixth column, when present,
/// holds the prefix of the folder's message ids where it differs from its server id (see
/// renew_ids()). Without a manifest every
/// subdirectory is a top-level folder named after it, typed by its well-known name (Inbox 2,
/// Drafts 3, Deleted Items 4, Sent Items 5, Outbox 6, Calendar 8, Contacts 9, others 12), with
/// server ids 1, 2, ... in name order.
///
/// The folders are read once and then change only through add_folder(), rename_folder(),
/// delete_folder() and renew_ids(), which write the manifest again; the messages of a folder are
/// listed again whenever its directory changes, so files added while the server runs are picked up.
/// Files whose names start with
/// "." are ignored (writers create them under such a name and rename them). Message files are
/// treated as immutable once read. Thread-safe.
class mail_store {
public:
    /// An empty root gives an account without folders. Throws std::runtime_error when the
    /// directory or its manifest cannot be read.
    explicit mail_store(const std::string& root);

    /// The folders as they are now, parents before their subfolders.
    std::vector<store_folder> folders() const;
    /// Empty when there is no such folder.
    std::optional<store_folder> find_folder(const std::string& collection_id) const;
    /// The folder a message id belongs to (by its item prefix); empty when there is none.
    std::optional<store_folder> folder_of_item(const std::string& server_id) const;

    /// A new folder (parent "0": top level), with a new directory named after it. Throws
    /// std::invalid_argument for a server id in use, an unknown parent or a name that is empty
    /// or holds a tab or line break (the manifest cannot), and
    /// std::runtime_error when the directory or the manifest cannot be written.
    void add_folder(const std::string& server_id, const std::string& parent_id,
                    const std::string& display_name, int type = 12);
    /// Renames a folder; a non-empty `new_parent` moves it there too. Its messages stay.
    /// Throws std::invalid_argument for an unknown folder or parent, a name add_folder() refuses,
    /// or a move below itself.
    void rename_folder(const std::string& server_id, const std::string& new_name,
                       const std::string& new_parent = std::string());
    /// Removes a folder and its subfolders from the account. Their directories are left on
    /// disk (the manifest no longer names them). Throws std::invalid_argument for an unknown
    /// folder.
    void delete_folder(const std::string& server_id);

    /// Gives every folder a new server id, as a server does that lost its state: names, types
    /// and directories stay, parents follow their new ids. The new ids are the old ones with a
    /// generation suffix, unused by any folder or message id. With `keep_item_ids` the messages
    /// keep their server ids, otherwise they take the folder's new id too; their bytes stay.
    /// Returns each old id with its new one.
    std::map<std::string, std::string> renew_ids(bool keep_item_ids);
    /// True for an id that a folder had before renew_ids() gave it a new one, and that no
    /// folder has now.
    bool retired(const std::string& collection_id) const;

    /// Server ids of the folder's messages now on disk, in file name order; empty for an unknown
    /// folder. The list is a snapshot that never changes; while the folder holds the same files,
    /// the same list is handed out again (sync states know their place in it by its address).
    std::shared_ptr<const std::vector<std::string>> message_ids(const std::string& collection_id);

    /// The message, read from disk on first use; nullptr when it does not exist.
    std::shared_ptr<const store_message> message(const std::string& server_id);

    /// Reads every message of every folder now (not the items of contacts, calendar and tasks
    /// folders), so that no request waits for the disk later. Returns the number of messages
    /// read.
    std::size_t preload();

    /// Writes a new message file (through a hidden temporary name and a rename). Returns its
    /// server id. Throws std::runtime_error for an unknown folder or a failed write.
    std::string add_message(const std::string& collection_id, const std::string& file_name,
                            const std::string& mime_text);

    /// The account directory (empty for an account without folders).
    const std::filesystem::path& root() const { return root_; }

    /// The manifest line format, for writers of account directories.
    static const char* manifest_name() { return "folders.txt"; }
    /// The folder type of a well-known folder name, 12 for any other name.
    static int well_known_type(const std::string& name);

private:
    struct listing {
        std::filesystem::file_time_type mtime{};
        bool valid = false;
        std::shared_ptr<const std::vector<std::string>> ids;
    };

    /// Writes folders.txt from folders_; called with folders_mutex_ held.
    void write_manifest();
    /// Forgets the listing and the messages read of a folder; called with no lock held.
    void forget_contents(const std::string& collection_id, const std::string& item_prefix);

    std::filesystem::path root_;
    mutable std::mutex folders_mutex_;
    std::vector<store_folder> folders_;
    /// Ids given up by renew_ids() (under folders_mutex_).
    std::set<std::string> retired_;
    /// The id each renewed folder had first, for the next generation's ids (under
    /// folders_mutex_).
    std::map<std::string, std::string> first_ids_;
    int generation_ = 0;
    std::mutex mutex_;
    std::map<std::string, listing> listings_;
    std::map<std::string, std::shared_ptr<const store_message>> messages_;
};

} // namespace localserver

#endif
