// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MAILFOLDERS_H
#define MAILFOLDERS_H

#include <eas/foldersync.hpp>

#include <QString>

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

// The classes of items a backup holds, as bits: mail (mbox files), contacts (vCard), calendar
// and tasks (iCalendar).
enum ItemClass : unsigned {
    NoClass = 0,
    MailClass = 1,
    ContactsClass = 2,
    CalendarClass = 4,
    TasksClass = 8,
    AllClasses = MailClass | ContactsClass | CalendarClass | TasksClass,
};

// True for the mail folder types above.
bool isMailFolderType(int type);
// The class of a folder type: mail for the types above; tasks for 7 and 15, calendar for 8 and
// 13, contacts for 9 and 14; NoClass for anything else (notes, journals, unknown types).
ItemClass itemClassOf(int type);
// "mail", "contacts", "calendar", "tasks" ("" for NoClass): the names the command's options and
// its JSON use.
const char* itemClassName(ItemClass itemClass);
// The classes among `classes` by those names, in the order above, joined by commas
// ("mail,contacts"), as --classes takes them.
QString itemClassList(unsigned classes);

// The folders a backup of `classes` takes out of a FolderSync folder list, in the list's order:
// the mail folders exactly as mailFolders() gives them, and the contacts, calendar and tasks
// folders, whose names are made distinct among themselves by the same rule.
FolderList backupFolders(const FolderList& all, unsigned classes = AllClasses);

} // namespace engine

#endif
