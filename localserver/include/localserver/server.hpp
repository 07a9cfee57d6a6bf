// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_SERVER_HPP
#define LOCALSERVER_SERVER_HPP

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "localserver/mail_store.hpp"
#include "localserver/sample_mail.hpp"

namespace localserver {

/// The device authorization grant of the built-in authorization server (sign-in on another
/// device with a user code). Every pending code waits for approve_device_authorization() or
/// deny_device_authorization() unless one of the automatic answers below is set.
struct device_authorization_options {
    /// Seconds between polls told to clients (0 for fast tests). A poll sooner than that after
    /// the previous one is answered with slow_down, and the interval grows by 5 s, as the
    /// standard asks of servers.
    int interval_s = 5;
    /// Seconds a user code lives ("expires_in"); later polls get expired_token.
    int lifetime_s = 900;
    /// Keep answering authorization_pending after the lifetime, as a server would whose clock
    /// the client must not rely on.
    bool pending_after_expiry = false;
    /// >= 1: the code is approved (denied) by itself when this poll arrives.
    int approve_at_poll = 0;
    int deny_at_poll = 0;
    /// Answer the first poll of each code with slow_down.
    bool slow_down_once = false;
    /// Name the address "verification_url", as older Microsoft endpoints do, and send no
    /// verification_uri_complete.
    bool legacy_field_names = false;
    /// Set: the device authorization request is answered with 200 and exactly this body.
    std::string raw_answer;
    /// Set: every poll is answered with 200 and exactly this body.
    std::string raw_poll_answer;
};

/// Device policies (the Provision command). With `required`, a command is answered only when it
/// carries the device's current policy key in X-MS-PolicyKey.
struct provisioning_options {
    bool required = false;
    /// How a command without the current key is refused: 449 for an HTTP 449 answer, or a
    /// top-level Status to answer with (141, 142, 143 or 144).
    int refusal = 449;
    /// The policy's settings, in this order.
    std::vector<std::pair<std::string, std::string>> policy = {
        {"DevicePasswordEnabled", "0"},
        {"AllowSimpleDevicePassword", "1"},
        {"MaxAttachmentSize", "10485760"},
        {"AllowHTMLEmail", "1"},
    };
    /// Every Provision answer carries a RemoteWipe directive.
    bool remote_wipe = false;
    /// Not 1: the first Provision step is answered with this Provision Status (177, say).
    int provision_status = 1;
    /// Set: the first Provision step is answered with this ActiveSync XML document instead.
    std::string raw_policy_answer;
    /// Acknowledgments succeed but their keys are never accepted (a server that keeps asking).
    bool never_satisfied = false;
};

/// The device information a device reported last.
struct reported_device {
    /// "Provision" or "Settings" (empty: none reported).
    std::string command;
    /// Model, FriendlyName, OS, UserAgent, ... as sent.
    std::map<std::string, std::string> fields;
};

/// Throttling as busy services do it: every Nth ActiveSync command is refused.
struct throttling_options {
    /// 0: never. Commands are counted over all devices; OPTIONS does not count.
    int every_nth = 0;
    enum class how {
        http_503,        ///< HTTP 503 with "Retry-After: <retry_after>"
        status_111,      ///< 200 with the command's top-level Status 111 (server busy)
        throttle_header, ///< HTTP 503 with "X-MS-ASThrottle: CommandFrequency" and Retry-After
    };
    how kind = how::http_503;
    /// The Retry-After value, sent as given (seconds or an HTTP date); empty: no such header.
    std::string retry_after = "2";
};

/// How server::reset_device() renews the account.
struct reset_options {
    /// Messages keep their ServerIds (as servers do that keep item ids across a reset);
    /// otherwise every message gets a new one along with its folder.
    bool keep_item_ids = false;
};

/// How a server is set up. Everything has a usable default (the sample account's user name and
/// password) except the mail directory, which may stay empty for an account without folders.
struct options {
    std::string user = sample_user;
    std::string password = sample_password;
    /// The account: one subdirectory per folder, see mail_store.h.
    std::string mail_directory;
    /// Both set: serve HTTPS with this PEM certificate and private key.
    std::string cert_file;
    std::string key_file;
    /// Added before every answer.
    int latency_ms = 0;
    /// Once a folder has nothing more to report, answer with Status 1, the same SyncKey and no
    /// Commands instead of an empty HTTP body.
    bool echo_sync_key_at_end = false;
    /// Answer Sync as a server without MIME support: no body text in the answers, whatever
    /// MIMESupport and BodyPreference ask for (bodies then come only through ItemOperations).
    bool ignore_mime_support = false;
    /// The largest Sync page served, whatever WindowSize asks for (servers cap it); 0: the
    /// protocol's largest, 512.
    int max_window_size = 0;
    std::string bind_address = "127.0.0.1";
    /// 0 picks a free port.
    int port = 0;
    /// Worker threads; each open keep-alive connection occupies one while it lives.
    int threads = 32;
    /// Seconds an idle keep-alive connection is kept open.
    int keep_alive_timeout_s = 5;
    /// Keep a record of every request (turn off for long benchmark runs).
    bool record_requests = true;
    /// Where the sync keys handed out are kept, so that they outlive the server (empty: in
    /// memory only, a restarted server knows no key). Read on start-up, written on every change.
    std::string state_file;

