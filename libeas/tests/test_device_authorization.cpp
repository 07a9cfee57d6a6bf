// SPDX-License-Identifier: GPL-3.0-or-later
// Sign-in with a user code entered on another device, against the local server's authorization
// server: the polls until the user decides, the server's pace, refusals, expiry, cancellation and
// answers no real server sends.
#include "eas/device_authorization.hpp"
#include "eas/errors.hpp"
#include "eas/tokens.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "localserver/certificate.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "oauth_test_support.h"
#include "testing/eas_environment.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Only the two settings below are overwritten, so a base that carries a certificate keeps it and
// the same helper serves the HTTPS test.
localserver::options with(const localserver::device_authorization_options& d,
                          localserver::options o = localserver::options()) {
    o.accept_bearer = true;
    o.device_authorization = d;
    return o;
}

// With an interval of 0 the polls follow each other without a wait, so a test takes only as long
// as the behaviour it asks for.
localserver::device_authorization_options fast() {
    localserver::device_authorization_options d;
    d.interval_s = 0;
    return d;
}

// One sign-in against a server set up with `d`; the prompt it showed is kept.
struct sign_in {
    // The server is started before its addresses are read, since they need the port it listens on.
    // Both addresses are plain members, so a test can replace them before it calls run.
    explicit sign_in(const localserver::device_authorization_options& d,
                     const localserver::options& base = localserver::options())
        : server(with(d, base)) {
        server.start();
        device_url = server.oauth_device_authorization_url();
        token_url = server.oauth_token_url();
    }

    // Makes one blocking sign-in with the members as they stand at that moment, so client id,
    // network options and hook must be set before the call. By default nothing cancels it.
    eas::oauth_token_source::grant run(const std::function<bool()>& canceled = [] {
        return false;
    }) {
        return eas::device_authorization_grant(
            device_url, token_url, client_id, "EAS.AccessAsUser.All offline_access",
            [this](const eas::device_authorization_prompt& p) {
                ++shown;
                // Stored before the hook runs and kept after a failure, so tests can look at the
                // prompt even when the sign-in throws.
                prompt = p;
                if (on_show)
                    on_show(p);
            },
            canceled, network);
    }

    // The failure of a sign-in that must fail; its message never holds the user code.
    eas::connection_error failure(const std::function<bool()>& canceled = [] { return false; }) {
        try {
            run(canceled);
        } catch (const eas::connection_error& e) {
            // A sign-in refused before the prompt leaves the code empty, and searching for an
            // empty string succeeds at position 0, which would fail the check below for no reason.
            if (!prompt.user_code.empty()) {
                EXPECT_EQ(std::string::npos, std::string(e.what()).find(prompt.user_code));
            }
            return e;
        }
        // A sign-in that went through is recorded as a failure here; the empty error only gives
        // the caller something to compare.
        ADD_FAILURE() << "the sign-in succeeded";
        return eas::connection_error("");
    }

    localserver::server server;
    std::string device_url;
    std::string token_url;
    // Read anew on each run, which lets one test sign in twice with different trust settings.
    eas::network_options network;
    std::string client_id = oauthtest::client_id;
    eas::device_authorization_prompt prompt;
    int shown = 0;
    std::function<void(const eas::device_authorization_prompt&)> on_show;
};

TEST(DeviceAuthorization, GrantedOnceApprovedAfterPendingPolls) {
    localserver::device_authorization_options d = fast();
    // Polls 1 and 2 are answered as pending and the third brings the grant, hence exactly three
    // polls below and one token issued.
    d.approve_at_poll = 3;
    sign_in s(d);
    const eas::oauth_token_source::grant grant = s.run();

    EXPECT_FALSE(grant.access_token.empty());
    EXPECT_FALSE(grant.refresh_token.empty());
    EXPECT_EQ(3600, grant.expires_in_s);
    EXPECT_EQ(1, s.shown);
    EXPECT_EQ(3, s.server.device_polls());
    // Even at an interval of 0 the client must not poll sooner than the server allows.
    EXPECT_EQ(0, s.server.early_device_polls());
    EXPECT_EQ(1, s.server.access_tokens_issued());

    // What the user is told: the code, where to enter it, and for how long it holds.
    EXPECT_EQ(9u, s.prompt.user_code.size()) << s.prompt.user_code;
    EXPECT_EQ(s.server.oauth_device_verification_url(), s.prompt.verification_uri);
    EXPECT_EQ(s.prompt.verification_uri + "?user_code=" + s.prompt.user_code,
              s.prompt.verification_uri_complete);
    EXPECT_NE(std::string::npos, s.prompt.message.find(s.prompt.user_code));
    EXPECT_EQ(900, s.prompt.expires_in_s);
    // The 0 sent by the server is passed on as it is and not replaced by a default.
    EXPECT_EQ(0, s.prompt.interval_s);

    // The refresh token works like one from the browser sign-in.
    eas::oauth_token_source tokens(s.server.oauth_token_url(), oauthtest::client_id, "scope",
                                   grant);
    // The token handed in is the one to be replaced, so the source has to fetch another from the
    // server and cannot return the one it holds.
    EXPECT_NE(grant.access_token, tokens.refreshed_token(grant.access_token));
    EXPECT_EQ(1, s.server.token_refreshes());
}

