// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_FETCH_ANSWER_READER_HPP
#define EAS_FETCH_ANSWER_READER_HPP

#include "eas/codec.hpp"
#include "eas/itemoperations.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace eas {
namespace detail {

/// Reads an ItemOperations Fetch answer in WBXML as its bytes arrive, in pieces of any size, and
/// hands the text of the item's data (the answer tree's ItemOperations.Response.Fetch.
/// Properties.Body.Data, as fetch_response takes it) to a receiver as it goes. Holds no text of
/// the answer: only a fixed stack of open elements (at most max_answer_depth), the Status texts
/// and at most two bytes of a Base64 run. Nothing recurses on the input.
///
/// It takes and refuses the same answers as decode_answer() into a tree, with the same codes,
/// under the same limit on the length of the XML text (counted, never written); only where the
/// answer ends decides some of them, so they are known at finish().
class fetch_answer_reader {
public:
    explicit fetch_answer_reader(std::size_t max_xml_size = std::size_t(-1));

    /// Back to the first byte of an answer.
    void reset();

    /// Reads the next bytes of the answer. The data's text goes to `receiver` (none: it is read
    /// and dropped). False when the receiver refused a piece; bytes after a refusal, after an
    /// error and after the document element are not looked at.
    bool feed(const char* data, std::size_t size, itemoperations::text_receiver* receiver);

    /// After the answer's last byte: 0 when it was read whole, otherwise its decode_error code.
    int finish() const;

    /// The first Fetch's Status, or the top-level one when that is missing or not a number, or 1
    /// (fetch_response::status).
    std::int32_t status() const;
    /// Bytes handed to a receiver since reset().
    std::uint64_t delivered() const { return delivered_; }

private:
    enum class state {
        version,
        public_id,
        public_index,
        charset,
        table_length,
        table,
        token,
        page,
        inline_text,
        opaque_length,
        opaque_text,
        done,
        failed,
    };
    // What an open element is to the reader.
    enum class role : unsigned char { other, path, data, top_status, fetch_status };
    struct open_element {
        const char* name;
        int page;
        bool start_tag_open;
        bool base64_run;
        role what;
    };

    bool fail(int code);
    // Takes one byte of a multi-byte integer; 1 when it is complete, 0 when more must come, -1
    // when it is malformed.
    int integer_byte(unsigned char c);
    void start_body();
    void token(unsigned char t);
    int start_element(unsigned char t);
    int end_element();
    void text(const unsigned char* s, std::size_t n);
    void string_end();
    // The XML text's markup: counted against the limit.
    bool write(std::size_t n);
    // Text of the innermost element: counted, and handed over or kept when it is wanted.
    bool content(const char* s, std::size_t n, std::size_t counted);
    bool content_of(role what, const char* s, std::size_t n);
    bool base64(const unsigned char* s, std::size_t n);
    bool finish_base64();

    const std::size_t limit_;
    itemoperations::text_receiver* receiver_ = nullptr;
    state state_ = state::version;
    int error_ = 0;
    // An error the string being read ends in, unless the answer ends first.
    int pending_ = 0;
    bool refused_ = false;
    unsigned long integer_ = 0;
    int integer_bytes_ = 0;
    unsigned long remaining_ = 0;
    std::size_t written_ = 0;
    int page_ = 0;
    open_element stack_[max_answer_depth];
    int depth_ = 0;
    unsigned char carry_[3] = {};
    int carried_ = 0;
    // The path's elements taken already (the first of each name counts, as in the tree).
    bool taken_[6] = {};
    bool top_status_taken_ = false;
    bool fetch_status_taken_ = false;
    std::string top_status_;
    std::string fetch_status_;
    std::uint64_t delivered_ = 0;
};

/// A streamed fetch in progress on a connection: the reader of the current try's answer and
/// where its text goes.
struct fetch_stream {
    fetch_stream(itemoperations::text_receiver& receiver, std::size_t max_xml_size)
        : reader(max_xml_size), receiver(receiver) {}
    fetch_answer_reader reader;
    itemoperations::text_receiver& receiver;
    /// The first byte of the try's answer has come.
    bool answer_started = false;
    /// The try's answer is a 200 answer without X-MS-ASThrottle: its text is handed over.
    bool delivers = false;
    /// Bytes of the try's answer so far.
    std::size_t received = 0;
};

} // namespace detail
} // namespace eas

#endif
