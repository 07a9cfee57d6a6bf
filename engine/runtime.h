// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef RUNTIME_H
#define RUNTIME_H

#include <eas/request_log.hpp>

namespace engine {

// The network library's process-wide state, ready while this object lives. A front end makes it
// first in main, before anything that may connect, and lets it go last: after the application
// object, the windows, the workers and every connection they own are gone.
class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
};

// One exchange with the server as a log sees it: the command, the HTTP status (0 when the
// transfer failed, with the reason in `error`) and the time it took. Never a credential.
using RequestRecord = eas::request_record;
// Called after every exchange, on the thread that ran it; an empty function stops the calls.
using RequestObserver = eas::request_observer;
void observeRequests(RequestObserver observer);

} // namespace engine

#endif
