#ifndef EAS_CODEC_HPP
#define EAS_CODEC_HPP

#include <boost/shared_ptr.hpp>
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

/// Decodes WBXML in the ActiveSync code pages to compact XML text, keeping every text exactly.
/// Returns 0 and fills the outputs on success, otherwise the converter's error code.
int wbxml_to_xml(const std::string& wbxml, boost::shared_ptr<unsigned char>& xml,
                 unsigned int& length);

/// Why wbxml_to_xml refused an answer, beyond the converter's own error codes.
namespace decode_error {
enum : int {
    not_wbxml = 1000, ///< does not start as a WBXML 1.1 to 1.3 document
};
}

/// The converter's own description of an error code, or why the answer was refused.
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
