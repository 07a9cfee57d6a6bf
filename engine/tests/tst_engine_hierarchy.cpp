// SPDX-License-Identifier: GPL-3.0-or-later
// The folder list kept per device: beside the mail for a destination's device and in the settings
// for the installation's own, brought up to date from its FolderSync key by the sign-in and by a
// run under a destination's device; and which device a destination's run uses.

#include "testing/engine_accountfixture.h"
#include "testing/engine_testsupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>
#include <eas/codec.hpp>
#include <eas/connection.hpp>
#include <eas/folder_hierarchy.hpp>
#include <eas/foldersync.hpp>

#include <functional>
#include <memory>
#include <sys/stat.h>

#include "accountstate.h"
#include "destination.h"
#include "hierarchystate.h"
#include "localserver/server.hpp"
#include "runtime.h"
#include "saveddevice.h"
#include "settingskeys.h"
#include "signinplan.h"
#include "signintask.h"

using namespace engine;
using namespace enginetest;

namespace {

// The FolderSync keys the server was sent, in order.
QStringList folderSyncKeys(const localserver::server& server) {
    // A FolderSync request without a readable key still adds an entry, a null string, so the
    // length of the list is also the number of FolderSync requests. Tests that compare the whole
    // list therefore prove how many were sent.
    QStringList keys;
    for (const localserver::recorded_request& r : server.requests()) {
        if (r.command != "FolderSync")
            continue;
        const QString xml = QString::fromStdString(r.xml);
        const int start = xml.indexOf(QLatin1String("<SyncKey>"));
        const int end = xml.indexOf(QLatin1String("</SyncKey>"));
        // The 9 is the length of "<SyncKey>", so the text taken starts just after the opening tag
        // and stops before the closing one.
        keys << (start >= 0 && end > start ? xml.mid(start + 9, end - start - 9) : QString());
    }
    return keys;
}

// Joins each name to its parent id, as in "Archive<3", so one comparison of string lists catches a
// rename, a move, a missing folder and a changed order.
QStringList names(const FolderList& folders) {
    QStringList result;
    for (const Folder& f : folders)
        result << QString::fromStdString(f.display_name + "<" + f.parent_id);
    return result;
}

// The state file's identity: a replaced file is a new one.
QString fileIdentity(const QString& path) {
    // Inode and modification time together change both when a new file takes the old one's place
    // and when the file is rewritten where it stands. lstat looks at the entry itself and does not
    // follow a symlink.
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QString();
    return QStringLiteral("%1:%2:%3")
        .arg(info.st_ino)
        .arg(info.st_mtim.tv_sec)
        .arg(info.st_mtim.tv_nsec);
}

// Finds the state file by its suffix, so the tests need not know how its name is made. It takes
// the first match, which is enough because each test keeps the list of a single user in a
// destination; null means nothing was written.
QString hierarchyFile(const QString& directory) {
    const QDir states(Destination::stateDirectory(directory));
    const QStringList found =
        states.entryList(QStringList{QStringLiteral("*.folders")}, QDir::Files | QDir::System);
    return found.isEmpty() ? QString() : states.filePath(found.first());
}

// Builds a whole successful answer to inject. The changes go in as raw XML, so the caller must
// pass well-formed elements, and the key becomes the one the client has to send next time.
std::string folderSyncAnswer(const std::string& key, const std::string& changes) {
    return eas::activesync_doctype() +
           "<FolderSync xmlns=\"FolderHierarchy:\"><Status>1</Status><SyncKey>" + key +
           "</SyncKey><Changes>" + changes + "</Changes></FolderSync>";
}

} // namespace

// Each test gets cleared settings and a new account from init(), so no test depends on what an
// earlier one kept.
class TestHierarchy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void stateIsKeptBesideTheMailAndInTheSettings();
    void stateOfAnotherKindIsNotUsed_data();
    void stateOfAnotherKindIsNotUsed();
    void signInGoesOnFromTheKeptKey();
    void refusedKeyStartsAgainFromZero();
    void refreshKeepsTheDestinationDevicesList();
    void serverChangesAreApplied();
    void deletedFolderOnlyLeavesTheList();
    void deviceLimitSaysWhatToDo();
    void refusedRefreshSaysWhy();
    void newDestinationGetsADeviceOfItsOwn();
    void savedDeviceComesFromTheAccountStateToo();
    void installationDeviceIsMadeOnce();

