// SPDX-License-Identifier: GPL-3.0-or-later
#include "runtime.h"

#include <eas/initialize.hpp>

namespace engine {

// Ties the network library's global setup and cleanup to one object's lifetime and hands the
// request observer on.
Runtime::Runtime() {
    eas::initialize();
}

Runtime::~Runtime() {
    eas::cleanup();
}

void observeRequests(RequestObserver observer) {
    eas::set_request_observer(std::move(observer));
}

} // namespace engine
