#include "localserver/server.hpp"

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

#include "device_grant.hpp"
#include "eas/codec.hpp"
#include "eas/tokens.hpp"
#include "localserver/activesync_responder.hpp"
#include "localserver/hostile_answers.hpp"
#include "localserver/mail_store.hpp"
#include "localserver/sync_state.hpp"
#include "provisioning_desk.hpp"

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

std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

using eas::xml_escaped;

const char autodiscover_path[] = "/autodiscover/autodiscover.xml";
const char autodiscover_json_path[] = "/autodiscover/autodiscover.json";
const char authorize_path[] = "/oauth2/v2.0/authorize";
const char token_path[] = "/oauth2/v2.0/token";
const char device_code_path[] = "/oauth2/v2.0/devicecode";
const char device_login_path[] = "/devicelogin";

// Who a request says it comes from.
struct caller {
    bool has_basic = false;
    std::string user;
    std::string password;
    std::string bearer;
};

caller caller_of(const httplib::Request& req) {
    caller who;
    const std::string authorization = req.get_header_value("Authorization");
    who.has_basic = basic_credentials(authorization, who.user, who.password);
    who.bearer = bearer_token(authorization);
    return who;
}

// The body of an ActiveSync request as XML; empty when there is none or it is not WBXML.
std::string request_xml(const httplib::Request& req) {
    std::string xml;
    if (!req.body.empty() && !ends_with(lowered(req.path), autodiscover_path) &&
        !ends_with(req.path, token_path) && !ends_with(req.path, device_code_path)) {
        boost::shared_ptr<unsigned char> buffer;
        unsigned int length = 0;
        if (eas::wbxml_to_xml(req.body, buffer, length) == 0) {
            xml.assign(reinterpret_cast<const char*>(buffer.get()), length);
        }
    }
    return xml;
}

// A command request the responder can answer: the query and headers a phone sends, and a body
// that is WBXML if there is one. Fills in `request` from the body.
// A protocol version the server speaks and offers.
bool spoken_version(const std::string& offered, const std::string& version) {
    static const char* const spoken[] = {"14.0", "14.1", "16.0", "16.1"};
    if (std::find_if(std::begin(spoken), std::end(spoken),
                     [&](const char* v) { return version == v; }) == std::end(spoken)) {
        return false;
    }
    if (offered.empty()) {
        return true;
    }
    std::istringstream list(offered);
    for (std::string v; std::getline(list, v, ',');) {
        v.erase(0, v.find_first_not_of(' '));
        v.erase(v.find_last_not_of(' ') + 1);
        if (v == version) {
            return true;
        }
    }
    return false;
}

bool well_formed(const httplib::Request& req, const std::string& xml, pt::ptree& request,
                 const std::string& offered_versions) {
    if (req.get_param_value("Cmd").empty() || req.get_param_value("User").empty() ||
        req.get_param_value("DeviceId").empty() || req.get_param_value("DeviceType") != "Android" ||
        !spoken_version(offered_versions, req.get_header_value("MS-ASProtocolVersion")) ||
        req.get_header_value("Content-Type") != wbxml_type) {
        return false;
    }
    if (req.body.empty()) {
        return true;
    }
    if (xml.empty()) {
        return false;
    }
    try {
        std::istringstream in(xml);
        pt::read_xml(in, request);
        return true;
    } catch (const pt::xml_parser_error&) {
        return false;
    }
}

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

namespace {

fault made(fault::kind what, int status = 0) {
    fault f;
    f.what = what;
    f.status = status;
    return f;
}

} // namespace

fault fault::http(int status) {
    return made(kind::http_status, status);
}

fault fault::redirect(const std::string& location) {
    return redirect_headers({location});
}

fault fault::redirect_lower_case(const std::string& location) {
    fault f = redirect(location);
    f.lower_case_header = true;
    return f;
}

fault fault::redirect_without_location() {
    return made(kind::redirect, 451);
}