    /// Report folders below the top level only in the answer to the second FolderSync, as
    /// servers do that list a folder only once its parent is known to the client.
    bool hold_nested_folders = false;
    /// A FolderSync with key "0" forgets every collection's sync state of the device: its
    /// earlier Sync keys then get Status 3 (as some servers do).
    bool foldersync_zero_drops_state = false;
    /// A Sync of a device that arrives while another request of the same device is being
    /// answered gets the top-level Sync Status 13 (resend the complete request), as servers
    /// whose per-device bookkeeping races do. Each request of a device that is answered is held
    /// `race_hold_ms` while it counts as in flight, so that overlaps happen; refused ones are
    /// answered at once and do not count.
    bool race_concurrent_requests = false;
    int race_hold_ms = 30;
    /// Refuse every Nth command as a busy service would.
    throttling_options throttling;
    /// The first Sync after each priming (key "0") of a folder by a device delivers nothing and
    /// no MoreAvailable, under a new key; the next Sync delivers as usual (as some servers
    /// answer for new folders).
    bool empty_first_sync = false;
    /// OPTIONS on the endpoint: the MS-ASProtocolVersions header sent (empty: none at all).
    /// Commands are answered only under a version of this list that the server speaks (14.0,
    /// 14.1, 16.0, 16.1; any of them when the list is empty), others get HTTP 400: "16.1" makes a
    /// server that speaks 16.1 only.
    std::string protocol_versions = "2.5,12.0,12.1,14.0,14.1";
    /// Device policies.
    provisioning_options provisioning;
    /// Set: requests whose Host is this name must carry the cookie
    /// "DefaultAnchorMailbox=<user>", or get HTTP 400.
    std::string anchor_cookie_host;

    /// Autodiscover (POST .../autodiscover/autodiscover.xml on any host name): the ActiveSync
    /// URL it names; empty for this server's own endpoint_url().
    std::string autodiscover_url;
    /// Addresses answered with a Redirect to another address instead.
    std::map<std::string, std::string> autodiscover_address_redirects;
    /// Set: the POST is answered with a 302 to this location.
    std::string autodiscover_post_redirect;
    /// Set: a GET of the Autodiscover path is answered with a 302 to this location (else 404).
    std::string autodiscover_get_redirect;
    /// Answer the JSON Autodiscover service (a GET of .../autodiscover/autodiscover.json... on
    /// any host name, no credentials) with {"Protocol":"ActiveSync","Url":...}, the URL as for
    /// the XML answer; otherwise that GET is answered 404.
    bool autodiscover_json = false;
    /// Set: the JSON service answers 200 with exactly this body.
    std::string autodiscover_json_answer;
    /// Set: a JSON service GET is answered with a 302 to this location.
    std::string autodiscover_json_redirect;
    /// Set: an Autodiscover POST with the right credentials is answered 200 with exactly this
    /// body.
    std::string autodiscover_xml_answer;

