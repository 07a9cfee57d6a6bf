// SPDX-License-Identifier: GPL-3.0-or-later
// The claims of a run of many folders: made in one pass, under one lock of the state folder,
// before any worker starts, with what one claim after another would give; each worker's sink
// takes its folder's claim. A run killed at any step of it, or of the downloads after it, leaves
// what the next run settles: every message once, where the folder's one state says.

#include "destination.h"
#include "durablefile.h"
#include "folderplace.h"
#include "mailboxstate.h"
#include "syncthread.h"
#include "testing/engine_accountfixture.h"
#include "transferrun.h"

#include <eas/initialize.hpp>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace engine;
using namespace enginetest;

namespace {

// Tests that claiming many folders in one pass matches claiming them one by one, that the claims
// are on disk before the first download starts, and that a backup recovers from a kill at any
// durable step. The program plays two parts: without the switch it runs the Qt tests against a
// local server, and with it it is a child that makes one transfer run and may be killed on the
// way. The kill test starts this same executable again, gives the step number through the
// environment, then finishes the backup in its own process and checks mailboxes and states. Both
// parts drive their transfers through runAll, which turns a signal-driven run into one blocking
// call.
const char* const childSwitch = "--run";
// Bounds both the event loop in runAll and the wait for a child process, so a run that hangs fails
// its test instead of blocking it.
const int runTimeoutMs = 60000;

Folder folderOf(const TestAccount::Folder& served) {
    return Folder(served.id)
        .set_parent_id(served.parent)
        .set_display_name(served.name)
        .set_type(12);
}

FolderList foldersOf(const TestAccount& account) {
    FolderList all;
    for (const TestAccount::Folder& served : account.folders)
        all.push_back(folderOf(served));
    return all;
}

// Runs a transfer run of `folders` to its end; true when no folder failed.
bool runAll(const LoginCredentials& credentials, const FolderList& folders, const QString& where,
            bool resume, int maxRunning, const std::function<void(TransferRun&)>& watch = {}) {
    TransferRun run(credentials, folders, where, resume);
    run.setAccountFolders(folders);
    run.setMaxRunning(maxRunning);
    bool failed = false;
    bool ended = false;
    // A failed folder does not end the wait: its text goes to stderr, the flag is kept, and the
    // loop below goes on until the whole run has ended.
    QObject::connect(&run, &TransferRun::folderEnded,
                     [&failed](int, const Error& error, const QString& text) {
                         if (error.failed()) {
                             failed = true;
                             std::fprintf(stderr, "%s\n", qPrintable(text));
                         }
                     });
    QObject::connect(&run, &TransferRun::runEnded, [&ended]() { ended = true; });
    // The caller connects its own slots here, before start(), so that it cannot miss the first
    // folder's start.
    if (watch)
        watch(run);
    run.start();
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < runTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // A run that times out counts as failed too, since `ended` is then still false.
    return ended && !failed;
}

// The child: one run of the folders "id/name" given, exit code 0 when none failed.
int runChild(int argc, char** argv) {
    // Five arguments at least: the program, the switch, the URL, the directory and one folder. The
    // exit codes tell the cases apart: 2 for wrong usage, 3 for a run that failed or timed out, 0
    // for success.
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s --run URL DIRECTORY ID/NAME...\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    LoginCredentials credentials{argv[2], testUser, testPassword, "100200300400"};
    FolderList folders;
    for (int i = 4; i < argc; ++i) {
        // Only the first slash separates: "5/Sent/Old" gives the id "5" and the name "Sent/Old".
        const QString item = QString::fromLocal8Bit(argv[i]);
        folders.push_back(Folder(item.section(QLatin1Char('/'), 0, 0).toStdString())
                              .set_parent_id("0")
                              .set_display_name(item.section(QLatin1Char('/'), 1).toStdString())
                              .set_type(12));
    }
    return runAll(credentials, folders, QString::fromLocal8Bit(argv[3]), true, 2) ? 0 : 3;
}

// The state of the folder `id` in `where`; false when there is none.
bool stateOf(const QString& where, const LoginCredentials& credentials, const std::string& id,
             MailboxState& state) {
    return MailboxState::read(Destination::statePath(where, credentials, id), state) ==
           MailboxState::Read::Ok;
}

// The state folder's files with their contents; a state kept aside is named without the time
// it was kept aside.
QMap<QString, QByteArray> stateFolderFiles(const QString& where) {
    // Keyed by name, so two state folders compare equal only when names and contents both agree.
    // Hidden files are listed as well, which makes a leftover dot file show up as a difference.
    QMap<QString, QByteArray> files;
    const QDir dir(Destination::stateDirectory(where));
    static const QRegularExpression stamp(QStringLiteral("\\.set-aside-\\d+$"));
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (name == QLatin1String("lock"))
            continue;
        // The digits differ between two directories filled one after the other, so they are cut:
        // "a.state.set-aside-17" is listed as "a.state.set-aside".
        QString shown = name;
        shown.replace(stamp, QStringLiteral(".set-aside"));
        files.insert(shown, readAll(dir.filePath(name)));
    }
    return files;
}

