#include "answer_tree.hpp"

#include "eas/codec.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <istream>

namespace eas {
namespace detail {
namespace {

// Position just past the first occurrence of `token` at or after p, or end.
const char* past(const char* p, const char* end, const char* token) {
    const std::size_t n = std::strlen(token);
    while (p < end) {
        const void* hit = std::memchr(p, token[0], end - p);
        if (!hit)
            return end;
        p = static_cast<const char*>(hit);
        if (static_cast<std::size_t>(end - p) >= n && std::memcmp(p, token, n) == 0)
            return p + n;
        ++p;
    }
    return end;
}

bool starts(const char* p, const char* end, const char* token) {
    const std::size_t n = std::strlen(token);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, token, n) == 0;
}

} // namespace

void check_nesting(const std::string& xml, int max_depth) {
    const char* p = xml.data();
    const char* const end = p + xml.size();
    int depth = 0;
    while (p < end) {
        const void* open = std::memchr(p, '<', end - p);
        if (!open)
            return;
        p = static_cast<const char*>(open) + 1;
        if (p == end)
            return;
        if (*p == '/') {
            --depth;
            p = past(p, end, ">");
        } else if (*p == '?') {
            p = past(p, end, "?>");
        } else if (starts(p, end, "!--")) {
            p = past(p, end, "-->");
        } else if (starts(p, end, "![CDATA[")) {
            p = past(p, end, "]]>");
        } else if (*p == '!') {
            // Document type, with an internal subset in brackets.
            int brackets = 0;
            while (p < end && (*p != '>' || brackets > 0)) {
                if (*p == '[')
                    ++brackets;
                else if (*p == ']')
                    --brackets;
                ++p;
            }
            if (p < end)
                ++p;
        } else {
            // A start tag: up to its '>', quoted values skipped; "/>" ends an empty element.
            char previous = 0;
            while (p < end && *p != '>') {
                if (*p == '"' || *p == '\'') {
                    const void* close = std::memchr(p + 1, *p, end - p - 1);
                    p = close ? static_cast<const char*>(close) : end;
                }
                previous = p < end ? *p : 0;
                if (p < end)
                    ++p;
            }
            if (p < end)
                ++p;
            if (depth + 1 > max_depth)
                throw boost::property_tree::xml_parser_error(
                    "elements nested more than " + std::to_string(max_depth) + " deep",
                    std::string(), 0);
            if (previous != '/')
                ++depth;
        }
    }
}

void read_answer_tree(const std::string& xml, boost::property_tree::ptree& tree) {
    check_nesting(xml, max_answer_depth);
    imemstream buffer(xml.data(), xml.size());
    std::istream stream(&buffer);
    boost::property_tree::read_xml(stream, tree, 0);
}

} // namespace detail
} // namespace eas
