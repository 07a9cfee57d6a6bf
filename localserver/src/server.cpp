#include "localserver/server.h"

#include <algorithm>
#include <atomic>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <zlib.h>

#include "activesync_responder.h"
#include "device_grant.h"
#include "eas/codec.hpp"
#include "localserver/hostile_answers.h"
#include "localserver/mail_store.h"
#include "sync_state.h"

namespace localserver {

namespace pt = boost::property_tree;

namespace {

const char endpoint[] = "/Microsoft-Server-ActiveSync";
const char wbxml_type[] = "application/vnd.ms-sync.wbxml";

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string base64_decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=') {
            break;
        }
        const int v = value(c);
        if (v < 0) {
            return std::string();
        }
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Basic credentials: the user name ends at the first ':', the password may hold more of them.
bool basic_credentials(const std::string& header, std::string& user, std::string& password) {
    const std::string scheme = "Basic ";
    if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme)) {
        return false;
    }
    std::string token = header.substr(scheme.size());
    token.erase(0, token.find_first_not_of(' '));
    const std::string decoded = base64_decode(token);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (ret != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

// Port of a socket address (IPv4 or IPv6), 0 for anything else.
int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    }
    if (a.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    }
    return 0;
}

// Shuts down every connection this process accepted on `port`. The HTTP library keeps an idle
// keep-alive connection waiting for its next request until the keep-alive timeout; shutting the
// socket down ends that wait at once, so that stopping the server does not wait for clients.
void shut_down_accepted_connections(int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) {
            continue;
        }
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) ==
                0 &&
            port_of(local) == port &&
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) ==
                0) {
            shutdown(static_cast<int>(fd), SHUT_RDWR);
        }
    }
    closedir(dir);
}

// Bearer token of an Authorization header, empty when it holds none.
std::string bearer_token(const std::string& header) {
    const std::string scheme = "Bearer ";
    if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme)) {
        return std::string();
    }
    std::string token = header.substr(scheme.size());
    token.erase(0, token.find_first_not_of(' '));
    return token;
}

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// BASE64URL(SHA256(verifier)) without padding: the S256 code challenge.
std::string s256_challenge(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned int i = 0; i < length; ++i) {
        bits = (bits << 8) | digest[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    if (count > 0) {
        out += alphabet[(bits << (6 - count)) & 63];
    }
    return out;
}

std::string url_escaped(const std::string& value) {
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

std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

using eas::xml_escaped;

const char autodiscover_path[] = "/autodiscover/autodiscover.xml";
const char authorize_path[] = "/oauth2/v2.0/authorize";
const char token_path[] = "/oauth2/v2.0/token";
const char device_code_path[] = "/oauth2/v2.0/devicecode";
const char device_login_path[] = "/devicelogin";

} // namespace

// ---------------------------------------------------------------------------------------------

std::string recorded_request::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (iequals(h.first, name)) {
            return h.second;
        }
    }
    return std::string();
}

std::string recorded_request::query_value(const std::string& name) const {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

fault fault::http(int status) {
    fault f;
    f.what = kind::http_status;
    f.status = status;
    return f;
}

fault fault::redirect(const std::string& location) {
    fault f;
    f.what = kind::redirect;
    f.status = 451;
    f.locations.push_back(location);
    return f;
}

fault fault::redirect_lower_case(const std::string& location) {
    fault f = redirect(location);
    f.lower_case_header = true;
    return f;
}

fault fault::redirect_without_location() {
    fault f;
    f.what = kind::redirect;
    f.status = 451;
    return f;
}

fault fault::redirect_headers(const std::vector<std::string>& locations) {
    fault f = redirect_without_location();
    f.locations = locations;
    return f;
}

fault fault::empty_body() {
    fault f;
    f.what = kind::empty_body;
    return f;
}

fault fault::not_wbxml() {
    fault f;
    f.what = kind::not_wbxml;
    f.body = "<html><body>Service Unavailable</body></html>";
    return f;
}

fault fault::raw_body(const std::string& body) {
    fault f;
    f.what = kind::raw_body;
    f.body = body;
    return f;
}

fault fault::xml_answer(const std::string& xml) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    const int code = eas::xml_to_wbxml(xml, wbxml, length, true);
    if (code != 0) {
        throw std::invalid_argument("Cannot encode the scripted answer: " +
                                    eas::wbxml_error_text(code));
    }
    return raw_body(std::string(reinterpret_cast<const char*>(wbxml.get()), length));
}

