// SPDX-License-Identifier: GPL-3.0-or-later
// Decoder for the WBXML answers of an ActiveSync server.
//
// It reads the document in one pass, token by token, with an explicit stack of open elements,
// and writes the XML text as it goes: time is linear in the answer's size, memory is the XML
// text plus a fixed stack, and no input can make it recurse. It takes only what ActiveSync
// answers contain (code page switches, elements without attributes, inline strings, opaque
// data, END) and refuses everything else with a reason.

#include "eas/codec.hpp"

#include "activesync_code_pages.hpp"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eas {
namespace {

const char prolog[] = "<?xml version=\"1.0\"?><!DOCTYPE ActiveSync PUBLIC \"-//MICROSOFT//DTD "
                      "ActiveSync//EN\" \"http://www.microsoft.com/\">";

// WBXML global tokens.
enum : unsigned char {
    switch_page = 0x00,
    end = 0x01,
    entity = 0x02,
    str_i = 0x03,
    literal = 0x04,
    str_t = 0x83,
    opaque = 0xC3,
};

const unsigned long utf8_mib = 106;

// The bytes of a text that the XML text holds as references, and those references.
const unsigned char escaped_bytes[] = {'<', '>', '&', '"', '\''};
const char* const references[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"};

// What each byte of a text becomes in the XML text (null: the byte itself).
struct escape_table {
    const char* text[256] = {};
    unsigned char length[256] = {};
    escape_table() {
        for (std::size_t i = 0; i < sizeof escaped_bytes; ++i) {
            text[escaped_bytes[i]] = references[i];
            length[escaped_bytes[i]] = static_cast<unsigned char>(std::strlen(references[i]));
        }
    }
};
const escape_table escapes;

// The first byte in [s, stop) that has a reference, or stop. Message texts are long and hold few
// such bytes, so it looks at 16 bytes at a time where it can.
const unsigned char* next_escaped(const unsigned char* s, const unsigned char* const stop) {
#if defined(__SSE2__)
    static_assert(sizeof escaped_bytes == 5, "the comparisons below name every escaped byte");
    const __m128i b0 = _mm_set1_epi8(static_cast<char>(escaped_bytes[0]));
    const __m128i b1 = _mm_set1_epi8(static_cast<char>(escaped_bytes[1]));
    const __m128i b2 = _mm_set1_epi8(static_cast<char>(escaped_bytes[2]));
    const __m128i b3 = _mm_set1_epi8(static_cast<char>(escaped_bytes[3]));
    const __m128i b4 = _mm_set1_epi8(static_cast<char>(escaped_bytes[4]));
    while (stop - s >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b2), _mm_cmpeq_epi8(v, b3)),
                                      _mm_cmpeq_epi8(v, b4)));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return s + __builtin_ctz(static_cast<unsigned>(mask));
        s += 16;
    }
#endif
    while (s < stop && !escapes.text[*s])
        ++s;
    return s;
}

struct open_element {
    const char* name;
    int page;
    // The start tag still lacks its closing '>': nothing but empty texts has come yet.
    bool start_tag_open;
    // Binary element whose first run of text (up to its first child) is being Base64-encoded.
    bool base64_run;
};

using boost::property_tree::ptree;

// The decoder writes either the XML text or, in its place, the tree that boost's XML reader
// makes of that text. The tree gets the same elements, xmlns attributes and texts; the limit
// applies to the length the XML text would have, so both take and refuse the same answers.
class decoder {
public:
    decoder(const unsigned char* data, std::size_t size, std::string& out, std::size_t limit)
        : p_(data), end_(data + size), out_(out), limit_(limit) {}
    decoder(const unsigned char* data, std::size_t size, ptree& tree, std::size_t limit)
        : p_(data), end_(data + size), out_(unused_), limit_(limit), tree_(&tree) {}

    int run();

private:
    bool more() const { return p_ < end_; }
    // Reads a multi-byte integer of at most 32 bits; false when malformed or cut off.
    bool read_integer(unsigned long& value);

    // Markup of the XML text: only counted when a tree is made.
    bool write(const char* s, std::size_t n) {
        if (n > limit_ - written_)
            return false;
        written_ += n;
        if (!tree_)
            out_.append(s, n);
        return true;
    }
    bool write(const char* s) { return write(s, std::strlen(s)); }
    // Text of the innermost element, as it is (never escaped).
    bool content(const char* s, std::size_t n) {
        if (!tree_)
            return write(s, n);
        if (n > limit_ - written_)
            return false;
        written_ += n;
        nodes_[depth_ - 1]->data().append(s, n);
        return true;
    }

    // Ends the pending start tag of the innermost element with '>'.
    bool open_content();
    int start_element(unsigned char token);
    int end_element();
    int text(const unsigned char* s, std::size_t n);
    bool escaped(const unsigned char* s, std::size_t n);
    bool base64(const unsigned char* s, std::size_t n);
    bool finish_base64();

