// SPDX-License-Identifier: GPL-3.0-or-later
// How a connection reaches and signs in to a server: the OPTIONS check, Bearer tokens with
// refresh and retry, the Bearer challenge, cookies, host mapping with TLS, and the kinds of
// failure a user is told apart.
#include "eas/eas.hpp"
#include "eas/network.hpp"
#include "eas/tokens.hpp"

#include "../src/transfer_setup.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "exchange_support.h"
#include "localserver/certificate.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "oauth_test_support.h"
#include "testing/eas_environment.h"
#include "testing/loopback.h"

namespace {

// The local servers and the clients below use the same two values, so a test that wants a failed
// sign-in passes another password to its connection and leaves the server alone.
const char user[] = "user@example.test";
const char password[] = "secret";

// Returns a fresh copy on each call, which lets a test change one setting without touching the
// others.
localserver::options account() {
    localserver::options o;
    o.user = user;
    o.password = password;
    return o;
}

using exchangetest::failure_of;
using exchangetest::folder_sync;

TEST(ProtocolCheck, OptionsNamesTheVersionsTheServerOffers) {
    localserver::server s(account());
    s.start();
    eas::connection c(s.base_url(), user, password, "device-1");
    // The check sends OPTIONS before any command, so it is entry 0 of the server's log and the
    // FolderSync that follows is entry 1.
    const auto versions = c.check_protocol_version();
    // The whole offer comes back in the server's order, including 2.5, 12.0 and 12.1, which are
    // not enough on their own, as the next test shows.
    EXPECT_EQ((std::vector<std::string>{"2.5", "12.0", "12.1", "14.0", "14.1"}), versions);
    const auto r = s.requests().at(0);
    EXPECT_EQ("OPTIONS", r.method);
    EXPECT_EQ("/Microsoft-Server-ActiveSync", r.path);
    EXPECT_EQ(user, r.auth_user);
    // The handle goes on with POST afterwards.
    folder_sync(c);
    EXPECT_EQ("POST", s.requests().at(1).method);
}

TEST(ProtocolCheck, ServersWithoutAKnownVersionAreRefused) {
    struct row {
        std::string offered;
        eas::failure kind;
        std::string message;
    };
    // The first row offers real versions but none the client can use, so the message lists both
    // sides. The last holds only a comma and blanks: splitting it leaves no version, and it must
    // end like the empty offer and not as a list of blank names.
    for (const row& r :
         {row{"2.5,12.0,12.1", eas::failure::protocol_version,
              "The server offers ActiveSync 2.5, 12.0, 12.1; Quillmere needs one of 16.1, 16.0, "
              "14.1, 14.0"},
          row{"", eas::failure::protocol_version,
              "The server did not say which ActiveSync versions it supports"},
          row{" , ", eas::failure::protocol_version,
              "The server did not say which ActiveSync versions it supports"}}) {
        localserver::options o = account();
        o.protocol_versions = r.offered;
        localserver::server s(o);
        s.start();
        eas::connection c(s.base_url(), user, password, "device-1");
        try {
            c.check_protocol_version();
            // Reached only when the check accepted the offer. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << r.offered;
        } catch (const eas::connection_error& e) {
            EXPECT_EQ(r.kind, e.kind()) << r.offered;
            EXPECT_EQ(r.message, e.what()) << r.offered;
        }
    }
}

TEST(ProtocolCheck, WrongPasswordIsToldOnOptions) {
    localserver::server s(account());
    s.start();
    eas::connection c(s.base_url(), user, "wrong", "device-1");
    // The password is judged on the check itself, before any command is sent. The type alone does
    // not say why: a demand for Microsoft sign-in is thrown as the same type with another kind.
    EXPECT_THROW(c.check_protocol_version(), eas::unauthorized_error);
}

TEST(ProtocolCheck, EndpointUrlFromAutodiscoverIsUsedAsItIs) {
    localserver::server s(account());
    s.start();
    // The address already ends in the ActiveSync path, whereas the other tests give only the base.
    // The loop over the log would catch a path appended a second time, for OPTIONS as well as for
    // POST.
    eas::connection c(s.endpoint_url(), user, password, "device-1");
    c.check_protocol_version();
    folder_sync(c);
    for (const auto& r : s.requests())
        EXPECT_EQ("/Microsoft-Server-ActiveSync", r.path);
}

// Members are initialised in the order they are declared, so the server exists before the
// initialiser of port starts it. Each test therefore begins with a running server that takes
// Bearer tokens, refuses Basic and lets its tokens lapse after 3 s.
class Bearer : public ::testing::Test {
protected:
    // Static because it is called while the fixture is still being built, to initialise the server
    // member.
    static localserver::options settings() {
        localserver::options o = account();
        o.accept_bearer = true;
        o.refuse_basic = true;
        o.access_token_lifetime_s = 3;
        return o;
    }
    // Each call goes through a sign-in of its own: it gets a code from the fixture's server,
    // redeems it and wraps the grant. The result is shared so that several connections can hold
    // one source and see the same refreshed token.
    std::shared_ptr<eas::oauth_token_source> tokens() {
        return std::make_shared<eas::oauth_token_source>(
            server.oauth_token_url(), oauthtest::client_id, "scope",
            oauthtest::redeem(server, oauthtest::code_for(server)));
    }

