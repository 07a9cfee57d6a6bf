// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_REDIRECT_HEADER_HPP
#define EAS_REDIRECT_HEADER_HPP

#include <string>

namespace eas {
namespace detail {

enum class redirect_header { other, accepted, refused };

/// Reads one received header line (CR LF included) of a connection whose requests now go to
/// `base`. An "X-MS-Location:" line (exact case) gives its value without surrounding blanks in
/// `location` and says whether the connection may follow it: an empty value (back to the
/// configured server), any https URL, and an http URL unless `base` is https. Any other line
/// gives `other` and leaves `location` alone.
redirect_header read_redirect_header(const std::string& line, const std::string& base,
                                     std::string& location);

/// Whether a connection whose requests go to `base` may move them to `location`.
bool acceptable_redirect(const std::string& base, const std::string& location);

/// The registrable domain of a host name (lower case), by the Public Suffix List (libpsl): one
/// label below a public suffix, as in example.com, example.co.uk or tenant.github.io. An IP
/// address, a public suffix itself, or a name under no known suffix but the last label, is its
/// own.
std::string registrable_domain(const std::string& host);

/// True for Microsoft's ActiveSync hosts: outlook.office365.com, outlook.office.com and
/// outlook.com with its subdomains (eas.outlook.com among them).
bool microsoft_activesync_host(const std::string& host);

/// Whether the requests of a connection configured for `origin` may follow the server's
/// X-MS-Location to `host` without asking the user: the same host, the same registrable
/// domain, or both among Microsoft's ActiveSync hosts.
bool redirect_within_site(const std::string& origin, const std::string& host);

} // namespace detail
} // namespace eas

#endif