TEST(DeviceAuthorization, UserApprovesOnAnotherDeviceWhileThePollsGoOn) {
    sign_in s(fast());
    std::thread user;
    // The hook runs inside the sign-in, before the polls can succeed, so it must return for
    // polling to go on. The approval therefore waits in a thread of its own.
    s.on_show = [&](const eas::device_authorization_prompt& p) {
        EXPECT_EQ(std::vector<std::string>{p.user_code}, s.server.pending_user_codes());
        // The code is copied into the thread, because the prompt reference is only good during the
        // callback while the thread runs on after it.
        user = std::thread([&s, code = p.user_code] {
            // Holding back until two polls have been counted makes sure the client lived through
            // an undecided answer before the approval.
            while (s.server.device_polls() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(s.server.approve_device_authorization(code));
        });
    };
    const eas::oauth_token_source::grant grant = s.run();
    // The thread uses the server and this test's locals, so it has to finish before they are
    // looked at or destroyed.
    user.join();
    EXPECT_FALSE(grant.access_token.empty());
    // A lower bound only, since more polls may arrive between the second one and the approval.
    EXPECT_GE(s.server.device_polls(), 2);
    EXPECT_TRUE(s.server.pending_user_codes().empty());
    // A code is decided once.
    EXPECT_FALSE(s.server.approve_device_authorization(s.prompt.user_code));
    EXPECT_FALSE(s.server.deny_device_authorization(s.prompt.user_code));
}

TEST(DeviceAuthorization, SlowDownAddsFiveSecondsToTheInterval) {
    localserver::device_authorization_options d = fast();
    // The first poll is answered with slow_down and the second with the grant. The interval grows
    // from 0 to 0 + 5 s, so the whole sign-in takes at least 5 s.
    d.slow_down_once = true;
    d.approve_at_poll = 2;
    sign_in s(d);
    const clock_type::time_point start = clock_type::now();
    EXPECT_FALSE(s.run().access_token.empty());
    EXPECT_GE(clock_type::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(2, s.server.device_polls());
    // The server answers a poll that comes sooner than it allows with slow_down and counts it.
    EXPECT_EQ(0, s.server.early_device_polls());
}

TEST(DeviceAuthorization, OlderMicrosoftFieldNamesAreUnderstood) {
    localserver::device_authorization_options d = fast();
    d.legacy_field_names = true;
    d.approve_at_poll = 1;
    sign_in s(d);
    EXPECT_FALSE(s.run().access_token.empty());
    EXPECT_EQ(s.server.oauth_device_verification_url(), s.prompt.verification_uri);
    // The older answer has no address with the code built in, and the field stays empty rather
    // than being put together by the client.
    EXPECT_EQ("", s.prompt.verification_uri_complete);
}

TEST(DeviceAuthorization, RefusalsAndExpiryEndTheSignIn) {
    // The user hook may be null, for cases where the server decides by itself.
    struct refusal {
        const char* name;
        localserver::device_authorization_options options;
        std::function<void(localserver::server&, const eas::device_authorization_prompt&)> user;
        std::string client_id;
        std::string message;
    };
    localserver::device_authorization_options denied_at_second_poll = fast();
    // One pending answer comes first, so the refusal is met in the middle of polling and not on
    // the first try.
    denied_at_second_poll.deny_at_poll = 2;
    localserver::device_authorization_options short_lived = fast();
    short_lived.lifetime_s = 1;
    // A server that keeps saying "pending" past the code's lifetime: the client stops itself.
    localserver::device_authorization_options never_ending = short_lived;
    never_ending.pending_after_expiry = true;
    const std::string declined = "The sign-in was refused (access_denied): you or your "
                                 "organisation declined Quillmere's access to the mailbox.";
    const std::vector<refusal> cases = {
        {"denied by the server", denied_at_second_poll, nullptr, oauthtest::client_id, declined},
        {"denied by the user", fast(),
         [](localserver::server& s, const eas::device_authorization_prompt& p) {
             // The user declines while the prompt is still being shown, so the first poll already
             // meets a decided code.
             EXPECT_TRUE(s.deny_device_authorization(p.user_code));
         },
         oauthtest::client_id, declined},
        {"expired", short_lived, nullptr, oauthtest::client_id,
         "The sign-in code expired before the sign-in was approved"},
        {"pending past expiry", never_ending, nullptr, oauthtest::client_id,
         "The sign-in code expired before the sign-in was approved"},
        {"unknown client", fast(), nullptr, "someone-else",
         "The device authorization endpoint refused the request (invalid_client)"},
    };
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.name);
        // A new server for each case, so its counters start at zero.
        sign_in s(r.options);
        s.client_id = r.client_id;
        if (r.user)
            s.on_show = [&](const eas::device_authorization_prompt& p) { r.user(s.server, p); };
        const clock_type::time_point start = clock_type::now();
        const eas::connection_error e = s.failure();
        // Refusal, expiry and an unknown client share one kind, so only the message tells them
        // apart.
        EXPECT_EQ(eas::failure::token_refused, e.kind());
        EXPECT_EQ(r.message, e.what());
        // A generous bound that catches a client which goes on polling after the end, above all in
        // the case where the server keeps answering pending.
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(0, s.server.access_tokens_issued());
    }
}

