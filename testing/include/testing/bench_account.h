// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_BENCH_ACCOUNT_H
#define TESTSUPPORT_BENCH_ACCOUNT_H

#include <QString>

#include "localserver/server.hpp"

namespace testsupport {

/// The account the engine benchmarks download.
inline const char* const bench_user = "bench@quillmere.test";
inline const char* const bench_password = "bench";

/// A local server for that account over the mail directory `root`, answering each request after
/// `latency_ms`, keeping no record of the requests.
localserver::options bench_server_options(const QString& root, int latency_ms);

} // namespace testsupport

#endif
