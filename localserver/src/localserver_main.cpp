// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-localserver: serves a mail directory over ActiveSync until it is stopped.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "localserver/command_line.hpp"
#include "localserver/server.hpp"

// Runs the server from the command line. Help ends with exit code 0, a usage error with 2, and a
// standard exception during setup or service with 1. Otherwise the main thread starts the server,
// prints its URL and waits for signals: SIGINT and SIGTERM stop it, while SIGUSR1 and SIGUSR2, if
// enabled, reset the devices and go on waiting.
int main(int argc, char** argv) {
    const localserver::command_line line =
        localserver::read_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (line.help) {
        std::cout << localserver::command_line_usage();
        return 0;
    }
    if (!line.error.empty()) {
        std::cerr << "quillmere-localserver: " << line.error << "\n"
                  << localserver::command_line_usage();
        return 2;
    }
    const localserver::options& o = line.settings;
    const bool preload = line.preload;

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (line.reset_on_signal) {
        sigaddset(&signals, SIGUSR1);
        sigaddset(&signals, SIGUSR2);
    }
    // Threads inherit the signal mask, so the signals are blocked before the server creates any.
    // Otherwise one could be delivered to a worker thread and end the process instead of reaching
    // sigwait().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        localserver::server s(o);
        if (preload) {
            s.preload();
        }
        s.start();
        // Printed after start(), when a port chosen by the system is known, and flushed for a
        // reader on a pipe.
        std::cout << s.base_url() << std::endl;
        int received = 0;
        while (sigwait(&signals, &received) == 0 && (received == SIGUSR1 || received == SIGUSR2)) {
            localserver::reset_options how;
            how.keep_item_ids = received == SIGUSR2;
            const auto renewed = s.reset_device(std::string(), how);
            std::cout << "reset" << (how.keep_item_ids ? " (item ids kept):" : ":");
            for (const auto& ids : renewed) {
                std::cout << " " << ids.first << "->" << ids.second;
            }
            std::cout << std::endl;
        }
        s.stop();
    } catch (const std::exception& e) {
        std::cerr << "quillmere-localserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
