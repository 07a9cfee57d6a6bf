// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_PIM_SYNC_HPP
#define EAS_PIM_SYNC_HPP

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace eas {
namespace pim {

/// The item classes beside mail that an account's folders hold.
enum class item_class { contacts, calendar, tasks };

/// The class's name in requests ("Contacts", "Calendar", "Tasks").
const char* class_name(item_class kind);

/// One Sync request for a folder of contacts, calendar items or tasks: the class's own options
/// (AirSyncBase BodyPreference plain text with no truncation; calendars with FilterType 0, every
/// item whatever its date; under 12.0 and 12.1 the Class element those versions ask for).
/// protocol_version: one of known_protocol_versions(), or "12.0" / "12.1"; anything else (2.5
/// has no AirSyncBase) throws std::invalid_argument. Immutable.
class request {
public:
    request(item_class kind, const std::string& sync_key, const std::string& collection_id,
            std::int32_t window_size, const std::string& protocol_version);

    const std::string& command() const;
    const std::string& xml() const { return xml_; }

private:
    std::string xml_;
};

/// One item of an answer: its ServerId and its ApplicationData as the answer's tree gives it,
/// every element under its name in the published code pages (Contacts, Contacts2, Calendar,
/// Tasks, AirSyncBase), without the code page: "FileAs", "Email1Address",
/// "HomeAddressCity", "Body.Data", "Recurrence.Type", "Exceptions.Exception.ExceptionStartTime",
/// "Attendees.Attendee.Email", "OrganizerEmail", "DtStamp", "UtcDueDate". (eas::decode_answer
/// gives some of them as libwbxml's tables do, such as "Recurrence_Type", "Attendee_Email",
/// "HomeCity"; the reader renames those.) No attributes. Values are the texts the server sent,
/// unchecked.
struct item {
    std::string server_id;
    boost::property_tree::ptree data;
};

/// The parsed answer to one request.
class response {
public:
    /// From the answer's XML text (eas::decode_answer); an empty text is an empty answer.
    /// Throws boost::property_tree::ptree_error for a text it cannot read.
    explicit response(const std::string& xml);
    /// The same from the answer's tree (eas::decode_answer); the items are moved out of it.
    explicit response(boost::property_tree::ptree& tree);

    /// The answer had no body (nothing changed since the last Sync).
    bool empty = false;
    /// The collection's Status; the Sync's own Status when there is no collection (1 when it
    /// has none either); -1 for a collection without one.
    std::int32_t status = 1;
    std::string sync_key;
    std::string collection_id;
    std::vector<item> added;
    std::vector<item> changed;
    /// Delete and SoftDelete, by ServerId.
    std::vector<std::string> deleted;
    bool more_available = false;

private:
    void read(boost::property_tree::ptree& tree);
};

} // namespace pim
} // namespace eas

#endif