private:
    // Runs one complete sign-in from the given kept state and hands back the outcome. Storing the
    // resulting hierarchy is left to the caller, which lets a test choose what the next sign-in
    // starts from.
    SignInTask::Outcome signIn(const localserver::server& server, const std::string& device,
                               const HierarchyState& kept);

    // A member and not a local of initTestCase(), so the directory lasts as long as the test
    // object.
    std::unique_ptr<QTemporaryDir> settingsHolder;
    // The account each test's server is started from, replaced before every test.
    std::unique_ptr<TestAccount> mail;
};

// Has to run before init(), which clears QSettings: without the isolation that would wipe the real
// settings of whoever runs the tests. Qt Test calls it once, ahead of the first init().
void TestHierarchy::initTestCase() {
    isolateSettings(settingsHolder);
}

void TestHierarchy::init() {
    QSettings().clear();
    mail = std::make_unique<TestAccount>();
    // The order matters. The tests address these folders by server id, with "2" for Sent Items and
    // "3" for Projects, and compare the lists in this order.
    mail->addFolder("Inbox", 2);
    mail->addFolder("Sent Items", 1);
    mail->addFolder("Projects", 1);
}

SignInTask::Outcome TestHierarchy::signIn(const localserver::server& server,
                                          const std::string& device, const HierarchyState& kept) {
    SignInTask::Input input;
    input.email = testUser;
    input.server = server.base_url();
    input.deviceId = device;
    input.credentials = SignInPlan::password(testPassword);
    input.keptHierarchy = kept;
    // A new task for each call, so what one sign-in learned reaches the next only through the kept
    // state passed in.
    SignInTask task;
    return task.run(input);
}

void TestHierarchy::stateIsKeptBesideTheMailAndInTheSettings() {
    HierarchyState state;
    state.server = "https://mail.example.test";
    state.user = testUser;
    state.deviceId = "123412341234";
    // The space in the key, and the space, line break and percent sign in the second folder's
    // name, are deliberate: the file has one record to a line with fields parted by spaces, so
    // these values come back whole only if they are escaped.
    state.syncKey = "k 7";
    state.folders = {Folder("1").set_parent_id("0").set_display_name("Inbox").set_type(2),
                     Folder("9").set_parent_id("1").set_display_name("A b\nc%").set_type(12)};
    QTemporaryDir destination;
    QVERIFY(state.write(destination.path()));
    QSettings settings;
    state.write(settings);

    // The same expectations are run against both stores, so the directory and the settings cannot
    // drift apart in what they accept.
    for (const bool fromSettings : {false, true}) {
        const HierarchyState kept =
            fromSettings
                ? keptHierarchy(settings, state.server, state.user, state.deviceId)
                : keptHierarchy(destination.path(), state.server, state.user, state.deviceId);
        QCOMPARE(kept.syncKey, state.syncKey);
        QCOMPARE(kept.server, state.server);
        QVERIFY(eas::foldersync::same_folders(kept.folders, state.folders));
        // Another device, server or user starts from the beginning.
        for (const HierarchyState& other :
             {fromSettings ? keptHierarchy(settings, state.server, state.user, "999")
                           : keptHierarchy(destination.path(), state.server, state.user, "999"),
              fromSettings
                  ? keptHierarchy(settings, "https://other.test", state.user, state.deviceId)
                  : keptHierarchy(destination.path(), "https://other.test", state.user,
                                  state.deviceId)}) {
            // Key "0" asks the server for the full list, so it has to come with an empty folder
            // list. Keeping either half of a state that belongs to someone else would apply
            // changes to the wrong base.
            QCOMPARE(other.syncKey, std::string("0"));
            QVERIFY(other.folders.empty());
        }
    }
    // Asking for a user who has no list here gives Missing, not Corrupt. The file of the other
    // user is not mistaken for a damaged one.
    HierarchyState none;
    QCOMPARE(HierarchyState::read(destination.path(), "someone@else.test", none),
             HierarchyState::Read::Missing);
}

