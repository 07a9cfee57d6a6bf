// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/initialize.hpp"

#include <cassert>
#include <curl/curl.h>

namespace eas {
namespace {
// A plain flag without a lock, so initialize, cleanup and lib_initialized must not run at the same
// time in different threads, even outside curl.
bool initialized_ = false;
}

void initialize() {
    assert(!initialized_ && "libeas already initialized");
    curl_global_init(CURL_GLOBAL_ALL);
    initialized_ = true;
}

void cleanup() {
    assert(initialized_ && "libeas not initialized");
    curl_global_cleanup();
    initialized_ = false;
}

bool lib_initialized() {
    return initialized_;
}

} // namespace eas
