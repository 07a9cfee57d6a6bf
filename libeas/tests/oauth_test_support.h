// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef OAUTH_TEST_SUPPORT_H
#define OAUTH_TEST_SUPPORT_H

// The code grant with PKCE against the local server's authorization server, done the way a
// browser and the program's loopback listener would, for the library's tests.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <string>

#include "eas/tokens.hpp"
#include "localserver/server.hpp"

namespace oauthtest {

// Plays the client's side of an authorization code grant with PKCE against the local server.
// code_for sends the hashed verifier to the authorize URL and cuts the code out of the redirect,
// and redeem then trades that code together with the plain verifier for a grant. Both steps need
// the same verifier and redirect address, which is why they share these constants.
inline const char client_id[] = "quillmere-test-client";
inline const char redirect_uri[] = "http://127.0.0.1:9/callback";
inline const char verifier[] = "a-verifier-of-sufficient-length-0123456789-abcdefghijklmnop";

// Base64 with the URL alphabet and no padding. Bits collect in an accumulator and leave six at a
// time: the byte 0x61 gives 011000 (Y), and the remaining 01 is filled up to 010000 (Q), so the
// result is "YQ". Old bits may shift out of the top because fewer than 14 low bits are in use.
inline std::string base64url(const unsigned char* data, std::size_t length) {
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

// The challenge is the Base64 of the raw digest, not of its hex form: 32 bytes become 43
// characters.
inline std::string s256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return base64url(digest, length);
}

// GET on the authorize URL without following the redirect; returns the Location header.
inline std::string authorize(const localserver::server& s, const std::string& query) {
    CURL* handle = curl_easy_init();
    const std::string url = s.oauth_authorize_url() + "?" + query;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // Swallows the body, which curl would otherwise print; the plus turns the lambda into the
    // plain function pointer that a variadic call needs.
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    curl_easy_perform(handle);
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    // The string belongs to the handle, so it is copied before the cleanup; it is null when the
    // answer was no redirect.
    const std::string result = location ? location : "";
    curl_easy_cleanup(handle);
    return result;
}

inline std::string code_of(const std::string& location) {
    const auto start = location.find("code=");
    if (start == std::string::npos)
        return std::string();
    // In "cb?code=ab&state=xyz" the start is 3 and the ampersand is at 10, so 10 - 3 - 5 = 2
    // characters are taken. Without an ampersand the count stays huge and substr runs to the end.
    return location.substr(start + 5, location.find('&', start) - start - 5);
}

inline std::string code_for(const localserver::server& s, const std::string& v = verifier,
                            const std::string& state = "xyz") {
    return code_of(authorize(s, "response_type=code&client_id=" + std::string(client_id) +
                                    "&redirect_uri=" + redirect_uri + "&state=" + state +
                                    "&code_challenge_method=S256&code_challenge=" + s256(v)));
}

inline eas::oauth_token_source::grant redeem(const localserver::server& s, const std::string& code,
                                             const std::string& v = verifier) {
    return eas::oauth_token_source::request(
        s.oauth_token_url(),
        "grant_type=authorization_code&client_id=" + std::string(client_id) +
            "&redirect_uri=" + eas::oauth_token_source::form_escaped(redirect_uri) +
            "&code=" + code + "&code_verifier=" + v,
        eas::network_options());
}

} // namespace oauthtest

#endif
