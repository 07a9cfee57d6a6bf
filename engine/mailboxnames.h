// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MAILBOXNAMES_H
#define MAILBOXNAMES_H

#include <QString>

#include <string>

namespace engine {

// File names of mailboxes. A folder's display name (UTF-8, as the protocol sends it) becomes
// its mailbox file name with only what cannot stand in a file name replaced: '/', NUL and
// control bytes become '_', as does a leading '.' (no mailbox is a hidden file), an empty name
// becomes "_". The name is cut at a character boundary
// so that the mailbox and its lock file fit the file system's limit, and the n-th folder that
// wants a name already taken gets " (n)" before ".mbox".
namespace mailboxnames {

// Longest file name the file systems we write to accept, in bytes.
const int maximumNameBytes = 255;

// The display name decoded for showing: UTF-8, with invalid sequences as replacement characters.
QString displayName(const std::string& folderName);

// The mailbox file name for a display name; attempt 1 is the plain name, attempt n > 1 adds
// " (n)".
QString fileName(const std::string& folderName, int attempt = 1);

// The name of the directory that holds a folder's subfolders' mailboxes ("Projects" for
// "Projects.mbox"): the display name made safe as for fileName(), without the extension.
QString directoryName(const std::string& folderName);

// The name of the folder that holds a contacts, calendar or tasks folder's items (a vdir):
// directoryName(), and " (n)" for attempt n > 1, cut so that it fits.
QString folderName(const std::string& folderName, int attempt = 1);

// True for a path FolderPlace::treeFile() gives for such a folder: directories of safe names,
// the last one not ending in ".mbox"; at most maximumDepth parts.
bool isOwnFolderName(const QString& name);

// True for a path FolderPlace::treeFile() or fileName() can give, relative to the destination:
// directories of safe names (no control byte, not starting with '.', not empty), then a file
// name that ends in ".mbox" and fits with its lock file; at most maximumDepth parts. A state
// naming anything else is not trusted.
bool isOwnFileName(const QString& name);

// Deepest path of folders a mailbox is stored under.
const int maximumDepth = 64;

} // namespace mailboxnames

// The preferred mailbox path of a folder: directory + "/" + mailboxnames::fileName(folderName).
// The store may choose another name when this one belongs to another folder.
QString mailboxPathFor(const QString& directory, const std::string& folderName);

} // namespace engine

#endif
