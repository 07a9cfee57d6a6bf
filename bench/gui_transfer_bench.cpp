// SPDX-License-Identifier: GPL-3.0-or-later
// The transfer dialog against the local server on loopback.
//
// 1. The sample account's mail folders, all at once: the time from creating the transfer dialog
//    to its "Finish" button, next to the same download workers started without any dialog, in
//    alternating rounds of the same run. Target: the dialog takes at most 1.1 times as long.
// 2. Four folders (Inbox, Sent Items, Projects and a bulk folder of 20 KB messages) through the
//    dialog, with the workers alone for comparison: the longest gap between two turns of the GUI
//    thread's event loop, seen by a 1 ms timer. Target: under 50 ms. The same figure while the
//    dialog waits for cancelled workers is printed for information: there the dialog waits in
//    slices of 50 ms by design.
//
//   bench_gui_transfer [rounds [bulk-messages]]   default: 11 400

#include <localserver/mail_store.hpp>
#include <localserver/sample_mail.hpp>
#include <localserver/server.hpp>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <eas/initialize.hpp>

#include "applicationidentity.h"
#include "logincredentials.h"
#include "mailfolders.h"
#include "syncthread.h"
#include "testing/served_folders.h"
#include "transferdialog.h"

using namespace engine;

namespace {

struct Figures {
    double min, median, max;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {0, 0, 0};
    return {v.front(), v[v.size() / 2], v.back()};
}

void print(const char* what, const std::vector<double>& samples) {
    const Figures f = figures(samples);
    std::printf("%-46s median %8.2f ms   min %8.2f ms   max %8.2f ms   (n=%zu)\n", what, f.median,
                f.min, f.max, samples.size());
}

// Ticks every millisecond while it runs and keeps the longest interval between two ticks: how
// long the GUI thread was away from its event loop, plus the tick itself.
class StallProbe {
public:
    StallProbe() {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this]() {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
    }
    void start() {
        longest = 0;
        clock.start();
        last = 0;
        timer.start(1);
    }
    double longestMs() {
        timer.stop();
        return double(longest) / 1e6;
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
};

// Processes events until `done` holds; false when it did not within the time limit.
bool runUntil(const std::function<bool()>& done, int limitMs = 300000) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&]() {
        if (done() || clock.elapsed() > limitMs)
            loop.quit();
    });
    check.start(1);
    loop.exec();
    return done();
}

