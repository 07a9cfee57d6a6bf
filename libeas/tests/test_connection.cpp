// SPDX-License-Identifier: GPL-3.0-or-later
// eas::connection against the local ActiveSync server: request shape, keep-alive, redirects,
// status handling, transport failures, TLS verification and cancelling.
#include "eas/eas.hpp"
#include "eas/request_gate.hpp"
#include "eas/tokens.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "localserver/certificate.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "testing/eas_environment.h"

namespace {

// A bare TCP listener on 127.0.0.1 that counts connections, keeps the bytes of the first request
// and answers every request with an empty 200. Shows what reaches the wire exactly, or that
// nothing does.
class wire_listener {
public:
    // The port in the address stays 0, so the kernel picks a free one and getsockname() reads it
    // back; that lets several listeners exist at once. The thread is started last, in the
    // constructor body, when port_ is set and the members declared after thread_ (stop_, mutex_
    // and the rest) are already initialised. Since listen() has succeeded by then, a client may
    // connect right away and waits in the backlog until run() accepts it.
    wire_listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            throw std::runtime_error("wire_listener: cannot listen");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends run(), join() waits for it, and the descriptor is closed
    // once no thread polls it. An idle listener stops within about 20 ms, the poll timeout in
    // run(); one that is waiting for request bytes can take up to two seconds more.
    ~wire_listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }
    // Returns a copy made under the lock, because run() writes the string on the listener's
    // thread. A caller whose exchange has been answered finds the request here, since run() stores
    // it before it sends the answer.
    std::string first_request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_request_;
    }

private:
    // Serves one client at a time and one request per client: accept, read, store, answer, close.
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what brings the loop back to its stop_ check; a blocking
            // accept() would leave the destructor waiting in join().
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            // Counted before anything is read, so a connection that sends no bytes still shows up
            // in accepted().
            ++accepted_;
            std::string request;
            char buffer[4096];
            // Headers, then as many body bytes as Content-Length announces.
            std::size_t wanted = std::string::npos;
            // While wanted is npos the length is unknown and the loop keeps reading until the
            // blank line is found. With that blank line at offset 196 and a Content-Length of 13,
            // wanted becomes 196 + 4 + 13 = 213. The check repeats after each read, as headers and
            // body may arrive in any number of pieces.
            while (request.size() < wanted) {
                pollfd c{client, POLLIN, 0};
                // A client that goes quiet for two seconds ends the read; whatever arrived until
                // then is still stored below.
                if (::poll(&c, 1, 2000) <= 0) {
                    break;
                }
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
                const std::size_t end = request.find("\r\n\r\n");
                if (wanted == std::string::npos && end != std::string::npos) {
                    const std::size_t cl = request.find("Content-Length: ");
                    // The 16 is the length of "Content-Length: ", and stoul() stops at the CR
                    // after the digits. A missing header gives npos, which is not below end, so
                    // the body counts as empty; so does a match that lies in the body.
                    wanted = end + 4 + (cl < end ? std::stoul(request.substr(cl + 16)) : 0);
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Later requests leave the stored one alone. A client that sent nothing stores an
                // empty string, so the next one can still fill it.
                if (first_request_.empty()) {
                    first_request_ = request;
                }
            }
            if (request.find("\r\n\r\n") != std::string::npos) {
                // The answer closes the connection because run() reads one request per socket. At
                // the send, sizeof minus one leaves out the terminating NUL, and MSG_NOSIGNAL
                // keeps a client that has already gone from killing the test process with SIGPIPE.
                const char answer[] =
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::string first_request_;
};

// Gives each test a running server and a client pointed at it, with matching credentials. Tests
// that need other settings build their own server or connection beside these.
class Connection : public ::testing::Test {
protected:
    // One FolderSync exchange; returns the decoded answer text.
    std::string exchange(eas::connection& c, std::string initial = std::string()) {
        // The text goes in by reference and comes back as execute() left it; an exception from
        // execute() passes through to the caller.
        c.execute("FolderSync", eas::foldersync::request("0").xml(), initial);
        return initial;
    }

    // Called while the fixture is still being constructed, to initialise server, so it must not
    // use any of the members.
    localserver::options settings() {
        localserver::options o;
        o.user = "user@example.org";
        o.password = "secret";
        return o;
    }

    // Turns the outcome of one exchange into a string, so that tests can compare errors in tables.
    // The two specific errors are caught ahead of connection_error so that they keep their own
    // labels even where they are connection errors too. An exception of another type is not caught
    // here and fails the test.
    std::string connection_error_text(eas::connection& c) {
        try {
            exchange(c);
        } catch (const eas::unauthorized_error&) {
            return "unauthorized";
        } catch (const eas::request_canceled&) {
            return "canceled";
        } catch (const eas::connection_error& e) {
            return e.what();
        }
        return "no error";
    }

    // These three depend on their declaration order: start() runs as the initialiser of port,
    // after the server is built and before the client asks for its base URL. Moving client above
    // port would take the URL of a server that is not started yet.
    localserver::server server{settings()};
    const int port = server.start();
    eas::connection client{server.base_url(), "user@example.org", "secret", "device-1"};
};

TEST_F(Connection, QueryValuesReachTheServerAsTyped) {
    // The user and device names contain the characters that have a meaning in a query string. Sent
    // unescaped, the "&" in "a&b+c=d%e f@x" would end the User value after "a" and start another
    // parameter, which the check for exactly four query values would also notice.
    const std::string user = "a&b+c=d%e f@x";
    const std::string device = "dev/1?#&=";
    localserver::options o;
    o.user = user;
    o.password = "pw";
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), user, "pw", device);
    exchange(c);
    const auto r = s.requests().at(0);
    EXPECT_EQ("POST", r.method);
    EXPECT_EQ("/Microsoft-Server-ActiveSync", r.path);
    EXPECT_EQ(0u, r.target.find("/Microsoft-Server-ActiveSync?Cmd=FolderSync&User="));
    EXPECT_EQ("FolderSync", r.query_value("Cmd"));
    EXPECT_EQ(user, r.query_value("User"));
    EXPECT_EQ(device, r.query_value("DeviceId"));
    EXPECT_EQ("Android", r.query_value("DeviceType"));
    EXPECT_EQ(4u, r.query.size());
    EXPECT_EQ(user, r.auth_user);
    EXPECT_NE(std::string::npos, r.xml.find("<FolderSync xmlns=\"FolderHierarchy:\">"
                                            "<SyncKey>0</SyncKey></FolderSync>"));
}

