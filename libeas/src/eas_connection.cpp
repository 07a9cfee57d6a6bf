#include "eas/connection.hpp"

#include "eas/codec.hpp"
#include "eas/header_values.hpp"
#include "eas/initialize.hpp"
#include "eas/network.hpp"
#include "eas/request_log.hpp"
#include "eas/tokens.hpp"
#include "transfer_setup.hpp"

#include "redirect_header.hpp"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cassert>
#include <chrono>
#include <curl/curl.h>
#include <limits>
#include <memory>
#include <openssl/crypto.h>

namespace eas {
namespace {

const char endpoint_path[] = "/Microsoft-Server-ActiveSync";

// Longest wait for network activity before the transfer loop looks at the cancel flag again;
// cancel() also wakes the wait at once.
const int poll_timeout_ms = 250;

// Most room set aside for an answer's body on the strength of its announced length alone.
const std::size_t max_reserved_body = std::size_t(64) << 20;

std::string escaped(CURL* handle, const std::string& value) {
    char* out = curl_easy_escape(handle, value.data(), static_cast<int>(value.size()));
    if (!out)
        throw std::bad_alloc();
    std::string result(out);
    curl_free(out);
    return result;
}

// Commands whose empty answer is legal: an empty Sync answer means the folder has no changes.
bool may_answer_empty(const std::string& command) {
    return command == "Sync";
}

// Answers that show the address is a web server, but not an ActiveSync one.
bool not_activesync_status(long status) {
    return status == 404 || status == 405 || status == 501 || status == 400 || status == 403 ||
           (status >= 200 && status < 300 && status != 200) || (status >= 300 && status < 400);
}

// A header line's value when its name (compared without regard to case) is `name`.
bool header_value(const std::string& line, const char* name, std::string& value) {
    const std::string::size_type colon = line.find(':');
    if (colon == std::string::npos || !boost::algorithm::iequals(line.substr(0, colon), name))
        return false;
    value = line.substr(colon + 1);
    boost::algorithm::trim(value);
    return true;
}

// The answer size limit as libcurl takes it.
curl_off_t answer_limit(std::size_t max_answer_size) {
    return static_cast<curl_off_t>(std::min<std::size_t>(
        max_answer_size, static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())));
}

} // namespace

// libcurl's progress sink: a non-zero result makes libcurl abandon the transfer. Checks the
// body's size as it arrives (announced and received, before any content decoding).
struct transfer_progress {
    static int check(void* self, curl_off_t download_total, curl_off_t downloaded, curl_off_t,
                     curl_off_t) {
        connection* c = static_cast<connection*>(self);
        if (c->canceled_.load())
            return 1;
        const curl_off_t limit = answer_limit(c->max_answer_size_);
        if (download_total > limit || downloaded > limit) {
            c->too_large_ = true;
            return 1;
        }
        return 0;
    }
};

connection::connection(const std::string& server, const std::string& user,
                       const std::string& password, const std::string& device_id)
    : server_(server), user_(user), password_(password), device_id_(device_id),
      handle_(curl_easy_init()) {
    if (!handle_)
        throw connection_error("Unable to create an HTTP transfer handle");
    multi_ = curl_multi_init();
    for (const char* line :
         {"MS-ASProtocolVersion: 14.0", "User-Agent: Android/14.0", "Connection: keep-alive",
          "Content-Type: application/vnd.ms-sync.wbxml"}) {
        curl_slist* appended = multi_ ? curl_slist_append(headers_, line) : nullptr;
        if (!appended) {
            curl_slist_free_all(headers_);
            if (multi_)
                curl_multi_cleanup(multi_);
            curl_easy_cleanup(handle_);
            throw connection_error("Unable to create an HTTP transfer handle");
        }
        headers_ = appended;
    }

    // Everything that stays the same for every exchange of this connection; execute() sets
    // only the URL and the request body.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "");
    // Answers of many messages arrive in large pieces: fewer reads and calls into the sinks.
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, 512L * 1024);
    // User name and password go separately so that neither is split at a ':'.
    curl_easy_setopt(handle_, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(handle_, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A transfer that receives nothing for stall_timeout_ seconds fails; there is no
    // overall limit, so large messages on slow links still arrive.
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, stall_timeout_);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &transfer_progress::check);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    // Checked by libcurl against the announced length before any body byte arrives.
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, answer_limit(max_answer_size_));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &connection::write_callback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &connection::header_callback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
}

