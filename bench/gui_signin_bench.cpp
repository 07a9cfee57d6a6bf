// SPDX-License-Identifier: GPL-3.0-or-later
// Sign-in timings, printed as figures:
//  1. process start -> sign-in window painted: this program starts itself again in a child mode
//     that runs the program's start-up (library, names, application, controller) and reports
//     the moment the sign-in dialog first paints;
//  2. OK -> folder step: a click on OK against the local server until the controller has taken
//     loggedIn over, and until the OK handler has returned (waiting window closed);
//  3. a bare FolderSync exchange (new connection, FolderSync "0") against the same server.
// The GUI path should add at most 100 ms to the bare exchange (median against median).
//
// Usage: bench_gui_signin [rounds]   (default 30). Runs offscreen, settings in a temporary folder.

#include "logindialog.h"
#include "wizardcontroller.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <eas/connection.hpp>
#include <eas/foldersync.hpp>
#include <eas/initialize.hpp>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "applicationidentity.h"
#include <localserver/server.hpp>

using namespace engine;

extern char** environ;

namespace {

double nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct Figures {
    double min, median, p90;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        return {0, 0, 0};
    }
    return {v.front(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

void print(const char* what, const std::vector<double>& samples) {
    const Figures f = figures(samples);
    std::printf("%-44s median %8.2f ms   min %8.2f ms   p90 %8.2f ms   (n=%zu)\n", what, f.median,
                f.min, f.p90, samples.size());
}

// Child mode: the program's start-up, ending as soon as the sign-in dialog has painted.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint && qobject_cast<LoginDialog*>(watched)) {
            done_ = true;
            std::printf("%.6f\n", nowMs());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }
        return false;
    }

private:
    bool done_ = false;
};

int runStartupChild(int argc, char* argv[]) {
    eas::initialize();
    setApplicationIdentity();
    int result = 0;
    {
        QApplication application(argc, argv);
        FirstPaint firstPaint;
        application.installEventFilter(&firstPaint);
        WizardController wizard;
        result = application.exec();
        eas::cleanup();
    }
    return result;
}

// One child run: milliseconds from just before the spawn to the child's first paint.
double startupOnce(const char* self) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char childFlag[] = "--startup-child";
    char* args[] = {const_cast<char*>(self), childFlag, nullptr};
    pid_t pid = 0;
    const double start = nowMs();
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::strtod(out.c_str(), nullptr) - start;
}

bool writeAccount(const QString& root) {
    const char* rows[] = {"1\t0\t2\tf1\tInbox",         "2\t0\t3\tf2\tDrafts",
                          "3\t0\t4\tf3\tDeleted Items", "4\t0\t5\tf4\tSent Items",
                          "5\t0\t6\tf5\tOutbox",        "6\t0\t8\tf6\tCalendar",
                          "7\t0\t9\tf7\tContacts",      "8\t1\t12\tf8\tReceipts",
                          "9\t1\t12\tf9\tTravel",       "10\t0\t12\tf10\tArchive"};
    QDir dir(root);
    QFile manifest(dir.filePath(QStringLiteral("folders.txt")));
    if (!manifest.open(QIODevice::WriteOnly)) {
        return false;
    }
    int n = 0;
    for (const char* row : rows) {
        dir.mkpath(QStringLiteral("f%1").arg(++n));
        manifest.write(row);
        manifest.write("\n");
    }
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && std::strcmp(argv[1], "--startup-child") == 0) {
        return runStartupChild(argc, argv);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    QTemporaryDir settingsDir;
    QTemporaryDir accountDir;
    if (!settingsDir.isValid() || !accountDir.isValid() || !writeAccount(accountDir.path())) {
        std::fprintf(stderr, "cannot prepare temporary folders\n");
        return 1;
    }
    // Child and parent keep their settings in the temporary folder, never the user's own.
    setenv("XDG_CONFIG_HOME", settingsDir.path().toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    std::vector<double> startup;
    for (int i = 0; i < std::max(5, rounds / 3); ++i) {
        const double ms = startupOnce("/proc/self/exe");
        if (ms < 0) {
            std::fprintf(stderr, "start-up child failed\n");
            return 1;
        }
        startup.push_back(ms);
    }

    eas::initialize();
    setApplicationIdentity();
    QApplication application(argc, argv);

    localserver::options options;
    options.mail_directory = accountDir.path().toStdString();
    options.record_requests = false;
    localserver::server server(options);
    server.start();
    QSettings().setValue(QStringLiteral("server.url"), QString::fromStdString(server.base_url()));

    std::vector<double> bare;
    std::vector<double> toFolderStep;
    std::vector<double> toHandlerReturn;
    for (int i = 0; i < rounds; ++i) {
        // Bare exchange, as the sign-in task does it: a new connection and one FolderSync.
        {
            const double t0 = nowMs();
            boost::shared_ptr<eas::connection> connection(new eas::connection(
                server.base_url(), options.user, options.password, "123456789012"));
            boost::shared_ptr<eas::foldersync::response> response;
            connection->send(eas::foldersync::request("0"), response);
            bare.push_back(nowMs() - t0);
            if (!response || response->status != 1) {
                std::fprintf(stderr, "bare FolderSync failed\n");
                return 1;
            }
        }
        // The GUI path: the controller's sign-in dialog, OK clicked.
        {
            auto* controller = new WizardController;
            auto* dialog = qobject_cast<LoginDialog*>(controller->currentPage());
            dialog->findChild<QLineEdit*>(QStringLiteral("emailLineEdit"))
                ->setText(QString::fromStdString(options.user));
            dialog->findChild<QLineEdit*>(QStringLiteral("passwordLineEdit"))
                ->setText(QString::fromStdString(options.password));
            QCoreApplication::processEvents();
            double handedOver = -1;
            QObject::connect(dialog, &LoginDialog::loggedIn, dialog,
                             [&handedOver] { handedOver = nowMs(); });
            const double t0 = nowMs();
            dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
            const double t1 = nowMs();
            if (handedOver < 0) {
                std::fprintf(stderr, "sign-in through the dialog failed\n");
                return 1;
            }
            toFolderStep.push_back(handedOver - t0);
            toHandlerReturn.push_back(t1 - t0);
            delete controller;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    server.stop();

    std::printf("Sign-in benchmark (offscreen, local server over HTTP, %d rounds)\n", rounds);
    print("process start -> sign-in window painted", startup);
    print("bare FolderSync exchange (new connection)", bare);
    print("OK -> folder step (loggedIn taken over)", toFolderStep);
    print("OK -> OK handler returned (window closed)", toHandlerReturn);
    const double added = figures(toFolderStep).median - figures(bare).median;
    const double addedAll = figures(toHandlerReturn).median - figures(bare).median;
    std::printf("GUI adds over the bare exchange (medians): %.2f ms to the folder step, %.2f ms "
                "until the handler returns; target <= 100 ms: %s\n",
                added, addedAll, addedAll <= 100.0 ? "met" : "NOT met");
    eas::cleanup();
    return 0;
}
