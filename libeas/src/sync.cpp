// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/sync.hpp"

#include "answer_tree.hpp"

#include "eas/codec.hpp"
#include "eas/errors.hpp"

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <istream>

namespace eas {
namespace sync {
namespace {

// Builds the XML of Sync requests and reads the answers into the fields of a response. Both
// request constructors fill an options template and pass it to build(), which nests it in a
// collection and that in the outer template. Both response constructors end in read(), which walks
// the tree, sorts the commands into added, changed and deleted, and has read_message() take each
// message out of it.
const char collection_template[] =
    "<Collection> <SyncKey>{SYNC_KEY}</SyncKey> <CollectionId>{COLLECTION_ID}</CollectionId> "
    "<DeletesAsMoves/> {GET_CHANGES} {OPTIONS}</Collection>";

const char truncation_options[] =
    "<Options>  <FilterType>{FILTER_TYPE}</FilterType>  "
    "<MIMESupport>2</MIMESupport>  <airsyncbase:BodyPreference>  "
    "<airsyncbase:Type>4</airsyncbase:Type>  </airsyncbase:BodyPreference>  "
    "<MIMETruncation>{MIME_TRUNCATION}</MIMETruncation> </Options>";

// Children of Options in the order of the published AirSync schema: FilterType, then the
// AirSyncBase BodyPreference (Type before TruncationSize), then MIMESupport.
const char mime_options[] =
    "<Options>  <FilterType>{FILTER_TYPE}</FilterType>  <airsyncbase:BodyPreference>  "
    "<airsyncbase:Type>4</airsyncbase:Type>  "
    "<airsyncbase:TruncationSize>{TRUNCATION_SIZE}</airsyncbase:TruncationSize>  "
    "</airsyncbase:BodyPreference>  <MIMESupport>2</MIMESupport> </Options>";

const char sync_template[] =
    "<Sync xmlns=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\"><Collections>{COLLECTIONS}"
    "</Collections>{HEARTBEAT}{WINDOW_SIZE}</Sync>";

// A missing element, or one whose text does not convert, gives the default and no error. So a
// Change that carries only some of the fields looks here as if the others held their defaults,
// such as importance 1 and read true.
message read_message(boost::property_tree::ptree& item) {
    message m;
    m.to = item.get<std::string>("ApplicationData.To", std::string());
    m.from = item.get<std::string>("ApplicationData.From", std::string());
    m.subject = item.get<std::string>("ApplicationData.Subject", std::string());
    m.date_received = item.get<std::string>("ApplicationData.DateReceived", std::string());
    m.importance = item.get<std::int32_t>("ApplicationData.Importance", 1);
    m.read = item.get<bool>("ApplicationData.Read", true);
    m.estimated_data_size = item.get<std::int32_t>("ApplicationData.Body.EstimatedDataSize", 0);
    m.truncated = item.get<bool>("ApplicationData.Body.Truncated", true);
    m.body_type = item.get<std::int32_t>("ApplicationData.Body.Type", 0);
    // The text is moved out of the tree, which is thrown away afterwards: a MIME body is held
    // once, not twice.
    auto data = item.get_child_optional("ApplicationData.Body.Data");
    if (data)
        m.data.swap(data->data());
    // A missing Truncated element means a complete body here, although m.truncated above defaults
    // to true. Missing Data never counts as whole, whatever the type says.
    m.whole_mime =
        m.body_type == 4 && data && !item.get<bool>("ApplicationData.Body.Truncated", false);
    return m;
}

} // namespace

// The options hold only numbers, so they go in without escaping. The fields must be set before
// build(), which reads them instead of taking parameters.
request::request(const std::string& sync_key, const std::string& collection_id,
                 filter_type_t filter_type, truncation_type_t truncation, std::int32_t window_size,
                 std::int32_t heartbeat_interval)
    : sync_key_(sync_key), collection_id_(collection_id), filter_type_(filter_type),
      truncation_(truncation), window_size_(window_size), heartbeat_interval_(heartbeat_interval) {
    std::string options = truncation_options;
    replace_placeholder_xml(options, "{FILTER_TYPE}",
                            std::to_string(static_cast<int>(filter_type_)));
    replace_placeholder_xml(options, "{MIME_TRUNCATION}",
                            std::to_string(static_cast<int>(truncation_)));
    build(options);
}

// truncation_ only gets a defined value here: mime_options has no placeholder for it, and the size
// limit comes from bodies.truncation_size.
request::request(const std::string& sync_key, const std::string& collection_id,
                 filter_type_t filter_type, mime_bodies bodies, std::int32_t window_size,
                 std::int32_t heartbeat_interval)
    : sync_key_(sync_key), collection_id_(collection_id), filter_type_(filter_type),
      truncation_(truncate_none), window_size_(window_size),
      heartbeat_interval_(heartbeat_interval) {
    std::string options = mime_options;
    replace_placeholder_xml(options, "{FILTER_TYPE}",
                            std::to_string(static_cast<int>(filter_type_)));
    replace_placeholder_xml(options, "{TRUNCATION_SIZE}", std::to_string(bodies.truncation_size));
    build(options);
}

// Sync key and collection id are the only free texts, so they alone are escaped; that also turns
// any opening brace in them into a reference, which keeps the later replacements from matching
// inside them.
void request::build(const std::string& options) {
    std::string collection = collection_template;
    replace_placeholder(collection, "{SYNC_KEY}", sync_key_);
    replace_placeholder(collection, "{COLLECTION_ID}", collection_id_);
    // A key of "0" starts a new synchronization, whose request goes out without GetChanges; with
    // any other key the changes are asked for.
    replace_placeholder_xml(collection, "{GET_CHANGES}",
                            sync_key_ == "0" ? std::string() : std::string("<GetChanges/>"));
    replace_placeholder_xml(collection, "{OPTIONS}", options);

    xml_ = activesync_doctype() + sync_template;
    // A window size or heartbeat of 0 or less removes the placeholder and sends no element at all.
    replace_placeholder_xml(
        xml_, "{WINDOW_SIZE}",
        window_size_ > 0 ? (boost::format("<WindowSize>%1%</WindowSize>") % window_size_).str()
                         : std::string());
    replace_placeholder_xml(
        xml_, "{HEARTBEAT}",
        heartbeat_interval_ > 0
            ? (boost::format("<HeartbeatInterval>%1%</HeartbeatInterval>") % heartbeat_interval_)
                  .str()
            : std::string());
    // Filled last, so the searches above run over the short outer template and not over the
    // collection.
    replace_placeholder_xml(xml_, "{COLLECTIONS}", collection);
}

const std::string& request::command() const {
    static const std::string name = "Sync";
    return name;
}

// An answer without a body is not an error: it is marked empty with status 1, and the other fields
// keep their initial values.
response::response(const std::string& xml) {
    if (xml.empty()) {
        empty = true;
        status = 1;
        return;
    }

    boost::property_tree::ptree tree;
    detail::read_answer_tree(xml, tree);
    read(tree);
}

// Does the same for a tree already decoded, where no children stand for an empty answer. The
// caller's tree is changed: the message texts are moved out of it.
response::response(boost::property_tree::ptree& tree) {
    if (tree.empty()) {
        empty = true;
        status = 1;
        return;
    }
    read(tree);
}

// Status, key, collection id and more_available are overwritten by each Collection, so the last
// one counts, while the lists of messages grow across all of them. build() asks for a single
// collection. A Collection without a Status gives -1, not the value read at the top.
void response::read(boost::property_tree::ptree& tree) {
    status = tree.get<std::int32_t>("Sync.Status", static_cast<std::int32_t>(errc::success));

    // An empty tree to loop over when Collections is missing. Both branches of the condition are
    // lvalues, so the loop runs on the answer's own nodes and not on a copy, which lets
    // read_message() move the texts out.
    boost::property_tree::ptree no_collections;
    auto collections = tree.get_child_optional("Sync.Collections");
    for (auto& collection : collections ? *collections : no_collections) {
        if (collection.first != "Collection")
            continue;
        boost::property_tree::ptree& c = collection.second;
        status = c.get<std::int32_t>("Status", -1);
        sync_key = c.get<std::string>("SyncKey", "0");
        collection_id = c.get<std::string>("CollectionId", "0");
        // The element's presence is what counts: an empty MoreAvailable reads as an empty string,
        // which differs from "no" and gives true; a missing one gives false.
        more_available = c.get<std::string>("MoreAvailable", "no") != "no";

        boost::property_tree::ptree no_commands;
        auto commands = c.get_child_optional("Commands");
        for (auto& command : commands ? *commands : no_commands) {
            const std::string& name = command.first;
            if (name == "Add" || name == "Change") {
                auto entry =
                    std::make_pair(command.second.get<std::string>("ServerId", std::string()),
                                   read_message(command.second));
                // The Data node is still found here: read_message() swapped its text out but left
                // the node in place.
                if (entry.second.body_type == 4 &&
                    command.second.get_child_optional("ApplicationData.Body.Data"))
                    mime_bodies = true;
                (name == "Add" ? added : changed).push_back(std::move(entry));
            } else if (name == "Delete" || name == "SoftDelete") {
                // Both kinds of removal end in one list, with only the server id kept. Commands of
                // other names are passed over.
                deleted.push_back(command.second.get<std::string>("ServerId", std::string()));
            }
        }
    }
}

} // namespace sync
} // namespace eas
