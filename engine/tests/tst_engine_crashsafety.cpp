// SPDX-License-Identifier: GPL-3.0-or-later
// Crash safety by killing: a download runs in a child process (this program started again with
// --download) that kills itself with SIGKILL at a chosen step of the batch and commit protocol.
// A resumed download must then leave every message of the folder in the mailbox exactly once,
// nothing torn, and no stray batch file. The same for the move of a mailbox and for the adoption
// of a folder's state after a server reset (--store-step): the next run finds the mailbox once,
// where a state says, with every committed message, and one state for the folder.

#include "destination.h"
#include "durablefile.h"
#include "folderplace.h"
#include "mboxrecord.h"
#include "mboxsink.h"
#include "testing/engine_accountfixture.h"

#include <eas/initialize.hpp>

#include <QProcess>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace engine;

using namespace enginetest;

namespace {

const char* const childSwitch = "--download";

// The child: one worker, exit code 0 when it ended without a message, 3 otherwise.
int runChild(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s --download URL FOLDER-ID NAME DIRECTORY RESUME\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    LoginCredentials credentials{argv[2], testUser, testPassword, "100200300400"};
    RunReport report;
    SyncThread worker(credentials, argv[3], argv[4], QString::fromLocal8Bit(argv[5]),
                      QByteArray(argv[6]) == "1");
    record(worker, report);
    worker.start();
    waitFor({&report});
    worker.wait();
    for (const QString& error : report.errors)
        std::fprintf(stderr, "%s\n", qPrintable(error));
    return report.errors.isEmpty() ? 0 : 3;
}

const char* const storeSwitch = "--store-step";

const std::string storeServer = "https://mail.example.test";
const std::string storeUser = "someone@example.test";

LoginCredentials storeAccount() {
    return LoginCredentials{storeServer, storeUser, "pw", "device-1"};
}

FolderPlace placeOf(const std::string& folderId, const QString& path) {
    FolderPlace place;
    place.folderId = folderId;
    place.type = 12;
    for (const QString& name : path.split(QLatin1Char('/')))
        place.names.push_back(name.toStdString());
    return place;
}

// What the folder is before and after each kind of step: its place, then the new id's place and
// the mailbox the folder ends in.
struct StoreCase {
    const char* kind;
    const char* newId;
    const char* newPath;
    const char* newFile;
};
const StoreCase storeCases[] = {
    {"rename", "2", "Projects/Clients", "Projects/Clients.mbox"},
    {"move", "2", "Clients/2024/Archive", "Clients/2024/Archive.mbox"},
    {"adopt", "20", "Projects/Archive", "Projects/Archive.mbox"},
};
const char* const oldFile = "Projects/Archive.mbox";

const StoreCase* storeCase(const QString& kind) {
    for (const StoreCase& c : storeCases)
        if (kind == QLatin1String(c.kind))
            return &c;
    return nullptr;
}

// Does the move or the adoption of `kind` as the next run would: the state folder's states
// (settling what a stopped run left), then the step, unless it is done already. False when the
// step failed.
bool storeStep(const QString& directory, const StoreCase& step) {
    Destination destination(directory);
    QString failure;
    if (!destination.open(failure))
        return false;
    Destination::StateFolderLock lock(destination);
    std::vector<Destination::SavedFolder> states;
    if (!destination.accountStates(storeServer, storeUser, states, failure))
        return false;
    const QString oldKey = Destination::folderKey(storeServer, storeUser, "2");
    const FolderPlace place = placeOf(step.newId, QString::fromUtf8(step.newPath));
    if (QByteArray(step.kind) == "adopt") {
        for (const auto& saved : states)
            if (saved.key == oldKey)
                return destination.adoptState(oldKey, place, failure);
        return true;
    }
    return destination.moveMailbox(oldKey, QString::fromUtf8(step.newFile), place, failure) ==
           Destination::MoveResult::Moved;
}

int runStoreChild(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s --store-step KIND DIRECTORY\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const StoreCase* step = storeCase(QString::fromLatin1(argv[2]));
    return step && storeStep(QString::fromLocal8Bit(argv[3]), *step) ? 0 : 3;
}

std::string storeMime(int n) {
    return "Subject: " + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

// Messages first..last (ServerIds "<prefix><n>") in one batch; false when anything failed.
bool storeMessages(MboxSink& sink, int first, int last, const std::string& prefix,
                   const QString& key) {
    if (sink.beginBatch())
        return false;
    for (int n = first; n <= last; ++n)
        if (sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", storeMime(n),
                               prefix + std::to_string(n)))
            return false;
    return !sink.commitBatch(key) && !sink.finishCommits();
}

const char* const streamSwitch = "--stream-step";

// A message far larger than the write-ahead buffer: its records are written ahead twice before
// its end.
const std::string& largeMime() {
    static const std::string text = [] {
        std::string t = "Subject: large\r\n\r\n";
        for (int n = 0; t.size() < (36u << 20); ++n)
            t += (n % 9 == 0 ? "From line " : "line ") + std::to_string(n) + "\r\n";
        return t;
    }();
    return text;
}

// Messages 1 and 2 committed with k1; then 3, the large message streamed in pieces of 1 MiB,
// and 4, committed with k2. Messages stored already are skipped. False when anything failed.
bool streamBatches(MboxSink& sink) {
    if (!storeMessages(sink, 1, 2, "s", QStringLiteral("k1")) || sink.beginBatch() ||
        sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", storeMime(3), "s3") ||
        sink.beginMessage("a@b.c", "2012-03-04T05:06:07.000Z", "large"))
        return false;
    const std::string& text = largeMime();
    const std::size_t piece = 1u << 20;
    for (std::size_t at = 0; at < text.size(); at += piece)
        if (sink.addText(text.data() + at, std::min(piece, text.size() - at)))
            return false;
    return !sink.endMessage() &&
           !sink.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", storeMime(4), "s4") &&
           !sink.commitBatch(QStringLiteral("k2")) && !sink.finishCommits();
}

int runStreamChild(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s --stream-step DIRECTORY\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    MboxSink sink(QString::fromLocal8Bit(argv[2]), storeAccount(),
                  placeOf("2", QStringLiteral("Projects/Archive")));
    Error error;
    sink.prepare(true, error);
    return !error && streamBatches(sink) ? 0 : 3;
}

} // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT

