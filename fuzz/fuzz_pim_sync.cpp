// SPDX-License-Identifier: GPL-3.0-or-later
// Raw answer bytes -> the answer decoder -> the reader of Sync answers for contacts, calendars
// and tasks, from the decoded tree and from the decoded text. The reader must read or throw its
// parse error, and both ways must give the same items.
#include "eas/codec.hpp"
#include "eas/pim_sync.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

template <typename Source> std::unique_ptr<eas::pim::response> read(Source& source) {
    try {
        return std::unique_ptr<eas::pim::response>(new eas::pim::response(source));
    } catch (const boost::property_tree::ptree_error&) {
        return nullptr;
    }
}

bool same_items(const std::vector<eas::pim::item>& a, const std::vector<eas::pim::item>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].server_id != b[i].server_id || !(a[i].data == b[i].data))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string wbxml(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    if (eas::decode_answer(wbxml, tree) != 0)
        return 0;
    const auto from_tree = read(tree);
    // Opaque data may hold a zero byte, which the tree keeps and XML text cannot carry.
    std::string xml;
    const int code = eas::decode_answer(wbxml, xml);
    if (code == eas::decode_error::zero_byte)
        return 0;
    if (code != 0)
        std::abort();
    const auto from_text = read(xml);
    if (from_tree && from_text) {
        if (from_tree->status != from_text->status || from_tree->sync_key != from_text->sync_key ||
            from_tree->more_available != from_text->more_available ||
            from_tree->deleted != from_text->deleted ||
            !same_items(from_tree->added, from_text->added) ||
            !same_items(from_tree->changed, from_text->changed))
            std::abort();
    }
    return 0;
}
