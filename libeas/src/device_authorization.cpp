// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/device_authorization.hpp"

#include "eas/errors.hpp"
#include "form_post.hpp"
#include "transfer_setup.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace eas {
namespace {

// Runs the OAuth device authorization grant: gets a device code and a user code from one endpoint,
// hands the prompt to `show`, then polls the token endpoint. request_device_code checks the answer
// before anything is shown, and device_authorization_grant turns its lifetime into a deadline and
// its interval into pauses. Pending and slow_down answers and timeouts keep the loop going; other
// outcomes leave it with a grant or an exception. `canceled` is asked before the first request and
// during each pause, and is passed to both posts. The steady clock keeps system time changes from
// moving the deadline.
typedef std::chrono::steady_clock clock_type;

const char device_endpoint_name[] = "The device authorization endpoint";
const char token_endpoint_name[] = "The token endpoint";

// Longest texts kept of the prompt; a real server's are far shorter.
constexpr std::size_t max_code_chars = 128;
// Also bounds the device code, which is sent back to the server but is not part of the prompt.
constexpr std::size_t max_address_chars = 2048;
constexpr std::size_t max_message_chars = 1024;

// How often the wait between polls looks at `canceled`.
constexpr std::chrono::milliseconds cancel_check(50);
// Shortest pause between two polls, whatever interval the server names.
constexpr std::chrono::milliseconds min_pause(100);
// Longest interval honoured: a server asking for more still gets a poll this often.
constexpr long max_interval_s = 60;
// RFC 8628: a slow_down answer adds five seconds to the interval for good.
constexpr long slow_down_step_s = 5;
// The lifetime assumed when the server names none.
constexpr long default_lifetime_s = 900;

// A text shown to the user as it is: printable characters only (UTF-8 passes through), cut to
// `limit` bytes. Escape sequences from the server must not reach a terminal.
std::string printable(const std::string& text, std::size_t limit) {
    std::string out;
    bool cut = false;
    for (unsigned char c : text) {
        // Tested with a byte still to come, so a text of exactly `limit` bytes is not treated as
        // cut.
        if (out.size() >= limit) {
            cut = true;
            break;
        }
        if (c >= 0x20 && c != 0x7f)
            out += static_cast<char>(c);
        else if (c == '\n' || c == '\t')
            out += ' ';
    }
    if (cut) {
        // Do not leave half a UTF-8 sequence at the end.
        std::size_t start = out.size();
        // Steps back over continuation bytes (10xxxxxx) to the byte that starts the last
        // character.
        while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80)
            --start;
        if (start > 0) {
            const unsigned char lead = static_cast<unsigned char>(out[start - 1]);
            // The lead byte tells how long the sequence should be. If a cut leaves E2 82 of E2 82
            // AC, the lead E2 asks for 3 bytes and 2 are there, so both go; a complete sequence
            // stays.
            const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (out.size() - (start - 1) < length)
                out.resize(start - 1);
        }
    }
    return out;
}

