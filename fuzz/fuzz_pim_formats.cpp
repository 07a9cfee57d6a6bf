// SPDX-License-Identifier: GPL-3.0-or-later
// Any item -> the vCard and iCalendar writers: never throw, never crash, and every file they
// write keeps the form of content lines (CRLF ends, at most 75 octets a line, whole UTF-8).
// The input is one field a line, "Path.To.Field=value" (a path of at most six names), so that
// the fuzzer can build any tree of known and unknown elements with any texts.
#include "icalendarwriter.h"
#include "vcardwriter.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool wholeUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

void check(const std::string& text) {
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        std::abort();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            std::abort();
        const std::string line = text.substr(start, end - start);
        if (line.size() > 75 || line.find('\r') != std::string::npos ||
            line.find('\n') != std::string::npos || !wholeUtf8(line))
            std::abort();
        start = end + 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = line.find('=');
        const std::string path = line.substr(0, equals);
        // Paths boost's tree takes: no empty name ("a..b", ".a", "a.").
        if (path.empty() || std::count(path.begin(), path.end(), '.') > 5 || path.front() == '.' ||
            path.back() == '.' || path.find("..") != std::string::npos)
            continue;
        try {
            tree.add(path, equals == std::string::npos ? std::string() : line.substr(equals + 1));
        } catch (const boost::property_tree::ptree_error&) {
        }
    }
    std::vector<std::string> problems;
    check(engine::contactToVCard(tree, "fuzz", problems));
    check(engine::eventToICalendar(tree, "fuzz", problems));
    check(engine::taskToICalendar(tree, "fuzz", problems));
    return 0;
}
