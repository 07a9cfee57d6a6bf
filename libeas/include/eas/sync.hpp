#ifndef EAS_SYNC_HPP
#define EAS_SYNC_HPP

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

/// One Sync request naming one collection; immutable once built.
class request {
public:
    request(const std::string& sync_key, const std::string& collection_id,
            filter_type_t filter_type, truncation_type_t truncation, std::int32_t window_size,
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
};

typedef std::vector<std::pair<std::string, message>> message_list;

/// The parsed answer to one Sync request.
class response {
public:
    explicit response(const std::string& xml);

    bool empty = false;
    std::int32_t status = 1;
    std::string sync_key;
    std::string collection_id;
    message_list added;
    message_list changed;
    std::vector<std::string> deleted;
    bool more_available = false;
};

} // namespace sync
} // namespace eas

#endif
