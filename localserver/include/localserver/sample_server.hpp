// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_SAMPLE_SERVER_HPP
#define LOCALSERVER_SAMPLE_SERVER_HPP

#include <string>

#include "localserver/sample_mail.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"

namespace localserver {

/// A running server for a freshly written sample account in a temporary directory, for tests:
///
///     localserver::sample_server s;            // sample account, started on a free port
///     eas::connection c(s->base_url(), localserver::sample_user,
///                       localserver::sample_password, "device1");
///
/// `opts.mail_directory` is replaced by the temporary directory; user and password default to
/// the sample account's. Stops the server and removes the directory on destruction.
class sample_server {
public:
    explicit sample_server(const sample_options& sample = sample_options(),
                           options opts = sample_defaults());

    server& operator*() { return *server_; }
    server* operator->() { return server_.get(); }
    /// The account directory (its folders are the subdirectories named in folders.txt).
    const std::string& directory() const { return directory_.path(); }
    const sample_summary& summary() const { return summary_; }

    /// Server options with the sample account's user and password.
    static options sample_defaults();

private:
    temporary_directory directory_;
    sample_summary summary_;
    std::unique_ptr<server> server_;
};

} // namespace localserver

#endif
