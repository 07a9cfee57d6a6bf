// SPDX-License-Identifier: GPL-3.0-or-later
// Who a request comes from (Basic credentials, Bearer token) and whether it is let in.

#include "server_impl.hpp"

#include <sstream>

#include "encodings.hpp"

namespace localserver {

namespace {

// Basic credentials: the user name ends at the first ':', the password may hold more of them.
bool basic_credentials(const std::string& header, std::string& user, std::string& password) {
    const std::string scheme = "Basic ";
    // The size test also refuses a header that is the bare scheme, so at least one character
    // follows it below.
    if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme)) {
        return false;
    }
    std::string token = header.substr(scheme.size());
    // For a token of spaces only the search gives npos, and erase(0, npos) then empties it instead
    // of failing.
    token.erase(0, token.find_first_not_of(' '));
    const std::string decoded = base64_decode(token);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    // The outputs are written only on success. "ann:a:b" gives user "ann" and password "a:b"; ":x"
    // still succeeds, with an empty user.
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// Bearer token of an Authorization header, empty when it holds none.
std::string bearer_token(const std::string& header) {
    const std::string scheme = "Bearer ";
    if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme)) {
        return std::string();
    }
    std::string token = header.substr(scheme.size());
    token.erase(0, token.find_first_not_of(' '));
    return token;
}

} // namespace

// Both parsers read the same header and want different schemes, so at most one of them finds
// anything. Without an Authorization header has_basic is false and bearer is empty.
caller caller_of(const httplib::Request& req) {
    caller who;
    const std::string authorization = req.get_header_value("Authorization");
    who.has_basic = basic_credentials(authorization, who.user, who.password);
    who.bearer = bearer_token(authorization);
    return who;
}

bool server::impl::authorized(const caller& who, httplib::Response& res) {
    // A token that fails here does not end the check: the Basic credentials still get their turn.
    if (!who.bearer.empty() && options_.accept_bearer && valid_access_token(who.bearer)) {
        return true;
    }
    if (who.has_basic && !options_.refuse_basic && who.user == options_.user &&
        who.password == options_.password) {
        return true;
    }
    // Each refusal carries at least one challenge. With accept_bearer set and Basic allowed it
    // carries both, since set_header adds a second WWW-Authenticate rather than replacing the
    // first.
    res.status = 401;
    if (options_.refuse_basic || options_.accept_bearer) {
        res.set_header("WWW-Authenticate",
                       who.bearer.empty() ? "Bearer realm=\"ActiveSync\""
                                          : "Bearer realm=\"ActiveSync\", error=\"invalid_token\"");
    }
    if (!options_.refuse_basic) {
        res.set_header("WWW-Authenticate", "Basic realm=\"ActiveSync\"");
    }
    return false;
}

// True means the request may go on; answer_command turns false into a 400. The cookie is demanded
// only on the configured host.
bool server::impl::anchored(const httplib::Request& req) const {
    if (options_.anchor_cookie_host.empty()) {
        return true;
    }
    std::string host = lowered(req.get_header_value("Host"));
    // The port is cut before comparing: "mail.test:8443" becomes "mail.test".
    host = host.substr(0, host.find(':'));
    if (host != lowered(options_.anchor_cookie_host)) {
        return true;
    }
    std::istringstream cookies(req.get_header_value("Cookie"));
    // "a=1; DefaultAnchorMailbox=ann" splits into "a=1" and " DefaultAnchorMailbox=ann", hence the
    // trimming of the leading space before the whole pair is compared.
    for (std::string cookie; std::getline(cookies, cookie, ';');) {
        cookie.erase(0, cookie.find_first_not_of(' '));
        if (cookie == "DefaultAnchorMailbox=" + options_.user) {
            return true;
        }
    }
    return false;
}

} // namespace localserver
