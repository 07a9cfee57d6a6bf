// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_FORM_POST_HPP
#define EAS_FORM_POST_HPP

#include "bounded_json.hpp"
#include "eas/network.hpp"

#include <functional>
#include <string>

namespace eas {
namespace detail {

/// The answer of an OAuth endpoint to a form.
struct form_answer {
    long status = 0;
    /// The JSON object of the body (empty when the body was not a JSON object; see
    /// `readable`). The reader is bounded: deep nesting makes the body unreadable.
    json_object json;
    bool readable = false;
};

/// Largest answer an OAuth endpoint may send; none of theirs comes near it.
constexpr std::size_t max_form_answer_bytes = 1024 * 1024;

/// POSTs an application/x-www-form-urlencoded form to an OAuth endpoint (https, or http on the
/// loopback address) and reads its JSON answer. `endpoint_name` names the endpoint in messages
/// ("The token endpoint"). Throws connection_error when the address is not https, the transfer
/// fails or the answer is larger than max_form_answer_bytes, and request_canceled when
/// `canceled` (may be empty) returns true during the transfer.
form_answer post_form(const std::string& url, const std::string& form,
                      const network_options& network, const std::string& endpoint_name,
                      const std::function<bool()>& canceled = std::function<bool()>());

/// The "error" member of an OAuth answer, reduced to the characters error codes use (lower
/// case letters and '_') and at most 64 of them, so that it may appear in a message.
std::string oauth_error_code(const json_object& answer);

/// A count of seconds in an OAuth answer (a JSON number, or a string holding one), limited to
/// 0 .. one year; `fallback` when the member is absent or holds no such number.
long json_seconds(const json_object& answer, const char* name, long fallback);

/// What a refusing OAuth answer means, in a message: Microsoft's known refusals in words (see
/// microsoft_refusal_text), otherwise "`endpoint_name` refused the request (ERROR)". The
/// client id for the consent address is read from the request's `form`. The server's own
/// description never appears (it may quote the request).
std::string refusal_message(const json_object& answer, const std::string& endpoint_name,
                            const std::string& form);

/// Whether a refusal is about the sign-in itself (the grant, the client, the user's or the
/// organisation's consent) rather than a fault of the endpoint.
bool sign_in_refusal(const json_object& answer);

/// Throws connection_error unless `token` may be sent as a Bearer token (RFC 6750 syntax).
void check_access_token(const std::string& token, const std::string& endpoint_name);

} // namespace detail
} // namespace eas

#endif
