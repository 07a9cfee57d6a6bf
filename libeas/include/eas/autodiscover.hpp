// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_AUTODISCOVER_HPP
#define EAS_AUTODISCOVER_HPP

#include "eas/network.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace eas {
namespace autodiscover {

/// One DNS SRV answer.
struct srv_record {
    int priority = 0;
    int weight = 0;
    int port = 443;
    std::string target;
};

/// Looks up the SRV records of a name ("_autodiscover._tcp.example.com").
typedef std::function<std::vector<srv_record>(const std::string& name)> srv_lookup;

/// The system resolver's answer (empty when there is none).
std::vector<srv_record> system_srv_lookup(const std::string& name);

/// Asked before credentials go to a host outside the address's domain; true sends them.
typedef std::function<bool(const std::string& host)> consent;

struct settings {
    network_options network;
    srv_lookup lookup = &system_srv_lookup;
    /// Empty: never send credentials outside the domain.
    consent ask;
    /// Redirects followed in all, address redirects and HTTP redirects together.
    int max_redirects = 10;
    /// Set from any thread to abandon the search (request_canceled).
    const std::atomic<bool>* canceled = nullptr;
};

struct result {
    /// The ActiveSync URL the server named ("https://host/Microsoft-Server-ActiveSync").
    std::string url;
    /// The address the server finally answered for (after address redirects).
    std::string email;
};

/// Finds the ActiveSync server for an e-mail address. First the JSON service, asked without
/// credentials (see json_service_url); then the mobile-sync Autodiscover schema,
/// in the usual order: https://DOMAIN/autodiscover/autodiscover.xml, the same on
/// autodiscover.DOMAIN, an unauthenticated http GET to autodiscover.DOMAIN followed only to an
/// https address, and the SRV record _autodiscover._tcp.DOMAIN. Credentials go over https only,
/// and to a host outside DOMAIN only when `ask` agrees.
///
/// Throws unauthorized_error when a server refused the credentials and none answered (kind
/// microsoft_sign_in when it asked for a Bearer token instead), and
/// connection_error otherwise (kind host_not_found when nothing was found, untrusted or timeout
/// when that is what stopped the search, canceled when abandoned).
result discover(const std::string& email, const std::string& password, const settings& how);

/// The JSON Autodiscover service's address for an e-mail address:
/// https://autodiscover-s.outlook.com/autodiscover/autodiscover.json?Email=ADDRESS&Protocol=ActiveSync
/// for Microsoft's own domains (see microsoft_domain), otherwise
/// https://autodiscover.DOMAIN/autodiscover/autodiscover.json/v1.0/ADDRESS?Protocol=ActiveSync.
std::string json_service_url(const std::string& email);

/// True for the domains of Microsoft's personal accounts: outlook.com, msn.com, hotmail.* and
/// live.* (with a public suffix of one or two labels).
bool microsoft_domain(const std::string& domain);

/// The request document for an address.
std::string request_body(const std::string& email);

/// True when `host` is `domain` or one of its subdomains (both lower case).
bool within_domain(const std::string& host, const std::string& domain);

} // namespace autodiscover
} // namespace eas

#endif
