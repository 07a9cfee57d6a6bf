// Crash safety by killing: a download runs in a child process (this program started again with
// --download) that kills itself with SIGKILL at a chosen step of the batch and commit protocol.
// A resumed download must then leave every message of the folder in the mailbox exactly once,
// nothing torn, and no stray batch file.

#include "durablefile.h"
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

} // namespace

class TestCrashSafety : public QObject {
    Q_OBJECT

private slots:
    void killAtEveryStep_data();
    void killAtEveryStep();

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
    } else {
        QCoreApplication app(argc, argv);
        TestCrashSafety test;
        result = QTest::qExec(&test, argc, argv);
    }
    eas::cleanup();
    return result;
}

#include "tst_engine_crashsafety.moc"
