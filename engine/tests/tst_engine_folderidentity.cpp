// SPDX-License-Identifier: GPL-3.0-or-later
// A folder keeps its mailbox when the server gives it a new id, renames or moves it, or deletes
// it: the plan made from the account's folders and the destination's states, case by case.

#include "destination.h"
#include "folderidentity.h"
#include "folderplace.h"
#include "mboxsink.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace engine;

namespace {

// Checks which saved mailbox each folder of an account keeps, in two layers. The plan rows are
// pure data: inputOf turns a PlanCase into the input of planFolders, and the actions, notices and
// gone folders that come out are written as short texts and compared. The cases after them make
// real backups in temporary directories through MboxSink, let reconcileFolders work on them and
// compare the files and states it leaves. Both layers use the same server and user, from which,
// with a folder id, the key of a saved state is derived. A last case checks which folders
// backupFolders picks by class and how it names them.
const std::string server = "https://mail.example.test";
const std::string user = "someone@example.test";

// The folder id is part of the key, so a folder that gets a new id no longer finds its old state
// by key and has to be matched by its place.
QString keyOf(const std::string& folderId) {
    return Destination::folderKey(server, user, folderId);
}

// A folder of the account now: id, parent id ("0" at the top), name, type.
struct Listed {
    // The default type 12 is an ordinary mail folder here, as the rows of backupFoldersByClass
    // show, so rows spell out a type just where it differs.
    Listed(std::string id, std::string parent, std::string name, int type = 12)
        : id(std::move(id)), parent(std::move(parent)), name(std::move(name)), type(type) {}
    std::string id;
    std::string parent;
    std::string name;
    int type = 12;
};

// A state in the destination: the folder id it was saved under, its place ("Projects/Archive";
// empty for a state of an older version, which knows only `name`), its mailbox and messages.
struct Saved {
    // The path is written as one string and split by namesOf. The message count matters where two
    // folders claim the same state, since the closer count wins.
    Saved(std::string id, std::string path, QString file, int messages = 0, int type = 12)
        : id(std::move(id)), path(std::move(path)), file(std::move(file)), messages(messages),
          type(type) {}
    std::string id;
    std::string path;
    QString file;
    int messages = 0;
    int type = 12;
    std::string name; // the name an older state recorded instead of its place
};

// Leaves the path empty, which is the sign by which inputOf builds a state with a folder name and
// no recorded place.
Saved legacy(const std::string& id, const std::string& name, const QString& file) {
    Saved saved(id, std::string(), file);
    saved.name = name;
    return saved;
}

// One row of the plan test: the fields down to `chosen` go in, the lists after them are what must
// come out. An empty list of actions, notices or gone folders is an expectation too, namely that
// there are none.
struct PlanCase {
    std::vector<Listed> folders;
    std::vector<Saved> saved;
    // Messages on the server now, by folder id. A folder without an entry has no known count.
    std::map<std::string, int> counts;
    bool reorganize = false;
    // The names the folder list showed, by folder id. States of older versions recorded these, so
    // they are compared with them and not with the bare server name.
    std::map<std::string, std::string> shownNames;
    std::vector<std::string> chosen; // every folder when empty
    // "adopt <id> <old id>", "move <id> <file>", "record <id>", in order.
    QStringList actions;
    // "<id>: <text>", sorted: what the plan tells about each folder (the actions' notices when
    // they are done, and the notices of the plan).
    QStringList notices;
    // "<id>: <text>" of the moves whose file is taken, sorted (compared when given).
    QStringList takenNotices;
    // "<path> | <file>".
    QStringList gone;
};

// "Projects/Archive" as names; "\\/" stands for a '/' inside a name.
std::vector<std::string> namesOf(const std::string& path) {
    // Begins with one empty name that the loop fills. "Projects/Archive" grows it to "Projects",
    // the slash opens a second one, and the result is two names; an empty path gives one empty
    // name, not an empty list.
    std::vector<std::string> names(1);
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The character after a backslash is taken as it is, so the path A\/B yields the single
        // name "A/B". A backslash at the very end has nothing to escape and stays in the name.
        if (path[i] == '\\' && i + 1 < path.size())
            names.back() += path[++i];
        else if (path[i] == '/')
            names.emplace_back();
        else
            names.back() += path[i];
    }
    return names;
}

// Builds the input as it would come from a server list and a destination, without touching the
// disk. The saved states keep the order of the row, which the expected order of actions relies on.
FolderPlanInput inputOf(const PlanCase& row) {
    FolderList list;
    for (const Listed& folder : row.folders)
        list.push_back(Folder(folder.id)
                           .set_parent_id(folder.parent)
                           .set_display_name(folder.name)
                           .set_type(folder.type));
    FolderPlanInput input;
    // Turns the parent ids into full paths, so a folder "Archive" whose parent is "Projects" is
    // compared as Projects/Archive.
    input.current = folderPlaces(list);
    for (const Listed& folder : row.folders) {
        input.order.push_back(folder.id);
        if (row.chosen.empty())
            input.chosen.push_back(folder.id);
    }
    if (!row.chosen.empty())
        input.chosen = row.chosen;
    input.shownNames = row.shownNames;
    input.counts = row.counts;
    input.reorganize = row.reorganize;
    for (const Saved& saved : row.saved) {
        MailboxState state;
        state.server = server;
        state.user = user;
        state.deviceId = "device-1";
        state.folderId = saved.id;
        state.mailboxFile = saved.file;
        state.messages = saved.messages;
        // A state of an older version leaves folderPath empty. That is how the planner can tell a
        // place not yet recorded from one that has changed.
        if (saved.path.empty()) {
            state.folderName = saved.name;
        } else {
            FolderPlace place;
            place.folderClass = folderClassOf(saved.type);
            place.type = saved.type;
            place.names = namesOf(saved.path);
            // The identity and the name both come from the FolderPlace, the same type that
            // folderPlaces returns for the current folders, so the saved and the current side can
            // be compared.
            state.folderPath = place.identity();
            state.folderName = place.name();
        }
        input.saved.push_back({keyOf(saved.id), state});
    }
    return input;
}