connection::~connection() {
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_to_);
    if (!bearer_.empty())
        OPENSSL_cleanse(&bearer_[0], bearer_.size());
    if (!password_.empty())
        OPENSSL_cleanse(&password_[0], password_.size());
}

void connection::cancel() {
    canceled_ = true;
    // Ends the transfer loop's wait for network activity at once; safe from any thread.
    curl_multi_wakeup(multi_);
}

void connection::set_max_answer_size(std::size_t bytes) {
    max_answer_size_ = bytes;
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, answer_limit(max_answer_size_));
}

void connection::set_stall_timeout(long seconds) {
    stall_timeout_ = seconds;
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, stall_timeout_);
}

void connection::set_network(const network_options& options) {
    detail::header_list list = detail::connect_to_list(options);
    curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, list.get());
    curl_slist_free_all(connect_to_);
    connect_to_ = list.release();
    ca_file_ = options.ca_file;
    curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_file_.empty() ? nullptr : ca_file_.c_str());
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    set_stall_timeout(options.stall_timeout_s);
    cookies_ = options.cookies;
    if (cookies_) {
        curl_easy_setopt(handle_, CURLOPT_SHARE, cookies_->share_handle());
        // An empty file name turns the cookie engine on without reading or writing any file.
        curl_easy_setopt(handle_, CURLOPT_COOKIEFILE, "");
    }
}

void connection::set_token_source(std::shared_ptr<token_source> tokens) {
    tokens_ = std::move(tokens);
    if (tokens_) {
        curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        curl_easy_setopt(handle_, CURLOPT_PASSWORD, nullptr);
    } else {
        curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(handle_, CURLOPT_PASSWORD, password_.c_str());
    }
}

std::string connection::apply_token() {
    if (!tokens_)
        return std::string();
    if (!bearer_.empty())
        OPENSSL_cleanse(&bearer_[0], bearer_.size());
    bearer_ = tokens_->token();
    // The token goes into a header line as it is: nothing outside its syntax may go with it.
    if (!bearer_token_syntax(bearer_)) {
        OPENSSL_cleanse(&bearer_[0], bearer_.size());
        bearer_.clear();
        throw connection_error("The sign-in service gave an access token that is not a valid "
                               "Bearer token; it was not sent");
    }
    curl_easy_setopt(handle_, CURLOPT_XOAUTH2_BEARER, bearer_.c_str());
    return bearer_;
}

std::string connection::endpoint() const {
    if (!redirect_location_.empty())
        return redirect_location_;
    const std::size_t n = sizeof endpoint_path - 1;
    if (server_.size() >= n &&
        boost::algorithm::iequals(server_.substr(server_.size() - n), endpoint_path))
        return server_;
    return server_ + endpoint_path;
}

void connection::refused() const {
    // A refused token is no wrong password: the Microsoft sign-in has to be done again.
    if (tokens_)
        throw unauthorized_error(failure::token_refused,
                                 "The server refused the access token of the Microsoft sign-in");
    // A server that asks only for a Bearer token does not take passwords at all.
    throw unauthorized_error(bearer_challenge_ && !basic_challenge_);
}

void connection::check_secure(const std::string& url) const {
    // Credentials travel over TLS; plain http only to this machine.
    const std::string scheme = detail::scheme_of(url);
    if (scheme == "https" || (scheme == "http" && detail::is_loopback_host(detail::host_of(url))))
        return;
    throw connection_error("The server address must start with https://");
}

