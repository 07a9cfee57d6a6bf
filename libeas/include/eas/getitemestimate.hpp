// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_GETITEMESTIMATE_HPP
#define EAS_GETITEMESTIMATE_HPP

#include "eas/sync.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace eas {
namespace getitemestimate {

/// Status codes of one collection's estimate.
enum status_t {
    success = 1,
    /// The collection id names no folder the server knows.
    invalid_collection = 2,
    /// The collection has never been synchronised with this device: the server answers a key of
    /// "0" this way. A Sync with key "0" primes it; estimate with the key that Sync returns.
    sync_state_not_primed = 3,
    /// The sync key is not the collection's current one.
    invalid_sync_key = 4,
};

/// One collection to estimate: the key of its last Sync and its server id.
struct collection {
    collection(const std::string& sync_key, const std::string& collection_id)
        : sync_key(sync_key), collection_id(collection_id) {}

    std::string sync_key;
    std::string collection_id;
};

/// The most collections one request may name.
const std::size_t max_collections = 300;

/// GetItemEstimate for one to max_collections e-mail collections: how many items a Sync from
/// each collection's key would still deliver. The server does not advance any key.
class request {
public:
    /// Asserts one to max_collections collections.
    explicit request(const std::vector<collection>& collections,
                     sync::filter_type_t filter_type = sync::no_filter);

    const std::string& command() const;
    const std::string& xml() const { return xml_; }

private:
    std::string xml_;
};

/// One collection's answer.
struct estimate {
    std::int32_t status = -1;
    std::string collection_id;
    /// Items still to synchronise; -1 when the answer gives none (any status but success).
    std::int32_t count = -1;
};

/// The parsed answer: one estimate per Response element, in the server's order. Missing or
/// unreadable fields take their defaults.
class response {
public:
    explicit response(const std::string& xml);

    /// A status directly under GetItemEstimate: a failure of the whole command (for example a
    /// protocol or server error); 0 when there is none.
    std::int32_t status = 0;
    std::vector<estimate> estimates;

    /// The estimate for a collection id, or null when the answer has none for it.
    const estimate* find(const std::string& collection_id) const;
};

} // namespace getitemestimate
} // namespace eas

#endif