// The raw listener is used here because it keeps the bytes as they were sent, which shows order
// and spelling. The check of the body gives an explicit length of 8, since its last byte is a NUL
// that would otherwise end the string early.
TEST_F(Connection, TheFourHeadersGoOutInOrder) {
    wire_listener wire;
    eas::connection c(wire.url(), "u", "p", "d");
    // The listener's empty answer is no FolderSync answer; only the request matters here.
    EXPECT_EQ("The server's FolderSync answer is empty", connection_error_text(c));
    const std::string request = wire.first_request();
    const char* const lines[] = {
        "\r\nMS-ASProtocolVersion: 14.0\r\n", "\r\nUser-Agent: Android/14.0\r\n",
        "\r\nConnection: keep-alive\r\n", "\r\nContent-Type: application/vnd.ms-sync.wbxml\r\n"};
    std::size_t previous = 0;
    for (const char* line : lines) {
        // Each search starts at the front of the request. Neighbouring headers share a CRLF, so a
        // search that went on behind the previous match would miss a header that follows directly;
        // the order is checked by comparing positions instead.
        const std::size_t at = request.find(line);
        ASSERT_NE(std::string::npos, at) << line << "\n" << request;
        EXPECT_GT(at, previous) << line;
        previous = at;
    }
    EXPECT_EQ(0u, request.find("POST /Microsoft-Server-ActiveSync?Cmd=FolderSync&User=u&"
                               "DeviceId=d&DeviceType=Android HTTP/1.1\r\n"));
    // The body is the WBXML of the request: version 1.3, public id 1, UTF-8, no string table.
    EXPECT_NE(std::string::npos, request.find(std::string("\r\n\r\n\x03\x01\x6A\x00", 8)));
    // The server's own record shows the same values.
    exchange(client);
    const auto r = server.requests().at(0);
    EXPECT_EQ("14.0", r.header("MS-ASProtocolVersion"));
    EXPECT_EQ("Android/14.0", r.header("User-Agent"));
    EXPECT_EQ("keep-alive", r.header("Connection"));
    EXPECT_EQ("application/vnd.ms-sync.wbxml", r.header("Content-Type"));
}