TEST(DeviceAuthorization, CancelEndsTheWaitBetweenPolls) {
    localserver::device_authorization_options d;
    // Far longer than the 10 s allowed below, so the test passes only if the wait itself is broken
    // off.
    d.interval_s = 30;
    sign_in s(d);
    // Atomic because the helper thread writes it while the sign-in reads it through the callback.
    std::atomic<bool> stop{false};
    std::thread user;
    s.on_show = [&](const eas::device_authorization_prompt&) {
        user = std::thread([&stop] {
            // Gives the sign-in time to leave the prompt and enter its first wait, so the
            // cancellation lands between polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop = true;
        });
    };
    const clock_type::time_point start = clock_type::now();
    const eas::connection_error e = s.failure([&stop] { return stop.load(); });
    user.join();
    EXPECT_EQ(eas::failure::canceled, e.kind());
    EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
    // The first poll comes only after a full interval, and the cancellation arrived before that.
    EXPECT_EQ(0, s.server.device_polls());
}

TEST(DeviceAuthorization, CanceledBeforeTheStartAsksNothing) {
    sign_in s(fast());
    // The callback is asked before the first request, so no code is issued that nobody would use
    // and no prompt appears.
    const eas::connection_error e = s.failure([] { return true; });
    EXPECT_EQ(eas::failure::canceled, e.kind());
    EXPECT_EQ(0, s.shown);
    EXPECT_EQ(0u, s.server.request_count());
}

TEST(DeviceAuthorization, AnswersNoRealServerSendsAreRefused) {
    // A valid address shared by the cases that are about the codes, so that the address cannot be
    // the reason for their refusal.
    const std::string address = "\"verification_uri\":\"https://login.example.test/device\"";
    struct hostile {
        const char* name;
        std::string answer;      // of the device authorization endpoint (empty: the real one)
        std::string poll_answer; // of the token endpoint (empty: the real one)
        std::string message;
    };
    // The escape in the user code is written with a doubled backslash, so it travels as a JSON
    // escape and becomes a control character only when the client parses it. The large answers are
    // 2 MiB; the one made of blanks has no content to object to, so its size must be what stops
    // it.
    const std::vector<hostile> cases = {
        {"not JSON", "<html>sign in</html>", "",
         "The device authorization endpoint answered HTTP 200 without a readable answer"},
        {"no codes", "{" + address + "}", "",
         "The device authorization endpoint answered without a usable device and user code"},
        {"no address", "{\"device_code\":\"d\",\"user_code\":\"U\"}", "",
         "The device authorization endpoint answered without a usable verification address"},
        {"address that is not a web page",
         "{\"device_code\":\"d\",\"user_code\":\"U\",\"verification_uri\":\"javascript:x()\"}", "",
         "The device authorization endpoint answered without a usable verification address"},
        {"address with blanks",
         "{\"device_code\":\"d\",\"user_code\":\"U\",\"verification_uri\":\"https://a b\"}", "",
         "The device authorization endpoint answered without a usable verification address"},
        {"terminal escape in the user code",
         "{\"device_code\":\"d\",\"user_code\":\"\\u001b]0;x\\u0007U\"," + address + "}", "",
         "The device authorization endpoint answered without a usable device and user code"},
        {"too large", "{\"message\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}", "",
         "The device authorization endpoint sent an answer too large to read"},
        {"poll answer not JSON", "", "<html>",
         "The token endpoint answered HTTP 200 without a "
         "readable token"},
        {"poll answer without a token", "", "{\"access_token\":\"\"}",
         "The token endpoint refused the request"},
        {"poll answer too large", "", std::string(2 * 1024 * 1024, ' '),
         "The token endpoint sent an answer too large to read"},
    };
    for (const hostile& h : cases) {
        SCOPED_TRACE(h.name);
        localserver::device_authorization_options d = fast();
        // An empty string leaves the server's own answer in place, so each case disturbs one of
        // the two steps.
        d.raw_answer = h.answer;
        d.raw_poll_answer = h.poll_answer;
        sign_in s(d);
        const eas::connection_error e = s.failure();
        EXPECT_EQ(h.message, e.what());
        // A malformed answer is not a decision about the user, so it is kept apart from
        // token_refused, the kind for refusals and expiry.
        EXPECT_EQ(eas::failure::other, e.kind());
        // A bad first answer must be refused before anything is shown. With a bad poll answer the
        // prompt has already appeared once.
        EXPECT_EQ(h.answer.empty() ? 1 : 0, s.shown);
    }
}

