// SPDX-License-Identifier: GPL-3.0-or-later
#include "folderidentity.h"

#include "displaytext.h"
#include "mailboxnames.h"

#include <QCoreApplication>

#include <cstdlib>
#include <limits>
#include <set>

namespace engine {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("FolderIdentity", text);
}

QString shown(const std::string& utf8) {
    return displayTextFromUtf8(utf8);
}

QString shownFile(const QString& file) {
    return displayText(file);
}

// A saved state as the plan sees it: where its folder was when the state was last saved.
struct SavedPlace {
    const Destination::SavedFolder* saved = nullptr;
    FolderPlace place;
    // An older state that recorded only the folder's name (as the folder lists showed it).
    bool nameOnly = false;

    const MailboxState& state() const { return saved->state; }
    // The saved folder for showing: its path of names, or its name.
    std::string pathText() const { return nameOnly ? state().folderName : place.pathText(); }
};

SavedPlace savedPlace(const Destination::SavedFolder& saved) {
    SavedPlace found;
    found.saved = &saved;
    if (saved.state.folderPath.empty() ||
        !FolderPlace::fromIdentity(saved.state.folderPath, found.place)) {
        found.nameOnly = true;
        found.place = FolderPlace();
        found.place.names = {saved.state.folderName};
    }
    found.place.folderId = saved.state.folderId;
    return found;
}

// The parents' path of a place ("" at the top).
std::string parentText(const FolderPlace& place) {
    FolderPlace parent = place;
    if (!parent.names.empty())
        parent.names.pop_back();
    return parent.pathText();
}

// Two names that are not the same but would be taken for one another: they differ only in case,
// or in characters a file name cannot hold.
bool nearName(const std::string& a, const std::string& b) {
    if (a == b)
        return false;
    const QString left = QString::fromUtf8(a.data(), qsizetype(a.size()));
    const QString right = QString::fromUtf8(b.data(), qsizetype(b.size()));
    return left.toCaseFolded() == right.toCaseFolded() ||
           mailboxnames::directoryName(a).toCaseFolded() ==
               mailboxnames::directoryName(b).toCaseFolded();
}

// A place that differs from a saved one only in such names, level by level.
bool nearPlace(const FolderPlace& saved, const FolderPlace& now) {
    if (saved.folderClass != now.folderClass || saved.type != now.type ||
        saved.names.size() != now.names.size() || saved.identity() == now.identity())
        return false;
    for (std::size_t i = 0; i < saved.names.size(); ++i)
        if (saved.names[i] != now.names[i] && !nearName(saved.names[i], now.names[i]))
            return false;
    return true;
}

// Orders moves so that a move into a file another move leaves comes after that one; moves in
// a cycle keep their order (the first of them finds its file taken).
std::vector<FolderAction> orderMoves(const std::vector<FolderAction>& moves,
                                     const std::vector<QString>& fromFiles) {
    const std::size_t count = moves.size();
    std::vector<std::vector<std::size_t>> after(count); // after[j]: moves waiting for j
    std::vector<int> waiting(count, 0);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < count; ++j)
            if (i != j && fromFiles[j] == moves[i].newFile) {
                after[j].push_back(i);
                ++waiting[i];
            }
    std::vector<FolderAction> ordered;
    std::vector<bool> done(count, false);
    for (;;) {
        std::size_t next = count;
        for (std::size_t i = 0; i < count && next == count; ++i)
            if (!done[i] && waiting[i] == 0)
                next = i;
        if (next == count)
            break;
        done[next] = true;
        ordered.push_back(moves[next]);
        for (std::size_t i : after[next])
            --waiting[i];
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!done[i])
            ordered.push_back(moves[i]);
    return ordered;
}

// The texts told about a folder renamed or moved on the server whose mailbox follows it to
// `newFile`: when it is done, when `newFile` is taken, and when the mailbox keeps its name.
struct ChangeTexts {
    QString done;
    QString ifTaken;
    QString keeps;
};