// The command of the URL last asked for (its Cmd parameter), or the method when it has none.
void connection::report_transfer(int result, std::chrono::steady_clock::duration took) const {
    request_record record;
    const char* url = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url);
    const std::string text = url ? url : "";
    const std::size_t query = text.find('?');
    const std::size_t cmd = query == std::string::npos ? query : text.find("Cmd=", query);
    if (cmd != std::string::npos) {
        const std::size_t end = text.find('&', cmd);
        record.command = text.substr(cmd + 4, end == std::string::npos ? end : end - cmd - 4);
    } else {
        record.command = "OPTIONS";
    }
    if (result == CURLE_OK)
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &record.http_status);
    else
        record.error = canceled_ ? "canceled" : curl_easy_strerror(static_cast<CURLcode>(result));
    record.seconds = std::chrono::duration<double>(took).count();
    detail::report_request(record);
}

long connection::transfer() {
    bearer_challenge_ = false;
    basic_challenge_ = false;
    foreign_location_.clear();
    has_versions_ = false;
    versions_.clear();
    // The sink makes room for the body when its first piece comes, from the announced length.
    body_.clear();
    const auto started = std::chrono::steady_clock::now();
    const int result = perform();
    if (detail::request_observed())
        report_transfer(result, std::chrono::steady_clock::now() - started);
    if (result != CURLE_OK) {
        body_.clear();
        body_.shrink_to_fit();
        if (canceled_.exchange(false))
            throw request_canceled();
        if (too_large_ || result == CURLE_FILESIZE_EXCEEDED)
            throw connection_error(too_large_text());
        const CURLcode code = static_cast<CURLcode>(result);
        throw connection_error(curl_easy_strerror(code), detail::classify(code));
    }
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    settle_foreign_redirect(status);
    return status;
}

void connection::set_redirect_consent(std::function<bool(const std::string&)> ask) {
    redirect_consent_ = std::move(ask);
}

void connection::settle_foreign_redirect(long status) {
    if (foreign_location_.empty())
        return;
    std::string moved;
    moved.swap(foreign_location_);
    const std::string host = detail::host_of(moved);
    if (approved_hosts_.count(host) || (redirect_consent_ && redirect_consent_(host))) {
        approved_hosts_.insert(host);
        redirect_location_ = moved;
        return;
    }
    // Anything else keeps the exchanges where they are; a 451 cannot be answered there.
    if (status == 451) {
        std::string shown;
        for (const char c : host.substr(0, 253))
            shown += (c > 0x20 && c < 0x7f) ? c : '?';
        throw connection_error("The server moved the account to " + shown +
                                   ", outside its domain; the credentials were not sent there",
                               failure::credentials_withheld);
    }
}

std::vector<std::string> connection::check_protocol_version() {
    assert(eas::lib_initialized() && "must initialize libeas first");
    for (int redirects = 0;; ++redirects) {
        if (canceled_.exchange(false))
            throw request_canceled();
        refused_redirect_ = false;
        too_large_ = false;
        const std::string url = endpoint();
        check_secure(url);
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "OPTIONS");
        const std::string token = apply_token();
        long status = 0;
        try {
            status = transfer();
        } catch (...) {
            curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(handle_, CURLOPT_POST, 1L);
            throw;
        }
        curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(handle_, CURLOPT_POST, 1L);
        body_.clear();
        body_.shrink_to_fit();

        if (status == 451) {
            if (refused_redirect_)
                throw connection_error("Refused redirect to an insecure location");
            if (redirects >= 5)
                throw connection_error("Too many HTTP redirects");
            continue;
        }
        if (status == 401) {
            if (tokens_ && redirects < 5 && tokens_->refreshed_token(token) != token) {
                ++redirects;
                continue;
            }
            refused();
        }
        if (status != 200 || !has_versions_)
            throw connection_error("The server does not answer as an ActiveSync server (HTTP " +
                                       std::to_string(status) + ")",
                                   failure::not_activesync);
        std::vector<std::string> versions;
        boost::algorithm::split(versions, versions_, boost::algorithm::is_any_of(","));
        for (std::string& v : versions)
            boost::algorithm::trim(v);
        if (std::find(versions.begin(), versions.end(), "14.0") == versions.end())
            throw connection_error("This server does not offer ActiveSync 14.0",
                                   failure::protocol_version);
        return versions;
    }
}

