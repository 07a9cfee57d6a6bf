// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_CONNECTION_HPP
#define EAS_CONNECTION_HPP

#include "eas/errors.hpp"
#include "eas/itemoperations.hpp"
#include "eas/provisioning.hpp"

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace eas {

struct network_options;
class credential_source;
class basic_credentials;
class token_source;
class cookie_jar;
class request_gate;
namespace detail {
struct fetch_stream;
}

/// One ActiveSync client for one account, owning one reused HTTP transfer handle.
/// Used by one thread at a time; cancel() may be called from any thread.
class connection {
public:
    /// Default for set_max_answer_size(): well above any mail service's message size limit.
    static const std::size_t default_max_answer_size = std::size_t(1) << 30;

    /// server is the base URL (scheme and host, no trailing slash), or the endpoint's whole URL
    /// ending in "/Microsoft-Server-ActiveSync" (as Autodiscover names it). No network activity.
    /// Throws connection_error when the transfer handle cannot be created.
    connection(const std::string& server, const std::string& user, const std::string& password,
               const std::string& device_id);
    /// As above, with the account's shared credential source (a password or OAuth tokens)
    /// instead of a password of its own; see set_credentials().
    connection(const std::string& server, const std::string& user,
               std::shared_ptr<credential_source> credentials, const std::string& device_id);
    /// Releases the transfer handle and the connection's share of the credentials.
    ~connection();

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    /// One command exchange: request_xml goes out as WBXML, the answer comes back as XML in
    /// response_xml. Only a Sync answer may be empty (the server has no changes); it leaves
    /// response_xml as it was. Failures are thrown; response_xml changes only on success.
    ///
    /// When the server asks for a pause (see set_request_gate) the request goes again once the
    /// pause is over. A Sync answered with top-level Status 13 or 16 goes again as it was, at
    /// most three times, after pauses of 250 ms, 500 ms and 1 s (with jitter), and the gate lets
    /// one request at a time through from then on; after the third the answer is returned. A
    /// top-level Status 177 of any command throws device_limit_text (kind provisioning).
    void execute(const std::string& command, const std::string& request_xml,
                 std::string& response_xml);

    /// execute() with the answer read into the tree that its XML text would give (see
    /// decode_answer), without making the text. An empty Sync answer leaves the tree empty.
    void execute(const std::string& command, const std::string& request_xml,
                 boost::property_tree::ptree& answer);

    /// Typed exchange: builds a new Response from the answer's tree when it can be built from
    /// one, otherwise from the answer text. On any exception the pointer keeps what it held.
    template <typename Request, typename Response>
    void send(const Request& request, boost::shared_ptr<Response>& response) {
        if constexpr (std::is_constructible<Response, boost::property_tree::ptree&>::value) {
            boost::property_tree::ptree tree;
            execute(request.command(), request.xml(), tree);
            response.reset(new Response(tree));
        } else {
            std::string text;
            execute(request.command(), request.xml(), text);
            response.reset(new Response(text));
        }
    }

    /// An ItemOperations Fetch of one item's whole MIME text (itemoperations::fetch_request)
    /// whose text goes to `receiver` in pieces as the answer's body arrives, never held whole:
    /// memory stays small whatever the item's size. The exchange is execute()'s, with its
    /// pauses, provisioning, token refresh, moves, size limit, cancel and stall timeout. Only a
    /// 200 answer without X-MS-ASThrottle hands pieces over; should such an answer still be
    /// followed by another try of the request, the receiver is told to restart first. An answer
    /// that is not WBXML or cannot be read throws as execute() does (see last_decode_error());
    /// the receiver may have had pieces of it. Returns the Fetch's status and the text's length.
    itemoperations::streamed_fetch fetch_streamed(const std::string& collection_id,
                                                  const std::string& server_id,
                                                  itemoperations::text_receiver& receiver);

    /// Why the answer of the last exchange could not be decoded: a decode_error code (see
    /// codec.hpp), or 0 when the last exchange did not fail that way. Lets a caller tell an
    /// answer whose content is unreadable (such as one item's bytes) from a failed transfer.
    int last_decode_error() const { return last_decode_error_; }

    /// Abandons the running exchange with request_canceled, within a moment, from any thread.
    /// A cancel that arrives while no exchange runs ends the next one before it sends anything;
    /// either way the cancel is used up by the exchange it ends.
    void cancel();

    /// Seconds without a received byte after which a transfer fails (default 120).
    void set_stall_timeout(long seconds);

    /// Largest answer accepted, in bytes: applies to the body as it arrives, to the body once a
    /// content encoding is undone, and to the decoded XML text. A larger answer fails the
    /// exchange as soon as it passes the limit, so memory never grows beyond it.
    void set_max_answer_size(std::size_t bytes);
    std::size_t max_answer_size() const { return max_answer_size_; }

    /// How servers are reached: host mapping, extra trust anchors, time limits, cookies.
    void set_network(const network_options& options);

    /// Where the connection gets what it signs in with: a basic_credentials source (HTTP Basic
    /// with the user name) or a token_source (see set_token_source). The source is shared, not
    /// copied: every connection of an account may hold the same one. A null source means an
    /// empty password.
    void set_credentials(std::shared_ptr<credential_source> credentials);

    /// Sends a Bearer token from `tokens` instead of the password. After a 401 the exchange is
    /// repeated once with a refreshed token. A null source goes back to the password.
    void set_token_source(std::shared_ptr<token_source> tokens);

    /// Asked, with the host name, before the exchanges follow the server's X-MS-Location to a
    /// host outside the configured server's registrable domain (and, for Microsoft's hosts,
    /// outside Microsoft's ActiveSync hosts); true follows it. Unset: such a move is never
    /// followed, and a 451 that asks for one fails with kind credentials_withheld.
    void set_redirect_consent(std::function<bool(const std::string& host)> ask);

    /// The endpoint the server moved the exchanges to with X-MS-Location (empty: none), to be
    /// kept for later runs.
    std::string redirected_endpoint() const { return redirect_location_; }

    /// Asks the server which protocol versions it offers (HTTP OPTIONS on the endpoint), uses the
    /// newest one the library speaks that is not newer than `maximum` (see
    /// choose_protocol_version) from then on, and returns the versions offered. Throws
    /// connection_error with kind protocol_version when the answer names no version ("The server
    /// did not say which ActiveSync versions it supports") or none in common, not_activesync when
    /// the answer is not an ActiveSync server's, and the exchange's errors otherwise.
    std::vector<std::string> check_protocol_version(const std::string& maximum = "16.1");

    /// The version every command states in MS-ASProtocolVersion: "14.0" until one is chosen.
    const std::string& protocol_version() const { return protocol_version_; }
    /// Uses a version chosen before (one of known_protocol_versions()) without asking the server.
    void set_protocol_version(const std::string& version);

    /// Where the policy key comes from and goes to: shared by the connections of an account so
    /// that the device is provisioned once. Every command carries X-MS-PolicyKey once a key is
    /// known. A command answered with HTTP 449, or with a top-level Status 141 to 144, runs the
    /// Provision exchange (unless another connection has stored a newer key meanwhile) and is
    /// sent again, at most three times. A remote wipe directive throws connection_error of kind
    /// remote_wipe and is never acknowledged; a policy that cannot be read, or a server that
    /// keeps asking, throws kind provisioning, and nothing is stored.
    /// By default a connection has a holder of its own without a key.
    void set_policy(std::shared_ptr<policy_holder> policy);
    const std::shared_ptr<policy_holder>& policy() const { return policy_; }
    /// The gate shared by every connection of the account's run: the requests in flight at once
    /// and the server's pauses (see request_gate). Every exchange, OPTIONS and Provision
    /// included, goes through it. By default a connection has a gate of its own.
    ///
    /// An answer HTTP 503 or 429, one with an X-MS-ASThrottle header, or a small one with a
    /// top-level Status 111 (or 110, up to three times in a row, after which the answer is
    /// returned) pauses the gate for the answer's Retry-After (seconds or an HTTP-date; else the
    /// gate's backoff), and the request goes again when the gate opens. A request whose waits
    /// for such pauses would pass the gate's wait_limit() throws connection_error of kind
    /// server_busy; a cancel ends a wait within a few tens of milliseconds.
    void set_request_gate(std::shared_ptr<request_gate> gate);
    const std::shared_ptr<request_gate>& gate() const { return gate_; }

    /// What the device tells the server when it is provisioned.
    void set_device_information(const device_information& device) { device_ = device; }

    /// The text of the error for an account that has reached the server's device limit.
    static const char device_limit_text[];
    /// The text of the error for a remote wipe directive.
    static const char remote_wipe_text[];

private:
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
    /// write_callback() during a streamed fetch: the answer goes to its reader.
    std::size_t stream_write(const char* data, std::size_t size);
    /// Before each try of a streamed fetch's request: the reader starts again, and a receiver
    /// that had pieces of the try before forgets them.
    void restart_stream();
    friend struct transfer_progress;

    std::string request_url(const std::string& command) const;
    bool acceptable_redirect(const std::string& location) const;
    int perform();
    /// Runs the prepared transfer and returns the HTTP status; transfer failures are thrown.
    /// Each send takes a place at the gate for as long as it runs. An answer that asks for a
    /// pause (HTTP 503 or 429, X-MS-ASThrottle, a top-level Status 111, or 110 up to three
    /// times) pauses the gate, and the same request goes again once the gate opens.
    long transfer();
    /// Waits at the gate for the end of any pause and a free place, then takes it; throws
    /// request_canceled or, past the wait limit, server_busy.
    void enter_gate();
    /// The pause an answer with `status` asks for and the gate chose (negative: none). Counts
    /// the Status 110 answers in `repeated_110`.
    std::chrono::milliseconds requested_pause(long status, int& repeated_110);
    /// Waits before the `attempt`th resend of a Sync the server could not answer (Status 13 or
    /// 16); throws request_canceled when canceled meanwhile.
    void pause_before_resend(int attempt);
    /// Follows a move to another site that the answer with `status` asked for, if the user
    /// agrees; throws for a 451 when not.
    void settle_foreign_redirect(long status);
    /// Tells the process's request observer how the transfer went.
    void report_transfer(int result, std::chrono::steady_clock::duration took,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(-1)) const;
    /// Throws unless the URL is https (or http to this machine).
    void check_secure(const std::string& url) const;
    /// The endpoint's URL without the query.
    std::string endpoint() const;
    /// The error for a 401 answer.
    [[noreturn]] void refused() const;
    /// Puts the current token of the token source on the handle; returns it.
    std::string apply_token();
    std::string too_large_text() const;
    /// Throws the error for a decoder result other than success.
    void check_decoded(int decoded) const;
    /// Posts the request once; returns the HTTP status and the token it carried.
    long post(const std::string& command, const std::string& request_xml, std::string& token);
    /// Decodes a 200 answer's body into `response_xml`.
    void read_answer(const std::string& command, std::string& response_xml);

    /// Runs the exchange with the policy key handling described at set_policy().
    void exchange(const std::string& command, const std::string& request_xml,
                  std::string& response_xml);
    /// One exchange without provisioning: 451 and 401 are handled; returns the final status
    /// with the body in body_.
    long post_following(const std::string& command, const std::string& request_xml);
    /// The two Provision steps (Settings too under 14.0); returns the final key.
    std::string run_provision(std::vector<policy_setting>& settings);
    /// Puts the protocol version and `key` (none when empty) in the request headers.
    void use_headers(const std::string& key);
    /// Sends the anchor mailbox cookie when `url` goes to Microsoft's consumer service.
    void use_anchor_cookie(const std::string& url);
    /// The top-level Status of a small answer in body_ (0 when there is none or it is large).
    int answer_status() const;
    /// Starts the account of the time one request waits for the server's pauses.
    void start_request();

    const std::string server_;
    const std::string user_;
    const std::string device_id_;
    CURL* handle_;
    std::string redirect_location_;
    // A move to another site that the last answer asked for, waiting for consent.
    std::string foreign_location_;
    std::function<bool(const std::string&)> redirect_consent_;
    std::set<std::string> approved_hosts_;
    int redirect_count_ = 0;
    bool refused_redirect_ = false;
    long stall_timeout_ = 120;
    std::atomic<bool> canceled_{false};

    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
    // execute() hands the answer's body over as it came (WBXML) instead of decoding it.
    bool raw_answer_ = false;
    // The streamed fetch running (null: none); its answer is read as it comes, and body_ keeps
    // only its first bytes (enough for answer_status()).
    detail::fetch_stream* stream_ = nullptr;
    // The decoder's result for the last exchange's answer, when it refused it.
    mutable int last_decode_error_ = 0;
    std::size_t max_answer_size_ = default_max_answer_size;
    bool too_large_ = false;

    curl_slist* connect_to_ = nullptr;
    std::string ca_file_;
    std::shared_ptr<cookie_jar> cookies_;
    // The password (shared with other connections), used while tokens_ is unset.
    std::shared_ptr<const basic_credentials> basic_;
    std::shared_ptr<token_source> tokens_;
    std::string bearer_;
    // What the last answer's headers said.
    bool bearer_challenge_ = false;
    bool basic_challenge_ = false;
    bool has_versions_ = false;
    std::string versions_;
    // The answer's Retry-After value, and whether it carried X-MS-ASThrottle.
    std::string retry_after_;
    bool throttle_header_ = false;
    // The top-level Status of the last 200 answer, when small (see answer_status()).
    int answer_status_ = 0;
    // What the current request has waited in all for the server's pauses.
    std::chrono::milliseconds waited_{0};

    std::string protocol_version_ = "14.0";
    std::shared_ptr<policy_holder> policy_;
    std::shared_ptr<request_gate> gate_;
    device_information device_;
    // What the header list holds now.
    std::string header_version_;
    std::string header_key_;
    bool headers_set_ = false;
    bool anchor_cookie_ = false;
};

} // namespace eas

#endif
