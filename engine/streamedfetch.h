// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STREAMEDFETCH_H
#define STREAMEDFETCH_H

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace eas {
class connection;
}

namespace engine {

class ItemSink;

// Messages whose announced size passes this are fetched alone and streamed: their text goes
// into the sink's open batch as it arrives (ItemSink::beginMessage()), never whole in memory.
constexpr std::size_t streamedMessageBytes = 4u << 20;

// How a streamed fetch ended.
struct StreamedFetch {
    enum class Outcome {
        Stored,     // the whole text went into the batch (or the message was already stored)
        Unreadable, // the answer could not be read; nothing of it is in the batch
        Refused,    // the server answered `status`; nothing of it is in the batch
        Failed,     // the sink refused the text: `error` says why (the batch is abandoned)
    };
    Outcome outcome = Outcome::Failed;
    std::int32_t status = 0;
    std::size_t bytes = 0; // the length of the text stored
    Error error;           // why the sink refused it (Failed)
};

// Fetches one message's whole MIME text with ItemOperations over `connection` and hands it to
// `sink` in pieces as the answer arrives, between beginMessage() and endMessage() (dropMessage()
// when the fetch does not end well). Throws what the connection throws (after dropping the
// message).
StreamedFetch fetchStreamed(eas::connection& connection, const std::string& collectionId,
                            const std::string& serverId, const std::string& from,
                            const std::string& dateReceived, ItemSink& sink);

} // namespace engine

#endif