// The folder id whose key `key` is, among the row's folders and states.
std::string idOfKey(const PlanCase& row, const QString& key) {
    // A key is not turned back into its id; the known ids are keyed one after another and
    // compared. A key that belongs to none gives "?", which then shows in the failed comparison of
    // the actions.
    for (const Saved& saved : row.saved)
        if (keyOf(saved.id) == key)
            return saved.id;
    for (const Listed& folder : row.folders)
        if (keyOf(folder.id) == key)
            return folder.id;
    return "?";
}

// ---- a real destination ----

LoginCredentials account() {
    // Server, user and device are the ones inputOf writes into its states, and the user and server
    // are those of keyOf, so states on disk are found again by the helpers below.
    return LoginCredentials{server, user, "pw", "device-1"};
}

FolderList listOf(const std::vector<Listed>& folders) {
    FolderList list;
    for (const Listed& folder : folders)
        list.push_back(Folder(folder.id)
                           .set_parent_id(folder.parent)
                           .set_display_name(folder.name)
                           .set_type(folder.type));
    return list;
}

// The number goes into the Message-ID and the subject, so each message has bytes of its own and
// comparing contents reveals which mailbox a file used to be.
std::string mime(int n) {
    return "Message-ID: <" + std::to_string(n) + "@example.test>\r\nSubject: " + std::to_string(n) +
           "\r\n\r\nbody\r\n";
}

// Downloads messages first..last into the sink's mailbox and commits them.
bool backUp(MboxSink& sink, int first, int last) {
    // Returns true on success, while the sink's calls convert to true on failure, hence the
    // negations in the last line. A failure at any step ends the download there.
    Error error;
    sink.prepare(true, error);
    if (error || sink.beginBatch())
        return false;
    for (int n = first; n <= last; ++n)
        if (sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime(n),
                               "s" + std::to_string(n)))
            return false;
    // The sync key is named after the last message, so a state saved here never holds "0". After a
    // reset the test can therefore see that the old key was given up.
    return !sink.commitBatch(QStringLiteral("key-%1").arg(last)) && !sink.finishCommits();
}

// A folder at its place, as this version saves it.
bool backUpAt(const QString& directory, const FolderPlace& place, int first, int last) {
    MboxSink sink(directory, account(), place);
    return backUp(sink, first, last);
}

// A folder as older versions saved it: by id and the name the list showed.
bool backUpByName(const QString& directory, const std::string& folderId, const std::string& name,
                  int first, int last) {
    // This constructor takes an id and a shown name where the other takes a place, so the state it
    // writes lacks the folder's path until reconciling records it.
    MboxSink sink(directory, account(), folderId, name);
    return backUp(sink, first, last);
}

// Every file under the destination but its state folder, with its contents.
std::map<QString, QByteArray> mailboxes(const QString& directory) {
    std::map<QString, QByteArray> found;
    // Hidden and system entries are included so that a temporary file or a special file left
    // behind would show up in the comparison.
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir root(directory);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        if (relative.startsWith(QLatin1String(".quillmere/")))
            continue;
        QFile file(path);
        // A file that cannot be opened is entered as "?" and not skipped, so it still differs from
        // the expected contents and does not look like a missing file.
        found[relative] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
    }
    return found;
}

// Gives the marker "(none)" as folder id when no state can be read under that id. It is set again
// after a failed read, in case the read had already filled in part of the state.
MailboxState stateOf(const QString& directory, const std::string& folderId) {
    MailboxState state;
    state.folderId = "(none)";
    if (MailboxState::read(Destination::statePath(directory, account(), folderId), state) !=
        MailboxState::Read::Ok)
        state.folderId = "(none)";
    return state;
}

std::vector<std::string> idsOf(const std::vector<Listed>& folders) {
    std::vector<std::string> ids;
    for (const Listed& folder : folders)
        ids.push_back(folder.id);
    return ids;
}

// Flattens the notices of all folders into "<id>: <text>" and sorts them, so the cases do not
// depend on the order in which they were collected.
QStringList noticesOf(const FolderReport& report) {
    QStringList notices;
    for (const auto& entry : report.notices)
        for (const QString& notice : entry.second)
            notices << QString::fromStdString(entry.first) + QStringLiteral(": ") + notice;
    notices.sort();
    return notices;
}

// Not sorted, unlike the notices: the order of the gone folders is part of what is compared.
QStringList goneOf(const FolderReport& report) {
    QStringList gone;
    for (const GoneFolder& folder : report.gone)
        gone << QString::fromStdString(folder.path) + QStringLiteral(" | ") + folder.mailboxFile;
    return gone;
}

// Works on the real directory, so each call starts from the files and states the previous one
// left. The cases use this to show that a second run finds nothing more to do.
FolderReport reconcile(const QString& directory, const std::vector<Listed>& folders,
                       bool reorganize = false) {
    return reconcileFolders(directory, account(), listOf(folders), idsOf(folders), {}, reorganize);
}

} // namespace

// Qt Test carries a column's value in a QVariant, so the type must be known to the meta-type
// system. The macro has to stand outside any namespace and before the first addColumn or QFETCH
// that uses the type.
Q_DECLARE_METATYPE(PlanCase)

class TestFolderIdentity : public QObject {
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
    void goneFolderLine();
    void renameMoveDeleteAndReset();
    void flatBackupReorganized();
    void failureStopsTheRest();
    void backupFoldersByClass_data();
    void backupFoldersByClass();
};

