// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/request_gate.hpp"

#include <algorithm>
#include <random>

namespace eas {

namespace {

// How often a waiting request looks at its cancel flag.
const std::chrono::milliseconds cancel_poll{20};

// Pauses under 4 ms come back unchanged because their integer quarter is 0; 2000 ms gives 2000 to
// 2500 ms, both ends included. The generator is per thread, so calls from different threads need
// no common lock for it.
std::chrono::milliseconds jittered(std::chrono::milliseconds pause) {
    // Up to a quarter more, so that the devices a server sent away together do not come back
    // together.
    thread_local std::minstd_rand random{std::random_device{}()};
    const auto spread = pause.count() / 4;
    if (spread <= 0)
        return pause;
    std::uniform_int_distribution<long long> extra(0, spread);
    return pause + std::chrono::milliseconds(extra(random));
}

// The backoff of new gates, in milliseconds.
std::atomic<long long> default_first{2000};
std::atomic<long long> default_cap{5 * 60 * 1000};

} // namespace

// A limit below 1 is raised to 1, since enter() could never admit a request otherwise. The two
// defaults are loaded one after the other and may come from different calls of
// set_default_backoff(); set_backoff() compares them again, so the cap still never lies below the
// first pause.
request_gate::request_gate(int max_in_flight) : max_in_flight_(std::max(1, max_in_flight)) {
    set_backoff(std::chrono::milliseconds(default_first.load()),
                std::chrono::milliseconds(default_cap.load()));
}

// Reaches only gates constructed afterwards; existing ones keep the backoff they have.
void request_gate::set_default_backoff(std::chrono::milliseconds first,
                                       std::chrono::milliseconds cap) {
    first = std::max(std::chrono::milliseconds(1), first);
    default_first = first.count();
    default_cap = std::max(first, cap).count();
}

// Lowering the limit turns nobody out: in_flight_ may stay above it until enough requests leave.
// Raising it can make room for several waiters, so all are woken.
void request_gate::set_max_in_flight(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_in_flight_ = std::max(1, limit);
    changed_.notify_all();
}

int request_gate::max_in_flight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_in_flight_;
}

void request_gate::set_wait_limit(std::chrono::seconds limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    wait_limit_ = limit;
}

std::chrono::seconds request_gate::wait_limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wait_limit_;
}

// Also restarts the doubling at the new first pause. A pause already running keeps its end, as
// open_at_ is not touched.
void request_gate::set_backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = std::max(std::chrono::milliseconds(1), first);
    cap_ = std::max(first_, cap);
    next_pause_ = first_;
}

std::chrono::milliseconds request_gate::wait_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock::now();
    if (open_at_ <= now)
        return std::chrono::milliseconds(0);
    // Rounded up, so that 0.3 ms left reads as 1 and not as 0, which stands for an open gate.
    return std::chrono::ceil<std::chrono::milliseconds>(open_at_ - now);
}

std::chrono::milliseconds request_gate::last_pause() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_pause_;
}

int request_gate::pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
}

std::chrono::milliseconds request_gate::paused_in_all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_in_all_;
}

bool request_gate::enter(const std::atomic<bool>& canceled, clock::time_point deadline) {
    std::chrono::milliseconds paused{0};
    return enter(canceled, deadline, paused);
}

bool request_gate::enter(const std::atomic<bool>& canceled, clock::time_point deadline,
                         std::chrono::milliseconds& paused) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (canceled)
            return false;
        const auto now = clock::now();
        // Compared with the end of the pause, so a request that could not start in time fails at
        // once instead of sleeping first. The check is repeated after each wait because pause()
        // may have moved open_at_ meanwhile.
        if (open_at_ > deadline)
            return false;
        if (open_at_ <= now && in_flight_ < max_in_flight_) {
            ++in_flight_;
            return true;
        }
        const bool pausing = open_at_ > now;
        // Setting the cancel flag does not signal changed_, so no wait lasts longer than one poll
        // interval.
        auto until = now + cancel_poll;
        if (pausing)
            until = std::min(until, open_at_);
        changed_.wait_until(lock, until);
        // Only waits begun during a pause count, not those for a free slot. The time is added to
        // what the caller passed in, across all rounds of the loop.
        if (pausing)
            paused += std::chrono::ceil<std::chrono::milliseconds>(clock::now() - now);
    }
}

// Belongs to one enter() that returned true. One slot became free, so waking one waiter is enough.
void request_gate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_flight_ > 0)
        --in_flight_;
    changed_.notify_one();
}

// A wait named by the server is capped but gets no jitter and does not advance the doubling.
// Otherwise, with first 2000 ms and cap 300000 ms, the bases run 2000, 4000, 8000 and so on up to
// 256000, then stay at 300000; the jitter never enters the next base.
std::chrono::milliseconds request_gate::pause(std::chrono::milliseconds retry_after) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::chrono::milliseconds chosen;
    if (retry_after > std::chrono::milliseconds(0)) {
        chosen = std::min(retry_after, cap_);
    } else {
        chosen = std::min(jittered(next_pause_), cap_);
        next_pause_ = std::min(next_pause_ * 2, cap_);
    }
    const auto until = clock::now() + chosen;
    // Pauses asked for by several answers at once overlap; the latest end counts.
    if (until > open_at_) {
        // Adds only the time by which the closed period grows: an end moved from 5 s to 8 s ahead
        // adds 3 s, not 8.
        paused_in_all_ +=
            std::chrono::ceil<std::chrono::milliseconds>(until - std::max(open_at_, clock::now()));
        open_at_ = until;
    }
    last_pause_ = chosen;
    ++pauses_;
    changed_.notify_all();
    return chosen;
}

// Ends the doubling, not the pause: open_at_ stays, and the next pause without a server's wait
// starts from first_ again.
void request_gate::answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    next_pause_ = first_;
}

} // namespace eas
