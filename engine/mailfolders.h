#ifndef MAILFOLDERS_H
#define MAILFOLDERS_H

#include <eas/foldersync.hpp>

namespace engine {

// A folder of the account as the server lists it (server id, parent, display name, type), and a
// list of them: what the front ends show and choose from.
using Folder = eas::foldersync::folder;
using FolderList = eas::foldersync::folder_list;

// The account's mail folders out of a FolderSync folder list: the folders of types 1 (generic
// user folder), 2 (Inbox), 3 (Drafts), 4 (Deleted Items), 5 (Sent Items), 6 (Outbox) and 12
// (user mail folder), in the list's order.
//
// Every later step names things after the display name (selection rows, mailbox files, resume
// keys, progress rows), so a kept folder whose name equals that of an earlier kept folder is
// renamed: " (" + its parent folder's display name + ")" is appended, or, when that still
// collides or the parent is unknown, " (" + its server id reduced to [A-Za-z0-9._-] + ")", and
// as a last resort a counter. Generated names never take the name of another kept folder, so
// folders whose names are distinct keep them exactly.
FolderList mailFolders(const FolderList& all);

} // namespace engine

#endif