std::string connection::request_url(const std::string& command) const {
    std::string url = endpoint();
    url += "?Cmd=";
    url += command;
    url += "&User=";
    url += escaped(handle_, user_);
    url += "&DeviceId=";
    url += escaped(handle_, device_id_);
    url += "&DeviceType=Android";
    return url;
}

bool connection::acceptable_redirect(const std::string& location) const {
    return detail::acceptable_redirect(redirect_location_.empty() ? server_ : redirect_location_,
                                       location);
}

void connection::check_decoded(int decoded) const {
    if (decoded == decode_error::too_large)
        throw connection_error(too_large_text());
    if (decoded != 0)
        throw connection_error("Unable to convert WBXML to XML: " + wbxml_error_text(decoded),
                               failure::not_activesync);
}

std::string connection::too_large_text() const {
    return "The server's answer is larger than the limit of " + std::to_string(max_answer_size_) +
           " bytes";
}

// Runs the prepared transfer to its end through the connection's multi handle, whose wait for
// network activity cancel() can interrupt. Returns libcurl's result for the transfer.
int connection::perform() {
    CURLMcode m = curl_multi_add_handle(multi_, handle_);
    if (m != CURLM_OK)
        throw connection_error(curl_multi_strerror(m));
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        m = curl_multi_perform(multi_, &running);
        if (m != CURLM_OK)
            break;
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (canceled_) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        m = curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms, nullptr);
        if (m != CURLM_OK)
            break;
    }
    curl_multi_remove_handle(multi_, handle_);
    if (m != CURLM_OK)
        throw connection_error(curl_multi_strerror(m));
    return result;
}

// Posts the request once to the current endpoint; the answer's body is left in body_. Returns
// the HTTP status and, in `token`, the bearer token the request carried.
long connection::post(const std::string& command, const std::string& request_xml,
                      std::string& token) {
    if (canceled_.exchange(false))
        throw request_canceled();
    refused_redirect_ = false;
    too_large_ = false;

    const std::string url = request_url(command);
    check_secure(url);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());

    boost::shared_ptr<unsigned char> wbxml;
    unsigned int wbxml_length = 0;
    const int encoded = xml_to_wbxml(request_xml, wbxml, wbxml_length);
    if (encoded != 0)
        throw connection_error("Unable to convert XML to WBXML: " + wbxml_error_text(encoded));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, wbxml.get());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(wbxml_length));
    // The handle must not point at the request once it is gone, whatever the transfer did.
    struct forget_request {
        CURL* handle;
        ~forget_request() {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, -1L);
        }
    } forget{handle_};

    token = apply_token();
    return transfer();
}

// The 200 answer's body as XML, or nothing for a command whose empty answer is legal.
void connection::read_answer(const std::string& command, std::string& response_xml) {
    if (body_.empty()) {
        if (may_answer_empty(command))
            return;
        throw connection_error("The server's " + command + " answer is empty");
    }

    if (raw_answer_) {
        response_xml.swap(body_);
        body_.clear();
        body_.shrink_to_fit();
        return;
    }
    std::string xml;
    const int decoded = decode_answer(body_, xml, max_answer_size_);
    body_.clear();
    body_.shrink_to_fit();
    check_decoded(decoded);
    response_xml.swap(xml);
}

void connection::execute(const std::string& command, const std::string& request_xml,
                         boost::property_tree::ptree& answer) {
    std::string wbxml;
    raw_answer_ = true;
    struct clear_flag {
        bool& flag;
        ~clear_flag() { flag = false; }
    } clear{raw_answer_};
    execute(command, request_xml, wbxml);
    if (wbxml.empty())
        return;
    boost::property_tree::ptree tree;
    const int decoded = decode_answer(wbxml, tree, max_answer_size_);
    std::string().swap(wbxml);
    check_decoded(decoded);
    answer.swap(tree);
}