private slots:
    void killAtEveryStep_data();
    void killAtEveryStep();
    void killMoveAndAdoptionAtEveryStep_data();
    void killMoveAndAdoptionAtEveryStep();
    void killStreamedMessageAtEveryStep();

private:
    // Runs the child to its end; stopAfter > 0 arms the kill hook.
    void runDownload(const localserver::server& server, const TestAccount::Folder& folder,
                     const QString& directory, bool resume, int stopAfter, bool& killed);
};

void TestCrashSafety::runDownload(const localserver::server& server,
                                  const TestAccount::Folder& folder, const QString& directory,
                                  bool resume, int stopAfter, bool& killed) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QUILLMERE_TEST_STOP_AFTER_STEP"));
    if (stopAfter > 0)
        environment.insert(QStringLiteral("QUILLMERE_TEST_STOP_AFTER_STEP"),
                           QString::number(stopAfter));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                QStringList() << QString::fromLatin1(childSwitch)
                              << QString::fromStdString(server.base_url())
                              << QString::fromStdString(folder.id)
                              << QString::fromStdString(folder.name) << directory
                              << QString::number(resume ? 1 : 0));
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(60000));
    killed = child.exitStatus() == QProcess::CrashExit;
    if (!killed)
        QCOMPARE(child.exitCode(), 0);
}