fault fault::gzip() {
    fault f;
    f.what = kind::gzip;
    return f;
}

fault fault::broken_gzip() {
    fault f;
    f.what = kind::broken_gzip;
    return f;
}

fault fault::close_mid_body() {
    fault f;
    f.what = kind::close_mid_body;
    return f;
}

fault fault::stall(int milliseconds) {
    fault f;
    f.what = kind::stall;
    f.stall_ms = milliseconds;
    return f;
}

fault fault::command_status(int status) {
    fault f;
    f.what = kind::command_status;
    f.status = status;
    return f;
}

fault fault::sync_status(int status) {
    fault f;
    f.what = kind::sync_status;
    f.status = status;
    return f;
}

fault fault::fetch_status(int status, const std::string& server_id) {
    fault f;
    f.what = kind::fetch_status;
    f.status = status;
    f.server_id = server_id;
    return f;
}

fault fault::zeros(std::size_t bytes) {
    fault f;
    f.what = kind::zeros;
    f.size = bytes;
    return f;
}

fault fault::endless_body() {
    fault f;
    f.what = kind::endless_body;
    return f;
}

fault fault::gzip_bomb(std::size_t unpacked_bytes) {
    fault f;
    f.what = kind::gzip_bomb;
    f.size = unpacked_bytes;
    return f;
}

fault fault::drip(int bytes_per_second) {
    fault f;
    f.what = kind::drip;
    f.bytes_per_second = std::max(1, bytes_per_second);
    return f;
}

fault fault::more_available_without_changes() {
    fault f;
    f.what = kind::more_available_without_changes;
    return f;
}

// ---------------------------------------------------------------------------------------------

class server::impl {
public:
    explicit impl(options opts)
        : options_(std::move(opts)), store_(options_.mail_directory), state_(options_.state_file),
          responder_(store_, state_, options_.echo_sync_key_at_end, options_.ignore_mime_support) {}

    ~impl() { stop(); }

    int start();
    void stop();
    void handle(const httplib::Request& req, httplib::Response& res);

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

    bool take_fault(const std::string& command, const std::vector<std::string>& fetched,
                    fault& out);
    void record(const httplib::Request& req, const std::string& auth_user,
                const std::string& auth_password, const std::string& bearer,
                const std::string& xml);
    // False after filling in the 401 answer.
    bool authorized(bool has_basic, const std::string& user, const std::string& password,
                    const std::string& bearer, httplib::Response& res);
    // Streams the bodies of the faults that never hold their whole body in memory (zeros,
    // endless, gzip bomb). False for any other fault.
    bool stream_hostile_body(const fault& f, httplib::Response& res);

    options options_;
    mail_store store_;
    sync_state state_;
    activesync_responder responder_;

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
    std::size_t request_count_ = 0;
    std::set<std::pair<std::string, int>> connections_;

    // The built-in authorization server.
    struct pending_code {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
    };
    void handle_autodiscover(const httplib::Request& req, httplib::Response& res,
                             bool has_credentials, const std::string& user,
                             const std::string& password);
    void handle_authorize(const httplib::Request& req, httplib::Response& res);
    void handle_token(const httplib::Request& req, httplib::Response& res);
    bool valid_access_token(const std::string& token);
    std::string issue_tokens(std::string& refresh_token);

    std::string own_endpoint_url;
    mutable std::mutex oauth_mutex_;
    std::map<std::string, pending_code> codes_;
    std::map<std::string, std::chrono::steady_clock::time_point> access_tokens_;
    std::set<std::string> refresh_tokens_;
    int access_tokens_issued_ = 0;
    int token_refreshes_ = 0;
    device_grant devices_;
    // Devices that have had their top-level folders and not yet the nested ones.
    std::mutex folders_mutex_;
    std::set<std::string> nested_pending_;
};