ChangeTexts changeTexts(const SavedPlace& before, const FolderPlace& now, const QString& newFile) {
    const std::string oldPath = before.pathText();
    const QString& file = before.state().mailboxFile;
    const bool renamed = before.nameOnly ? true : before.place.name() != now.name();
    ChangeTexts texts;
    if (renamed) {
        const bool sameParents = before.nameOnly || parentText(before.place) == parentText(now);
        const QString newName = shown(sameParents ? now.name() : now.pathText());
        texts.done = tr("%1 was renamed on the server to %2; its mailbox is now %3")
                         .arg(shown(oldPath), newName, shownFile(newFile));
        texts.ifTaken = tr("%1 was renamed on the server to %2, but %3 is taken; its mailbox "
                           "stays %4")
                            .arg(shown(oldPath), newName, shownFile(newFile), shownFile(file));
        texts.keeps = tr("%1 was renamed on the server to %2; its mailbox keeps its name %3")
                          .arg(shown(oldPath), newName, shownFile(file));
    } else {
        const std::string parent = parentText(now);
        const QString into = parent.empty() ? tr("the top level") : shown(parent);
        texts.done = tr("%1 was moved on the server into %2; its mailbox is now %3")
                         .arg(shown(oldPath), into, shownFile(newFile));
        texts.ifTaken = tr("%1 was moved on the server into %2, but %3 is taken; its mailbox "
                           "stays %4")
                            .arg(shown(oldPath), into, shownFile(newFile), shownFile(file));
        texts.keeps = tr("%1 was moved on the server into %2; its mailbox keeps its name %3")
                          .arg(shown(oldPath), into, shownFile(file));
    }
    return texts;
}

// Works out a FolderPlan step by step (see planFolders()). Pointers into `saved` are kept, so a
// planner is neither copied nor moved.
class FolderPlanner {
public:
    explicit FolderPlanner(const FolderPlanInput& input);
    FolderPlanner(const FolderPlanner&) = delete;
    FolderPlanner& operator=(const FolderPlanner&) = delete;

    void adoptSavedByPlace();
    void adoptOlderStatesByName();
    void followLiveFolders();
    void reportNearMatches();
    void reportGone();
    FolderPlan orderActions();

private:
    // A state that has a current folder after the adoptions: the state, its key then, the
    // folder's id, and whether it was adopted.
    struct Live {
        const SavedPlace* saved;
        QString key;
        std::string folderId;
        bool adopted;
    };

    std::string shownName(const std::string& id) const;
    bool countOf(const std::string& id, std::int64_t& count) const;
    std::size_t closestCount(const std::vector<std::string>& candidates,
                             std::int64_t messages) const;
    void adoptPlace(const std::string& identity);
    void adopt(const SavedPlace& folder, const std::string& id, const QString& notice);
    bool placeChanged(const Live& folder) const;
    QString followingFile(const SavedPlace& before, const FolderPlace& now) const;
    void followRenameOrMove(const Live& folder);
    bool reorganizeMailbox(const Live& folder);
    FolderAction actionFor(const Live& folder, FolderAction::Kind kind) const;
    void addMove(const FolderAction& move, const QString& fromFile);

    const FolderPlanInput& input;
    FolderPlan plan;
    // The folders in the server's order.
    std::vector<std::string> order;
    std::vector<SavedPlace> saved;
    // Folders that have a state, or have taken one over, and so take no other.
    std::set<std::string> taken;
    std::vector<Live> live;
    // Saved folders the server no longer has, known by their place, or (older states) by name.
    std::vector<const SavedPlace*> goneByPlace, goneByName;
    std::vector<const SavedPlace*> unmatched;
    std::set<std::string> claimants; // folders that took part in a contest for one place
    std::vector<FolderAction> adoptions, records, moves;
    std::vector<QString> movedFrom; // the mailbox each move leaves
};

FolderPlanner::FolderPlanner(const FolderPlanInput& input) : input(input) {
    std::set<std::string> listed;
    for (const std::string& id : input.order)
        if (input.current.count(id) && listed.insert(id).second)
            order.push_back(id);
    for (const auto& entry : input.current)
        if (listed.insert(entry.first).second)
            order.push_back(entry.first);

    for (const Destination::SavedFolder& folder : input.saved)
        saved.push_back(savedPlace(folder));
    for (const SavedPlace& folder : saved)
        if (input.current.count(folder.state().folderId))
            taken.insert(folder.state().folderId);
    for (const SavedPlace& folder : saved) {
        if (input.current.count(folder.state().folderId))
            live.push_back({&folder, folder.saved->key, folder.state().folderId, false});
        else if (folder.nameOnly)
            goneByName.push_back(&folder);
        else
            goneByPlace.push_back(&folder);
    }
}