    const unsigned char* p_;
    const unsigned char* const end_;
    std::string& out_;
    const std::size_t limit_;
    std::size_t written_ = 0;
    std::string unused_;
    ptree* const tree_ = nullptr;
    // The tree's node of each open element.
    ptree* nodes_[max_answer_depth] = {};
    int page_ = 0;
    open_element stack_[max_answer_depth];
    int depth_ = 0;
    bool root_done_ = false;
    // Bytes of the Base64 run not yet written (fewer than three).
    unsigned char carry_[3] = {};
    int carried_ = 0;
};

bool decoder::read_integer(unsigned long& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
        if (!more())
            return false;
        const unsigned char c = *p_++;
        value = (value << 7) | (c & 0x7F);
        if (!(c & 0x80))
            return value <= 0xFFFFFFFFul;
    }
    return false;
}

bool decoder::open_content() {
    open_element& e = stack_[depth_ - 1];
    if (!e.start_tag_open)
        return true;
    e.start_tag_open = false;
    return write(">", 1);
}

int decoder::start_element(unsigned char token) {
    if (token & 0x80)
        return decode_error::attributes;
    if (page_ >= detail::activesync_code_page_count)
        return decode_error::unknown_element;
    const int code = token & 0x3F;
    const char* name = detail::activesync_code_pages[page_].elements[code];
    if (!name)
        return decode_error::unknown_element;
    const int parent_page = depth_ > 0 ? stack_[depth_ - 1].page : -1;
    if (depth_ > 0) {
        open_element& parent = stack_[depth_ - 1];
        if (parent.base64_run) {
            if (!finish_base64())
                return decode_error::too_large;
            parent.base64_run = false;
        }
        if (!open_content())
            return decode_error::too_large;
    }
    if (!write("<", 1) || !write(name))
        return decode_error::too_large;
    if (page_ != parent_page) {
        if (!write(" xmlns=\"") || !write(detail::activesync_code_pages[page_].name_space) ||
            !write("\"", 1))
            return decode_error::too_large;
    }
    if (depth_ == max_answer_depth)
        return decode_error::too_deep;
    ptree* node = nullptr;
    if (tree_) {
        ptree& parent = depth_ > 0 ? *nodes_[depth_ - 1] : *tree_;
        node = &parent.push_back(std::make_pair(std::string(name), ptree()))->second;
        if (page_ != parent_page) {
            ptree attributes;
            attributes.push_back(std::make_pair(
                std::string("xmlns"), ptree(detail::activesync_code_pages[page_].name_space)));
            node->push_back(std::make_pair(boost::property_tree::xml_parser::xmlattr<std::string>(),
                                           std::move(attributes)));
        }
    }
    if (!(token & 0x40)) {
        if (!write("/>", 2))
            return decode_error::too_large;
        if (depth_ == 0)
            root_done_ = true;
        return 0;
    }
    nodes_[depth_] = node;
    stack_[depth_++] = {name, page_, true, detail::is_binary_element(page_, code)};
    return 0;
}

int decoder::end_element() {
    if (depth_ == 0)
        return decode_error::unsupported_token;
    open_element& e = stack_[depth_ - 1];
    if (e.base64_run && !finish_base64())
        return decode_error::too_large;
    bool ok;
    if (e.start_tag_open) {
        ok = write("/>", 2);
    } else {
        ok = write("</", 2) && write(e.name) && write(">", 1);
    }
    if (!ok)
        return decode_error::too_large;
    if (--depth_ == 0)
        root_done_ = true;
    return 0;
}

int decoder::text(const unsigned char* s, std::size_t n) {
    if (depth_ == 0)
        return decode_error::text_outside;
    if (n == 0)
        return 0;
    // Opaque data is bytes and the tree keeps them as they came, zero bytes included; only the
    // XML text cannot carry a zero byte.
    if (!tree_ && std::memchr(s, 0, n))
        return decode_error::zero_byte;
    if (!open_content())
        return decode_error::too_large;
    const bool ok = stack_[depth_ - 1].base64_run ? base64(s, n) : escaped(s, n);
    return ok ? 0 : decode_error::too_large;
}

bool decoder::escaped(const unsigned char* s, std::size_t n) {
    const unsigned char* const stop = s + n;
    while (s < stop) {
        const unsigned char* run = s;
        s = next_escaped(s, stop);
        if (s > run && !content(reinterpret_cast<const char*>(run), s - run))
            return false;
        if (s < stop) {
            if (tree_) {
                // The character itself, where the text has its reference.
                if (!content(reinterpret_cast<const char*>(s), 1) ||
                    !write(nullptr, escapes.length[*s] - 1u))
                    return false;
            } else if (!write(escapes.text[*s], escapes.length[*s])) {
                return false;
            }
            ++s;
        }
    }
    return true;
}

