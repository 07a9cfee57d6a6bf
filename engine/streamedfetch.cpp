#include "streamedfetch.h"

#include "itemsink.h"
#include "syncpager.h"

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/itemoperations.hpp>

#include <boost/shared_ptr.hpp>

namespace engine {

StreamedFetch fetchStreamed(eas::connection& connection, const std::string& collectionId,
                            const std::string& serverId, const std::string& from,
                            const std::string& dateReceived, ItemSink& sink) {
    // For now the text is fetched whole and handed over in one piece.
    StreamedFetch result;
    boost::shared_ptr<eas::itemoperations::fetch_response> answer;
    try {
        connection.send(eas::itemoperations::fetch_request(collectionId, serverId), answer);
    } catch (const eas::connection_error&) {
        if (!lastAnswerUnreadable(connection))
            throw;
        result.outcome = StreamedFetch::Outcome::Unreadable;
        return result;
    }
    if (answer->status != eas::errc::success) {
        result.outcome = StreamedFetch::Outcome::Refused;
        result.status = answer->status;
        return result;
    }
    Error failure = sink.beginMessage(from, dateReceived, serverId);
    if (!failure)
        failure = sink.addText(answer->data.data(), answer->data.size());
    if (!failure)
        failure = sink.endMessage();
    if (failure) {
        sink.dropMessage();
        result.outcome = StreamedFetch::Outcome::Failed;
        result.error = failure;
        return result;
    }
    result.outcome = StreamedFetch::Outcome::Stored;
    result.bytes = answer->data.size();
    return result;
}

} // namespace engine