void TestCrashSafety::killAtEveryStep_data() {
    QTest::addColumn<bool>("echoKeyAtEnd");
    QTest::addColumn<bool>("serverForgets");
    QTest::newRow("folder ends with an empty reply") << false << false;
    QTest::newRow("folder ends with the key echoed") << true << false;
    // The resume meets a server that lost its sync state: it starts again from the beginning
    // and skips what the killed run had committed.
    QTest::newRow("server forgets before the resume") << false << true;
}

// Steps: the state claimed and settled when the run starts; then for every batch each message
// collected, the records written to the mailbox, the mailbox synced, the journal written and
// synced, the new state written to its temporary file, renamed into place, and the batch
// closed. Each step is killed once, then the download resumes.
void TestCrashSafety::killAtEveryStep() {
    QFETCH(bool, echoKeyAtEnd);
    QFETCH(bool, serverForgets);
    TestAccount account;
    account.addFolder("Inbox", 28);
    localserver::server server(account.options(echoKeyAtEnd));
    server.start();
    const TestAccount::Folder& folder = account.folders[0];
    const std::vector<std::string>& all = folder.messages;

    int step = 1;
    for (;; ++step) {
        QTemporaryDir destination;
        const QString mailbox = mailboxPathFor(destination.path(), folder.name);
        QSettings().clear();
        QSettings().sync();
        server.reset_sync_state();

        bool killed = false;
        runDownload(server, folder, destination.path(), false, step, killed);
        if (QTest::currentTestFailed())
            return;
        if (!killed)
            break; // the download ran past its last step

        if (serverForgets)
            server.reset_sync_state();
        // The settings go too: the state beside the mailbox is all the resume needs.
        QSettings().clear();
        QSettings().sync();
        runDownload(server, folder, destination.path(), true, 0, killed);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!killed);

        const QString where = QStringLiteral("killed at step %1").arg(step);
        QCOMPARE(entries(destination.path()), QStringList() << QStringLiteral("Inbox.mbox"));
        verifyMailbox(mailbox, all, 0, all.size());
        if (QTest::currentTestFailed()) {
            qWarning("%s", qPrintable(where));
            return;
        }
        QCOMPARE(strayStateEntries(destination.path()), QStringList());
        MailboxState state;
        QVERIFY2(savedState(mailbox, state), qPrintable(where));
        QCOMPARE(state.mailboxSize, std::int64_t(QFileInfo(mailbox).size()));
        QCOMPARE(state.messages, std::int64_t(all.size()));
        QVERIFY2(!QFileInfo::exists(MailboxLock::dotLockPath(mailbox)), qPrintable(where));
    }
    // Two batches (25 + 3 messages) have more steps than this.
    QVERIFY2(step > 2 * 6 + 28, qPrintable(QString::number(step)));
}

void TestCrashSafety::killMoveAndAdoptionAtEveryStep_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("mailbox renamed") << "rename";
    QTest::newRow("mailbox moved into new folders") << "move";
    QTest::newRow("state adopted by a new folder id") << "adopt";
}