// Each row stands in a block of its own with a fresh PlanCase, so nothing set for one leaks into
// the next. Equal ids on both sides mean the server still knows the folder; different ids mean it
// was given a new one and has to be found by its place.
void TestFolderIdentity::plan_data() {
    QTest::addColumn<PlanCase>("row");

    const Listed projects{"2", "0", "Projects"};
    const Listed archive{"3", "2", "Archive"};

    {
        PlanCase row;
        row.folders = {{"11", "0", "Inbox", 2},
                       {"12", "0", "Projects"},
                       {"13", "12", "Archive"},
                       {"14", "0", "Calendar", 8}};
        // None of the ids match, but each of the three paths does, so the states are adopted and
        // the files stay. Calendar has no saved state and gets no action.
        row.saved = {{"1", "Inbox", "Inbox.mbox", 5, 2},
                     {"2", "Projects", "Projects.mbox", 3},
                     {"3", "Projects/Archive", "Projects/Archive.mbox", 7}};
        row.actions = QStringList{"adopt 11 1", "adopt 12 2", "adopt 13 3"};
        QTest::newRow("reset gives every folder a new id") << row;
    }
    {
        PlanCase row;
        row.folders = {{"1", "0", "Inbox", 2}, {"2", "0", "Clients"}};
        row.saved = {{"1", "Inbox", "Inbox.mbox", 5, 2}, {"2", "Projects", "Projects.mbox"}};
        // The id is unchanged and the name is not, so this is a rename and the file follows. Each
        // move also carries the text for the case that the new file name turns out to be taken.
        row.actions = QStringList{"move 2 Clients.mbox"};
        row.notices = QStringList{
            "2: Projects was renamed on the server to Clients; its mailbox is now Clients.mbox"};
        row.takenNotices = QStringList{"2: Projects was renamed on the server to Clients, but "
                                       "Clients.mbox is taken; its mailbox stays Projects.mbox"};
        QTest::newRow("rename") << row;
    }
    {
        PlanCase row;
        row.folders = {projects, archive};
        row.saved = {{"2", "Projects", "Projects.mbox"}, {"3", "Archive", "Archive.mbox"}};
        row.actions = QStringList{"move 3 Projects/Archive.mbox"};
        row.notices = QStringList{"3: Archive was moved on the server into Projects; its mailbox "
                                  "is now Projects/Archive.mbox"};
        row.takenNotices =
            QStringList{"3: Archive was moved on the server into Projects, but "
                        "Projects/Archive.mbox is taken; its mailbox stays Archive.mbox"};
        QTest::newRow("move into another parent") << row;
    }
    {
        PlanCase row;
        row.folders = {projects, {"3", "0", "Archive"}};
        row.saved = {{"2", "Projects", "Projects.mbox"},
                     {"3", "Projects/Archive", "Projects/Archive.mbox"}};
        row.actions = QStringList{"move 3 Archive.mbox"};
        row.notices = QStringList{"3: Projects/Archive was moved on the server into the top "
                                  "level; its mailbox is now Archive.mbox"};
        row.takenNotices = QStringList{"3: Projects/Archive was moved on the server into the top "
                                       "level, but Archive.mbox is taken; its mailbox stays "
                                       "Projects/Archive.mbox"};
        QTest::newRow("move to the top") << row;
    }
    {
        PlanCase row;
        row.folders = {{"2", "0", "Clients"}, archive, {"4", "3", "2012"}};
        // The states are listed with the deepest folder first, and the moves come in that order:
        // 4, 2, 3. Folders 3 and 4 move although their own names are unchanged, because the path
        // above them is different.
        row.saved = {{"4", "Projects/Archive/2012", "Projects/Archive/2012.mbox"},
                     {"2", "Projects", "Projects.mbox"},
                     {"3", "Projects/Archive", "Projects/Archive.mbox"}};
        row.actions = QStringList{"move 4 Clients/Archive/2012.mbox", "move 2 Clients.mbox",
                                  "move 3 Clients/Archive.mbox"};
        row.notices = QStringList{
            "2: Projects was renamed on the server to Clients; its mailbox is now Clients.mbox",
            "3: Projects/Archive was moved on the server into Clients; its mailbox is now "
            "Clients/Archive.mbox",
            "4: Projects/Archive/2012 was moved on the server into Clients/Archive; its mailbox "
            "is now Clients/Archive/2012.mbox"};
        QTest::newRow("parent renamed, children move along") << row;
    }
    {
        PlanCase row;
        row.folders = {{"1", "0", "Inbox", 2}, projects, archive, {"4", "0", "New"}};
        // Folder 3 is now known to lie in Projects, but the old state never said where it was, so
        // this is no move: the place is recorded and Archive.mbox stays. Folder 4 had another
        // name, which is a rename in an old state too.
        row.saved = {legacy("1", "Inbox", "Inbox.mbox"), legacy("3", "Archive", "Archive.mbox"),
                     legacy("4", "Old", "Old.mbox")};
        row.actions = QStringList{"record 1", "record 3", "move 4 New.mbox"};
        row.notices =
            QStringList{"4: Old was renamed on the server to New; its mailbox is now New.mbox"};
        QTest::newRow("flat backup of an older version") << row;
    }
    {
        PlanCase row;
        row.folders = {projects, archive, {"5", "0", "Archive"}};
        // Folder 5 was shown as "Archive (5)" because two folders share a name. Compared with the
        // server's "Archive" the old state would look renamed; compared with the shown name it is
        // the same folder.
        row.shownNames = {{"2", "Projects"}, {"3", "Archive"}, {"5", "Archive (5)"}};
        row.saved = {legacy("3", "Archive", "Archive.mbox"),
                     legacy("5", "Archive (5)", "Archive (2).mbox")};
        row.actions = QStringList{"record 3", "record 5"};
        QTest::newRow("flat backup knows folders by the names the list showed") << row;
    }
    {
        PlanCase row;
        row.folders = {{"12", "0", "Projects"},
                       {"13", "12", "Archive"},
                       {"20", "0", "Notes"},
                       {"21", "12", "Notes"}};
        // With new ids, an old state has just its name to go by. "Archive" occurs once in the
        // account and is adopted; "Notes" occurs twice, so it is given to neither and its mailbox
        // is reported as gone.
        row.saved = {legacy("3", "Archive", "Archive.mbox"), legacy("6", "Notes", "Notes.mbox")};
        row.actions = QStringList{"adopt 13 3"};
        row.gone = QStringList{"Notes | Notes.mbox"};
        QTest::newRow("flat backup after a reset: a name only when it is unique") << row;
    }
    {
        PlanCase row;
        row.folders = {{"12", "0", "Projects"}, {"20", "12", "Archive"}, {"21", "12", "Archive"}};
        row.saved = {{"2", "Projects", "Projects.mbox"},
                     {"3", "Projects/Archive", "Projects/Archive.mbox", 10}};
        // The saved mailbox holds 10 messages. Folder 20 has 3, which is 7 away, and folder 21 has
        // 11, which is 1 away, so 21 takes it although 20 is listed first.
        row.counts = {{"20", 3}, {"21", 11}};
        row.actions = QStringList{"adopt 12 2", "adopt 21 3"};
        row.notices = QStringList{
            "20: Two folders on the server are now Projects/Archive; the other keeps "
            "Projects/Archive.mbox, so this one is saved in a mailbox of its own",
            "21: Two folders on the server are now Projects/Archive; this one matches the saved "
            "mailbox best and keeps Projects/Archive.mbox"};
        QTest::newRow("two folders claim one place: the closest count keeps it") << row;
    }
    {
        PlanCase row;
        // Folder 21 stands first on purpose: without counts the order of the list decides, not the
        // smaller id.
        row.folders = {{"21", "0", "Archive"}, {"20", "0", "Archive"}};
        row.saved = {{"3", "Archive", "Archive.mbox", 10}};
        row.actions = QStringList{"adopt 21 3"};
        row.notices = QStringList{
            "20: Two folders on the server are now Archive; the other keeps Archive.mbox, so this "
            "one is saved in a mailbox of its own",
            "21: Two folders on the server are now Archive; this one matches the saved mailbox "
            "best and keeps Archive.mbox"};
        QTest::newRow("two folders claim one place: without counts the first listed") << row;
    }
    {
        PlanCase row;
        // The ids are new, so only the names could link these folders to the states, and they
        // differ in case. No action is planned, both old mailboxes count as gone, and each folder
        // is told why it starts afresh.
        row.folders = {{"12", "0", "projects"}, {"13", "12", "archive"}};
        row.saved = {{"2", "Projects", "Projects.mbox"},
                     {"3", "Projects/Archive", "Projects/Archive.mbox"}};
        row.notices = QStringList{
            "12: projects differs from the saved folder Projects only in case or in a character a "
            "file name cannot hold; it is not taken for it and gets a mailbox of its own",
            "13: projects/archive differs from the saved folder Projects/Archive only in case or "
            "in a character a file name cannot hold; it is not taken for it and gets a mailbox of "
            "its own"};
        row.gone =
            QStringList{"Projects | Projects.mbox", "Projects/Archive | Projects/Archive.mbox"};
        QTest::newRow("names differing in case are never merged") << row;
    }
    {
        PlanCase row;
        row.folders = {{"12", "0", "A_B"}, {"13", "0", "Reports\x01"}};
        // The folder named A/B is saved in A_B.mbox, the very file a folder A_B would get, yet the
        // two remain different folders. The same goes for names that differ in a control
        // character. In the notices both characters appear as U+FFFD, while the gone list compared
        // below holds the raw path.
        row.saved = {{"2", "A\\/B", "A_B.mbox"}, {"3", "Reports\x02", "Reports_.mbox"}};
        row.notices = QStringList{
            "12: A_B differs from the saved folder A/B only in case or in a character a file name "
            "cannot hold; it is not taken for it and gets a mailbox of its own",
            QString::fromUtf8("13: Reports\uFFFD differs from the saved folder Reports\uFFFD only "
                              "in case or in a character a file name cannot hold; it is not taken "
                              "for it and gets a mailbox of its own")};
        row.gone = QStringList{"A/B | A_B.mbox", QString::fromUtf8("Reports\x02 | Reports_.mbox")};
        QTest::newRow("names differing in a byte a file cannot hold are never merged") << row;
    }
    {
        PlanCase row;
        row.folders = {{"1", "0", "Inbox", 2}};
        row.saved = {{"1", "Inbox", "Inbox.mbox", 5, 2},
                     {"5", "Old stuff", "Old stuff.mbox"},
                     {"6", "Projects/Archive", "Projects/Archive.mbox"}};
        row.gone =
            QStringList{"Old stuff | Old stuff.mbox", "Projects/Archive | Projects/Archive.mbox"};
        QTest::newRow("deleted on the server") << row;
    }
    {
        PlanCase row;
        row.folders = {{"11", "0", "Inbox", 2}, {"12", "0", "Clients"}, {"13", "0", "Misc"}};
        // Just one folder is to be downloaded in this run, but all three are adopted. Otherwise
        // the two left out would lose the link to their mailboxes before a later run could use it.
        row.chosen = {"11"};
        row.saved = {{"1", "Inbox", "Inbox.mbox", 5, 2},
                     {"2", "Clients", "Clients.mbox"},
                     {"3", "Misc", "Misc.mbox"}};
        row.actions = QStringList{"adopt 11 1", "adopt 12 2", "adopt 13 3"};
        QTest::newRow("folders not chosen this run keep their mailboxes too") << row;
    }
    {
        PlanCase row;
        row.folders = {{"1", "0", "Inbox", 2}, {"55", "0", "Old stuff"}, {"56", "0", "New"}};
        row.saved = {{"1", "Inbox", "Inbox.mbox", 5, 2}, {"5", "Old stuff", "Old stuff.mbox"}};
        row.actions = QStringList{"adopt 55 5"};
        QTest::newRow("a deleted folder comes back") << row;
    }
    {
        PlanCase row;
        row.folders = {projects, archive, {"4", "0", "Archive"}, {"1", "0", "Inbox", 2}};
        row.reorganize = true;
        // Folder 4 is saved first but wants Archive.mbox, which folder 3 still occupies, so the
        // move of 3 has to come before it. Folder 2 already has the right file and needs its place
        // recorded and nothing more.
        row.saved = {{"4", "Archive", "Archive (2).mbox"},
                     {"1", "Inbox", "Inbox.mbox", 5, 2},
                     {"3", "Projects/Archive", "Archive.mbox"},
                     legacy("2", "Projects", "Projects.mbox")};
        row.actions =
            QStringList{"record 2", "move 3 Projects/Archive.mbox", "move 4 Archive.mbox"};
        row.notices = QStringList{"3: The mailbox Archive.mbox is now Projects/Archive.mbox",
                                  "4: The mailbox Archive (2).mbox is now Archive.mbox"};
        row.takenNotices = QStringList{
            "3: The mailbox Archive.mbox stays where it is: Projects/Archive.mbox is taken",
            "4: The mailbox Archive (2).mbox stays where it is: Archive.mbox is taken"};
        QTest::newRow("reorganize a flat backup, a name freed by another move") << row;
    }
    {
        PlanCase row;
        row.folders = {projects, archive, {"4", "0", "Archive"}};
        // The same flat files as in the row before, now without the wish to reorganize. The states
        // already know their places and those have not changed, so not even a record is due.
        row.saved = {{"3", "Projects/Archive", "Archive.mbox"},
                     {"4", "Archive", "Archive (2).mbox"}};
        QTest::newRow("a flat backup stays flat without reorganizing") << row;
    }
    {
        PlanCase row;
        row.folders = {{"1", "0", "B"}, {"2", "0", "A"}};
        // Each folder wants the file the other one still has, so no order of the two moves finds a
        // free name at the start. The plan holds both moves all the same, each with the text for a
        // taken name.
        row.saved = {{"1", "A", "A.mbox"}, {"2", "B", "B.mbox"}};
        row.actions = QStringList{"move 1 B.mbox", "move 2 A.mbox"};
        row.notices = QStringList{"1: A was renamed on the server to B; its mailbox is now B.mbox",
                                  "2: B was renamed on the server to A; its mailbox is now A.mbox"};
        row.takenNotices = QStringList{
            "1: A was renamed on the server to B, but B.mbox is taken; its mailbox stays A.mbox",
            "2: B was renamed on the server to A, but A.mbox is taken; its mailbox stays B.mbox"};
        QTest::newRow("two folders swap names") << row;
    }
    {
        PlanCase row;
        row.folders = {{"2", "0", "Clients"}, {"3", "0", "Archive"}};
        // Neither file has the plain name of its old place, Projects.mbox or
        // Projects/Archive.mbox. Such a file is left alone when the folder is renamed or moved,
        // and the new place alone is recorded.
        row.saved = {{"2", "Projects", "Projects (2).mbox"},
                     {"3", "Projects/Archive", "Archive (3).mbox"}};
        row.actions = QStringList{"record 2", "record 3"};
        row.notices =
            QStringList{"2: Projects was renamed on the server to Clients; its mailbox keeps its "
                        "name Projects (2).mbox",
                        "3: Projects/Archive was moved on the server into the top level; its "
                        "mailbox keeps its name Archive (3).mbox"};
        QTest::newRow("a mailbox of an unusual name keeps it") << row;
    }
    {
        PlanCase row;
        row.folders = {{"12", "0", "Projects"}, {"13", "12", "Archive"}};
        row.reorganize = true;
        row.saved = {{"3", "Projects/Archive", "Archive.mbox", 4}};
        // The adoption must come first: the move refers to the state by the key of the new id, 13,
        // and the state lies under that key once it is adopted.
        row.actions = QStringList{"adopt 13 3", "move 13 Projects/Archive.mbox"};
        row.notices = QStringList{"13: The mailbox Archive.mbox is now Projects/Archive.mbox"};
        row.takenNotices = QStringList{
            "13: The mailbox Archive.mbox stays where it is: Projects/Archive.mbox is taken"};
        QTest::newRow("reorganize after a reset moves the adopted mailbox") << row;
    }
}