// This server is never contacted: the account exists only in the states and claims of the
// comparison test, which makes no transfer run.
const std::string storeServer = "https://mail.example.test";
const std::string storeUser = "someone@example.test";

// What a folder's sink would ask for: the account, device and folder are filled in, while the
// mailbox file and sync key are left for the claim to settle.
MailboxState wantedState(const std::string& id, const std::string& name) {
    MailboxState wanted;
    wanted.server = storeServer;
    wanted.user = storeUser;
    wanted.deviceId = "device-1";
    wanted.folderId = id;
    wanted.folderName = name;
    return wanted;
}

// Splits the path at its slashes, parents first: "Projects/Clients" becomes the names "Projects"
// and "Clients".
FolderPlace placeOf(const std::string& id, const QString& path) {
    FolderPlace place;
    place.folderId = id;
    place.type = 12;
    for (const QString& name : path.split(QLatin1Char('/')))
        place.names.push_back(name.toStdString());
    return place;
}

// A state of the store's account (or of `user`) naming `file`, written into `where`.
void writeSaved(const QString& where, const std::string& id, const QString& file,
                const std::string& user = storeUser) {
    // The folder's name is the file name up to its first dot, so "Old Mail.mbox" belongs to a
    // folder "Old Mail".
    MailboxState state = wantedState(id, file.section(QLatin1Char('.'), 0, 0).toStdString());
    state.user = user;
    state.mailboxFile = file;
    // A key other than "0", so that a claim which keeps the saved progress can be told from one
    // which starts over.
    state.syncKey = "7";
    // Makes the state folder as well, so a caller may put further files there afterwards. A
    // failing check leaves only this helper; callers have to look at QTest::currentTestFailed().
    QVERIFY(QDir().mkpath(Destination::stateDirectory(where)));
    QVERIFY(state.write(Destination::stateDirectory(where) + QLatin1Char('/') +
                        Destination::folderKey(storeServer, user, id) + QStringLiteral(".state")));
}

} // namespace

class TestClaimAll : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void claimAllGivesWhatClaimsOneByOneGive_data();
    void claimAllGivesWhatClaimsOneByOneGive();
    void everyFolderIsClaimedBeforeAnyWorkerStarts_data();
    void everyFolderIsClaimedBeforeAnyWorkerStarts();
    void killedAtEveryStepTheNextRunSettles();

private:
    std::unique_ptr<QTemporaryDir> settingsHolder;
    std::unique_ptr<TestAccount> account;
    std::unique_ptr<localserver::server> server;
};

void TestClaimAll::initTestCase() {
    isolateSettings(settingsHolder);
    account.reset(new TestAccount);
    // The folders hold different numbers of messages, so a mailbox filled from the wrong folder
    // cannot pass by its count alone.
    account->addFolder("Inbox", 3);
    account->addFolder("Notes", 2);
    account->addFolder("Archive", 4);
    server.reset(new localserver::server(account->options()));
    server->start();
}

void TestClaimAll::cleanupTestCase() {
    // Torn down in the reverse of the order they were made in: the server was built from the
    // account's options.
    server.reset();
    account.reset();
}

void TestClaimAll::claimAllGivesWhatClaimsOneByOneGive_data() {
    QTest::addColumn<QString>("saved");
    QTest::addColumn<bool>("resume");
    QTest::newRow("nothing saved") << "" << true;
    QTest::newRow("the folders' own states") << "own" << true;
    QTest::newRow("own states, from the beginning") << "own" << false;
    QTest::newRow("another account's backup") << "other" << true;
    QTest::newRow("another account's backup taken over") << "other" << false;
    QTest::newRow("an unreadable state") << "corrupt" << true;
    QTest::newRow("a move left half done") << "moving" << true;
}

