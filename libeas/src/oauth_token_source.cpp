#include "eas/tokens.hpp"

#include "eas/errors.hpp"
#include "transfer_setup.hpp"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace eas {
namespace {

// Refresh this long before the token runs out: a minute, or a third of a short lifetime.
std::chrono::steady_clock::duration margin_for(long lifetime_s) {
    const std::chrono::milliseconds lifetime(std::max(0L, lifetime_s) * 1000);
    return std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(60), lifetime / 3);
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* buffer) {
    const std::size_t bytes = size * count;
    try {
        auto* body = static_cast<std::string*>(buffer);
        if (body->size() + bytes > 1024 * 1024)
            return 0; // no token answer is this large
        body->append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

} // namespace

oauth_token_source::oauth_token_source(const std::string& token_endpoint,
                                       const std::string& client_id, const std::string& scope,
                                       const grant& initial, const network_options& network)
    : token_endpoint_(token_endpoint), client_id_(client_id), scope_(scope), network_(network),
      access_token_(initial.access_token), refresh_token_(initial.refresh_token),
      expires_at_(std::chrono::steady_clock::now() + std::chrono::seconds(initial.expires_in_s)),
      margin_(margin_for(initial.expires_in_s)) {}

std::string oauth_token_source::token() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::chrono::steady_clock::now() + margin_ >= expires_at_)
        refresh();
    return access_token_;
}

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

void oauth_token_source::refresh() {
    if (refresh_token_.empty())
        throw connection_error("The sign-in has expired", failure::unauthorized);
    std::string form = "grant_type=refresh_token&client_id=" + form_escaped(client_id_) +
                       "&refresh_token=" + form_escaped(refresh_token_);
    if (!scope_.empty())
        form += "&scope=" + form_escaped(scope_);
    const grant next = request(token_endpoint_, form, network_);
    access_token_ = next.access_token;
    // The endpoint may or may not rotate the refresh token.
    if (!next.refresh_token.empty())
        refresh_token_ = next.refresh_token;
    expires_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(next.expires_in_s);
    margin_ = margin_for(next.expires_in_s);
    ++refreshes_;
}

std::string oauth_token_source::form_escaped(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

oauth_token_source::grant oauth_token_source::request(const std::string& token_endpoint,
                                                      const std::string& form,
                                                      const network_options& network) {
    const std::string scheme = detail::scheme_of(token_endpoint);
    if (scheme != "https" &&
        !(scheme == "http" && detail::is_loopback_host(detail::host_of(token_endpoint))))
        throw connection_error("The token endpoint is not an https address");

    CURL* handle = curl_easy_init();
    if (!handle)
        throw connection_error("Unable to create an HTTP transfer handle");
    std::unique_ptr<CURL, void (*)(CURL*)> owner(handle, &curl_easy_cleanup);
    const detail::header_list connect_to = detail::connect_to_list(network);
    detail::apply_network_options(handle, network, connect_to);
    detail::header_list headers;
    detail::append(headers, "Accept: application/json");
    std::string body;
    curl_easy_setopt(handle, CURLOPT_URL, token_endpoint.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK)
        throw connection_error(curl_easy_strerror(result), detail::classify(result));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    boost::property_tree::ptree answer;
    try {
        std::istringstream in(body);
        boost::property_tree::read_json(in, answer);
    } catch (const std::exception&) {
        throw connection_error("The token endpoint answered HTTP " + std::to_string(status) +
                               " without a readable token");
    }
    // The error code goes into a message: only its expected characters, and not too many.
    std::string error = answer.get<std::string>("error", std::string());
    error.erase(std::remove_if(error.begin(), error.end(),
                               [](char c) {
                                   return !(std::islower(static_cast<unsigned char>(c)) ||
                                            c == '_');
                               }),
                error.end());
    error.resize(std::min<std::size_t>(error.size(), 64));
    grant g;
    g.access_token = answer.get<std::string>("access_token", std::string());
    g.refresh_token = answer.get<std::string>("refresh_token", std::string());
    g.expires_in_s = answer.get<long>("expires_in", 3600);
    if (status != 200 || !error.empty() || g.access_token.empty()) {
        // The error code is the endpoint's own word; descriptions may quote the request.
        throw connection_error("The token endpoint refused the request" +
                                   (error.empty() ? std::string() : " (" + error + ")"),
                               error == "invalid_grant" ? failure::unauthorized : failure::other);
    }
    return g;
}

} // namespace eas
