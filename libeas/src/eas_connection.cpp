// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/connection.hpp"
#include "eas/request_gate.hpp"

#include "eas/codec.hpp"
#include "eas/credentials.hpp"
#include "eas/header_values.hpp"
#include "eas/initialize.hpp"
#include "eas/network.hpp"
#include "eas/request_log.hpp"
#include "eas/tokens.hpp"
#include "fetch_answer_reader.hpp"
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
#include <random>
#include <thread>

namespace eas {
namespace {

const char endpoint_path[] = "/Microsoft-Server-ActiveSync";

// Longest wait for network activity before the transfer loop looks at the cancel flag again;
// cancel() also wakes the wait at once.
const int poll_timeout_ms = 250;

// Most room set aside for an answer's body on the strength of its announced length alone.
const std::size_t max_reserved_body = std::size_t(64) << 20;

// Answers with Status 110 that are taken for a request to pause before the answer is believed.
const int max_repeated_110 = 3;

// A Sync answered with one of these top-level statuses is sent again as it was, at most
// max_sync_resends times, after a pause that starts at first_resend_pause and doubles.
const int sync_resend_statuses[] = {13, 16};
const int max_sync_resends = 3;
const std::chrono::milliseconds first_resend_pause{250};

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
    : connection(server, user, make_basic_credentials(password), device_id) {}

connection::connection(const std::string& server, const std::string& user,
                       std::shared_ptr<credential_source> credentials, const std::string& device_id)
    : server_(server), user_(user), device_id_(device_id), handle_(curl_easy_init()) {
    if (!handle_)
        throw connection_error("Unable to create an HTTP transfer handle");
    multi_ = curl_multi_init();
    policy_ = std::make_shared<policy_holder>();
    gate_ = std::make_shared<request_gate>(1);
    try {
        if (!multi_)
            throw std::bad_alloc();
        use_headers(std::string());
    } catch (const std::bad_alloc&) {
        if (multi_)
            curl_multi_cleanup(multi_);
        curl_easy_cleanup(handle_);
        throw connection_error("Unable to create an HTTP transfer handle");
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
    // Checked by libcurl against the announced length before any body byte arrives.
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, answer_limit(max_answer_size_));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &connection::write_callback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &connection::header_callback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    set_credentials(std::move(credentials));
}

connection::~connection() {
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_to_);
    if (!bearer_.empty())
        OPENSSL_cleanse(&bearer_[0], bearer_.size());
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

void connection::set_credentials(std::shared_ptr<credential_source> credentials) {
    if (auto tokens = std::dynamic_pointer_cast<token_source>(credentials)) {
        set_token_source(std::move(tokens));
        return;
    }
    basic_ = std::dynamic_pointer_cast<const basic_credentials>(credentials);
    if (!basic_)
        basic_ = make_basic_credentials(std::string());
    set_token_source(nullptr);
}

void connection::set_token_source(std::shared_ptr<token_source> tokens) {
    tokens_ = std::move(tokens);
    if (tokens_) {
        curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        curl_easy_setopt(handle_, CURLOPT_PASSWORD, nullptr);
    } else {
        if (!basic_)
            basic_ = make_basic_credentials(std::string());
        curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(handle_, CURLOPT_PASSWORD, basic_->password().c_str());
    }
}

const char connection::device_limit_text[] =
    "The server refuses another device: the account already has as many devices as the server "
    "allows. Remove old devices in the account's web settings (in Outlook on the web: Settings, "
    "Mobile devices), then try again.";

const char connection::remote_wipe_text[] =
    "The server asked this device to erase itself. Quillmere never deletes your backup; the "
    "administrator has removed this device from the account.";

void connection::set_protocol_version(const std::string& version) {
    if (!is_known_protocol_version(version))
        throw connection_error("Unknown ActiveSync version", failure::protocol_version);
    protocol_version_ = version;
}

void connection::set_request_gate(std::shared_ptr<request_gate> gate) {
    if (gate)
        gate_ = std::move(gate);
}

void connection::set_policy(std::shared_ptr<policy_holder> policy) {
    policy_ = policy ? std::move(policy) : std::make_shared<policy_holder>();
}

void connection::use_headers(const std::string& key) {
    if (headers_set_ && header_version_ == protocol_version_ && header_key_ == key)
        return;
    detail::header_list list;
    detail::append(list, "MS-ASProtocolVersion: " + protocol_version_);
    detail::append(list, std::string("User-Agent: ") + default_user_agent);
    detail::append(list, "Connection: keep-alive");
    detail::append(list, "Content-Type: application/vnd.ms-sync.wbxml");
    if (!key.empty())
        detail::append(list, "X-MS-PolicyKey: " + key);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list.get());
    curl_slist_free_all(headers_);
    headers_ = list.release();
    header_version_ = protocol_version_;
    header_key_ = key;
    headers_set_ = true;
}

void connection::use_anchor_cookie(const std::string& url) {
    // Microsoft's consumer service finds the mailbox by this cookie; libcurl sends it together
    // with the cookies of the jar, in one Cookie header.
    const bool wanted = detail::host_of(url) == "eas.outlook.com" &&
                        user_.find_first_of(";, \t\r\n\"") == std::string::npos &&
                        std::none_of(user_.begin(), user_.end(), [](char c) {
                            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                        });
    if (wanted) {
        curl_easy_setopt(handle_, CURLOPT_COOKIE, ("DefaultAnchorMailbox=" + user_).c_str());
        anchor_cookie_ = true;
    } else if (anchor_cookie_) {
        curl_easy_setopt(handle_, CURLOPT_COOKIE, nullptr);
        anchor_cookie_ = false;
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
void connection::report_transfer(int result, std::chrono::steady_clock::duration took,
                                 std::chrono::milliseconds pause) const {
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
    if (pause > std::chrono::milliseconds(0))
        record.pause_seconds = std::chrono::duration<double>(pause).count();
    detail::report_request(record);
}

long connection::transfer() {
    int repeated_110 = 0;
    for (;;) {
        bearer_challenge_ = false;
        basic_challenge_ = false;
        foreign_location_.clear();
        has_versions_ = false;
        versions_.clear();
        retry_after_.clear();
        throttle_header_ = false;
        answer_status_ = 0;
        // The sink makes room for the body when its first piece comes, from the announced
        // length.
        if (stream_)
            restart_stream();
        body_.clear();
        enter_gate();
        struct leave_gate {
            request_gate& gate;
            ~leave_gate() { gate.leave(); }
        };
        int result = CURLE_OK;
        std::chrono::steady_clock::duration took{};
        {
            const leave_gate place{*gate_};
            const auto started = std::chrono::steady_clock::now();
            result = perform();
            took = std::chrono::steady_clock::now() - started;
        }
        if (result != CURLE_OK) {
            if (detail::request_observed())
                report_transfer(result, took);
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
        const std::chrono::milliseconds pause = requested_pause(status, repeated_110);
        if (detail::request_observed())
            report_transfer(result, took, pause);
        if (pause < std::chrono::milliseconds(0)) {
            gate_->answered();
            settle_foreign_redirect(status);
            return status;
        }
        // The same request goes again once the gate opens.
        body_.clear();
    }
}

void connection::enter_gate() {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(gate_->wait_limit());
    const auto left = std::max(std::chrono::milliseconds(0), limit - waited_);
    if (gate_->enter(canceled_, request_gate::clock::now() + left, waited_))
        return;
    if (canceled_.exchange(false))
        throw request_canceled();
    throw connection_error("The server is busy and asked us to wait; try again later",
                           failure::server_busy);
}

std::chrono::milliseconds connection::requested_pause(long status, int& repeated_110) {
    bool asked = status == 503 || status == 429 || throttle_header_;
    if (status == 200) {
        answer_status_ = answer_status();
        if (answer_status_ == errc::server_error_retry_later)
            asked = true;
        else if (answer_status_ == errc::credentials_refused && repeated_110 < max_repeated_110) {
            // Some servers answer a moment of overload this way, others a refused sign-in:
            // a few pauses tell one from the other.
            ++repeated_110;
            asked = true;
        }
    }
    if (!asked)
        return std::chrono::milliseconds(-1);
    return gate_->pause(retry_after_pause(retry_after_, std::chrono::system_clock::now()));
}

void connection::start_request() {
    waited_ = std::chrono::milliseconds(0);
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

std::vector<std::string> connection::check_protocol_version(const std::string& maximum) {
    assert(eas::lib_initialized() && "must initialize libeas first");
    start_request();
    for (int redirects = 0;; ++redirects) {
        if (canceled_.exchange(false))
            throw request_canceled();
        refused_redirect_ = false;
        too_large_ = false;
        const std::string url = endpoint();
        check_secure(url);
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        use_anchor_cookie(url);
        use_headers(policy_->key());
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
        if (status != 200)
            throw connection_error("The server does not answer as an ActiveSync server (HTTP " +
                                       std::to_string(status) + ")",
                                   failure::not_activesync);
        std::vector<std::string> versions;
        boost::algorithm::split(versions, versions_, boost::algorithm::is_any_of(","));
        for (std::string& v : versions)
            boost::algorithm::trim(v);
        versions.erase(std::remove(versions.begin(), versions.end(), std::string()),
                       versions.end());
        if (!has_versions_ || versions.empty())
            throw connection_error("The server did not say which ActiveSync versions it supports",
                                   failure::protocol_version);
        protocol_version_ = choose_protocol_version(versions, maximum);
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
    last_decode_error_ = decoded;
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
    use_anchor_cookie(url);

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

    if (stream_) {
        // The answer was read as it came; only whether it was whole is left to tell.
        body_.clear();
        check_decoded(stream_->reader.finish());
        return;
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
    last_decode_error_ = 0;
    start_request();
    exchange(command, request_xml, response_xml);
}

long connection::post_following(const std::string& command, const std::string& request_xml) {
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
        return status;
    }
}

namespace {

// Most Provision exchanges one command may cause before the server is thought to ask for ever.
const int max_provision_rounds = 3;

// Answers no larger than this are looked at for a status that asks for provisioning (such an
// answer holds little more than the status).
const std::size_t max_status_answer = 4096;

bool asks_for_provisioning(int status) {
    return status == errc::legacy_device_on_strict_policy ||
           status == errc::device_not_provisioned || status == errc::policy_refresh ||
           status == errc::invalid_policy_key;
}

} // namespace

int connection::answer_status() const {
    if (body_.empty() || body_.size() > max_status_answer)
        return 0;
    boost::property_tree::ptree tree;
    if (decode_answer(body_, tree, max_answer_size_) != 0 || tree.empty())
        return 0;
    const auto status = tree.begin()->second.get_optional<std::string>("Status");
    if (!status || status->empty() || status->size() > 9 ||
        status->find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoi(*status);
}

void connection::exchange(const std::string& command, const std::string& request_xml,
                          std::string& response_xml) {
    int provision_rounds = 0;
    int resends = 0;
    for (;;) {
        const std::string key = policy_->key();
        use_headers(key);
        const long status = post_following(command, request_xml);
        const int command_status = status == 200 ? answer_status_ : 0;
        if (command_status == errc::maximum_devices_reached) {
            body_.clear();
            throw connection_error(device_limit_text, failure::provisioning);
        }
        if (status == 449 || asks_for_provisioning(command_status)) {
            body_.clear();
            if (provision_rounds >= max_provision_rounds)
                throw connection_error("The server keeps asking for this device to be "
                                       "provisioned, even after " +
                                           std::to_string(max_provision_rounds) + " times",
                                       failure::provisioning);
            ++provision_rounds;
            policy_->renew(key, [this](std::vector<policy_setting>& settings) {
                return run_provision(settings);
            });
            continue;
        }
        if (command == "Sync" && resends < max_sync_resends &&
            std::find(std::begin(sync_resend_statuses), std::end(sync_resend_statuses),
                      command_status) != std::end(sync_resend_statuses)) {
            // The server tripped over requests of this device that came at once: from now on
            // they come one at a time, and this one goes again as it was.
            body_.clear();
            gate_->set_max_in_flight(1);
            pause_before_resend(resends);
            ++resends;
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

void connection::pause_before_resend(int attempt) {
    // Doubling, with up to a quarter more so that devices the server turned away together do
    // not come back together.
    thread_local std::minstd_rand random{std::random_device{}()};
    const auto base = first_resend_pause * (1 << attempt);
    std::uniform_int_distribution<long long> extra(0, base.count() / 4);
    const auto until =
        std::chrono::steady_clock::now() + base + std::chrono::milliseconds(extra(random));
    const std::chrono::milliseconds step{10};
    for (;;) {
        if (canceled_.exchange(false))
            throw request_canceled();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(step, until - now));
    }
}

std::string connection::run_provision(std::vector<policy_setting>& settings) {
    // The Provision requests carry their key in the body: none on the first, the temporary one
    // on the acknowledgment (in the header too, as the current key).
    struct restore_raw {
        bool& flag;
        bool saved;
        ~restore_raw() { flag = saved; }
    } restore{raw_answer_, raw_answer_};
    raw_answer_ = true;
    // Provisioning's answers are not the streamed fetch's.
    struct restore_stream {
        detail::fetch_stream*& stream;
        detail::fetch_stream* saved;
        ~restore_stream() { stream = saved; }
    } keep_stream{stream_, stream_};
    stream_ = nullptr;

    const auto step = [this](const std::string& request, const std::string& key) {
        use_headers(key);
        const long status = post_following("Provision", request);
        if (status == 449)
            throw connection_error("The server asks for provisioning while provisioning",
                                   failure::provisioning);
        if (status != 200)
            throw connection_error("Unexpected HTTP error: " + std::to_string(status),
                                   not_activesync_status(status) ? failure::not_activesync
                                                                 : failure::other);
        std::string wbxml;
        read_answer("Provision", wbxml);
        boost::property_tree::ptree tree;
        if (decode_answer(wbxml, tree, max_answer_size_) != 0)
            throw connection_error("The server's device policy cannot be read: the answer is "
                                   "not WBXML",
                                   failure::provisioning);
        const provision::answer a = provision::read_answer(tree);
        // Never acknowledged, never acted on: the backup is the user's, not the server's.
        if (a.remote_wipe)
            throw connection_error(remote_wipe_text, failure::remote_wipe);
        if (a.status == errc::maximum_devices_reached)
            throw connection_error(device_limit_text, failure::provisioning);
        if (a.status != errc::success)
            throw connection_error("The server refused to provision this device (status " +
                                       std::to_string(a.status) + ")",
                                   failure::provisioning);
        return a;
    };

    const provision::answer first =
        step(provision::initial_request(protocol_version_, device_), std::string());
    if (first.policy_status == 1 && !first.has_policy_data)
        throw connection_error("The server's device policy cannot be read: the policy has no "
                               "data",
                               failure::provisioning);
    if (first.policy_status != 1 && first.policy_status != 2)
        throw connection_error("The server refused to provision this device (policy status " +
                                   std::to_string(first.policy_status) + ")",
                               failure::provisioning);
    const provision::answer second =
        step(provision::acknowledgment(first.policy_key), first.policy_key);
    if (second.policy_status != 1)
        throw connection_error("The server did not accept this device's acknowledgment of its "
                               "policy (status " +
                                   std::to_string(second.policy_status) + ")",
                               failure::provisioning);
    use_headers(second.policy_key);
    if (protocol_version_ == "14.0") {
        // Before 14.1 the device tells about itself in a Settings command; a server that does
        // not take it is no reason to stop.
        const long status = post_following("Settings", provision::settings_request(device_));
        body_.clear();
        (void)status;
    }
    settings = first.settings;
    return second.policy_key;
}

// The two sinks run inside libcurl, which is C: no exception may leave them. A sink that cannot
// keep what it is given returns 0, and the transfer fails with libcurl's write error.

std::size_t connection::write_callback(char* data, std::size_t size, std::size_t count,
                                       void* self) {
    connection* c = static_cast<connection*>(self);
    const std::size_t bytes = size * count;
    if (c->stream_)
        return c->stream_write(data, bytes);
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

std::size_t connection::stream_write(const char* data, std::size_t bytes) {
    detail::fetch_stream& stream = *stream_;
    if (bytes > max_answer_size_ - stream.received) {
        too_large_ = true;
        return 0;
    }
    stream.received += bytes;
    try {
        // The first bytes stay for answer_status(), which looks at small answers only; more
        // than that is never kept.
        if (body_.size() <= max_status_answer)
            body_.append(data, std::min(bytes, max_status_answer + 1 - body_.size()));
        if (!stream.answer_started) {
            stream.answer_started = true;
            long status = 0;
            curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
            stream.delivers = status == 200 && !throttle_header_;
        }
        if (stream.reader.feed(data, bytes, stream.delivers ? &stream.receiver : nullptr))
            return bytes;
    } catch (...) {
    }
    // The receiver refused the text (or could not take it): the exchange ends as canceled.
    canceled_ = true;
    return 0;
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
        } else if (header_value(line, "Retry-After", value)) {
            // Only the start of a long value can be a delta or a date.
            c->retry_after_ = value.substr(0, 64);
        } else if (header_value(line, "X-MS-ASThrottle", value)) {
            c->throttle_header_ = true;
        } else if (boost::algorithm::starts_with(line, "HTTP/")) {
            // A new answer (after a 100 Continue, say): forget what the previous one said.
            c->bearer_challenge_ = false;
            c->basic_challenge_ = false;
            c->retry_after_.clear();
            c->throttle_header_ = false;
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
