// SPDX-License-Identifier: GPL-3.0-or-later
#include "form_post.hpp"

#include "eas/errors.hpp"
#include "eas/header_values.hpp"
#include "eas/tokens.hpp"
#include "transfer_setup.hpp"

#include <algorithm>
#include <cctype>

namespace eas {
namespace detail {
namespace {

// Posts a form to an OAuth endpoint through libcurl and explains the answer when it is a refusal.
// post_form runs the transfer with the two callbacks below; this struct, on its stack, brings the
// body and the overflow flag back from keep_body. The parsed JSON then goes to the helpers:
// oauth_error_code and aadsts_of extract the error name and number, from which refusal_message
// chooses a text and sign_in_refusal a yes or no. Helpers keep no state, so they may be called in
// any order once the JSON is there.
struct received {
    std::string body;
    bool too_large = false;
};

// Write callback of libcurl: returning fewer bytes than were offered makes the transfer fail,
// which is how a body over the limit is stopped early. The sum is tested before appending, so the
// body never grows past the limit; exactly max_form_answer_bytes is still accepted.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* buffer) {
    const std::size_t bytes = size * count;
    auto* r = static_cast<received*>(buffer);
    // append may throw for lack of memory, and an exception must not pass through libcurl's C
    // frames. `too_large` stays false then, so post_form reports libcurl's own error.
    try {
        if (r->body.size() + bytes > max_form_answer_bytes) {
            r->too_large = true;
            return 0;
        }
        r->body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

// A nonzero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which post_form turns
// into request_canceled.
int abort_when_canceled(void* canceled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* ask = static_cast<const std::function<bool()>*>(canceled);
    return (*ask)() ? 1 : 0;
}

} // namespace

form_answer post_form(const std::string& url, const std::string& form,
                      const network_options& network, const std::string& endpoint_name,
                      const std::function<bool()>& canceled) {
    const std::string scheme = scheme_of(url);
    if (scheme != "https" && !(scheme == "http" && is_loopback_host(host_of(url))))
        throw connection_error(endpoint_name + " is not an https address");

    CURL* handle = curl_easy_init();
    if (!handle)
        throw connection_error("Unable to create an HTTP transfer handle");
    // Frees the handle on every way out, including the throws below.
    std::unique_ptr<CURL, void (*)(CURL*)> owner(handle, &curl_easy_cleanup);
    // libcurl keeps a pointer to an option's list and does not copy it, so this list and `headers`
    // must live until curl_easy_perform has returned.
    const header_list connect_to = connect_to_list(network);
    apply_network_options(handle, network, connect_to);
    header_list headers;
    append(headers, "Accept: application/json");
    received r;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // POSTFIELDS is not copied either: `form` must stay unchanged during the transfer. The
    // explicit size spares libcurl from looking for a terminating zero.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &r);
    // libcurl calls the progress function only while NOPROGRESS is 0. An empty std::function must
    // not be installed, as calling it would throw.
    if (canceled) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_when_canceled);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &canceled);
    }
    const CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_ABORTED_BY_CALLBACK)
        throw request_canceled();
    // Tested before the general failure: a refusal by keep_body also arrives as a write error,
    // whose text would not tell the reason.
    if (r.too_large)
        throw connection_error(endpoint_name + " sent an answer too large to read");
    if (result != CURLE_OK)
        throw connection_error(curl_easy_strerror(result), classify(result));

    form_answer answer;
    // The HTTP status is handed on without being judged, so the caller has to look at both
    // `status` and `readable`.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.readable = read_json_object(r.body, answer.json);
    return answer;
}

std::string oauth_error_code(const json_object& answer) {
    std::string error = answer.get("error");
    error.erase(std::remove_if(error.begin(), error.end(),
                               [](char c) {
                                   return !(std::islower(static_cast<unsigned char>(c)) ||
                                            c == '_');
                               }),
                error.end());
    // The min matters: resize(64) alone would pad a shorter code with zero characters.
    error.resize(std::min<std::size_t>(error.size(), 64));
    return error;
}

long json_seconds(const json_object& answer, const char* name, long fallback) {
    const std::string text = answer.get(name);
    // Signs, fractions and blanks give the fallback, and so do more than 18 digits. "3600" gives
    // 3600, "3.5" the fallback, and "99999999" is cut to 31622400, which is 366 days.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return fallback;
    constexpr long year_s = 366L * 24 * 3600;
    return std::min(std::stol(text), year_s);
}