    /// Accept Bearer tokens issued by the built-in OAuth 2.0 authorization server.
    bool accept_bearer = false;
    /// Refuse Basic authentication with a Bearer challenge, as Microsoft's services do.
    bool refuse_basic = false;
    /// Seconds an issued access token is accepted.
    int access_token_lifetime_s = 3600;
    /// Set: every ActiveSync answer carries "Set-Cookie: " + this + "; Path=/" (a session
    /// cookie, as some services want returned).
    std::string session_cookie;
    /// Set: the authorization endpoint (by a redirect to the client with error and
    /// error_description), the token and the device authorization endpoints refuse every
    /// request the way Microsoft's identity platform does for this error: "AADSTS65001",
    /// "AADSTS90094", "AADSTS90095" (consent), "AADSTS70011" (scope), "AADSTS70002",
    /// "AADSTS7000218" (public client flows off), or "access_denied".
    std::string oauth_refusal;
    /// Set: code and refresh grants are answered 200 with exactly this body (no token issued).
    std::string raw_token_answer;
    /// The only client id the authorization server knows.
    std::string oauth_client_id = "quillmere-test-client";
    /// The device authorization grant.
    device_authorization_options device_authorization;
};

/// One request as it reached the server.
struct recorded_request {
    std::string method;
    /// Request target exactly as received: path and query, still percent-encoded.
    std::string target;
    /// Decoded path.
    std::string path;
    /// Decoded query values (Cmd, User, DeviceId, DeviceType, ...).
    std::multimap<std::string, std::string> query;
    /// Header fields; names compare without regard to case in header().
    std::multimap<std::string, std::string> headers;
    /// Credentials of the Basic authorization header (empty when absent or unreadable).
    std::string auth_user;
    std::string auth_password;
    /// Token of a Bearer authorization header (empty when absent).
    std::string auth_bearer;
    /// Value of the Cmd query parameter.
    std::string command;
    /// The request body as received and its decoding to XML (empty when it did not decode).
    std::string wbxml;
    std::string xml;
    /// Client side address of the TCP connection that carried the request.
    std::string remote_addr;
    int remote_port = -1;
    /// When the request had arrived (before any latency or hold) and when its answer was ready
    /// to go out (time_point() while it is still being answered).
    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point answered;
    /// The answer's HTTP status and body size (as announced, for answers sent in parts).
    int http_status = 0;
    std::size_t answer_bytes = 0;
    /// The top-level Status of the answer's document when it has one (FolderSync, a refused
    /// command, ...), else 0.
    int command_status = 0;

    /// First value of a header (case-insensitive name), empty when absent.
    std::string header(const std::string& name) const;
    /// First value of a query parameter, empty when absent.
    std::string query_value(const std::string& name) const;
};

/// A scripted misbehaviour for one command. Build one with the named constructors.
struct fault {
    enum class kind {
        http_status,    ///< answer with `status` and an empty body
        redirect,       ///< 451, with an X-MS-Location header holding `location` if it is set
        empty_body,     ///< 200 with an empty body
        not_wbxml,      ///< 200 with `body`, which is not WBXML
        raw_body,       ///< 200 with `body` as given (hand-made or scripted WBXML)
        gzip,           ///< the real answer, gzip-encoded (Content-Encoding: gzip)
        broken_gzip,    ///< Content-Encoding: gzip over a body that is not valid gzip
        close_mid_body, ///< announce the real answer's length, send half of it, close
        stall,          ///< send the headers, wait `stall_ms`, then send the real answer
        command_status, ///< the command's top-level Status is `status`, nothing else in it
        sync_status,    ///< Sync: the Collection comes back with Status `status`, no Commands
        fetch_status,   ///< ItemOperations: Fetch Status `status` (for `server_id` only if set)
        zeros,          ///< 200 announcing `size` bytes, all zero, streamed as they go out
        endless_body,   ///< 200, chunked, zero bytes without end until the client goes away
        gzip_bomb,      ///< Content-Encoding: gzip over `size` zero bytes (a tiny body)
        drip,           ///< the real answer, `bytes_per_second` bytes at a time, once a second
        more_available_without_changes, ///< Sync: Status 1, a new SyncKey, MoreAvailable, nothing
                                        ///< else
    };

    kind what = kind::http_status;
    int status = 0;
    /// redirect: one "X-MS-Location" header per entry, values sent exactly as given.
    std::vector<std::string> locations;
    /// redirect: write the header name as "x-ms-location".
    bool lower_case_header = false;
    /// not_wbxml, raw_body: the body sent.
    std::string body;
    int stall_ms = 0;
    /// Set: only for an ItemOperations request that fetches this item (empty = any request).
    std::string server_id;
    /// Applies to every matching request instead of only the next one.
    bool always = false;
    /// zeros, gzip_bomb: the number of zero bytes.
    std::size_t size = 0;
    /// drip: bytes sent per second.
    int bytes_per_second = 0;

