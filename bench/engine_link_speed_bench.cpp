// SPDX-License-Identifier: GPL-3.0-or-later
// Download rate at a distance, on loopback against an IMAP backup, and memory for large messages.
//
// 1. 500 messages of about 20 KB, the server adding 50 ms to every answer: messages per second
//    of a download worker (median of 3 runs), next to the exchanges of one Sync per 25 messages
//    and one ItemOperations per message over the same server in the same run (measured on the
//    first 100 messages). Target: at least 150 msg/s.
// 2. 2,000 messages of about 20 KB on loopback: the download worker next to mbsync copying the
//    same messages from Dovecot into a maildir with FSync no (bench/imap_baseline.sh, which
//    starts and stops its own Dovecot on 127.0.0.1), medians of 3 runs each. Target: ratio of
//    the rates at least 1.
// 3. A folder of ten messages of about 20 MB: peak resident memory of a process that downloads
//    it (this program started again with --download; the server stays in this process), next
//    to the same process downloading an empty folder. Target: below 8 times the largest message.
// 4. One message of 200 MB fetched alone and stored in a mailbox (fetch, mbox record, commit with
//    its syncs), in a process of its own: the whole text in memory (the fetch answer, then
//    appendMessage) next to the text streamed to the mailbox as it arrives (fetchStreamed), and
//    the same process storing nothing (the baseline). Seconds and peak resident memory (median
//    of 3 runs each, alternating). Target for the streamed fetch: below 64 MB above the baseline.
//
//   bench_engine_link_speed [latency-messages [loopback-messages [large-MB [huge-MB]]]]
//   default: 500 2000 20 200

#include <localserver/sample_mail.hpp>
#include <localserver/server.hpp>

#include "mboxsink.h"
#include "streamedfetch.h"
#include "syncthread.h"
#include "testing/bench_account.h"
#include "testing/private_settings.h"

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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace engine;

namespace {

using Clock = std::chrono::steady_clock;

const char* const user = testsupport::bench_user;
const char* const password = testsupport::bench_password;
const char* const childSwitch = "--download";
const char* const fetchOneSwitch = "--fetch-one";

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A folder "1" of `messages` messages of about `size` bytes, written as .eml files.
QString writeAccount(const QString& root, int messages, std::size_t size) {
    std::ofstream manifest(QFile::encodeName(root + "/folders.txt").constData());
    manifest << "1\t0\t12\tf1\tFolder 1\n";
    manifest << "2\t0\t12\tf2\tEmpty\n";
    const QString dir = root + QStringLiteral("/f1");
    QDir().mkpath(dir);
    QDir().mkpath(root + QStringLiteral("/f2"));
    for (int n = 1; n <= messages; ++n) {
        const std::string mime = localserver::sample_message(1, n, size);
        std::ofstream out(
            QFile::encodeName(dir + QStringLiteral("/%1.eml").arg(n, 5, 10, QLatin1Char('0')))
                .constData(),
            std::ios::binary);
        out.write(mime.data(), std::streamsize(mime.size()));
    }
    // Dated as a mail store that was not just written: the local server lists a folder changed
    // within the last second again on every request, in case a file came within the same tick.
    for (const QString& folder : {dir, root + QStringLiteral("/f2")}) {
        const std::filesystem::path path(QFile::encodeName(folder).constData());
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) -
                                                   std::chrono::minutes(1));
    }
    return dir;
}

// The exchanges of one Sync per 25 messages and one ItemOperations per message, nothing stored,
// up to `limit` messages. Returns the messages fetched.
int oneFetchPerMessage(const localserver::server& server, int limit) {
    eas::connection connection(server.base_url(), user, password, "111222333444");
    boost::shared_ptr<eas::sync::response> sync;
    auto request = [](const std::string& key) {
        return eas::sync::request(key, "1", eas::sync::no_filter, eas::sync::truncate_all, 25, 0);
    };
    connection.send(request("0"), sync);
    std::string key = sync->sync_key;
    int messages = 0;
    while (messages < limit) {
        connection.send(request(key), sync);
        if (sync->empty || sync->status != 1 || sync->added.empty())
            break;
        for (const auto& added : sync->added) {
            boost::shared_ptr<eas::itemoperations::fetch_response> answer;
            connection.send(eas::itemoperations::fetch_request(sync->collection_id, added.first),
                            answer);
            messages += answer->status == 1 ? 1 : 0;
        }
        key = sync->sync_key;
    }
    return messages;
}