// Basic authentication joins user and password with a colon, and the first colon separates them.
// Colons at the start, in the middle and at the end of the password must therefore all survive the
// trip.
TEST_F(Connection, PasswordWithColonsIsSentWhole) {
    localserver::options o;
    o.user = "user@example.org";
    o.password = ":pa:ss:";
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), o.user, o.password, "d");
    EXPECT_NE(std::string::npos, exchange(c).find("<Status>1</Status>"));
    EXPECT_EQ(":pa:ss:", s.requests().at(0).auth_password);
}

TEST_F(Connection, OneBasicSourceServesTwoConnectionsWithoutACopy) {
    auto password = eas::make_basic_credentials("one secret");
    // The address of the password's characters. If it is unchanged later, the string was neither
    // moved nor reallocated while the connections used it.
    const char* const held = password->password().data();
    localserver::options o;
    o.user = "user@example.org";
    o.password = "one secret";
    localserver::server s(o);
    s.start();
    {
        eas::connection first(s.base_url(), o.user, password, "d1");
        eas::connection second(s.base_url(), o.user, password, "d2");
        // Each connection holds the source itself: the password stays where it was made.
        EXPECT_EQ(3, password.use_count());
        EXPECT_EQ(held, password->password().data());
        EXPECT_NE(std::string::npos, exchange(first).find("<Status>1</Status>"));
        EXPECT_NE(std::string::npos, exchange(second).find("<Status>1</Status>"));
    }
    EXPECT_EQ(1, password.use_count());
    ASSERT_EQ(2u, s.requests().size());
    for (const auto& r : s.requests()) {
        EXPECT_EQ(o.user, r.auth_user);
        EXPECT_EQ("one secret", r.auth_password);
        EXPECT_TRUE(r.auth_bearer.empty());
    }
}

TEST_F(Connection, BasicSourceGoesOutAsOneBasicAuthorizationHeader) {
    // "u:p w" and "u:" in base64.
    const struct {
        std::shared_ptr<eas::credential_source> source;
        const char* header;
    } cases[] = {
        {eas::make_basic_credentials("p w"), "\r\nAuthorization: Basic dTpwIHc=\r\n"},
        // No source at all: an empty password, as with an empty string.
        {nullptr, "\r\nAuthorization: Basic dTo=\r\n"},
    };
    // Worked out for the empty password: "u:" is the bytes 75 3A, which split into the six-bit
    // values 29, 19 and 40, that is "dTo", plus one "=" of padding. Each case needs its own
    // listener, because a listener keeps just its first request.
    for (const auto& c : cases) {
        wire_listener listener;
        eas::connection connection(listener.url(), "u", c.source, "d");
        EXPECT_EQ("The server's FolderSync answer is empty", connection_error_text(connection));
        const std::string request = listener.first_request();
        EXPECT_NE(std::string::npos, request.find(c.header)) << request;
    }
}

TEST_F(Connection, SetCredentialsSwitchesBetweenTheTwoKinds) {
    // A token source given through set_credentials() is used as Bearer; going back to a Basic
    // source sends the password again.
    struct fixed_tokens : eas::token_source {
        std::string token() override { return "tok.en"; }
        // Not expected to run: the listener answers 200, so nothing asks for a newer token. If it
        // were called, the error would end the exchange.
        std::string refreshed_token(const std::string&) override {
            throw eas::connection_error("no newer token");
        }
    };
    wire_listener bearer;
    eas::connection c(bearer.url(), "u", "p", "d");
    c.set_credentials(std::make_shared<fixed_tokens>());
    // The result is ignored on purpose. The listener's empty answer makes the exchange fail in any
    // case, and the test looks at the request alone.
    connection_error_text(c);
    EXPECT_NE(std::string::npos,
              bearer.first_request().find("\r\nAuthorization: Bearer tok.en\r\n"))
        << bearer.first_request();
    EXPECT_EQ(std::string::npos, bearer.first_request().find("Basic"));

    wire_listener basic;
    eas::connection d(basic.url(), "u", std::make_shared<fixed_tokens>(), "d");
    d.set_credentials(eas::make_basic_credentials("p w"));
    connection_error_text(d);
    EXPECT_NE(std::string::npos,
              basic.first_request().find("\r\nAuthorization: Basic dTpwIHc=\r\n"))
        << basic.first_request();
}

