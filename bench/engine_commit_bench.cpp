// SPDX-License-Identifier: GPL-3.0-or-later
// Commit cost against mailbox size: a batch of 25 messages of 20 KB committed to a big mailbox
// next to the same batch committed to an empty one in the same run (appending in place, the
// two should cost the same), the one-time adoption of a mailbox without a saved state (read
// once to know its messages) next to `cat` reading it, and the peak memory above the baseline,
// for the store alone and for a download worker resuming into that mailbox against the local
// server.
//
//   bench_engine_commit [size-MB ...]        default: 256 1024
//
// Files go to $QUILLMERE_BENCH_TMP (default: the system's temporary directory); about three
// times the largest size must be free there.

#include <localserver/server.hpp>

#include "mboxsink.h"
#include "syncthread.h"
#include "testing/private_settings.h"
#include "testing/process_memory.h"

#include <eas/initialize.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace engine;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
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

double timeCat(const QString& path) {
    const std::string command = "cat '" + path.toStdString() + "' > /dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "cat failed\n");
    return seconds(start);
}

const LoginCredentials benchAccount{"http://127.0.0.1", "bench@quillmere.test", "bench", "1"};

// Seconds for one batch of 25 messages of 20 KB, appended and committed.
double oneBatch(MboxSink& store, int batch) {
    const std::string mime(20 * 1024, 'x');
    const auto start = Clock::now();
    store.beginBatch();
    for (int i = 0; i < 25; ++i)
        store.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime,
                            "b" + std::to_string(batch) + ":" + std::to_string(i));
    QString failure = store.commitBatch(QStringLiteral("k%1").arg(batch)).detail;
    if (failure.isEmpty())
        failure = store.finishCommits().detail;
    if (!failure.isEmpty())
        std::fprintf(stderr, "commitBatch: %s\n", qPrintable(failure));
    return seconds(start);
}

void storeFigures(const QString& dir, long sizeMb) {
    const QString mailbox = dir + QStringLiteral("/Big.mbox");
    const qint64 bytes = writeMailbox(mailbox, sizeMb);
    const double mb = double(bytes) / (1024.0 * 1024.0);
    const double cat = timeCat(mailbox);

    const long baseline = testsupport::proc_field("/proc/self/status", "VmRSS");
    testsupport::reset_peak_memory();
    MboxSink big(dir, benchAccount, "1", "Big");
    const auto adoptStart = Clock::now();
    big.prepare(true);
    const double adopted = seconds(adoptStart);
    MboxSink empty(dir, benchAccount, "2", "Empty");
    empty.prepare(false);

    // Alternate the two mailboxes; keep the median of each.
    std::vector<double> intoBig, intoEmpty;
    for (int round = 0; round < 9; ++round) {
        intoBig.push_back(oneBatch(big, round));
        intoEmpty.push_back(oneBatch(empty, round));
    }
    const long peak = testsupport::proc_field("/proc/self/status", "VmHWM");
    std::sort(intoBig.begin(), intoBig.end());
    std::sort(intoEmpty.begin(), intoEmpty.end());
    const double bigMedian = intoBig[intoBig.size() / 2];
    const double emptyMedian = intoEmpty[intoEmpty.size() / 2];
    std::printf("mailbox %8.1f MB  batch of 25 committed: %.4f s, into an empty mailbox %.4f s, "
                "ratio %.2f (target <= 1.25)\n",
                mb, bigMedian, emptyMedian, bigMedian / emptyMedian);
    std::printf("                     adopting it without a saved state %.3f s, cat %.3f s, "
                "ratio %.2f; peak memory %+.1f MB above baseline (target <= 64)\n",
                adopted, cat, adopted / cat, double(peak - baseline) / 1024.0);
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

    const long baseline = testsupport::proc_field("/proc/self/status", "VmRSS");
    testsupport::reset_peak_memory();
    const auto start = Clock::now();
    SyncThread worker(LoginCredentials{server.base_url(), o.user, o.password, "999888777666"}, "1",
                      "Inbox", dir, true);
    QString error;
    QObject::connect(&worker, &SyncThread::downloadError,
                     [&error](const QString& text) { error = text; });
    worker.start();
    worker.wait();
    const double elapsed = seconds(start);
    const long peak = testsupport::proc_field("/proc/self/status", "VmHWM");
    std::printf("worker resuming into %ld MB: 30 messages in %.3f s; peak memory %+.1f MB above "
                "baseline (target <= 64)%s%s\n",
                sizeMb, elapsed, double(peak - baseline) / 1024.0, error.isEmpty() ? "" : "; ",
                qPrintable(error));
    std::fflush(stdout);
    QFile::remove(mailbox);
}

} // namespace

int main(int argc, char** argv) {
    const testsupport::private_settings settings;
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