void connection::execute(const std::string& command, const std::string& request_xml,
                         std::string& response_xml) {
    assert(eas::lib_initialized() && "must initialize libeas first");
    bool token_retried = false;
    for (;;) {
        std::string token;
        const long status = post(command, request_xml, token);
        if (status == 451) {
            // The header callback has taken the new address; the same request goes there.
            body_.clear();
            if (refused_redirect_)
                throw connection_error("Refused redirect to an insecure location");
            // The count outlives an exchange that a broken transfer ends, so that retrying it
            // does not start a fresh chain; any other answer ends the chain.
            if (redirect_count_ > 4) {
                redirect_count_ = 0;
                throw connection_error("Too many HTTP redirects");
            }
            ++redirect_count_;
            continue;
        }
        redirect_count_ = 0;
        if (status == 401) {
            body_.clear();
            // An expired or revoked token: once more with a fresh one, unless another exchange
            // has refreshed it already and this one was simply late.
            if (!tokens_ || token_retried)
                refused();
            tokens_->refreshed_token(token);
            token_retried = true;
            continue;
        }
        if (status != 200)
            throw connection_error("Unexpected HTTP error: " + std::to_string(status),
                                   not_activesync_status(status) ? failure::not_activesync
                                                                 : failure::other);
        read_answer(command, response_xml);
        return;
    }
}

// The two sinks run inside libcurl, which is C: no exception may leave them. A sink that cannot
// keep what it is given returns 0, and the transfer fails with libcurl's write error.

std::size_t connection::write_callback(char* data, std::size_t size, std::size_t count,
                                       void* self) {
    connection* c = static_cast<connection*>(self);
    const std::size_t bytes = size * count;
    try {
        std::string& body = c->body_;
        // The body never grows past the limit, and neither does its buffer.
        if (bytes > c->max_answer_size_ - body.size()) {
            c->too_large_ = true;
            return 0;
        }
        if (body.empty()) {
            // Room for the whole announced body at once (it was checked against the limit
            // before the first byte), up to a bound: a body that is longer than announced,
            // or inflated, grows as below.
            curl_off_t announced = -1;
            if (curl_easy_getinfo(c->handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                    CURLE_OK &&
                announced > 0)
                body.reserve(std::min(
                    {static_cast<std::size_t>(announced), max_reserved_body, c->max_answer_size_}));
        }
        if (body.capacity() - body.size() < bytes)
            body.reserve(
                std::min(std::max(body.size() + bytes, 2 * body.capacity()), c->max_answer_size_));
        body.append(data, bytes);
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

std::size_t connection::header_callback(char* data, std::size_t size, std::size_t count,
                                        void* self) {
    const std::size_t bytes = size * count;
    try {
        const std::string line(data, bytes);
        connection* c = static_cast<connection*>(self);
        std::string value;
        if (header_value(line, "WWW-Authenticate", value)) {
            if (boost::algorithm::istarts_with(value, "Bearer"))
                c->bearer_challenge_ = true;
            else if (boost::algorithm::istarts_with(value, "Basic"))
                c->basic_challenge_ = true;
        } else if (header_value(line, "MS-ASProtocolVersions", value)) {
            c->has_versions_ = true;
            c->versions_ = value;
        } else if (boost::algorithm::starts_with(line, "HTTP/")) {
            // A new answer (after a 100 Continue, say): forget what the previous one said.
            c->bearer_challenge_ = false;
            c->basic_challenge_ = false;
        }
        const std::string& base =
            c->redirect_location_.empty() ? c->server_ : c->redirect_location_;
        std::string location;
        switch (detail::read_redirect_header(line, base, location)) {
        case detail::redirect_header::accepted:
            // Credentials go to another site only with the user's consent, asked once the
            // answer is in.
            if (location.empty() ||
                detail::redirect_within_site(detail::host_of(c->server_),
                                             detail::host_of(location)) ||
                c->approved_hosts_.count(detail::host_of(location))) {
                c->redirect_location_ = location;
                c->foreign_location_.clear();
            } else {
                c->foreign_location_ = location;
            }
            break;
        case detail::redirect_header::refused:
            c->refused_redirect_ = true;
            break;
        case detail::redirect_header::other:
            break;
        }
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

} // namespace eas
