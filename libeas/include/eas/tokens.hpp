// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_TOKENS_HPP
#define EAS_TOKENS_HPP

#include "eas/credentials.hpp"
#include "eas/network.hpp"

#include <chrono>
#include <mutex>
#include <string>

namespace eas {

/// Where a connection gets the Bearer token it sends instead of a password: the second kind of
/// credential source. One source serves every connection of an account, across threads.
class token_source : public credential_source {
public:
    virtual ~token_source() = default;
    /// A token to send now (refreshed first when it is about to expire).
    virtual std::string token() = 0;
    /// Called after the server refused `rejected`: a newer token, refreshed unless another
    /// caller has refreshed it since. Throws connection_error when none can be had.
    virtual std::string refreshed_token(const std::string& rejected) = 0;
};

/// OAuth 2.0 tokens of a public client: an access token that is refreshed with the refresh token
/// at the token endpoint shortly before it expires, and after a refusal. Tokens live in memory
/// only and never appear in a message. Thread-safe.
class oauth_token_source : public token_source {
public:
    struct grant {
        std::string access_token;
        std::string refresh_token;
        /// Seconds the access token lives, as the token endpoint said.
        long expires_in_s = 3600;
    };

    oauth_token_source(const std::string& token_endpoint, const std::string& client_id,
                       const std::string& scope, const grant& initial,
                       const network_options& network = network_options());

    std::string token() override;
    std::string refreshed_token(const std::string& rejected) override;

    /// How many refreshes have succeeded.
    int refresh_count() const;

    /// The refresh token to keep for a later run: the newest, since servers may rotate it.
    std::string current_refresh_token() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return refresh_token_;
    }

    /// Sends a form to a token endpoint and reads its JSON answer. Throws connection_error
    /// (kind unauthorized for an "invalid_grant" answer) when no token comes back.
    static grant request(const std::string& token_endpoint, const std::string& form,
                         const network_options& network);

    /// The form's value escaped for application/x-www-form-urlencoded.
    static std::string form_escaped(const std::string& value);

private:
    /// Called with the mutex held.
    void refresh();

    const std::string token_endpoint_;
    const std::string client_id_;
    const std::string scope_;
    const network_options network_;
    mutable std::mutex mutex_;
    std::string access_token_;
    std::string refresh_token_;
    std::chrono::steady_clock::time_point expires_at_;
    std::chrono::steady_clock::duration margin_;
    int refreshes_ = 0;
};

/// The AADSTS number of a Microsoft identity platform error description ("AADSTS65001: The user
/// or administrator has not consented ..."), 0 when it holds none.
long aadsts_number(const std::string& description);

/// A refusal by Microsoft's identity platform in words, from the answer's OAuth error code
/// (`error`, such as "invalid_grant" or "access_denied") and its AADSTS number (0 for none): what
/// happened and what to do, with the address where an administrator consents for `client_id`
/// when that is the remedy. Empty when neither is one of those told apart:
///   65001, 90094, 90095: an administrator must consent;
///   70011: the scope was refused;
///   70002, 7000218: the app registration does not allow public client flows;
///   access_denied: the user or the organisation declined.
std::string microsoft_refusal_text(const std::string& error, long aadsts,
                                   const std::string& client_id);

/// The address where an administrator of a Microsoft 365 organisation consents to the app
/// `client_id` for every user of the organisation.
std::string admin_consent_url(const std::string& client_id);

} // namespace eas

#endif
