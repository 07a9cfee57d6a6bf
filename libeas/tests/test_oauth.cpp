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

#include "localserver/server.h"

namespace {

class eas_environment : public ::testing::Environment {
public:
    void SetUp() override { eas::initialize(); }
    void TearDown() override { eas::cleanup(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new eas_environment);

const char client_id[] = "quillmere-test-client";
const char redirect_uri[] = "http://127.0.0.1:9/callback";

std::string base64url(const unsigned char* data, std::size_t length) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

std::string s256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return base64url(digest, length);
}

// GET on the authorize URL without following the redirect; returns the Location header.
std::string authorize(const localserver::server& s, const std::string& query) {
    CURL* handle = curl_easy_init();
    const std::string url = s.oauth_authorize_url() + "?" + query;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    curl_easy_perform(handle);
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    const std::string result = location ? location : "";
    curl_easy_cleanup(handle);
    return result;
}

std::string code_of(const std::string& location) {
    const auto start = location.find("code=");
    if (start == std::string::npos)
        return std::string();
    return location.substr(start + 5, location.find('&', start) - start - 5);
}

class OAuth : public ::testing::Test {
protected:
    localserver::options settings() {
        localserver::options o;
        o.accept_bearer = true;
        o.access_token_lifetime_s = 2;
        return o;
    }

    std::string code_for(const std::string& verifier, const std::string& state = "xyz") {
        const std::string location =
            authorize(server, "response_type=code&client_id=" + std::string(client_id) +
                                  "&redirect_uri=" + redirect_uri + "&state=" + state +
                                  "&code_challenge_method=S256&code_challenge=" + s256(verifier));
        return code_of(location);
    }

    eas::oauth_token_source::grant redeem(const std::string& code, const std::string& verifier) {
        return eas::oauth_token_source::request(
            server.oauth_token_url(),
            "grant_type=authorization_code&client_id=" + std::string(client_id) +
                "&redirect_uri=" + eas::oauth_token_source::form_escaped(redirect_uri) +
                "&code=" + code + "&code_verifier=" + verifier,
            eas::network_options());
    }

    localserver::server server{settings()};
    const int port = server.start();
    const std::string verifier = "a-verifier-of-sufficient-length-0123456789-abcdefghijklmnop";
};

TEST_F(OAuth, AuthorizeRedirectsAtOnceWithCodeAndState) {
    const std::string location = authorize(
        server, "response_type=code&client_id=" + std::string(client_id) +
                    "&redirect_uri=" + redirect_uri +
                    "&state=s%201&code_challenge_method=S256&code_challenge=" + s256(verifier));
    EXPECT_EQ(0u, location.find(std::string(redirect_uri) + "?code=")) << location;
    EXPECT_NE(std::string::npos, location.find("&state=s%201")) << location;
}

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

TEST_F(OAuth, CodeIsRedeemedOnlyWithItsVerifierAndOnlyOnce) {
    std::string code = code_for(verifier);
    try {
        redeem(code, verifier + "x");
        ADD_FAILURE() << "a wrong verifier was accepted";
    } catch (const eas::connection_error& e) {
        EXPECT_EQ(eas::failure::unauthorized, e.kind());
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
    EXPECT_EQ(1, server.access_tokens_issued());
}

TEST_F(OAuth, TokenIsRefreshedShortlyBeforeItExpires) {
    eas::oauth_token_source tokens(server.oauth_token_url(), client_id, "scope",
                                   redeem(code_for(verifier), verifier));
    const std::string first = tokens.token();
    EXPECT_EQ(first, tokens.token());
    EXPECT_EQ(0, tokens.refresh_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string second = tokens.token();
    EXPECT_NE(first, second);
    EXPECT_EQ(1, tokens.refresh_count());
    EXPECT_EQ(1, server.token_refreshes());
}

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
            std::lock_guard<std::mutex> lock(m);
            if (seen.insert(next).second)
                ++distinct;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1, distinct.load());
    EXPECT_EQ(1, tokens.refresh_count());
    EXPECT_EQ(0u, seen.count(rejected));
}

TEST_F(OAuth, RevokedRefreshTokenEndsTheSignIn) {
    eas::oauth_token_source::grant grant = redeem(code_for(verifier), verifier);
    grant.refresh_token = "not-issued";
    eas::oauth_token_source tokens(server.oauth_token_url(), client_id, "scope", grant);
    try {
        tokens.refreshed_token(grant.access_token);
        ADD_FAILURE();
    } catch (const eas::connection_error& e) {
        EXPECT_EQ(eas::failure::unauthorized, e.kind());
        // Tokens never appear in messages.
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("not-issued"));
    }
}

TEST(OAuthEndpoint, PlainHttpOnlyOnLoopback) {
    EXPECT_THROW(eas::oauth_token_source::request("http://login.example.test/token", "a=b",
                                                  eas::network_options()),
                 eas::connection_error);
}

} // namespace