// Writes the plan out in the short notation of the rows. On the way it checks the fields the
// notation leaves out, such as which key a move or a record refers to.
void TestFolderIdentity::plan() {
    QFETCH(PlanCase, row);
    const FolderPlan plan = planFolders(inputOf(row));

    QStringList actions, notices, takenNotices, gone;
    for (const FolderAction& action : plan.actions) {
        const QString id = QString::fromStdString(action.folderId);
        switch (action.kind) {
        case FolderAction::Kind::Adopt:
            actions << QStringLiteral("adopt %1 %2")
                           .arg(id, QString::fromStdString(idOfKey(row, action.savedKey)));
            // An adoption changes the state's key and leaves the mailbox where it is. A new file
            // name always comes as a move of its own.
            QVERIFY(action.newFile.isEmpty());
            break;
        case FolderAction::Kind::Move:
            actions << QStringLiteral("move %1 %2").arg(id, action.newFile);
            // A move works on the state under the folder's current id, also when that state has
            // just been adopted from an older id.
            QCOMPARE(action.savedKey, keyOf(action.folderId));
            takenNotices << id + QStringLiteral(": ") + action.noticeIfTaken;
            break;
        case FolderAction::Kind::Record:
            actions << QStringLiteral("record %1").arg(id);
            QCOMPARE(action.savedKey, keyOf(action.folderId));
            break;
        }
        if (!action.notice.isEmpty())
            notices << id + QStringLiteral(": ") + action.notice;
    }
    // Notices that depend on no action, such as those about two folders claiming one place, come
    // from the plan itself and join the ones from the actions in one list.
    for (const auto& entry : plan.notices)
        for (const QString& notice : entry.second)
            notices << QString::fromStdString(entry.first) + QStringLiteral(": ") + notice;
    for (const GoneFolder& folder : plan.gone)
        gone << QString::fromStdString(folder.path) + QStringLiteral(" | ") + folder.mailboxFile;
    notices.sort();
    takenNotices.sort();
    QStringList expectedNotices = row.notices, expectedTaken = row.takenNotices;
    expectedNotices.sort();
    expectedTaken.sort();

    // Compared in the planned order, since a move may need the name an earlier one sets free. The
    // notices are sorted on both sides.
    QCOMPARE(actions, row.actions);
    QCOMPARE(notices, expectedNotices);
    if (!expectedTaken.isEmpty())
        QCOMPARE(takenNotices, expectedTaken);
    QCOMPARE(gone, row.gone);
}

