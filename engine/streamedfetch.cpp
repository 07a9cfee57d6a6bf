// SPDX-License-Identifier: GPL-3.0-or-later
#include "streamedfetch.h"

#include "itemsink.h"
#include "syncpager.h"

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/itemoperations.hpp>

namespace engine {

namespace {

// Hands the text's pieces to the sink as they arrive: the message is begun with the first
// piece, and dropped again when the connection says the pieces so far are not the answer's.
class SinkReceiver : public eas::itemoperations::text_receiver {
public:
    SinkReceiver(ItemSink& sink, const std::string& from, const std::string& dateReceived,
                 const std::string& serverId)
        : sink(sink), from(from), dateReceived(dateReceived), serverId(serverId) {}

    bool piece(const char* data, std::size_t size) override {
        if (!begin())
            return false;
        failure = sink.addText(data, size);
        return !failure;
    }
    void restart() override { drop(); }

    // Begins the message unless it is begun; false when the sink refused it.
    bool begin() {
        if (failure)
            return false;
        if (!begun) {
            failure = sink.beginMessage(from, dateReceived, serverId);
            begun = !failure;
        }
        return begun;
    }
    void drop() {
        if (begun)
            sink.dropMessage();
        begun = false;
    }

    Error failure;

private:
    ItemSink& sink;
    const std::string& from;
    const std::string& dateReceived;
    const std::string& serverId;
    bool begun = false;
};

} // namespace

StreamedFetch fetchStreamed(eas::connection& connection, const std::string& collectionId,
                            const std::string& serverId, const std::string& from,
                            const std::string& dateReceived, ItemSink& sink) {
    StreamedFetch result;
    SinkReceiver receiver(sink, from, dateReceived, serverId);
    eas::itemoperations::streamed_fetch answer;
    try {
        answer = connection.fetch_streamed(collectionId, serverId, receiver);
    } catch (const eas::connection_error&) {
        receiver.drop();
        if (receiver.failure) {
            // The sink refused a piece: that, not the ended exchange, is what happened.
            result.outcome = StreamedFetch::Outcome::Failed;
            result.error = receiver.failure;
            return result;
        }
        if (!lastAnswerUnreadable(connection))
            throw;
        result.outcome = StreamedFetch::Outcome::Unreadable;
        return result;
    } catch (...) {
        receiver.drop();
        throw;
    }
    if (answer.status != eas::errc::success) {
        receiver.drop();
        result.outcome = StreamedFetch::Outcome::Refused;
        result.status = answer.status;
        return result;
    }
    // An answer without text still stores the (empty) message, as a whole fetch does.
    Error failure = receiver.begin() ? sink.endMessage() : receiver.failure;
    if (failure) {
        sink.dropMessage();
        result.outcome = StreamedFetch::Outcome::Failed;
        result.error = failure;
        return result;
    }
    result.outcome = StreamedFetch::Outcome::Stored;
    result.bytes = std::size_t(answer.bytes);
    return result;
}

} // namespace engine
