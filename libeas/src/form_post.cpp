#include "form_post.hpp"

#include "eas/errors.hpp"
#include "transfer_setup.hpp"

#include <algorithm>
#include <cctype>

namespace eas {
namespace detail {
namespace {

struct received {
    std::string body;
    bool too_large = false;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* buffer) {
    const std::size_t bytes = size * count;
    auto* r = static_cast<received*>(buffer);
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
    std::unique_ptr<CURL, void (*)(CURL*)> owner(handle, &curl_easy_cleanup);
    const header_list connect_to = connect_to_list(network);
    apply_network_options(handle, network, connect_to);
    header_list headers;
    append(headers, "Accept: application/json");
    received r;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &r);
    if (canceled) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abort_when_canceled);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &canceled);
    }
    const CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_ABORTED_BY_CALLBACK)
        throw request_canceled();
    if (r.too_large)
        throw connection_error(endpoint_name + " sent an answer too large to read");
    if (result != CURLE_OK)
        throw connection_error(curl_easy_strerror(result), classify(result));

    form_answer answer;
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
    error.resize(std::min<std::size_t>(error.size(), 64));
    return error;
}

long json_seconds(const json_object& answer, const char* name, long fallback) {
    const std::string text = answer.get(name);
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return fallback;
    constexpr long year_s = 366L * 24 * 3600;
    return std::min(std::stol(text), year_s);
}

} // namespace detail
} // namespace eas
