// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/codec.hpp"

namespace eas {
// Escapes values for XML and puts them into the placeholders of request templates.
// replace_placeholder() is for plain text: it runs the value through xml_escaped() and leaves the
// insertion to replace_placeholder_xml(), which takes finished markup and inserts it as it is.
// Text from outside therefore belongs in the former.
std::string xml_escaped(const std::string& value) {
    if (value.find_first_of("<>&\"'{") == std::string::npos)
        return value;
    std::string out;
    out.reserve(value.size() + 16);
    for (char c : value) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '{':
            // A value must not bring in a placeholder that a later replacement would fill.
            out += "&#123;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void replace_placeholder_xml(std::string& text, const std::string& placeholder,
                             const std::string& xml) {
    // Only the first occurrence is replaced, and a text without the placeholder stays as it was.
    // The inserted part is not searched again in this call.
    const std::string::size_type at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), xml);
}

void replace_placeholder(std::string& text, const std::string& placeholder,
                         const std::string& value) {
    replace_placeholder_xml(text, placeholder, xml_escaped(value));
}

} // namespace eas
