// SPDX-License-Identifier: GPL-3.0-or-later
#include "stopsignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler is a plain function without an object, so the pipe's write end has to be reachable
// from here. It is set before the handlers are installed and reset after the default actions are
// back.
int signalPipe = -1;
// Counted with one atomic step: the two signals may reach two threads at the same moment, and
// then only one of them may take the orderly way.
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs a lock-free count");

void onStopSignal(int signal) {
    // The exit status follows the shell's convention for a signal: 130 for SIGINT (2), 143 for
    // SIGTERM (15).
    if (signalsSeen.fetch_add(1) > 0) {
        static const char text[] = "\nquillmere-backup: stopped at once\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(128 + signal);
    }
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    // Both signal numbers are non-zero, which leaves 0 free as the destructor's order to quit.
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(signalPipe, &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals() {
    // Without a pipe no handler is installed, and both signals keep the action they had.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    signalPipe = pipeFds[1];
    watcher = std::thread([this] { watch(); });
    struct sigaction how = {};
    how.sa_handler = onStopSignal;
    sigemptyset(&how.sa_mask);
    how.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &how, nullptr);
    ::sigaction(SIGTERM, &how, nullptr);
}

StopSignals::~StopSignals() {
    struct sigaction how = {};
    how.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &how, nullptr);
    ::sigaction(SIGTERM, &how, nullptr);
    if (pipeFds[1] >= 0) {
        const unsigned char quit = 0;
        (void)!::write(pipeFds[1], &quit, 1);
    }
    // The descriptors may be closed only after the thread has left its read.
    if (watcher.joinable())
        watcher.join();
    signalPipe = -1;
    for (int fd : pipeFds)
        if (fd >= 0)
            ::close(fd);
}

void StopSignals::setStopAction(std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(actionMutex);
    action = std::move(stop);
    // watch() stores the number before it locks, so a signal racing with this call is seen on at
    // least one side, possibly on both. The action runs with actionMutex held and must not call
    // setStopAction itself.
    if (action && stopRequested())
        action();
}

void StopSignals::watch() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(pipeFds[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || byte == 0)
            return;
        int expected = 0;
        // The exchange succeeds only while received is 0, so the first signal's number stays.
        received.compare_exchange_strong(expected, int(byte));
        std::lock_guard<std::mutex> lock(actionMutex);
        if (action)
            action();
    }
}
