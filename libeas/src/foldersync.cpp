// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/foldersync.hpp"

#include "answer_tree.hpp"

#include "eas/codec.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <istream>

namespace eas {
namespace foldersync {
namespace {

// Builds the FolderSync request around a sync key and reads the answer into a status, the next key
// and three lists of folder changes. The request fills the template below once, in its
// constructor. The response parses its XML in its constructor and sorts the children of Changes by
// element name, keeping document order within each list.
const char request_template[] =
    "<FolderSync xmlns=\"FolderHierarchy:\"><SyncKey>{SYNC_KEY}</SyncKey></FolderSync>";

folder read_folder(const boost::property_tree::ptree& entry) {
    const int type = entry.get<int>("Type", -1);
    const std::string display_name = entry.get<std::string>("DisplayName", std::string());
    const std::string parent_id = entry.get<std::string>("ParentId", std::string());
    const std::string server_id = entry.get<std::string>("ServerId", std::string());
    return folder(server_id).set_parent_id(parent_id).set_display_name(display_name).set_type(type);
}

} // namespace

request::request(const std::string& sync_key) : sync_key_(sync_key) {
    xml_ = activesync_doctype() + request_template;
    replace_placeholder(xml_, "{SYNC_KEY}", sync_key_);
}

const std::string& request::command() const {
    static const std::string name = "FolderSync";
    return name;
}

response::response(const std::string& xml) {
    boost::property_tree::ptree tree;
    detail::read_answer_tree(xml, tree);

    // A Status that is missing or not a number reads as -1 instead of throwing.
    status = tree.get<int>("FolderSync.Status", -1);
    sync_key = tree.get<std::string>("FolderSync.SyncKey", "0");

    // Must outlive the loop: `changes` refers to it when the answer has no Changes element, and
    // the lists then stay empty.
    const boost::property_tree::ptree none;
    const boost::property_tree::ptree& changes = tree.get_child("FolderSync.Changes", none);
    for (const auto& child : changes) {
        if (child.first == "Add")
            added.push_back(read_folder(child.second));
        else if (child.first == "Update")
            updated.push_back(read_folder(child.second));
        else if (child.first == "Delete")
            deleted.push_back(folder(child.second.get<std::string>("ServerId", std::string())));
    }
}

} // namespace foldersync
} // namespace eas