// Twenty requests over one TCP connection: this fails if the client opens a new connection per
// exchange or drops the old one between them.
TEST_F(Connection, ManyExchangesUseOneKeepAliveConnection) {
    for (int i = 0; i < 20; ++i) {
        exchange(client);
    }
    EXPECT_EQ(20u, server.request_count());
    EXPECT_EQ(1u, server.connection_count());
}

TEST_F(Connection, EmptySyncAnswerLeavesTheResponseTextAlone) {
    // An empty Sync answer is the server saying "no changes".
    const std::string sync =
        eas::sync::request("1", "c1", eas::sync::no_filter, eas::sync::truncate_all, 25, 0).xml();
    // An injected fault is used up by one request for the named command, which is why it is
    // injected again before the second exchange.
    server.inject("Sync", localserver::fault::empty_body());
    std::string text = "left as it was";
    client.execute("Sync", sync, text);
    EXPECT_EQ("left as it was", text);

    // Through send the response is built from an empty text.
    server.inject("Sync", localserver::fault::empty_body());
    boost::shared_ptr<eas::sync::response> r;
    client.send(eas::sync::request("1", "c1", eas::sync::no_filter, eas::sync::truncate_all, 25, 0),
                r);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty);
}

TEST_F(Connection, EmptyAnswerToACommandThatMustSaySomethingIsAnError) {
    // A folder list or a message fetch that comes back empty would otherwise pass as a
    // successful answer with nothing in it.
    for (const std::string command : {"FolderSync", "ItemOperations"}) {
        // The same FolderSync XML is sent under both command names. That is enough here, as the
        // injected fault decides the answer and the command name decides how an empty one is
        // treated.
        server.inject(command, localserver::fault::empty_body());
        std::string text = "left as it was";
        try {
            client.execute(command, eas::foldersync::request("0").xml(), text);
            ADD_FAILURE() << command << ": no error";
        } catch (const eas::connection_error& e) {
            EXPECT_EQ("The server's " + command + " answer is empty", std::string(e.what()));
        }
        EXPECT_EQ("left as it was", text);
    }
    boost::shared_ptr<eas::foldersync::response> r;
    server.inject("FolderSync", localserver::fault::empty_body());
    EXPECT_THROW(client.send(eas::foldersync::request("0"), r), eas::connection_error);
    EXPECT_FALSE(r);
    EXPECT_EQ("no error", connection_error_text(client));
}

// The spaces and tabs around the location have to be stripped before it is used as a URL. The
// second exchange goes straight to the new server, so the old one sees one request and the new one
// two, both with the full query string.
TEST_F(Connection, RedirectGoesToTheTrimmedLocationAndStaysThere) {
    localserver::server moved(settings());
    moved.start();
    server.inject("FolderSync",
                  localserver::fault::redirect("  \t" + moved.endpoint_url() + " \t "));
    EXPECT_NE(std::string::npos, exchange(client).find("<Status>1</Status>"));
    exchange(client);
    EXPECT_EQ(1u, server.request_count());
    ASSERT_EQ(2u, moved.request_count());
    for (const auto& r : moved.requests()) {
        EXPECT_EQ(0u, r.target.find("/Microsoft-Server-ActiveSync?Cmd=FolderSync&User="
                                    "user%40example.org&DeviceId=device-1&DeviceType=Android"))
            << r.target;
    }
}

