// Commit cost against mailbox size: the copy of a big mailbox into the batch file next to `cp` of
// the same file on the same file system in the same run, the rest of the commit (sync to disk
// and the renames), and the peak memory above the baseline, for the store alone and for a
// download worker resuming into that mailbox against the local server.
//
//   bench_engine_commit [size-MB ...]        default: 256 1024
//
// Files go to $QUILLMERE_BENCH_TMP (default: the system's temporary directory); about three
// times the largest size must be free there.

#include <localserver/server.h>

#include "mailboxstore.h"
#include "syncthread.h"

#include <eas/initialize.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// Starts a new peak: the kernel sets the high-water mark back to the current resident size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string record(int n, std::size_t size) {
    std::string text = "From sender" + std::to_string(n) +
                       "@example.org Sun Mar 04 05:06:07 2012\nSubject: message " +
                       std::to_string(n) + "\n\n";
    while (text.size() < size)
        text += "The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmn\n";
    return text + "\n";
}

// Writes a mailbox of about sizeMb megabytes with a small buffer (so the baseline stays low).
qint64 writeMailbox(const QString& path, long sizeMb) {
    std::ofstream out(QFile::encodeName(path).constData(), std::ios::binary | std::ios::trunc);
    const qint64 target = qint64(sizeMb) * 1024 * 1024;
    qint64 written = 0;
    for (int n = 1; written < target; ++n) {
        const std::string r = record(n, 20 * 1024);
        out.write(r.data(), std::streamsize(r.size()));
        written += qint64(r.size());
    }
    return written;
}

double timeCp(const QString& from, const QString& to) {
    const std::string command = "cp '" + from.toStdString() + "' '" + to.toStdString() + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "cp failed\n");
    const double elapsed = seconds(start);
    QFile::remove(to);
    return elapsed;
}

void storeFigures(const QString& dir, long sizeMb) {
    const QString mailbox = dir + QStringLiteral("/Big.mbox");
    const qint64 bytes = writeMailbox(mailbox, sizeMb);
    const double mb = double(bytes) / (1024.0 * 1024.0);

    // Alternate the two copies so that both see the same cache state; keep the best of each.
    double bestCp = 1e9, bestCopy = 1e9;
    for (int round = 0; round < 3; ++round) {
        bestCp = std::min(bestCp, timeCp(mailbox, dir + QStringLiteral("/cp-copy")));
        MailboxStore store(mailbox, "bench@quillmere.test");
        store.prepare(true);
        const auto start = Clock::now();
        const QString failure = store.beginBatch();
        bestCopy = std::min(bestCopy, seconds(start));
        if (!failure.isEmpty())
            std::fprintf(stderr, "beginBatch: %s\n", qPrintable(failure));
        store.abandonBatch();
    }

    // One whole batch: copy, 25 records of 20 KB, commit (sync to disk, renames, key).
    const long baseline = statusKb("VmRSS");
    resetPeak();
    MailboxStore store(mailbox, "bench@quillmere.test");
    store.prepare(true);
    const auto batchStart = Clock::now();
    store.beginBatch();
    const double copied = seconds(batchStart);
    const std::string mime(20 * 1024, 'x');
    for (int i = 0; i < 25; ++i)
        store.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime);
    const auto commitStart = Clock::now();
    const QString failure = store.commitBatch(QStringLiteral("k1"));
    const double committed = seconds(commitStart);
    const long peak = statusKb("VmHWM");
    if (!failure.isEmpty())
        std::fprintf(stderr, "commitBatch: %s\n", qPrintable(failure));

    std::printf("mailbox %8.1f MB  cp %7.3f s  batch copy %7.3f s  ratio %.2f (target <= 1.00)\n",
                mb, bestCp, bestCopy, bestCopy / bestCp);
    std::printf("                     whole batch: copy %.3f s, commit (sync + renames + key) "
                "%.3f s; peak memory %+.1f MB above baseline (target <= 64)\n",
                copied, committed, double(peak - baseline) / 1024.0);
    std::fflush(stdout);
}

// A download worker resuming into the big mailbox: 30 new messages of 20 KB, two batches.
void workerFigures(const QString& dir, long sizeMb) {
    QTemporaryDir account(dir + QStringLiteral("/account-XXXXXX"));
    QDir().mkpath(account.path() + QStringLiteral("/inbox"));
    {
        std::ofstream manifest(QFile::encodeName(account.path() + "/folders.txt").constData());
        manifest << "1\t0\t2\tinbox\tInbox\n";
    }
    localserver::options o;
    o.user = "bench@quillmere.test";
    o.password = "bench";
    o.mail_directory = account.path().toStdString();
    o.record_requests = false;
    localserver::server server(o);
    server.start();
    // Start from the initial exchange, then the folder's pages.
    const QString mailbox = mailboxPathFor(dir, "Inbox");
    writeMailbox(mailbox, sizeMb);
    for (int n = 1; n <= 30; ++n) {
        std::string mime = "From: Sender <s" + std::to_string(n) +
                           "@example.org>\r\nSubject: n\r\nDate: Sun, 4 Mar 2012 05:06:07 +0000"
                           "\r\n\r\n";
        while (mime.size() < 20 * 1024)
            mime += "The quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmn\r\n";
        server.add_message("1", "m" + std::to_string(1000 + n) + ".eml", mime);
    }

    const long baseline = statusKb("VmRSS");
    resetPeak();
    const auto start = Clock::now();
    SyncThread worker(LoginCredentials{server.base_url(), o.user, o.password, "999888777666"}, "1",
                      "Inbox", dir, true);
    QString error;
    QObject::connect(&worker, &SyncThread::downloadError,
                     [&error](const QString& text) { error = text; });
    worker.start();
    worker.wait();
    const double elapsed = seconds(start);
    const long peak = statusKb("VmHWM");
    std::printf("worker resuming into %ld MB: 30 messages in %.3f s; peak memory %+.1f MB above "
                "baseline (target <= 64)%s%s\n",
                sizeMb, elapsed, double(peak - baseline) / 1024.0, error.isEmpty() ? "" : "; ",
                qPrintable(error));
    std::fflush(stdout);
    QFile::remove(mailbox);
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QCoreApplication::setOrganizationName(QStringLiteral("Tavrenic"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
    eas::initialize();
    {
        QCoreApplication app(argc, argv);
        std::vector<long> sizes;
        for (int i = 1; i < argc; ++i)
            sizes.push_back(std::strtol(argv[i], nullptr, 10));
        if (sizes.empty())
            sizes = {256, 1024};

        const QString base = qEnvironmentVariableIsEmpty("QUILLMERE_BENCH_TMP")
                                 ? QDir::tempPath()
                                 : qEnvironmentVariable("QUILLMERE_BENCH_TMP");
        for (long size : sizes) {
            QTemporaryDir dir(base + QStringLiteral("/quillmere-commit-XXXXXX"));
            storeFigures(dir.path(), size);
        }
        for (long size : sizes) {
            QTemporaryDir dir(base + QStringLiteral("/quillmere-worker-XXXXXX"));
            workerFigures(dir.path(), size);
        }
    }
    eas::cleanup();
    return 0;
}
