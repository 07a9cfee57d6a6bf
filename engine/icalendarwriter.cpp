// SPDX-License-Identifier: GPL-3.0-or-later
#include "icalendarwriter.h"

#include "activesynctimezone.h"
#include "pimtext.h"

#include <ctime>
#include <optional>
#include <set>

namespace engine {

using namespace pim;

namespace {

// Builds iCalendar text from an ActiveSync item held as a property tree, one entry point for
// calendar items and one for tasks. Both normalise the field names, then write properties in order
// into one ContentLines that the helper structs share by reference. ItemWriter notes the fields it
// has read in a consumed set, and writeRest() gets that set near the end so that it handles only
// what remains; a field must therefore be marked before that call. Recurrence turns the repeat
// pattern into an RRULE or keeps it raw, and Times decides whether a moment appears as a date, a
// zoned time or UTC. Alarms are written after writeRest(), because components follow the
// properties.
const char* const dayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// How the times of one item are written: in its zone with TZID, as dates (all-day), or in UTC
// when the item has no zone that could be read.
struct Times {
    // Empty means UTC: local() then returns its input unchanged and value() writes the UTC form.
    std::optional<ActiveSyncTimeZone> zone;

    std::int64_t local(std::int64_t utc) const { return zone ? zone->toLocal(utc) : utc; }

    // The date an all-day time stands for: the nearest local midnight's.
    std::string date(std::int64_t utc) const { return dateText(local(utc) + 12 * 3600); }

    // Must choose by the same conditions as value(): a TZID beside a UTC value, or VALUE=DATE
    // beside a time, would contradict itself.
    std::string property(const std::string& name, bool allDay) const {
        return allDay ? name + ";VALUE=DATE"
               : zone ? name + ";TZID=" + paramValue(zone->id())
                      : name;
    }

    std::string value(std::int64_t utc, bool allDay) const {
        // date() adds twelve hours and then cuts to the day, so a time slightly off midnight still
        // lands on the intended day: 23:00 on 4 March becomes 11:00 on the 5th and gives 5 March,
        // while 00:30 on the 5th becomes 12:30 and stays there. This makes all-day items come out
        // right even when no zone was read and midnight is an hour or more off in UTC.
        return allDay ? date(utc)
               : zone ? dateTimeText(zone->toLocal(utc), false)
                      : dateTimeText(utc, true);
    }

    void add(ContentLines& lines, const std::string& name, std::int64_t utc, bool allDay) const {
        lines.add(property(name, allDay), value(utc, allDay));
    }
};

std::string now() {
    return dateTimeText(static_cast<std::int64_t>(std::time(nullptr)), true);
}

// The fields of a container as "Name=value;Name=value", for an X- property that keeps it.
std::string flattened(const Tree& node) {
    std::string out;
    // Only leaf fields are taken. The separators are not escaped here; callers that write the
    // result as a property pass it through escapeText().
    for (const auto& [name, child] : node) {
        if (name == "<xmlattr>" || !child.empty())
            continue;
        out += (out.empty() ? "" : ";") + name + "=" + child.data();
    }
    return out;
}

// Holds references to the recurrence node and to Times, so both must outlive it. It is filled by
// position, which makes the order of the first four members matter to both callers.
struct Recurrence {
    const Tree& node;
    bool allDay = false;       // dates in UNTIL
    bool untilIsLocal = false; // tasks: Until holds a local date
    const Times& times;
    // Fields that rule() reads or that are dealt with elsewhere. When an RRULE is written, a field
    // not listed here is added as its own X- property, so a newly supported field must be listed
    // too or it appears twice.
    std::set<std::string> known{"Type",         "Interval",    "Occurrences",    "Until",
                                "DayOfWeek",    "DayOfMonth",  "WeekOfMonth",    "MonthOfYear",
                                "CalendarType", "IsLeapMonth", "FirstDayOfWeek", "Start"};