// The same folders claimed in one pass, and one after another as their sinks would: the same
// claims, the same failures, the same files in the state folder.
void TestClaimAll::claimAllGivesWhatClaimsOneByOneGive() {
    QFETCH(QString, saved);
    QFETCH(bool, resume);
    // Two folders of one name get numbered mailboxes; one has no place of its own.
    std::vector<Destination::ClaimRequest> requests;
    requests.push_back(
        {wantedState("1", "Projects"), placeOf("1", QStringLiteral("Projects")), resume});
    requests.push_back(
        {wantedState("2", "Projects"), placeOf("2", QStringLiteral("Projects")), resume});
    // Lies below a name that two folders share, so its place depends on more than its own name.
    requests.push_back(
        {wantedState("3", "Clients"), placeOf("3", QStringLiteral("Projects/Clients")), resume});
    FolderPlace flat;
    flat.folderId = "4";
    flat.type = -1;
    flat.names = {"Old Mail"};
    requests.push_back({wantedState("4", "Old Mail"), flat, resume});

    QTemporaryDir one, each;
    // Both directories get the same starting state; any later difference can then come only from
    // the way the claims were made.
    for (const QTemporaryDir* dir : {&one, &each}) {
        const QString where = dir->path();
        if (saved == QLatin1String("own")) {
            writeSaved(where, "1", QStringLiteral("Projects.mbox"));
            writeSaved(where, "4", QStringLiteral("Old Mail.mbox"));
        } else if (saved == QLatin1String("other")) {
            // Another user's folder "9" already holds the very mailbox name that folder "1" would
            // want.
            writeSaved(where, "9", QStringLiteral("Projects.mbox"), "other@example.test");
        } else if (saved == QLatin1String("corrupt")) {
            writeSaved(where, "1", QStringLiteral("Projects.mbox"));
            // Put where folder "2" has its state, next to a good one for folder "1". writeSaved
            // has to come first because it creates the state folder.
            writeFile(Destination::statePath(where,
                                             LoginCredentials{storeServer, storeUser, "", ""}, "2"),
                      "not a state\n");
        } else if (saved == QLatin1String("moving")) {
            writeSaved(where, "1", QStringLiteral("Projects.mbox"));
            MailboxState moving;
            const QString path = Destination::stateDirectory(where) + QLatin1Char('/') +
                                 Destination::folderKey(storeServer, storeUser, "1") +
                                 QStringLiteral(".state");
            // Reads the saved state back and adds only the move's target. On disk just the target
            // exists, while the state still names Projects.mbox: the moment after the file was
            // renamed and before the state was brought up to date.
            QCOMPARE(MailboxState::read(path, moving), MailboxState::Read::Ok);
            moving.movingTo = QStringLiteral("Elsewhere.mbox");
            QVERIFY(moving.write(path));
            writeFile(where + QStringLiteral("/Elsewhere.mbox"), "From a\n\nbody\n");
        }
        // The checks inside writeSaved return from that helper alone, so its failure has to be
        // picked up here.
        if (QTest::currentTestFailed())
            return;
    }

    std::vector<Destination::Claim> claims;
    QStringList failures;
    {
        Destination destination(one.path());
        QString failure;
        QVERIFY(destination.open(failure));
        // The lock is held from before the states are read until after the pass and the second
        // reading, so the list handed to claimAll cannot go stale in between.
        const Destination::StateFolderLock lock(destination);
        QVERIFY(lock.held());
        Destination::StateFiles states = destination.readStateFiles();
        destination.claimAll(requests, states, claims, failures);
        // What the pass kept of the state folder is what is there now.
        const Destination::StateFiles now = destination.readStateFiles();
        // claimAll changes `states` as it goes. Entries are compared by position, so the pass must
        // also keep the order in which a fresh reading lists the files.
        QCOMPARE(states.size(), now.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            QCOMPARE(states[i].name, now[i].name);
            QCOMPARE(states[i].read, now[i].read);
            QCOMPARE(states[i].state.mailboxFile, now[i].state.mailboxFile);
            QCOMPARE(states[i].state.syncKey, now[i].state.syncKey);
        }
    }
    // Both lists have one entry for each request, including the refused ones, so index i means the
    // same folder throughout.
    QCOMPARE(claims.size(), requests.size());
    QCOMPARE(failures.size(), int(requests.size()));

    Destination destination(each.path());
    QString failure;
    QVERIFY(destination.open(failure));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        MailboxState claimed;
        bool ownState = false;
        QStringList remarks;
        QString why;
        // The second directory is claimed in the same order as the requests, since which of two
        // equal names comes first decides who gets the plain mailbox name.
        const bool ok = destination.claim(requests[i].wanted, requests[i].place, resume, claimed,
                                          ownState, remarks, why);
        // A refusal must carry the same text both ways, and an empty text means success. For a
        // refused folder the claim itself is not compared.
        QCOMPARE(failures[int(i)], why);
        QCOMPARE(ok, why.isEmpty());
        if (!ok)
            continue;
        const Destination::Claim& made = claims[i];
        QCOMPARE(made.key,
                 Destination::folderKey(storeServer, storeUser, requests[i].wanted.folderId));
        QCOMPARE(made.resume, resume);
        QCOMPARE(made.ownState, ownState);
        QCOMPARE(made.remarks, remarks);
        QCOMPARE(made.state.mailboxFile, claimed.mailboxFile);
        QCOMPARE(made.state.syncKey, claimed.syncKey);
        QCOMPARE(made.state.mailboxSize, claimed.mailboxSize);
        QCOMPARE(made.state.journalSize, claimed.journalSize);
        QCOMPARE(made.state.folderPath, claimed.folderPath);
        QCOMPARE(made.state.folderName, claimed.folderName);
    }
    // Compares what was written, not just what was returned, including states kept aside.
    QCOMPARE(stateFolderFiles(one.path()), stateFolderFiles(each.path()));
    if (saved.isEmpty()) {
        // The comparison alone would pass if both ways were wrong alike, so one result is pinned
        // down: the first request gets the plain name and the second a different one.
        QCOMPARE(claims[0].state.mailboxFile, QStringLiteral("Projects.mbox"));
        QVERIFY(claims[1].state.mailboxFile != claims[0].state.mailboxFile);
    }
}

