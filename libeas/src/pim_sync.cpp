// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/pim_sync.hpp"

#include "answer_tree.hpp"

#include "eas/codec.hpp"
#include "eas/errors.hpp"
#include "eas/provisioning.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace eas {
namespace pim {
namespace {

using boost::property_tree::ptree;

// The whole body, whatever its length: the largest TruncationSize the AirSyncBase schema allows.
// Sent rather than left out so that a server with a default limit of its own does not apply it.
const char whole_body[] = "4294967295";

// Children of Collection in the order of the AirSync schema: Class (protocol 12.1 and earlier
// only), SyncKey, CollectionId, GetChanges, WindowSize, Options. Options holds FilterType (for
// calendars) before the AirSyncBase BodyPreference, whose Type comes before TruncationSize.
const char sync_template[] =
    "<Sync xmlns=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\"><Collections><Collection>"
    "{CLASS}<SyncKey>{SYNC_KEY}</SyncKey><CollectionId>{COLLECTION_ID}</CollectionId>"
    "{GET_CHANGES}{WINDOW_SIZE}<Options>{FILTER_TYPE}<airsyncbase:BodyPreference>"
    "<airsyncbase:Type>1</airsyncbase:Type><airsyncbase:TruncationSize>{TRUNCATION_SIZE}"
    "</airsyncbase:TruncationSize></airsyncbase:BodyPreference></Options></Collection>"
    "</Collections></Sync>";

// Protocol 12.0 and 12.1 name the collection's class in the request; 14.0 and later know it from
// the folder and do not take the element there. 2.5 has no AirSyncBase body preferences, so
// this request is not one that version understands.
bool names_class(const std::string& protocol_version) {
    if (protocol_version == "12.0" || protocol_version == "12.1")
        return true;
    if (is_known_protocol_version(protocol_version))
        return false;
    throw std::invalid_argument("Sync of contacts, calendars and tasks is not built for this "
                                "ActiveSync protocol version");
}

// The code pages whose element names the answer decoder gives differently from the published
// code pages of the three classes.
enum class name_space { other, contacts, calendar, tasks };

name_space space_named(const std::string& uri) {
    if (uri == "Contacts:")
        return name_space::contacts;
    if (uri == "Calendar:")
        return name_space::calendar;
    if (uri == "Tasks:")
        return name_space::tasks;
    return name_space::other;
}

struct renamed {
    name_space space;
    const char* decoded;
    const char* published;
};

// The decoder names elements as libwbxml's tables do; items carry the names of the published
// code pages, which the class documents use. Recurrence children of calendars and tasks lose
// their "Recurrence_" prefix besides (see published_name).
const renamed renames[] = {
    {name_space::contacts, "AssistantTelephoneNumber", "AssistantPhoneNumber"},
    {name_space::contacts, "BusinessCity", "BusinessAddressCity"},
    {name_space::contacts, "BusinessCountry", "BusinessAddressCountry"},
    {name_space::contacts, "BusinessPostalCode", "BusinessAddressPostalCode"},
    {name_space::contacts, "BusinessState", "BusinessAddressState"},
    {name_space::contacts, "BusinessStreet", "BusinessAddressStreet"},
    {name_space::contacts, "HomeCity", "HomeAddressCity"},
    {name_space::contacts, "HomeCountry", "HomeAddressCountry"},
    {name_space::contacts, "HomePostalCode", "HomeAddressPostalCode"},
    {name_space::contacts, "HomeState", "HomeAddressState"},
    {name_space::contacts, "HomeStreet", "HomeAddressStreet"},
    {name_space::contacts, "OtherCity", "OtherAddressCity"},
    {name_space::contacts, "OtherCountry", "OtherAddressCountry"},
    {name_space::contacts, "OtherPostalCode", "OtherAddressPostalCode"},
    {name_space::contacts, "OtherState", "OtherAddressState"},
    {name_space::contacts, "OtherStreet", "OtherAddressStreet"},
    {name_space::calendar, "Attendee_Email", "Email"},
    {name_space::calendar, "Attendee_Name", "Name"},
    {name_space::calendar, "Attendee_Status", "AttendeeStatus"},
    {name_space::calendar, "Attendee_Type", "AttendeeType"},
    {name_space::calendar, "DTStamp", "DtStamp"},
    {name_space::calendar, "Exception_Deleted", "Deleted"},
    {name_space::calendar, "Exception_StartTime", "ExceptionStartTime"},
    {name_space::calendar, "Organizer_Email", "OrganizerEmail"},
    {name_space::calendar, "Organizer_Name", "OrganizerName"},
    {name_space::tasks, "UTCDueDate", "UtcDueDate"},
    {name_space::tasks, "UTCStartDate", "UtcStartDate"},
};

std::string published_name(name_space space, const std::string& name) {
    if (space == name_space::other)
        return name;
    static const char recurrence[] = "Recurrence_";
    const std::size_t prefix = sizeof recurrence - 1;
    if ((space == name_space::calendar || space == name_space::tasks) && name.size() > prefix &&
        name.compare(0, prefix, recurrence) == 0)
        return name.substr(prefix);
    for (const renamed& r : renames) {
        if (r.space == space && name == r.decoded)
            return r.published;
    }
    return name;
}

// The namespace an element is in: its own xmlns attribute (the decoder writes one wherever the
// code page differs from the parent's), else its parent's.
name_space space_of(const ptree& element, name_space parent) {
    const auto attributes = element.find(boost::property_tree::xml_parser::xmlattr<std::string>());
    if (attributes == element.not_found())
        return parent;
    const auto uri = attributes->second.find("xmlns");
    return uri == attributes->second.not_found() ? parent : space_named(uri->second.data());
}

// An item's ApplicationData as the item holds it: attributes and comments dropped, every element
// under its published name, texts as they came. The subtrees are moved, not copied; the walk
// keeps its own list of elements still to visit (the answer bounds its depth, but nothing here
// recurses on it).
void publish(ptree& data) {
    const std::string attributes = boost::property_tree::xml_parser::xmlattr<std::string>();
    const std::string comment = boost::property_tree::xml_parser::xmlcomment<std::string>();
    std::vector<std::pair<ptree*, name_space>> pending;
    pending.emplace_back(&data, name_space::other);
    while (!pending.empty()) {
        ptree& element = *pending.back().first;
        const name_space space = pending.back().second;
        pending.pop_back();
        if (element.empty())
            continue;
        ptree children;
        for (auto& child : element) {
            if (child.first == attributes || child.first == comment)
                continue;
            const name_space child_space = space_of(child.second, space);
            ptree& moved =
                children
                    .push_back(std::make_pair(published_name(child_space, child.first), ptree()))
                    ->second;
            moved.swap(child.second);
            pending.emplace_back(&moved, child_space);
        }
        // Swapping trees exchanges their lists of children: the elements listed in pending stay
        // where they are.
        children.data().swap(element.data());
        element.swap(children);
    }
}

item read_item(ptree& command) {
    item i;
    i.server_id = command.get<std::string>("ServerId", std::string());
    auto data = command.get_child_optional("ApplicationData");
    if (data) {
        publish(*data);
        i.data.swap(*data);
    }
    return i;
}

} // namespace

const char* class_name(item_class kind) {
    switch (kind) {
    case item_class::contacts:
        return "Contacts";
    case item_class::calendar:
        return "Calendar";
    case item_class::tasks:
        return "Tasks";
    }
    return "";
}

request::request(item_class kind, const std::string& sync_key, const std::string& collection_id,
                 std::int32_t window_size, const std::string& protocol_version) {
    const bool with_class = names_class(protocol_version);
    xml_ = activesync_doctype() + sync_template;
    replace_placeholder_xml(xml_, "{CLASS}",
                            with_class ? "<Class>" + std::string(class_name(kind)) + "</Class>"
                                       : std::string());
    replace_placeholder(xml_, "{SYNC_KEY}", sync_key);
    replace_placeholder(xml_, "{COLLECTION_ID}", collection_id);
    // A first Sync (key 0) only sets up the collection's state; changes come from the next one.
    replace_placeholder_xml(xml_, "{GET_CHANGES}",
                            sync_key == "0" ? std::string() : std::string("<GetChanges/>"));
    replace_placeholder_xml(xml_, "{WINDOW_SIZE}",
                            window_size > 0
                                ? "<WindowSize>" + std::to_string(window_size) + "</WindowSize>"
                                : std::string());
    // Every calendar item whatever its date; contacts and tasks have no date window to set.
    replace_placeholder_xml(xml_, "{FILTER_TYPE}",
                            kind == item_class::calendar ? std::string("<FilterType>0</FilterType>")
                                                         : std::string());
    replace_placeholder_xml(xml_, "{TRUNCATION_SIZE}", whole_body);
}

const std::string& request::command() const {
    static const std::string name = "Sync";
    return name;
}

response::response(const std::string& xml) {
    if (xml.empty()) {
        empty = true;
        return;
    }
    ptree tree;
    detail::read_answer_tree(xml, tree);
    read(tree);
}

response::response(ptree& tree) {
    if (tree.empty()) {
        empty = true;
        return;
    }
    read(tree);
}

void response::read(ptree& tree) {
    status = tree.get<std::int32_t>("Sync.Status", static_cast<std::int32_t>(errc::success));

    ptree no_collections;
    auto collections = tree.get_child_optional("Sync.Collections");
    for (auto& collection : collections ? *collections : no_collections) {
        if (collection.first != "Collection")
            continue;
        ptree& c = collection.second;
        status = c.get<std::int32_t>("Status", -1);
        sync_key = c.get<std::string>("SyncKey", "0");
        collection_id = c.get<std::string>("CollectionId", "0");
        more_available = c.get_child_optional("MoreAvailable").is_initialized();

        ptree no_commands;
        auto commands = c.get_child_optional("Commands");
        for (auto& command : commands ? *commands : no_commands) {
            const std::string& name = command.first;
            if (name == "Add")
                added.push_back(read_item(command.second));
            else if (name == "Change")
                changed.push_back(read_item(command.second));
            else if (name == "Delete" || name == "SoftDelete")
                deleted.push_back(command.second.get<std::string>("ServerId", std::string()));
        }
    }
}

} // namespace pim
} // namespace eas
