// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/bench_account.h"

namespace testsupport {

// Builds the options for a benchmark's local server: the shared benchmark credentials, the mail
// directory, the given latency, and no request recording.
localserver::options bench_server_options(const QString& root, int latency_ms) {
    localserver::options o;
    o.user = bench_user;
    o.password = bench_password;
    o.mail_directory = root.toStdString();
    o.latency_ms = latency_ms;
    o.record_requests = false;
    return o;
}

} // namespace testsupport