fault fault::redirect_headers(const std::vector<std::string>& locations) {
    fault f = made(kind::redirect, 451);
    f.locations = locations;
    return f;
}

fault fault::empty_body() {
    return made(kind::empty_body);
}

fault fault::not_wbxml() {
    fault f = made(kind::not_wbxml);
    f.body = "<html><body>Service Unavailable</body></html>";
    return f;
}

fault fault::raw_body(const std::string& body) {
    fault f = made(kind::raw_body);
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
    return made(kind::gzip);
}

fault fault::broken_gzip() {
    return made(kind::broken_gzip);
}

fault fault::close_mid_body() {
    return made(kind::close_mid_body);
}

fault fault::stall(int milliseconds) {
    fault f = made(kind::stall);
    f.stall_ms = milliseconds;
    return f;
}

fault fault::command_status(int status) {
    return made(kind::command_status, status);
}

fault fault::sync_status(int status) {
    return made(kind::sync_status, status);
}

fault fault::fetch_status(int status, const std::string& server_id) {
    fault f = made(kind::fetch_status, status);
    f.server_id = server_id;
    return f;
}

fault fault::zeros(std::size_t bytes) {
    fault f = made(kind::zeros);
    f.size = bytes;
    return f;
}

fault fault::endless_body() {
    return made(kind::endless_body);
}

fault fault::gzip_bomb(std::size_t unpacked_bytes) {
    fault f = made(kind::gzip_bomb);
    f.size = unpacked_bytes;
    return f;
}

fault fault::drip(int bytes_per_second) {
    fault f = made(kind::drip);
    f.bytes_per_second = std::max(1, bytes_per_second);
    return f;
}

fault fault::more_available_without_changes() {
    return made(kind::more_available_without_changes);
}

// ---------------------------------------------------------------------------------------------

class server::impl {
public:
    explicit impl(options opts)
        : options_(std::move(opts)), store_(options_.mail_directory), state_(options_.state_file),
          responder_(store_, state_, options_.echo_sync_key_at_end, options_.ignore_mime_support),
          desk_(options_.provisioning), raw_token_answer_(options_.raw_token_answer) {}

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
    void record(const httplib::Request& req, const caller& who, const std::string& xml);
    // False after filling in the 401 answer.
    bool authorized(const caller& who, httplib::Response& res);
    // Requests to the anchor host carry the anchor mailbox cookie.
    bool anchored(const httplib::Request& req) const;
    // 200 with an ActiveSync XML document as WBXML.
    void send_document(const std::string& xml, httplib::Response& res);
    // The answer to a command without the device's current policy key.
    void refuse_unprovisioned(const std::string& command, const std::string& device,
                              const pt::ptree& request, httplib::Response& res);
    // An authorised request to the ActiveSync endpoint.
    void answer_command(const httplib::Request& req, const std::string& xml,
                        httplib::Response& res);
    status_override folder_filter(const std::string& command, const std::string& device,
                                  const pt::ptree& request);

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
    std::size_t request_count_ = 0;
    std::set<std::pair<std::string, int>> connections_;

    // The built-in authorization server.
    struct pending_code {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
    };
    void handle_autodiscover_json(const httplib::Request& req, httplib::Response& res);
    // Answers as Microsoft's identity platform does for options_.oauth_refusal.
    void refuse_as_configured(httplib::Response& res);
    void configured_refusal(std::string& error, std::string& description,
                            std::string& number) const;
    void handle_autodiscover(const httplib::Request& req, httplib::Response& res,
                             const caller& who);
    void handle_authorize(const httplib::Request& req, httplib::Response& res);
    void handle_token(const httplib::Request& req, httplib::Response& res);
    void handle_device_authorization(const httplib::Request& req, httplib::Response& res);
    bool valid_access_token(const std::string& token);
    std::string issue_tokens(std::string& refresh_token);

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
    // Devices that have had their top-level folders and not yet the nested ones.
    std::mutex folders_mutex_;
    std::set<std::string> nested_pending_;
};