TEST(DeviceAuthorization, PromptTextsLoseControlCharacters) {
    localserver::device_authorization_options d = fast();
    // The lifetime is sent as a string and the interval as a very large number, to show that the
    // first is still read and the second is capped. The device code is made up, so the sign-in
    // could not succeed and is cancelled as soon as the prompt has been shown.
    d.raw_answer = "{\"device_code\":\"not-issued\",\"user_code\":\"ABCD-EFGH\","
                   "\"verification_uri\":\"https://login.example.test/device\","
                   "\"verification_uri_complete\":\"https://login.example.test/device?\\u001b\","
                   "\"message\":\"Open\\u001b[2J the page\\nnow \\u00e9\","
                   "\"expires_in\":\"600\",\"interval\":100000}";
    sign_in s(d);
    // Shown, the prompt is all this test wants.
    const eas::connection_error e = s.failure([&s] { return s.shown > 0; });
    EXPECT_EQ(eas::failure::canceled, e.kind());
    EXPECT_EQ("ABCD-EFGH", s.prompt.user_code);
    EXPECT_EQ("https://login.example.test/device", s.prompt.verification_uri);
    // An address with a control character is dropped whole, because removing the character would
    // leave a different address. The sign-in goes on, as the plain address is enough.
    EXPECT_EQ("", s.prompt.verification_uri_complete);
    // The escape character vanishes and leaves a harmless "[2J", the line break turns into a
    // blank, and the accented letter survives as its two UTF-8 bytes.
    EXPECT_EQ("Open[2J the page now \xc3\xa9", s.prompt.message);
    EXPECT_EQ(600, s.prompt.expires_in_s);
    // No server makes the client wait more than a minute between polls.
    EXPECT_EQ(60, s.prompt.interval_s);
}

TEST(DeviceAuthorization, ReachesTheServerByItsNameOverVerifiedHttps) {
    localserver::temporary_directory dir;
    localserver::options tls;
    tls.cert_file = dir.path() + "/cert.pem";
    tls.key_file = dir.path() + "/key.pem";
    // The files must exist before the sign_in object is built, because its constructor starts the
    // server that reads them.
    localserver::write_self_signed_certificate(tls.cert_file, tls.key_file, "login.example.test");
    localserver::device_authorization_options d = fast();
    d.approve_at_poll = 1;
    sign_in s(d, tls);
    // Replaces the addresses filled in by the constructor with ones under the certificate's name.
    // The mapping below then leads port 443 of that name to the server's real port.
    s.device_url = "https://login.example.test/oauth2/v2.0/devicecode";
    s.token_url = "https://login.example.test/oauth2/v2.0/token";
    s.network.connect_to = {"login.example.test:443:127.0.0.1:" + std::to_string(s.server.port())};
    s.network.ca_file = tls.cert_file;
    EXPECT_FALSE(s.run().access_token.empty());
    EXPECT_EQ("https://login.example.test/devicelogin", s.prompt.verification_uri);

    // Without the trust anchor the certificate is not taken on trust.
    s.network.ca_file.clear();
    EXPECT_EQ(eas::failure::untrusted, s.failure().kind());
}

TEST(DeviceAuthorization, PlainHttpEndpointsOnlyOnLoopback) {
    // Only the first address is plain HTTP, so that one alone must cause the refusal. Both
    // callbacks are empty, which works because the addresses are checked first; calling an empty
    // std::function would throw another type and fail the test.
    EXPECT_THROW(eas::device_authorization_grant("http://login.example.test/devicecode",
                                                 "https://login.example.test/token",
                                                 oauthtest::client_id, "scope", nullptr, nullptr),
                 eas::connection_error);
}

} // namespace
