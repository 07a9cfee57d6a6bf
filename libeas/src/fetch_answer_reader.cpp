// SPDX-License-Identifier: GPL-3.0-or-later
// The Fetch answer read as it arrives: the answer decoder's grammar and checks, turned into a
// machine that takes the bytes in pieces of any size. Where the decoder writes the XML text,
// this one only counts it (the limit applies to that count), and keeps or hands over the texts
// of the few elements a Fetch is read for.

#include "fetch_answer_reader.hpp"

#include "activesync_code_pages.hpp"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eas {
namespace detail {
namespace {

// The length of the decoder's XML prolog: only that counts here.
constexpr std::size_t prolog_length =
    sizeof("<?xml version=\"1.0\"?><!DOCTYPE ActiveSync PUBLIC \"-//MICROSOFT//DTD "
           "ActiveSync//EN\" \"http://www.microsoft.com/\">") -
    1;

// WBXML global tokens. An element's tag byte has a code of 0x05 or more in its low six bits, with
// 0x40 and 0x80 as flags.
enum : unsigned char {
    switch_page = 0x00,
    end = 0x01,
    entity = 0x02,
    str_i = 0x03,
    str_t = 0x83,
    opaque = 0xC3,
};

const unsigned long utf8_mib = 106;

// The path of the data's element and its parents, from the document element down.
const char* const path_names[6] = {"ItemOperations", "Response", "Fetch",
                                   "Properties",     "Body",     "Data"};
// Depth is the number of open parents, so it doubles as the index into path_names: ItemOperations
// is 0 and Data is 5.
const int data_depth = 5;
// Where the two Status elements stand: under the document element, and under the Fetch.
const int top_status_depth = 1;
const int fetch_status_depth = 3;

// Longest Status text kept; a longer one is read as no number.
const std::size_t max_status_text = 64 * 1024;

// How much longer the XML text is than a text: each of < > & " ' becomes a reference.
std::size_t escape_extra(const unsigned char* s, std::size_t n) {
    // Counts extra bytes, not total length: "a<b" is 3 bytes and becomes "a&lt;b" with 6, so the
    // result is 3.
    std::size_t extra = 0;
    const unsigned char* const stop = s + n;
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i quot = _mm_set1_epi8('"');
    const __m128i apos = _mm_set1_epi8('\'');
    // Whole blocks of 16 bytes, at any alignment; the plain loop below takes the last 0 to 15.
    while (stop - s >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i three = _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt));
        const __m128i four = _mm_cmpeq_epi8(v, amp);
        const __m128i five = _mm_or_si128(_mm_cmpeq_epi8(v, quot), _mm_cmpeq_epi8(v, apos));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(three, four), five)) != 0) {
            // Each matching byte sets one bit in the mask, so the bit count is the number of
            // matches.
            extra += 3u * unsigned(__builtin_popcount(unsigned(_mm_movemask_epi8(three))));
            extra += 4u * unsigned(__builtin_popcount(unsigned(_mm_movemask_epi8(four))));
            extra += 5u * unsigned(__builtin_popcount(unsigned(_mm_movemask_epi8(five))));
        }
        s += 16;
    }
#endif
    for (; s < stop; ++s) {
        switch (*s) {
        case '<':
        case '>':
            extra += 3;
            break;
        case '&':
            extra += 4;
            break;
        case '"':
        case '\'':
            extra += 5;
            break;
        default:
            break;
        }
    }
    return extra;
}

// A Status text as the tree reads a number: white space around it, nothing else.
bool status_value(const std::string& text, std::int32_t& value) {
    std::istringstream in(text);
    in.imbue(std::locale());
    std::int32_t v = 0;
    in >> v;
    // Reading "12" already hits the end, and skipping white space on a stream at its end would set
    // the fail bit. With "12 x" the skip stops at x, which get() then returns, so the text is no
    // number.
    if (!in.eof())
        in >> std::ws;
    if (in.fail() || in.bad() || in.get() != std::char_traits<char>::eof())
        return false;
    value = v;
    return true;
}