void server::impl::handle_autodiscover(const httplib::Request& req, httplib::Response& res,
                                       bool has_credentials, const std::string& user,
                                       const std::string& password) {
    const bool known_user =
        user == options_.user || options_.autodiscover_address_redirects.count(user) > 0;
    if (!has_credentials || !known_user || password != options_.password || options_.refuse_basic) {
        res.status = 401;
        res.set_header("WWW-Authenticate", options_.refuse_basic ? "Bearer realm=\"Autodiscover\""
                                                                 : "Basic realm=\"Autodiscover\"");
        return;
    }
    if (!options_.autodiscover_post_redirect.empty()) {
        res.status = 302;
        res.set_header("Location", options_.autodiscover_post_redirect);
        return;
    }
    std::string email;
    try {
        pt::ptree request;
        std::istringstream in(req.body);
        pt::read_xml(in, request);
        email = request.get<std::string>("Autodiscover.Request.EMailAddress", std::string());
    } catch (const pt::xml_parser_error&) {
        res.status = 400;
        return;
    }
    std::string answer = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Autodiscover "
                         "xmlns:autodiscover=\"http://schemas.microsoft.com/exchange/autodiscover/"
                         "mobilesync/responseschema/2006\">\r\n<autodiscover:Response>\r\n";
    const auto moved = options_.autodiscover_address_redirects.find(email);
    if (moved != options_.autodiscover_address_redirects.end()) {
        answer += "<autodiscover:Action><autodiscover:Redirect>" + xml_escaped(moved->second) +
                  "</autodiscover:Redirect></autodiscover:Action>\r\n";
    } else {
        const std::string url = options_.autodiscover_url.empty()
                                    ? std::string() // filled in by the caller below
                                    : options_.autodiscover_url;
        answer += "<autodiscover:Culture>en:us</autodiscover:Culture>\r\n"
                  "<autodiscover:User><autodiscover:EMailAddress>" +
                  xml_escaped(email) +
                  "</autodiscover:EMailAddress></autodiscover:User>\r\n"
                  "<autodiscover:Action><autodiscover:Settings><autodiscover:Server>"
                  "<autodiscover:Type>MobileSync</autodiscover:Type><autodiscover:Url>" +
                  xml_escaped(url.empty() ? own_endpoint_url : url) +
                  "</autodiscover:Url><autodiscover:Name>" +
                  xml_escaped(url.empty() ? own_endpoint_url : url) +
                  "</autodiscover:Name></autodiscover:Server></autodiscover:Settings>"
                  "</autodiscover:Action>\r\n";
    }
    answer += "</autodiscover:Response>\r\n</Autodiscover>\r\n";
    res.status = 200;
    res.set_content(answer, "text/xml; charset=utf-8");
}

void server::impl::handle_authorize(const httplib::Request& req, httplib::Response& res) {
    const std::string redirect_uri = req.get_param_value("redirect_uri");
    const std::string scheme = redirect_uri.substr(0, redirect_uri.find("://"));
    if (req.get_param_value("client_id") != options_.oauth_client_id ||
        req.get_param_value("response_type") != "code" || scheme != "http" ||
        req.get_param_value("code_challenge_method") != "S256" ||
        req.get_param_value("code_challenge").empty()) {
        res.status = 400;
        res.set_content("invalid_request", "text/plain");
        return;
    }
    const std::string code = random_token(16);
    {
        std::lock_guard<std::mutex> lock(oauth_mutex_);
        codes_[code] = pending_code{req.get_param_value("client_id"), redirect_uri,
                                    req.get_param_value("code_challenge")};
    }
    std::string location = redirect_uri;
    location += redirect_uri.find('?') == std::string::npos ? "?" : "&";
    location += "code=" + code;
    if (req.has_param("state")) {
        location += "&state=" + url_escaped(req.get_param_value("state"));
    }
    res.status = 302;
    res.set_header("Location", location);
}

