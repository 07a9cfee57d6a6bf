// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/tokens.hpp"

#include "eas/errors.hpp"
#include "eas/header_values.hpp"
#include "form_post.hpp"

#include <algorithm>
#include <cctype>

namespace eas {
namespace {

// Refresh this long before the token runs out: a minute, or a third of a short lifetime.
std::chrono::steady_clock::duration margin_for(long lifetime_s) {
    // A negative lifetime counts as zero. The third is the smaller value below 180 seconds: 90
    // seconds give a margin of 30, while 3600 give 60 rather than 1200.
    const std::chrono::milliseconds lifetime(std::max(0L, lifetime_s) * 1000);
    return std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(60), lifetime / 3);
}

} // namespace

// The lifetime is counted from construction, so the initial grant should be fresh. The steady
// clock keeps the expiry unaffected by changes to the system time.
oauth_token_source::oauth_token_source(const std::string& token_endpoint,
                                       const std::string& client_id, const std::string& scope,
                                       const grant& initial, const network_options& network)
    : token_endpoint_(token_endpoint), client_id_(client_id), scope_(scope), network_(network),
      access_token_(initial.access_token), refresh_token_(initial.refresh_token),
      expires_at_(std::chrono::steady_clock::now() + std::chrono::seconds(initial.expires_in_s)),
      margin_(margin_for(initial.expires_in_s)) {}

// The lock is held through the network request of a refresh, so concurrent callers wait and then
// share the one new token.
std::string oauth_token_source::token() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With a lifetime of 3600 seconds the refresh starts at second 3540.
    if (std::chrono::steady_clock::now() + margin_ >= expires_at_)
        refresh();
    return access_token_;
}

// When two threads had the same token rejected, the first refreshes it. The second then finds a
// different token stored and returns that without another request.
std::string oauth_token_source::refreshed_token(const std::string& rejected) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (access_token_ == rejected)
        refresh();
    return access_token_;
}

int oauth_token_source::refresh_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshes_;
}

// The caller holds mutex_, which is not recursive, so nothing here may lock it again.
void oauth_token_source::refresh() {
    if (refresh_token_.empty())
        throw connection_error("The sign-in has expired", failure::token_refused);
    std::string form = "grant_type=refresh_token&client_id=" + form_escaped(client_id_) +
                       "&refresh_token=" + form_escaped(refresh_token_);
    if (!scope_.empty())
        form += "&scope=" + form_escaped(scope_);
    // Members are assigned after this call has succeeded. If it throws, the old tokens, expiry and
    // count stay as they were.
    const grant next = request(token_endpoint_, form, network_);
    access_token_ = next.access_token;
    // The endpoint may or may not rotate the refresh token.
    if (!next.refresh_token.empty())
        refresh_token_ = next.refresh_token;
    expires_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(next.expires_in_s);
    margin_ = margin_for(next.expires_in_s);
    ++refreshes_;
}

// Percent-encodes each byte outside the unreserved characters: a space becomes %20, and a two-byte
// UTF-8 character becomes two escapes. The unsigned type keeps bytes from 0x80 up valid for
// isalnum and for the shift below.
std::string oauth_token_source::form_escaped(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: '/' is 0x2F, so 2 and 15 give "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

oauth_token_source::grant oauth_token_source::request(const std::string& token_endpoint,
                                                      const std::string& form,
                                                      const network_options& network) {
    const detail::form_answer answer =
        detail::post_form(token_endpoint, form, network, "The token endpoint");
    if (!answer.readable) {
        throw connection_error("The token endpoint answered HTTP " + std::to_string(answer.status) +
                               " without a readable token");
    }
    const std::string error = detail::oauth_error_code(answer.json);
    grant g;
    g.access_token = answer.json.get("access_token");
    g.refresh_token = answer.json.get("refresh_token");
    g.expires_in_s = detail::json_seconds(answer.json, "expires_in", 3600);
    // Status 200 alone is not enough: an answer that carries an error code or lacks an access
    // token is refused as well. The failure kind separates a refused sign-in from other trouble.
    if (answer.status != 200 || !error.empty() || g.access_token.empty()) {
        // The error code is the endpoint's own word; descriptions may quote the request.
        throw connection_error(detail::refusal_message(answer.json, "The token endpoint", form),
                               detail::sign_in_refusal(answer.json) ? failure::token_refused
                                                                    : failure::other);
    }
    // Runs before the grant is returned, so if it throws, refresh() stores nothing.
    detail::check_access_token(g.access_token, "The token endpoint");
    return g;
}

} // namespace eas
