// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_BOUNDED_XML_HPP
#define EAS_BOUNDED_XML_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace eas {
namespace detail {

/// Deepest element nesting, and most elements in all, of an XML document read from a server
/// (an Autodiscover answer has six levels and a few dozen elements).
constexpr int max_xml_depth = 32;
constexpr std::size_t max_xml_elements = 4096;

/// One element of a small XML document: its local name (without a namespace prefix), the text
/// directly inside it, and its child elements.
struct xml_element {
    std::string name;
    std::string text;
    std::vector<xml_element> children;

    /// The first child of that local name, or null.
    const xml_element* child(const std::string& local_name) const;
    /// Every child of that local name.
    std::vector<const xml_element*> all(const std::string& local_name) const;
};

/// Reads an XML document with expat, a streaming parser: no recursion, depth and element count
/// bounded as above, no document type declaration (so no entity of the server's own), no
/// external resources. False, with `root` emptied and a short reason in `error` (when given),
/// for anything else.
bool read_xml_document(const std::string& text, xml_element& root, std::string* error = nullptr);

} // namespace detail
} // namespace eas

#endif