std::string server::impl::issue_tokens(std::string& refresh_token) {
    const std::string access = random_token(24);
    refresh_token = random_token(24);
    access_tokens_[access] =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.access_token_lifetime_s);
    refresh_tokens_.insert(refresh_token);
    ++access_tokens_issued_;
    return "{\"token_type\":\"Bearer\",\"scope\":\"EAS.AccessAsUser.All\",\"expires_in\":" +
           std::to_string(options_.access_token_lifetime_s) + ",\"access_token\":\"" + access +
           "\",\"refresh_token\":\"" + refresh_token + "\"}";
}

void server::impl::handle_token(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&res](const char* error) {
        res.status = 400;
        res.set_content(std::string("{\"error\":\"") + error + "\"}", "application/json");
    };
    const std::string grant = req.get_param_value("grant_type");
    if (req.get_param_value("client_id") != options_.oauth_client_id) {
        refuse("invalid_client");
        return;
    }
    std::lock_guard<std::mutex> lock(oauth_mutex_);
    std::string refresh_token;
    if (grant == "authorization_code") {
        const auto it = codes_.find(req.get_param_value("code"));
        if (it == codes_.end()) {
            refuse("invalid_grant");
            return;
        }
        const pending_code code = it->second;
        codes_.erase(it); // a code is redeemed once, right or wrong
        if (code.redirect_uri != req.get_param_value("redirect_uri") ||
            s256_challenge(req.get_param_value("code_verifier")) != code.challenge) {
            refuse("invalid_grant");
            return;
        }
        res.set_content(issue_tokens(refresh_token), "application/json");
        return;
    }
    if (grant == "refresh_token") {
        const auto it = refresh_tokens_.find(req.get_param_value("refresh_token"));
        if (it == refresh_tokens_.end()) {
            refuse("invalid_grant");
            return;
        }
        refresh_tokens_.erase(it); // refresh tokens rotate
        ++token_refreshes_;
        res.set_content(issue_tokens(refresh_token), "application/json");
        return;
    }
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        const device_grant::answer a = devices_.poll(options_, req.get_param_value("client_id"),
                                                     req.get_param_value("device_code"));
        res.status = a.status;
        res.set_content(a.grant ? issue_tokens(refresh_token) : a.body, "application/json");
        return;
    }
    refuse("unsupported_grant_type");
}

bool server::impl::valid_access_token(const std::string& token) {
    std::lock_guard<std::mutex> lock(oauth_mutex_);
    const auto it = access_tokens_.find(token);
    return it != access_tokens_.end() && std::chrono::steady_clock::now() < it->second;
}