    // False has two meanings: the field is absent, which leaves why alone, or it is out of range,
    // which sets why. Callers must look at why to tell them apart; value keeps the caller's
    // default when the field is absent.
    bool number(const char* field, long long low, long long high, long long& value,
                std::string& why) const {
        const std::string t = text(node, field);
        if (t.empty())
            return false;
        if (!parseNumber(t, low, high, value)) {
            why = std::string(field) + " is not a number from " + std::to_string(low) + " to " +
                  std::to_string(high);
            return false;
        }
        return true;
    }

    // Bit 0 is Sunday and bit 6 Saturday. A mask of 42 (2 + 8 + 32) gives "MO,WE,FR"; week is put
    // before each day, so mask 4 with week "2" gives "2TU".
    static std::string days(long long mask, const std::string& week) {
        std::string out;
        for (int d = 0; d < 7; ++d)
            if (mask & (1 << d))
                out += (out.empty() ? "" : ",") + week + dayNames[d];
        return out;
    }

    // Returns false with why filled when an RRULE cannot express the pattern. out may already hold
    // part of a rule by then, so it is usable only on true.
    bool rule(std::string& out, std::string& why) const {
        long long type = -1, interval = 1, dayOfWeek = 0, dayOfMonth = 0, week = 0, month = 0,
                  count = 0, first = -1, calendar = 0, leap = 0;
        // An absent Type leaves why empty, as does 4, which lies inside the range but has no case
        // below; both get the message here. An out-of-range Type keeps the message from number().
        if (!number("Type", 0, 6, type, why) || type == 4) {
            if (why.empty())
                why = "Type is missing or not one of 0, 1, 2, 3, 5, 6";
            return false;
        }
        const bool hasInterval = number("Interval", 1, 999, interval, why);
        const bool hasDays = number("DayOfWeek", 1, 127, dayOfWeek, why);
        const bool hasDay = number("DayOfMonth", 1, 31, dayOfMonth, why);
        const bool hasWeek = number("WeekOfMonth", 1, 5, week, why);
        const bool hasMonth = number("MonthOfYear", 1, 12, month, why);
        const bool hasCount = number("Occurrences", 1, 999999, count, why);
        const bool hasFirst = number("FirstDayOfWeek", 0, 6, first, why);
        number("CalendarType", 0, 1000, calendar, why);
        number("IsLeapMonth", 0, 1, leap, why);
        // One check covers all the optional fields read above. If several are bad, why names the
        // last one, since each failure overwrites it. A single bad field rejects the whole rule,
        // rather than writing one that repeats on other days than the item does.
        if (!why.empty())
            return false;
        (void)hasInterval;
        if (calendar > 1) {
            why = "the calendar is not the Gregorian one (CalendarType " +
                  std::to_string(calendar) + ")";
            return false;
        }
        if (leap) {
            why = "it falls in a leap month";
            return false;
        }
        switch (type) {
        case 0:
            out = "FREQ=DAILY";
            if (hasDays)
                out += ";BYDAY=" + days(dayOfWeek, "");
            break;
        case 1:
            out = "FREQ=WEEKLY";
            if (hasDays)
                out += ";BYDAY=" + days(dayOfWeek, "");
            break;
        case 2:
            out = "FREQ=MONTHLY";
            if (hasDay)
                out += ";BYMONTHDAY=" + std::to_string(dayOfMonth);
            break;
        case 3:
        case 6: {
            // Unlike the simple types, where a missing day part is just left out and taken from
            // the start, a relative pattern has no meaning without both the day and the week, and
            // the yearly one also needs its month.
            if (!hasDays || !hasWeek || (type == 6 && !hasMonth)) {
                why = "the day of the week, the week or the month is missing";
                return false;
            }
            // Week 5 stands for the last one in the month, which RRULE counts from the end as -1.
            const std::string n = week == 5 ? "-1" : std::to_string(week);
            // The test below finds a single set bit: 4 & 3 is 0, so mask 4 in week 2 gives
            // BYDAY=2TU. Mask 62, Monday to Friday, gives 62 & 61 = 60, so week 5 becomes
            // BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1, the last weekday of the month. Writing -1 before
            // each day instead would select the last Monday, the last Tuesday and so on.
            out = type == 3 ? "FREQ=MONTHLY" : "FREQ=YEARLY;BYMONTH=" + std::to_string(month);
            // One day: "2TU"; several (a weekday, a weekend day): the days and their position.
            if ((dayOfWeek & (dayOfWeek - 1)) == 0)
                out += ";BYDAY=" + days(dayOfWeek, n);
            else
                out += ";BYDAY=" + days(dayOfWeek, "") + ";BYSETPOS=" + n;
            break;
        }
        case 5:
            out = "FREQ=YEARLY";
            if (hasMonth)
                out += ";BYMONTH=" + std::to_string(month);
            if (hasDay)
                out += ";BYMONTHDAY=" + std::to_string(dayOfMonth);
            break;
        }
        if (interval > 1)
            out += ";INTERVAL=" + std::to_string(interval);
        // iCalendar forbids COUNT and UNTIL in the same rule, so Occurrences wins and Until is not
        // read when both are present.
        if (hasCount) {
            out += ";COUNT=" + std::to_string(count);
        } else if (has(node, "Until")) {
            const std::string value = text(node, "Until");
            std::int64_t until = 0;
            if (!parseTime(value, until)) {
                why = "Until is not a time";
                return false;
            }
            if (allDay) {
                // UNTIL must have the same value type as DTSTART, so an all-day item gets a bare
                // date. An Until that is already a local date is cut as it stands; shifting it to
                // the nearest midnight could move it by a day.
                out += ";UNTIL=" + (untilIsLocal ? dateText(until) : times.date(until));
            } else {
                // A bare date means its whole day: the last occurrence may start on it.
                if (civil(times.local(until)).hour == 0 && civil(times.local(until)).minute == 0 &&
                    civil(times.local(until)).second == 0)
                    until += 86399;
                // Written in UTC even for an item with a zone, as iCalendar requires when DTSTART
                // has a TZID. An Until at local midnight on 5 May has by now become 23:59:59 that
                // day, so an occurrence at 10:00 on the 5th is still included.
                out += ";UNTIL=" + dateTimeText(until, true);
            }
        }
        // Readers assume Monday when WKST is absent. The week start changes the result of, for
        // example, a rule for every second week on several days.
        if (hasFirst)
            out += ";WKST=" + std::string(dayNames[first]);
        return true;
    }

