// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_FOLDER_HIERARCHY_HPP
#define EAS_FOLDER_HIERARCHY_HPP

#include "eas/connection.hpp"
#include "eas/foldersync.hpp"

namespace eas {
namespace foldersync {

/// The account's whole folder list, and the key that brings it up to date next time.
struct hierarchy {
    /// Status of the first answer; the list is meaningful only when it is 1.
    int status = -1;
    /// The key of the last answer read ("0": none yet).
    std::string sync_key = "0";
    folder_list folders;
    /// The server refused the kept key (status 9) and the list was made again from "0": the
    /// folders' ids may all be new.
    bool reset = false;
    /// The key or the list differ from the kept ones.
    bool changed = false;
};

/// Brings `kept` up to date: FolderSync from its key, applying the answer's Adds (an Add of a
/// known id replaces it), Updates (a folder's new name, parent or type) and Deletes; an Update
/// or Delete of an id the list does not hold is ignored. An empty key or "0" lists everything,
/// in rounds as complete_hierarchy() does. When the server refuses the kept key (status 9) the
/// list is made again from "0" and `reset` is set. At most `max_rounds` exchanges besides the
/// refused one. Exchange failures are thrown; a failed first answer returns its status with
/// the kept key and list unchanged.
hierarchy sync_hierarchy(connection& conn, const hierarchy& kept, int max_rounds = 8);

/// Lists every folder: FolderSync from key "0", then again with the key each answer returns
/// until an answer adds nothing, at most `max_rounds` exchanges in all. Some servers report a
/// folder only once its parent is known to the client, so the first answer can miss nested
/// folders. Updates and deletions of later answers are applied. Exchange failures are thrown;
/// a later answer with a failed status ends the rounds with what was gathered.
hierarchy complete_hierarchy(connection& conn, int max_rounds = 8);

/// Whether two lists hold the same folders, with the same fields, in the same order.
bool same_folders(const folder_list& a, const folder_list& b);

} // namespace foldersync
} // namespace eas

#endif