    localserver::server server{settings()};
    const int port = server.start();
};

TEST_F(Bearer, TokenGoesInsteadOfThePassword) {
    auto source = tokens();
    eas::connection c(server.base_url(), user, password, "device-1");
    c.set_token_source(source);
    c.check_protocol_version();
    folder_sync(c);
    for (const auto& r : server.requests()) {
        // Token endpoint requests land in the same log and do not carry the access token this test
        // looks for.
        if (r.path != "/Microsoft-Server-ActiveSync")
            continue;
        // The source is read after the exchange, so the match needs its token to be still the one
        // that was sent.
        EXPECT_EQ(source->token(), r.auth_bearer);
        EXPECT_TRUE(r.auth_password.empty());
    }
}

TEST_F(Bearer, RefusedTokenIsRefreshedAndTheCommandRepeated) {
    auto source = tokens();
    eas::connection c(server.base_url(), user, password, "device-1");
    c.set_token_source(source);
    folder_sync(c);
    // The token lapses on the server alone, well before its 3 s are over. The client learns of it
    // from the refusal, which exercises the retry and not a refresh made ahead of time.
    server.expire_access_tokens();
    // Clearing the log drops the sign-in and the first FolderSync, so index 0 below is the refused
    // command.
    server.clear_requests();
    EXPECT_NE(std::string::npos, folder_sync(c).find("<Status>1</Status>"));
    EXPECT_EQ(1, server.token_refreshes());
    const auto requests = server.requests();
    // FolderSync refused, the token endpoint, FolderSync again.
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("FolderSync", requests[0].command);
    EXPECT_EQ("/oauth2/v2.0/token", requests[1].path);
    EXPECT_EQ("FolderSync", requests[2].command);
    EXPECT_NE(requests[0].auth_bearer, requests[2].auth_bearer);
}

TEST_F(Bearer, TokenRefusedAgainAfterRefreshIsAFailedSignIn) {
    localserver::options o = account();
    o.accept_bearer = false; // never takes a token
    localserver::server elsewhere(o);
    elsewhere.start();
    eas::connection c(elsewhere.base_url(), user, password, "device-1");
    // The source refreshes at the fixture's server, where this succeeds, while the commands go to
    // the other server. Even a new token is thus refused there.
    c.set_token_source(tokens());
    // A refused token is not a wrong password.
    EXPECT_EQ(eas::failure::token_refused, failure_of(c).first);
    // The command and one repeat, with no third attempt. The refresh is not in this count because
    // it went to the fixture's server.
    EXPECT_EQ(2u, elsewhere.request_count());
}

TEST_F(Bearer, BasicAnsweredWithABearerChallengeAsksForMicrosoftSignIn) {
    eas::connection c(server.base_url(), user, password, "device-1");
    EXPECT_EQ(eas::failure::microsoft_sign_in, failure_of(c).first);
    try {
        // OPTIONS must report the same kind as a command, because either can be the first request
        // a user's sign-in makes.
        c.check_protocol_version();
        ADD_FAILURE();
    } catch (const eas::unauthorized_error& e) {
        EXPECT_EQ(eas::failure::microsoft_sign_in, e.kind());
    }
    // A server that takes both: a wrong password is a wrong password.
    localserver::options both = account();
    // Basic is not refused here, so the 401 comes from the password itself, and the mere presence
    // of Bearer support must not turn it into a demand for Microsoft sign-in.
    both.accept_bearer = true;
    localserver::server s(both);
    s.start();
    eas::connection wrong(s.base_url(), user, "wrong", "device-1");
    EXPECT_EQ(eas::failure::unauthorized, failure_of(wrong).first);
}

TEST_F(Bearer, WorkersShareOneSourceWhileTokensExpireEverySecondOrTwo) {
    auto source = tokens();
    std::atomic<int> exchanges{0};
    std::atomic<int> failures{0};
    // Longer than the 3 s a token lives, so the run crosses at least one expiry.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        // The worker number is captured by value because the loop variable changes while threads
        // start. The rest is captured by reference, which holds because the threads are joined
        // before those locals end.
        workers.emplace_back([&, w] {
            // Each worker has its own connection and device id; the token source is the only
            // client object they share.
            eas::connection c(server.base_url(), user, password, "device-" + std::to_string(w));
            c.set_token_source(source);
            while (std::chrono::steady_clock::now() < end) {
                try {
                    folder_sync(c);
                    ++exchanges;
                } catch (const eas::connection_error&) {
                    // Failures are counted and the loop goes on, so one refused exchange shows in
                    // the total and does not end the thread with an escaped exception.
                    ++failures;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(0, failures.load());
    // A low floor that shows the workers kept going: with a 20 ms pause, three workers could make
    // at most about 675 exchanges in 4.5 s (4500 / 20 = 225 each).
    EXPECT_GT(exchanges.load(), 30);
    // Tokens of 3 s over 4.5 s: refreshed ahead of time at least once, by one worker for all.
    EXPECT_GE(source->refresh_count(), 1);
    EXPECT_EQ(source->refresh_count(), server.token_refreshes());
}

TEST(Cookies, ACookieSetInOneConnectionReturnsWithTheNextOfTheRun) {
    localserver::options o = account();
    o.session_cookie = "session=abc123";
    localserver::server s(o);
    s.start();
    eas::network_options network;
    // The jar belongs to the options and not to a connection, so it outlives the first connection,
    // which is gone at the end of the block below.
    network.cookies = std::make_shared<eas::cookie_jar>();
    {
        eas::connection first(s.base_url(), user, password, "device-1");
        first.set_network(network);
        folder_sync(first);
        folder_sync(first);
    }
    eas::connection second(s.base_url(), user, password, "device-2");
    second.set_network(network);
    folder_sync(second);
    // No network options are set here, so this connection has no jar and must not pick up the
    // cookie from the others in the process.
    eas::connection without(s.base_url(), user, password, "device-3");
    folder_sync(without);
    const auto r = s.requests();
    ASSERT_EQ(4u, r.size());
    // The first request goes out before the server has set anything. The second shows reuse within
    // a connection, the third reuse across connections.
    EXPECT_EQ("", r[0].header("Cookie"));
    EXPECT_EQ("session=abc123", r[1].header("Cookie"));
    EXPECT_EQ("session=abc123", r[2].header("Cookie"));
    EXPECT_EQ("", r[3].header("Cookie"));
}

class Reaching : public ::testing::Test {
protected:
    Reaching() {
        localserver::write_self_signed_certificate(cert(), key(), "mail.example.test");
        tls = account();
        tls.cert_file = cert();
        tls.key_file = key();
    }
    std::string cert() const { return dir.path() + "/cert.pem"; }
    std::string key() const { return dir.path() + "/key.pem"; }

    localserver::temporary_directory dir;
    localserver::options tls;
};

TEST_F(Reaching, MappedHostNameIsVerifiedAgainstItsCertificate) {
    localserver::server s(tls);
    s.start();
    eas::network_options network;
    // The libcurl form is host:port:connect-host:connect-port. Only the connection is redirected:
    // the URL keeps its name for the Host header and the certificate check, and 443 must match the
    // port the https URL implies.
    network.connect_to = {"mail.example.test:443:127.0.0.1:" + std::to_string(s.port())};
    network.ca_file = cert();
    eas::connection c("https://mail.example.test", user, password, "device-1");
    c.set_network(network);
    c.check_protocol_version();
    folder_sync(c);
    EXPECT_EQ("mail.example.test", s.requests().at(0).header("Host"));

    // The same server under a name its certificate does not hold.
    network.connect_to = {"other.example.test:443:127.0.0.1:" + std::to_string(s.port())};
    eas::connection other("https://other.example.test", user, password, "device-1");
    other.set_network(network);
    EXPECT_EQ(eas::failure::untrusted, failure_of(other).first);

    // The right name without the trust anchor.
    network.connect_to = {"mail.example.test:443:127.0.0.1:" + std::to_string(s.port())};
    // The certificate is self-signed, so without this file nothing vouches for it even though the
    // name is right.
    network.ca_file.clear();
    eas::connection untrusted("https://mail.example.test", user, password, "device-1");
    untrusted.set_network(network);
    EXPECT_EQ(eas::failure::untrusted, failure_of(untrusted).first);
}

TEST_F(Reaching, PlainHttpGoesOnlyToThisMachine) {
    localserver::server s(account());
    s.start();
    eas::network_options network;
    // The mapping leads to this machine, but the rule goes by the host name in the URL, so the
    // connection is refused all the same.
    network.connect_to = {"mail.example.test:80:127.0.0.1:" + std::to_string(s.port())};
    eas::connection c("http://mail.example.test", user, password, "device-1");
    c.set_network(network);
    EXPECT_EQ("The server address must start with https://", failure_of(c).second);
    EXPECT_THROW(c.check_protocol_version(), eas::connection_error);
    // The refusal comes before anything is sent, so the password never leaves in plain text.
    EXPECT_EQ(0u, s.request_count());
}

TEST_F(Reaching, FailuresAreToldApart) {
    eas::connection unreachable("http://127.0.0.1:" + std::to_string(testsupport::closed_port()),
                                user, password, "device-1");
    EXPECT_EQ(eas::failure::unreachable, failure_of(unreachable).first);

    localserver::server s(account());
    s.start();
    eas::connection c(s.base_url(), user, password, "device-1");
    eas::network_options quick;
    // The injected stall lasts 30000 ms, so the client gives up after about 1 s, long before the
    // server would answer.
    quick.stall_timeout_s = 1;
    c.set_network(quick);
    s.inject("FolderSync", localserver::fault::stall(30000));
    // Kept in a variable because both kind and message are used, and a second call would send
    // another command.
    const auto stalled = failure_of(c);
    EXPECT_EQ(eas::failure::timeout, stalled.first) << stalled.second;
    // The same connection goes on after the timeout, so each further fault also shows that an
    // earlier failure leaves it usable.
    s.inject("FolderSync", localserver::fault::http(404));
    EXPECT_EQ(eas::failure::not_activesync, failure_of(c).first);
    s.inject("FolderSync", localserver::fault::not_wbxml());
    EXPECT_EQ(eas::failure::not_activesync, failure_of(c).first);
    // A server error says nothing about the address or the sign-in, so it has no kind of its own,
    // unlike the 404 above.
    s.inject("FolderSync", localserver::fault::http(500));
    EXPECT_EQ(eas::failure::other, failure_of(c).first);

    eas::connection wrong(s.base_url(), user, "wrong", "device-1");
    EXPECT_EQ(eas::failure::unauthorized, failure_of(wrong).first);
}

// Curl codes are passed to the classifier directly, because a real lookup failure would depend on
// the resolver of the machine that runs the test. The last line covers a code without a kind of
// its own, which falls to other.
TEST(TransferFailure, NameLookupFailureIsHostNotFound) {
    EXPECT_EQ(eas::failure::host_not_found, eas::detail::classify(CURLE_COULDNT_RESOLVE_HOST));
    EXPECT_EQ(eas::failure::unreachable, eas::detail::classify(CURLE_COULDNT_CONNECT));
    EXPECT_EQ(eas::failure::timeout, eas::detail::classify(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(eas::failure::untrusted, eas::detail::classify(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(eas::failure::other, eas::detail::classify(CURLE_RECV_ERROR));
}

} // namespace
