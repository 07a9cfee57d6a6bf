// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef BENCH_LIBWBXML_BASELINE_H
#define BENCH_LIBWBXML_BASELINE_H

// libwbxml's own converters with the settings the client library uses and nothing else: the
// baseline that the library's paths are measured against.

#include <cstdlib>
#include <string>
#include <wbxml/wbxml.h>

// Runs libwbxml's converters directly, one fresh converter per call, so that other benchmarks can
// subtract this cost from the library's. Both functions return only the output length, and
// compare_decoders checks its own decoder against it. libwbxml allocates the output, and the
// caller frees it.
inline std::size_t libwbxml_encode_alone(const std::string& xml) {
    WBXMLConvXML2WBXML* conv = nullptr;
    wbxml_conv_xml2wbxml_create(&conv);
    wbxml_conv_xml2wbxml_set_version(conv, WBXML_VERSION_13);
    wbxml_conv_xml2wbxml_disable_string_table(conv);
    wbxml_conv_xml2wbxml_disable_public_id(conv);
    WB_UTINY* out = nullptr;
    WB_ULONG length = 0;
    wbxml_conv_xml2wbxml_run(conv, reinterpret_cast<WB_UTINY*>(const_cast<char*>(xml.data())),
                             static_cast<WB_ULONG>(xml.size()), &out, &length);
    wbxml_conv_xml2wbxml_destroy(conv);
    std::free(out);
    return length;
}

inline std::size_t libwbxml_decode_alone(const std::string& wbxml) {
    WBXMLConvWBXML2XML* conv = nullptr;
    wbxml_conv_wbxml2xml_create(&conv);
    wbxml_conv_wbxml2xml_set_gen_type(conv, WBXML_GEN_XML_COMPACT);
    // The encoder above leaves out the public id, so such a document does not name its language
    // and the decoder has to be told.
    wbxml_conv_wbxml2xml_set_language(conv, WBXML_LANG_ACTIVESYNC);
    // Keeps blanks and line breaks in message text, which would otherwise change the length.
    wbxml_conv_wbxml2xml_enable_preserve_whitespaces(conv);
    WB_UTINY* xml = nullptr;
    WB_ULONG length = 0;
    wbxml_conv_wbxml2xml_run(conv, reinterpret_cast<WB_UTINY*>(const_cast<char*>(wbxml.data())),
                             static_cast<WB_ULONG>(wbxml.size()), &xml, &length);
    wbxml_conv_wbxml2xml_destroy(conv);
    std::free(xml);
    return length;
}

#endif