// Each step of a move or an adoption is killed once; the next run settles what was left, does
// the step again if it was not done, and downloads the folder: the mailbox is where the one
// state of the folder says, exactly once, with every committed message, no folder left empty
// and no lock left behind.
void TestCrashSafety::killMoveAndAdoptionAtEveryStep() {
    QFETCH(QString, kind);
    const StoreCase& step = *storeCase(kind);
    const QString newFile = QString::fromUtf8(step.newFile);
    const FolderPlace newPlace = placeOf(step.newId, QString::fromUtf8(step.newPath));
    int stepNumber = 1;
    for (;; ++stepNumber) {
        const QString where = QStringLiteral("killed at step %1").arg(stepNumber);
        QTemporaryDir destination;
        const QString directory = destination.path();
        QByteArray committed;
        {
            MboxSink sink(directory, storeAccount(),
                          placeOf("2", QStringLiteral("Projects/Archive")));
            Error error;
            sink.prepare(true, error);
            QVERIFY(!error);
            QVERIFY(storeMessages(sink, 1, 3, "s", QStringLiteral("k1")));
            QVERIFY(storeMessages(sink, 4, 5, "s", QStringLiteral("k2")));
            committed = readAll(directory + QLatin1Char('/') + QLatin1String(oldFile));
        }
        // Something of the user's beside the mailbox for the rename: its folder is not empty.
        if (kind == QLatin1String("rename"))
            QVERIFY(QDir(directory).mkpath(QStringLiteral("Projects/Notes")));

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLMERE_TEST_STOP_AFTER_STEP"),
                           QString::number(stepNumber));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    QStringList() << QString::fromLatin1(storeSwitch) << kind << directory);
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForFinished(60000));
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        if (!killed)
            QCOMPARE(child.exitCode(), 0);

        // Right after the kill: one state of the folder names a mailbox that holds it all, and
        // no other copy stands anywhere.
        {
            Destination settled(directory);
            QString failure;
            QVERIFY(settled.open(failure));
            std::vector<Destination::SavedFolder> states;
            {
                Destination::StateFolderLock lock(settled);
                QVERIFY2(settled.accountStates(storeServer, storeUser, states, failure),
                         qPrintable(where));
            }
            QVERIFY2(states.size() == 1, qPrintable(where));
            const MailboxState& state = states[0].state;
            QVERIFY2(state.movingTo.isEmpty() && state.adoptedFrom.empty(), qPrintable(where));
            QCOMPARE(readAll(directory + QLatin1Char('/') + state.mailboxFile), committed);
            const QString other =
                state.mailboxFile == newFile ? QString::fromLatin1(oldFile) : newFile;
            QVERIFY2(other == state.mailboxFile ||
                         !QFileInfo::exists(directory + QLatin1Char('/') + other),
                     qPrintable(where));
        }

        // The next run: the step again where it was not done, then the folder's download.
        QVERIFY2(storeStep(directory, step), qPrintable(where));
        MboxSink sink(directory, storeAccount(), newPlace);
        Error error;
        sink.prepare(true, error);
        QVERIFY2(!error, qPrintable(error.detail));
        QCOMPARE(sink.path(), directory + QLatin1Char('/') + newFile);
        const bool adopted = kind == QLatin1String("adopt");
        QVERIFY(storeMessages(sink, 1, 6, adopted ? "new" : "s", QStringLiteral("k3")));
        QVERIFY(!sink.folderComplete());
        QCOMPARE(sink.skipped(), 5);
        std::string expected = committed.toStdString();
        mboxrecord::appendRecord(expected, "a@b.c", "2012-03-04T05:06:07.000Z", storeMime(6));
        QCOMPARE(readAll(directory + QLatin1Char('/') + newFile),
                 QByteArray::fromStdString(expected));

        QStringList files;
        QDirIterator it(directory,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir(directory).relativeFilePath(it.next());
            if (!path.startsWith(QLatin1String(".quillmere")))
                files << path;
        }
        files.sort();
        QStringList wanted = QStringList() << newFile;
        for (QString folder = QFileInfo(newFile).path(); folder != QLatin1String(".");
             folder = QFileInfo(folder).path())
            wanted << folder;
        if (kind == QLatin1String("rename"))
            wanted << QStringLiteral("Projects/Notes");
        wanted.removeDuplicates();
        wanted.sort();
        QVERIFY2(files == wanted,
                 qPrintable(where + QLatin1String(": ") + files.join(QLatin1Char(' '))));
        QCOMPARE(strayStateEntries(directory), QStringList());
        MailboxState state;
        QCOMPARE(MailboxState::read(Destination::statePath(directory, storeAccount(), step.newId),
                                    state),
                 MailboxState::Read::Ok);
        QCOMPARE(state.mailboxFile, newFile);
        QCOMPARE(state.messages, std::int64_t(6));
        QVERIFY(!state.rescan);
        if (!killed)
            break; // the step ran past its last durable step
    }
    // Every kind has a state written twice (four steps) and its own steps between.
    QVERIFY2(stepNumber > 6, qPrintable(QString::number(stepNumber)));
}

