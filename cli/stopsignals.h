// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STOPSIGNALS_H
#define STOPSIGNALS_H

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

// SIGINT and SIGTERM as a request to stop: the first one calls the stop action (from a thread
// of its own, never inside the signal handler), so that the run ends after the batch in hand;
// a second SIGINT or SIGTERM ends the process at once, which the mailbox store survives.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Replaces the action run on the first signal (empty: none). A signal that came before is
    // acted on at once.
    void setStopAction(std::function<void()> action);
    bool stopRequested() const { return received.load() != 0; }
    // The first signal received, or 0.
    int signalNumber() const { return received.load(); }

private:
    void watch();

    int pipeFds[2] = {-1, -1};
    std::atomic<int> received{0};
    std::mutex actionMutex;
    std::function<void()> action;
    std::thread watcher;
};

#endif