void server::impl::handle_autodiscover(const httplib::Request& req, httplib::Response& res,
                                       const caller& who) {
    const bool known_user =
        who.user == options_.user || options_.autodiscover_address_redirects.count(who.user) > 0;
    if (!who.has_basic || !known_user || who.password != options_.password ||
        options_.refuse_basic) {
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
    if (!options_.autodiscover_xml_answer.empty()) {
        res.status = 200;
        res.set_content(options_.autodiscover_xml_answer, "text/xml; charset=utf-8");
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

void server::impl::handle_autodiscover_json(const httplib::Request& req, httplib::Response& res) {
    if (!options_.autodiscover_json_redirect.empty()) {
        res.status = 302;
        res.set_header("Location", options_.autodiscover_json_redirect);
    } else if (!options_.autodiscover_json_answer.empty()) {
        res.status = 200;
        res.set_content(options_.autodiscover_json_answer, "application/json");
    } else if (options_.autodiscover_json) {
        const std::string url = options_.autodiscover_url.empty()
                                    ? (options_.cert_file.empty() ? "http://" : "https://") +
                                          req.get_header_value("Host") + endpoint
                                    : options_.autodiscover_url;
        res.status = 200;
        res.set_content("{\"Protocol\":\"ActiveSync\",\"Url\":\"" + url + "\"}",
                        "application/json");
    } else {
        res.status = 404;
    }
}

// Microsoft's identity platform's refusal for options_.oauth_refusal: the OAuth error code, the
// description (starting with the AADSTS number) and the number alone (empty for access_denied).
void server::impl::configured_refusal(std::string& error, std::string& description,
                                      std::string& number) const {
    struct known {
        const char* code;
        const char* error;
        const char* description;
    };
    static const known answers[] = {
        {"AADSTS65001", "invalid_grant",
         "The user or administrator has not consented to use the application."},
        {"AADSTS90094", "invalid_grant", "The grant requires admin permission."},
        {"AADSTS90095", "invalid_grant",
         "Admin consent is required for the permissions requested by this application. An admin "
         "consent request may be sent to the admin."},
        {"AADSTS70011", "invalid_scope",
         "The provided request must include a 'scope' input parameter. The provided value for "
         "the input parameter 'scope' is not valid."},
        {"AADSTS70002", "invalid_client",
         "The provided client is not supported for this feature. The client application must be "
         "marked as 'mobile.'"},
        {"AADSTS7000218", "invalid_client",
         "The request body must contain the following parameter: 'client_assertion' or "
         "'client_secret'."},
    };
    const std::string& refusal = options_.oauth_refusal;
    error = "invalid_request";
    description.clear();
    number.clear();
    if (refusal == "access_denied") {
        error = refusal;
        description = "The user has declined to authorize the application.";
        return;
    }
    for (const known& k : answers) {
        if (refusal == k.code) {
            error = k.error;
            description = std::string(k.code) + ": " + k.description + "\r\nTrace ID: 0";
            number = k.code + 6;
            return;
        }
    }
}

void server::impl::refuse_as_configured(httplib::Response& res) {
    std::string error, description, number;
    configured_refusal(error, description, number);
    std::string escaped;
    for (const char c : description) {
        if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '"' || c == '\\')
            escaped += std::string("\\") + c;
        else
            escaped += c;
    }
    res.status = 400;
    res.set_content("{\"error\":\"" + error + "\",\"error_description\":\"" + escaped + "\"" +
                        (number.empty() ? std::string()
                                        : ",\"error_codes\":[" + number +
                                              "],\"timestamp\":\"2026-03-01 00:00:00Z\"") +
                        "}",
                    "application/json");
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
    if (!options_.oauth_refusal.empty()) {
        // Refused at the sign-in page: the browser comes back with the error.
        std::string error, description, number;
        configured_refusal(error, description, number);
        std::string location = redirect_uri;
        location += redirect_uri.find('?') == std::string::npos ? "?" : "&";
        location += "error=" + error +
                    "&error_description=" + eas::oauth_token_source::form_escaped(description);
        if (req.has_param("state")) {
            location +=
                "&state=" + eas::oauth_token_source::form_escaped(req.get_param_value("state"));
        }
        res.status = 302;
        res.set_header("Location", location);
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
        location += "&state=" + eas::oauth_token_source::form_escaped(req.get_param_value("state"));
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

void server::impl::handle_device_authorization(const httplib::Request& req,
                                               httplib::Response& res) {
    if (!options_.oauth_refusal.empty()) {
        refuse_as_configured(res);
        return;
    }
    // The user opens the address on the host name the client used.
    const std::string scheme = options_.cert_file.empty() ? "http://" : "https://";
    const device_grant::answer a =
        devices_.authorize(options_, req.get_param_value("client_id"),
                           scheme + req.get_header_value("Host") + device_login_path);
    res.status = a.status;
    res.set_content(a.body, "application/json");
}

void server::impl::handle_token(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&res](const char* error) {
        res.status = 400;
        res.set_content(std::string("{\"error\":\"") + error + "\"}", "application/json");
    };
    const std::string grant = req.get_param_value("grant_type");
    if (!options_.oauth_refusal.empty()) {
        refuse_as_configured(res);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(oauth_mutex_);
        if (!raw_token_answer_.empty() &&
            (grant == "authorization_code" || grant == "refresh_token")) {
            res.status = 200;
            res.set_content(raw_token_answer_, "application/json");
            return;
        }
    }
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
        record(req, caller(), std::string());
        if (ends_with(req.path, authorize_path)) {
            handle_authorize(req, res);
        } else if (ends_with(req.path, device_login_path)) {
            const device_grant::answer a =
                devices_.verification_page(req.get_param_value("user_code"));
            res.status = a.status;
            res.set_content(a.body, "text/plain; charset=utf-8");
        } else if (lowered(req.path).find(autodiscover_json_path) != std::string::npos) {
            handle_autodiscover_json(req, res);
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
        const caller who = caller_of(req);
        record(req, who, std::string());
        if (!ends_with(req.path, endpoint)) {
            res.status = 404;
            return;
        }
        if (!authorized(who, res)) {
            return;
        }
        if (!anchored(req)) {
            res.status = 400;
            return;
        }
        res.status = 200;
        res.set_header("MS-Server-ActiveSync", "14.1");
        if (!options_.protocol_versions.empty()) {
            res.set_header("MS-ASProtocolVersions", options_.protocol_versions);
        }
        res.set_header("MS-ASProtocolCommands",
                       "Sync,FolderSync,GetItemEstimate,ItemOperations,Ping,Provision,Settings");
        res.set_header("Allow", "OPTIONS,POST");
    });
    const auto refuse = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
    http_->Put(".*", refuse).Delete(".*", refuse).Patch(".*", refuse);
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
        if (!f.server_id.empty() &&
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

void server::impl::record(const httplib::Request& req, const caller& who, const std::string& xml) {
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
        r.auth_user = who.user;
        r.auth_password = who.password;
        r.auth_bearer = who.bearer;
        r.command = req.get_param_value("Cmd");
        r.wbxml = req.body;
        r.xml = xml;
        r.remote_addr = req.remote_addr;
        r.remote_port = req.remote_port;
        records_.push_back(std::move(r));
    }
}

bool server::impl::authorized(const caller& who, httplib::Response& res) {
    if (!who.bearer.empty() && options_.accept_bearer && valid_access_token(who.bearer)) {
        return true;
    }
    if (who.has_basic && !options_.refuse_basic && who.user == options_.user &&
        who.password == options_.password) {
        return true;
    }
    res.status = 401;
    if (options_.refuse_basic || options_.accept_bearer) {
        res.set_header("WWW-Authenticate",
                       who.bearer.empty() ? "Bearer realm=\"ActiveSync\""
                                          : "Bearer realm=\"ActiveSync\", error=\"invalid_token\"");
    }
    if (!options_.refuse_basic) {
        res.set_header("WWW-Authenticate", "Basic realm=\"ActiveSync\"");
    }
    return false;
}

void server::impl::handle(const httplib::Request& req, httplib::Response& res) {
    const caller who = caller_of(req);
    const std::string xml = request_xml(req);
    record(req, who, xml);

    if (options_.latency_ms > 0 && !pause(options_.latency_ms)) {
        res.status = 503;
    } else if (ends_with(lowered(req.path), autodiscover_path)) {
        handle_autodiscover(req, res, who);
    } else if (ends_with(req.path, token_path)) {
        handle_token(req, res);
    } else if (ends_with(req.path, device_code_path)) {
        handle_device_authorization(req, res);
    } else if (!ends_with(req.path, endpoint)) {
        res.status = 404;
    } else if (authorized(who, res)) {
        answer_command(req, xml, res);
    }
}

void server::impl::answer_command(const httplib::Request& req, const std::string& xml,
                                  httplib::Response& res) {
    if (!options_.session_cookie.empty()) {
        res.set_header("Set-Cookie", options_.session_cookie + "; Path=/");
    }
    pt::ptree request;
    if (!well_formed(req, xml, request, options_.protocol_versions)) {
        res.status = 400;
        return;
    }
    const std::string command = req.get_param_value("Cmd");
    const std::string device = req.get_param_value("DeviceId");
    if (!anchored(req)) {
        res.status = 400;
        return;
    }
    if (command == "Provision" || command == "Settings") {
        send_document(
            command == "Provision"
                ? desk_.provision(device, req.get_header_value("MS-ASProtocolVersion"), request)
                : desk_.settings(request),
            res);
        return;
    }
    if (!desk_.admits(device, req.get_header_value("X-MS-PolicyKey"))) {
        refuse_unprovisioned(command, device, request, res);
        return;
    }

    fault f;
    const bool faulty =
        take_fault(command,
                   command == "ItemOperations" ? activesync_responder::fetched_ids(request)
                                               : std::vector<std::string>(),
                   f);
    const fault_effect effect = faulty ? effect_of(f.what) : fault_effect();
    if (effect.instead) {
        effect.instead(*this, f, request, res);
        return;
    }

    status_override override = folder_filter(command, device, request);
    if (effect.shape) {
        effect.shape(f, override);
    }
    command_answer answer = responder_.answer(command, device, request, override);
    res.status = answer.http_status;
    if (answer.http_status != 200) {
        return;
    }
    if (effect.deliver) {
        effect.deliver(*this, f, std::move(answer.wbxml), res);
    } else if (!answer.wbxml.empty()) {
        res.body = std::move(answer.wbxml);
        res.set_header("Content-Type", wbxml_type);
    }
}

bool server::impl::anchored(const httplib::Request& req) const {
    if (options_.anchor_cookie_host.empty()) {
        return true;
    }
    std::string host = lowered(req.get_header_value("Host"));
    host = host.substr(0, host.find(':'));
    if (host != lowered(options_.anchor_cookie_host)) {
        return true;
    }
    std::istringstream cookies(req.get_header_value("Cookie"));
    for (std::string cookie; std::getline(cookies, cookie, ';');) {
        cookie.erase(0, cookie.find_first_not_of(' '));
        if (cookie == "DefaultAnchorMailbox=" + options_.user) {
            return true;
        }
    }
    return false;
}

void server::impl::send_document(const std::string& xml, httplib::Response& res) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    if (eas::xml_to_wbxml(xml, wbxml, length, true) != 0) {
        // A raw policy answer that cannot be encoded goes out as it is.
        res.status = 200;
        res.set_content(xml, wbxml_type);
        return;
    }
    res.status = 200;
    res.body.assign(reinterpret_cast<const char*>(wbxml.get()), length);
    res.set_header("Content-Type", wbxml_type);
}

void server::impl::refuse_unprovisioned(const std::string& command, const std::string& device,
                                        const pt::ptree& request, httplib::Response& res) {
    if (options_.provisioning.refusal == 449) {
        res.status = 449;
        return;
    }
    status_override override;
    override.command_status = options_.provisioning.refusal;
    command_answer answer = responder_.answer(command, device, request, override);
    res.status = answer.http_status;
    if (answer.http_status == 200 && !answer.wbxml.empty()) {
        res.body = std::move(answer.wbxml);
        res.set_header("Content-Type", wbxml_type);
    }
}

// With hold_nested_folders, a device's first FolderSync reports the top-level folders only and
// its next one the nested ones.
status_override server::impl::folder_filter(const std::string& command, const std::string& device,
                                            const pt::ptree& request) {
    status_override override;
    if (!options_.hold_nested_folders || command != "FolderSync") {
        return override;
    }
    const std::string key = request.get<std::string>("FolderSync.SyncKey", std::string());
    std::lock_guard<std::mutex> lock(folders_mutex_);
    if (key == "0") {
        override.folder_filter = status_override::folders::top_level_only;
        nested_pending_.insert(device);
    } else if (nested_pending_.erase(device) > 0) {
        override.folder_filter = status_override::folders::nested_only;
    }
    return override;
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

// One gzip bomb per size, made once: building a large one takes a while.
std::shared_ptr<const std::string> cached_gzip_of_zeros(std::size_t size) {
    static std::mutex cache_mutex;
    static std::map<std::size_t, std::shared_ptr<const std::string>> cache;
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto& cached = cache[size];
    if (!cached) {
        cached = std::make_shared<const std::string>(gzip_of_zeros(size));
    }
    return cached;
}

const std::string& zero_block() {
    static const std::string block(1 << 16, '\0');
    return block;
}

// The answer with something on each side of its middle.
std::string at_least_two_bytes(std::string wbxml) {
    if (wbxml.size() < 2) {
        wbxml.assign("\x03\x01\x6A\x00", 4);
    }
    return wbxml;
}

} // namespace

// What each kind of scripted fault does, one entry per kind. A fault answers in place of the
// server (the real answer is never built), changes what the server answers, or changes how the
// real answer travels.
server::impl::fault_effect server::impl::effect_of(fault::kind what) {
    using kind = fault::kind;
    auto instead = [](decltype(fault_effect::instead) fn) {
        return fault_effect{fn, nullptr, nullptr};
    };
    auto shape = [](decltype(fault_effect::shape) fn) {
        return fault_effect{nullptr, fn, nullptr};
    };
    auto deliver = [](decltype(fault_effect::deliver) fn) {
        return fault_effect{nullptr, nullptr, fn};
    };
    static const std::map<kind, fault_effect> effects = {
        {kind::http_status, instead([](impl&, const fault& f, const pt::ptree&,
                                       httplib::Response& res) { res.status = f.status; })},
        {kind::redirect,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = f.status;
             for (const auto& location : f.locations) {
                 res.set_header(f.lower_case_header ? "x-ms-location" : "X-MS-Location", location);
             }
         })},
        {kind::empty_body, instead([](impl&, const fault&, const pt::ptree&,
                                      httplib::Response& res) { res.status = 200; })},
        {kind::not_wbxml,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_content(f.body, wbxml_type);
         })},
        {kind::raw_body,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_content(f.body, wbxml_type);
         })},
        {kind::zeros,
         instead([](impl& self, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_content_provider(
                 f.size, wbxml_type,
                 [&self](std::size_t, std::size_t length, httplib::DataSink& sink) {
                     return !self.stopping() &&
                            sink.write(zero_block().data(), std::min(length, zero_block().size()));
                 });
         })},
        {kind::endless_body,
         instead([](impl& self, const fault&, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_chunked_content_provider(wbxml_type, [&self](std::size_t,
                                                                  httplib::DataSink& sink) {
                 return !self.stopping() && sink.write(zero_block().data(), zero_block().size());
             });
         })},
        {kind::gzip_bomb,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_header("Content-Encoding", "gzip");
             res.set_content(*cached_gzip_of_zeros(f.size), wbxml_type);
         })},
        {kind::more_available_without_changes,
         instead([](impl&, const fault&, const pt::ptree& request, httplib::Response& res) {
             static std::atomic<unsigned> pages{0};
             res.status = 200;
             res.set_content(hostile::more_available_without_changes(
                                 request.get<std::string>(
                                     "Sync.Collections.Collection.CollectionId", std::string()),
                                 "endless-" + std::to_string(++pages)),
                             wbxml_type);
         })},
        {kind::command_status, shape([](const fault& f, status_override& override) {
             override.command_status = f.status;
         })},
        {kind::sync_status,
         shape([](const fault& f, status_override& override) { override.sync_status = f.status; })},
        {kind::fetch_status, shape([](const fault& f, status_override& override) {
             override.fetch_status = f.status;
             override.fetch_server_id = f.server_id;
         })},
        {kind::gzip, deliver([](impl&, const fault&, std::string wbxml, httplib::Response& res) {
             res.set_header("Content-Encoding", "gzip");
             res.set_content(gzip(wbxml), wbxml_type);
         })},
        {kind::broken_gzip, deliver([](impl&, const fault&, std::string, httplib::Response& res) {
             res.set_header("Content-Encoding", "gzip");
             res.set_content(std::string("\x1f\x8b\x08\x00garbage that does not inflate", 34),
                             wbxml_type);
         })},
        {kind::close_mid_body,
         deliver([](impl&, const fault&, std::string wbxml, httplib::Response& res) {
             // Half of the announced body, then the connection is dropped.
             auto body = std::make_shared<std::string>(at_least_two_bytes(std::move(wbxml)));
             res.set_content_provider(body->size(), wbxml_type,
                                      [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          sink.write(body->data(), body->size() / 2);
                                          return false;
                                      });
         })},
        {kind::stall,
         deliver([](impl& self, const fault& f, std::string wbxml, httplib::Response& res) {
             // The headers go out, then nothing more comes for a while.
             auto body = std::make_shared<std::string>(at_least_two_bytes(std::move(wbxml)));
             const int stall_ms = f.stall_ms;
             res.set_content_provider(
                 body->size(), wbxml_type,
                 [&self, body, stall_ms](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                     return (offset > 0 || self.pause(stall_ms)) &&
                            sink.write(body->data() + offset, body->size() - offset);
                 });
         })},
        {kind::drip,
         deliver([](impl& self, const fault& f, std::string wbxml, httplib::Response& res) {
             auto body = std::make_shared<std::string>(std::move(wbxml));
             const std::size_t step = static_cast<std::size_t>(f.bytes_per_second);
             res.set_content_provider(
                 body->size(), wbxml_type,
                 [&self, body, step](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                     return (offset == 0 || self.pause(1000)) &&
                            sink.write(body->data() + offset,
                                       std::min(step, body->size() - offset));
                 });
         })},
    };
    const auto it = effects.find(what);
    return it == effects.end() ? fault_effect() : it->second;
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

void server::set_raw_token_answer(const std::string& body) {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    impl_->raw_token_answer_ = body;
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

namespace localserver {

std::string server::policy_key(const std::string& device_id) const {
    return impl_->desk_.key_of(device_id);
}

int server::provisions() const {
    return impl_->desk_.acknowledgments();
}

void server::change_policy() {
    impl_->desk_.change_policy();
}

reported_device server::device_information() const {
    return impl_->desk_.device_information();
}

} // namespace localserver