TEST_F(Connection, RedirectsWithoutLocationAreRetriedFiveTimesAndTheSixthFails) {
    // Expected result for a given number of queued redirects, tried one after the other on the
    // same client so that a count left over from one row would spoil the next.
    struct row {
        int redirects;
        std::string outcome;
    };
    const row rows[] = {
        {5, "no error"},
        {6, "Too many HTTP redirects"},
        {5, "no error"}, // the count starts again after the failure
        {0, "no error"},
    };
    for (const auto& r : rows) {
        server.clear_requests();
        for (int i = 0; i < r.redirects; ++i) {
            server.inject("FolderSync", localserver::fault::redirect_without_location());
        }
        EXPECT_EQ(r.outcome, connection_error_text(client)) << r.redirects;
        // Requests the server should have seen: five redirects plus the final good answer make
        // min(5, 6) + 1 = 6; six redirects make 6 + 0 = 6, as the client gives up on the last;
        // none makes 0 + 1 = 1.
        EXPECT_EQ(static_cast<std::size_t>(std::min(r.redirects, 6) + (r.redirects < 6 ? 1 : 0)),
                  server.request_count())
            << r.redirects;
        server.clear_faults();
    }
    // A successful exchange in between also starts the count again.
    for (int i = 0; i < 4; ++i) {
        server.inject("FolderSync", localserver::fault::redirect_without_location());
    }
    EXPECT_EQ("no error", connection_error_text(client));
    for (int i = 0; i < 5; ++i) {
        server.inject("FolderSync", localserver::fault::redirect_without_location());
    }
    EXPECT_EQ("no error", connection_error_text(client));
    EXPECT_EQ(1u, server.connection_count());
}

// With the broken connection the count stays at three, so three more redirects reach six and fail.
// After a 500 or a 401 it starts from zero, and the same three redirects stay within the limit.
TEST_F(Connection, RedirectCountSurvivesATransferFailureButNotAnotherStatus) {
    struct row {
        const char* name;
        localserver::fault ending; // ends a chain of three redirects
        std::string first, second; // outcomes of that exchange and of one with three more
    };
    const row rows[] = {
        {"broken connection", localserver::fault::close_mid_body(),
         curl_easy_strerror(CURLE_PARTIAL_FILE), "Too many HTTP redirects"},
        {"HTTP 500", localserver::fault::http(500), "Unexpected HTTP error: 500", "no error"},
        {"HTTP 401", localserver::fault::http(401), "unauthorized", "no error"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int i = 0; i < 3; ++i) {
            server.inject("FolderSync", localserver::fault::redirect_without_location());
        }
        server.inject("FolderSync", r.ending);
        EXPECT_EQ(r.first, connection_error_text(client));
        for (int i = 0; i < 3; ++i) {
            server.inject("FolderSync", localserver::fault::redirect_without_location());
        }
        EXPECT_EQ(r.second, connection_error_text(client));
        server.clear_faults();
        // A last plain exchange, so that the next row starts with a fresh redirect count and no
        // leftover faults.
        EXPECT_EQ("no error", connection_error_text(client));
    }
}

// A header spelled in lower case is treated like a redirect without a location: the client asks
// the same server again, which makes two requests there and none at the other one.
TEST_F(Connection, LowerCaseLocationHeaderIsIgnored) {
    localserver::server moved(settings());
    moved.start();
    server.inject("FolderSync", localserver::fault::redirect_lower_case(moved.endpoint_url()));
    EXPECT_EQ("no error", connection_error_text(client));
    EXPECT_EQ(2u, server.request_count());
    EXPECT_EQ(0u, moved.request_count());
}