// An escape character in a folder name must not reach the terminal as a control sequence. It is
// replaced by U+FFFD in the path and in the file name, and the harmless rest, "[2J", stays
// readable.
void TestFolderIdentity::goneFolderLine() {
    QCOMPARE(goneFolderText({"Projects/Old\x1b[2J", QStringLiteral("Projects/Old\x1b[2J.mbox")}),
             QString::fromUtf8("Projects/Old\uFFFD[2J: no longer on the server; its mailbox "
                               "Projects/Old\uFFFD[2J.mbox is kept"));
}

// A backup in the tree layout follows a rename of a parent (its child moves along), keeps a
// deleted folder's mailbox, leaves a mailbox whose new name is taken, and after the server
// forgets every id the folders take their states over: the same files, byte for byte.
void TestFolderIdentity::renameMoveDeleteAndReset() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::vector<Listed> before{{"1", "0", "Inbox", 2},
                                     {"2", "0", "Projects"},
                                     {"3", "2", "Archive"},
                                     {"4", "0", "Old"},
                                     {"5", "0", "Notes"}};
    const auto places = folderPlaces(listOf(before));
    // Two messages per folder, numbered through: Inbox gets 1 and 2, Projects 3 and 4, and so on
    // up to 9 and 10 in Notes. No two mailboxes have the same contents, so a swapped file cannot
    // go unnoticed.
    int first = 1;
    for (const Listed& folder : before) {
        QVERIFY(backUpAt(dir.path(), places.at(folder.id), first, first + 1));
        first += 2;
    }
    // A file that no state knows of, under the name Notes will want after its rename. It has to
    // survive with its contents, and Notes has to keep its old file.
    QFile foreign(dir.filePath(QStringLiteral("Misc.mbox")));
    QVERIFY(foreign.open(QIODevice::WriteOnly) && foreign.write("not ours\n") == 9);
    foreign.close();
    auto files = mailboxes(dir.path());
    // The names come sorted from the map. Projects.mbox stands before Projects/Archive.mbox
    // because '.' sorts before '/'.
    QCOMPARE(QStringList(QStringList() << "Inbox.mbox"
                                       << "Misc.mbox"
                                       << "Notes.mbox"
                                       << "Old.mbox"
                                       << "Projects.mbox"
                                       << "Projects/Archive.mbox"),
             [&] {
                 QStringList names;
                 for (const auto& entry : files)
                     names << entry.first;
                 return names;
             }());

    // Projects is renamed to Clients, Notes to Misc (taken), Old is deleted.
    const std::vector<Listed> renamed{
        {"1", "0", "Inbox", 2}, {"2", "0", "Clients"}, {"3", "2", "Archive"}, {"5", "0", "Misc"}};
    FolderReport report = reconcile(dir.path(), renamed);
    QVERIFY2(report.ok, qPrintable(report.failure));
    QCOMPARE(noticesOf(report),
             QStringList() << "2: Projects was renamed on the server to Clients; its mailbox is "
                              "now Clients.mbox"
                           << "3: Projects/Archive was moved on the server into Clients; its "
                              "mailbox is now Clients/Archive.mbox"
                           << "5: Notes was renamed on the server to Misc, but Misc.mbox is "
                              "taken; its mailbox stays Notes.mbox");
    QCOMPARE(goneOf(report), QStringList() << "Old | Old.mbox");

    // Starts from the files as they were and moves just the two that belong to Clients and its
    // child. Old.mbox, Notes.mbox and the foreign Misc.mbox therefore have to be unchanged, byte
    // for byte.
    std::map<QString, QByteArray> expected = files;
    expected[QStringLiteral("Clients.mbox")] = files[QStringLiteral("Projects.mbox")];
    expected[QStringLiteral("Clients/Archive.mbox")] =
        files[QStringLiteral("Projects/Archive.mbox")];
    expected.erase(QStringLiteral("Projects.mbox"));
    expected.erase(QStringLiteral("Projects/Archive.mbox"));
    QVERIFY(mailboxes(dir.path()) == expected);
    // The directory that held Archive.mbox is empty after the move and must not be left behind.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("Projects"))));
    QCOMPARE(stateOf(dir.path(), "2").mailboxFile, QStringLiteral("Clients.mbox"));
    QCOMPARE(stateOf(dir.path(), "3").mailboxFile, QStringLiteral("Clients/Archive.mbox"));
    // Beside the file name, the state has to take over the new place. Without that, the next run
    // would report the same move again.
    QCOMPARE(stateOf(dir.path(), "3").folderPath, folderPlaces(listOf(renamed)).at("3").identity());
    QCOMPARE(stateOf(dir.path(), "5").mailboxFile, QStringLiteral("Notes.mbox"));

    // Told once: the next run has nothing to do but the deleted folder.
    report = reconcile(dir.path(), renamed);
    QVERIFY(report.ok);
    QCOMPARE(noticesOf(report), QStringList());
    QCOMPARE(goneOf(report), QStringList() << "Old | Old.mbox");

    // The server forgets its state: every folder has a new id.
    const std::vector<Listed> reset{{"11", "0", "Inbox", 2},
                                    {"12", "0", "Clients"},
                                    {"13", "12", "Archive"},
                                    {"15", "0", "Misc"}};
    report = reconcile(dir.path(), reset);
    QVERIFY2(report.ok, qPrintable(report.failure));
    // Folder 15 is called Misc but its mailbox is Notes.mbox. It is matched by the place recorded
    // in the run before, not by its file name, so there is nothing to tell.
    QCOMPARE(noticesOf(report), QStringList());
    QCOMPARE(goneOf(report), QStringList() << "Old | Old.mbox");
    QVERIFY(mailboxes(dir.path()) == expected);
    const std::map<std::string, QString> kept{{"11", "Inbox.mbox"},
                                              {"12", "Clients.mbox"},
                                              {"13", "Clients/Archive.mbox"},
                                              {"15", "Notes.mbox"}};
    for (const auto& entry : kept) {
        const MailboxState state = stateOf(dir.path(), entry.first);
        QCOMPARE(state.folderId, entry.first);
        QCOMPARE(state.mailboxFile, entry.second);
        // A sync key belongs to the folder id it was given for, so after an adoption the download
        // begins at "0" again. The count of 2 and the rescan flag stay with the state so that the
        // messages already in the mailbox are taken into account.
        QCOMPARE(state.syncKey, std::string("0"));
        QVERIFY(state.rescan);
        QCOMPARE(state.messages, std::int64_t(2));
    }
    // An adopted state moves to the key of the new id and leaves none under the old one. Otherwise
    // two states would name the same mailbox. Folder 4 has no successor, so its state stays where
    // it was.
    for (const std::string id : {"1", "2", "3", "5"})
        QCOMPARE(stateOf(dir.path(), id).folderId, std::string("(none)"));
    QCOMPARE(stateOf(dir.path(), "4").mailboxFile, QStringLiteral("Old.mbox"));

    // The folder's download finds its own state: no second mailbox.
    {
        // The sink lives in a block of its own, so it is closed before the files are compared
        // again.
        MboxSink sink(dir.path(), account(), folderPlaces(listOf(reset)).at("12"));
        Error error;
        sink.prepare(true, error);
        QVERIFY(!error);
        QVERIFY(sink.adoptedAfterReset());
    }
    QVERIFY(mailboxes(dir.path()) == expected);
}