void TestHierarchy::stateOfAnotherKindIsNotUsed_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("symlink");
    // The expected result travels as an int, which spares registering the enum with Qt's meta type
    // system for the data table.
    QTest::addColumn<int>("read");
    // A complete file: format line, server, user, device and key, then a folder as id, parent,
    // type and name, then the closing line. Each row below but the symlink one spoils a single
    // thing in it.
    const QByteArray good = QByteArray("quillmere-folder-list 1\nserver s\nuser ") + testUser +
                            "\ndevice d\nkey k\nfolder 1 0 2 Inbox\nend ok\n";
    QTest::newRow("good") << good << false << int(HierarchyState::Read::Ok);
    // replace() changes the array it is called on, so the rows work on a copy and leave the good
    // text intact for the rows after them.
    QTest::newRow("newer format") << QByteArray(good).replace("list 1", "list 2") << false
                                  << int(HierarchyState::Read::Newer);
    // The last 7 bytes are exactly "end ok" and its line break. All the lines before it are whole,
    // so the missing closing line is the only sign that the file was cut.
    QTest::newRow("cut short") << good.left(good.size() - 7) << false
                               << int(HierarchyState::Read::Corrupt);
    QTest::newRow("type not a number") << QByteArray(good).replace(" 2 Inbox", " x Inbox") << false
                                       << int(HierarchyState::Read::Corrupt);
    // The file lies where testUser's list is looked for but names somebody else inside, so the
    // user in the contents has to be checked as well.
    QTest::newRow("another user") << QByteArray(good).replace(testUser, "x@y.test") << false
                                  << int(HierarchyState::Read::Corrupt);
    // The text is the same as in the good row, which leaves the symlink as the sole reason for the
    // refusal.
    QTest::newRow("through a symlink") << good << true << int(HierarchyState::Read::Corrupt);
}

void TestHierarchy::stateOfAnotherKindIsNotUsed() {
    QFETCH(QByteArray, contents);
    QFETCH(bool, symlink);
    QFETCH(int, read);
    QTemporaryDir destination;
    HierarchyState state;
    state.user = testUser;
    // Writes a real state just to learn the file's path, then removes it so that the row's
    // contents can be put in exactly the place the reader looks.
    QVERIFY(state.write(destination.path()));
    const QString path = hierarchyFile(destination.path());
    QVERIFY(!path.isEmpty());
    QVERIFY(QFile::remove(path));
    if (symlink) {
        const QString elsewhere = destination.filePath(QStringLiteral("elsewhere"));
        writeFile(elsewhere, contents);
        QVERIFY(QFile::link(elsewhere, path));
    } else {
        writeFile(path, contents);
    }
    HierarchyState found;
    QCOMPARE(int(HierarchyState::read(destination.path(), testUser, found)), read);
    const HierarchyState kept = keptHierarchy(destination.path(), "s", testUser, "d");
    // A newer or corrupt file is treated like no file by keptHierarchy(): the key falls back to
    // "0" and the list is fetched anew.
    QCOMPARE(kept.syncKey, std::string(read == int(HierarchyState::Read::Ok) ? "k" : "0"));
}

void TestHierarchy::signInGoesOnFromTheKeptKey() {
    const Runtime runtime;
    localserver::server server(mail->options());
    server.start();
    QSettings settings;
    const std::string device = "111122223333";

    // init() cleared the settings, so this first sign-in starts from key "0".
    const SignInTask::Outcome first =
        signIn(server, device, keptHierarchy(settings, server.base_url(), testUser, device));
    QVERIFY2(first.ok, first.message.c_str());
    QVERIFY(first.hierarchyChanged);
    // Starting from "0" because nothing was kept does not count as a reset; that flag is for a
    // kept key that had to be given up.
    QVERIFY(!first.hierarchyReset);
    QCOMPARE(first.credentials.hierarchyDevice, device);
    QCOMPARE(first.hierarchy.deviceId, device);
    QCOMPARE(names(first.hierarchy.folders),
             (QStringList{"Inbox<0", "Sent Items<0", "Projects<0"}));
    // Without this write the second sign-in would find nothing kept and start from "0" again.
    first.hierarchy.write(settings);
    QCOMPARE(folderSyncKeys(server).value(0), QStringLiteral("0"));

    // Drops the first sign-in's requests, so the key list below holds just those of the second.
    server.clear_requests();
    const SignInTask::Outcome second =
        signIn(server, device, keptHierarchy(settings, server.base_url(), testUser, device));
    QVERIFY2(second.ok, second.message.c_str());
    // One FolderSync, with the kept key; nothing changed, nothing to keep.
    QCOMPARE(folderSyncKeys(server), QStringList{QString::fromStdString(first.hierarchy.syncKey)});
    // Guards the comparison above: had the server handed out "0" as its key, a fresh start would
    // look the same as going on from the kept one.
    QVERIFY(first.hierarchy.syncKey != "0");
    QVERIFY(!second.hierarchyChanged);
    QVERIFY(!second.hierarchyReset);
    // The server reported no changes, so these folders can only come from the kept list.
    QCOMPARE(names(second.folders), names(first.folders));
}