// The client alone with MIME in the Sync answers and nothing stored, in pages as the download
// worker settles on for messages of `size` (half of its 4 MB page target). Returns the messages
// received whole.
int mimeInSyncExchanges(const localserver::server& server, std::size_t size) {
    const std::size_t pageTarget = 4u << 20;
    const int window = int(std::min<std::size_t>(512, pageTarget / (2 * size)));
    const auto truncation = std::uint32_t(pageTarget / std::size_t(window));
    eas::connection connection(server.base_url(), user, password, "111222333445");
    boost::shared_ptr<eas::sync::response> sync;
    auto request = [&](const std::string& key) {
        return eas::sync::request(key, "1", eas::sync::no_filter,
                                  eas::sync::mime_bodies(truncation), window, 0);
    };
    connection.send(request("0"), sync);
    std::string key = sync->sync_key;
    int messages = 0;
    for (;;) {
        connection.send(request(key), sync);
        if (sync->empty || sync->status != 1 || sync->added.empty())
            break;
        for (const auto& added : sync->added)
            messages += added.second.whole_mime ? 1 : 0;
        key = sync->sync_key;
    }
    return messages;
}

// One download worker for a folder; returns the seconds until it finished.
double download(const std::string& url, const std::string& folder, const QString& directory) {
    const LoginCredentials credentials{url, user, password, "555666777888"};
    SyncThread worker(credentials, folder, "Folder " + folder, directory, false);
    QObject::connect(&worker, &SyncThread::downloadError, [](const QString& text) {
        std::fprintf(stderr, "download error: %s\n", qPrintable(text));
    });
    const auto start = Clock::now();
    worker.start();
    worker.wait();
    return seconds(start);
}

void atADistance(const QString& base, int messages, std::size_t size) {
    QTemporaryDir root(base + QStringLiteral("/quillmere-account-XXXXXX"));
    writeAccount(root.path(), messages, size);
    localserver::server server(testsupport::bench_server_options(root.path(), 50));
    server.start();
    server.preload();

    std::vector<double> runs;
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
        runs.push_back(download(server.base_url(), "1", destination.path()));
    }
    const int sample = std::min(messages, 100);
    const auto start = Clock::now();
    const int fetched = oneFetchPerMessage(server, sample);
    const double perMessage = fetched / seconds(start);
    const double rate = messages / median(runs);
    std::printf("%d messages of ~%zu KB, 50 ms per answer: download %.1f msg/s (median of 3: "
                "%.2f s; target >= 150), one fetch per message %.1f msg/s (first %d messages), "
                "ratio %.1f\n",
                messages, size / 1024, rate, median(runs), perMessage, fetched, rate / perMessage);
    std::fflush(stdout);
}

// Runs bench/imap_baseline.sh on the message directory; returns the seconds of its runs.
std::vector<double> mbsyncRuns(const QString& messages, int runs, int expected) {
    const QString script =
        QStringLiteral(QUILLMERE_SOURCE_DIR) + QStringLiteral("/bench/imap_baseline.sh");
    const std::string command =
        "'" + script.toStdString() + "' '" + messages.toStdString() + "' " + std::to_string(runs);
    std::vector<double> seconds;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return seconds;
    char line[256];
    while (std::fgets(line, sizeof line, out)) {
        double s = 0;
        int copied = 0;
        if (std::sscanf(line, "seconds %lf %d", &s, &copied) == 2) {
            if (copied != expected)
                std::fprintf(stderr, "mbsync copied %d of %d messages\n", copied, expected);
            seconds.push_back(s);
        }
    }
    ::pclose(out);
    return seconds;
}

void againstImap(const QString& base, int messages, std::size_t size) {
    QTemporaryDir root(base + QStringLiteral("/quillmere-account-XXXXXX"));
    const QString folder = writeAccount(root.path(), messages, size);

    std::vector<double> engine, bare;
    {
        localserver::server server(testsupport::bench_server_options(root.path(), 0));
        server.start();
        server.preload();
        QTemporaryDir warm(base + QStringLiteral("/quillmere-dest-XXXXXX"));
        download(server.base_url(), "1", warm.path());
        for (int round = 0; round < 3; ++round) {
            QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
            engine.push_back(download(server.base_url(), "1", destination.path()));
            const auto start = Clock::now();
            const int whole = mimeInSyncExchanges(server, size);
            bare.push_back(seconds(start));
            if (whole != messages)
                std::fprintf(stderr, "exchanges alone: %d of %d messages whole\n", whole, messages);
        }
    }
    const std::vector<double> mbsync = mbsyncRuns(folder, 3, messages);
    if (mbsync.empty()) {
        std::printf("%d messages on loopback: download %.0f msg/s (median %.2f s); mbsync + "
                    "Dovecot baseline did not run\n",
                    messages, messages / median(engine), median(engine));
        return;
    }
    const double ours = messages / median(engine);
    const double theirs = messages / median(mbsync);
    std::printf("%d messages of ~%zu KB on loopback: download %.0f msg/s (median %.2f s), "
                "mbsync from Dovecot (FSync no) %.0f msg/s (median %.2f s), ratio %.2f "
                "(target >= 1)\n",
                messages, size / 1024, ours, median(engine), theirs, median(mbsync), ours / theirs);
    std::printf("    the same exchanges alone, nothing stored: %.0f msg/s (median %.2f s)\n",
                messages / median(bare), median(bare));
    std::fflush(stdout);
}

