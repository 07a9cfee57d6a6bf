// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/sample_server.hpp"

namespace localserver {

options sample_server::sample_defaults() {
    options o;
    o.user = sample_user;
    o.password = sample_password;
    return o;
}

sample_server::sample_server(const sample_options& sample, options opts) {
    summary_ = write_sample_account(directory_.path(), sample);
    // Replaces any mail_directory the caller set, so the server reads the account just written
    // above; both steps must come before start().
    opts.mail_directory = directory_.path();
    server_.reset(new server(opts));
    server_->start();
}

} // namespace localserver