    // RRULE, or the recurrence kept as it came; and the fields RRULE has no place for.
    void write(ContentLines& lines, bool hasStart, std::vector<std::string>& problems) const {
        std::string out, why;
        if (!hasStart)
            why = "the item has no start to count from";
        // rule() is not called without a start, so why keeps the reason set above.
        if (hasStart && rule(out, why)) {
            lines.add("RRULE", out);
        } else {
            const std::string raw = flattened(node);
            problems.push_back(
                problem("cannot be written as RRULE (" + why + "); kept as " + xName("Recurrence"),
                        "Recurrence", raw));
            lines.add(xName("Recurrence"), escapeText(raw));
            // The raw text already holds the leaf fields, so going on to the loop below would
            // write the unknown ones a second time.
            return;
        }
        for (const auto& [name, child] : node)
            if (!known.count(name) && name != "<xmlattr>")
                lines.add(xName("Recurrence-" + name), escapeText(child.data()));
    }
};

// Reads fields of one item and writes their properties. The references must outlive it, and the
// data must not be the tree being changed meanwhile. A field read through take() counts as dealt
// with, whatever its value.
struct ItemWriter {
    const Tree& data;
    ContentLines& lines;
    std::vector<std::string>& problems;
    std::set<std::string> consumed;

    // Marks the field even when it is empty or missing, so whoever takes a field must also write
    // it or keep it as X-; writeRest() will not see it again.
    std::string take(const char* name) {
        consumed.insert(name);
        return text(data, name);
    }

