// SPDX-License-Identifier: GPL-3.0-or-later
// What a polite run costs, through the command as users run it against the local server.
//
// 1. A run with nothing new over 50 folders (4 messages each): the requests it makes and the
//    bytes the client receives (the server's answer bytes), for this build's command and, given
//    --baseline PATH, for another build of quillmere-backup over the same account in the same
//    run (each into its own destination, after a first complete run).
// 2. 2,000 messages in 4 folders, the server refusing every 10th command with 503 and
//    Retry-After: 1: the time lost (the throttled run minus an unthrottled run of the same
//    account) against the pauses the server asked for (the union of the pauses from each 503's
//    answer). Goal: the ratio within 10% of 1.
//
//   bench_polite_sync [--baseline PATH] [--command PATH] [--messages N]
//   The command defaults to this build's quillmere-backup-testing (loopback network setup).

#include <localserver/server.hpp>

#include <eas/initialize.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const user = "polite@quillmere.test";
const char* const password = "polite-bench";

std::string message(const std::string& folder, int n) {
    std::string text =
        "From: \"Sender " + std::to_string(n) + "\" <sender" + std::to_string(n) +
        "@example.test>\r\nTo: polite@quillmere.test\r\nSubject: Message " + std::to_string(n) +
        " of " + folder + "\r\nDate: Sun, 1 Mar 2012 10:00:00 +0000\r\nMessage-ID: <" +
        std::to_string(n) + "." + folder + "@example.test>\r\nContent-Type: text/plain\r\n\r\n";
    for (int line = 0; line < 20; ++line)
        text += "Line " + std::to_string(line) + " of a message of modest length.\r\n";
    return text;
}

// An account of `folders` folders with `each` messages each, written under `root`.
void writeAccount(const QString& root, int folders, int each) {
    QByteArray manifest;
    for (int f = 1; f <= folders; ++f) {
        const std::string id = std::to_string(f);
        const std::string name = "Folder " + id;
        const QString dir = root + QStringLiteral("/f") + QString::fromStdString(id);
        QDir().mkpath(dir);
        for (int n = 1; n <= each; ++n) {
            QFile file(dir + QStringLiteral("/m%1.eml").arg(n, 5, 10, QLatin1Char('0')));
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray::fromStdString(message(name, n)));
        }
        manifest += QByteArray::fromStdString(id + "\t0\t12\tf" + id + "\t" + name + "\n");
    }
    QFile list(root + QStringLiteral("/folders.txt"));
    if (list.open(QIODevice::WriteOnly))
        list.write(manifest);
}

localserver::options serverOptions(const QString& root) {
    localserver::options o;
    o.user = user;
    o.password = password;
    o.mail_directory = root.toStdString();
    o.keep_alive_timeout_s = 1;
    return o;
}

// Runs the command into `destination`; false when it did not end with 0.
bool runCommand(const QString& program, const localserver::server& server,
                const QString& destination, const QString& config) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLMERE_PASSWORD"), QString::fromLatin1(password));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process.setProcessEnvironment(environment);
    process.start(program, {QStringLiteral("--user"), QString::fromLatin1(user),
                            QStringLiteral("--server"), QString::fromStdString(server.base_url()),
                            QStringLiteral("--quiet"), destination});
    process.closeWriteChannel();
    if (!process.waitForFinished(30 * 60 * 1000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s: exit %d: %s\n", qPrintable(program), process.exitCode(),
                     process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Part 1: the quiet run of one command.
void quietRun(const char* label, const QString& program, localserver::server& server) {
    QTemporaryDir destination;
    QTemporaryDir config;
    if (!runCommand(program, server, destination.path(), config.path())) {
        std::printf("%-10s first run failed\n", label);
        return;
    }
    server.clear_requests();
    if (!runCommand(program, server, destination.path(), config.path())) {
        std::printf("%-10s quiet run failed\n", label);
        return;
    }
    std::map<std::string, int> commands;
    std::size_t received = 0;
    for (const localserver::recorded_request& r : server.requests()) {
        ++commands[r.method == "OPTIONS" ? std::string("OPTIONS") : r.command];
        received += r.answer_bytes;
    }
    std::string parts;
    for (const auto& [command, count] : commands)
        parts += " " + command + "=" + std::to_string(count);
    std::printf("%-10s requests %4zu, bytes received %8zu  (%s )\n", label,
                server.requests().size(), received, parts.c_str());
}

// The union of the pauses asked for: from each 503's answer, `pause` long.
double pausedSeconds(const std::vector<localserver::recorded_request>& requests,
                     std::chrono::milliseconds pause) {
    std::vector<
        std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
        spans;
    for (const localserver::recorded_request& r : requests)
        if (r.http_status == 503)
            spans.emplace_back(r.answered, r.answered + pause);
    std::sort(spans.begin(), spans.end());
    double total = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto from = spans[i].first;
        auto to = spans[i].second;
        for (++i; i < spans.size() && spans[i].first <= to; ++i)
            to = std::max(to, spans[i].second);
        total += std::chrono::duration<double>(to - from).count();
    }
    return total;
}

// Part 2: the time lost to the server's pauses.
void throttledRun(const QString& program, const QString& root, int messages) {
    double plainSeconds = 0;
    double throttledSeconds = 0;
    double asked = 0;
    int refused = 0;
    for (const bool throttled : {false, true}) {
        localserver::options o = serverOptions(root);
        if (throttled) {
            o.throttling.every_nth = 10;
            o.throttling.retry_after = "1";
        }
        localserver::server server(o);
        server.start();
        QTemporaryDir destination;
        QTemporaryDir config;
        QElapsedTimer clock;
        clock.start();
        if (!runCommand(program, server, destination.path(), config.path())) {
            std::printf("throttled: the %s run failed\n", throttled ? "throttled" : "plain");
            return;
        }
        const double took = double(clock.nsecsElapsed()) / 1e9;
        if (throttled) {
            throttledSeconds = took;
            const std::vector<localserver::recorded_request> requests = server.requests();
            asked = pausedSeconds(requests, std::chrono::milliseconds(1000));
            refused = int(std::count_if(requests.begin(), requests.end(),
                                        [](const auto& r) { return r.http_status == 503; }));
        } else {
            plainSeconds = took;
        }
    }
    const double lost = throttledSeconds - plainSeconds;
    std::printf("%d messages: plain %.2f s, throttled %.2f s (%d refusals), lost %.2f s, "
                "pauses asked %.2f s, ratio %.3f (goal 0.90 to 1.10)\n",
                messages, plainSeconds, throttledSeconds, refused, lost, asked,
                asked > 0 ? lost / asked : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    eas::initialize();
    QString program = QStringLiteral(QUILLMERE_BACKUP_TESTING);
    QString baseline;
    int messages = 2000;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--baseline"))
            baseline = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--command"))
            program = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--messages"))
            messages = std::max(4, arguments[i + 1].toInt());
    }

    std::printf("1. a run with nothing new, 50 folders of 4 messages\n");
    {
        QTemporaryDir root;
        writeAccount(root.path(), 50, 4);
        localserver::server server(serverOptions(root.path()));
        server.start();
        quietRun("this build", program, server);
        if (!baseline.isEmpty())
            quietRun("baseline", baseline, server);
    }

    std::printf("2. %d messages, 503 with Retry-After: 1 on every 10th command\n", messages);
    {
        QTemporaryDir root;
        writeAccount(root.path(), 4, messages / 4);
        throttledRun(program, root.path(), messages);
    }
    return 0;
}