const char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// The limit outlives reset(), so one reader can serve several answers in turn.
fetch_answer_reader::fetch_answer_reader(std::size_t max_xml_size) : limit_(max_xml_size) {}

// stack_ and carry_ keep their old contents: depth_ and carried_ say how much of them counts. The
// receiver is set anew by each feed().
void fetch_answer_reader::reset() {
    state_ = state::version;
    error_ = 0;
    pending_ = 0;
    refused_ = false;
    integer_ = 0;
    integer_bytes_ = 0;
    remaining_ = 0;
    written_ = 0;
    page_ = 0;
    depth_ = 0;
    carried_ = 0;
    std::fill(std::begin(taken_), std::end(taken_), false);
    top_status_taken_ = false;
    fetch_status_taken_ = false;
    top_status_.clear();
    fetch_status_.clear();
    delivered_ = 0;
}

// The code is held for finish(); the failed state makes feed() ignore whatever else arrives. The
// false result is there for callers that pass it on.
bool fetch_answer_reader::fail(int code) {
    error_ = code;
    state_ = state::failed;
    return false;
}

// Returns 1 when the integer is complete, 0 when more bytes follow and -1 when it is malformed.
// Seven bits come per byte, high ones first: 0x81 0x00 gives (1 << 7) | 0 = 128. The caller takes
// integer_ and clears it before the next integer.
int fetch_answer_reader::integer_byte(unsigned char c) {
    // At most 32 bits in at most five bytes, as the decoder reads them.
    integer_ = (integer_ << 7) | (c & 0x7F);
    ++integer_bytes_;
    if (!(c & 0x80)) {
        integer_bytes_ = 0;
        return integer_ <= 0xFFFFFFFFul ? 1 : -1;
    }
    return integer_bytes_ < 5 ? 0 : -1;
}

// Compares with the room left instead of adding first, so a huge n cannot wrap. written_ never
// exceeds limit_, which keeps the subtraction valid; a failed call counts nothing.
bool fetch_answer_reader::write(std::size_t n) {
    if (n > limit_ - written_)
        return false;
    written_ += n;
    return true;
}

// False means the receiver turned the piece down, which is kept apart from decoding errors in
// refused_. Without a receiver the data is dropped and delivered_ stays as it is.
bool fetch_answer_reader::content_of(role what, const char* s, std::size_t n) {
    switch (what) {
    case role::data:
        if (receiver_ && n > 0) {
            if (!receiver_->piece(s, n)) {
                refused_ = true;
                return false;
            }
            delivered_ += n;
        }
        break;
    case role::top_status:
        // The text may grow to one byte past the cap and then stops; this test also keeps the
        // subtraction below from wrapping.
        if (top_status_.size() <= max_status_text)
            top_status_.append(s, std::min(n, max_status_text + 1 - top_status_.size()));
        break;
    case role::fetch_status:
        if (fetch_status_.size() <= max_status_text)
            fetch_status_.append(s, std::min(n, max_status_text + 1 - fetch_status_.size()));
        break;
    default:
        break;
    }
    return true;
}

// n is the size of the text as handed over, counted its size in the XML. The limit is checked
// first, so a piece that would pass it reaches nobody. False has two causes: pending_ is set for
// the limit, refused_ for the receiver. An element must be open.
bool fetch_answer_reader::content(const char* s, std::size_t n, std::size_t counted) {
    if (!write(counted)) {
        pending_ = decode_error::too_large;
        return false;
    }
    return content_of(stack_[depth_ - 1].what, s, n);
}

