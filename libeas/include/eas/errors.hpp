// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_ERRORS_HPP
#define EAS_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace eas {

/// Why an exchange failed, as far as a user can act on it.
enum class failure {
    other,                ///< anything not told apart below (the message says what)
    unauthorized,         ///< the server refused the address or the password (HTTP 401)
    microsoft_sign_in,    ///< the server wants a Bearer token (401 with a Bearer challenge)
    host_not_found,       ///< the host name does not resolve
    unreachable,          ///< nothing accepts connections at the address
    untrusted,            ///< the TLS certificate or host name could not be verified
    timeout,              ///< the server accepted the connection and then did not answer
    not_activesync,       ///< the address answers, but not as an ActiveSync server
    protocol_version,     ///< the server offers no ActiveSync version the library speaks
    canceled,             ///< the caller abandoned the exchange
    remote_wipe,          ///< the server asked the device to erase itself (nothing is erased)
    provisioning,         ///< the device could not be provisioned (the message says why)
    token_refused,        ///< the Microsoft sign-in (OAuth) or its token was refused; the message
                          ///< says why in words
    credentials_withheld, ///< no server was found among the hosts trusted with the
                          ///< credentials; others were not asked (the message names one)
    server_busy,          ///< the server kept asking for pauses longer than the run may wait
};

/// An exchange with the server failed to complete; the message says why.
class connection_error : public std::runtime_error {
public:
    explicit connection_error(const std::string& message, failure kind = failure::other)
        : std::runtime_error(message), kind_(kind) {}

    failure kind() const { return kind_; }

private:
    failure kind_;
};

/// The server refused the credentials (HTTP 401). kind() is microsoft_sign_in when it asked for
/// a Bearer token instead.
class unauthorized_error : public connection_error {
public:
    explicit unauthorized_error(bool bearer_challenge = false)
        : connection_error(std::string(),
                           bearer_challenge ? failure::microsoft_sign_in : failure::unauthorized) {}
    /// A refusal of another kind (token_refused), with a message.
    unauthorized_error(failure kind, const std::string& message)
        : connection_error(message, kind) {}
};

/// An exchange abandoned at the caller's request.
class request_canceled : public connection_error {
public:
    request_canceled() : connection_error(std::string(), failure::canceled) {}
};

namespace errc {

/// ActiveSync command status values the library relies on.
enum errc_t {
    success = 1,
    /// The answer of servers that check the credentials only behind the HTTP layer, and of
    /// others in a moment of overload.
    credentials_refused = 110,
    /// The server is overloaded: the same request may go again after a pause.
    server_error_retry_later = 111,
    /// The device must be provisioned (again) before the command is answered.
    legacy_device_on_strict_policy = 141,
    device_not_provisioned = 142,
    policy_refresh = 143,
    invalid_policy_key = 144,
    /// The account already has as many devices as the server allows.
    maximum_devices_reached = 177,
};

} // namespace errc
} // namespace eas

#endif
