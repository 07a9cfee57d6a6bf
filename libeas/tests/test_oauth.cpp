// SPDX-License-Identifier: GPL-3.0-or-later
// OAuth 2.0 against the local server's authorization server: the code grant with PKCE, and the
// token source's refresh before expiry and after a refusal, shared across threads.
#include "eas/errors.hpp"
#include "eas/initialize.hpp"
#include "eas/tokens.hpp"

#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <set>
#include <thread>

#include "localserver/server.hpp"
#include "oauth_test_support.h"
#include "testing/eas_environment.h"

namespace {

using namespace oauthtest;

class OAuth : public ::testing::Test {
protected:
    // Uses no member of the fixture, which matters because it is called while the server member is
    // still being initialised.
    localserver::options settings() {
        localserver::options o;
        o.accept_bearer = true;
        // Short enough for a test to wait until a token is nearly expired.
        o.access_token_lifetime_s = 2;
        return o;
    }

    std::string code_for(const std::string& v, const std::string& state = "xyz") {
        return oauthtest::code_for(server, v, state);
    }
    eas::oauth_token_source::grant redeem(const std::string& code, const std::string& v) {
        return oauthtest::redeem(server, code, v);
    }

    localserver::server server{settings()};
    // Initialising this member starts the server. It must stay below the server's declaration,
    // since members are initialised in the order they are declared.
    const int port = server.start();
    const std::string verifier = oauthtest::verifier;
};

// The state comes back in the percent-encoded form it was sent in, "s%201" and not "s 1", and the
// address must begin with the redirect URI, not merely contain it.
TEST_F(OAuth, AuthorizeRedirectsAtOnceWithCodeAndState) {
    const std::string location = authorize(
        server, "response_type=code&client_id=" + std::string(client_id) +
                    "&redirect_uri=" + redirect_uri +
                    "&state=s%201&code_challenge_method=S256&code_challenge=" + s256(verifier));
    EXPECT_EQ(0u, location.find(std::string(redirect_uri) + "?code=")) << location;
    EXPECT_NE(std::string::npos, location.find("&state=s%201")) << location;
}

// The three requests lack a challenge, use the "plain" method, and name an unknown client. An
// empty location means that no redirect was made, so no code was given out.
TEST_F(OAuth, AuthorizeRefusesRequestsWithoutS256Challenge) {
    for (const std::string& query :
         {"response_type=code&client_id=" + std::string(client_id) +
              "&redirect_uri=" + redirect_uri,
          "response_type=code&client_id=" + std::string(client_id) + "&redirect_uri=" +
              redirect_uri + "&code_challenge_method=plain&code_challenge=" + verifier,
          "response_type=code&client_id=someone-else&redirect_uri=" + std::string(redirect_uri) +
              "&code_challenge_method=S256&code_challenge=" + s256(verifier)}) {
        EXPECT_EQ("", authorize(server, query)) << query;
    }
}

// A code is good for a single attempt, right or wrong, so a verifier cannot be guessed by trying
// again with the same code.
TEST_F(OAuth, CodeIsRedeemedOnlyWithItsVerifierAndOnlyOnce) {
    std::string code = code_for(verifier);
    try {
        redeem(code, verifier + "x");
        ADD_FAILURE() << "a wrong verifier was accepted";
    } catch (const eas::connection_error& e) {
        EXPECT_EQ(eas::failure::token_refused, e.kind());
        EXPECT_STREQ("The token endpoint refused the request (invalid_grant)", e.what());
    }
    // The code is spent after a failed attempt too.
    EXPECT_THROW(redeem(code, verifier), eas::connection_error);

    code = code_for(verifier);
    const auto grant = redeem(code, verifier);
    EXPECT_FALSE(grant.access_token.empty());
    EXPECT_FALSE(grant.refresh_token.empty());
    EXPECT_EQ(2, grant.expires_in_s);
    EXPECT_THROW(redeem(code, verifier), eas::connection_error);
    // Of the four attempts only one succeeded, and the refused ones must not have issued a token.
    EXPECT_EQ(1, server.access_tokens_issued());
}

TEST_F(OAuth, TokenIsRefreshedShortlyBeforeItExpires) {
    eas::oauth_token_source tokens(server.oauth_token_url(), client_id, "scope",
                                   redeem(code_for(verifier), verifier));
    const std::string first = tokens.token();
    EXPECT_EQ(first, tokens.token());
    EXPECT_EQ(0, tokens.refresh_count());
    // After 1.5 of the 2 seconds the token is still valid, so the new one below can only come from
    // refreshing ahead of expiry. The margin must also be shorter than the whole lifetime, or the
    // second call above would already have refreshed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string second = tokens.token();
    EXPECT_NE(first, second);
    EXPECT_EQ(1, tokens.refresh_count());
    EXPECT_EQ(1, server.token_refreshes());
}

// Four threads report the same rejected token at about the same time. One refresh must serve them
// all: a caller whose token has already been replaced gets the current one, not another refresh.
TEST_F(OAuth, RefusedTokenIsRefreshedOnceForAllCallers) {
    eas::oauth_token_source tokens(server.oauth_token_url(), client_id, "scope",
                                   redeem(code_for(verifier), verifier));
    const std::string rejected = tokens.token();
    std::atomic<int> distinct{0};
    std::set<std::string> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            const std::string next = tokens.refreshed_token(rejected);
            // The lock protects only the test's own set; the call above it is made unlocked, so
            // that the threads really meet inside the token source.
            std::lock_guard<std::mutex> lock(m);
            if (seen.insert(next).second)
                ++distinct;
        });
    }
    for (auto& t : threads)
        t.join();
    // The threads are joined by now, so the set and the counts can be read without the lock.
    EXPECT_EQ(1, distinct.load());
    EXPECT_EQ(1, tokens.refresh_count());
    EXPECT_EQ(0u, seen.count(rejected));
}

TEST_F(OAuth, RevokedRefreshTokenEndsTheSignIn) {
    eas::oauth_token_source::grant grant = redeem(code_for(verifier), verifier);
    grant.refresh_token = "not-issued";
    eas::oauth_token_source tokens(server.oauth_token_url(), client_id, "scope", grant);
    try {
        // The access token is still fresh, so token() could simply return it. Reporting it as
        // rejected forces the refresh, which then fails on the unknown refresh token.
        tokens.refreshed_token(grant.access_token);
        ADD_FAILURE();
    } catch (const eas::connection_error& e) {
        EXPECT_EQ(eas::failure::token_refused, e.kind());
        // Tokens never appear in messages.
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("not-issued"));
    }
}

// The request would carry credentials, so a host elsewhere is refused over plain http. The local
// server is not needed, hence no fixture.
TEST(OAuthEndpoint, PlainHttpOnlyOnLoopback) {
    EXPECT_THROW(eas::oauth_token_source::request("http://login.example.test/token", "a=b",
                                                  eas::network_options()),
                 eas::connection_error);
}

} // namespace
