// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_REQUEST_LOG_HPP
#define EAS_REQUEST_LOG_HPP

#include <functional>
#include <string>

namespace eas {

/// One exchange with an ActiveSync endpoint as a log sees it: never a credential, a header or
/// a body, only what was asked and how it went.
struct request_record {
    /// The command ("Sync", "FolderSync", ...) or "OPTIONS" for the protocol check.
    std::string command;
    /// The HTTP status, or 0 when the transfer itself failed (see error).
    long http_status = 0;
    /// The transfer's failure, empty when an answer came.
    std::string error;
    /// Time from sending the request to the end of the answer.
    double seconds = 0;
    /// Above 0: the answer asked for a pause (HTTP 503 or 429, an X-MS-ASThrottle header, or a
    /// top-level Status 110 or 111), and the request is sent again after this many seconds.
    double pause_seconds = 0;
};

/// Called after every exchange, on the thread that ran it (so it must be thread-safe).
typedef std::function<void(const request_record&)> request_observer;

/// Sets the process's observer; an empty function turns reporting off (the default).
void set_request_observer(request_observer observer);

namespace detail {
/// True when an observer is set (cheap, lock-free).
bool request_observed();
void report_request(const request_record& record);
} // namespace detail

} // namespace eas

#endif