TEST_F(Connection, RedirectsToOtherSchemesOrDownFromHttpsAreRefused) {
    // Stands at the port that three of the rows redirect to. Its accepted count stays 0 only if
    // the refusal comes before a connection is opened, not after a failed attempt.
    wire_listener wire;
    const std::string port = std::to_string(wire.port());
    const std::vector<std::vector<std::string>> headers = {
        {"ftp://127.0.0.1:" + port + "/Microsoft-Server-ActiveSync"},
        {"file:///etc/passwd"},
        {"gopher://127.0.0.1:" + port + "/"},
        // Moved to https, then down to plain http within the same answer.
        {"https://127.0.0.1:" + port + "/Microsoft-Server-ActiveSync",
         "http://127.0.0.1:" + port + "/Microsoft-Server-ActiveSync"},
    };
    for (const auto& h : headers) {
        // A new connection for each row, because a client remembers where it was redirected to and
        // its redirect count.
        eas::connection c(server.base_url(), "user@example.org", "secret", "device-1");
        server.inject("FolderSync", localserver::fault::redirect_headers(h));
        EXPECT_EQ("Refused redirect to an insecure location", connection_error_text(c)) << h.back();
    }
    EXPECT_EQ(0, wire.accepted());
}

// Note that 204 is an error although it is a 2xx status. The rows share one client, so each row
// also shows that the error before it did no lasting harm.
TEST_F(Connection, HttpStatusesMapToTheirErrors) {
    const std::pair<int, const char*> rows[] = {
        {401, "unauthorized"},
        {500, "Unexpected HTTP error: 500"},
        {204, "Unexpected HTTP error: 204"},
        {403, "Unexpected HTTP error: 403"},
        // A busy server is waited for, and the request sent again.
        {503, "no error"},
        {429, "no error"},
    };
    // Shortens the waiting after 503 and 429 to a few milliseconds, so that the retries do not
    // slow the test down.
    client.gate()->set_backoff(std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    for (const auto& r : rows) {
        server.inject("FolderSync", localserver::fault::http(r.first));
        EXPECT_EQ(r.second, connection_error_text(client)) << r.first;
    }
    // The connection stays usable, and 401 carries no text.
    EXPECT_EQ("no error", connection_error_text(client));
    server.inject("FolderSync", localserver::fault::http(401));
    try {
        exchange(client);
        FAIL();
    } catch (const eas::unauthorized_error& e) {
        EXPECT_STREQ("", e.what());
    }
}

TEST_F(Connection, WrongPasswordIsUnauthorized) {
    eas::connection c(server.base_url(), "user@example.org", "wrong", "d");
    EXPECT_EQ("unauthorized", connection_error_text(c));
}

TEST_F(Connection, RequestThatCannotBeEncodedIsNeverSent) {
    const std::string xml = eas::activesync_doctype() + "<FolderSync><SyncKey>0</Sync";
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    // Converting the same broken XML directly gives the code whose text the connection's error
    // must end with, so the test does not depend on the converter's wording.
    const int code = eas::xml_to_wbxml(xml, wbxml, length);
    ASSERT_NE(0, code);
    std::string response = "left as it was";
    try {
        client.execute("FolderSync", xml, response);
        FAIL();
    } catch (const eas::connection_error& e) {
        EXPECT_EQ("Unable to convert XML to WBXML: " + eas::wbxml_error_text(code), e.what());
    }
    EXPECT_EQ("left as it was", response);
    EXPECT_EQ(0u, server.request_count());
}

// A response type whose construction fails, as one built from unreadable XML does.
struct unreadable_response {
    // Takes the answer text because send() builds the response object from it. The throw therefore
    // happens after a successful exchange, at the last point where something can go wrong.
    explicit unreadable_response(const std::string&) { throw std::runtime_error("unreadable"); }
};

TEST_F(Connection, SendKeepsTheResponsePointerWhenAnythingFails) {
    // Starts with a response in place, so the test can tell an untouched pointer from one that was
    // reset to null.
    boost::shared_ptr<eas::foldersync::response> folders(new eas::foldersync::response(""));
    const eas::foldersync::response* const before = folders.get();
    server.inject("FolderSync", localserver::fault::http(500));
    EXPECT_THROW(client.send(eas::foldersync::request("0"), folders), eas::connection_error);
    EXPECT_EQ(before, folders.get());

    boost::shared_ptr<unreadable_response> unreadable;
    EXPECT_THROW(client.send(eas::foldersync::request("0"), unreadable), std::runtime_error);
    EXPECT_FALSE(unreadable);

    client.send(eas::foldersync::request("0"), folders);
    // Comparing addresses works because the old response is still owned while the new one is
    // built, so the new object cannot land at the same address.
    EXPECT_NE(before, folders.get());
    EXPECT_EQ(1, folders->status);
}

TEST_F(Connection, BodyThatIsNotWbxmlIsReportedWithTheCodecText) {
    const localserver::fault f = localserver::fault::not_wbxml();
    boost::shared_ptr<unsigned char> xml;
    unsigned int length = 0;
    const int code = eas::wbxml_to_xml(f.body, xml, length);
    ASSERT_NE(0, code);
    server.inject("FolderSync", f);
    EXPECT_EQ("Unable to convert WBXML to XML: " + eas::wbxml_error_text(code),
              connection_error_text(client));
}

TEST_F(Connection, GzipAnswerIsDecodedTransparently) {
    // The uncompressed answer is the yardstick for the zipped one. The sync keys differ between
    // the two, hence the comparison of sizes and not of text.
    const std::string plain = exchange(client);
    server.inject("FolderSync", localserver::fault::gzip());
    const std::string zipped = exchange(client);
    EXPECT_NE(std::string::npos, zipped.find("<Status>1</Status>"));
    // Same answer apart from the new sync key.
    EXPECT_EQ(plain.size(), zipped.size());
    EXPECT_NE(std::string::npos, server.requests().at(1).header("Accept-Encoding").find("gzip"));
}

TEST_F(Connection, TransportFailuresCarryLibcurlsText) {
    // Each fault is paired with the libcurl code it must produce. The expected text comes from
    // curl_easy_strerror(), so it follows the installed libcurl.
    const std::pair<localserver::fault, CURLcode> rows[] = {
        {localserver::fault::broken_gzip(), CURLE_BAD_CONTENT_ENCODING},
        {localserver::fault::close_mid_body(), CURLE_PARTIAL_FILE},
    };
    for (const auto& r : rows) {
        server.inject("FolderSync", r.first);
        EXPECT_EQ(curl_easy_strerror(r.second), connection_error_text(client));
        EXPECT_EQ("no error", connection_error_text(client)); // still usable
    }
}

TEST_F(Connection, StalledTransferTimesOut) {
    // libcurl judges the speed over its last few seconds, so even the shortest stall timeout
    // takes several seconds to fire.
    client.set_stall_timeout(1);
    // The server stays silent for 30 seconds, far longer than the stall timeout needs, so the
    // client's timeout ends the transfer and not the server.
    server.inject("FolderSync", localserver::fault::stall(30000));
    EXPECT_EQ(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), connection_error_text(client));
}

