// SPDX-License-Identifier: GPL-3.0-or-later
#include "redirect_header.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <libpsl.h>
#include <vector>

namespace eas {
namespace detail {
namespace {

const char redirect_header_name[] = "X-MS-Location:";

// Lower-cased scheme of a URL ("https" for "HTTPS://host"), empty when it has none.
std::string scheme_of(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    if (colon == std::string::npos)
        return std::string();
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

} // namespace

bool acceptable_redirect(const std::string& base, const std::string& location) {
    const std::string scheme = scheme_of(location);
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    return scheme_of(base) != "https";
}

redirect_header read_redirect_header(const std::string& line, const std::string& base,
                                     std::string& location) {
    if (!boost::algorithm::starts_with(line, redirect_header_name))
        return redirect_header::other;
    std::string value = line.substr(sizeof redirect_header_name - 1);
    boost::algorithm::trim(value);
    // A value with control characters (a NUL would cut the address short) is no address.
    bool plain = true;
    for (const char c : value)
        plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    // An empty value sends later requests back to the configured server.
    const bool accepted = plain && (value.empty() || acceptable_redirect(base, value));
    location.swap(value);
    return accepted ? redirect_header::accepted : redirect_header::refused;
}

std::string registrable_domain(const std::string& host) {
    std::string name = host;
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // IPv6 literals, and IPv4 addresses: no labels to speak of.
    if (name.find(':') != std::string::npos || std::all_of(name.begin(), name.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
        }))
        return name;
    // The Public Suffix List, as the system keeps it up to date (else the copy built into
    // libpsl): it knows the country second levels and the shared hosting domains, whose
    // tenants are strangers to each other.
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    const char* domain = list ? psl_registrable_domain(list, name.c_str()) : nullptr;
    // A public suffix itself (or a single label) is a site of its own.
    return domain ? std::string(domain) : name;
}

bool microsoft_activesync_host(const std::string& host) {
    std::string name = host;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "outlook.office365.com" || name == "outlook.office.com" ||
           name == "outlook.com" || boost::algorithm::ends_with(name, ".outlook.com");
}

bool redirect_within_site(const std::string& origin, const std::string& host) {
    if (origin.empty() || host.empty())
        return false;
    if (origin == host || registrable_domain(origin) == registrable_domain(host))
        return true;
    return microsoft_activesync_host(origin) && microsoft_activesync_host(host);
}

} // namespace detail
} // namespace eas