    void add(const char* property, const char* field) {
        const std::string value = take(field);
        if (!value.empty())
            lines.add(property, escapeText(value));
    }

    // A field's time, or nothing (and the field kept as X-) when it does not parse.
    std::optional<std::int64_t> time(const char* field) {
        const std::string value = take(field);
        if (value.empty())
            return std::nullopt;
        std::int64_t seconds = 0;
        if (parseTime(value, seconds))
            return seconds;
        problems.push_back(problem("is not a time; kept as " + xName(field), field, value));
        lines.add(xName(field), escapeText(value));
        return std::nullopt;
    }

    // An absent field gives nothing silently; a bad one gives nothing, a problem and an X-
    // property. Callers use the result as an array index, so the limits they pass must match the
    // size of their tables.
    std::optional<long long> number(const char* field, long long low, long long high) {
        const std::string value = take(field);
        if (value.empty())
            return std::nullopt;
        long long n = 0;
        if (parseNumber(value, low, high, n))
            return n;
        problems.push_back(problem("is not a number from " + std::to_string(low) + " to " +
                                       std::to_string(high) + "; kept as " + xName(field),
                                   field, value));
        lines.add(xName(field), escapeText(value));
        return std::nullopt;
    }

    void notes() {
        Body b;
        if (!body(data, b))
            return;
        consumed.insert("Body");
        lines.add("DESCRIPTION", escapeText(b.text));
        // Type "1" is taken as the normal case and left unsaid; another type is recorded, because
        // DESCRIPTION alone does not show what kind of text it holds.
        if (b.type != "1")
            lines.add(xName("BodyType"), escapeText(b.type));
        for (const auto& [name, value] : b.rest)
            lines.add(xName("Body-" + name), escapeText(value));
        if (b.truncated)
            problems.push_back("The notes were cut short by the server");
    }

    void categories() {
        consumed.insert("Categories");
        std::string list;
        // Names are escaped one at a time and joined afterwards, so the commas between them stay
        // plain separators. Escaping the joined list would turn it into a single category.
        for (const std::string& category : texts(data, "Categories", "Category"))
            list += (list.empty() ? "" : ",") + escapeText(category);
        if (!list.empty())
            lines.add("CATEGORIES", list);
    }

    void sensitivity() {
        const auto value = number("Sensitivity", 0, 3);
        if (!value)
            return;
        static const char* const classes[] = {"PUBLIC", "PRIVATE", "PRIVATE", "CONFIDENTIAL"};
        // The range given to number() keeps the index within the four entries. Values 1 and 2 both
        // give PRIVATE, which is why 1 is also recorded separately.
        lines.add("CLASS", classes[*value]);
        if (*value == 1) // personal: PRIVATE, but not the same as private
            lines.add(xName("Sensitivity"), "1");
    }