void TestClaimAll::everyFolderIsClaimedBeforeAnyWorkerStarts_data() {
    QTest::addColumn<bool>("resume");
    QTest::newRow("a new backup") << true;
    QTest::newRow("from the beginning over a backup") << false;
}

// With one worker at a time, the first folder's worker starts when every folder's state names
// its mailbox already; the downloads then fill the mailboxes their claims named.
void TestClaimAll::everyFolderIsClaimedBeforeAnyWorkerStarts() {
    QFETCH(bool, resume);
    QTemporaryDir destination;
    const QString where = destination.path();
    const LoginCredentials credentials = credentialsFor(*server);
    const FolderList folders = foldersOf(*account);
    // Leaves a finished backup first, so the run under test starts over existing states and
    // mailboxes.
    if (!resume)
        QVERIFY(runAll(credentials, folders, where, true, 0));

    std::map<std::string, QString> claimed;
    bool checked = false;
    QVERIFY(runAll(credentials, folders, where, resume, 1, [&](TransferRun& run) {
        QObject::connect(&run, &TransferRun::folderStarted, [&](int index) {
            // Only the first start proves anything: by a later one, downloads may already have
            // rewritten states.
            if (index != 0)
                return;
            checked = true;
            for (const TestAccount::Folder& folder : account->folders) {
                MailboxState state;
                QVERIFY(stateOf(where, credentials, folder.id, state));
                // The earlier run left states too, so finding one is not enough here. The key "0"
                // shows that the claim has already replaced it.
                if (!resume)
                    QCOMPARE(state.syncKey, std::string("0"));
                claimed[folder.id] = state.mailboxFile;
            }
        });
    }));
    // Without this the test would pass unchecked if the first folder's start were never signalled.
    QVERIFY(checked);
    QCOMPARE(int(claimed.size()), int(account->folders.size()));
    for (const TestAccount::Folder& folder : account->folders) {
        MailboxState state;
        QVERIFY(stateOf(where, credentials, folder.id, state));
        // The download must keep to the claimed mailbox and not pick a name again.
        QCOMPARE(state.mailboxFile, claimed[folder.id]);
        verifyMailbox(where + QLatin1Char('/') + state.mailboxFile, folder.messages, 0,
                      folder.messages.size());
        QCOMPARE(state.messages, std::int64_t(folder.messages.size()));
    }
}