int server::impl::start() {
    if (started_) {
        return port_;
    }
    const bool tls = !options_.cert_file.empty() || !options_.key_file.empty();
    if (tls) {
        http_.reset(new httplib::SSLServer(options_.cert_file.c_str(), options_.key_file.c_str()));
    } else {
        http_.reset(new httplib::Server());
    }
    if (!http_->is_valid()) {
        throw std::runtime_error("Cannot use the TLS certificate or key: " + options_.cert_file +
                                 ", " + options_.key_file);
    }
    const int threads = std::max(4, options_.threads);
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_->set_keep_alive_max_count(1000000);
    http_->set_keep_alive_timeout(std::max(1, options_.keep_alive_timeout_s));
    http_->set_tcp_nodelay(true);
    http_->Post(".*",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        record(req, std::string(), std::string(), std::string(), std::string());
        if (ends_with(req.path, authorize_path)) {
            handle_authorize(req, res);
        } else if (ends_with(req.path, device_login_path)) {
            const device_grant::answer a =
                devices_.verification_page(req.get_param_value("user_code"));
            res.status = a.status;
            res.set_content(a.body, "text/plain; charset=utf-8");
        } else if (ends_with(lowered(req.path), autodiscover_path) &&
                   !options_.autodiscover_get_redirect.empty()) {
            res.status = 302;
            res.set_header("Location", options_.autodiscover_get_redirect);
        } else if (ends_with(lowered(req.path), autodiscover_path)) {
            res.status = 404;
        } else {
            res.status = 405;
        }
    });
    http_->Options(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::string user, password;
        const bool basic = basic_credentials(req.get_header_value("Authorization"), user, password);
        const std::string bearer = bearer_token(req.get_header_value("Authorization"));
        record(req, user, password, bearer, std::string());
        if (!ends_with(req.path, endpoint)) {
            res.status = 404;
            return;
        }
        if (!authorized(basic, user, password, bearer, res)) {
            return;
        }
        res.status = 200;
        res.set_header("MS-Server-ActiveSync", "14.1");
        if (!options_.protocol_versions.empty()) {
            res.set_header("MS-ASProtocolVersions", options_.protocol_versions);
        }
        res.set_header("MS-ASProtocolCommands",
                       "Sync,FolderSync,GetItemEstimate,ItemOperations,Ping");
        res.set_header("Allow", "OPTIONS,POST");
    });
    for (const char* method : {"PUT", "DELETE", "PATCH"}) {
        auto refuse = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
        if (std::string(method) == "PUT") {
            http_->Put(".*", refuse);
        } else if (std::string(method) == "DELETE") {
            http_->Delete(".*", refuse);
        } else {
            http_->Patch(".*", refuse);
        }
    }
    if (options_.port == 0) {
        port_ = http_->bind_to_any_port(options_.bind_address);
    } else {
        port_ = http_->bind_to_port(options_.bind_address, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        http_.reset();
        throw std::runtime_error("Cannot listen on " + options_.bind_address + ":" +
                                 std::to_string(options_.port));
    }
    own_endpoint_url =
        std::string(tls ? "https://" : "http://") +
        (options_.bind_address == "0.0.0.0" ? std::string("127.0.0.1") : options_.bind_address) +
        ":" + std::to_string(port_) + endpoint;
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = false;
    }
    listener_done_ = false;
    listener_ = std::thread([this] {
        http_->listen_after_bind();
        listener_done_ = true;
    });
    // The library ignores stop() until its accept loop runs: wait for it.
    while (!http_->is_running() && !listener_done_) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    started_ = true;
    return port_;
}

void server::impl::stop() {
    if (!started_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    http_->stop();
    shut_down_accepted_connections(port_);
    if (listener_.joinable()) {
        listener_.join();
    }
    http_.reset();
    started_ = false;
}

bool server::impl::take_fault(const std::string& command, const std::vector<std::string>& fetched,
                              fault& out) {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->first.empty() && it->first != command) {
            continue;
        }
        const fault& f = it->second;
        if (f.what == fault::kind::fetch_status && !f.server_id.empty() &&
            std::find(fetched.begin(), fetched.end(), f.server_id) == fetched.end()) {
            continue;
        }
        out = f;
        if (!f.always) {
            faults_.erase(it);
        }
        return true;
    }
    return false;
}

void server::impl::record(const httplib::Request& req, const std::string& auth_user,
                          const std::string& auth_password, const std::string& bearer,
                          const std::string& xml) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    ++request_count_;
    connections_.insert(std::make_pair(req.remote_addr, req.remote_port));
    if (options_.record_requests) {
        recorded_request r;
        r.method = req.method;
        r.target = req.target;
        r.path = req.path;
        r.query.insert(req.params.begin(), req.params.end());
        r.headers.insert(req.headers.begin(), req.headers.end());
        r.auth_user = auth_user;
        r.auth_password = auth_password;
        r.auth_bearer = bearer;
        r.command = req.get_param_value("Cmd");
        r.wbxml = req.body;
        r.xml = xml;
        r.remote_addr = req.remote_addr;
        r.remote_port = req.remote_port;
        records_.push_back(std::move(r));
    }
}

