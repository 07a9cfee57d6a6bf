#include "mailfolders.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace engine {

namespace {

// Every folder that holds mail: 1 user-created generic folder, 2 Inbox, 3 Drafts, 4 Deleted
// Items, 5 Sent Items, 6 Outbox, 12 user-created mail folder. Calendars, contacts, tasks, notes
// and journals (7 to 11, 13 to 19) hold no messages.
bool isMailFolderType(int type) {
    return (type >= 1 && type <= 6) || type == 12;
}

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

} // namespace

eas::foldersync::folder_list mailFolders(const eas::foldersync::folder_list& all) {
    // Hash sets and maps throughout: a hostile list of tens of thousands of folders with one
    // name must cost no more than a normal one per folder.
    std::unordered_map<std::string, const eas::foldersync::folder*> byServerId;
    byServerId.reserve(all.size());
    eas::foldersync::folder_list kept;
    std::unordered_set<std::string> originalNames;
    for (const eas::foldersync::folder& f : all) {
        byServerId.emplace(f.server_id, &f); // the first folder with an id, as a search would
        if (isMailFolderType(f.type)) {
            kept.push_back(f);
            originalNames.insert(f.display_name);
        }
    }

    std::unordered_set<std::string> used;
    used.reserve(kept.size());
    // Per counter base, the next counter to try: the ones below it are taken for good.
    std::unordered_map<std::string, int> nextCounter;
    const auto isFree = [&](const std::string& name) {
        return used.count(name) == 0 && originalNames.count(name) == 0;
    };
    for (eas::foldersync::folder& f : kept) {
        if (used.count(f.display_name) != 0) {
            std::string name;
            const auto parent = byServerId.find(f.parent_id);
            if (parent != byServerId.end() && !parent->second->display_name.empty()) {
                name = f.display_name + " (" + parent->second->display_name + ")";
            }
            if (name.empty() || !isFree(name)) {
                name = f.display_name + " (" + sanitisedServerId(f.server_id) + ")";
            }
            if (!isFree(name)) {
                const std::string base = name;
                int& n = nextCounter.emplace(base, 2).first->second;
                do {
                    name = base + " " + std::to_string(n++);
                } while (!isFree(name));
            }
            f.display_name = name;
        }
        used.insert(f.display_name);
    }
    return kept;
}

} // namespace engine