// A flat backup of an older version keeps its files until the user asks for the tree; then
// each mailbox moves, one into the name another leaves.
void TestFolderIdentity::flatBackupReorganized() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::vector<Listed> folders{{"2", "0", "Projects"},
                                      {"3", "2", "Archive"},
                                      {"4", "0", "Archive"},
                                      {"1", "0", "Inbox", 2}};
    // mailFolders supplies the names as the list showed them, which are the ones the older layout
    // saved under, and the loop follows its order.
    const FolderList listed = mailFolders(listOf(folders));
    int first = 1;
    for (const Folder& folder : listed) {
        QVERIFY(backUpByName(dir.path(), folder.server_id, folder.display_name, first, first));
        ++first;
    }
    const auto files = mailboxes(dir.path());
    // Which name the second Archive got is read from its state and not assumed. It has to be some
    // name other than Archive.mbox, because folder 3 came first and took that one.
    const QString flatArchive = stateOf(dir.path(), "4").mailboxFile;
    QCOMPARE(stateOf(dir.path(), "3").mailboxFile, QStringLiteral("Archive.mbox"));
    QVERIFY(flatArchive != QLatin1String("Archive.mbox"));

    FolderReport report = reconcile(dir.path(), folders);
    QVERIFY2(report.ok, qPrintable(report.failure));
    QCOMPARE(noticesOf(report), QStringList());
    QCOMPARE(goneOf(report), QStringList());
    // The first run may write states but no mailboxes. The check after it shows that the place is
    // recorded all the same, so the later reorganizing knows where each file belongs.
    QVERIFY(mailboxes(dir.path()) == files);
    QCOMPARE(stateOf(dir.path(), "3").folderPath, folderPlaces(listOf(folders)).at("3").identity());

    report = reconcile(dir.path(), folders, true);
    QVERIFY2(report.ok, qPrintable(report.failure));
    QCOMPARE(
        noticesOf(report),
        QStringList() << "3: The mailbox Archive.mbox is now Projects/Archive.mbox"
                      << QStringLiteral("4: The mailbox %1 is now Archive.mbox").arg(flatArchive));
    // The contents are always taken from `files`, the picture before the moves. Archive.mbox is
    // both a source and a target here, so reading from `expected` would give the wrong contents if
    // the two lines were exchanged.
    std::map<QString, QByteArray> expected = files;
    expected[QStringLiteral("Projects/Archive.mbox")] = files.at(QStringLiteral("Archive.mbox"));
    expected[QStringLiteral("Archive.mbox")] = files.at(flatArchive);
    expected.erase(flatArchive);
    QVERIFY(mailboxes(dir.path()) == expected);
    QCOMPARE(stateOf(dir.path(), "4").mailboxFile, QStringLiteral("Archive.mbox"));
    QCOMPARE(stateOf(dir.path(), "3").mailboxFile, QStringLiteral("Projects/Archive.mbox"));
}