bool server::impl::authorized(bool has_basic, const std::string& user, const std::string& password,
                              const std::string& bearer, httplib::Response& res) {
    if (!bearer.empty() && options_.accept_bearer && valid_access_token(bearer)) {
        return true;
    }
    if (has_basic && !options_.refuse_basic && user == options_.user &&
        password == options_.password) {
        return true;
    }
    res.status = 401;
    if (options_.refuse_basic || options_.accept_bearer) {
        res.set_header("WWW-Authenticate",
                       bearer.empty() ? "Bearer realm=\"ActiveSync\""
                                      : "Bearer realm=\"ActiveSync\", error=\"invalid_token\"");
    }
    if (!options_.refuse_basic) {
        res.set_header("WWW-Authenticate", "Basic realm=\"ActiveSync\"");
    }
    return false;
}

void server::impl::handle(const httplib::Request& req, httplib::Response& res) {
    std::string auth_user, auth_password;
    const bool has_credentials =
        basic_credentials(req.get_header_value("Authorization"), auth_user, auth_password);
    const std::string bearer = bearer_token(req.get_header_value("Authorization"));
    const std::string command = req.get_param_value("Cmd");

    std::string xml;
    if (!req.body.empty() && !ends_with(lowered(req.path), autodiscover_path) &&
        !ends_with(req.path, token_path) && !ends_with(req.path, device_code_path)) {
        boost::shared_ptr<unsigned char> buffer;
        unsigned int length = 0;
        if (eas::wbxml_to_xml(req.body, buffer, length) == 0) {
            xml.assign(reinterpret_cast<const char*>(buffer.get()), length);
        }
    }
    record(req, auth_user, auth_password, bearer, xml);

    if (options_.latency_ms > 0 && !pause(options_.latency_ms)) {
        res.status = 503;
        return;
    }

    if (ends_with(lowered(req.path), autodiscover_path)) {
        handle_autodiscover(req, res, has_credentials, auth_user, auth_password);
        return;
    }
    if (ends_with(req.path, token_path)) {
        handle_token(req, res);
        return;
    }
    if (ends_with(req.path, device_code_path)) {
        // The user opens the address on the host name the client used.
        const std::string scheme = options_.cert_file.empty() ? "http://" : "https://";
        const device_grant::answer a =
            devices_.authorize(options_, req.get_param_value("client_id"),
                               scheme + req.get_header_value("Host") + device_login_path);
        res.status = a.status;
        res.set_content(a.body, "application/json");
        return;
    }
    if (!ends_with(req.path, endpoint)) {
        res.status = 404;
        return;
    }
    if (!authorized(has_credentials, auth_user, auth_password, bearer, res)) {
        return;
    }
    if (!options_.session_cookie.empty()) {
        res.set_header("Set-Cookie", options_.session_cookie + "; Path=/");
    }
    if (command.empty() || req.get_param_value("User").empty() ||
        req.get_param_value("DeviceId").empty() || req.get_param_value("DeviceType") != "Android" ||
        req.get_header_value("MS-ASProtocolVersion") != "14.0" ||
        req.get_header_value("Content-Type") != wbxml_type) {
        res.status = 400;
        return;
    }

    pt::ptree request;
    if (!req.body.empty()) {
        if (xml.empty()) {
            res.status = 400;
            return;
        }
        try {
            std::istringstream in(xml);
            pt::read_xml(in, request);
        } catch (const pt::xml_parser_error&) {
            res.status = 400;
            return;
        }
    }

    fault f;
    const bool faulty =
        take_fault(command,
                   command == "ItemOperations" ? activesync_responder::fetched_ids(request)
                                               : std::vector<std::string>(),
                   f);
    if (faulty && stream_hostile_body(f, res)) {
        return;
    }
    if (faulty && f.what == fault::kind::more_available_without_changes) {
        static std::atomic<unsigned> pages{0};
        res.status = 200;
        res.set_content(
            hostile::more_available_without_changes(
                request.get<std::string>("Sync.Collections.Collection.CollectionId", std::string()),
                "endless-" + std::to_string(++pages)),
            wbxml_type);
        return;
    }
    if (faulty) {
        switch (f.what) {
        case fault::kind::http_status:
            res.status = f.status;
            return;
        case fault::kind::redirect:
            res.status = 451;
            for (const auto& location : f.locations) {
                res.set_header(f.lower_case_header ? "x-ms-location" : "X-MS-Location", location);
            }
            return;
        case fault::kind::empty_body:
            res.status = 200;
            return;
        case fault::kind::not_wbxml:
        case fault::kind::raw_body:
            res.status = 200;
            res.set_content(f.body, wbxml_type);
            return;
        default:
            break;
        }
    }

    status_override override;
    if (options_.hold_nested_folders && command == "FolderSync") {
        const std::string device = req.get_param_value("DeviceId");
        const std::string key = request.get<std::string>("FolderSync.SyncKey", std::string());
        std::lock_guard<std::mutex> lock(folders_mutex_);
        if (key == "0") {
            override.folder_filter = status_override::folders::top_level_only;
            nested_pending_.insert(device);
        } else if (nested_pending_.erase(device) > 0) {
            override.folder_filter = status_override::folders::nested_only;
        }
    }
    if (faulty && f.what == fault::kind::command_status) {
        override.command_status = f.status;
    } else if (faulty && f.what == fault::kind::sync_status) {
        override.sync_status = f.status;
    } else if (faulty && f.what == fault::kind::fetch_status) {
        override.fetch_status = f.status;
        override.fetch_server_id = f.server_id;
    }

    command_answer answer =
        responder_.answer(command, req.get_param_value("DeviceId"), request, override);
    res.status = answer.http_status;
    if (answer.http_status != 200) {
        return;
    }

    if (faulty && f.what == fault::kind::gzip) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(answer.wbxml), wbxml_type);
        return;
    }
    if (faulty && f.what == fault::kind::broken_gzip) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(std::string("\x1f\x8b\x08\x00garbage that does not inflate", 34),
                        wbxml_type);
        return;
    }
    if (faulty && (f.what == fault::kind::close_mid_body || f.what == fault::kind::stall)) {
        if (answer.wbxml.size() < 2) {
            answer.wbxml.assign("\x03\x01\x6A\x00", 4);
        }
        auto body = std::make_shared<std::string>(std::move(answer.wbxml));
        const bool close = f.what == fault::kind::close_mid_body;
        const int stall_ms = f.stall_ms;
        res.set_content_provider(body->size(), wbxml_type,
                                 [this, body, close, stall_ms](std::size_t offset, std::size_t,
                                                               httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         if (close) {
                                             // Half of the announced body, then the connection is
                                             // dropped.
                                             sink.write(body->data(), body->size() / 2);
                                             return false;
                                         }
                                         // The headers are out; nothing more comes for a while.
                                         if (!pause(stall_ms)) {
                                             return false;
                                         }
                                     }
                                     return sink.write(body->data() + offset,
                                                       body->size() - offset);
                                 });
        return;
    }
    if (faulty && f.what == fault::kind::drip) {
        auto body = std::make_shared<std::string>(std::move(answer.wbxml));
        const std::size_t step = static_cast<std::size_t>(f.bytes_per_second);
        res.set_content_provider(
            body->size(), wbxml_type,
            [this, body, step](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0 && !pause(1000)) {
                    return false;
                }
                const std::size_t n = std::min(step, body->size() - offset);
                return sink.write(body->data() + offset, n);
            });
        return;
    }
    if (!answer.wbxml.empty()) {
        res.body = std::move(answer.wbxml);
        res.set_header("Content-Type", wbxml_type);
    }
}

