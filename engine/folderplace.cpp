// SPDX-License-Identifier: GPL-3.0-or-later
#include "folderplace.h"

#include "mailboxnames.h"

#include <set>

namespace engine {

namespace {

// Turns the server's flat folder list into places (class, type and path of names), and a place
// into identity text and back or into a mailbox path. folderPlaces() climbs the parent ids to
// build each path. identity() joins the parts with this separator and fromIdentity() splits on it
// again, which works because encodeName() escapes every '/' in a name, so the separator cannot
// occur inside one.
const char* const separator = " / ";

// "A/B" becomes "A%2FB": '/' is 0x2F, whose halves 2 and 15 pick '2' and 'F'. '%' is escaped as
// well, or a name that really holds "%2F" would come back as a slash.
std::string encodeName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : name) {
        // Where char is signed, a UTF-8 byte would be negative, pass for a control byte and index
        // outside `hex`.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '%' || c == '/' || u < 0x20 || u == 0x7f) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Refuses a bare slash or control byte, since encodeName() does not write one. On false, `name`
// may hold the part decoded so far.
bool decodeName(const std::string& text, std::string& name) {
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            const unsigned char u = static_cast<unsigned char>(text[i]);
            if (text[i] == '/' || u < 0x20 || u == 0x7f)
                return false;
            name += text[i];
            continue;
        }
        // Both digits must be there: in "a%2" the '%' is at 1 and 1 + 2 reaches the size 3, so it
        // is refused.
        if (i + 2 >= text.size())
            return false;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        name += char(high * 16 + low);
        i += 2;
    }
    return true;
}

} // namespace

std::string FolderPlace::identity() const {
    std::string text = folderClass + separator + std::to_string(type);
    for (const std::string& level : names)
        text += separator + encodeName(level);
    return text;
}

std::string FolderPlace::pathText() const {
    std::string text;
    for (const std::string& level : names) {
        if (!text.empty())
            text += '/';
        text += level;
    }
    return text;
}

QString FolderPlace::treeFile(int attempt) const {
    QString file;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty path.
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        file += mailboxnames::directoryName(names[i]) + QLatin1Char('/');
    if (isVdir())
        return file + mailboxnames::folderName(name(), attempt);
    return file + mailboxnames::fileName(name(), attempt);
}

bool FolderPlace::isVdir() const {
    return folderClass == "contacts" || folderClass == "calendar" || folderClass == "tasks";
}

QString FolderPlace::flatFile(int attempt) const {
    return mailboxnames::fileName(name(), attempt);
}

// `place` changes only on success, and keeps its folderId, which the text does not carry.
bool FolderPlace::fromIdentity(const std::string& identity, FolderPlace& place) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = identity.find(separator, from);
        parts.push_back(
            identity.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            break;
        // 3 is the length of `separator`; the two must change together.
        from = at + 3;
    }
    // At least a class, a type and one name. Six digits at most, checked below to be digits, keep
    // std::stoi() from throwing.
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[1].size() > 6)
        return false;
    FolderPlace found;
    found.folderClass = parts[0];
    for (char c : parts[1])
        if (c < '0' || c > '9')
            return false;
    found.type = std::stoi(parts[1]);
    for (std::size_t i = 2; i < parts.size(); ++i) {
        std::string name;
        if (!decodeName(parts[i], name))
            return false;
        found.names.push_back(name);
    }
    found.folderId = place.folderId;
    place = found;
    return true;
}

// Several types share a class (8 and 13 are both "calendar"), so identity() records the type
// beside it.
std::string folderClassOf(int type) {
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 12:
        return "mail";
    case 7:
    case 15:
        return "tasks";
    case 8:
    case 13:
        return "calendar";
    case 9:
    case 14:
        return "contacts";
    case 10:
    case 17:
        return "notes";
    case 11:
    case 16:
        return "journal";
    default:
        return "other";
    }
}

std::map<std::string, FolderPlace> folderPlaces(const FolderList& all) {
    std::map<std::string, const Folder*> byId;
    for (const Folder& folder : all)
        byId.emplace(folder.server_id, &folder);
    std::map<std::string, FolderPlace> places;
    for (const Folder& folder : all) {
        FolderPlace place;
        place.folderId = folder.server_id;
        place.type = folder.type;
        place.folderClass = folderClassOf(folder.type);
        std::vector<std::string> reversed{folder.display_name};
        std::set<std::string> seen{folder.server_id};
        std::string parent = folder.parent_id;
        // The folder's own name counts towards the depth. `seen` starts with the folder's own id,
        // so a folder that is its own parent stops at once with just its name.
        while (int(reversed.size()) < mailboxnames::maximumDepth && parent != "0" &&
               !parent.empty() && seen.insert(parent).second) {
            const auto it = byId.find(parent);
            if (it == byId.end())
                break;
            reversed.push_back(it->second->display_name);
            parent = it->second->parent_id;
        }
        place.names.assign(reversed.rbegin(), reversed.rend());
        places[folder.server_id] = place;
    }
    return places;
}

} // namespace engine
