// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PIMTEXT_H
#define PIMTEXT_H

// What the vCard and iCalendar writers share: content lines (escaping, folding at 75 octets,
// CRLF), the reading of an item's ApplicationData tree (element names, times, numbers) and the
// X- properties that keep what has no property of its own.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace engine {
namespace pim {

using Tree = boost::property_tree::ptree;

// Text made fit for a property value: invalid UTF-8 and control characters other than tab and
// line feed become U+FFFD; CR LF and lone CR become line feeds.
std::string cleanText(const std::string& text);

// A TEXT value: cleanText(), then backslash, comma, semicolon and line feed escaped.
std::string escapeText(const std::string& text);

// A parameter value: quoted when it holds ':', ';' or ','; double quotes become single quotes
// and line feeds spaces (a parameter value can carry neither).
std::string paramValue(const std::string& text);

// "X-ACTIVESYNC-" and the element's name in capitals, every character other than a letter, a
// digit or '-' made a '-'.
std::string xName(const std::string& element);

// The content lines of one file, each folded at 75 octets (never inside a UTF-8 sequence) and
// ended with CRLF.
class ContentLines {
public:
    // One line "name:value"; name holds the parameters, value is already escaped.
    void add(const std::string& name, const std::string& value);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The tree with the element names of the converter's tables (BusinessCity, Attendee_Email,
// Recurrence_Type, Exception_StartTime, TimeZone, DTStamp...) renamed to the element names of
// the published code pages (BusinessAddressCity, Email, Type, ExceptionStartTime, Timezone,
// DtStamp...), at the levels where they stand; "<xmlattr>" children left out. Either naming
// can arrive, so the writers read this one.
Tree publishedNames(const Tree& data);

// The text of the first child of that name, or "" when there is none.
std::string text(const Tree& data, const char* name);
bool has(const Tree& data, const char* name);

// A time as ActiveSync sends it: "20261218T090000Z" (calendar) or "2026-12-18T09:00:00.000Z"
// (contacts, tasks), also without the fraction or the Z, or a date alone. Seconds since
// 1970-01-01 00:00 UTC (or of the local clock, for local times); false when it does not parse.
bool parseTime(const std::string& value, std::int64_t& seconds);

// A whole number in [low, high]; false otherwise.
bool parseNumber(const std::string& value, long long low, long long high, long long& number);

struct Civil {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
Civil civil(std::int64_t seconds);
std::int64_t fromCivil(const Civil& c);
std::int64_t daysFromCivil(int year, int month, int day);
// 0 = Sunday.
int weekday(std::int64_t days);

// "20261218T090000", and "Z" added when utc is set.
std::string dateTimeText(std::int64_t seconds, bool utc);
// "20261218".
std::string dateText(std::int64_t seconds);

// The children of data not named in consumed, as X- properties (xName()), a container's leaves
// as X-ACTIVESYNC-<NAME>-<CHILD>. Nothing an item carries is left out.
void writeRest(const Tree& data, const std::set<std::string>& consumed, ContentLines& lines,
               std::vector<std::string>& problems);

// The item's notes: Body.Data (Body.Type 1 plain text, 2 HTML, 3 RTF, 4 MIME; truncated when
// Body.Truncated is 1), or the text of Body itself as older protocol versions send it. False
// when the item has no notes.
// Its other fields (a Preview...) are in rest as (name, value), for X- properties; the size
// the server estimated is left out, as it tells of the transfer, not of the item.
struct Body {
    std::string text;
    std::string type = "1";
    bool truncated = false;
    std::vector<std::pair<std::string, std::string>> rest;
};
bool body(const Tree& data, Body& result);

// A URI value: cleanText() with line breaks and tabs made spaces (a URI has no escapes).
std::string uriValue(const std::string& text);

// The texts of the children of data's child list (Categories/Category, Children/Child).
std::vector<std::string> texts(const Tree& data, const char* list, const char* item);

// A problem text naming the field and, made safe to show, its value.
std::string problem(const std::string& what, const std::string& field, const std::string& value);

} // namespace pim
} // namespace engine

#endif