    // Takes either a duration before the start, such as "-PT15M", or an absolute UTC time; trigger
    // must not be empty, since its first character decides which. iCalendar requires a DESCRIPTION
    // for a DISPLAY alarm, hence the fixed text.
    void alarm(const std::string& trigger) {
        lines.add("BEGIN", "VALARM");
        lines.add("ACTION", "DISPLAY");
        lines.add("DESCRIPTION", "Reminder");
        lines.add(trigger.front() == '-' ? "TRIGGER" : "TRIGGER;VALUE=DATE-TIME", trigger);
        lines.add("END", "VALARM");
    }
};

// One VEVENT: the item, or one changed occurrence of it (recurrenceId set).
void writeEvent(const Tree& data, const std::string& uid, const Times& times,
                const std::optional<std::int64_t>& recurrenceId,
                const std::vector<std::string>& exdates, ContentLines& lines,
                std::vector<std::string>& problems) {
    // The consumed set starts empty for each event, so a changed occurrence accounts for its own
    // fields independently of the main item.
    ItemWriter w{data, lines, problems, {}};
    lines.add("BEGIN", "VEVENT");
    std::string id = w.take("UID");
    lines.add("UID", escapeText(id.empty() ? uid : id));
    const auto stamp = w.time("DtStamp");
    // DTSTAMP is mandatory in a VEVENT, so an absent or unreadable DtStamp falls back to the
    // current time.
    lines.add("DTSTAMP", stamp ? dateTimeText(*stamp, true) : now());
    // Read before any date is written, because it decides the form of RECURRENCE-ID, DTSTART,
    // DTEND, UNTIL and EXDATE alike.
    const auto allDayValue = w.number("AllDayEvent", 0, 1);
    const bool allDay = allDayValue && *allDayValue == 1;
    if (recurrenceId)
        times.add(lines, "RECURRENCE-ID", *recurrenceId, allDay);
    const auto start = w.time("StartTime");
    const auto end = w.time("EndTime");
    if (start)
        times.add(lines, "DTSTART", *start, allDay);
    if (end)
        times.add(lines, "DTEND", *end, allDay);
    w.add("SUMMARY", "Subject");

    const auto location = data.find("Location");
    if (location != data.not_found()) {
        // A plain text Location is taken here and so marked as consumed. The nested form is
        // deliberately not marked, which leaves its fields to writeRest().
        if (location->second.empty()) {
            w.add("LOCATION", "Location");
        } else {
            // A place as later protocol versions send it: its name here, the rest as X-.
            const std::string name = text(location->second, "DisplayName");
            if (!name.empty())
                lines.add("LOCATION", escapeText(name));
        }
    }

    const std::string organizer = text(data, "OrganizerEmail");
    if (!organizer.empty()) {
        // Both organizer fields are marked only when there is an address, as ORGANIZER needs one
        // for its value. A name without an address stays unmarked and goes to writeRest().
        w.consumed.insert("OrganizerEmail");
        const std::string name = w.take("OrganizerName");
        lines.add("ORGANIZER" + (name.empty() ? std::string() : ";CN=" + paramValue(name)),
                  uriValue("mailto:" + organizer));
    }

    const auto attendees = data.find("Attendees");
    if (attendees != data.not_found()) {
        w.consumed.insert("Attendees");
        for (const auto& [name, attendee] : attendees->second) {
            if (name != "Attendee")
                continue;
            const std::string email = text(attendee, "Email");
            const std::string cn = text(attendee, "Name");
            std::string property = "ATTENDEE";
            if (!cn.empty())
                property += ";CN=" + paramValue(cn);
            // -1 means absent or out of range in the tests below, and status is checked against it
            // before it is used as an index.
            long long status = -1, type = -1;
            parseNumber(text(attendee, "AttendeeStatus"), 0, 5, status);
            parseNumber(text(attendee, "AttendeeType"), 1, 3, type);
            if (type == 3)
                property += ";CUTYPE=RESOURCE;ROLE=NON-PARTICIPANT";
            else if (type == 2)
                property += ";ROLE=OPT-PARTICIPANT";
            else if (type == 1)
                property += ";ROLE=REQ-PARTICIPANT";
            // The null entry marks a status without a PARTSTAT equivalent. An attendee with status
            // 1 gets no PARTSTAT, and the loop below keeps the value as an X- parameter.
            static const char* const partstat[] = {"NEEDS-ACTION", nullptr,    "TENTATIVE",
                                                   "ACCEPTED",     "DECLINED", "NEEDS-ACTION"};
            if (status >= 0 && partstat[status])
                property += std::string(";PARTSTAT=") + partstat[status];
            for (const auto& [field, value] : attendee) {
                // Skips only what has already been expressed above; a status or type that did not
                // parse falls through and is kept as it came.
                if (field == "Email" || field == "Name" || field == "<xmlattr>" ||
                    (field == "AttendeeStatus" && status >= 0 && partstat[status]) ||
                    (field == "AttendeeType" && type > 0))
                    continue;
                // substr(13) drops the "X-ACTIVESYNC-" that xName() puts in front, so that the
                // prefix is not doubled.
                property +=
                    ";X-ACTIVESYNC-" + xName(field).substr(13) + "=" + paramValue(value.data());
            }
            // ATTENDEE needs an address as its value. Without one, the parameters gathered so far
            // move to an X- property, substr(8) cutting off the word "ATTENDEE", and the name
            // becomes the value.
            if (email.empty())
                lines.add(xName("Attendee") + property.substr(8), escapeText(cn));
            else
                lines.add(property, uriValue("mailto:" + email));
        }
    }

    w.notes();
    w.categories();
    w.sensitivity();

    const auto busy = w.number("BusyStatus", 0, 4);
    if (busy) {
        static const char* const shown[] = {"FREE", "TENTATIVE", "BUSY", "OOF", "WORKINGELSEWHERE"};
        lines.add("TRANSP", *busy == 0 ? "TRANSPARENT" : "OPAQUE");
        lines.add("X-MICROSOFT-CDO-BUSYSTATUS", shown[*busy]);
    }
    // MeetingStatus stays as X-ACTIVESYNC-MEETINGSTATUS; a cancelled meeting also says so.
    long long meeting = 0;
    // Read without take(), so the field stays unmarked and writeRest() still keeps the full
    // number. Bit 4 marks the cancellation: 5 and 7 have it, 1 and 3 do not.
    if (parseNumber(text(data, "MeetingStatus"), 0, 15, meeting) && (meeting & 4))
        lines.add("STATUS", "CANCELLED");

    // Only the main event carries the rule; a changed occurrence with an RRULE would start a
    // series of its own.
    if (has(data, "Recurrence") && !recurrenceId) {
        w.consumed.insert("Recurrence");
        Recurrence r{data.find("Recurrence")->second, allDay, false, times};
        r.write(lines, start.has_value(), problems);
    }
    // The values were already formatted by the caller with Times::value(), so the parameters here
    // must follow the same choice of date, zone or UTC.
    for (const std::string& exdate : exdates)
        lines.add(allDay       ? "EXDATE;VALUE=DATE"
                  : times.zone ? "EXDATE;TZID=" + paramValue(times.zone->id())
                               : std::string("EXDATE"),
                  exdate);

    // Read here but used only after writeRest(): a bad value writes an X- property, which must
    // come before the alarm component. The limit is ten years in minutes, 5256000.
    const auto reminder = w.number("Reminder", 0, 60 * 24 * 365 * 10);

    // A zone that could not be read stays as X-ACTIVESYNC-TIMEZONE.
    if (times.zone)
        w.consumed.insert("Timezone");
    // Marked without being written, because the caller turns the exceptions into EXDATEs and
    // separate events.
    w.consumed.insert("Exceptions");
    writeRest(data, w.consumed, lines, problems);
    // Components come after every property.
    if (reminder)
        w.alarm("-PT" + std::to_string(*reminder) + "M");
    lines.add("END", "VEVENT");
}

} // namespace

// Works in two passes: the exceptions are sorted into cancelled, changed and unreadable ones
// first, because the EXDATEs belong inside the main event, and the events are written afterwards.
std::string eventToICalendar(const boost::property_tree::ptree& tree, const std::string& uid,
                             std::vector<std::string>& problems) {
    const Tree data = publishedNames(tree);
    ContentLines lines;
    lines.add("BEGIN", "VCALENDAR");
    lines.add("VERSION", "2.0");
    lines.add("PRODID", "-//Quillmere//ActiveSync calendar//EN");

    Times times;
    const std::string zoneText = text(data, "Timezone");
    if (!zoneText.empty()) {
        ActiveSyncTimeZone zone;
        std::string why;
        if (ActiveSyncTimeZone::decode(zoneText, zone, why)) {
            times.zone = zone;
            // The VTIMEZONE is written once, ahead of the events whose TZID refers to it.
            zone.write(lines);
        } else {
            problems.push_back(
                problem(why + "; times written in UTC, the zone kept as " + xName("Timezone"),
                        "Timezone", zoneText));
        }
    }

    // The exceptions: cancelled occurrences become EXDATEs of the item, changed ones events of
    // their own that take the item's fields and replace what the exception changes.
    long long allDay = 0;
    parseNumber(text(data, "AllDayEvent"), 0, 1, allDay);
    std::int64_t start = 0, end = 0;
    // The length of the item, end minus start, is used below only when both times parse.
    const bool timed =
        parseTime(text(data, "StartTime"), start) && parseTime(text(data, "EndTime"), end);
    std::vector<std::string> exdates;
    std::vector<std::pair<std::int64_t, Tree>> changed;
    std::vector<std::string> unreadable;
    const auto exceptions = data.find("Exceptions");
    if (exceptions != data.not_found()) {
        for (const auto& [name, exception] : exceptions->second) {
            if (name != "Exception")
                continue;
            std::int64_t original = 0;
            if (!parseTime(text(exception, "ExceptionStartTime"), original)) {
                const std::string raw = flattened(exception);
                problems.push_back(
                    problem("has no start time that could be read; kept as " + xName("Exception"),
                            "Exception", raw));
                unreadable.push_back(raw);
                continue;
            }
            if (text(exception, "Deleted") == "1") {
                exdates.push_back(times.value(original, allDay == 1));
                continue;
            }
            // Starts from a full copy, so fields that the exception does not mention keep the
            // item's values. Those removed next belong to the series as a whole; left in, an
            // unreadable zone, for instance, would be kept again in each changed event.
            Tree occurrence = data;
            for (const char* field : {"Recurrence", "Exceptions", "Timezone", "DtStamp"})
                occurrence.erase(field);
            for (const auto& [field, value] : exception) {
                if (field == "ExceptionStartTime" || field == "Deleted" || field == "<xmlattr>")
                    continue;
                // All replaced fields are removed before any is added. Doing both in one loop
                // would let a repeated field erase the copy just added, as erase() removes every
                // child of that name.
                occurrence.erase(field);
            }
            for (const auto& [field, value] : exception)
                if (field != "ExceptionStartTime" && field != "Deleted" && field != "<xmlattr>")
                    occurrence.push_back({field, value});
            if (has(data, "DtStamp") && !has(exception, "DtStamp"))
                occurrence.put("DtStamp", text(data, "DtStamp"));
            // Where the exception does not move the occurrence, it keeps its own time and length.
            if (timed && !has(exception, "StartTime")) {
                // Without this the copy would show the start of the first occurrence. For an item
                // from 10:00 to 11:00, an exception for 17 March that changes only the subject
                // gets 10:00 to 11:00 on that day.
                occurrence.put("StartTime", dateTimeText(original, true));
                if (!has(exception, "EndTime"))
                    occurrence.put("EndTime", dateTimeText(original + (end - start), true));
            } else if (timed && !has(exception, "EndTime")) {
                // The start was moved but no end given, so the item's length is kept: an hour-long
                // occurrence moved to 14:00 ends at 15:00, not at the end time copied from the
                // item.
                std::int64_t moved = 0;
                if (parseTime(text(exception, "StartTime"), moved))
                    occurrence.put("EndTime", dateTimeText(moved + (end - start), true));
            }
            changed.push_back({original, std::move(occurrence)});
        }
    }

    Tree item = data;
    // Added at the top level of a copy, because the Exceptions container is marked as consumed;
    // under this name writeRest() finds them. add() keeps several side by side, where put() would
    // replace the earlier one.
    for (const std::string& raw : unreadable)
        item.add("Exception", raw);
    writeEvent(item, uid, times, std::nullopt, exdates, lines, problems);
    // Events for changed occurrences share the main event's UID and differ by RECURRENCE-ID, which
    // holds the original time rather than the moved one; that pair is how a calendar program
    // matches them to the series.
    for (const auto& [original, occurrence] : changed) {
        Tree withUid = occurrence;
        if (!has(withUid, "UID") && has(data, "UID"))
            withUid.put("UID", text(data, "UID"));
        writeEvent(withUid, uid, times, original, {}, lines, problems);
    }
    lines.add("END", "VCALENDAR");
    return lines.text();
}

std::string taskToICalendar(const boost::property_tree::ptree& tree, const std::string& uid,
                            std::vector<std::string>& problems) {
    const Tree data = publishedNames(tree);
    ContentLines lines;
    lines.add("BEGIN", "VCALENDAR");
    lines.add("VERSION", "2.0");
    lines.add("PRODID", "-//Quillmere//ActiveSync tasks//EN");
    ItemWriter w{data, lines, problems, {}};
    // No zone is set, so date() rounds to the nearest midnight in UTC itself.
    const Times utc;
    lines.add("BEGIN", "VTODO");
    lines.add("UID", escapeText(uid));
    lines.add("DTSTAMP", now());
    w.add("SUMMARY", "Subject");

    // A task's dates are days: the local ones as they are, else the UTC ones' nearest day.
    const auto day = [&](const char* local, const char* inUtc) -> std::optional<std::string> {
        // Marked even when the local date is used, since both fields state the same day and the
        // UTC one would otherwise be kept as X-. An unreadable local date is reported and the UTC
        // one is tried next.
        w.consumed.insert(inUtc);
        if (const auto t = w.time(local))
            return dateText(*t);
        if (const auto t = w.time(inUtc))
            return utc.date(*t);
        return std::nullopt;
    };
    std::optional<std::string> start = day("StartDate", "UTCStartDate");
    const std::optional<std::string> due = day("DueDate", "UTCDueDate");
    const auto recurrence = data.find("Recurrence");
    // A recurrence needs a DTSTART to count from, so the start is sought in turn in the task's own
    // dates, the recurrence's Start and the due day. If all fail, write() keeps the recurrence
    // raw.
    if (!start && recurrence != data.not_found()) {
        std::int64_t first = 0;
        if (parseTime(text(recurrence->second, "Start"), first))
            start = dateText(first);
    }
    if (!start && recurrence != data.not_found() && due)
        start = due; // a recurring task counts from its first due day
    if (start)
        lines.add("DTSTART;VALUE=DATE", *start);
    if (due)
        lines.add("DUE;VALUE=DATE", *due);

    const auto complete = w.number("Complete", 0, 1);
    if (complete && *complete == 1) {
        lines.add("STATUS", "COMPLETED");
        lines.add("PERCENT-COMPLETE", "100");
    } else if (complete) {
        lines.add("STATUS", "NEEDS-ACTION");
    }
    if (const auto done = w.time("DateCompleted"))
        lines.add("COMPLETED", dateTimeText(*done, true));

    if (const auto importance = w.number("Importance", 0, 2)) {
        // Importance rises with its number while PRIORITY falls, 1 being the highest: importance 2
        // gives "1" and 0 gives "9".
        static const char* const priority[] = {"9", "5", "1"};
        lines.add("PRIORITY", priority[*importance]);
    }
    w.notes();
    w.categories();
    w.sensitivity();

    if (recurrence != data.not_found()) {
        w.consumed.insert("Recurrence");
        // The two true flags make UNTIL a bare date taken as it stands, matching the date-only
        // DTSTART above.
        Recurrence r{recurrence->second, true, true, utc};
        r.write(lines, start.has_value(), problems);
    }

    // ReminderTime is taken only when the reminder is on. Otherwise it stays unmarked and goes to
    // writeRest(), so the stored time is not dropped without a trace.
    const auto reminderSet = w.number("ReminderSet", 0, 1);
    std::optional<std::int64_t> reminder;
    if (reminderSet && *reminderSet == 1)
        reminder = w.time("ReminderTime");
    writeRest(data, w.consumed, lines, problems);
    if (reminder)
        w.alarm(dateTimeText(*reminder, true));
    lines.add("END", "VTODO");
    lines.add("END", "VCALENDAR");
    return lines.text();
}

} // namespace engine