TEST_F(Connection, UnreachableServerFailsToConnect) {
    int port = 0;
    {
        // A port that was free a moment ago and has no listener now.
        wire_listener probe;
        // The port has to be read inside the block; at its end the listener is destroyed and the
        // port closed, so a connection to it is refused.
        port = probe.port();
    }
    eas::connection c("http://127.0.0.1:" + std::to_string(port), "u", "p", "d");
    EXPECT_EQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), connection_error_text(c));
}

TEST_F(Connection, SelfSignedCertificateIsRefused) {
    // Declared before the server, so it is destroyed after it and the certificate files exist for
    // as long as the server runs. They also have to be written before the server starts.
    localserver::temporary_directory dir;
    localserver::options o = settings();
    o.cert_file = dir.path() + "/cert.pem";
    o.key_file = dir.path() + "/key.pem";
    localserver::write_self_signed_certificate(o.cert_file, o.key_file);
    localserver::server tls(o);
    tls.start();
    ASSERT_EQ(0u, tls.base_url().find("https://127.0.0.1:"));
    eas::connection c(tls.base_url(), o.user, o.password, "d");
    EXPECT_EQ(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION), connection_error_text(c));
    // Verification fails during the TLS handshake, before HTTP begins, so neither the request nor
    // the password in its header reaches the server.
    EXPECT_EQ(0u, tls.request_count());
}