// A step that fails ends the reconciling there: what comes after it is not done, and nothing
// that is not a mailbox of ours is touched.
void TestFolderIdentity::failureStopsTheRest() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The moves go in the order of the states' keys: the one that fails comes first.
    std::string bad = "7", good = "8";
    // The keys are derived from the ids, so which of the two sorts first is not visible from "7"
    // and "8". The ids are exchanged if need be, so that the broken folder is handled before the
    // good one.
    if (keyOf(good) < keyOf(bad))
        std::swap(bad, good);
    const std::vector<Listed> before{{bad, "0", "Broken"}, {good, "0", "Fine"}};
    const auto places = folderPlaces(listOf(before));
    QVERIFY(backUpAt(dir.path(), places.at(bad), 1, 1));
    QVERIFY(backUpAt(dir.path(), places.at(good), 2, 2));
    const QByteArray broken = QFile::encodeName(dir.filePath(QStringLiteral("Broken.mbox")));
    QVERIFY(QFile::remove(QString::fromLocal8Bit(broken)));
    // A named pipe takes the mailbox's place: the name exists, but it is no regular file, so the
    // move of Broken.mbox has to be refused. mkfifo wants the name as bytes, hence the encoded
    // form above.
    QCOMPARE(::mkfifo(broken.constData(), 0600), 0);

    const FolderReport report =
        reconcile(dir.path(), {{bad, "0", "Broken2"}, {good, "0", "Fine2"}});
    QVERIFY(!report.ok);
    QVERIFY(report.failure.contains(QLatin1String("Broken.mbox")));
    QCOMPARE(stateOf(dir.path(), bad).mailboxFile, QStringLiteral("Broken.mbox"));
    // The rename of the good folder would have worked by itself. That its state and file still
    // have the old name shows that the run ended at the failure and did not skip over it.
    QCOMPARE(stateOf(dir.path(), good).mailboxFile, QStringLiteral("Fine.mbox"));
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("Fine.mbox"))));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("Broken2.mbox"))));

    // A destination that is not there is a failure too, with nothing made.
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const FolderReport none = reconcile(missing, before);
    QVERIFY(!none.ok);
    QVERIFY(!none.failure.isEmpty());
    // Reconciling must not create the destination, or a mistyped or unmounted directory would come
    // into being as an empty backup.
    QVERIFY(!QFileInfo::exists(missing));
}