void TestHierarchy::refusedKeyStartsAgainFromZero() {
    const Runtime runtime;
    localserver::server server(mail->options());
    server.start();
    HierarchyState kept;
    kept.server = server.base_url();
    kept.user = testUser;
    kept.deviceId = "444455556666";
    kept.syncKey = "a-key-the-server-never-gave";
    // A folder the server does not have. It shows further down whether the kept list was dropped
    // or merged with the new one.
    kept.folders = {Folder("77").set_parent_id("0").set_display_name("Old").set_type(12)};

    const SignInTask::Outcome outcome = signIn(server, kept.deviceId, kept);
    QVERIFY2(outcome.ok, outcome.message.c_str());
    QVERIFY(outcome.hierarchyReset);
    QVERIFY(outcome.hierarchyChanged);
    // The refused key comes first and "0" directly after it, within the same sign-in. Later
    // requests, if there are any, are not looked at.
    QCOMPARE(folderSyncKeys(server).mid(0, 2),
             (QStringList{QString::fromStdString(kept.syncKey), QStringLiteral("0")}));
    // "Old" is gone: after a reset the list is built from the full answer alone.
    QCOMPARE(names(outcome.hierarchy.folders),
             (QStringList{"Inbox<0", "Sent Items<0", "Projects<0"}));
}

void TestHierarchy::refreshKeepsTheDestinationDevicesList() {
    const Runtime runtime;
    localserver::server server(mail->options());
    server.start();
    QTemporaryDir destination;
    LoginCredentials credentials(server.base_url(), testUser, testPassword, "777788889999");
    // Deliberately different from the device id above, so that a list saved under the wrong one of
    // the two is noticed below.
    credentials.hierarchyDevice = "111122223333";

    FolderList folders;
    QString problem;
    {
        // Each refresh gets a connection of its own, closed off by the block, so what carries over
        // between refreshes is what was kept in the destination.
        const auto connection = credentials.connect();
        QVERIFY2(refreshHierarchy(*connection, destination.path(), credentials, &folders, &problem),
                 qPrintable(problem));
    }
    QVERIFY(problem.isEmpty());
    QCOMPARE(names(folders), (QStringList{"Inbox<0", "Sent Items<0", "Projects<0"}));
    HierarchyState kept;
    QCOMPARE(HierarchyState::read(destination.path(), testUser, kept), HierarchyState::Read::Ok);
    QCOMPARE(kept.deviceId, credentials.deviceId);
    QCOMPARE(kept.server, credentials.server);
    QVERIFY(kept.syncKey != "0");
    // Taken after the first refresh has written the file, as the mark to compare with after the
    // second.
    const QString file = hierarchyFile(destination.path());
    const QString identity = fileIdentity(file);

    // Nothing changed on the server: the kept key is sent and no byte is written.
    server.clear_requests();
    // Emptied so that the check below proves the refresh fills the list even when the server has
    // nothing new to say.
    folders.clear();
    {
        const auto connection = credentials.connect();
        QVERIFY(refreshHierarchy(*connection, destination.path(), credentials, &folders, &problem));
    }
    QCOMPARE(folderSyncKeys(server), QStringList{QString::fromStdString(kept.syncKey)});
    QCOMPARE(names(folders), (QStringList{"Inbox<0", "Sent Items<0", "Projects<0"}));
    QCOMPARE(fileIdentity(file), identity);

    // A change on the server is applied to the kept list and kept.
    server.inject("FolderSync", localserver::fault::xml_answer(folderSyncAnswer(
                                    "k9", "<Update><ServerId>3</ServerId><ParentId>1</ParentId>"
                                          "<DisplayName>Clients</DisplayName><Type>12</Type>"
                                          "</Update>")));
    {
        const auto connection = credentials.connect();
        QVERIFY(refreshHierarchy(*connection, destination.path(), credentials, &folders, &problem));
    }
    QCOMPARE(names(folders), (QStringList{"Inbox<0", "Sent Items<0", "Clients<1"}));
    QCOMPARE(HierarchyState::read(destination.path(), testUser, kept), HierarchyState::Read::Ok);
    // The new key must be stored together with the changed list. An old key beside the new list
    // would have the same changes sent again, and a new key beside the old list would lose them.
    QCOMPARE(kept.syncKey, std::string("k9"));
    QCOMPARE(names(kept.folders), names(folders));
}

