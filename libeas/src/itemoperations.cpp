// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/itemoperations.hpp"

#include "answer_tree.hpp"

#include "eas/codec.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <istream>

namespace eas {
namespace itemoperations {
namespace {

// Builds ItemOperations requests that fetch message bodies from a mailbox, one message or many per
// command, and reads the answers into plain fields. A request fills an XML template behind the
// ActiveSync doctype and keeps the finished text in xml_. A response starts from XML text, parsed
// into a local tree, or from a tree the caller has already parsed; both ways end in read(). Bodies
// are swapped out of the tree, so a caller's tree no longer holds them afterwards.
const char fetch_template[] =
    "<ItemOperations xmlns:airsync=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\" "
    "xmlns=\"ItemOperations:\"> <Fetch>  <Store>Mailbox</Store>  "
    "<airsync:CollectionId>{COLLECTION_ID}</airsync:CollectionId>  "
    "<airsync:ServerId>{SERVER_ID}</airsync:ServerId>  <Options>   "
    "<airsync:MIMESupport>2</airsync:MIMESupport>   <airsyncbase:BodyPreference>   "
    "<airsyncbase:Type>4</airsyncbase:Type>   </airsyncbase:BodyPreference>  </Options> "
    "</Fetch></ItemOperations>";

// Declares the prefixes that multi_fetch_item uses, so an item is well-formed only inside this
// element. The multi_fetch_request constructor writes the closing tag.
const char multi_fetch_open[] =
    "<ItemOperations xmlns:airsync=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\" "
    "xmlns=\"ItemOperations:\">";

// Children of Fetch and of its Options in the order of the published ItemOperations schema.
const char multi_fetch_item[] =
    "<Fetch><Store>Mailbox</Store><airsync:CollectionId>{COLLECTION_ID}</airsync:CollectionId>"
    "<airsync:ServerId>{SERVER_ID}</airsync:ServerId><Options>"
    "<airsync:MIMESupport>2</airsync:MIMESupport><airsyncbase:BodyPreference>"
    "<airsyncbase:Type>4</airsyncbase:Type></airsyncbase:BodyPreference></Options></Fetch>";

} // namespace

fetch_request::fetch_request(const std::string& collection_id, const std::string& server_id) {
    xml_ = activesync_doctype() + fetch_template;
    replace_placeholder(xml_, "{COLLECTION_ID}", collection_id);
    replace_placeholder(xml_, "{SERVER_ID}", server_id);
}

const std::string& fetch_request::command() const {
    static const std::string name = "ItemOperations";
    return name;
}

fetch_response::fetch_response(const std::string& xml) {
    boost::property_tree::ptree tree;
    detail::read_answer_tree(xml, tree);
    read(tree);
}

fetch_response::fetch_response(boost::property_tree::ptree& tree) {
    read(tree);
}

void fetch_response::read(boost::property_tree::ptree& tree) {
    // -1 marks a missing or non-numeric Fetch status. The status of the whole command then stands
    // in, and 1 if that is missing too: an answer holding just ItemOperations.Status 5 gives 5.
    status = tree.get<std::int32_t>("ItemOperations.Response.Fetch.Status", -1);
    if (status == -1)
        status = tree.get<std::int32_t>("ItemOperations.Status", 1);
    collection_id = tree.get<std::string>("ItemOperations.Response.Fetch.CollectionId", "0");
    server_id = tree.get<std::string>("ItemOperations.Response.Fetch.ServerId", "0");
    // Moved out of the tree, which is dropped afterwards.
    auto body = tree.get_child_optional("ItemOperations.Response.Fetch.Properties.Body.Data");
    if (body)
        data.swap(body->data());
}

multi_fetch_request::multi_fetch_request(const std::string& collection_id,
                                         const std::vector<std::string>& server_ids) {
    xml_ = activesync_doctype() + multi_fetch_open;
    // A size estimate to limit reallocation: 64 bytes per message for the ids that replace the
    // placeholders, 32 for the closing tag. Longer ids still fit, as the string grows.
    xml_.reserve(xml_.size() + server_ids.size() * (sizeof multi_fetch_item + 64) + 32);
    for (const std::string& server_id : server_ids) {
        // Each message gets its own copy of the template, so a replacement works on that item
        // alone and does not search the text already joined. An empty server_ids gives an
        // ItemOperations element without a Fetch.
        std::string item = multi_fetch_item;
        replace_placeholder(item, "{COLLECTION_ID}", collection_id);
        replace_placeholder(item, "{SERVER_ID}", server_id);
        xml_ += item;
    }
    xml_ += "</ItemOperations>";
}

const std::string& multi_fetch_request::command() const {
    static const std::string name = "ItemOperations";
    return name;
}

multi_fetch_response::multi_fetch_response(const std::string& xml) {
    if (xml.empty())
        return;
    boost::property_tree::ptree tree;
    detail::read_answer_tree(xml, tree);
    read(tree);
}

multi_fetch_response::multi_fetch_response(boost::property_tree::ptree& tree) {
    read(tree);
}

void multi_fetch_response::read(boost::property_tree::ptree& tree) {
    // Must be read before the loop, which uses it as the default for each Fetch. Without a
    // Response element it is all the caller gets.
    status = tree.get<std::int32_t>("ItemOperations.Status", 1);
    auto answers = tree.get_child_optional("ItemOperations.Response");
    if (!answers)
        return;
    for (auto& child : *answers) {
        if (child.first != "Fetch")
            continue;
        boost::property_tree::ptree& fetch = child.second;
        fetch_result r;
        // A Fetch without a status of its own takes the command's: with command status 1, a Fetch
        // saying 6 keeps 6 and one saying nothing gets 1.
        r.status = fetch.get<std::int32_t>("Status", status);
        r.collection_id = fetch.get<std::string>("CollectionId", "0");
        // Results stand in the order of the answer, so this id ties one to its message. A missing
        // id is left empty, unlike the collection's "0".
        r.server_id = fetch.get<std::string>("ServerId", std::string());
        // Moved out of the tree, which is dropped afterwards: each message is held once.
        auto data = fetch.get_child_optional("Properties.Body.Data");
        if (data)
            r.data.swap(data->data());
        results.push_back(std::move(r));
    }
}

} // namespace itemoperations
} // namespace eas