// A message streamed into the batch is written ahead to the mailbox's tail in the middle of its
// text. Each write and sync step of the two batches is killed once; the next run's prepare()
// brings the mailbox back to the bytes of its last commit, without taking any of the tail for
// another program's mail, and the run then ends with every message once, byte for byte.
void TestCrashSafety::killStreamedMessageAtEveryStep() {
    std::string first;
    for (int n = 1; n <= 2; ++n)
        mboxrecord::appendRecord(first, "a@b.c", "2012-03-04T05:06:07.000Z", storeMime(n));
    std::string all = first;
    mboxrecord::appendRecord(all, "a@b.c", "2012-03-04T05:06:07.000Z", storeMime(3));
    mboxrecord::appendRecord(all, "a@b.c", "2012-03-04T05:06:07.000Z", largeMime());
    mboxrecord::appendRecord(all, "a@b.c", "2012-03-04T05:06:07.000Z", storeMime(4));
    int stepNumber = 1;
    for (;; ++stepNumber) {
        const QString where = QStringLiteral("killed at step %1").arg(stepNumber);
        QTemporaryDir destination;
        const QString directory = destination.path();
        const QString mailbox = directory + QLatin1Char('/') + QLatin1String(oldFile);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QUILLMERE_TEST_STOP_AFTER_STEP"),
                           QString::number(stepNumber));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    QStringList() << QString::fromLatin1(streamSwitch) << directory);
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForFinished(120000));
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        if (!killed)
            QCOMPARE(child.exitCode(), 0);

        MboxSink sink(directory, storeAccount(), placeOf("2", QStringLiteral("Projects/Archive")));
        Error error;
        sink.prepare(true, error);
        QVERIFY2(!error, qPrintable(where + QLatin1String(": ") + error.detail));
        QVERIFY2(sink.warnings().isEmpty(), qPrintable(where));
        const std::string settled = readAll(mailbox).toStdString();
        QVERIFY2(settled.empty() || settled == first || settled == all, qPrintable(where));

        QVERIFY2(streamBatches(sink), qPrintable(where));
        QVERIFY2(readAll(mailbox).toStdString() == all, qPrintable(where));
        QCOMPARE(sink.storedCount(), std::int64_t(5));
        QCOMPARE(strayStateEntries(directory), QStringList());
        if (!killed)
            break; // the run went past its last step
    }
    // Two commits and the large message's writes ahead.
    QVERIFY2(stepNumber > 12, qPrintable(QString::number(stepNumber)));
}

// In the child: with QUILLMERE_TEST_STOP_AFTER_STEP=N, the N-th durable step kills the process
// (SIGKILL, no clean-up of any kind).
void stopAfterStep() {
    static const long stopAfter = [] {
        const char* value = std::getenv("QUILLMERE_TEST_STOP_AFTER_STEP");
        return value ? std::strtol(value, nullptr, 10) : 0L;
    }();
    static std::atomic<long> steps{0};
    if (stopAfter > 0 && ++steps == stopAfter)
        ::raise(SIGKILL);
}

int main(int argc, char** argv) {
    durable::setStepHook(&stopAfterStep);
    std::unique_ptr<QTemporaryDir> config;
    isolateSettings(config);
    eas::initialize();
    int result = 0;
    if (argc > 1 && QByteArray(argv[1]) == childSwitch) {
        result = runChild(argc, argv);
    } else if (argc > 1 && QByteArray(argv[1]) == storeSwitch) {
        result = runStoreChild(argc, argv);
    } else if (argc > 1 && QByteArray(argv[1]) == streamSwitch) {
        result = runStreamChild(argc, argv);
    } else {
        QCoreApplication app(argc, argv);
        TestCrashSafety test;
        result = QTest::qExec(&test, argc, argv);
    }
    eas::cleanup();
    return result;
}

#include "tst_engine_crashsafety.moc"
