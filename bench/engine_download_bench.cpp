// SPDX-License-Identifier: GPL-3.0-or-later
// End-to-end download against the local server on loopback.
//
// 1. One folder of 16,000 messages of about 20 KB, the server's messages held in memory:
//    - messages per second of a download worker (Sync pages, fetches, mailbox batches with
//      durable commits) next to the client's bare exchange rate over the same server in the
//      same run (one Sync per 25 messages plus one fetch per message, nothing stored).
//      Target: at least 0.8 times the bare rate;
//    - bytes the process wrote to disk during the download (/proc/self/io write_bytes) next to
//      the final mailbox size. Target: at most 1.2 times;
//    - the time for the last thousand messages next to the first thousand. Target: at most
//      1.25 times;
//    - peak memory above the resident size before the download. Target: at most 64 MB.
// 2. Four folders with the server adding 20 ms to every answer: the time for all four at once
//    next to the slowest of them alone. Target: at most 1.25 times.
// 3. One folder of 65,536 messages of about 2 KB: the download rate over the last tenth of the
//    messages next to the first tenth (target: at least 0.9 times), and apart from it the
//    server's own time per Sync answer in each tenth (from the request records: arrival to
//    answer ready), which must not grow with the position in the folder.
//
//   bench_engine_download [messages [message-KB [parallel-messages [big-folder-messages]]]]
//   default: 16000 20 100 65536 (a count of 0 leaves its part out)

#include <localserver/sample_mail.hpp>
#include <localserver/server.hpp>

#include "mboxsink.h"
#include "syncthread.h"
#include "testing/bench_account.h"
#include "testing/private_settings.h"
#include "testing/process_memory.h"

#include <eas/connection.hpp>
#include <eas/initialize.hpp>
#include <eas/itemoperations.hpp>
#include <eas/sync.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace engine;