// Starts this program again to download one folder; returns its peak resident set in bytes
// (VmHWM, which the child reads from its own status when done: the resource usage that wait
// reports would count the parent's memory at the moment of the spawn as well).
long childPeak(const std::string& url, const std::string& folder, const QString& directory) {
    const std::string command = "'" + QCoreApplication::applicationFilePath().toStdString() + "' " +
                                childSwitch + " '" + url + "' '" + folder + "' '" +
                                directory.toStdString() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return -1;
    long peak = -1;
    char line[256];
    while (std::fgets(line, sizeof line, out))
        std::sscanf(line, "peak %ld", &peak);
    return ::pclose(out) == 0 ? peak : -1;
}

// The peak resident set of this process so far, in bytes.
long ownPeak() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        long kb = 0;
        if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1)
            return kb * 1024L;
    }
    return -1;
}

void largeMessages(const QString& base, std::size_t size) {
    QTemporaryDir root(base + QStringLiteral("/quillmere-account-XXXXXX"));
    const QString folder = writeAccount(root.path(), 10, size);
    qint64 largest = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files))
        largest = std::max(largest, file.size());
    localserver::server server(testsupport::bench_server_options(root.path(), 0));
    server.start();
    server.preload();

    QTemporaryDir idleInto(base + QStringLiteral("/quillmere-dest-XXXXXX"));
    const long idle = childPeak(server.base_url(), "2", idleInto.path());
    std::vector<double> peaks;
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir into(base + QStringLiteral("/quillmere-dest-XXXXXX"));
        peaks.push_back(double(childPeak(server.base_url(), "1", into.path())));
    }
    const double peak = median(peaks);
    std::printf("ten messages, largest %.1f MB: peak resident memory %.1f MB (median of 3), "
                "%.2f times the largest message (target < 8); an empty folder: %.1f MB\n",
                largest / 1048576.0, peak / 1048576.0, peak / double(largest), idle / 1048576.0);
    std::fflush(stdout);
}

// The child of largeMessages: one download, exit code 0 when it ended without a message.
int runChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const LoginCredentials credentials{argv[2], user, password, "999888777666"};
    SyncThread worker(credentials, argv[3], "Folder", QString::fromLocal8Bit(argv[4]), false);
    bool failed = false;
    QObject::connect(
        &worker, &SyncThread::downloadError, &worker,
        [&failed](const QString& text) {
            std::fprintf(stderr, "download error: %s\n", qPrintable(text));
            failed = true;
        },
        Qt::DirectConnection);
    worker.start();
    worker.wait();
    std::printf("peak %ld\n", ownPeak());
    return failed ? 3 : 0;
}

// Starts this program again to fetch the one message of folder "1" in `mode`; returns its seconds
// and its peak resident set in bytes (negative when it failed).
std::pair<double, long> fetchOnePeak(const std::string& mode, const std::string& url,
                                     const QString& directory) {
    const std::string command = "'" + QCoreApplication::applicationFilePath().toStdString() + "' " +
                                fetchOneSwitch + " " + mode + " '" + url + "' '" +
                                directory.toStdString() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return {-1, -1};
    long peak = -1;
    double took = -1;
    char line[256];
    while (std::fgets(line, sizeof line, out)) {
        std::sscanf(line, "peak %ld", &peak);
        std::sscanf(line, "seconds %lf", &took);
    }
    return ::pclose(out) == 0 ? std::make_pair(took, peak) : std::make_pair(-1.0, -1L);
}