// The download workers alone, all started at once as the dialog starts them.
double workersAlone(const LoginCredentials& credentials,
                    const eas::foldersync::folder_list& folders, const QString& directory) {
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<SyncThread>> workers;
    int running = 0;
    for (const eas::foldersync::folder& f : folders) {
        workers.emplace_back(
            new SyncThread(credentials, f.server_id, f.display_name, directory, false));
        QObject::connect(workers.back().get(), &QThread::finished, [&running]() { --running; });
        ++running;
        workers.back()->start();
    }
    if (!runUntil([&running]() { return running == 0; })) {
        std::fprintf(stderr, "workers did not finish\n");
        std::exit(1);
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    for (auto& worker : workers)
        worker->wait();
    return ms;
}

QPushButton* buttonOf(TransferDialog& dialog) {
    return dialog.findChild<QPushButton*>(QStringLiteral("closeButton"));
}

bool finished(TransferDialog& dialog) {
    return buttonOf(dialog)->text() == QStringLiteral("&Finish");
}

// The dialog from its creation to its "Finish" button; `stall` receives the longest gap.
double throughDialog(const LoginCredentials& credentials,
                     const eas::foldersync::folder_list& folders, const QString& directory,
                     double* stall = nullptr) {
    // The probe wakes the GUI thread every millisecond; only runs that report stalls carry it.
    StallProbe probe;
    if (stall)
        probe.start();
    QElapsedTimer clock;
    clock.start();
    TransferDialog dialog(credentials, folders, directory, false);
    dialog.show();
    dialog.start();
    if (!runUntil([&dialog]() { return finished(dialog); })) {
        std::fprintf(stderr, "the transfer dialog did not finish\n");
        std::exit(1);
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (stall)
        *stall = probe.longestMs();
    return ms;
}

// Cancels a running transfer through the button (answering Yes) and measures the longest gap
// while the dialog waits for its workers.
double stallWhileCancelling(const LoginCredentials& credentials,
                            const eas::foldersync::folder_list& folders, const QString& directory) {
    TransferDialog dialog(credentials, folders, directory, false);
    dialog.show();
    dialog.start();
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&answer]() {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            answer.stop();
            box->button(QMessageBox::Yes)->click();
        }
    });
    answer.start(1);
    StallProbe probe;
    QTimer::singleShot(50, &dialog, [&]() {
        probe.start();
        buttonOf(dialog)->click();
    });
    runUntil([&dialog]() { return finished(dialog); });
    return probe.longestMs();
}

} // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const int bulk = argc > 2 ? std::max(1, std::atoi(argv[2])) : 400;

    eas::initialize();
    setApplicationIdentity();
    {
        QApplication app(argc, argv);
        QTemporaryDir settingsDir;
        QTemporaryDir sampleDir;
        QTemporaryDir bulkDir;
        if (!settingsDir.isValid() || !sampleDir.isValid() || !bulkDir.isValid()) {
            std::fprintf(stderr, "cannot prepare temporary folders\n");
            return 1;
        }
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());

        // 1. The sample account as the demo serves it.
        const localserver::sample_summary sample =
            localserver::write_sample_account(sampleDir.path().toStdString());
        localserver::options options;
        options.user = localserver::sample_user;
        options.password = localserver::sample_password;
        options.mail_directory = sampleDir.path().toStdString();
        options.record_requests = false;
        const eas::foldersync::folder_list folders =
            testsupport::served_mail_folders(options.mail_directory);
        std::vector<double> alone;
        std::vector<double> dialog;
        {
            localserver::server server(options);
            server.start();
            const LoginCredentials credentials{server.base_url(), options.user, options.password,
                                               "100200300400"};
            // Warm-up: the first dialog also pays for the style, fonts and window system.
            workersAlone(credentials, folders, QTemporaryDir().path());
            throughDialog(credentials, folders, QTemporaryDir().path());
            // Alternating which goes first keeps drifts of the machine out of the ratio.
            for (int round = 0; round < rounds; ++round) {
                QTemporaryDir a;
                QTemporaryDir b;
                if (round % 2 == 0) {
                    alone.push_back(workersAlone(credentials, folders, a.path()));
                    dialog.push_back(throughDialog(credentials, folders, b.path()));
                } else {
                    dialog.push_back(throughDialog(credentials, folders, b.path()));
                    alone.push_back(workersAlone(credentials, folders, a.path()));
                }
            }
        }
        std::printf("Transfer benchmark (offscreen, local server over HTTP, %d rounds)\n", rounds);
        std::printf("Sample account: %zu mail folders, %d messages in the account, %.1f MB\n",
                    folders.size(), sample.messages, double(sample.bytes) / 1e6);
        print("workers alone, all folders", alone);
        print("transfer dialog, all folders", dialog);
        const double ratio = figures(dialog).median / figures(alone).median;
        std::printf("dialog / workers alone (medians): %.3f   target <= 1.10: %s\n", ratio,
                    ratio <= 1.10 ? "met" : "MISSED");

        // 2. Four folders, one of them large, for a transfer long enough to see stalls.
        localserver::sample_options bulkSample;
        bulkSample.bulk_messages = bulk;
        localserver::write_sample_account(bulkDir.path().toStdString(), bulkSample);
        options.mail_directory = bulkDir.path().toStdString();
        eas::foldersync::folder_list four;
        for (const eas::foldersync::folder& f :
             testsupport::served_mail_folders(options.mail_directory))
            if (f.display_name == "Inbox" || f.display_name == "Sent Items" ||
                f.display_name == "Projects" || f.display_name == "Bulk")
                four.push_back(f);
        std::vector<double> stalls;
        std::vector<double> times;
        std::vector<double> fourAlone;
        std::vector<double> cancelStalls;
        {
            localserver::server server(options);
            server.start();
            const LoginCredentials credentials{server.base_url(), options.user, options.password,
                                               "100200300400"};
            for (int round = 0; round < std::max(3, rounds / 2); ++round) {
                QTemporaryDir a;
                fourAlone.push_back(workersAlone(credentials, four, a.path()));
                QTemporaryDir d;
                double stall = 0;
                times.push_back(throughDialog(credentials, four, d.path(), &stall));
                stalls.push_back(stall);
                QTemporaryDir c;
                cancelStalls.push_back(stallWhileCancelling(credentials, four, c.path()));
            }
        }
        std::printf("Four folders (Inbox, Sent Items, Projects, Bulk of %d x 20 KB)\n", bulk);
        print("workers alone, four folders", fourAlone);
        print("transfer dialog, four folders (with the probe)", times);
        print("longest event-loop gap during the transfer", stalls);
        const double worst = figures(stalls).max;
        std::printf("worst gap over all rounds: %.2f ms   target < 50 ms: %s\n", worst,
                    worst < 50.0 ? "met" : "MISSED");
        print("longest gap while waiting for cancellation", cancelStalls);
    }
    eas::cleanup();
    // The figures are the result; a missed target is reported above, not by the exit code, so
    // that scripts/bench goes on with the other benchmarks.
    return 0;
}