// A run of every folder is killed at each durable step in turn (the claims' writes, the sync
// of the state folder, then the downloads' own steps); the next run leaves every folder's
// messages once in the mailbox its one state names, and nothing stray.
void TestClaimAll::killedAtEveryStepTheNextRunSettles() {
    const LoginCredentials credentials = credentialsFor(*server);
    QStringList folderArguments;
    for (const TestAccount::Folder& folder : account->folders)
        folderArguments << QString::fromStdString(folder.id + "/" + folder.name);
    int step = 1;
    // Each round kills a fresh child one step later: at step 1, then 2, and so on. The loop ends
    // with the first child that gets through, so `step` is then one more than the durable steps it
    // took, and the closing check above 22 asks for at least 22 of them.
    for (;; ++step) {
        QTemporaryDir destination;
        const QString where = destination.path();
        // Reset once a round, before the child, and not again before the settling run, which
        // therefore meets the server as the killed child left it.
        server->reset_sync_state();
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLMERE_TEST_STOP_AFTER_STEP"), QString::number(step));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    QStringList() << QString::fromLatin1(childSwitch)
                                  << QString::fromStdString(server->base_url()) << where
                                  << folderArguments);
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForFinished(runTimeoutMs));
        // QProcess reports a death by SIGKILL as a crash. A child that fails by itself exits
        // normally with a code other than 0 and is caught by the check below.
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        if (!killed) {
            QCOMPARE(child.exitCode(), 0);
            break;
        }

        const QString at = QStringLiteral("killed at step %1").arg(step);
        // Resumes in this process, where no step hook is set, so this run cannot be killed.
        QVERIFY2(runAll(credentials, foldersOf(*account), where, true, 2), qPrintable(at));
        QStringList mailboxes;
        for (const TestAccount::Folder& folder : account->folders) {
            MailboxState state;
            QVERIFY2(stateOf(where, credentials, folder.id, state), qPrintable(at));
            mailboxes << state.mailboxFile;
            verifyMailbox(where + QLatin1Char('/') + state.mailboxFile, folder.messages, 0,
                          folder.messages.size());
            // verifyMailbox cannot return from this function, and its messages do not name the
            // step, so the step is printed here.
            if (QTest::currentTestFailed()) {
                qWarning("%s", qPrintable(at));
                return;
            }
            // The recorded size must match the file to the byte, so nothing unaccounted for is
            // left at its end.
            QCOMPARE(state.mailboxSize,
                     std::int64_t(QFileInfo(where + QLatin1Char('/') + state.mailboxFile).size()));
        }
        mailboxes.sort();
        // An exact match of names: a second mailbox for a folder, or a leftover file, fails as
        // much as a missing one.
        QCOMPARE(entries(where), mailboxes);
        QStringList stray = strayStateEntries(where);
        // The lock file may stay behind; anything else reported as stray is a failure.
        stray.removeAll(QStringLiteral("destination.lock"));
        QVERIFY2(stray.isEmpty(), qPrintable(at + QLatin1Char(' ') + stray.join(QLatin1Char(' '))));
    }
    // Three claims, the state folder's sync, and each folder's own steps.
    QVERIFY2(step > 3 + 1 + 3 * 6, qPrintable(QString::number(step)));
}

namespace {

// In the child: with QUILLMERE_TEST_STOP_AFTER_STEP=N, the N-th durable step kills the process.
void stopAfterStep() {
    // Read once per process. Without the variable, or with text that is no number, it is 0 and the
    // hook does nothing.
    static const long stopAfter = [] {
        const char* value = std::getenv("QUILLMERE_TEST_STOP_AFTER_STEP");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    // Atomic because workers on different threads may reach a step at once. Each call gets its own
    // number, so with N=3 calls 1 and 2 return and exactly the third kills. SIGKILL cannot be
    // caught, so no destructor or flush tidies up first.
    static std::atomic<long> steps{0};
    if (stopAfter > 0 && ++steps == stopAfter)
        ::raise(SIGKILL);
}

} // namespace

int main(int argc, char** argv) {
    std::unique_ptr<QTemporaryDir> config;
    isolateSettings(config);
    eas::initialize();
    int result = 0;
    // The QByteArray makes this a comparison of text; two plain char pointers would compare
    // addresses.
    if (argc > 1 && QByteArray(argv[1]) == childSwitch) {
        // Set in the child alone and before its run starts, so counting begins with the first
        // durable step.
        durable::setStepHook(&stopAfterStep);
        result = runChild(argc, argv);
    } else {
        // Each branch makes its own application object, since a process may have only one. It and
        // the test are gone when the block ends, before eas::cleanup().
        QCoreApplication app(argc, argv);
        TestClaimAll test;
        result = QTest::qExec(&test, argc, argv);
    }
    eas::cleanup();
    return result;
}

#include "tst_engine_claimall.moc"