// Encodes in groups of three bytes whatever the piece sizes, keeping 0 to 2 bytes in carry_
// between calls. A piece of 4 bytes yields one group and carries one byte; a following piece of 2
// completes the second group.
bool fetch_answer_reader::base64(const unsigned char* s, std::size_t n) {
    const unsigned char* const stop = s + n;
    if (carried_ > 0) {
        while (carried_ < 3 && s < stop)
            carry_[carried_++] = *s++;
        if (carried_ < 3)
            return true;
    }
    // The size is a multiple of four, so used meets it exactly when the buffer fills.
    char out[4096];
    std::size_t used = 0;
    auto emit = [&out, &used](const unsigned char* b) {
        out[used++] = base64_digits[b[0] >> 2];
        out[used++] = base64_digits[((b[0] & 3) << 4) | (b[1] >> 4)];
        out[used++] = base64_digits[((b[1] & 15) << 2) | (b[2] >> 6)];
        out[used++] = base64_digits[b[2] & 63];
    };
    if (carried_ == 3) {
        emit(carry_);
        carried_ = 0;
    }
    while (stop - s >= 3) {
        emit(s);
        s += 3;
        if (used == sizeof out) {
            if (!content(out, used, used))
                return false;
            used = 0;
        }
    }
    if (used > 0 && !content(out, used, used))
        return false;
    // At most two bytes are left, and carry_ is empty by now because a filled one was emitted
    // above.
    while (s < stop)
        carry_[carried_++] = *s++;
    return true;
}

// Writes the last one or two bytes with padding: 0x4D alone becomes "TQ==", 0x4D 0x61 becomes
// "TWE=". It must wait until the run ends, at a child or the end tag, since more bytes could still
// complete the group.
bool fetch_answer_reader::finish_base64() {
    if (carried_ == 0)
        return true;
    char quad[4] = {'=', '=', '=', '='};
    const unsigned char b1 = carried_ > 1 ? carry_[1] : 0;
    quad[0] = base64_digits[carry_[0] >> 2];
    quad[1] = base64_digits[((carry_[0] & 3) << 4) | (b1 >> 4)];
    if (carried_ > 1)
        quad[2] = base64_digits[(b1 & 15) << 2];
    carried_ = 0;
    return content(quad, 4, 4);
}

// Returns 0 to go on or a decode_error. In the tag byte 0x80 announces attributes, 0x40 content,
// and the low six bits are the code within the current page. The sizes are counted in the order
// the XML would be written.
int fetch_answer_reader::start_element(unsigned char t) {
    if (t & 0x80)
        return decode_error::attributes;
    if (page_ >= activesync_code_page_count)
        return decode_error::unknown_element;
    const int code = t & 0x3F;
    const char* name = activesync_code_pages[page_].elements[code];
    if (!name)
        return decode_error::unknown_element;
    // -1 equals no page, so the document element counts a namespace; a child counts one just when
    // its page differs from its parent's.
    const int parent_page = depth_ > 0 ? stack_[depth_ - 1].page : -1;
    if (depth_ > 0) {
        open_element& parent = stack_[depth_ - 1];
        // A child ends the parent's base64 run, so the padding is counted ahead of the child's
        // tag. Text after the child is then treated as plain.
        if (parent.base64_run) {
            // A refusal is no decoding error: 0 is returned and feed() stops on refused_.
            if (!finish_base64())
                return refused_ ? 0 : decode_error::too_large;
            parent.base64_run = false;
        }
        // The parent's start tag was left open in case it ended up empty; its ">" is counted now
        // that something follows.
        if (parent.start_tag_open) {
            parent.start_tag_open = false;
            if (!write(1))
                return decode_error::too_large;
        }
    }
    if (!write(1 + std::strlen(name)))
        return decode_error::too_large;
    if (page_ != parent_page &&
        !write(std::strlen(" xmlns=\"") + std::strlen(activesync_code_pages[page_].name_space) + 1))
        return decode_error::too_large;
    // Checked before anything is stored, so the push below stays within the stack. An empty
    // element at this depth is refused too, though it would not be pushed.
    if (depth_ == max_answer_depth)
        return decode_error::too_deep;

    // What the element is to a Fetch: the first of its name at its place counts, as a tree's
    // lookup by path finds it.
    role what = role::other;
    const bool under_path = depth_ == 0 || stack_[depth_ - 1].what == role::path;
    // A second Fetch beside the first gets role::other, and so do its children, because their
    // parent is no longer on the path. The name is compared without its page.
    if (under_path && depth_ <= data_depth && !taken_[depth_] &&
        std::strcmp(name, path_names[depth_]) == 0) {
        taken_[depth_] = true;
        what = depth_ == data_depth ? role::data : role::path;
    } else if (under_path && std::strcmp(name, "Status") == 0) {
        if (depth_ == top_status_depth && !top_status_taken_) {
            top_status_taken_ = true;
            what = role::top_status;
        } else if (depth_ == fetch_status_depth && !fetch_status_taken_) {
            fetch_status_taken_ = true;
            what = role::fetch_status;
        }
    }
    // No content means no end token will come: "/>" is counted at once and nothing is pushed. As
    // document element it completes the answer.
    if (!(t & 0x40)) {
        if (!write(2))
            return decode_error::too_large;
        if (depth_ == 0)
            state_ = state::done;
        return 0;
    }
    stack_[depth_++] = {name, page_, true, is_binary_element(page_, code), what};
    return 0;
}

