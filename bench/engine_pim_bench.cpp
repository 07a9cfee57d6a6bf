// SPDX-License-Identifier: GPL-3.0-or-later
// Contacts and calendars downloaded through a transfer run from the local server on loopback:
//
// 1. An account of N generated contacts and N generated events (and a few tasks), N = 10,000
//    by default: items per second from the start of the run to its end (vCard and iCalendar
//    files written one per item, the import files at the end) and the peak resident memory.
// 2. The same with N / 10, measured first in the same run: the peak memory of the large run
//    next to the small one's (ratio; flat memory keeps it near 1) and the rates side by side.
// 3. The vdir store alone for the large account: the same items converted beforehand and
//    written by the store in batches as a download writes them, without network or server;
//    the run's rate next to it.
// 4. As a baseline of the same run: a folder of mail (2,000 messages of about 2 KB) downloaded
//    by the same kind of run, its messages per second.
//
// The server runs as its own process (quillmere-localserver), so that the memory measured is
// the engine's alone. Nothing is asserted; the figures are printed.
//
//   bench_engine_pim [items [small-items [mail-messages]]]   default: 10000 1000 2000

#include <localserver/sample_mail.hpp>
#include <localserver/sample_pim.hpp>

#include "folderplace.h"
#include "icalendarwriter.h"
#include "pimdownload.h"
#include "testing/bench_account.h"
#include "testing/private_settings.h"
#include "testing/process_memory.h"
#include "transferrun.h"
#include "vcardwriter.h"
#include "vdirsink.h"

#include <localserver/pim_items.hpp>

#include <eas/initialize.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace engine;

