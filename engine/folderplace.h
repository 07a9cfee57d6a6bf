// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FOLDERPLACE_H
#define FOLDERPLACE_H

#include "mailfolders.h"

#include <QString>

#include <map>
#include <string>
#include <vector>

namespace engine {

// Where a folder stands in the account: its server id while that lasts, and what outlives the id
// when the server forgets its state: the folder's class, its type and the path of display names
// from the top ("mail / 12 / Projects / Archive").
struct FolderPlace {
    std::string folderId;
    std::string folderClass = "mail";
    int type = 0;
    std::vector<std::string> names; // from the top; the folder's own name last

    // The folder's own display name ("" when the place is empty).
    std::string name() const { return names.empty() ? std::string() : names.back(); }
    // The identity that a state keeps: "<class> / <type> / <name> / <name> ...", each name
    // percent-encoded where it holds '%', '/' or a control byte, so that it parses back exactly.
    std::string identity() const;
    // The path of names for showing ("Projects/Archive"), as UTF-8.
    std::string pathText() const;
    // The folder's mailbox file, relative to the destination, in the tree layout: each parent a
    // directory named after it (mailboxnames::directoryName()), the folder's own file last
    // ("Projects/Archive.mbox"); attempt n > 1 adds " (n)" to the last part only.
    QString treeFile(int attempt = 1) const;
    // True for the contacts, calendar and tasks classes, whose items are stored as a vdir: a
    // folder of one file per item. treeFile() then names that folder, without an extension
    // ("Calendar/Holidays"; attempt n > 1 adds " (n)").
    bool isVdir() const;
    // The same in the flat layout of older backups: the folder's own name only.
    QString flatFile(int attempt = 1) const;

    // Parses identity() back (false for anything else).
    static bool fromIdentity(const std::string& identity, FolderPlace& place);
};

// The class a folder type belongs to: "mail", "calendar", "contacts", "tasks", "notes",
// "journal", or "other".
std::string folderClassOf(int type);

// The place of every folder of `all` (the server's list as it came, with the names it gave), by
// server id. Parents are followed by id; a parent that is not in the list, a loop, or more than
// mailboxnames::maximumDepth levels ends the path there.
std::map<std::string, FolderPlace> folderPlaces(const FolderList& all);

} // namespace engine

#endif
