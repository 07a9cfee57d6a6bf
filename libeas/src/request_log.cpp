// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/request_log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace eas {
namespace {

// Keeps one observer for the whole process and hands it request records. set_request_observer()
// replaces the pointer under the mutex and then updates the flag, which request_observed() reads
// without locking as a cheap hint. report_request() decides by the pointer itself.
std::mutex observer_mutex;
std::shared_ptr<const request_observer> current_observer;
std::atomic<bool> observed{false};

} // namespace

void set_request_observer(request_observer observer) {
    std::lock_guard<std::mutex> lock(observer_mutex);
    if (observer)
        current_observer = std::make_shared<const request_observer>(std::move(observer));
    else
        current_observer.reset();
    observed = static_cast<bool>(current_observer);
}

namespace detail {

bool request_observed() {
    return observed.load(std::memory_order_relaxed);
}

void report_request(const request_record& record) {
    // The copy keeps the observer alive if another thread replaces it during the call. Calling it
    // outside the lock lets an observer call set_request_observer() without deadlock.
    std::shared_ptr<const request_observer> observer;
    {
        std::lock_guard<std::mutex> lock(observer_mutex);
        observer = current_observer;
    }
    if (observer)
        (*observer)(record);
}

} // namespace detail
} // namespace eas
