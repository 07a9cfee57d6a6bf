// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/folder_hierarchy.hpp"

#include "eas/errors.hpp"

#include <algorithm>
#include <boost/shared_ptr.hpp>

namespace eas {
namespace foldersync {

namespace {

// The answer's key says the server no longer knows the one sent.
const int invalid_key = 9;

folder_list::iterator find_folder(folder_list& folders, const std::string& server_id) {
    return std::find_if(folders.begin(), folders.end(),
                        [&server_id](const folder& f) { return f.server_id == server_id; });
}

// Applies one answer's changes; true when it added a folder the list did not hold.
bool apply_changes(const response& answer, folder_list& folders) {
    for (const folder& changed : answer.updated) {
        const auto known = find_folder(folders, changed.server_id);
        if (known != folders.end())
            *known = changed;
    }
    for (const folder& gone : answer.deleted) {
        const auto known = find_folder(folders, gone.server_id);
        if (known != folders.end())
            folders.erase(known);
    }
    bool added = false;
    for (const folder& f : answer.added) {
        const auto known = find_folder(folders, f.server_id);
        if (known != folders.end()) {
            *known = f;
        } else {
            folders.push_back(f);
            added = true;
        }
    }
    return added;
}

bool same_folder(const folder& a, const folder& b) {
    return a.server_id == b.server_id && a.parent_id == b.parent_id &&
           a.display_name == b.display_name && a.type == b.type;
}

} // namespace

bool same_folders(const folder_list& a, const folder_list& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_folder);
}

hierarchy sync_hierarchy(connection& conn, const hierarchy& kept, int max_rounds) {
    hierarchy result;
    const std::string kept_key = kept.sync_key.empty() ? std::string("0") : kept.sync_key;
    result.sync_key = kept_key;
    if (kept_key != "0")
        result.folders = kept.folders;
    bool from_zero = kept_key == "0";
    boost::shared_ptr<response> answer;
    for (int round = 0; round < std::max(1, max_rounds); ++round) {
        conn.send(request(result.sync_key), answer);
        if (round == 0 && answer->status == invalid_key && !from_zero) {
            // The kept key is gone: everything again, as on first contact.
            result.reset = true;
            result.sync_key = "0";
            result.folders.clear();
            from_zero = true;
            conn.send(request(result.sync_key), answer);
        }
        if (round == 0) {
            result.status = answer->status;
            if (answer->status != errc::success) {
                result.sync_key = kept_key;
                result.folders = kept.folders;
                return result;
            }
        } else if (answer->status != errc::success) {
            break;
        }
        if (!answer->sync_key.empty())
            result.sync_key = answer->sync_key;
        const bool added = apply_changes(*answer, result.folders);
        // Some servers list nested folders only in the answer after the one that listed
        // their parents; an incremental answer holds every change.
        if (!added || !from_zero)
            break;
    }
    result.changed = result.sync_key != kept_key || !same_folders(result.folders, kept.folders);
    return result;
}

hierarchy complete_hierarchy(connection& conn, int max_rounds) {
    return sync_hierarchy(conn, hierarchy(), max_rounds);
}

} // namespace foldersync
} // namespace eas
