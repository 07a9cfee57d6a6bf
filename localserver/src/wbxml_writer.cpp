// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/wbxml_writer.hpp"

#include <cstring>
#include <stdexcept>

namespace localserver {

namespace {

// Builds a WBXML document by appending bytes to out_, beginning with the header written by the
// constructor. Tags are numbered within code pages, so page_ remembers the current page and a
// switch is written only when it changes. Each start() needs a matching end(), and depth_ counts
// the elements still open.
const char SWITCH_PAGE = 0x00;
const char END = 0x01;
const char STR_I = 0x03;
const char OPAQUE = static_cast<char>(0xC3);
const std::uint8_t WITH_CONTENT = 0x40;

// Writes seven bits per byte, highest group first, with the top bit set on all but the last: 200
// becomes 0x81 0x48. Five bytes are enough for 32 bits.
void append_mb_uint32(std::string& out, std::uint32_t value) {
    char bytes[5];
    int n = 0;
    do {
        bytes[n++] = static_cast<char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 0) {
        --n;
        out += static_cast<char>(bytes[n] | (n > 0 ? 0x80 : 0x00));
    }
}

} // namespace

wbxml_writer::wbxml_writer() {
    // Version 1.3, public identifier 1 (unknown), charset UTF-8 (106), empty string table.
    out_.assign("\x03\x01\x6A\x00", 4);
}

void wbxml_writer::switch_page(std::uint8_t page) {
    if (page != page_) {
        out_ += SWITCH_PAGE;
        out_ += static_cast<char>(page);
        page_ = page;
    }
}

wbxml_writer& wbxml_writer::start(std::uint8_t page, std::uint8_t tag) {
    // The switch must come before the tag, which is read in the page then current.
    switch_page(page);
    out_ += static_cast<char>(tag | WITH_CONTENT);
    ++depth_;
    return *this;
}

wbxml_writer& wbxml_writer::end() {
    if (depth_ == 0) {
        throw std::logic_error("wbxml_writer: end() without an open element");
    }
    out_ += END;
    --depth_;
    return *this;
}

// Without the content bit the element has no END, so depth_ does not change.
wbxml_writer& wbxml_writer::empty(std::uint8_t page, std::uint8_t tag) {
    switch_page(page);
    out_ += static_cast<char>(tag);
    return *this;
}

wbxml_writer& wbxml_writer::text(const std::string& value) {
    // An inline string ends at its first null byte, so text containing one is sent as opaque data
    // with its length in front.
    if (value.find('\0') == std::string::npos) {
        out_ += STR_I;
        out_ += value;
        out_ += '\0';
    } else {
        out_ += OPAQUE;
        append_mb_uint32(out_, static_cast<std::uint32_t>(value.size()));
        out_ += value;
    }
    return *this;
}

wbxml_writer& wbxml_writer::element(std::uint8_t page, std::uint8_t tag, const std::string& value) {
    if (value.empty()) {
        return empty(page, tag);
    }
    start(page, tag);
    text(value);
    return end();
}

wbxml_writer& wbxml_writer::element(std::uint8_t page, std::uint8_t tag, long long value) {
    return element(page, tag, std::to_string(value));
}

} // namespace localserver
