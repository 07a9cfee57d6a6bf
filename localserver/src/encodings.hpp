// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_ENCODINGS_HPP
#define LOCALSERVER_ENCODINGS_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace localserver {

// Text.
bool ends_with(const std::string& s, const std::string& suffix);
// Equal but for ASCII case.
bool iequals(const std::string& a, const std::string& b);
// ASCII lower case.
std::string lowered(std::string text);

// Standard base64 (RFC 4648 alphabet); empty when the text holds anything else before its
// padding.
std::string base64_decode(const std::string& in);

// gzip of `data` (for Content-Encoding: gzip). Throws std::runtime_error when zlib fails.
std::string gzip(const std::string& data);
// gzip of `size` zero bytes, made block by block; the result is about a thousandth of the size.
std::string gzip_of_zeros(std::size_t size);

// `count` bytes from the cryptographic random source. Throws std::runtime_error when it fails.
std::vector<unsigned char> random_bytes(std::size_t count);
// `bytes` random bytes as lower-case hex.
std::string random_token(std::size_t bytes);

// BASE64URL(SHA256(verifier)) without padding: the S256 code challenge.
std::string s256_challenge(const std::string& verifier);

} // namespace localserver

#endif
