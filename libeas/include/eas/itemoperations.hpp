#ifndef EAS_ITEMOPERATIONS_HPP
#define EAS_ITEMOPERATIONS_HPP

#include <cstdint>
#include <string>

namespace eas {
namespace itemoperations {

/// ItemOperations Fetch of one item's complete MIME text.
class fetch_request {
public:
    fetch_request(const std::string& collection_id, const std::string& server_id);

    const std::string& command() const;
    const std::string& xml() const { return xml_; }

private:
    std::string xml_;
};

/// The parsed answer to a Fetch.
class fetch_response {
public:
    explicit fetch_response(const std::string& xml);

    std::int32_t status = -1;
    std::string collection_id = "0";
    std::string server_id = "0";
    std::string data;
};

} // namespace itemoperations
} // namespace eas

#endif