std::string FolderPlanner::shownName(const std::string& id) const {
    const auto it = input.shownNames.find(id);
    return it != input.shownNames.end() ? it->second : input.current.at(id).name();
}

bool FolderPlanner::countOf(const std::string& id, std::int64_t& count) const {
    const auto it = input.counts.find(id);
    if (it == input.counts.end() || it->second < 0)
        return false;
    count = it->second;
    return true;
}

// The candidate whose count is closest to `messages` (the first of equals, or of none counted).
std::size_t FolderPlanner::closestCount(const std::vector<std::string>& candidates,
                                        std::int64_t messages) const {
    std::size_t best = 0;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::int64_t count = 0;
        if (!countOf(candidates[i], count))
            continue;
        const std::int64_t distance = std::llabs(count - messages);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

void FolderPlanner::adopt(const SavedPlace& folder, const std::string& id, const QString& notice) {
    FolderAction action;
    action.kind = FolderAction::Kind::Adopt;
    action.folderId = id;
    action.savedKey = folder.saved->key;
    action.notice = notice;
    adoptions.push_back(action);
    taken.insert(id);
    live.push_back({&folder, Destination::folderKey(folder.state().server, folder.state().user, id),
                    id, true});
}

// Saved folders the server no longer has, by their place: each is offered to the folders of the
// same place that have no state; of several, the one whose count is closest to the messages
// saved takes it.
void FolderPlanner::adoptSavedByPlace() {
    std::set<std::string> placesDone;
    for (const SavedPlace* first : goneByPlace)
        if (placesDone.insert(first->place.identity()).second)
            adoptPlace(first->place.identity());
}

void FolderPlanner::adoptPlace(const std::string& identity) {
    std::vector<std::string> candidates;
    for (const std::string& id : order)
        if (!taken.count(id) && input.current.at(id).identity() == identity)
            candidates.push_back(id);
    const bool contest = candidates.size() > 1;
    if (contest)
        claimants.insert(candidates.begin(), candidates.end());
    QString keptFile;
    for (const SavedPlace* folder : goneByPlace) {
        if (folder->place.identity() != identity)
            continue;
        if (candidates.empty()) {
            unmatched.push_back(folder);
            continue;
        }
        const std::size_t best = closestCount(candidates, folder->state().messages);
        const std::string id = candidates[best];
        candidates.erase(candidates.begin() + std::ptrdiff_t(best));
        QString notice;
        if (contest) {
            if (keptFile.isEmpty())
                keptFile = folder->state().mailboxFile;
            notice =
                tr("Two folders on the server are now %1; this one matches the saved "
                   "mailbox best and keeps %2")
                    .arg(shown(folder->place.pathText()), shownFile(folder->state().mailboxFile));
        }
        adopt(*folder, id, notice);
    }
    if (!contest)
        return;
    for (const std::string& id : candidates)
        plan.notices[id].push_back(
            tr("Two folders on the server are now %1; the other keeps %2, so this one is saved in "
               "a mailbox of its own")
                .arg(shown(input.current.at(id).pathText()), shownFile(keptFile)));
}

// Older states know their folder by the name the folder list showed: a mail folder of that name
// takes the state over when it is the only one.
void FolderPlanner::adoptOlderStatesByName() {
    for (const SavedPlace* folder : goneByName) {
        std::vector<std::string> named;
        for (const std::string& id : order)
            if (input.current.at(id).folderClass == "mail" &&
                shownName(id) == folder->state().folderName)
                named.push_back(id);
        if (named.size() == 1 && !taken.count(named.front()))
            adopt(*folder, named.front(), QString());
        else
            unmatched.push_back(folder);
    }
}

// Folders that are still there: a rename or a move takes the mailbox along when its file is the
// one the layout gave the old place; --reorganize brings every mailbox into the tree. An older
// state that kept its folder records the folder's place.
void FolderPlanner::followLiveFolders() {
    for (const Live& folder : live) {
        if (placeChanged(folder))
            followRenameOrMove(folder);
        else if (!reorganizeMailbox(folder) && folder.saved->nameOnly && !folder.adopted)
            records.push_back(actionFor(folder, FolderAction::Kind::Record));
    }
}

bool FolderPlanner::placeChanged(const Live& folder) const {
    if (folder.adopted)
        return false;
    const FolderPlace& now = input.current.at(folder.folderId);
    const SavedPlace& before = *folder.saved;
    return before.nameOnly ? before.state().folderName != shownName(folder.folderId) &&
                                 before.state().folderName != now.name()
                           : before.place.identity() != now.identity();
}

// Where the mailbox of a folder that changed place goes ("" when it keeps its name).
QString FolderPlanner::followingFile(const SavedPlace& before, const FolderPlace& now) const {
    const QString& file = before.state().mailboxFile;
    QString newFile;
    if (input.reorganize)
        newFile = now.treeFile();
    else if (!before.nameOnly && file == before.place.treeFile())
        newFile = now.treeFile();
    else if (file == before.place.flatFile())
        newFile = now.flatFile();
    if (!mailboxnames::isOwnFileName(newFile))
        newFile.clear();
    return newFile;
}

void FolderPlanner::followRenameOrMove(const Live& folder) {
    const FolderPlace& now = input.current.at(folder.folderId);
    const SavedPlace& before = *folder.saved;
    const QString& file = before.state().mailboxFile;
    const QString newFile = followingFile(before, now);
    const ChangeTexts texts = changeTexts(before, now, newFile);
    if (newFile.isEmpty()) {
        FolderAction action = actionFor(folder, FolderAction::Kind::Record);
        action.notice = texts.keeps;
        records.push_back(action);
    } else if (newFile == file) {
        records.push_back(actionFor(folder, FolderAction::Kind::Record));
    } else {
        FolderAction action = actionFor(folder, FolderAction::Kind::Move);
        action.newFile = newFile;
        action.notice = texts.done;
        action.noticeIfTaken = texts.ifTaken;
        addMove(action, file);
    }
}

// With --reorganize, a mailbox not where the tree layout puts its folder moves there. False
// when nothing is to move.
bool FolderPlanner::reorganizeMailbox(const Live& folder) {
    const FolderPlace& now = input.current.at(folder.folderId);
    const QString& file = folder.saved->state().mailboxFile;
    if (!input.reorganize || file == now.treeFile() || !mailboxnames::isOwnFileName(now.treeFile()))
        return false;
    FolderAction action = actionFor(folder, FolderAction::Kind::Move);
    action.newFile = now.treeFile();
    action.notice = tr("The mailbox %1 is now %2").arg(shownFile(file), shownFile(action.newFile));
    action.noticeIfTaken = tr("The mailbox %1 stays where it is: %2 is taken")
                               .arg(shownFile(file), shownFile(action.newFile));
    addMove(action, file);
    return true;
}

FolderAction FolderPlanner::actionFor(const Live& folder, FolderAction::Kind kind) const {
    FolderAction action;
    action.kind = kind;
    action.folderId = folder.folderId;
    action.savedKey = folder.key;
    return action;
}

void FolderPlanner::addMove(const FolderAction& move, const QString& fromFile) {
    moves.push_back(move);
    movedFrom.push_back(fromFile);
}

// Saved folders nothing took over: their mailboxes are kept. A folder that differs from one of
// them only in case or in a character a file name cannot hold is not taken for it.
void FolderPlanner::reportNearMatches() {
    for (const SavedPlace* folder : unmatched) {
        for (const std::string& id : order) {
            if (taken.count(id) || claimants.count(id))
                continue;
            const FolderPlace& now = input.current.at(id);
            const bool near = folder->nameOnly
                                  ? now.folderClass == "mail" &&
                                        nearName(folder->state().folderName, shownName(id))
                                  : nearPlace(folder->place, now);
            if (!near)
                continue;
            const QString notice =
                tr("%1 differs from the saved folder %2 only in case or in a character a file "
                   "name cannot hold; it is not taken for it and gets a mailbox of its own")
                    .arg(shown(now.pathText()), shown(folder->pathText()));
            QStringList& notices = plan.notices[id];
            if (!notices.contains(notice))
                notices.push_back(notice);
        }
    }
}

// The saved folders nothing took over, in the states' order.
void FolderPlanner::reportGone() {
    for (const SavedPlace& folder : saved)
        for (const SavedPlace* gone : unmatched)
            if (gone == &folder)
                plan.gone.push_back({folder.pathText(), folder.state().mailboxFile});
}

// Adoptions first, then the places recorded, then the moves (see orderMoves()).
FolderPlan FolderPlanner::orderActions() {
    plan.actions = adoptions;
    plan.actions.insert(plan.actions.end(), records.begin(), records.end());
    const std::vector<FolderAction> orderedMoves = orderMoves(moves, movedFrom);
    plan.actions.insert(plan.actions.end(), orderedMoves.begin(), orderedMoves.end());
    return plan;
}

} // namespace