namespace {

// gzip of `size` zero bytes, made block by block; the result is about a thousandth of the size.
std::string gzip_of_zeros(std::size_t size) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    const std::string block(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    std::size_t left = size;
    int ret = Z_OK;
    do {
        const std::size_t n = std::min(left, block.size());
        left -= n;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        zs.avail_in = static_cast<uInt>(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer);
            zs.avail_out = sizeof buffer;
            ret = deflate(&zs, flush);
            out.append(buffer, sizeof buffer - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (left > 0);
    deflateEnd(&zs);
    if (ret != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

} // namespace

bool server::impl::stream_hostile_body(const fault& f, httplib::Response& res) {
    static const std::string zero_block(1 << 16, '\0');
    switch (f.what) {
    case fault::kind::zeros:
        res.status = 200;
        res.set_content_provider(
            f.size, wbxml_type,
            [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                (void)offset;
                if (stopping()) {
                    return false;
                }
                return sink.write(zero_block.data(), std::min(length, zero_block.size()));
            });
        return true;
    case fault::kind::endless_body:
        res.status = 200;
        res.set_chunked_content_provider(wbxml_type, [this](std::size_t, httplib::DataSink& sink) {
            return !stopping() && sink.write(zero_block.data(), zero_block.size());
        });
        return true;
    case fault::kind::gzip_bomb: {
        static std::mutex cache_mutex;
        static std::map<std::size_t, std::shared_ptr<const std::string>> cache;
        std::shared_ptr<const std::string> body;
        {
            std::lock_guard<std::mutex> lock(cache_mutex);
            auto& cached = cache[f.size];
            if (!cached) {
                cached = std::make_shared<const std::string>(gzip_of_zeros(f.size));
            }
            body = cached;
        }
        res.status = 200;
        res.set_header("Content-Encoding", "gzip");
        res.set_content(*body, wbxml_type);
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------

server::server(options opts) : impl_(new impl(std::move(opts))) {}

server::~server() = default;

int server::start() {
    return impl_->start();
}

void server::stop() {
    impl_->stop();
}

int server::port() const {
    return impl_->port_;
}

std::string server::base_url() const {
    const options& o = impl_->options_;
    const bool tls = !o.cert_file.empty() || !o.key_file.empty();
    std::string host = o.bind_address;
    if (host == "0.0.0.0" || host.empty()) {
        host = "127.0.0.1";
    } else if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port_);
}

std::string server::endpoint_url() const {
    return base_url() + endpoint;
}

const options& server::settings() const {
    return impl_->options_;
}

void server::inject(const std::string& command, const fault& f) {
    std::lock_guard<std::mutex> lock(impl_->faults_mutex_);
    impl_->faults_.emplace_back(command, f);
}

void server::clear_faults() {
    std::lock_guard<std::mutex> lock(impl_->faults_mutex_);
    impl_->faults_.clear();
}

std::vector<recorded_request> server::requests() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return impl_->records_;
}

std::size_t server::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return impl_->request_count_;
}

void server::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    impl_->records_.clear();
    impl_->request_count_ = 0;
}

std::size_t server::connection_count() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return impl_->connections_.size();
}

std::string server::add_message(const std::string& collection_id, const std::string& file_name,
                                const std::string& mime_text) {
    return impl_->store_.add_message(collection_id, file_name, mime_text);
}

std::size_t server::preload() {
    return impl_->store_.preload();
}

void server::reset_sync_state() {
    impl_->state_.clear();
}

void server::forget_device(const std::string& device_id) {
    impl_->state_.forget_device(device_id);
}

std::string server::oauth_authorize_url() const {
    return base_url() + authorize_path;
}

std::string server::oauth_token_url() const {
    return base_url() + token_path;
}

int server::access_tokens_issued() const {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    return impl_->access_tokens_issued_;
}

int server::token_refreshes() const {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    return impl_->token_refreshes_;
}

void server::expire_access_tokens() {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    impl_->access_tokens_.clear();
}

std::string server::oauth_device_authorization_url() const {
    return base_url() + device_code_path;
}

std::string server::oauth_device_verification_url() const {
    return base_url() + device_login_path;
}

bool server::approve_device_authorization(const std::string& user_code) {
    return impl_->devices_.approve(user_code);
}

bool server::deny_device_authorization(const std::string& user_code) {
    return impl_->devices_.deny(user_code);
}

std::vector<std::string> server::pending_user_codes() const {
    return impl_->devices_.pending_user_codes();
}

int server::device_polls() const {
    return impl_->devices_.polls();
}

int server::early_device_polls() const {
    return impl_->devices_.early_polls();
}

} // namespace localserver
