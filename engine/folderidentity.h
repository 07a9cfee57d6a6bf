// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FOLDERIDENTITY_H
#define FOLDERIDENTITY_H

#include "destination.h"
#include "folderplace.h"
#include "logincredentials.h"
#include "mailfolders.h"

#include <QString>
#include <QStringList>

#include <map>
#include <string>
#include <vector>

namespace engine {

// A folder's mailbox outlives the folder's server id: before a run downloads anything, the
// destination's states are brought into line with the account's folders as the server lists
// them now.
//
// - A saved folder whose id the server no longer has is matched, by its place (class, type and
//   path of names), to a folder the state does not know: that folder takes its mailbox over
//   (Destination::adoptState()) and starts from "0", skipping what is stored.
// - A folder renamed or moved on the server takes its mailbox along (Destination::moveMailbox()),
//   unless the new name is taken.
// - A saved folder that nothing matches is "no longer on the server": its mailbox is kept and
//   left alone.
// - With `reorganize`, every mailbox that is not where the tree layout puts it is moved there.

// A saved folder no longer on the server: its path of names and its mailbox file.
struct GoneFolder {
    std::string path;
    QString mailboxFile;
};

// What the plan is made from.
struct FolderPlanInput {
    // Every folder of the account now, by server id (folderPlaces()).
    std::map<std::string, FolderPlace> current;
    // The server ids of `current` in the order the server listed them: of two folders that are
    // otherwise alike, the first is preferred. Ids missing here come after, in id order.
    std::vector<std::string> order;
    // The names the folder lists show (mailFolders(): a name that two folders share gets its
    // parent's name added), by server id: what the states of older versions recorded as the
    // folder's name, before they recorded its place. A folder missing here is known by its own
    // name.
    std::map<std::string, std::string> shownNames;
    // The folders this run downloads (server ids), in the run's order. Every folder of the
    // account is planned, chosen or not, so that a folder left out of this run keeps its
    // mailbox too and is not taken for one that is gone.
    std::vector<std::string> chosen;
    // The account's states in the destination.
    std::vector<Destination::SavedFolder> saved;
    // Messages the server counts in a folder, where known (by server id).
    std::map<std::string, int> counts;
    bool reorganize = false;
};

// One step of the plan, carried out in order.
struct FolderAction {
    enum class Kind {
        Adopt,  // the folder takes over the state `savedKey`
        Move,   // the mailbox of `savedKey` moves to `newFile`
        Record, // `savedKey` records the folder's place; nothing moves
    };
    Kind kind = Kind::Record;
    std::string folderId; // the folder now
    QString savedKey;
    QString newFile;
    // Told to the user about the folder when the step is done, and (Move) when the new file is
    // taken and the mailbox stays where it is.
    QString notice;
    QString noticeIfTaken;
};

struct FolderPlan {
    std::vector<FolderAction> actions;
    // Told about a folder now (by server id) whatever the actions do: a near match that was not
    // taken for a saved folder, the second of two folders that claim one place.
    std::map<std::string, QStringList> notices;
    std::vector<GoneFolder> gone;
};

// The plan, from what is given only (no file is looked at).
FolderPlan planFolders(const FolderPlanInput& input);

// The summary's line for a saved folder no longer on the server (outside text made safe).
QString goneFolderText(const GoneFolder& folder);

// What reconcileFolders() did.
struct FolderReport {
    bool ok = true;
    QString failure; // when !ok: nothing after the step that failed was done
    // What each folder's row and the summary say about it (by server id).
    std::map<std::string, QStringList> notices;
    std::vector<GoneFolder> gone;
};

// Plans and carries out the plan for `credentials`' account in `directory`, under the state
// folder's lock (the caller holds the destination's lock). `accountFolders` is the server's list
// as it came (every folder, with parents).
FolderReport reconcileFolders(const QString& directory, const LoginCredentials& credentials,
                              const FolderList& accountFolders,
                              const std::vector<std::string>& chosen,
                              const std::map<std::string, int>& counts, bool reorganize);
// The same in an open destination whose state folder's lock the caller holds, from the state
// files read under it (`states`, which then stand for the state folder after the steps).
FolderReport reconcileFolders(Destination& destination, Destination::StateFiles& states,
                              const LoginCredentials& credentials, const FolderList& accountFolders,
                              const std::vector<std::string>& chosen,
                              const std::map<std::string, int>& counts, bool reorganize);

} // namespace engine

#endif
