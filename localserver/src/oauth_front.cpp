// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in OAuth 2.0 authorization server: the authorize and token endpoints, the device
// authorization endpoint, the tokens issued and the refusals of Microsoft's identity platform.

#include "server_impl.hpp"

#include "eas/tokens.hpp"
#include "encodings.hpp"

namespace localserver {

// Microsoft's identity platform's refusal for options_.oauth_refusal: the OAuth error code, the
// description (starting with the AADSTS number) and the number alone (empty for access_denied).
void server::impl::configured_refusal(std::string& error, std::string& description,
                                      std::string& number) const {
    struct known {
        const char* code;
        const char* error;
        const char* description;
    };
    // Rows are matched by the whole code string, so a new refusal needs only a new row. Each code
    // must keep its six-letter prefix, because the number is cut out by position below.
    static const known answers[] = {
        {"AADSTS65001", "invalid_grant",
         "The user or administrator has not consented to use the application."},
        {"AADSTS90094", "invalid_grant", "The grant requires admin permission."},
        {"AADSTS90095", "invalid_grant",
         "Admin consent is required for the permissions requested by this application. An admin "
         "consent request may be sent to the admin."},
        {"AADSTS70011", "invalid_scope",
         "The provided request must include a 'scope' input parameter. The provided value for "
         "the input parameter 'scope' is not valid."},
        {"AADSTS70002", "invalid_client",
         "The provided client is not supported for this feature. The client application must be "
         "marked as 'mobile.'"},
        {"AADSTS7000218", "invalid_client",
         "The request body must contain the following parameter: 'client_assertion' or "
         "'client_secret'."},
    };
    const std::string& refusal = options_.oauth_refusal;
    // These values stand when the setting matches neither access_denied nor a row: the client then
    // sees invalid_request with an empty description and no number.
    error = "invalid_request";
    description.clear();
    number.clear();
    if (refusal == "access_denied") {
        error = refusal;
        description = "The user has declined to authorize the application.";
        return;
    }
    for (const known& k : answers) {
        if (refusal == k.code) {
            error = k.error;
            // The description holds a real CR and LF, so each caller has to escape it for its own
            // output: JSON in refuse_as_configured, form encoding in handle_authorize.
            description = std::string(k.code) + ": " + k.description + "\r\nTrace ID: 0";
            // Skips the six letters of the prefix, so "AADSTS65001" gives "65001".
            number = k.code + 6;
            return;
        }
    }
}

// Answers with status 400 and a JSON body built by hand from configured_refusal; shared by the
// token and device authorization endpoints, while handle_authorize reports the same refusal
// through a redirect.
void server::impl::refuse_as_configured(httplib::Response& res) {
    std::string error, description, number;
    configured_refusal(error, description, number);
    std::string escaped;
    // The description goes inside a JSON string, so line breaks, quotes and backslashes are
    // escaped; a raw CR or LF there would make the body invalid JSON.
    for (const char c : description) {
        if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '"' || c == '\\')
            escaped += std::string("\\") + c;
        else
            escaped += c;
    }
    res.status = 400;
    // The number is written without quotes as the single entry of error_codes. When it is empty,
    // as for access_denied, both error_codes and timestamp are left out, since an empty number
    // would otherwise yield an empty list.
    res.set_content("{\"error\":\"" + error + "\",\"error_description\":\"" + escaped + "\"" +
                        (number.empty() ? std::string()
                                        : ",\"error_codes\":[" + number +
                                              "],\"timestamp\":\"2026-03-01 00:00:00Z\"") +
                        "}",
                    "application/json");
}

// Checks the request first, then either sends the browser back with the configured refusal or
// stores a new code for handle_token to redeem. The user is shown no page: a valid request is
// answered at once with a redirect.
void server::impl::handle_authorize(const httplib::Request& req, httplib::Response& res) {
    const std::string redirect_uri = req.get_param_value("redirect_uri");
    const std::string scheme = redirect_uri.substr(0, redirect_uri.find("://"));
    // A request that fails here gets a plain 400 and no redirect. The scheme comparison is exact,
    // so an https redirect address is refused as well, and a PKCE challenge with method S256 is
    // mandatory.
    if (req.get_param_value("client_id") != options_.oauth_client_id ||
        req.get_param_value("response_type") != "code" || scheme != "http" ||
        req.get_param_value("code_challenge_method") != "S256" ||
        req.get_param_value("code_challenge").empty()) {
        res.status = 400;
        res.set_content("invalid_request", "text/plain");
        return;
    }
    if (!options_.oauth_refusal.empty()) {
        // Refused at the sign-in page: the browser comes back with the error.
        std::string error, description, number;
        configured_refusal(error, description, number);
        std::string location = redirect_uri;
        location += redirect_uri.find('?') == std::string::npos ? "?" : "&";
        location += "error=" + error +
                    "&error_description=" + eas::oauth_token_source::form_escaped(description);
        // The state goes back only if the client sent one, escaped again because get_param_value
        // returns it decoded.
        if (req.has_param("state")) {
            location +=
                "&state=" + eas::oauth_token_source::form_escaped(req.get_param_value("state"));
        }
        res.status = 302;
        res.set_header("Location", location);
        return;
    }
    const std::string code = random_token(16);
    {
        // The lock covers just the insertion into codes_, which handle_token reads and erases
        // under the same mutex.
        std::lock_guard<std::mutex> lock(oauth_mutex_);
        // The redirect address and the challenge are kept because the token request must match
        // both before the code yields tokens.
        codes_[code] = pending_code{req.get_param_value("client_id"), redirect_uri,
                                    req.get_param_value("code_challenge")};
    }
    std::string location = redirect_uri;
    location += redirect_uri.find('?') == std::string::npos ? "?" : "&";
    location += "code=" + code;
    if (req.has_param("state")) {
        location += "&state=" + eas::oauth_token_source::form_escaped(req.get_param_value("state"));
    }
    res.status = 302;
    res.set_header("Location", location);
}

