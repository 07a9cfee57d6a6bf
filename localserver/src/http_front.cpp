// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP front of the local server: starting and stopping, routing each request to its
// handler, and the record of the requests that arrived.

#include "server_impl.hpp"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>

#include "eas/codec.hpp"
#include "encodings.hpp"

namespace localserver {

namespace {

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
    // Linux lists the open descriptors of the process here. Without that listing nothing is shut
    // down, and idle connections end by their timeout instead.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    // The directory stream has a descriptor of its own in the listing, which the loop has to pass
    // over.
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Entries that are not entirely a number, such as "." and "..", are no descriptors.
        if (end == entry->d_name || *end != '\0' || fd == own) {
            continue;
        }
        struct stat st {};
        // Other threads go on opening and closing descriptors during the scan, so a number from
        // the listing may be gone by now; fstat() then fails and the entry is skipped.
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        // A listening socket has the same local port but no peer, so getpeername() fails and
        // leaves it out. Connections this process opened to other servers have a different local
        // port and are left alone.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) ==
                0 &&
            port_of(local) == port &&
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) ==
                0) {
            // The descriptor is shut down but not closed: it still belongs to the library, and
            // closing it here would let its number be reused while a worker thread holds it.
            shutdown(static_cast<int>(fd), SHUT_RDWR);
        }
    }
    closedir(dir);
}

