// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_PIM_ITEMS_HPP
#define LOCALSERVER_PIM_ITEMS_HPP

#include <boost/property_tree/ptree.hpp>
#include <optional>
#include <string>
#include <vector>

#include "localserver/wbxml_writer.hpp"

namespace localserver {

/// The items beside mail that an account's folders hold.
enum class pim_class { contacts, calendar, tasks };

/// The class of the items a folder of this FolderSync type holds: 9 and 14 contacts, 8 and 13
/// calendar items, 7 and 15 tasks; none for every other type.
std::optional<pim_class> pim_class_of_type(int type);

/// The class's name in Sync requests: "Contacts", "Calendar", "Tasks".
const char* pim_class_name(pim_class kind);

/// Reads the text of an item file: an XML document whose root element is ApplicationData, its
/// children named as the published code pages name them (see localserver/README.md). Returns the
/// root's tree. Throws std::runtime_error for anything else. Only for the account's own files,
/// never for what comes over the network.
boost::property_tree::ptree read_item_file(const std::string& xml_text);

/// How much of an item's body a Sync answer carries: the BodyPreference of the request.
struct pim_body_limit {
    /// Bytes of body text; npos: all of it.
    std::size_t size = std::string::npos;
    /// A body longer than `size` is sent without any text rather than cut.
    bool all_or_none = false;
};

/// Writes an ApplicationData element for an item of `kind` from its tree (read_item_file()),
/// every element in its code page: the class's own (Contacts and Contacts2, Calendar, Tasks),
/// AirSyncBase for Body, for a Location or Attachments that has child elements and for elements
/// only AirSyncBase defines (NativeBodyType). A name written "Page:Name" (Contacts2:NickName)
/// names its page itself. Texts are written exactly as the file holds them. A body is cut to
/// `body`, as a client's BodyPreference asks; its EstimatedDataSize is the whole text's size.
/// Returns the paths of the elements that no code page of the class defines; they are left out.
std::vector<std::string> write_application_data(wbxml_writer& w, pim_class kind,
                                                const boost::property_tree::ptree& data,
                                                const pim_body_limit& body = pim_body_limit());

} // namespace localserver

#endif