namespace {

// The AADSTS number of an answer: its error description's, or the first of its error_codes.
long aadsts_of(const json_object& answer) {
    // 0 stands for "no number" here and in the callers.
    const long described = aadsts_number(answer.get("error_description"));
    if (described != 0)
        return described;
    const std::string first = answer.get("error_codes");
    // At most nine digits, so that the value fits even a 32-bit long.
    if (first.empty() || first.size() > 9 || !std::all_of(first.begin(), first.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return 0;
    return std::stol(first);
}

// A form parameter's value as it was sent (still escaped).
std::string form_value(const std::string& form, const std::string& name) {
    std::string::size_type start = 0;
    while (start < form.size()) {
        std::string::size_type end = form.find('&', start);
        if (end == std::string::npos)
            end = form.size();
        // Compared only at the start of a parameter, so a name that merely ends in `name` does not
        // match. For client_id in "a=1&client_id=ab", start is 4 and end 16, which gives two
        // characters from position 14: "ab".
        if (form.compare(start, name.size() + 1, name + "=") == 0)
            return form.substr(start + name.size() + 1, end - start - name.size() - 1);
        start = end + 1;
    }
    return std::string();
}

} // namespace

std::string refusal_message(const json_object& answer, const std::string& endpoint_name,
                            const std::string& form) {
    const std::string error = oauth_error_code(answer);
    const std::string words =
        microsoft_refusal_text(error, aadsts_of(answer), form_value(form, "client_id"));
    // An empty text means there is no special wording, and the general sentence follows with the
    // reduced error code, if there is one.
    if (!words.empty())
        return words;
    return endpoint_name + " refused the request" +
           (error.empty() ? std::string() : " (" + error + ")");
}

// Any AADSTS number counts as a sign-in refusal, whatever the error name. An answer with another
// name and no number, such as "server_error", gives false.
bool sign_in_refusal(const json_object& answer) {
    const std::string error = oauth_error_code(answer);
    return error == "invalid_grant" || error == "invalid_client" ||
           error == "unauthorized_client" || error == "access_denied" || error == "invalid_scope" ||
           error == "consent_required" || error == "interaction_required" ||
           error == "bad_verification_code" || error == "authorization_declined" ||
           aadsts_of(answer) != 0;
}

// The message leaves the token out, so that it does not end up in logs or on screen.
void check_access_token(const std::string& token, const std::string& endpoint_name) {
    if (!bearer_token_syntax(token))
        throw connection_error(endpoint_name +
                               " answered with an access token that is not a valid Bearer token");
}

} // namespace detail

// Reads up to nine digits right after the first "AADSTS": "AADSTS65001: ..." gives 65001. Gives 0
// when the mark is absent or no digit follows it; later marks are not tried.
long aadsts_number(const std::string& description) {
    const std::string::size_type at = description.find("AADSTS");
    if (at == std::string::npos)
        return 0;
    long number = 0;
    std::size_t digits = 0;
    for (std::string::size_type i = at + 6;
         i < description.size() && std::isdigit(static_cast<unsigned char>(description[i])) &&
         digits < 9;
         ++i, ++digits)
        number = number * 10 + (description[i] - '0');
    return number;
}

// Characters other than letters, digits and '-' are dropped, so the id cannot add a parameter to
// the address. This also copes with the still escaped value from form_value: "ab%26c" becomes
// "ab26c".
std::string admin_consent_url(const std::string& client_id) {
    std::string id;
    for (const char c : client_id)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-')
            id += c;
    return "https://login.microsoftonline.com/organizations/adminconsent?client_id=" + id;
}

// The number decides before the error name: access_denied together with 65001 gets the
// administrator text, and the plain refusal only when no case matches. An empty result tells
// refusal_message to use its own sentence.
std::string microsoft_refusal_text(const std::string& error, long aadsts,
                                   const std::string& client_id) {
    const std::string code = aadsts != 0 ? "AADSTS" + std::to_string(aadsts) : error;
    switch (aadsts) {
    case 65001:
    case 90094:
    case 90095:
        return "Your organisation requires an administrator to approve Quillmere before it may "
               "read mail (" +
               code +
               "). Ask an administrator of your Microsoft 365 organisation to approve it at " +
               admin_consent_url(client_id);
    case 70011:
        return "Microsoft refused the permission Quillmere asks for (" + code +
               ": the scope is not valid for this app). Check the oauth.scope setting; it should "
               "be \"offline_access https://outlook.office.com/EAS.AccessAsUser.All\".";
    case 70002:
    case 7000218:
        return "The app registration of this client id does not allow sign-in from a desktop "
               "program (" +
               code +
               "). In the Azure portal, under Authentication, set \"Allow public client "
               "flows\" to Yes, or configure another client id (oauth.clientid).";
    default:
        break;
    }
    if (error == "access_denied")
        return "The sign-in was refused (access_denied): you or your organisation declined "
               "Quillmere's access to the mailbox.";
    return std::string();
}

} // namespace eas
