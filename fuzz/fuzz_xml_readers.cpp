// SPDX-License-Identifier: GPL-3.0-or-later
// Any text -> every reader of answers: read or throw the reader's parse error, never recurse
// without bound.
#include "eas/eas.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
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
    const std::string xml(reinterpret_cast<const char*>(data), size);
    read<eas::foldersync::response>(xml);
    read<eas::sync::response>(xml);
    read<eas::itemoperations::fetch_response>(xml);
    return 0;
}
