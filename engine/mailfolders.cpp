// SPDX-License-Identifier: GPL-3.0-or-later
#include "mailfolders.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace engine {

namespace {

// Every folder that holds mail: 1 user-created generic folder, 2 Inbox, 3 Drafts, 4 Deleted
// Items, 5 Sent Items, 6 Outbox, 12 user-created mail folder. Calendars, contacts, tasks, notes
// and journals (7 to 11, 13 to 19) hold no messages.
bool isMailType(int type) {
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

// The folders of `all` that `keep` takes, in the list's order, with names made distinct among
// them (see mailFolders()).
template <typename Keep>
eas::foldersync::folder_list distinctFolders(const eas::foldersync::folder_list& all, Keep keep) {
    // Hash sets and maps throughout: a hostile list of tens of thousands of folders with one
    // name must cost no more than a normal one per folder.
    std::unordered_map<std::string, const eas::foldersync::folder*> byServerId;
    byServerId.reserve(all.size());
    eas::foldersync::folder_list kept;
    std::unordered_set<std::string> originalNames;
    for (const eas::foldersync::folder& f : all) {
        byServerId.emplace(f.server_id, &f); // the first folder with an id, as a search would
        if (keep(f.type)) {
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

} // namespace

bool isMailFolderType(int type) {
    return isMailType(type);
}

ItemClass itemClassOf(int type) {
    switch (type) {
    case 7:
    case 15:
        return TasksClass;
    case 8:
    case 13:
        return CalendarClass;
    case 9:
    case 14:
        return ContactsClass;
    default:
        return isMailType(type) ? MailClass : NoClass;
    }
}

const char* itemClassName(ItemClass itemClass) {
    switch (itemClass) {
    case MailClass:
        return "mail";
    case ContactsClass:
        return "contacts";
    case CalendarClass:
        return "calendar";
    case TasksClass:
        return "tasks";
    default:
        return "";
    }
}

QString itemClassList(unsigned classes) {
    QString list;
    for (const ItemClass itemClass : {MailClass, ContactsClass, CalendarClass, TasksClass}) {
        if ((classes & itemClass) == 0)
            continue;
        if (!list.isEmpty())
            list += QLatin1Char(',');
        list += QLatin1String(itemClassName(itemClass));
    }
    return list;
}

eas::foldersync::folder_list mailFolders(const eas::foldersync::folder_list& all) {
    return distinctFolders(all, isMailType);
}

eas::foldersync::folder_list backupFolders(const eas::foldersync::folder_list& all,
                                           unsigned classes) {
    // Mail folders keep the names mailFolders() gives them; the other classes' folders are made
    // distinct among themselves, so that adding them changes no mail folder's name.
    const eas::foldersync::folder_list mail =
        (classes & MailClass) != 0 ? mailFolders(all) : eas::foldersync::folder_list();
    const eas::foldersync::folder_list other = distinctFolders(all, [classes](int type) {
        const ItemClass itemClass = itemClassOf(type);
        return itemClass != MailClass && (classes & itemClass) != 0;
    });
    // Back into the server's order.
    std::unordered_map<std::string, const eas::foldersync::folder*> chosen;
    for (const eas::foldersync::folder& f : mail)
        chosen.emplace(f.server_id, &f);
    for (const eas::foldersync::folder& f : other)
        chosen.emplace(f.server_id, &f);
    eas::foldersync::folder_list kept;
    kept.reserve(chosen.size());
    for (const eas::foldersync::folder& f : all) {
        const auto found = chosen.find(f.server_id);
        if (found != chosen.end()) {
            kept.push_back(*found->second);
            chosen.erase(found); // a repeated id is kept once, as the lists above keep it
        }
    }
    return kept;
}

} // namespace engine
