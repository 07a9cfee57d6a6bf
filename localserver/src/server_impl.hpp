// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_SERVER_IMPL_HPP
#define LOCALSERVER_SERVER_IMPL_HPP

// The inside of localserver::server, shared by the files that implement it:
//   http_front.cpp          start, stop, request routing and the record of requests
//   command_front.cpp       the ActiveSync endpoint: checks, throttling, racing, provisioning
//                           gate, faults, answers
//   authentication.cpp      who a request comes from, and whether it gets in
//   autodiscover_front.cpp  Autodiscover, XML and JSON
//   oauth_front.cpp         the OAuth 2.0 authorization server and its device grant
//   faults.cpp              scripted faults: how they are made, queued and what they do
//   server.cpp              the public class, forwarding here

#include "localserver/server.hpp"

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_grant.hpp"
#include "localserver/activesync_responder.hpp"
#include "localserver/mail_store.hpp"
#include "localserver/sync_state.hpp"
#include "provisioning_desk.hpp"

namespace localserver {

namespace pt = boost::property_tree;

inline constexpr char endpoint[] = "/Microsoft-Server-ActiveSync";
inline constexpr char wbxml_type[] = "application/vnd.ms-sync.wbxml";

inline constexpr char autodiscover_path[] = "/autodiscover/autodiscover.xml";
inline constexpr char autodiscover_json_path[] = "/autodiscover/autodiscover.json";
inline constexpr char authorize_path[] = "/oauth2/v2.0/authorize";
inline constexpr char token_path[] = "/oauth2/v2.0/token";
inline constexpr char device_code_path[] = "/oauth2/v2.0/devicecode";
inline constexpr char device_login_path[] = "/devicelogin";

// Who a request says it comes from.
struct caller {
    bool has_basic = false;
    std::string user;
    std::string password;
    std::string bearer;
};

// The Basic credentials and the Bearer token of a request's Authorization header.
caller caller_of(const httplib::Request& req);

class server::impl {
public:
    explicit impl(options opts)
        : options_(std::move(opts)), store_(options_.mail_directory), state_(options_.state_file),
          responder_(store_, state_, options_.echo_sync_key_at_end, options_.ignore_mime_support,
                     options_.max_window_size),
          desk_(options_.provisioning), raw_token_answer_(options_.raw_token_answer) {
        state_.set_empty_first_sync(options_.empty_first_sync);
    }

    ~impl() { stop(); }

    // The HTTP front.
    int start();
    void stop();
    void handle(const httplib::Request& req, httplib::Response& res);
    void answer_get(const httplib::Request& req, httplib::Response& res);
    void answer_options(const httplib::Request& req, const caller& who, httplib::Response& res);

    bool stopping() {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        return stopping_;
    }

    // Waits up to `ms`, returning early (false) when the server stops.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(stop_mutex_);
        return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                                  [this] { return stopping_; });
    }

    // Records a request as it arrives; returns its serial number for finish_record().
    std::size_t record(const httplib::Request& req, const caller& who, const std::string& xml);
    // Completes the record with the answer about to go out.
    void finish_record(std::size_t serial, const httplib::Response& res);

    // Authentication.
    // False after filling in the 401 answer.
    bool authorized(const caller& who, httplib::Response& res);
    // Requests to the anchor host carry the anchor mailbox cookie.
    bool anchored(const httplib::Request& req) const;

    // The ActiveSync endpoint.
    // 200 with an ActiveSync XML document as WBXML.
    void send_document(const std::string& xml, httplib::Response& res);
    // The answer to a command without the device's current policy key.
    void refuse_unprovisioned(const std::string& command, const std::string& device,
                              const pt::ptree& request, httplib::Response& res);
    // An authorised request to the ActiveSync endpoint.
    void answer_command(const httplib::Request& req, const std::string& xml,
                        httplib::Response& res);
    // The answer to a command that carries only a top-level Status.
    void answer_status(const std::string& command, const std::string& device,
                       const pt::ptree& request, int status, httplib::Response& res);
    // Throttling: true after filling in the refusal when this command is one to refuse.
    bool throttled(const std::string& command, const std::string& device, const pt::ptree& request,
                   httplib::Response& res);

    // Scripted faults.
    bool take_fault(const std::string& command, const std::vector<std::string>& fetched,
                    fault& out);

    // What a kind of scripted fault does: at most one of the three is set.
    struct fault_effect {
        // Answers in place of the server.
        void (*instead)(impl&, const fault&, const pt::ptree& request,
                        httplib::Response&) = nullptr;
        // Changes what the server answers.
        void (*shape)(const fault&, status_override&) = nullptr;
        // Sends the server's answer its own way.
        void (*deliver)(impl&, const fault&, std::string wbxml, httplib::Response&) = nullptr;
    };
    static fault_effect effect_of(fault::kind what);

    // Autodiscover.
    void handle_autodiscover(const httplib::Request& req, httplib::Response& res,
                             const caller& who);
    void handle_autodiscover_json(const httplib::Request& req, httplib::Response& res);

    // The built-in authorization server.
    struct pending_code {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
    };
    // Answers as Microsoft's identity platform does for options_.oauth_refusal.
    void refuse_as_configured(httplib::Response& res);
    void configured_refusal(std::string& error, std::string& description,
                            std::string& number) const;
    void handle_authorize(const httplib::Request& req, httplib::Response& res);
    void handle_token(const httplib::Request& req, httplib::Response& res);
    void handle_device_authorization(const httplib::Request& req, httplib::Response& res);
    bool valid_access_token(const std::string& token);
    std::string issue_tokens(std::string& refresh_token);

    options options_;
    mail_store store_;
    sync_state state_;
    activesync_responder responder_;
    provisioning_desk desk_;

    std::unique_ptr<httplib::Server> http_;
    std::thread listener_;
    std::atomic<bool> listener_done_{false};
    int port_ = 0;
    bool started_ = false;

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;

    mutable std::mutex faults_mutex_;
    std::deque<std::pair<std::string, fault>> faults_;

    mutable std::mutex records_mutex_;
    std::vector<recorded_request> records_;
    // Serial number of records_.front() and of the next request.
    std::size_t first_serial_ = 0;
    std::size_t next_serial_ = 0;
    std::size_t request_count_ = 0;
    std::set<std::pair<std::string, int>> connections_;
    std::set<std::string> seen_devices_;

    // Commands counted for throttling.
    std::atomic<std::uint64_t> commands_counted_{0};
    // Requests of each device being answered (race_concurrent_requests).
    std::mutex race_mutex_;
    std::map<std::string, int> in_flight_;

    std::string own_endpoint_url;
    mutable std::mutex oauth_mutex_;
    // options_.raw_token_answer, changeable while the server runs (under oauth_mutex_).
    std::string raw_token_answer_;
    std::map<std::string, pending_code> codes_;
    std::map<std::string, std::chrono::steady_clock::time_point> access_tokens_;
    std::set<std::string> refresh_tokens_;
    int access_tokens_issued_ = 0;
    int token_refreshes_ = 0;
    device_grant devices_;
};

} // namespace localserver

#endif