// The folders a backup of some classes takes: mail folders named exactly as before, the other
// classes' folders named distinct among themselves, all in the server's order.
void TestFolderIdentity::backupFoldersByClass_data() {
    // The column type is unsigned, and Qt Test insists that each value has exactly the column's
    // type, so the class flags are converted in each row.
    QTest::addColumn<unsigned>("classes");
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("everything") << unsigned(AllClasses)
                                << QStringList{"1|Inbox|mail",
                                               "6|Calendar|calendar",
                                               "7|Contacts|contacts",
                                               "8|Tasks|tasks",
                                               "10|Old|mail",
                                               "11|Old (Inbox)|mail",
                                               "14|Old|calendar",
                                               "15|Old (Calendar)|calendar",
                                               "16|Old (Contacts)|contacts"};
    // Two mail folders are called Old; the one inside Inbox is shown as "Old (Inbox)". Both names
    // are the same as in the row with all classes, so taking more classes along does not rename a
    // mail folder.
    QTest::newRow("mail alone, as before")
        << unsigned(MailClass) << QStringList{"1|Inbox|mail", "10|Old|mail", "11|Old (Inbox)|mail"};
    // Calendar 14 is plain "Old" although mail folder 10 has that name too, since mail and the
    // other classes are named apart. Folder 15 collides with 14 and gets its parent's name added.
    QTest::newRow("calendars and tasks")
        << unsigned(CalendarClass | TasksClass)
        << QStringList{"6|Calendar|calendar", "8|Tasks|tasks", "14|Old|calendar",
                       "15|Old (Calendar)|calendar"};
    QTest::newRow("nothing") << unsigned(NoClass) << QStringList();
}

void TestFolderIdentity::backupFoldersByClass() {
    QFETCH(unsigned, classes);
    QFETCH(QStringList, kept);
    // Types 11 and 10, Journal and Notes, belong to no class that is backed up, so ids 9 and 17
    // are missing even from the row that asks for everything.
    const std::vector<Listed> folders{
        {"1", "0", "Inbox", 2}, {"6", "0", "Calendar", 8}, {"7", "0", "Contacts", 9},
        {"8", "0", "Tasks", 7}, {"9", "0", "Journal", 11}, {"10", "0", "Old", 12},
        {"11", "1", "Old", 12}, {"14", "0", "Old", 13},    {"15", "6", "Old", 13},
        {"16", "7", "Old", 14}, {"17", "0", "Notes", 10}};
    QStringList got;
    // Each folder becomes "id|name|class", and the list is not sorted, so a change in the order of
    // the server's folders would fail the comparison as well.
    for (const Folder& folder : backupFolders(listOf(folders), classes))
        got << QString::fromStdString(folder.server_id + "|" + folder.display_name + "|" +
                                      itemClassName(itemClassOf(folder.type)));
    QCOMPARE(got, kept);
}

// Uses an application object without a GUI, so the test runs where there is no display.
QTEST_GUILESS_MAIN(TestFolderIdentity)
#include "tst_engine_folderidentity.moc"
