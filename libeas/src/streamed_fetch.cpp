// SPDX-License-Identifier: GPL-3.0-or-later
// The streamed ItemOperations Fetch: the exchange of execute(), with the answer's body read as
// it arrives (connection::stream_write) instead of being kept and decoded at its end.

#include "eas/connection.hpp"

#include "eas/initialize.hpp"
#include "eas/itemoperations.hpp"
#include "fetch_answer_reader.hpp"

#include <cassert>

namespace eas {

void connection::restart_stream() {
    detail::fetch_stream& stream = *stream_;
    const bool handed_over = stream.reader.delivered() > 0;
    stream.reader.reset();
    stream.answer_started = false;
    stream.delivers = false;
    stream.received = 0;
    // Pieces of an answer that did not end the exchange: the receiver forgets them.
    if (handed_over)
        stream.receiver.restart();
}

itemoperations::streamed_fetch connection::fetch_streamed(const std::string& collection_id,
                                                          const std::string& server_id,
                                                          itemoperations::text_receiver& receiver) {
    assert(eas::lib_initialized() && "must initialize libeas first");
    last_decode_error_ = 0;
    start_request();
    detail::fetch_stream stream(receiver, max_answer_size_);
    struct end_stream {
        detail::fetch_stream*& stream;
        ~end_stream() { stream = nullptr; }
    } ending{stream_};
    stream_ = &stream;
    const itemoperations::fetch_request request(collection_id, server_id);
    std::string unused;
    exchange(request.command(), request.xml(), unused);
    itemoperations::streamed_fetch result;
    result.status = stream.reader.status();
    result.bytes = stream.reader.delivered();
    return result;
}

} // namespace eas
