#ifndef EAS_ITEMOPERATIONS_HPP
#define EAS_ITEMOPERATIONS_HPP

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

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
    /// The same from the answer's tree (eas::decode_answer); the text is moved out of it.
    explicit fetch_response(boost::property_tree::ptree& tree);

    std::int32_t status = -1;
    std::string collection_id = "0";
    std::string server_id = "0";
    std::string data;

private:
    void read(boost::property_tree::ptree& tree);
};

/// One ItemOperations request that fetches the complete MIME text of several items of one
/// collection: one Fetch element per item, in the order given.
class multi_fetch_request {
public:
    multi_fetch_request(const std::string& collection_id,
                        const std::vector<std::string>& server_ids);

    const std::string& command() const;
    const std::string& xml() const { return xml_; }

private:
    std::string xml_;
};

/// The answer to one Fetch element.
struct fetch_result {
    /// The Fetch's Status; the top-level Status when the Fetch has none.
    std::int32_t status = -1;
    std::string collection_id = "0";
    std::string server_id;
    std::string data;
};

/// The parsed answer to a multi_fetch_request: one result per Fetch of the answer, in document
/// order. The server may answer the items in any order; match them by server_id.
class multi_fetch_response {
public:
    explicit multi_fetch_response(const std::string& xml);
    /// The same from the answer's tree (eas::decode_answer); the texts are moved out of it.
    explicit multi_fetch_response(boost::property_tree::ptree& tree);

    /// Top-level Status (1 when missing).
    std::int32_t status = 1;
    std::vector<fetch_result> results;

private:
    void read(boost::property_tree::ptree& tree);
};

} // namespace itemoperations
} // namespace eas

#endif
