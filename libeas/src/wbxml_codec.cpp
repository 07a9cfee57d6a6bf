#include "eas/codec.hpp"

#include <cstdlib>
#include <wbxml/wbxml.h>

namespace eas {

int xml_to_wbxml(const std::string& xml, boost::shared_ptr<unsigned char>& wbxml,
                 unsigned int& length, bool keep_whitespace) {
    WBXMLConvXML2WBXML* conv = nullptr;
    WBXMLError ret = wbxml_conv_xml2wbxml_create(&conv);
    if (ret != WBXML_OK)
        return ret;

    wbxml_conv_xml2wbxml_set_version(conv, WBXML_VERSION_13);
    wbxml_conv_xml2wbxml_disable_string_table(conv);
    wbxml_conv_xml2wbxml_disable_public_id(conv);
    if (keep_whitespace)
        wbxml_conv_xml2wbxml_enable_preserve_whitespaces(conv);

    WB_UTINY* out = nullptr;
    WB_ULONG out_len = 0;
    ret = wbxml_conv_xml2wbxml_run(conv, reinterpret_cast<WB_UTINY*>(const_cast<char*>(xml.data())),
                                   static_cast<WB_ULONG>(xml.size()), &out, &out_len);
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
    // ActiveSync speaks WBXML 1.3; anything that does not even start with a known version
    // (an HTML error page, a body of zeros) is no answer.
    if (wbxml.empty() || wbxml[0] < 0x01 || wbxml[0] > 0x03)
        return decode_error::not_wbxml;
    WBXMLConvWBXML2XML* conv = nullptr;
    WBXMLError ret = wbxml_conv_wbxml2xml_create(&conv);
    if (ret != WBXML_OK)
        return ret;

    wbxml_conv_wbxml2xml_set_gen_type(conv, WBXML_GEN_XML_COMPACT);
    wbxml_conv_wbxml2xml_set_language(conv, WBXML_LANG_ACTIVESYNC);
    // MIME text must arrive exactly as the server sent it, trailing CR LF included.
    wbxml_conv_wbxml2xml_enable_preserve_whitespaces(conv);

    WB_UTINY* out = nullptr;
    WB_ULONG out_len = 0;
    ret =
        wbxml_conv_wbxml2xml_run(conv, reinterpret_cast<WB_UTINY*>(const_cast<char*>(wbxml.data())),
                                 static_cast<WB_ULONG>(wbxml.size()), &out, &out_len);
    if (ret == WBXML_OK) {
        xml.reset(out, std::free);
        length = static_cast<unsigned int>(out_len);
    } else {
        std::free(out);
    }
    wbxml_conv_wbxml2xml_destroy(conv);
    return ret;
}

std::string wbxml_error_text(int code) {
    if (code == decode_error::not_wbxml)
        return "not a WBXML document";
    const WB_UTINY* text = wbxml_errors_string(static_cast<WBXMLError>(code));
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

} // namespace eas