int fetch_answer_reader::end_element() {
    if (depth_ == 0)
        return decode_error::unsupported_token;
    open_element& e = stack_[depth_ - 1];
    if (e.base64_run && !finish_base64())
        return refused_ ? 0 : decode_error::too_large;
    // If nothing came after the start tag, "/>" closes it with 2 bytes; otherwise an end tag is
    // counted, as "</Data>" with 3 + 4 = 7.
    const bool ok = e.start_tag_open ? write(2) : write(3 + std::strlen(e.name));
    if (!ok)
        return decode_error::too_large;
    if (--depth_ == 0)
        state_ = state::done;
    return 0;
}

// Takes one piece of a string and reports trouble through pending_ or refused_. An empty piece
// leaves the start tag open, so an element with only an empty string still counts as "/>".
void fetch_answer_reader::text(const unsigned char* s, std::size_t n) {
    // An error already known for this string waits for its end; the rest of it is only skipped.
    if (pending_ != 0 || n == 0)
        return;
    open_element& e = stack_[depth_ - 1];
    if (e.start_tag_open) {
        e.start_tag_open = false;
        if (!write(1)) {
            pending_ = decode_error::too_large;
            return;
        }
    }
    if (e.base64_run) {
        base64(s, n);
        return;
    }
    // The receiver gets the text unescaped; escaping enters the count alone.
    content(reinterpret_cast<const char*>(s), n, n + escape_extra(s, n));
}

// An error found inside a string takes effect here, so input that breaks off before the string's
// end is reported as truncated instead.
void fetch_answer_reader::string_end() {
    if (pending_ != 0) {
        fail(pending_);
        return;
    }
    state_ = state::token;
}

void fetch_answer_reader::start_body() {
    if (!write(prolog_length)) {
        fail(decode_error::too_large);
        return;
    }
    state_ = state::token;
}

void fetch_answer_reader::token(unsigned char t) {
    int result = 0;
    switch (t) {
    case switch_page:
        state_ = state::page;
        return;
    case end:
        result = end_element();
        break;
    case str_i:
        // Text outside the document element is an error, but it is held until the string has been
        // read to its end.
        pending_ = depth_ == 0 ? int(decode_error::text_outside) : 0;
        state_ = state::inline_text;
        return;
    case opaque:
        integer_ = 0;
        integer_bytes_ = 0;
        state_ = state::opaque_length;
        return;
    case entity:
        result = decode_error::entity;
        break;
    case str_t:
        result = decode_error::string_table_reference;
        break;
    default:
        // The flag bits are masked off first: 0x43 gives 3 and is unsupported, 0x45 gives 5 and is
        // an element with content.
        result = (t & 0x3F) < 0x05 ? int(decode_error::unsupported_token) : start_element(t);
        break;
    }
    if (result != 0)
        fail(result);
}

