// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ICALENDARWRITER_H
#define ICALENDARWRITER_H

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>
#include <vector>

namespace engine {

// A calendar item's ApplicationData (Calendar elements named without their code page) as an
// iCalendar object: a VTIMEZONE for the item's zone, the VEVENT with its RRULE and EXDATEs, and
// one VEVENT with RECURRENCE-ID for each occurrence the item's exceptions change. UID is the
// item's UID when it has one, else uid (its stable id). What has no iCalendar property becomes
// an X-ACTIVESYNC-<FIELD> property; DTSTAMP is the item's DtStamp, else the time of writing.
// A field that does not parse (a time, the time zone, a recurrence RRULE cannot say) is kept
// the same way and a sentence saying so is added to problems. Never throws on what the item
// holds.
std::string eventToICalendar(const boost::property_tree::ptree& data, const std::string& uid,
                             std::vector<std::string>& problems);

// A task's ApplicationData (Tasks elements) as an iCalendar object holding one VTODO: dates,
// completion, importance as PRIORITY, reminder, recurrence, notes and categories, the same way.
// Tasks carry no stamp of their own: DTSTAMP is the time of writing.
std::string taskToICalendar(const boost::property_tree::ptree& data, const std::string& uid,
                            std::vector<std::string>& problems);

} // namespace engine

#endif