namespace {

using Clock = std::chrono::steady_clock;

const char* const user = testsupport::bench_user;
const char* const password = testsupport::bench_password;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// An account with `folders` folders of `messages` messages of about `size` bytes each.
void writeAccount(const QString& root, int folders, int messages, std::size_t size) {
    std::ofstream manifest(QFile::encodeName(root + "/folders.txt").constData());
    for (int f = 1; f <= folders; ++f) {
        const QString dir = root + QStringLiteral("/f%1").arg(f);
        QDir().mkpath(dir);
        manifest << f << "\t0\t12\tf" << f << "\tFolder " << f << "\n";
        for (int n = 1; n <= messages; ++n) {
            const std::string mime = localserver::sample_message(std::uint32_t(f), n, size);
            std::ofstream out(
                QFile::encodeName(dir + QStringLiteral("/%1.eml").arg(n, 5, 10, QLatin1Char('0')))
                    .constData(),
                std::ios::binary);
            out.write(mime.data(), std::streamsize(mime.size()));
        }
    }
}

// The client alone: the same exchanges a download makes, nothing stored. Returns messages.
int bareExchanges(const localserver::server& server, const std::string& folder) {
    eas::connection connection(server.base_url(), user, password, "111222333444");
    boost::shared_ptr<eas::sync::response> sync;
    auto request = [&folder](const std::string& key) {
        return eas::sync::request(key, folder, eas::sync::no_filter, eas::sync::truncate_all, 25,
                                  0);
    };
    connection.send(request("0"), sync);
    std::string key = sync->sync_key;
    int messages = 0;
    for (;;) {
        connection.send(request(key), sync);
        if (sync->empty || sync->status != 1)
            break;
        for (const auto& added : sync->added) {
            const eas::itemoperations::fetch_request fetch(sync->collection_id, added.first);
            std::string text;
            connection.execute(fetch.command(), fetch.xml(), text);
            boost::shared_ptr<eas::itemoperations::fetch_response> answer(
                new eas::itemoperations::fetch_response(text));
            messages += answer->status == 1 ? 1 : 0;
        }
        key = sync->sync_key;
        if (sync->added.empty() && !sync->more_available)
            break;
    }
    return messages;
}

// Download workers for the given folders, all started at once; returns the seconds until the
// last one finished.
double download(const localserver::server& server, const std::vector<std::string>& folders,
                const QString& directory) {
    const LoginCredentials credentials{server.base_url(), user, password, "555666777888"};
    std::vector<std::unique_ptr<SyncThread>> workers;
    for (const std::string& folder : folders)
        workers.emplace_back(
            new SyncThread(credentials, folder, "Folder " + folder, directory, false));
    for (auto& worker : workers) {
        QObject::connect(worker.get(), &SyncThread::downloadError, [](const QString& text) {
            std::fprintf(stderr, "download error: %s\n", qPrintable(text));
        });
    }
    const auto start = Clock::now();
    for (auto& worker : workers)
        worker->start();
    for (auto& worker : workers)
        worker->wait();
    return seconds(start);
}

// The store alone: the same batches of the same messages, no network. Returns seconds.
double storeAlone(const QString& directory, int messages, std::size_t size) {
    std::vector<std::string> mime;
    for (int n = 1; n <= messages; ++n)
        mime.push_back(localserver::sample_message(1, n, size));
    MboxSink store(directory, LoginCredentials{"http://127.0.0.1", user, password, "1"}, "1",
                   "Store only");
    store.prepare(false);
    const auto start = Clock::now();
    for (int first = 0; first < messages; first += 25) {
        store.beginBatch();
        for (int n = first; n < std::min(messages, first + 25); ++n)
            store.appendMessage("a@b.c", "2012-03-04T05:06:07.000Z", mime[std::size_t(n)],
                                "1:" + std::to_string(n));
        store.commitBatch(QString::number(first));
    }
    store.finishCommits();
    return seconds(start);
}

void oneFolder(const QString& base, int messages, std::size_t size) {
    QTemporaryDir root(base + QStringLiteral("/quillmere-account-XXXXXX"));
    writeAccount(root.path(), 1, messages, size);
    localserver::server server(testsupport::bench_server_options(root.path(), 0));
    server.start();
    server.preload();

    const auto bareStart = Clock::now();
    int fetched = bareExchanges(server, "1");
    double bestBare = seconds(bareStart);
    if (fetched != messages)
        std::fprintf(stderr, "bare exchanges fetched %d of %d\n", fetched, messages);

    QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
    const LoginCredentials credentials{server.base_url(), user, password, "555666777888"};
    SyncThread worker(credentials, "1", "Folder 1", destination.path(), false);
    std::vector<Clock::time_point> announced(std::size_t(messages) + 2);
    QObject::connect(
        &worker, &SyncThread::currentFolderMessage, &worker,
        [&announced](int count) {
            if (count >= 0 && std::size_t(count) < announced.size())
                announced[std::size_t(count)] = Clock::now();
        },
        Qt::DirectConnection);
    QObject::connect(&worker, &SyncThread::downloadError, [](const QString& text) {
        std::fprintf(stderr, "download error: %s\n", qPrintable(text));
    });
    const long long residentKb = testsupport::proc_field("/proc/self/status", "VmRSS");
    testsupport::reset_peak_memory();
    const long long writtenBefore = testsupport::proc_field("/proc/self/io", "write_bytes");
    const auto engineStart = Clock::now();
    worker.start();
    worker.wait();
    const auto engineEnd = Clock::now();
    const double engine = std::chrono::duration<double>(engineEnd - engineStart).count();
    const long long written =
        testsupport::proc_field("/proc/self/io", "write_bytes") - writtenBefore;
    const long long peakKb = testsupport::proc_field("/proc/self/status", "VmHWM");
    const qint64 mailboxSize = QFileInfo(worker.path()).size();

    // The bare loop again, after the download: the better of the two runs is the baseline.
    const auto bareAgain = Clock::now();
    fetched = bareExchanges(server, "1");
    bestBare = std::min(bestBare, seconds(bareAgain));

    const double bareRate = messages / bestBare;
    const double engineRate = messages / engine;
    std::printf("one folder, %d messages of ~%zu KB: bare exchanges %.0f msg/s (%.2f s), "
                "download %.0f msg/s (%.2f s), ratio %.2f (target >= 0.80)\n",
                messages, size / 1024, bareRate, bestBare, engineRate, engine,
                engineRate / bareRate);
    std::printf("    bytes written %.1f MB for a mailbox of %.1f MB, ratio %.3f (target <= 1.20)\n",
                double(written) / 1048576.0, double(mailboxSize) / 1048576.0,
                mailboxSize > 0 ? double(written) / double(mailboxSize) : 0.0);
    if (messages >= 2000) {
        const int last = messages;
        const double first = std::chrono::duration<double>(announced[1001] - announced[1]).count();
        const double final =
            std::chrono::duration<double>(engineEnd - announced[std::size_t(last - 999)]).count();
        std::printf(
            "    first thousand %.2f s, last thousand %.2f s, ratio %.2f (target <= 1.25)\n", first,
            final, final / first);
    }
    std::printf("    peak memory %+.1f MB above the %.1f MB resident before the download "
                "(target <= 64)\n",
                double(peakKb - residentKb) / 1024.0, double(residentKb) / 1024.0);
    std::fflush(stdout);

    QTemporaryDir storeDirectory(base + QStringLiteral("/quillmere-dest-XXXXXX"));
    const int storeMessages = std::min(messages, 2000);
    const double store = storeAlone(storeDirectory.path(), storeMessages, size);
    std::printf("    the mailbox alone (batches of 25 appended, durable commits, no network): "
                "%d messages in %.2f s\n",
                storeMessages, store);
    std::fflush(stdout);
}

void fourFolders(const QString& base, int messages, std::size_t size) {
    QTemporaryDir root(base + QStringLiteral("/quillmere-account-XXXXXX"));
    writeAccount(root.path(), 4, messages, size);
    localserver::server server(testsupport::bench_server_options(root.path(), 20));
    server.start();

    double slowest = 0;
    std::vector<double> alone;
    for (const char* folder : {"1", "2", "3", "4"}) {
        QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
        alone.push_back(download(server, {folder}, destination.path()));
        slowest = std::max(slowest, alone.back());
    }
    QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
    const double together = download(server, {"1", "2", "3", "4"}, destination.path());
    std::printf("four folders of %d messages, 20 ms per answer: alone %.2f/%.2f/%.2f/%.2f s, "
                "all four at once %.2f s, ratio to the slowest alone %.2f (target <= 1.25)\n",
                messages, alone[0], alone[1], alone[2], alone[3], together, together / slowest);
    std::fflush(stdout);
}

// Mean milliseconds from arrival to answer of the Sync requests received within [from, to).
double syncMilliseconds(const std::vector<localserver::recorded_request>& records,
                        Clock::time_point from, Clock::time_point to, int& count) {
    double total = 0;
    count = 0;
    for (const auto& r : records) {
        if (r.command != "Sync" || r.received < from || r.received >= to ||
            r.answered == Clock::time_point())
            continue;
        total += std::chrono::duration<double, std::milli>(r.answered - r.received).count();
        ++count;
    }
    return count > 0 ? total / count : 0.0;
}

void bigFolder(const QString& base, int messages) {
    const std::size_t size = 2 * 1024;
    QTemporaryDir root(base + QStringLiteral("/quillmere-account-XXXXXX"));
    writeAccount(root.path(), 1, messages, size);
    localserver::options options = testsupport::bench_server_options(root.path(), 0);
    // The records give the server's own time per answer.
    options.record_requests = true;
    localserver::server server(options);
    server.start();
    server.preload();
    // A folder changed within the last second is listed again on every request: that would
    // weigh on the first tenth only.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
    const LoginCredentials credentials{server.base_url(), user, password, "555666777888"};
    SyncThread worker(credentials, "1", "Folder 1", destination.path(), false);
    std::vector<Clock::time_point> announced(std::size_t(messages) + 2);
    QObject::connect(
        &worker, &SyncThread::currentFolderMessage, &worker,
        [&announced](int count) {
            if (count >= 0 && std::size_t(count) < announced.size())
                announced[std::size_t(count)] = Clock::now();
        },
        Qt::DirectConnection);
    QObject::connect(&worker, &SyncThread::downloadError, [](const QString& text) {
        std::fprintf(stderr, "download error: %s\n", qPrintable(text));
    });
    const auto engineStart = Clock::now();
    worker.start();
    worker.wait();
    const auto engineEnd = Clock::now();
    const double engine = std::chrono::duration<double>(engineEnd - engineStart).count();

    const int tenth = messages / 10;
    const Clock::time_point firstFrom = announced[1];
    const Clock::time_point firstTo = announced[std::size_t(tenth) + 1];
    const Clock::time_point lastFrom = announced[std::size_t(messages - tenth) + 1];
    if (tenth < 1 || firstFrom == Clock::time_point() || firstTo == Clock::time_point() ||
        lastFrom == Clock::time_point()) {
        std::printf("one folder of %d messages: the download did not announce every message\n",
                    messages);
        std::fflush(stdout);
        return;
    }
    const double firstRate = tenth / std::chrono::duration<double>(firstTo - firstFrom).count();
    const double lastRate = tenth / std::chrono::duration<double>(engineEnd - lastFrom).count();
    const std::vector<localserver::recorded_request> records = server.requests();
    int firstSyncs = 0;
    int lastSyncs = 0;
    // The Sync that delivers the first message comes before its announcement.
    const double firstServer = syncMilliseconds(records, engineStart, firstTo, firstSyncs);
    const double lastServer = syncMilliseconds(records, lastFrom, engineEnd, lastSyncs);
    std::printf("one folder, %d messages of ~%zu KB: download %.0f msg/s (%.2f s); first tenth "
                "%.0f msg/s, last tenth %.0f msg/s, ratio %.2f (target >= 0.90)\n",
                messages, size / 1024, messages / engine, engine, firstRate, lastRate,
                lastRate / firstRate);
    std::printf("    server time per Sync answer: first tenth %.3f ms (%d answers), last tenth "
                "%.3f ms (%d answers), ratio %.2f\n",
                firstServer, firstSyncs, lastServer, lastSyncs,
                firstServer > 0 ? lastServer / firstServer : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const testsupport::private_settings settings;
    {
        QCoreApplication app(argc, argv);
        const int messages = argc > 1 ? std::atoi(argv[1]) : 16000;
        const std::size_t size = std::size_t(argc > 2 ? std::atoi(argv[2]) : 20) * 1024;
        const int parallel = argc > 3 ? std::atoi(argv[3]) : 100;
        const int big = argc > 4 ? std::atoi(argv[4]) : 65536;
        const QString base = qEnvironmentVariableIsEmpty("QUILLMERE_BENCH_TMP")
                                 ? QDir::tempPath()
                                 : qEnvironmentVariable("QUILLMERE_BENCH_TMP");
        if (messages > 0)
            oneFolder(base, messages, size);
        if (parallel > 0)
            fourFolders(base, parallel, size);
        if (big > 0)
            bigFolder(base, big);
    }
    eas::cleanup();
    return 0;
}