    static fault http(int status);
    /// 451 with "X-MS-Location: " + location (sent as given, blanks included).
    static fault redirect(const std::string& location);
    /// 451 with the header name in lower case.
    static fault redirect_lower_case(const std::string& location);
    /// 451 without any location header.
    static fault redirect_without_location();
    /// 451 with one X-MS-Location header per value, in this order.
    static fault redirect_headers(const std::vector<std::string>& locations);
    static fault empty_body();
    static fault not_wbxml();
    /// 200 with exactly these bytes as body.
    static fault raw_body(const std::string& body);
    /// 200 with this ActiveSync XML document (starting with the document type line) encoded as
    /// WBXML with every text kept exactly: for answers no real folder produces (hostile ids,
    /// endless MoreAvailable, ...). Throws std::invalid_argument when it cannot be encoded.
    static fault xml_answer(const std::string& xml);
    static fault gzip();
    static fault broken_gzip();
    static fault close_mid_body();
    static fault stall(int milliseconds);
    static fault command_status(int status);
    static fault sync_status(int status);
    static fault fetch_status(int status, const std::string& server_id = std::string());
    /// A body of `bytes` zero bytes with its length announced; nothing is held in memory.
    static fault zeros(std::size_t bytes);
    /// A chunked body that never ends (until the client hangs up or the server stops).
    static fault endless_body();
    /// A small gzip body that unpacks to `unpacked_bytes` zero bytes.
    static fault gzip_bomb(std::size_t unpacked_bytes);
    /// The real answer at `bytes_per_second` bytes a second: slow enough that no stall limit
    /// fires, and it takes for ever.
    static fault drip(int bytes_per_second);
    /// Sync: the requested collection comes back with Status 1, a new sync key each time,
    /// MoreAvailable and no Commands; permanent() makes a server that never ends a folder.
    static fault more_available_without_changes();

    /// Limits the fault to ItemOperations requests that fetch this item.
    fault& for_item(const std::string& id) {
        server_id = id;
        return *this;
    }

    /// Marks the fault as permanent (until clear_faults()).
    fault& permanent() {
        always = true;
        return *this;
    }
};

/// The local ActiveSync server: FolderSync, Sync and ItemOperations Fetch over HTTP/1.1 with
/// keep-alive and Basic authentication, for one account read from a mail directory.
///
///     localserver::options o;
///     o.mail_directory = dir;
///     localserver::server s(o);
///     s.start();
///     eas::connection c(s.base_url(), o.user, o.password, "device1");
///
/// All members may be called from any thread.
class server {
public:
    explicit server(options opts);
    ~server(); ///< stops the server

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    /// Binds and starts serving on background threads. Returns the bound port.
    /// Throws std::runtime_error when the address cannot be bound or TLS files are unusable.
    int start();
    /// Stops serving: closes the listening socket and every open connection, ends stalls and
    /// latency waits, waits for the worker threads. Idempotent; start() may follow again.
    void stop();

    int port() const;
    /// "http://127.0.0.1:PORT" ("https://..." with TLS), no trailing slash.
    std::string base_url() const;
    /// base_url() + "/Microsoft-Server-ActiveSync".
    std::string endpoint_url() const;
    const options& settings() const;

    /// Queues a fault for a command ("FolderSync", "Sync", "ItemOperations"; empty = any).
    void inject(const std::string& command, const fault& f);
    void clear_faults();

    std::vector<recorded_request> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    /// Number of distinct TCP connections that have carried requests.
    std::size_t connection_count() const;
    /// The devices (DeviceId) that have sent any ActiveSync command with the right credentials,
    /// in order of their ids; forget_device() removes one. clear_requests() keeps them.
    std::size_t device_count() const;
    std::vector<std::string> devices() const;

    /// Writes a message file into a folder of the account (atomically, by rename), so that the
    /// next Sync reports it. Returns its server id.
    std::string add_message(const std::string& collection_id, const std::string& file_name,
                            const std::string& mime_text);

    /// Reads every message file of the account into memory now (otherwise each is read on first
    /// use), so that a benchmark measures no disk reads of the server. Returns the count.
    std::size_t preload();

