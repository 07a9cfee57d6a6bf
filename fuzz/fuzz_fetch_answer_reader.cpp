// SPDX-License-Identifier: GPL-3.0-or-later
// Raw answer bytes -> the streamed Fetch's answer reader, in pieces cut where the input's first
// bytes say. The reader must give what the whole answer decoded into a tree gives: the same
// verdict, and for a readable answer the same status and the same text, byte for byte.
#include "eas/codec.hpp"
#include "eas/itemoperations.hpp"
#include "fetch_answer_reader.hpp"

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct collector : eas::itemoperations::text_receiver {
    std::string text;
    bool piece(const char* data, std::size_t size) override {
        if (size == 0)
            std::abort();
        text.append(data, size);
        return true;
    }
    void restart() override { std::abort(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes choose the pieces' length and a limit on the XML text.
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::size_t limit = data[1] == 0 ? std::size_t(-1) : std::size_t(data[1]) * 16;
    const std::string wbxml(reinterpret_cast<const char*>(data) + 2, size - 2);

    boost::property_tree::ptree tree;
    const int expected = eas::decode_answer(wbxml, tree, limit);

    eas::detail::fetch_answer_reader reader(limit);
    collector got;
    for (std::size_t at = 0; at < wbxml.size(); at += piece) {
        if (!reader.feed(wbxml.data() + at, std::min(piece, wbxml.size() - at), &got))
            std::abort();
    }
    if (reader.finish() != expected)
        std::abort();
    if (expected != 0)
        return 0;
    const eas::itemoperations::fetch_response whole(tree);
    if (reader.status() != whole.status || got.text != whole.data ||
        reader.delivered() != got.text.size())
        std::abort();
    return 0;
}
