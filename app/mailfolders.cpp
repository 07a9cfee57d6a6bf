/*
 * Cuts an account's folder list down to its mail folders and gives them distinct display names. A
 * first pass copies the folders worth keeping; a second walks those copies in order, leaving a
 * name's first holder alone and renaming later ones after their parent, then their server id, then
 * a number. The server's order and the caller's list stay as they were.
 */
#include "mailfolders.h"

#include <set>
#include <string>

namespace {

// Every folder that holds mail: 1 user-created generic folder, 2 Inbox, 3 Drafts, 4 Deleted
// Items, 5 Sent Items, 6 Outbox, 12 user-created mail folder. Calendars, contacts, tasks, notes
// and journals (7 to 11, 13 to 19) hold no messages.
bool isMailFolderType(int type) {
    return (type >= 1 && type <= 6) || type == 12;
}

// Different ids can end up equal here: "5:1" and "5/1" both give "5_1". The numbering in
// mailFolders() resolves that.
std::string sanitisedServerId(const std::string& serverId) {
    std::string out = serverId;
    for (char& c : out) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!keep) {
            c = '_';
        }
    }
    return out;
}

const eas::foldersync::folder* findFolder(const eas::foldersync::folder_list& all,
                                          const std::string& serverId) {
    for (const eas::foldersync::folder& f : all) {
        if (f.server_id == serverId) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace

eas::foldersync::folder_list mailFolders(const eas::foldersync::folder_list& all) {
    eas::foldersync::folder_list kept;
    // Collected before renaming starts, so that an invented name cannot take one that a later
    // folder brings along.
    std::set<std::string> originalNames;
    for (const eas::foldersync::folder& f : all) {
        if (isMailFolderType(f.type)) {
            kept.push_back(f);
            originalNames.insert(f.display_name);
        }
    }

    std::set<std::string> used;
    const auto isFree = [&](const std::string& name) {
        return used.count(name) == 0 && originalNames.count(name) == 0;
    };
    for (eas::foldersync::folder& f : kept) {
        // A second "Work" under "Archive" becomes "Work (Archive)"; a third one there with id
        // "5:1" becomes "Work (5_1)".
        if (used.count(f.display_name) != 0) {
            std::string name;
            // Looked up in the full list, because the parent may be a folder that was filtered
            // out.
            const eas::foldersync::folder* parent = findFolder(all, f.parent_id);
            if (parent && !parent->display_name.empty()) {
                name = f.display_name + " (" + parent->display_name + ")";
            }
            if (name.empty() || !isFree(name)) {
                name = f.display_name + " (" + sanitisedServerId(f.server_id) + ")";
            }
            const std::string base = name;
            for (int n = 2; !isFree(name); ++n) {
                name = base + " " + std::to_string(n);
            }
            f.display_name = name;
        }
        used.insert(f.display_name);
    }
    return kept;
}