void hugeMessage(const QString& base, std::size_t size) {
    QTemporaryDir root(base + QStringLiteral("/quillmere-account-XXXXXX"));
    const QString folder = writeAccount(root.path(), 1, size);
    qint64 bytes = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files))
        bytes = file.size();
    localserver::server server(testsupport::bench_server_options(root.path(), 0));
    server.start();
    server.preload();

    std::map<std::string, std::vector<double>> seconds, peaks;
    for (int round = 0; round < 3; ++round) {
        for (const char* mode : {"none", "whole", "streamed"}) {
            QTemporaryDir into(base + QStringLiteral("/quillmere-dest-XXXXXX"));
            const auto [took, peak] = fetchOnePeak(mode, server.base_url(), into.path());
            if (peak < 0)
                std::fprintf(stderr, "fetch-one %s failed\n", mode);
            seconds[mode].push_back(took);
            peaks[mode].push_back(double(peak));
        }
    }
    const double idle = median(peaks["none"]);
    std::printf("one message of %.1f MB fetched and stored (median of 3): whole text %.2f s, peak "
                "%.1f MB (%.1f MB above the baseline); streamed %.2f s, peak %.1f MB (%.1f MB "
                "above; target < 64); baseline %.1f MB; time ratio streamed/whole %.2f\n",
                bytes / 1048576.0, median(seconds["whole"]), median(peaks["whole"]) / 1048576.0,
                (median(peaks["whole"]) - idle) / 1048576.0, median(seconds["streamed"]),
                median(peaks["streamed"]) / 1048576.0,
                (median(peaks["streamed"]) - idle) / 1048576.0, idle / 1048576.0,
                median(seconds["streamed"]) / median(seconds["whole"]));
    std::fflush(stdout);
}

// The child of hugeMessage: finds folder "1"'s message with a Sync, then fetches and stores it
// in one batch as `mode` says ("none": the batch is committed empty).
int runFetchOneChild(int& argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string mode = argv[2];
    const std::string url = argv[3];
    eas::connection connection(url, user, password, "999888777655");
    boost::shared_ptr<eas::sync::response> sync;
    connection.send(
        eas::sync::request("0", "1", eas::sync::no_filter, eas::sync::truncate_all, 1, 0), sync);
    connection.send(eas::sync::request(sync->sync_key, "1", eas::sync::no_filter,
                                       eas::sync::truncate_all, 1, 0),
                    sync);
    if (sync->added.empty())
        return 3;
    const std::string serverId = sync->added[0].first;
    const eas::sync::message& m = sync->added[0].second;
    const LoginCredentials credentials{url, user, password, "999888777655"};
    MboxSink sink(QString::fromLocal8Bit(argv[4]), credentials, "1", "Folder");
    Error error;
    sink.prepare(true, error);
    if (error || sink.beginBatch())
        return 3;
    const auto start = Clock::now();
    bool ok = true;
    if (mode == "whole") {
        boost::shared_ptr<eas::itemoperations::fetch_response> answer;
        connection.send(eas::itemoperations::fetch_request("1", serverId), answer);
        ok = !sink.appendMessage(m.from, m.date_received, answer->data, serverId);
    } else if (mode == "streamed") {
        ok = fetchStreamed(connection, "1", serverId, m.from, m.date_received, sink).outcome ==
             StreamedFetch::Outcome::Stored;
    }
    ok = ok && !sink.commitBatch(QStringLiteral("k")) && !sink.finishCommits();
    std::printf("seconds %f\npeak %ld\n", seconds(start), ownPeak());
    return ok ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    const testsupport::private_settings settings;
    int result = 0;
    if (argc == 5 && std::string(argv[1]) == childSwitch) {
        result = runChild(argc, argv);
    } else if (argc == 5 && std::string(argv[1]) == fetchOneSwitch) {
        result = runFetchOneChild(argc, argv);
    } else {
        QCoreApplication app(argc, argv);
        const int distant = argc > 1 ? std::atoi(argv[1]) : 500;
        const int loopback = argc > 2 ? std::atoi(argv[2]) : 2000;
        const std::size_t large = std::size_t(argc > 3 ? std::atoi(argv[3]) : 20) << 20;
        const QString base = qEnvironmentVariableIsEmpty("QUILLMERE_BENCH_TMP")
                                 ? QDir::tempPath()
                                 : qEnvironmentVariable("QUILLMERE_BENCH_TMP");
        // A count of 0 leaves that part out.
        if (distant > 0)
            atADistance(base, distant, 20 * 1024);
        if (loopback > 0)
            againstImap(base, loopback, 20 * 1024);
        if (large > 0)
            largeMessages(base, large);
        const std::size_t huge = std::size_t(argc > 4 ? std::atoi(argv[4]) : 200) << 20;
        if (huge > 0)
            hugeMessage(base, huge);
    }
    eas::cleanup();
    return result;
}
