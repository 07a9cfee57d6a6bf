// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_HEADER_VALUES_HPP
#define EAS_HEADER_VALUES_HPP

#include <chrono>
#include <string>

namespace eas {

/// True when `value` may be put into an HTTP header line: it holds no CR, LF or NUL, any of which
/// would end the line early or start another header. Every header value built from outside data
/// (tokens, cookies, addresses, policy keys) is checked with this before it is sent.
bool safe_header_value(const std::string& value);

/// True for an access token that may be sent as "Authorization: Bearer TOKEN": one or more of
/// the RFC 6750 b64token characters (letters, digits, "-", ".", "_", "~", "+", "/") followed by
/// any number of "=".
bool bearer_token_syntax(const std::string& token);

/// The pause a Retry-After header value asks for: delta-seconds, or an HTTP-date (the preferred
/// IMF-fixdate, the obsolete RFC 850 and asctime forms) measured from `now`. Negative when the
/// value names no usable pause: empty, zero, negative, not a number nor a date, or a date that
/// is not after `now`. Blanks around the value are allowed. Very long pauses come back as at
/// most a day; callers cap them further.
std::chrono::milliseconds retry_after_pause(const std::string& value,
                                            std::chrono::system_clock::time_point now);

} // namespace eas

#endif