namespace {

const char* const user = testsupport::bench_user;
const char* const password = testsupport::bench_password;

struct Served {
    std::string id, name;
    int type;
};

// An account of the generated items (folders 1 contacts, 2 calendar, 3 tasks) and, with
// messages > 0, a mail folder 4 of that many messages of about 2 KB.
std::vector<Served> writeAccount(const QString& root, int items, int messages) {
    const std::vector<Served> folders{
        {"1", "Contacts", 9}, {"2", "Calendar", 8}, {"3", "Tasks", 7}, {"4", "Mail", 12}};
    localserver::write_generated_pim(
        root.toStdString(),
        localserver::sample_pim_directories{"contacts", "calendar", "holidays", "tasks"}, items);
    std::ofstream manifest(QFile::encodeName(root + QStringLiteral("/folders.txt")).constData());
    manifest << "1\t0\t9\tcontacts\tContacts\n2\t0\t8\tcalendar\tCalendar\n"
                "3\t0\t7\ttasks\tTasks\n4\t0\t12\tmail\tMail\n";
    QDir().mkpath(root + QStringLiteral("/mail"));
    for (int n = 1; n <= messages; ++n) {
        const std::string mime = localserver::sample_message(7, n, 2048);
        std::ofstream out(
            QFile::encodeName(root + QStringLiteral("/mail/%1.eml").arg(n, 6, 10, QLatin1Char('0')))
                .constData(),
            std::ios::binary);
        out.write(mime.data(), std::streamsize(mime.size()));
    }
    return folders;
}

// quillmere-localserver over the account, until destroyed.
class ServerProcess {
public:
    explicit ServerProcess(const QString& root) {
        process.setProgram(QStringLiteral(QUILLMERE_LOCALSERVER));
        process.setArguments({QStringLiteral("--mail-dir"), root, QStringLiteral("--user"),
                              QString::fromLatin1(user), QStringLiteral("--password"),
                              QString::fromLatin1(password)});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        while (process.waitForReadyRead(30000)) {
            url += QString::fromUtf8(process.readAll());
            if (url.contains(QLatin1Char('\n')))
                break;
        }
        url = url.trimmed();
    }
    ~ServerProcess() {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
    }
    QByteArray stat() const { return "/proc/" + QByteArray::number(process.processId()) + "/stat"; }
    QString url;
    QProcess process;
};

// User and system CPU seconds of a process from its /proc/<pid>/stat.
double cpuSeconds(const QByteArray& statFile) {
    std::ifstream in(statFile.constData());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
        if (i == 15)
            break;
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

struct Result {
    double seconds = 0;
    // Seconds when the first and the last tenth of the items had arrived, and when the last
    // item had: the rate over the first and the last tenth, and the time after the items (the
    // import files).
    double tenthAt = 0, nineTenthsAt = 0, allAt = 0;
    // Resident memory (kB) sampled while the items arrive, highest at each quarter of them,
    // and highest after the last item.
    long long quarterKb[4] = {0, 0, 0, 0};
    long long afterKb = 0;
    // CPU seconds of this process (the engine) and of the server's.
    double engineCpu = 0, serverCpu = 0;
    qint64 items = 0;
    long long peakKb = 0;
    long long residentKb = 0;
    int files = 0;
    QStringList errors;
};

// One transfer run of the chosen folders into a new destination below base.
Result runOnce(const QString& base, const QString& url, const QByteArray& serverStat,
               qint64 expectedItems, const std::vector<Served>& served,
               const std::vector<std::string>& chosenIds) {
    FolderList all;
    FolderList chosen;
    for (const Served& s : served) {
        const Folder f = Folder(s.id).set_parent_id("0").set_display_name(s.name).set_type(s.type);
        all.push_back(f);
        for (const std::string& id : chosenIds)
            if (id == s.id)
                chosen.push_back(f);
    }
    QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
    Result result;
    std::vector<qint64> counts(chosen.size(), 0);
    bool ended = false;
    {
        TransferRun run(LoginCredentials{url.toStdString(), user, password, "9090909090"}, chosen,
                        destination.path(), false);
        run.setAccountFolders(all);
        QObject::connect(&run, &TransferRun::folderProgress, [&](int i, qint64 messages, qint64) {
            counts[std::size_t(i)] = messages;
        });
        QObject::connect(
            &run, &TransferRun::folderEnded, [&](int i, const Error& error, const QString& text) {
                if (error.failed())
                    result.errors << QString::fromStdString(chosen[std::size_t(i)].display_name) +
                                         QStringLiteral(": ") + text;
            });
        QEventLoop loop;
        QObject::connect(&run, &TransferRun::runEnded, &loop, [&]() {
            ended = true;
            loop.quit();
        });
        QElapsedTimer clock;
        const qint64 expected = expectedItems;
        auto sample = [&]() {
            qint64 arrived = 0;
            for (qint64 c : counts)
                arrived += c;
            const double now = double(clock.nsecsElapsed()) / 1e9;
            if (result.tenthAt == 0 && arrived * 10 >= expected)
                result.tenthAt = now;
            if (result.nineTenthsAt == 0 && arrived * 10 >= expected * 9)
                result.nineTenthsAt = now;
            if (result.allAt == 0 && arrived >= expected)
                result.allAt = now;
            const long long rss = testsupport::proc_field("/proc/self/status", "VmRSS");
            if (arrived >= expected) {
                result.afterKb = std::max(result.afterKb, rss);
            } else {
                long long& q = result.quarterKb[std::min<qint64>(3, arrived * 4 / expected)];
                q = std::max(q, rss);
            }
        };
        QObject::connect(&run, &TransferRun::folderProgress, &run, sample);
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, &run, sample);
        sampler.start(20);
        result.residentKb = testsupport::proc_field("/proc/self/status", "VmRSS");
        testsupport::reset_peak_memory();
        const double cpuBefore = cpuSeconds("/proc/self/stat");
        const double serverBefore = cpuSeconds(serverStat);
        clock.start();
        run.start();
        if (!ended)
            loop.exec();
        result.seconds = double(clock.nsecsElapsed()) / 1e9;
        result.peakKb = testsupport::proc_field("/proc/self/status", "VmHWM");
        result.engineCpu = cpuSeconds("/proc/self/stat") - cpuBefore;
        result.serverCpu = cpuSeconds(serverStat) - serverBefore;
    }
    for (qint64 c : counts)
        result.items += c;
    QDirIterator it(destination.path(),
                    {QStringLiteral("*.vcf"), QStringLiteral("*.ics"), QStringLiteral("*.mbox")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++result.files;
    }
    return result;
}

// The vdir store alone: the account's items converted beforehand, then written by a VdirSink
// per folder in batches as a download makes them, the folders at once (no network, no
// server). Returns items per
// second of the writing.
double storeAlone(const QString& base, const QString& account, const std::vector<Served>& served) {
    struct Folder {
        FolderPlace place;
        QString directory;
        std::vector<std::pair<std::string, std::string>> items; // server id, file text
    };
    std::vector<Folder> folders;
    for (const Served& s : served) {
        if (s.type == 12)
            continue;
        Folder f;
        f.place.folderId = s.id;
        f.place.type = s.type;
        f.place.folderClass = folderClassOf(s.type);
        f.place.names = {s.name};
        f.directory = account + QLatin1Char('/') + QString::fromStdString(s.name).toLower();
        for (const QString& name : QDir(f.directory).entryList(QDir::Files, QDir::Name)) {
            QFile in(f.directory + QLatin1Char('/') + name);
            if (!in.open(QIODevice::ReadOnly))
                continue;
            const auto data = localserver::read_item_file(in.readAll().toStdString());
            const std::string id = s.id + ":" + name.toStdString();
            const std::string uid = VdirSink::itemId(id);
            std::vector<std::string> problems;
            f.items.emplace_back(id, s.type == 9   ? contactToVCard(data, uid, problems)
                                     : s.type == 8 ? eventToICalendar(data, uid, problems)
                                                   : taskToICalendar(data, uid, problems));
        }
        folders.push_back(std::move(f));
    }
    QTemporaryDir destination(base + QStringLiteral("/quillmere-dest-XXXXXX"));
    const LoginCredentials credentials{"http://127.0.0.1", user, password, "1"};
    qint64 written = 0;
    QElapsedTimer clock;
    clock.start();
    // The folders at once, as the run's workers write them.
    std::vector<std::thread> writers;
    for (const Folder& f : folders)
        writers.emplace_back([&destination, &credentials, &f]() {
            VdirSink sink(destination.path(), credentials, f.place);
            Error error;
            sink.prepare(false, error);
            const std::size_t window = std::size_t(PimDownload::windowSize);
            for (std::size_t first = 0; first < f.items.size() && !error.failed();
                 first += window) {
                sink.beginBatch();
                for (std::size_t i = first; i < std::min(f.items.size(), first + window); ++i)
                    sink.putItem(f.items[i].first, f.items[i].second);
                error = sink.commitBatch(QString::number(first + 1));
            }
            sink.folderComplete();
        });
    for (std::thread& t : writers)
        t.join();
    for (const Folder& f : folders)
        written += qint64(f.items.size());
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    return seconds > 0 ? double(written) / seconds : 0;
}

void report(const char* what, const Result& r) {
    std::printf("%s: %lld items in %.2f s, %.0f items/s; %d files; peak memory %.1f MB "
                "(%.1f MB resident before)\n",
                what, static_cast<long long>(r.items), r.seconds,
                r.seconds > 0 ? double(r.items) / r.seconds : 0.0, r.files,
                double(r.peakKb) / 1024.0, double(r.residentKb) / 1024.0);
    const double tenth = double(r.items) / 10;
    if (r.tenthAt > 0 && r.nineTenthsAt > 0 && r.allAt > 0) {
        const double first = tenth / r.tenthAt;
        const double last = tenth / (r.allAt - r.nineTenthsAt);
        std::printf("    first tenth %.0f items/s, last tenth %.0f items/s (ratio %.2f); "
                    "%.2f s after the last item\n",
                    first, last, last / first, r.seconds - r.allAt);
    }
    std::printf("    resident memory by quarter of the items: %.1f / %.1f / %.1f / %.1f MB, "
                "after the last item %.1f MB\n",
                double(r.quarterKb[0]) / 1024.0, double(r.quarterKb[1]) / 1024.0,
                double(r.quarterKb[2]) / 1024.0, double(r.quarterKb[3]) / 1024.0,
                double(r.afterKb) / 1024.0);
    std::printf("    CPU: engine %.2f s, server %.2f s\n", r.engineCpu, r.serverCpu);
    for (const QString& e : r.errors)
        std::printf("    error: %s\n", qPrintable(e));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testsupport::private_settings settings;
    const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int smallItems = argc > 2 ? std::atoi(argv[2]) : items / 10;
    const int messages = argc > 3 ? std::atoi(argv[3]) : 2000;
    const QString base = QDir::tempPath();

    // The small account first: its peak is the baseline the large one is held against.
    QTemporaryDir smallRoot(base + QStringLiteral("/quillmere-account-XXXXXX"));
    const std::vector<Served> folders = writeAccount(smallRoot.path(), smallItems, messages);
    QTemporaryDir largeRoot(base + QStringLiteral("/quillmere-account-XXXXXX"));
    writeAccount(largeRoot.path(), items, 0);

    Result mail, small, large;
    {
        ServerProcess server(smallRoot.path());
        if (server.url.isEmpty()) {
            std::fprintf(stderr, "quillmere-localserver did not start\n");
            return 1;
        }
        if (messages > 0) {
            mail = runOnce(base, server.url, server.stat(), messages, folders, {"4"});
            report("mail baseline, one folder of ~2 KB messages", mail);
        }
        small = runOnce(base, server.url, server.stat(), 2 * smallItems + std::min(5, smallItems),
                        folders, {"1", "2", "3"});
        report(qPrintable(QStringLiteral("%1 contacts + %1 events + tasks").arg(smallItems)),
               small);
    }
    {
        ServerProcess server(largeRoot.path());
        large = runOnce(base, server.url, server.stat(), 2 * items + std::min(5, items), folders,
                        {"1", "2", "3"});
        report(qPrintable(QStringLiteral("%1 contacts + %1 events + tasks").arg(items)), large);
    }
    const double largeStore = storeAlone(base, largeRoot.path(), folders);
    std::printf("the vdir store alone (%d items converted beforehand, written in batches of %d, "
                "the folders at once, no network): %.0f items/s\n",
                2 * items + std::min(5, items), PimDownload::windowSize, largeStore);
    const double smallRate = small.seconds > 0 ? double(small.items) / small.seconds : 0;
    const double largeRate = large.seconds > 0 ? double(large.items) / large.seconds : 0;
    std::printf("peak memory %d/%d items: %.2f (%.1f MB / %.1f MB; flat memory keeps it near 1)\n",
                items, smallItems,
                small.peakKb > 0 ? double(large.peakKb) / double(small.peakKb) : 0,
                double(large.peakKb) / 1024.0, double(small.peakKb) / 1024.0);
    std::printf("peak above resident %d/%d items: %.1f MB / %.1f MB\n", items, smallItems,
                double(large.peakKb - large.residentKb) / 1024.0,
                double(small.peakKb - small.residentKb) / 1024.0);
    std::printf("rate %d/%d items: %.2f", items, smallItems,
                smallRate > 0 ? largeRate / smallRate : 0.0);
    if (messages > 0 && mail.seconds > 0)
        std::printf("; items/s of the large run next to mail messages/s: %.2f",
                    largeRate / (double(mail.items) / mail.seconds));
    std::printf("\n");
    std::printf("rate of the %d-item run next to the vdir store alone: %.2f\n", items,
                largeStore > 0 ? largeRate / largeStore : 0.0);
    eas::cleanup();
    return 0;
}
