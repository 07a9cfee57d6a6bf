// SPDX-License-Identifier: GPL-3.0-or-later
#include "answer_tree.hpp"

#include "eas/codec.hpp"

#include <algorithm>
#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <vector>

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

namespace rapidxml = boost::property_tree::detail::rapidxml;
namespace xml_parser = boost::property_tree::xml_parser;
using boost::property_tree::ptree;

// One node of the parsed document into the tree, as boost's XML reader does it with no flags:
// attributes under <xmlattr>, texts of an element joined into its data, comments kept.
void add_node(rapidxml::xml_node<char>* node, ptree& tree) {
    switch (node->type()) {
    case rapidxml::node_element: {
        ptree& child =
            tree.push_back(std::make_pair(std::string(node->name(), node->name_size()), ptree()))
                ->second;
        if (node->first_attribute()) {
            ptree& attributes =
                child.push_back(std::make_pair(xml_parser::xmlattr<std::string>(), ptree()))
                    ->second;
            for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
                ptree& value =
                    attributes
                        .push_back(std::make_pair(std::string(a->name(), a->name_size()), ptree()))
                        ->second;
                value.data().assign(a->value(), a->value_size());
            }
        }
        for (auto* n = node->first_node(); n; n = n->next_sibling())
            add_node(n, child);
        break;
    }
    case rapidxml::node_data:
    case rapidxml::node_cdata:
        // Appended in place: a message body is copied once, from the text into the tree.
        tree.data().append(node->value(), node->value_size());
        break;
    case rapidxml::node_comment:
        tree.push_back(std::make_pair(xml_parser::xmlcomment<std::string>(),
                                      ptree(std::string(node->value(), node->value_size()))));
        break;
    default:
        break;
    }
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
    // The parser works in place on a copy of the text, made in one piece (boost's reader would
    // copy it from a stream byte by byte).
    std::vector<char> text;
    text.reserve(xml.size() + 1);
    text.assign(xml.begin(), xml.end());
    text.push_back(0);
    try {
        rapidxml::xml_document<char> document;
        document.parse<rapidxml::parse_comment_nodes>(text.data());
        ptree local;
        for (auto* n = document.first_node(); n; n = n->next_sibling())
            add_node(n, local);
        tree.swap(local);
    } catch (const rapidxml::parse_error& e) {
        const long line = static_cast<long>(std::count(text.data(), e.where<char>(), '\n') + 1);
        throw xml_parser::xml_parser_error(e.what(), std::string(), line);
    }
}

} // namespace detail
} // namespace eas
