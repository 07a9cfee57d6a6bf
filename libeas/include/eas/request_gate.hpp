// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_REQUEST_GATE_HPP
#define EAS_REQUEST_GATE_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace eas {

/// What every connection of one account's run shares so that the run stays polite to the
/// server: a limit on the requests in flight at once, and one backoff gate. After the server
/// asks for a pause (HTTP 503, an X-MS-ASThrottle header, or a top-level Status 110 or 111),
/// no connection sharing the gate sends anything until the pause is over.
///
/// Thread-safe; connections of any thread may share one gate.
class request_gate {
public:
    using clock = std::chrono::steady_clock;

    /// Default for the requests in flight at once (the command's --jobs).
    static const int default_max_in_flight = 2;

    explicit request_gate(int max_in_flight = default_max_in_flight);

    request_gate(const request_gate&) = delete;
    request_gate& operator=(const request_gate&) = delete;

    /// Requests in flight at once (at least 1). A server that answers concurrent requests of
    /// one device with Status 13 or 16 lowers it to 1 for the rest of the run.
    void set_max_in_flight(int limit);
    int max_in_flight() const;

    /// The longest time one request may wait in all for the server's pauses before its
    /// exchange fails with failure::server_busy (default 30 minutes).
    void set_wait_limit(std::chrono::seconds limit);
    std::chrono::seconds wait_limit() const;

    /// The pause used when the server gives no usable Retry-After: exponential from `first`
    /// (default 2 s) with jitter, at most `cap` (default 5 minutes), which also caps a
    /// Retry-After. Tests shorten them.
    void set_backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);
    /// The backoff of every gate made from now on (as set_backoff() does for one gate): lets a
    /// test shorten the pauses of gates it cannot reach.
    static void set_default_backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);

    /// How long until the server may be asked again; zero when it may be now.
    std::chrono::milliseconds wait_left() const;
    /// The pause the server asked for last (as used, after capping), zero before any.
    std::chrono::milliseconds last_pause() const;
    /// Times the server asked for a pause during the run, and the sum of those pauses.
    int pauses() const;
    std::chrono::milliseconds paused_in_all() const;

    // For eas::connection.

    /// Waits for the end of any pause and for a free place, then takes it; false (nothing
    /// taken) when `canceled` became true while waiting, or when the wait would pass
    /// `deadline`.
    bool enter(const std::atomic<bool>& canceled, clock::time_point deadline);
    /// enter() that also adds to `paused` the time it spent waiting for the end of a pause (not
    /// the time spent waiting for a free place).
    bool enter(const std::atomic<bool>& canceled, clock::time_point deadline,
               std::chrono::milliseconds& paused);
    /// Gives back the place taken by enter().
    void leave();
    /// The server asked for a pause: `retry_after` is the pause it named (negative: none or
    /// not usable). Returns the pause chosen.
    std::chrono::milliseconds pause(std::chrono::milliseconds retry_after);
    /// An answer came without a request to pause: the next pause starts from `first` again.
    void answered();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int max_in_flight_;
    int in_flight_ = 0;
    std::chrono::seconds wait_limit_{30 * 60};
    std::chrono::milliseconds first_{2000};
    std::chrono::milliseconds cap_{5 * 60 * 1000};
    clock::time_point open_at_{};
    std::chrono::milliseconds next_pause_{2000};
    std::chrono::milliseconds last_pause_{0};
    int pauses_ = 0;
    std::chrono::milliseconds paused_in_all_{0};
};

} // namespace eas

#endif