    /// Changes the account's folders while the server runs (the mail directory's manifest is
    /// written again; see mail_store). The next FolderSync of each device with its key reports
    /// the change as an Add, Update or Delete. Throw std::invalid_argument as mail_store does.
    void add_folder(const std::string& server_id, const std::string& parent_id,
                    const std::string& name, int type = 12);
    /// An empty `new_parent` keeps the folder where it is.
    void rename_folder(const std::string& server_id, const std::string& new_name,
                       const std::string& new_parent = std::string());
    /// Deletes the folder and its subfolders from the account (their files stay on disk).
    void delete_folder(const std::string& server_id);
    /// A move is a rename_folder() with the folder's own name and a new parent ("0": the top
    /// level); devices see it as an Update naming the new parent.

    /// The account's folders as they are now, parents before their subfolders.
    std::vector<store_folder> folders() const;

    /// The server loses its state of a device, as after a removed partnership or a reinstall
    /// (empty `device_id`: of every device). Every folder of the account gets a new server id
    /// from now on, for all devices (names, parents and types stay; ids are the old ones with a
    /// generation suffix, and the mail directory's manifest records them); message bytes stay.
    /// The device's FolderSync and Sync keys are forgotten: a FolderSync with an old key gets
    /// Status 9, and the full new list comes with key "0". Other devices keep their keys and
    /// see the old ids deleted and the new ones added. A Sync naming an id given up here gets
    /// the collection Status 12 ("the folder hierarchy has changed": the client's folder list is
    /// out of date, as servers such as Z-Push answer for a folder id they no longer know), while
    /// an id never handed out, or deleted, keeps getting Status 8; GetItemEstimate answers
    /// Status 2 (invalid collection) for it, as for any unknown folder. Returns each old folder
    /// id with its new one.
    std::map<std::string, std::string> reset_device(const std::string& device_id,
                                                    const reset_options& how = reset_options());

    /// Forgets every sync key handed out, as a server that lost its state would.
    void reset_sync_state();
    /// Forgets the sync keys of one device only (its next Sync with an old key gets status 3),
    /// as a server does that dropped a device's partnership.
    void forget_device(const std::string& device_id);

    /// The built-in OAuth 2.0 authorization server (public clients, PKCE with S256 required):
    /// GET on the authorize URL redirects at once to the given redirect_uri with a code and the
    /// state; POST on the token URL redeems a code (authorization_code with code_verifier) or a
    /// refresh token (refresh_token) for a new access token and refresh token.
    std::string oauth_authorize_url() const;
    std::string oauth_token_url() const;
    /// Access tokens issued so far (codes redeemed and refreshes together).
    int access_tokens_issued() const;
    /// Refresh grants answered with a new token.
    int token_refreshes() const;
    /// Every access token issued so far stops being accepted now.
    void expire_access_tokens();
    /// From now on, code and refresh grants are answered 200 with exactly this body (empty: as
    /// usual), as options::raw_token_answer does from the start.
    void set_raw_token_answer(const std::string& body);

    /// The device authorization grant: POST client_id (and scope) to this URL for a device code
    /// and a user code; the token URL then answers the device_code grant for it with
    /// authorization_pending until the user code is approved or denied.
    std::string oauth_device_authorization_url() const;
    /// Where users are told to enter their code. A GET there with "?user_code=CODE" (the
    /// verification_uri_complete handed out) approves that code, as the user would.
    std::string oauth_device_verification_url() const;
    /// Approves (denies) a pending user code, as the user would on another device. False when
    /// no such code is pending.
    bool approve_device_authorization(const std::string& user_code);
    bool deny_device_authorization(const std::string& user_code);
    /// User codes handed out and neither approved, denied nor expired.
    std::vector<std::string> pending_user_codes() const;
    /// Polls of the token URL with a device code, and those among them that came sooner than
    /// the interval allowed.
    int device_polls() const;
    int early_device_polls() const;

    /// The policy key the device holds now (empty: not provisioned).
    std::string policy_key(const std::string& device_id) const;
    /// Provision acknowledgments answered with a final key.
    int provisions() const;
    /// Every policy key handed out stops being accepted: devices must provision again.
    void change_policy();
    /// The device information reported last, and by which command.
    reported_device device_information() const;

    class impl;

private:
    std::unique_ptr<impl> impl_;
};

} // namespace localserver

#endif
