// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_DEVICE_AUTHORIZATION_HPP
#define EAS_DEVICE_AUTHORIZATION_HPP

#include "eas/network.hpp"
#include "eas/tokens.hpp"

#include <functional>
#include <string>

namespace eas {

/// What the user must do to sign in on another device: open the verification address and
/// enter the user code there. Every text is the authorization server's own, with control
/// characters removed, so that it can be printed on a terminal as it is.
struct device_authorization_prompt {
    std::string user_code;
    std::string verification_uri;
    /// The address with the code already in it (empty when the server names none).
    std::string verification_uri_complete;
    /// The server's own instruction for the user (empty when it sends none).
    std::string message;
    /// Seconds the user code stays valid.
    long expires_in_s = 0;
    /// Seconds between two polls of the token endpoint.
    long interval_s = 5;
};

/// Signs in with the OAuth 2.0 device authorization grant, for machines without a browser:
/// asks the device authorization endpoint for a user code, hands it to `show` (called once),
/// then polls the token endpoint at the interval the server asks for until the user has
/// approved or refused the sign-in elsewhere, or the code has expired.
///
/// `canceled` is asked at least every 100 ms while waiting; when it returns true the wait ends
/// with request_canceled. Throws connection_error of kind unauthorized when the user refused,
/// the code expired or the server does not know the code, and connection_error of another kind
/// when a server cannot be reached or answers nonsense. No code or token ever appears in a
/// message.
oauth_token_source::grant device_authorization_grant(
    const std::string& device_authorization_endpoint, const std::string& token_endpoint,
    const std::string& client_id, const std::string& scope,
    const std::function<void(const device_authorization_prompt&)>& show,
    const std::function<bool()>& canceled, const network_options& network = network_options());

} // namespace eas

#endif
