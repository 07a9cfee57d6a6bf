// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_TESTS_LIBWBXML_REFERENCE_H
#define EAS_TESTS_LIBWBXML_REFERENCE_H

// libwbxml's own WBXML to XML conversion with the settings the client library used before it
// had a decoder of its own: the reference that decoder is compared against.

#include <cstdlib>
#include <string>
#include <wbxml/wbxml.h>

/// Returns libwbxml's error code (0 on success) and its XML text in xml.
inline int libwbxml_to_xml(const std::string& wbxml, std::string& xml) {
    WBXMLConvWBXML2XML* conv = nullptr;
    WBXMLError ret = wbxml_conv_wbxml2xml_create(&conv);
    if (ret != WBXML_OK)
        return ret;
    wbxml_conv_wbxml2xml_set_gen_type(conv, WBXML_GEN_XML_COMPACT);
    wbxml_conv_wbxml2xml_set_language(conv, WBXML_LANG_ACTIVESYNC);
    wbxml_conv_wbxml2xml_enable_preserve_whitespaces(conv);
    WB_UTINY* out = nullptr;
    WB_ULONG length = 0;
    ret =
        wbxml_conv_wbxml2xml_run(conv, reinterpret_cast<WB_UTINY*>(const_cast<char*>(wbxml.data())),
                                 static_cast<WB_ULONG>(wbxml.size()), &out, &length);
    wbxml_conv_wbxml2xml_destroy(conv);
    if (ret == WBXML_OK)
        xml.assign(reinterpret_cast<const char*>(out), length);
    std::free(out);
    return ret;
}

#endif
