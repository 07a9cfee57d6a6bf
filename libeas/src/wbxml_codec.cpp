// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/codec.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <wbxml/wbxml.h>

namespace eas {

// Converts between XML and WBXML for callers that keep the result as a shared buffer with a
// separate length, and turns result codes into messages. Encoding runs through libwbxml, while
// decoding goes through decode_answer and copies its text into a malloc buffer. Codes of both
// sources share one int with 0 for success, so wbxml_error_text has to tell them apart. Buffer and
// length are set only after everything succeeded; on failure the caller's values stay as they
// were.
int xml_to_wbxml(const std::string& xml, boost::shared_ptr<unsigned char>& wbxml,
                 unsigned int& length, bool keep_whitespace) {
    WBXMLConvXML2WBXML* conv = nullptr;
    WBXMLError ret = wbxml_conv_xml2wbxml_create(&conv);
    if (ret != WBXML_OK)
        return ret;

    wbxml_conv_xml2wbxml_set_version(conv, WBXML_VERSION_13);
    // Without a string table the texts stand inline in the document instead of as references into
    // a table.
    wbxml_conv_xml2wbxml_disable_string_table(conv);
    wbxml_conv_xml2wbxml_disable_public_id(conv);
    if (keep_whitespace)
        wbxml_conv_xml2wbxml_enable_preserve_whitespaces(conv);

    WB_UTINY* out = nullptr;
    WB_ULONG out_len = 0;
    ret = wbxml_conv_xml2wbxml_run(conv, reinterpret_cast<WB_UTINY*>(const_cast<char*>(xml.data())),
                                   static_cast<WB_ULONG>(xml.size()), &out, &out_len);
    // The output buffer does not belong to the converter, so the converter can go before the
    // result is checked and both paths release it.
    wbxml_conv_xml2wbxml_destroy(conv);
    if (ret != WBXML_OK) {
        std::free(out);
        return ret;
    }
    wbxml.reset(out, std::free);
    length = static_cast<unsigned int>(out_len);
    return 0;
}

int wbxml_to_xml(const std::string& wbxml, boost::shared_ptr<unsigned char>& xml,
                 unsigned int& length) {
    std::string text;
    // This limit keeps the text size within the unsigned int that length is cast to below.
    const int result = decode_answer(wbxml, text, std::numeric_limits<unsigned int>::max());
    if (result != 0)
        return result;
    // The extra byte holds a terminating zero that length does not count; it also keeps the
    // request above zero bytes for an empty text.
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(text.size() + 1));
    if (!buffer)
        return WBXML_ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    xml.reset(buffer, std::free);
    length = static_cast<unsigned int>(text.size());
    return 0;
}

std::string wbxml_error_text(int code) {
    switch (code) {
    case decode_error::not_wbxml:
        return "not a WBXML document";
    case decode_error::truncated:
        return "the answer ends in the middle of the document";
    case decode_error::charset:
        return "the character set is not UTF-8";
    case decode_error::entity:
        return "character entities are not used in ActiveSync answers";
    case decode_error::string_table_reference:
        return "string table references are not used in ActiveSync answers";
    case decode_error::attributes:
        return "attributes are not used in ActiveSync answers";
    case decode_error::unsupported_token:
        return "a token that ActiveSync answers do not use";
    case decode_error::unknown_element:
        return "an element that the ActiveSync code pages do not define";
    case decode_error::too_deep:
        return "elements nested more than " + std::to_string(max_answer_depth) + " deep";
    case decode_error::too_large:
        return "the XML text would be larger than the size limit";
    case decode_error::no_root:
        return "no document element";
    case decode_error::text_outside:
        return "text outside the document element";
    case decode_error::zero_byte:
        return "a text holds a zero byte";
    default:
        break;
    }
    // Codes that are not the decoder's own are looked up in libwbxml's table; a null result
    // becomes an empty string.
    const WB_UTINY* text = wbxml_errors_string(static_cast<WBXMLError>(code));
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

} // namespace eas
