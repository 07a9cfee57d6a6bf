// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_NETWORK_HPP
#define EAS_NETWORK_HPP

#include <memory>
#include <string>
#include <vector>

namespace eas {

/// Cookies that servers set, kept in memory for the length of a run and shared by every
/// connection given the same jar. Never written to disk. Thread-safe.
class cookie_jar {
public:
    cookie_jar();
    ~cookie_jar();
    cookie_jar(const cookie_jar&) = delete;
    cookie_jar& operator=(const cookie_jar&) = delete;

    /// The libcurl share handle (CURLSH*), for the library's own transfers.
    void* share_handle() const { return share_; }

private:
    void* share_;
    struct locks;
    std::unique_ptr<locks> locks_;
};

/// How the library reaches servers. The defaults are what a user's program needs; tests map
/// host names to the loopback address and trust their own certificate authority.
struct network_options {
    /// libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": requests for
    /// HOST:PORT go to the other address, while the URL, the Host header and the certificate
    /// check keep HOST. Empty in production.
    std::vector<std::string> connect_to;
    /// A PEM file of extra trusted certificate authorities (empty: the system's only).
    std::string ca_file;
    /// Seconds allowed for setting up a connection.
    long connect_timeout_s = 10;
    /// Seconds without a received byte after which a transfer fails.
    long stall_timeout_s = 120;
    /// In-memory cookies shared by the connections of a run (null: none kept).
    std::shared_ptr<cookie_jar> cookies;
};

} // namespace eas

#endif
