// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ACTIVESYNCTIMEZONE_H
#define ACTIVESYNCTIMEZONE_H

#include "pimtext.h"

#include <cstdint>
#include <string>

namespace engine {

// A calendar item's time zone as ActiveSync sends it: a TIME_ZONE_INFORMATION record in base64,
// 172 bytes, little-endian: Bias (minutes, UTC = local + Bias), StandardName (32 UTF-16 units),
// StandardDate (SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds),
// StandardBias, DaylightName, DaylightDate, DaylightBias. A date with year 0 is a yearly rule:
// its day is the week of the month, 1 to 4, or 5 for the last. Month 0 means no daylight time.
class ActiveSyncTimeZone {
public:
    struct Change {
        int year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0;
    };

    // False, with why set, when the text is not base64 of such a record or a date in it is not
    // one (a month 13, a week 6...).
    static bool decode(const std::string& base64, ActiveSyncTimeZone& zone, std::string& why);

    // The name for TZID: the standard name, or "UTC+hh:mm" when the record names none.
    const std::string& id() const { return id_; }
    bool hasDaylight() const { return daylight_.month != 0 && standard_.month != 0; }
    // Minutes east of UTC at that instant (seconds since 1970 UTC).
    int offsetAt(std::int64_t utc) const;
    std::int64_t toLocal(std::int64_t utc) const { return utc + offsetAt(utc) * 60; }
    // The VTIMEZONE: STANDARD and DAYLIGHT, each with its yearly RRULE.
    void write(pim::ContentLines& lines) const;

private:
    // The local instant of the change in that year, or false when the change is not in it.
    bool changeIn(const Change& change, int year, std::int64_t& local) const;
    void writePart(pim::ContentLines& lines, const char* part, const Change& change, int from,
                   int to) const;

    int bias_ = 0;
    int standardBias_ = 0;
    int daylightBias_ = 0;
    Change standard_;
    Change daylight_;
    std::string id_;
};

} // namespace engine

#endif