// An address the user is sent to: http(s) only, nothing that is not plainly printable ASCII.
bool plain_web_address(const std::string& uri) {
    const std::string scheme = detail::scheme_of(uri);
    if (scheme != "https" && scheme != "http")
        return false;
    // Bytes from 0x80 up fail whichever way char is signed: as negative values they miss the lower
    // bound, as positive ones the upper.
    return uri.size() <= max_address_chars &&
           std::all_of(uri.begin(), uri.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// An empty function means that the operation cannot be canceled.
void throw_if_canceled(const std::function<bool()>& canceled) {
    if (canceled && canceled())
        throw request_canceled();
}

// Waits until `until`, asking `canceled` meanwhile.
void wait_until(clock_type::time_point until, const std::function<bool()>& canceled) {
    for (;;) {
        // Asked before the clock is read, so even a wait whose time has already passed notices a
        // cancellation.
        throw_if_canceled(canceled);
        const clock_type::time_point now = clock_type::now();
        if (now >= until)
            return;
        // Sleeps in slices of at most 50 ms: with 120 ms left, about 50, 50 and 20.
        std::this_thread::sleep_for(std::min<clock_type::duration>(until - now, cancel_check));
    }
}

// The device code is kept beside the prompt, not in it, so `show` is not given it.
struct device_code_answer {
    std::string device_code;
    device_authorization_prompt prompt;
};

device_code_answer request_device_code(const std::string& endpoint, const std::string& client_id,
                                       const std::string& scope,
                                       const std::function<bool()>& canceled,
                                       const network_options& network) {
    std::string form = "client_id=" + oauth_token_source::form_escaped(client_id);
    if (!scope.empty())
        form += "&scope=" + oauth_token_source::form_escaped(scope);
    const detail::form_answer answer =
        detail::post_form(endpoint, form, network, device_endpoint_name, canceled);
    if (!answer.readable) {
        throw connection_error(std::string(device_endpoint_name) + " answered HTTP " +
                               std::to_string(answer.status) + " without a readable answer");
    }
    const std::string error = detail::oauth_error_code(answer.json);
    // An error member counts as a refusal even when the status is 200.
    if (answer.status != 200 || !error.empty()) {
        throw connection_error(detail::refusal_message(answer.json, device_endpoint_name, form),
                               detail::sign_in_refusal(answer.json) ? failure::token_refused
                                                                    : failure::other);
    }

    device_code_answer d;
    d.device_code = answer.json.get("device_code");
    const std::string user_code = answer.json.get("user_code");
    // RFC 8628 names it verification_uri; older Microsoft endpoints verification_url.
    std::string uri = answer.json.get("verification_uri");
    if (uri.empty())
        uri = answer.json.get("verification_url");
    std::string complete = answer.json.get("verification_uri_complete");
    if (complete.empty())
        complete = answer.json.get("verification_url_complete");

    d.prompt.user_code = printable(user_code, max_code_chars);
    // The user has to type the code exactly, so one that printable() would change, by dropping a
    // control character or cutting it at 128 bytes, is refused instead of being shown altered.
    if (d.device_code.empty() || d.device_code.size() > max_address_chars ||
        d.prompt.user_code.empty() || d.prompt.user_code != user_code) {
        throw connection_error(std::string(device_endpoint_name) +
                               " answered without a usable device and user code");
    }
    if (!plain_web_address(uri)) {
        throw connection_error(std::string(device_endpoint_name) +
                               " answered without a usable verification address");
    }
    d.prompt.verification_uri = uri;
    // The complete address is optional: an unusable one is left out, while an unusable
    // verification_uri above ends the sign-in.
    if (plain_web_address(complete))
        d.prompt.verification_uri_complete = complete;
    d.prompt.message = printable(answer.json.get("message"), max_message_chars);
    d.prompt.expires_in_s = detail::json_seconds(answer.json, "expires_in", default_lifetime_s);
    // A lifetime of zero or less would put the deadline at or before the present, so the default
    // of 900 s replaces it.
    if (d.prompt.expires_in_s <= 0)
        d.prompt.expires_in_s = default_lifetime_s;
    // Only the upper bound is set here; an interval of zero or less is dealt with by min_pause in
    // the polling loop.
    d.prompt.interval_s =
        std::min(detail::json_seconds(answer.json, "interval", 5), max_interval_s);
    return d;
}

// Expiry has the same failure kind as a refusal, so callers can tell the two apart only by the
// message.
[[noreturn]] void throw_expired() {
    throw connection_error("The sign-in code expired before the sign-in was approved",
                           failure::token_refused);
}

} // namespace

oauth_token_source::grant
device_authorization_grant(const std::string& device_authorization_endpoint,
                           const std::string& token_endpoint, const std::string& client_id,
                           const std::string& scope,
                           const std::function<void(const device_authorization_prompt&)>& show,
                           const std::function<bool()>& canceled, const network_options& network) {
    throw_if_canceled(canceled);
    const device_code_answer d =
        request_device_code(device_authorization_endpoint, client_id, scope, canceled, network);
    // Taken before `show` runs, so the time spent showing the prompt counts against the code's
    // lifetime.
    const clock_type::time_point deadline =
        clock_type::now() + std::chrono::seconds(d.prompt.expires_in_s);
    if (show)
        show(d.prompt);

    // Built once, because each poll repeats the same request with the same device code.
    const std::string form =
        "grant_type=" +
        oauth_token_source::form_escaped("urn:ietf:params:oauth:grant-type:device_code") +
        "&client_id=" + oauth_token_source::form_escaped(client_id) +
        "&device_code=" + oauth_token_source::form_escaped(d.device_code);
    long interval_s = d.prompt.interval_s;
    for (;;) {
        // The pause precedes every poll, the first included, and is counted from the end of the
        // previous answer or timeout. An interval of 0 still gives a pause of 100 ms.
        const clock_type::time_point next =
            clock_type::now() +
            std::max<clock_type::duration>(std::chrono::seconds(interval_s), min_pause);
        // A poll that would come at or after the deadline is not waited for: with 3 s left and an
        // interval of 5 s, the sign-in is reported as expired at once.
        if (next >= deadline)
            throw_expired();
        wait_until(next, canceled);

        detail::form_answer answer;
        try {
            answer =
                detail::post_form(token_endpoint, form, network, token_endpoint_name, canceled);
        } catch (const connection_error& e) {
            // RFC 8628: after a timeout, poll less often instead of giving up.
            if (e.kind() != failure::timeout)
                throw;
            // Doubles up to the cap: 5 becomes 10, 20, 40, then 60. The lower bound of 1 matters
            // for an interval of 0, which doubling would leave at 0. The deadline still ends the
            // loop if timeouts go on.
            interval_s = std::min(std::max(interval_s * 2, 1L), max_interval_s);
            continue;
        }
        if (!answer.readable) {
            throw connection_error(std::string(token_endpoint_name) + " answered HTTP " +
                                   std::to_string(answer.status) + " without a readable token");
        }
        // The error code is looked at before the status, since a pending or slow_down answer is
        // itself an error response and would otherwise end the sign-in.
        const std::string error = detail::oauth_error_code(answer.json);
        if (error == "authorization_pending")
            continue;
        if (error == "slow_down") {
            // The longer interval stays for all later polls, up to the cap: 5 becomes 10, and 58
            // becomes 60.
            interval_s = std::min(interval_s + slow_down_step_s, max_interval_s);
            continue;
        }
        // Both codes end the polling as a refusal; only access_denied gets a message made from the
        // server's answer, the other a fixed one.
        if (error == "access_denied" || error == "authorization_declined")
            throw connection_error(
                error == "access_denied"
                    ? detail::refusal_message(answer.json, token_endpoint_name, form)
                    : std::string("The sign-in was refused"),
                failure::token_refused);
        if (error == "expired_token" || error == "code_expired")
            throw_expired();
        oauth_token_source::grant g;
        g.access_token = answer.json.get("access_token");
        g.refresh_token = answer.json.get("refresh_token");
        g.expires_in_s = detail::json_seconds(answer.json, "expires_in", 3600);
        // Catches what the cases above did not: an error code not handled there, a status other
        // than 200, or a success without an access token. A missing refresh token is accepted and
        // stays empty in the grant.
        if (answer.status != 200 || !error.empty() || g.access_token.empty()) {
            throw connection_error(detail::refusal_message(answer.json, token_endpoint_name, form),
                                   detail::sign_in_refusal(answer.json) ? failure::token_refused
                                                                        : failure::other);
        }
        detail::check_access_token(g.access_token, token_endpoint_name);
        return g;
    }
}

} // namespace eas
