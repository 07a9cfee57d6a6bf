// SPDX-License-Identifier: GPL-3.0-or-later
// Retry-After header values -> the pause they ask for. A pause is either none (-1) or between a
// millisecond and a day; a value with anything after it that no form allows names none; the same
// value read a second later never asks for a longer pause (except a two-digit year, whose century
// depends on the year of "now").
#include "eas/header_values.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    // The first four bytes place "now" within about 68 years after 2000-01-01.
    const std::uint32_t offset = static_cast<std::uint32_t>(data[0]) << 24 |
                                 static_cast<std::uint32_t>(data[1]) << 16 |
                                 static_cast<std::uint32_t>(data[2]) << 8 | data[3];
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(946684800)) +
                     std::chrono::seconds(offset >> 1);
    const std::string value(reinterpret_cast<const char*>(data + 4), size - 4);

    const long long pause = eas::retry_after_pause(value, now).count();
    if (pause != -1 && (pause < 1 || pause > 24LL * 60 * 60 * 1000))
        std::abort();
    if (eas::retry_after_pause(value + "x", now).count() != -1)
        std::abort();
    if (value.find('-') == std::string::npos) {
        const long long later =
            eas::retry_after_pause(value, now + std::chrono::seconds(1)).count();
        if (pause == -1 ? later != -1 : later > pause)
            std::abort();
    }
    return 0;
}
