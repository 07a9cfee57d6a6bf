// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef VCARDWRITER_H
#define VCARDWRITER_H

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>
#include <vector>

namespace engine {

// A contact's ApplicationData (the Contacts and Contacts2 elements, named without their code
// page) as a vCard 4.0, CRLF lines folded at 75 octets. Every field is written: what vCard has
// no property for becomes an X-ACTIVESYNC-<FIELD> property. A field that does not parse (a
// birthday that is no date, a picture that is no base64) is kept the same way, and a sentence
// saying so is added to problems. uid is the item's stable id. Never throws on what the item
// holds.
std::string contactToVCard(const boost::property_tree::ptree& data, const std::string& uid,
                           std::vector<std::string>& problems);

} // namespace engine

#endif
