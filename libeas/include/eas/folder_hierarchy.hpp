#ifndef EAS_FOLDER_HIERARCHY_HPP
#define EAS_FOLDER_HIERARCHY_HPP

#include "eas/connection.hpp"
#include "eas/foldersync.hpp"

namespace eas {
namespace foldersync {

/// The account's whole folder list.
struct hierarchy {
    /// Status of the first answer; the list is meaningful only when it is 1.
    int status = -1;
    /// The key of the last answer read.
    std::string sync_key = "0";
    folder_list folders;
};

/// Lists every folder: FolderSync from key "0", then again with the key each answer returns
/// until an answer adds nothing, at most `max_rounds` exchanges in all. Some servers report a
/// folder only once its parent is known to the client, so the first answer can miss nested
/// folders. Updates and deletions of later answers are applied. Exchange failures are thrown;
/// a later answer with a failed status ends the rounds with what was gathered.
hierarchy complete_hierarchy(connection& conn, int max_rounds = 8);

} // namespace foldersync
} // namespace eas

#endif
