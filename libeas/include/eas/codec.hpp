// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_CODEC_HPP
#define EAS_CODEC_HPP

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <streambuf>
#include <string>

namespace eas {

/// Encodes an ActiveSync XML document (starting with activesync_doctype()) as WBXML 1.3 with no
/// public identifier and no string table. White space is dropped as the converter does by
/// default; with keep_whitespace every text, blanks included, is kept exactly (used by peers
/// that send MIME text, which must arrive byte for byte).
/// Returns 0 and fills the outputs on success, otherwise the converter's error code.
int xml_to_wbxml(const std::string& xml, boost::shared_ptr<unsigned char>& wbxml,
                 unsigned int& length, bool keep_whitespace = false);

/// Why an answer cannot be decoded, beyond the encoder's own error codes (wbxml_error_text
/// describes each).
namespace decode_error {
enum : int {
    not_wbxml = 1000,       ///< does not start as a WBXML 1.1 to 1.3 document
    truncated,              ///< ends in the middle of a token or of the document
    charset,                ///< a character set other than UTF-8
    entity,                 ///< a character entity token
    string_table_reference, ///< a reference into the string table
    attributes,             ///< an element with attributes
    unsupported_token,      ///< a literal, extension, processing instruction or stray END
    unknown_element,        ///< a token that its code page does not define
    too_deep,               ///< elements nested deeper than max_answer_depth
    too_large,              ///< the XML text would pass the size limit
    no_root,                ///< no document element
    text_outside,           ///< text outside the document element
    zero_byte,              ///< a text holding a zero byte, which XML text cannot carry
                            ///< (the tree takes it: see below)
};
}

/// Deepest nesting of elements an answer may have (real answers stay below 10).
const int max_answer_depth = 64;
/// Bounds of the XML text of an answer of n bytes: at most answer_expansion * n +
/// answer_prolog_size bytes (the longest element name with its namespace per byte of input).
const std::size_t answer_expansion = 80;
const std::size_t answer_prolog_size = 128;
std::size_t max_answer_xml_size(std::size_t wbxml_size);

/// Decodes a server's WBXML answer in the ActiveSync code pages to compact XML text, every text
/// kept exactly (the text of elements that carry binary data is written as Base64).
///
/// Takes only what ActiveSync answers use: code page switches, elements without attributes
/// (with or without content), inline strings, opaque data and END. Everything else is refused,
/// and so are nesting deeper than max_answer_depth and an XML text longer than max_xml_size.
/// Bounds: time is linear in the answer's size; memory is the XML text, at most
/// max_answer_xml_size() of the answer's size; the string table, which lies inside the answer,
/// is skipped and never referenced; nothing recurses on the input. Bytes after the document
/// element are ignored.
/// Returns 0 and replaces xml on success, otherwise a decode_error code (xml left as it was).
int decode_answer(const std::string& wbxml, std::string& xml,
                  std::size_t max_xml_size = std::size_t(-1));

/// decode_answer() straight into the tree that boost's XML reader (no flags) would make of the
/// XML text, without the text: the same elements, xmlns attributes under <xmlattr>, texts
/// joined per element (white space kept as it is). The same
/// answers are refused, with the same codes (max_xml_size still bounds the length of the XML
/// text, which is counted, not written), except one: opaque data is bytes, and a text holding
/// a zero byte, which XML text cannot carry, is kept in the tree exactly as it came. Memory is the
/// tree: the texts of the answer plus its elements. Returns 0 and replaces tree on success (tree
/// left as it was otherwise).
int decode_answer(const std::string& wbxml, boost::property_tree::ptree& tree,
                  std::size_t max_xml_size = std::size_t(-1));

/// decode_answer() into a malloc'ed buffer.
int wbxml_to_xml(const std::string& wbxml, boost::shared_ptr<unsigned char>& xml,
                 unsigned int& length);

/// The encoder's own description of an error code, or why an answer was refused.
std::string wbxml_error_text(int code);

/// The document type line that starts every request and selects the ActiveSync code pages.
const std::string& activesync_doctype();

/// Read-only stream buffer over a memory block that it neither owns nor copies.
class imemstream : public std::streambuf {
public:
    imemstream(const char* data, std::size_t length) {
        char* p = const_cast<char*>(data);
        setg(p, p, p + length);
    }
};

/// Text as XML character data or attribute value: markup characters, both quotes and an opening
/// brace (so that a value never brings in a request placeholder) escaped.
std::string xml_escaped(const std::string& value);

/// Replaces the first occurrence of a {PLACEHOLDER} in a request template with a value,
/// XML-escaped (an opening brace included, so that a value never brings in a placeholder of its
/// own) so that values from the server cannot change the request's structure.
void replace_placeholder(std::string& text, const std::string& placeholder,
                         const std::string& value);

/// Replaces the first occurrence of a placeholder with ready-made XML (an optional element).
void replace_placeholder_xml(std::string& text, const std::string& placeholder,
                             const std::string& xml);

} // namespace eas

#endif
