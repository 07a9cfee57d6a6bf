// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_SYNC_HPP
#define EAS_SYNC_HPP

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace eas {
namespace sync {

/// FilterType codes: the date window of items to synchronise.
enum filter_type_t {
    no_filter = 0,
    one_day = 1,
    three_days = 2,
    one_week = 3,
    two_weeks = 4,
    one_month = 5,
};

/// MIMETruncation codes.
enum truncation_type_t {
    truncate_all = 0,
    truncate_4k = 1,
    truncate_5k = 2,
    truncate_7k = 3,
    truncate_10k = 4,
    truncate_20k = 5,
    truncate_50k = 6,
    truncate_100k = 7,
    truncate_none = 8,
};

/// Asks for every message's complete MIME text inside the Sync answer itself: AirSyncBase
/// BodyPreference Type 4 with TruncationSize, and MIMESupport 2. A message longer than
/// truncation_size bytes comes back cut there and marked Truncated.
struct mime_bodies {
    explicit mime_bodies(std::uint32_t truncation_size) : truncation_size(truncation_size) {}
    std::uint32_t truncation_size;
};

/// One Sync request naming one collection; immutable once built.
class request {
public:
    /// Bodies cut as the MIMETruncation code says (truncate_all: no body text at all).
    request(const std::string& sync_key, const std::string& collection_id,
            filter_type_t filter_type, truncation_type_t truncation, std::int32_t window_size,
            std::int32_t heartbeat_interval);

    /// Bodies as complete MIME text up to the given size.
    request(const std::string& sync_key, const std::string& collection_id,
            filter_type_t filter_type, mime_bodies bodies, std::int32_t window_size,
            std::int32_t heartbeat_interval);

    const std::string& command() const;
    const std::string& xml() const { return xml_; }

    const std::string& sync_key() const { return sync_key_; }
    const std::string& collection_id() const { return collection_id_; }

private:
    std::string sync_key_;
    std::string collection_id_;
    filter_type_t filter_type_;
    truncation_type_t truncation_;
    std::int32_t window_size_;
    std::int32_t heartbeat_interval_;
    std::string xml_;

    void build(const std::string& options);
};

/// One e-mail item as a Sync Add or Change describes it.
struct message {
    std::string to;
    std::string from;
    std::string subject;
    std::string date_received;
    std::int32_t importance = 1;
    bool read = true;
    std::int32_t estimated_data_size = 0;
    bool truncated = true;
    std::string data;
    /// "ApplicationData.Body.Type": 4 is MIME; 0 when there is no body type.
    std::int32_t body_type = 0;
    /// data holds the message's whole MIME text: a Type 4 body with a Data element that the
    /// server did not mark Truncated (a missing Truncated element means not truncated).
    bool whole_mime = false;
};

typedef std::vector<std::pair<std::string, message>> message_list;

/// The parsed answer to one Sync request.
class response {
public:
    explicit response(const std::string& xml);
    /// The same from the answer's tree (eas::decode_answer); the texts are moved out of it.
    explicit response(boost::property_tree::ptree& tree);

    bool empty = false;
    std::int32_t status = 1;
    std::string sync_key;
    std::string collection_id;
    message_list added;
    message_list changed;
    std::vector<std::string> deleted;
    bool more_available = false;
    /// At least one Add or Change carried a MIME body (Type 4) with its Data: the server
    /// honours MIMESupport. False for an answer without such items, which says nothing either way.
    bool mime_bodies = false;

private:
    void read(boost::property_tree::ptree& tree);
};

} // namespace sync
} // namespace eas

#endif
