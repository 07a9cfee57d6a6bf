// SPDX-License-Identifier: GPL-3.0-or-later
// Header lines of a 451 answer -> the redirect decision. A location is followed only when it is
// empty, https, or http from a base that is not https; it never keeps surrounding blanks.
#include "redirect_header.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string lower_scheme(const std::string& url) {
    std::string s = url.substr(0, url.find("://"));
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return url.find("://") == std::string::npos ? std::string() : s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the base the connection is on; the rest is one header line.
    const std::string bases[] = {"https://mail.example.org", "http://127.0.0.1:8080",
                                 "https://other.example.org/Microsoft-Server-ActiveSync"};
    if (size == 0)
        return 0;
    const std::string& base = bases[data[0] % 3];
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const std::string& l : {line, "X-MS-Location:" + line}) {
        std::string location = "unchanged";
        const eas::detail::redirect_header r = eas::detail::read_redirect_header(l, base, location);
        if (r == eas::detail::redirect_header::other) {
            if (location != "unchanged")
                std::abort();
            continue;
        }
        if (!location.empty() && (std::isspace(static_cast<unsigned char>(location.front())) ||
                                  std::isspace(static_cast<unsigned char>(location.back()))))
            std::abort();
        if (r == eas::detail::redirect_header::accepted && !location.empty()) {
            const std::string scheme = lower_scheme(location);
            if (scheme != "https" && !(scheme == "http" && lower_scheme(base) != "https"))
                std::abort();
        }
    }
    return 0;
}