const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool decoder::base64(const unsigned char* s, std::size_t n) {
    const unsigned char* const stop = s + n;
    if (carried_ > 0) {
        while (carried_ < 3 && s < stop)
            carry_[carried_++] = *s++;
        if (carried_ < 3)
            return true;
    }
    char quad[4];
    auto emit = [&quad](const unsigned char* b) {
        quad[0] = base64_digits[b[0] >> 2];
        quad[1] = base64_digits[((b[0] & 3) << 4) | (b[1] >> 4)];
        quad[2] = base64_digits[((b[1] & 15) << 2) | (b[2] >> 6)];
        quad[3] = base64_digits[b[2] & 63];
    };
    if (carried_ == 3) {
        emit(carry_);
        carried_ = 0;
        if (!content(quad, 4))
            return false;
    }
    while (stop - s >= 3) {
        emit(s);
        s += 3;
        if (!content(quad, 4))
            return false;
    }
    while (s < stop)
        carry_[carried_++] = *s++;
    return true;
}

bool decoder::finish_base64() {
    if (carried_ == 0)
        return true;
    char quad[4] = {'=', '=', '=', '='};
    const unsigned char b1 = carried_ > 1 ? carry_[1] : 0;
    quad[0] = base64_digits[carry_[0] >> 2];
    quad[1] = base64_digits[((carry_[0] & 3) << 4) | (b1 >> 4)];
    if (carried_ > 1)
        quad[2] = base64_digits[(b1 & 15) << 2];
    carried_ = 0;
    return content(quad, 4);
}

int decoder::run() {
    // Header: version, public identifier, character set, string table.
    if (!more() || *p_ < 0x01 || *p_ > 0x03)
        return decode_error::not_wbxml;
    ++p_;
    unsigned long value = 0;
    if (!read_integer(value))
        return decode_error::truncated;
    if (value == 0 && !read_integer(value)) // the identifier is in the string table
        return decode_error::truncated;
    if (!read_integer(value))
        return decode_error::truncated;
    if (value != utf8_mib && value != 0)
        return decode_error::charset;
    // The string table lies inside the answer and is never referenced: skip it.
    if (!read_integer(value))
        return decode_error::truncated;
    if (value > static_cast<unsigned long>(end_ - p_))
        return decode_error::truncated;
    p_ += value;

    if (!write(prolog, sizeof prolog - 1))
        return decode_error::too_large;
    // Everything after the document element is ignored.
    while (!root_done_) {
        if (!more())
            return depth_ > 0 ? decode_error::truncated : decode_error::no_root;
        const unsigned char token = *p_++;
        int result = 0;
        switch (token) {
        case switch_page:
            if (!more())
                return decode_error::truncated;
            page_ = *p_++;
            break;
        case end:
            result = end_element();
            break;
        case str_i: {
            const void* zero = std::memchr(p_, 0, end_ - p_);
            if (!zero)
                return decode_error::truncated;
            const unsigned char* s = p_;
            p_ = static_cast<const unsigned char*>(zero) + 1;
            result = text(s, p_ - 1 - s);
            break;
        }
        case opaque: {
            unsigned long n = 0;
            if (!read_integer(n))
                return decode_error::truncated;
            if (n > static_cast<unsigned long>(end_ - p_))
                return decode_error::truncated;
            const unsigned char* s = p_;
            p_ += n;
            result = text(s, n);
            break;
        }
        case entity:
            return decode_error::entity;
        case str_t:
            return decode_error::string_table_reference;
        default:
            if ((token & 0x3F) < 0x05)
                return decode_error::unsupported_token;
            result = start_element(token);
            break;
        }
        if (result != 0)
            return result;
    }
    return 0;
}

} // namespace

std::size_t max_answer_xml_size(std::size_t wbxml_size) {
    return answer_expansion * wbxml_size + answer_prolog_size;
}

int decode_answer(const std::string& wbxml, std::string& xml, std::size_t max_xml_size) {
    const std::size_t bound =
        wbxml.size() > (std::size_t(-1) - answer_prolog_size) / answer_expansion
            ? std::size_t(-1)
            : max_answer_xml_size(wbxml.size());
    const std::size_t limit = std::min(bound, max_xml_size);
    std::string out;
    out.reserve(std::min(limit, wbxml.size() + wbxml.size() / 8 + 256));
    decoder d(reinterpret_cast<const unsigned char*>(wbxml.data()), wbxml.size(), out, limit);
    const int result = d.run();
    if (result == 0)
        xml.swap(out);
    return result;
}

int decode_answer(const std::string& wbxml, boost::property_tree::ptree& tree,
                  std::size_t max_xml_size) {
    const std::size_t bound =
        wbxml.size() > (std::size_t(-1) - answer_prolog_size) / answer_expansion
            ? std::size_t(-1)
            : max_answer_xml_size(wbxml.size());
    ptree local;
    decoder d(reinterpret_cast<const unsigned char*>(wbxml.data()), wbxml.size(), local,
              std::min(bound, max_xml_size));
    const int result = d.run();
    if (result == 0)
        tree.swap(local);
    return result;
}

} // namespace eas