TEST_F(Connection, CancelFromAnotherThreadEndsAStalledExchange) {
    server.inject("FolderSync", localserver::fault::stall(10000));
    const auto started = std::chrono::steady_clock::now();
    std::thread canceler([this] {
        // Waits until the server has seen the request, then a little longer, so that the cancel
        // hits a transfer in progress and not one about to start, which is a case of its own
        // below.
        while (server.request_count() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.cancel();
    });
    const std::string outcome = connection_error_text(client);
    canceler.join();
    EXPECT_EQ("canceled", outcome);
    // Half of the ten-second stall, so a client that merely waited for the server to go on would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ("no error", connection_error_text(client));
}

// A cancel with no exchange running is kept and consumed by the next one, which ends before it
// sends anything, as the request count of 0 shows.
TEST_F(Connection, CancelBeforeTheExchangeStartsIsNotLost) {
    client.cancel();
    EXPECT_EQ("canceled", connection_error_text(client));
    EXPECT_EQ(0u, server.request_count());
    // The cancel is used up: the next exchange runs.
    EXPECT_EQ("no error", connection_error_text(client));
}

TEST_F(Connection, CancelEndsATransferThatTricklesOnQuickly) {
    // Two bytes a second keep the stall limit from ever firing; only the cancel ends it.
    server.inject("FolderSync", localserver::fault::drip(2));
    // Written by the canceling thread and read after join(), which is what makes sharing it
    // without a lock correct. The end time is taken before the join, so the join does not add to
    // the measured delay.
    std::chrono::steady_clock::time_point canceled_at;
    std::thread canceler([&] {
        while (server.request_count() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        canceled_at = std::chrono::steady_clock::now();
        client.cancel();
    });
    const std::string outcome = connection_error_text(client);
    const auto ended = std::chrono::steady_clock::now();
    canceler.join();
    EXPECT_EQ("canceled", outcome);
    // Far below libcurl's own once-a-second progress beat plus the drip's pauses.
    EXPECT_LT(ended - canceled_at, std::chrono::seconds(2));
    EXPECT_EQ("no error", connection_error_text(client));
}

TEST_F(Connection, AnswersLargerThanTheLimitFailWhileTheyArrive) {
    // 1048576 bytes, small enough to be passed quickly. The limit is inclusive: one byte more is
    // refused, while exactly this many get through to the decoder.
    const std::size_t limit = 1 << 20;
    client.set_max_answer_size(limit);
    EXPECT_EQ(limit, client.max_answer_size());
    const std::string too_large =
        "The server's answer is larger than the limit of " + std::to_string(limit) + " bytes";
    // The three ways a body can outgrow the limit: the length is known at the start, no length is
    // given and the body does not end, or a small compressed body unpacks to 64 times the limit.
    // The last shows that the unpacked bytes are the ones counted.
    const std::pair<const char*, localserver::fault> rows[] = {
        {"announced length", localserver::fault::zeros(limit + 1)},
        {"endless chunked body", localserver::fault::endless_body()},
        {"gzip that unpacks past the limit", localserver::fault::gzip_bomb(64 * limit)},
    };
    for (const auto& row : rows) {
        server.inject("FolderSync", row.second);
        EXPECT_EQ(too_large, connection_error_text(client)) << row.first;
        EXPECT_EQ("no error", connection_error_text(client)) << row.first;
    }
    // Up to the limit is fine as far as size goes (zeros are still no answer).
    server.inject("FolderSync", localserver::fault::zeros(limit));
    EXPECT_EQ(0u, connection_error_text(client).find("Unable to convert WBXML to XML: "));
}

TEST_F(Connection, DefaultAnswerLimitIsOneGibibyte) {
    // The shift is done in size_t; the result is 1073741824 bytes.
    EXPECT_EQ(std::size_t(1) << 30, client.max_answer_size());
}

TEST_F(Connection, ZerosAreNoAnswer) {
    // A body of zeros is not an empty body, even at a single byte: it must fail in the decoder
    // with the codec's text, not with the message for an empty answer.
    for (std::size_t size : {1u, 12u, 4096u}) {
        server.inject("FolderSync", localserver::fault::zeros(size));
        EXPECT_EQ("Unable to convert WBXML to XML: not a WBXML document",
                  connection_error_text(client))
            << size;
    }
}

} // namespace
