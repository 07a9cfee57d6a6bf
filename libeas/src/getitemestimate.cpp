// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/getitemestimate.hpp"

#include "eas/codec.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cassert>
#include <istream>

namespace eas {
namespace getitemestimate {
namespace {

// Element order as published for protocol 14.0: SyncKey, CollectionId, then Options.
const char collection_template[] =
    "<Collection><airsync:SyncKey>{SYNC_KEY}</airsync:SyncKey>"
    "<CollectionId>{COLLECTION_ID}</CollectionId><airsync:Options>"
    "<airsync:FilterType>{FILTER_TYPE}</airsync:FilterType><airsync:Class>Email</airsync:Class>"
    "</airsync:Options></Collection>";

// Declares the airsync prefix that the collection blocks use; they are only well-formed inside
// this element.
const char request_template[] = "<GetItemEstimate xmlns=\"GetItemEstimate:\" "
                                "xmlns:airsync=\"AirSync:\"><Collections>{COLLECTIONS}"
                                "</Collections></GetItemEstimate>";

} // namespace

// Callers must pass between one and max_collections entries; the assert checks this only in builds
// without NDEBUG.
request::request(const std::vector<collection>& collections, sync::filter_type_t filter_type) {
    assert(!collections.empty() && collections.size() <= max_collections &&
           "GetItemEstimate names one to 300 collections");
    std::string all;
    for (const collection& c : collections) {
        // A fresh copy for each collection, because filling it in uses up the placeholders.
        std::string one = collection_template;
        replace_placeholder(one, "{SYNC_KEY}", c.sync_key);
        replace_placeholder(one, "{COLLECTION_ID}", c.collection_id);
        replace_placeholder_xml(one, "{FILTER_TYPE}",
                                std::to_string(static_cast<int>(filter_type)));
        all += one;
    }
    xml_ = activesync_doctype() + request_template;
    // The blocks are finished markup by now, so they go in as XML, after their own placeholders
    // have been filled.
    replace_placeholder_xml(xml_, "{COLLECTIONS}", all);
}

const std::string& request::command() const {
    static const std::string name = "GetItemEstimate";
    return name;
}

response::response(const std::string& xml) {
    imemstream buffer(xml.data(), xml.size());
    std::istream stream(&buffer);
    boost::property_tree::ptree tree;
    // Throws xml_parser_error when the answer is not well-formed, so no response object comes into
    // being.
    boost::property_tree::read_xml(stream, tree, 0);

    const boost::property_tree::ptree none;
    const boost::property_tree::ptree& root = tree.get_child("GetItemEstimate", none);
    // 0 means the answer has no readable top-level Status; for a single Response, below, that is
    // -1.
    status = root.get<std::int32_t>("Status", 0);
    for (const auto& child : root) {
        if (child.first != "Response")
            continue;
        estimate e;
        e.status = child.second.get<std::int32_t>("Status", -1);
        e.collection_id = child.second.get<std::string>("Collection.CollectionId", std::string());
        e.count = child.second.get<std::int32_t>("Collection.Estimate", -1);
        // Folds every negative number into -1, the value that also stands for a missing Estimate,
        // so callers have one case to test.
        if (e.count < 0)
            e.count = -1;
        estimates.push_back(e);
    }
}

// The pointer leads into `estimates` and is valid only as long as this response lives and the
// vector is unchanged. With duplicate ids the first entry wins; nullptr when there is none.
const estimate* response::find(const std::string& collection_id) const {
    for (const estimate& e : estimates) {
        if (e.collection_id == collection_id)
            return &e;
    }
    return nullptr;
}

} // namespace getitemestimate
} // namespace eas