// The body of an ActiveSync request as XML; empty when there is none or it is not WBXML.
std::string request_xml(const httplib::Request& req) {
    std::string xml;
    // The autodiscover, token and device code requests are posted to the same server but are not
    // decoded as WBXML, so they are recorded with an empty xml.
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

// The top-level Status of a small WBXML answer, 0 when it has none. Answers that carry mail are
// not decoded: they hold no top-level Status.
int top_level_status(const httplib::Response& res) {
    // Bodies above 65536 bytes, and those with a Content-Encoding, are reported as 0 without a
    // look inside.
    const std::size_t small = 64 * 1024;
    if (res.body.empty() || res.body.size() > small || res.has_header("Content-Encoding") ||
        res.get_header_value("Content-Type") != wbxml_type) {
        return 0;
    }
    boost::shared_ptr<unsigned char> buffer;
    unsigned int length = 0;
    if (eas::wbxml_to_xml(res.body, buffer, length) != 0) {
        return 0;
    }
    try {
        pt::ptree document;
        std::istringstream in(std::string(reinterpret_cast<const char*>(buffer.get()), length));
        pt::read_xml(in, document);
        // The property tree lists comments before the root as siblings of it, so the first entry
        // that is not a comment is the root element. A Status that is missing or not a number
        // gives the default 0, as does XML that cannot be parsed.
        for (const auto& root : document) {
            if (root.first != "<xmlcomment>") {
                return root.second.get<int>("Status", 0);
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}

} // namespace

// Does nothing but return the port when the server already runs. Otherwise the order matters:
// handlers and limits are set before the port is bound, and the URL and flags are ready before the
// listener thread can accept a request. Throws when the certificate or the port cannot be used.
int server::impl::start() {
    if (started_) {
        return port_;
    }
    // One of the two files is enough to ask for TLS, so a lone certificate or key does not quietly
    // end in plain HTTP.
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
    // The library keeps a worker thread on a connection for as long as it stays open, so idle
    // keep-alive clients use up threads too. A setting of 1 still gives four.
    const int threads = std::max(4, options_.threads);
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The library closes a connection after this many requests; the high count leaves the closing
    // to the timeout or the client.
    http_->set_keep_alive_max_count(1000000);
    http_->set_keep_alive_timeout(std::max(1, options_.keep_alive_timeout_s));
    http_->set_tcp_nodelay(true);
    http_->Post(".*",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // The request is recorded before it is answered, so it can be seen while the answer is still
    // being made. GET requests are recorded with an empty caller.
    http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        const std::size_t serial = record(req, caller(), std::string());
        answer_get(req, res);
        finish_record(serial, res);
    });
    http_->Options(".*", [this](const httplib::Request& req, httplib::Response& res) {
        const caller who = caller_of(req);
        const std::size_t serial = record(req, who, std::string());
        answer_options(req, who, res);
        finish_record(serial, res);
    });
    // These methods are refused without a call to record(), so they do not appear in the request
    // count either.
    const auto refuse = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
    http_->Put(".*", refuse).Delete(".*", refuse).Patch(".*", refuse);
    // Port 0 lets the system choose a free port. Both branches report failure as a value that is
    // not positive, which the check below relies on.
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
    // The wildcard address is for listening, not for connecting, so the URL names the loopback
    // address instead.
    own_endpoint_url =
        std::string(tls ? "https://" : "http://") +
        (options_.bind_address == "0.0.0.0" ? std::string("127.0.0.1") : options_.bind_address) +
        ":" + std::to_string(port_) + endpoint;
    {
        // An earlier stop() leaves stopping_ set; it is cleared before the new listener can take a
        // request.
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = false;
    }
    // Set again when the accept loop returns, so that the wait below also ends if listening fails
    // at once.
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

// Waiting handlers are woken first, then the accept loop is told to end, then idle connections are
// cut. Only after the join may http_ be destroyed, because the listener thread uses it until then.
// A stopped server can be started again.
void server::impl::stop() {
    if (!started_) {
        return;
    }
    {
        // The flag changes under the mutex so that a thread about to wait on stop_cv_ cannot test
        // it just before the change and then miss the notification.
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

// The first match decides. Both autodiscover checks compare the lowered path, while the authorize
// and device login paths must match in case. The plain autodiscover path redirects if a target is
// configured and is otherwise 404; other paths get 405.
void server::impl::answer_get(const httplib::Request& req, httplib::Response& res) {
    if (ends_with(req.path, authorize_path)) {
        handle_authorize(req, res);
    } else if (ends_with(req.path, device_login_path)) {
        const device_grant::answer a = devices_.verification_page(req.get_param_value("user_code"));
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
}

void server::impl::answer_options(const httplib::Request& req, const caller& who,
                                  httplib::Response& res) {
    if (!ends_with(req.path, endpoint)) {
        res.status = 404;
        return;
    }
    // The refusal is left to authorized(), which is given the answer for that purpose.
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
}

// The request count, the serial and the connection are kept even when recording is off; only the
// copy of the request depends on the option. The serial returned is what finish_record() needs to
// find the entry again.
std::size_t server::impl::record(const httplib::Request& req, const caller& who,
                                 const std::string& xml) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(records_mutex_);
    ++request_count_;
    const std::size_t serial = next_serial_++;
    // Requests that share a keep-alive connection have the same address and port, so the pair
    // identifies the connection.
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
        r.received = now;
        records_.push_back(std::move(r));
    }
    return serial;
}

void server::impl::finish_record(std::size_t serial, const httplib::Response& res) {
    if (!options_.record_requests) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // An answer sent through a content provider has an empty body; its size is then the announced
    // content length.
    const std::size_t bytes = res.body.empty() ? res.content_length_ : res.body.size();
    // Decoding happens before the lock is taken, so other requests need not wait for it.
    const int status = top_level_status(res);
    std::lock_guard<std::mutex> lock(records_mutex_);
    // Serials go on counting when records are dropped, and first_serial_ belongs to records_[0]:
    // with first_serial_ 10, serial 12 is at index 2. The first test also keeps the unsigned
    // subtraction from wrapping around.
    if (serial < first_serial_ || serial - first_serial_ >= records_.size()) {
        return; // cleared meanwhile
    }
    recorded_request& r = records_[serial - first_serial_];
    r.answered = now;
    r.http_status = res.status;
    r.answer_bytes = bytes;
    r.command_status = status;
}

// Serves all POST requests. The body is decoded once, for both the record and answer_command().
// Whichever branch answers, finish_record() runs at the end with the status that was set.
void server::impl::handle(const httplib::Request& req, httplib::Response& res) {
    const caller who = caller_of(req);
    const std::string xml = request_xml(req);
    const std::size_t serial = record(req, who, xml);

    // The configured delay applies before any routing. When pause() returns false the request is
    // answered with 503 and no handler runs.
    if (options_.latency_ms > 0 && !pause(options_.latency_ms)) {
        res.status = 503;
    } else if (ends_with(lowered(req.path), autodiscover_path)) {
        handle_autodiscover(req, res, who);
    } else if (ends_with(req.path, token_path)) {
        handle_token(req, res);
    } else if (ends_with(req.path, device_code_path)) {
        handle_device_authorization(req, res);
    } else if (!ends_with(req.path, endpoint)) {
        // Of the branches here, only the ActiveSync endpoint below is guarded by authorized();
        // autodiscover is handed the caller, and the token and device code handlers get just the
        // request.
        res.status = 404;
    } else if (authorized(who, res)) {
        answer_command(req, xml, res);
    }
    finish_record(serial, res);
}

} // namespace localserver