// Returns false just when the receiver has refused a piece; later calls then read nothing until
// reset(). Decoding errors return true and show up in finish(). Pieces may split the input
// anywhere, as what is half read stays in the members.
bool fetch_answer_reader::feed(const char* data, std::size_t size,
                               itemoperations::text_receiver* receiver) {
    receiver_ = receiver;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const stop = p + size;
    while (p < stop && !refused_) {
        switch (state_) {
        case state::version:
            // The version byte: 0x01 to 0x03 stand for WBXML 1.1 to 1.3.
            if (*p < 0x01 || *p > 0x03) {
                fail(decode_error::not_wbxml);
                return true;
            }
            ++p;
            integer_ = 0;
            integer_bytes_ = 0;
            state_ = state::public_id;
            break;
        case state::public_id:
        case state::public_index:
        case state::charset:
        case state::table_length: {
            const int got = integer_byte(*p++);
            if (got < 0) {
                fail(decode_error::truncated);
                return true;
            }
            if (got == 0)
                break;
            const unsigned long value = integer_;
            integer_ = 0;
            if (state_ == state::public_id) {
                // The identifier is in the string table: its index follows.
                state_ = value == 0 ? state::public_index : state::charset;
            } else if (state_ == state::public_index) {
                state_ = state::charset;
            } else if (state_ == state::charset) {
                // In WBXML a charset of 0 means unknown; it is accepted like UTF-8.
                if (value != utf8_mib && value != 0) {
                    fail(decode_error::charset);
                    return true;
                }
                state_ = state::table_length;
            } else {
                // The string table is never referenced: skipped.
                remaining_ = value;
                state_ = state::table;
                // An empty table has no byte to wait for, so the body starts right here.
                if (remaining_ == 0)
                    start_body();
            }
            break;
        }
        case state::table: {
            const std::size_t n = std::size_t(std::min<unsigned long>(remaining_, stop - p));
            p += n;
            remaining_ -= n;
            if (remaining_ == 0)
                start_body();
            break;
        }
        case state::token:
            token(*p++);
            break;
        case state::page:
            // The page number is not checked until an element uses it, in start_element().
            page_ = *p++;
            state_ = state::token;
            break;
        case state::inline_text: {
            // Without a zero in this piece all the rest is text, and the state stays so that the
            // next piece continues the string.
            const void* zero = std::memchr(p, 0, std::size_t(stop - p));
            const unsigned char* text_end = zero ? static_cast<const unsigned char*>(zero) : stop;
            text(p, std::size_t(text_end - p));
            p = text_end;
            if (zero && !refused_) {
                ++p;
                string_end();
            }
            break;
        }
        case state::opaque_length: {
            const int got = integer_byte(*p++);
            if (got < 0) {
                fail(decode_error::truncated);
                return true;
            }
            if (got == 0)
                break;
            remaining_ = integer_;
            integer_ = 0;
            pending_ = depth_ == 0 ? int(decode_error::text_outside) : 0;
            state_ = state::opaque_text;
            // An empty opaque has no bytes to trigger its end. The state is set before this call
            // because string_end() replaces it.
            if (remaining_ == 0)
                string_end();
            break;
        }
        case state::opaque_text: {
            const std::size_t n = std::size_t(std::min<unsigned long>(remaining_, stop - p));
            // The length alone decides where opaque data ends, so zero bytes in it are content.
            text(p, n);
            p += n;
            remaining_ -= n;
            if (remaining_ == 0 && !refused_)
                string_end();
            break;
        }
        // Bytes after the document element or after an error are ignored.
        case state::done:
        case state::failed:
            return true;
        }
    }
    return !refused_;
}

// Tells what the end of input means in the current state. No input at all is not_wbxml; a header
// without an element is no_root. A refusal by the receiver is not reported here, so feed()'s
// result has to be looked at as well.
int fetch_answer_reader::finish() const {
    switch (state_) {
    case state::done:
        return 0;
    case state::failed:
        return error_;
    case state::version:
        return decode_error::not_wbxml;
    case state::token:
        return depth_ > 0 ? int(decode_error::truncated) : int(decode_error::no_root);
    default:
        return decode_error::truncated;
    }
}

// The Fetch's own Status goes before the top one: 8 there and 1 at the top gives 8. A missing or
// unreadable one, or -1, falls back to the top Status, and without a readable one there the result
// is 1.
std::int32_t fetch_answer_reader::status() const {
    std::int32_t value = -1;
    if (fetch_status_taken_ && status_value(fetch_status_, value) && value != -1)
        return value;
    value = 1;
    if (top_status_taken_ && status_value(top_status_, value))
        return value;
    return 1;
}

} // namespace detail
} // namespace eas
