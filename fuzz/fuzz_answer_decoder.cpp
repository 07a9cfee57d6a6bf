// SPDX-License-Identifier: GPL-3.0-or-later
// Raw answer bytes -> the answer decoder -> every reader. The decoder must refuse or decode
// within its bounds; the readers must read or throw their parse error.
#include "eas/eas.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <string>

namespace {

template <typename Response> void read(const std::string& xml) {
    try {
        Response r(xml);
    } catch (const boost::property_tree::xml_parser_error&) {
    } catch (const boost::property_tree::ptree_error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string wbxml(reinterpret_cast<const char*>(data), size);
    std::string xml;
    const int code = eas::decode_answer(wbxml, xml);
    if (code != 0) {
        if (eas::wbxml_error_text(code).empty())
            std::abort();
        return 0;
    }
    if (xml.size() > eas::max_answer_xml_size(size))
        std::abort();
    read<eas::foldersync::response>(xml);
    read<eas::sync::response>(xml);
    read<eas::itemoperations::fetch_response>(xml);
    // Decoded straight into a tree, the answer gives the tree of its text.
    boost::property_tree::ptree tree;
    if (eas::decode_answer(wbxml, tree) != 0)
        std::abort();
    try {
        eas::imemstream buffer(xml.data(), xml.size());
        std::istream in(&buffer);
        boost::property_tree::ptree expected;
        boost::property_tree::read_xml(in, expected, 0);
        if (!(expected == tree))
            std::abort();
    } catch (const boost::property_tree::xml_parser_error&) {
        std::abort();
    }
    return 0;
}