// Creates and records a pair of tokens, returns the JSON answer and hands the refresh token out
// through the parameter. The caller must hold oauth_mutex_, as handle_token does: the token
// containers and the counter are changed here without locking, and taking the mutex again in here
// would deadlock.
std::string server::impl::issue_tokens(std::string& refresh_token) {
    const std::string access = random_token(24);
    refresh_token = random_token(24);
    // The expiry is a steady clock time, so changing the system time neither extends nor shortens
    // a token's life. The client is told the same lifetime in expires_in.
    access_tokens_[access] =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.access_token_lifetime_s);
    refresh_tokens_.insert(refresh_token);
    ++access_tokens_issued_;
    return "{\"token_type\":\"Bearer\",\"scope\":\"EAS.AccessAsUser.All\",\"expires_in\":" +
           std::to_string(options_.access_token_lifetime_s) + ",\"access_token\":\"" + access +
           "\",\"refresh_token\":\"" + refresh_token + "\"}";
}

void server::impl::handle_device_authorization(const httplib::Request& req,
                                               httplib::Response& res) {
    if (!options_.oauth_refusal.empty()) {
        refuse_as_configured(res);
        return;
    }
    // The user opens the address on the host name the client used.
    const std::string scheme = options_.cert_file.empty() ? "http://" : "https://";
    const device_grant::answer a =
        devices_.authorize(options_, req.get_param_value("client_id"),
                           scheme + req.get_header_value("Host") + device_login_path);
    res.status = a.status;
    res.set_content(a.body, "application/json");
}

// The checks run in a fixed order: configured refusal, raw answer, client id, then the grant
// itself. An earlier one hides the later ones, so a configured refusal also applies to a request
// with the wrong client id.
void server::impl::handle_token(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&res](const char* error) {
        res.status = 400;
        res.set_content(std::string("{\"error\":\"") + error + "\"}", "application/json");
    };
    const std::string grant = req.get_param_value("grant_type");
    if (!options_.oauth_refusal.empty()) {
        refuse_as_configured(res);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(oauth_mutex_);
        // A raw answer replaces the whole reply for these two grants, before the client id is
        // looked at; the device code grant still takes its normal path.
        if (!raw_token_answer_.empty() &&
            (grant == "authorization_code" || grant == "refresh_token")) {
            res.status = 200;
            res.set_content(raw_token_answer_, "application/json");
            return;
        }
    }
    if (req.get_param_value("client_id") != options_.oauth_client_id) {
        refuse("invalid_client");
        return;
    }
    // Held to the end of the function, so finding a code or refresh token, erasing it and
    // recording the new pair are one step, and two requests at once can't both redeem the same
    // one. The earlier lock had to be released first, because std::mutex can't be locked twice by
    // one thread.
    std::lock_guard<std::mutex> lock(oauth_mutex_);
    std::string refresh_token;
    if (grant == "authorization_code") {
        const auto it = codes_.find(req.get_param_value("code"));
        if (it == codes_.end()) {
            refuse("invalid_grant");
            return;
        }
        // A copy, because erasing the entry makes the iterator invalid while its fields are still
        // needed for the checks below.
        const pending_code code = it->second;
        codes_.erase(it); // a code is redeemed once, right or wrong
        if (code.redirect_uri != req.get_param_value("redirect_uri") ||
            s256_challenge(req.get_param_value("code_verifier")) != code.challenge) {
            refuse("invalid_grant");
            return;
        }
        res.set_content(issue_tokens(refresh_token), "application/json");
        return;
    }
    if (grant == "refresh_token") {
        const auto it = refresh_tokens_.find(req.get_param_value("refresh_token"));
        if (it == refresh_tokens_.end()) {
            refuse("invalid_grant");
            return;
        }
        // Using the same refresh token a second time gives invalid_grant; the client has to
        // continue with the one in this answer.
        refresh_tokens_.erase(it); // refresh tokens rotate
        ++token_refreshes_;
        res.set_content(issue_tokens(refresh_token), "application/json");
        return;
    }
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        const device_grant::answer a = devices_.poll(options_, req.get_param_value("client_id"),
                                                     req.get_param_value("device_code"));
        res.status = a.status;
        // Tokens are made only when the poll reports a grant; otherwise the body from devices_
        // goes out unchanged. The status comes from the poll in both cases.
        res.set_content(a.grant ? issue_tokens(refresh_token) : a.body, "application/json");
        return;
    }
    // Reached by every other grant type, including a request that names none.
    refuse("unsupported_grant_type");
}

bool server::impl::valid_access_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(oauth_mutex_);
    const auto it = access_tokens_.find(token);
    // A token is good strictly before its expiry, so with a lifetime of 0 it is never accepted; an
    // unknown token gives false.
    return it != access_tokens_.end() && std::chrono::steady_clock::now() < it->second;
}

} // namespace localserver
