// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_ITEMOPERATIONS_HPP
#define EAS_ITEMOPERATIONS_HPP

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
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

/// Where a streamed Fetch (connection::fetch_streamed) hands the item's text, in pieces, in
/// order, as the answer arrives. Called on the thread that runs the exchange.
class text_receiver {
public:
    virtual ~text_receiver() = default;
    /// The next piece of the text. False ends the exchange (it throws request_canceled).
    virtual bool piece(const char* data, std::size_t size) = 0;
    /// The pieces handed over so far came from an answer that was not the last (the request
    /// goes again, after a pause, a new sign-in, provisioning or a move to another address):
    /// they are to be forgotten before the next answer's pieces come.
    virtual void restart() = 0;
};

/// How a streamed Fetch ended; the text itself went to the receiver.
struct streamed_fetch {
    /// As fetch_response::status: the Fetch's Status, else the top-level one, else 1.
    std::int32_t status = 1;
    /// The length of the text handed over.
    std::uint64_t bytes = 0;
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