FolderPlan planFolders(const FolderPlanInput& input) {
    FolderPlanner planner(input);
    planner.adoptSavedByPlace();
    planner.adoptOlderStatesByName();
    planner.followLiveFolders();
    planner.reportNearMatches();
    planner.reportGone();
    return planner.orderActions();
}

QString goneFolderText(const GoneFolder& folder) {
    return tr("%1: no longer on the server; its mailbox %2 is kept")
        .arg(shown(folder.path), shownFile(folder.mailboxFile));
}

FolderReport reconcileFolders(const QString& directory, const LoginCredentials& credentials,
                              const FolderList& accountFolders,
                              const std::vector<std::string>& chosen,
                              const std::map<std::string, int>& counts, bool reorganize) {
    FolderReport report;
    auto fail = [&](const QString& failure) {
        report.ok = false;
        report.failure = failure;
        return report;
    };

    Destination destination(directory);
    QString failure;
    if (!destination.open(failure))
        return fail(failure);
    const Destination::StateFolderLock lock(destination);
    if (!lock.held())
        return fail(Destination::cannotWrite());
    Destination::StateFiles states = destination.readStateFiles();
    return reconcileFolders(destination, states, credentials, accountFolders, chosen, counts,
                            reorganize);
}

FolderReport reconcileFolders(Destination& destination, Destination::StateFiles& states,
                              const LoginCredentials& credentials, const FolderList& accountFolders,
                              const std::vector<std::string>& chosen,
                              const std::map<std::string, int>& counts, bool reorganize) {
    FolderReport report;
    auto fail = [&](const QString& failure) {
        report.ok = false;
        report.failure = failure;
        return report;
    };
    QString failure;

    FolderPlanInput input;
    input.current = folderPlaces(accountFolders);
    for (const Folder& folder : accountFolders)
        input.order.push_back(folder.server_id);
    for (const Folder& folder : mailFolders(accountFolders))
        input.shownNames[folder.server_id] = folder.display_name;
    input.chosen = chosen;
    input.counts = counts;
    input.reorganize = reorganize;
    if (!destination.accountStates(credentials.server, credentials.user, states, input.saved,
                                   failure))
        return fail(failure);

    const FolderPlan plan = planFolders(input);
    // What the steps write is read again once they are done, for whoever goes on from
    // `states`, however they ended.
    struct Reread {
        Destination& destination;
        Destination::StateFiles& states;
        bool needed;
        ~Reread() {
            if (needed)
                states = destination.readStateFiles();
        }
    } reread{destination, states, !plan.actions.empty()};
    report.notices = plan.notices;
    report.gone = plan.gone;
    for (const FolderAction& action : plan.actions) {
        const FolderPlace& place = input.current.at(action.folderId);
        QString notice = action.notice;
        switch (action.kind) {
        case FolderAction::Kind::Adopt:
            if (!destination.adoptState(action.savedKey, place, failure))
                return fail(failure);
            break;
        case FolderAction::Kind::Record:
            if (!destination.recordPlace(action.savedKey, place, failure))
                return fail(failure);
            break;
        case FolderAction::Kind::Move:
            switch (destination.moveMailbox(action.savedKey, action.newFile, place, failure)) {
            case Destination::MoveResult::Moved:
                break;
            case Destination::MoveResult::Taken:
                // The user is told once: the state records the place, and the mailbox stays.
                notice = action.noticeIfTaken;
                if (!destination.recordPlace(action.savedKey, place, failure))
                    return fail(failure);
                break;
            case Destination::MoveResult::Failed:
                return fail(failure);
            }
            break;
        }
        if (!notice.isEmpty())
            report.notices[action.folderId].push_back(notice);
    }
    return report;
}

} // namespace engine