void TestHierarchy::serverChangesAreApplied() {
    const Runtime runtime;
    localserver::server server(mail->options());
    server.start();
    QSettings settings;
    const std::string device = "131313131313";
    // Each sign-in reads what the one before it stored, and writes only when something changed, as
    // the flag asks. The steps below depend on this chain.
    const auto signInAndKeep = [&]() {
        const SignInTask::Outcome outcome =
            signIn(server, device, keptHierarchy(settings, server.base_url(), testUser, device));
        if (outcome.ok && outcome.hierarchyChanged)
            outcome.hierarchy.write(settings);
        return outcome;
    };
    QVERIFY(signInAndKeep().ok);

    // The label is more than text for a failed check: the step called "nothing" is the one that
    // must report no change.
    struct Step {
        const char* what;
        std::function<void()> change;
        QStringList expected;
    };
    // The steps build on each other and cannot be reordered. Folder 40 is added under 3, 3 is then
    // renamed, 40 moves from 3 to 1, and 2 is deleted last; each expected list is the whole list
    // after that step.
    const std::vector<Step> steps = {
        {"nothing", [] {}, {"Inbox<0", "Sent Items<0", "Projects<0"}},
        {"added",
         [&] { server.add_folder("40", "3", "Archive", 12); },
         {"Inbox<0", "Sent Items<0", "Projects<0", "Archive<3"}},
        {"renamed",
         [&] { server.rename_folder("3", "Clients"); },
         {"Inbox<0", "Sent Items<0", "Clients<0", "Archive<3"}},
        {"moved",
         [&] { server.rename_folder("40", "Archive", "1"); },
         {"Inbox<0", "Sent Items<0", "Clients<0", "Archive<1"}},
        {"deleted", [&] { server.delete_folder("2"); }, {"Inbox<0", "Clients<0", "Archive<1"}},
    };
    for (const Step& step : steps) {
        step.change();
        // Cleared after the change and before the sign-in, so the keys checked below belong to
        // this step alone.
        server.clear_requests();
        const SignInTask::Outcome outcome = signInAndKeep();
        QVERIFY2(outcome.ok, step.what);
        QVERIFY2(!outcome.hierarchyReset, step.what);
        // The label is made a std::string because comparing two char pointers would compare
        // addresses, not text.
        QCOMPARE(outcome.hierarchyChanged, std::string(step.what) != "nothing");
        QCOMPARE(names(outcome.folders), step.expected);
        // Never from the beginning again.
        const QStringList keys = folderSyncKeys(server);
        QVERIFY2(!keys.isEmpty() && !keys.contains(QStringLiteral("0")), step.what);
        // Reads the list back from the settings too, since a right outcome with a wrong stored
        // list would only show up at the next step.
        QCOMPARE(names(keptHierarchy(settings, server.base_url(), testUser, device).folders),
                 step.expected);
    }
    // All the sign-ins used one device id, so the server must have seen a single device.
    QCOMPARE(server.device_count(), std::size_t(1));
}

void TestHierarchy::deletedFolderOnlyLeavesTheList() {
    const Runtime runtime;
    localserver::server server(mail->options());
    server.start();
    QTemporaryDir destination;
    const QByteArray saved = "From a@b Sat Jan  1 00:00:00 2000\nSubject: kept\n\nbody\n";
    // Stands for mail saved earlier from the Projects folder, which the server is about to report
    // as deleted.
    writeFile(destination.filePath(QStringLiteral("Projects.mbox")), saved);
    LoginCredentials credentials(server.base_url(), testUser, testPassword, "777788889999");
    FolderList folders;
    QString problem;
    {
        const auto connection = credentials.connect();
        QVERIFY(refreshHierarchy(*connection, destination.path(), credentials, &folders, &problem));
    }
    // The first deletion is Projects. The second names an id that is not in the list and must be
    // passed over without failing the refresh.
    server.inject("FolderSync", localserver::fault::xml_answer(folderSyncAnswer(
                                    "k2", "<Delete><ServerId>3</ServerId></Delete>"
                                          "<Delete><ServerId>404</ServerId></Delete>")));
    {
        const auto connection = credentials.connect();
        QVERIFY(refreshHierarchy(*connection, destination.path(), credentials, &folders, &problem));
    }
    QCOMPARE(names(folders), (QStringList{"Inbox<0", "Sent Items<0"}));
    // Compared byte for byte: a deletion on the server changes the folder list and leaves the
    // saved mail as it was.
    QCOMPARE(readAll(destination.filePath(QStringLiteral("Projects.mbox"))), saved);
}

void TestHierarchy::deviceLimitSaysWhatToDo() {
    const Runtime runtime;
    localserver::server server(mail->options());
    server.start();
    // Makes the server answer FolderSync with status 177, which has to reach the user as the
    // device limit text and not as a general failure.
    server.inject("FolderSync", localserver::fault::command_status(177));
    const SignInTask::Outcome outcome = signIn(server, "121212121212", HierarchyState());
    QVERIFY(!outcome.ok);
    QCOMPARE(int(outcome.kind), int(eas::failure::provisioning));
    QCOMPARE(outcome.message, std::string(eas::connection::device_limit_text));

    // And for a run's refresh of a destination device's list.
    server.inject("FolderSync", localserver::fault::command_status(177));
    QTemporaryDir destination;
    LoginCredentials credentials(server.base_url(), testUser, testPassword, "777788889999");
    FolderList folders;
    QString problem;
    const auto connection = credentials.connect();
    // Starts as a different value, so the check below passes only if the refresh really sets it.
    eas::failure failure = eas::failure::other;
    QVERIFY(!refreshHierarchy(*connection, destination.path(), credentials, &folders, &problem,
                              &failure));
    QCOMPARE(problem, QString::fromLatin1(eas::connection::device_limit_text));
    QCOMPARE(int(failure), int(eas::failure::provisioning));
    // A failed refresh leaves no state file behind, so the next one does not go on from a list
    // that was never received.
    QVERIFY(hierarchyFile(destination.path()).isEmpty());
}

void TestHierarchy::refusedRefreshSaysWhy() {
    const Runtime runtime;
    localserver::server server(mail->options());
    server.start();
    QTemporaryDir destination;
    // The wrong password makes the refusal come from the server while the rest of the setup
    // matches the refreshes that succeed.
    LoginCredentials credentials(server.base_url(), testUser, "not the password", "777788889999");
    FolderList folders;
    QString problem;
    eas::failure failure = eas::failure::other;
    const auto connection = credentials.connect();
    QVERIFY(!refreshHierarchy(*connection, destination.path(), credentials, &folders, &problem,
                              &failure));
    QCOMPARE(int(failure), int(eas::failure::unauthorized));
    QVERIFY(!problem.isEmpty());
    // On failure the caller's list stays empty, so a refusal cannot be taken for an account
    // without folders as long as the return value is checked.
    QVERIFY(folders.empty());
    QVERIFY(hierarchyFile(destination.path()).isEmpty());
}

void TestHierarchy::newDestinationGetsADeviceOfItsOwn() {
    LoginCredentials signedIn("https://mail.example.test", testUser, "pw", "100000000001");
    signedIn.hierarchyDevice = signedIn.deviceId;
    // The wizard's policy key "55" must not turn up under another device; the checks below follow
    // where it goes.
    signedIn.policy = std::make_shared<PolicyHolder>("55");

    // A new destination: a new device, with a policy holder of its own.
    QTemporaryDir fresh;
    const LoginCredentials first = SignInPlan::forDestination(signedIn, fresh.path());
    QVERIFY(!first.deviceId.empty());
    QVERIFY(first.deviceId != signedIn.deviceId);
    // The device for the mail is new, but the hierarchy device stays the one that signed in.
    QCOMPARE(first.hierarchyDevice, signedIn.deviceId);
    // A separate holder with an empty key: sharing the pointer would let one device's policy key
    // be used, or overwritten, by the other.
    QVERIFY(first.policy && first.policy != signedIn.policy);
    QCOMPARE(first.policy->key(), std::string());
    // The source is shared, unlike the policy holder; the pointers are compared, not the contents.
    QCOMPARE(first.source.get(), signedIn.source.get());
    // Another new destination: another device.
    QTemporaryDir other;
    QVERIFY(SignInPlan::forDestination(signedIn, other.path()).deviceId != first.deviceId);

    // A destination whose account state names its device goes on with it, and with its policy
    // key when the key belongs to that device.
    QTemporaryDir kept;
    AccountState account;
    account.server = signedIn.server;
    account.user = testUser;
    account.deviceId = "200000000002";
    account.policyKey = "77";
    QVERIFY(account.write(kept.path()));
    const LoginCredentials again = SignInPlan::forDestination(signedIn, kept.path());
    QCOMPARE(again.deviceId, account.deviceId);
    // The key is "77" from the account state, not the "55" of the wizard's device.
    QCOMPARE(again.policy->key(), std::string("77"));

    // The wizard's own device in the destination: nothing changes.
    account.deviceId = signedIn.deviceId;
    QVERIFY(account.write(kept.path()));
    const LoginCredentials same = SignInPlan::forDestination(signedIn, kept.path());
    QCOMPARE(same.deviceId, signedIn.deviceId);
    QCOMPARE(same.policy.get(), signedIn.policy.get());
}

void TestHierarchy::savedDeviceComesFromTheAccountStateToo() {
    QTemporaryDir destination;
    // With no account state in the directory the answer is an empty string, not an error.
    QCOMPARE(savedDeviceId(destination.path(), testUser), std::string());
    AccountState account;
    account.server = "https://mail.example.test";
    account.user = testUser;
    account.deviceId = "300000000003";
    QVERIFY(account.write(destination.path()));
    QCOMPARE(savedDeviceId(destination.path(), testUser), account.deviceId);
    // The server is an optional further condition: left out, the user alone decides; given, it
    // must match too, as the next check shows with another server.
    QCOMPARE(savedDeviceId(destination.path(), testUser, account.server), account.deviceId);
    QCOMPARE(savedDeviceId(destination.path(), testUser, "https://other.test"), std::string());
    QCOMPARE(savedDeviceId(destination.path(), "someone@else.test"), std::string());
    // The destination's own device goes before the one from the settings, so a destination keeps
    // its device whatever the installation uses.
    QCOMPARE(SignInPlan::deviceId(destination.path(), testUser, "", "settings-device"),
             account.deviceId);
}

void TestHierarchy::installationDeviceIsMadeOnce() {
    QSettings settings;
    // Holds because init() cleared the settings; otherwise the calls below could return an older
    // id and prove nothing about making one.
    QVERIFY(!settings.contains(QLatin1String(kUserDeviceIdKey)));
    const std::string made = SignInPlan::settingsDeviceId(settings);
    QVERIFY(!made.empty());
    // The id is stored by the same call that makes it, so the caller has nothing to save.
    QCOMPARE(settings.value(QLatin1String(kUserDeviceIdKey)).toString().toStdString(), made);
    QCOMPARE(SignInPlan::settingsDeviceId(settings), made);
    // A second QSettings object reads the same store, which shows that the id comes from there and
    // not from the first object.
    QSettings again;
    QCOMPARE(SignInPlan::settingsDeviceId(again), made);
}

// Supplies a main() without a GUI application, so the tests run where there is no display.
QTEST_GUILESS_MAIN(TestHierarchy)
#include "tst_engine_hierarchy.moc"
