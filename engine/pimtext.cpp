// SPDX-License-Identifier: GPL-3.0-or-later
#include "pimtext.h"

#include "displaytext.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace engine {
namespace pim {

namespace {

// Holds the steps that turn an item's element tree into vCard and iCalendar text. publishedNames()
// comes first, as it strips attributes and settles the names that text(), has(), texts() and
// body() look up. Times go through parseTime() into seconds since 1970 and come back out through
// civil(). Values are cleaned and escaped to suit their place, and ContentLines::add() joins them
// to a name and folds the line. writeRest() comes last and writes the fields a converter did not
// consume.
const char* const replacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at text[i] and its code point, or 0 when invalid.
std::size_t sequence(const std::string& text, std::size_t i, char32_t& c) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        c = b & 0x1F;
        lowest = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        c = b & 0x0F;
        lowest = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        c = b & 0x07;
        lowest = 0x10000;
    } else {
        // Continuation bytes, C0 and C1 (which could only spell ASCII in two bytes) and F5 upward
        // cannot start a sequence.
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each further byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte does not rule out overlong forms: E0 9F BF decodes to 0x7FF, below the 0x800
    // that three bytes must reach. F4 90 80 80 gives 0x110000, which is beyond Unicode.
    if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

// The size test lets parseTime() probe a text of any length. number() has no such test and relies
// on this one having passed.
bool isDigits(const std::string& s, std::size_t from, std::size_t count) {
    if (from + count > s.size())
        return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

int number(const std::string& s, std::size_t from, std::size_t count) {
    int n = 0;
    for (std::size_t i = from; i < from + count; ++i)
        n = n * 10 + (s[i] - '0');
    return n;
}

// month indexes the table, so it must be 1 to 12. 2000 counts as a leap year, 1900 does not.
int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The converter's element names and the published ones they stand for.
const std::map<std::string, std::string>& renames() {
    static const std::map<std::string, std::string> names = {
        {"AssistantTelephoneNumber", "AssistantPhoneNumber"},
        {"BusinessCity", "BusinessAddressCity"},
        {"BusinessCountry", "BusinessAddressCountry"},
        {"BusinessPostalCode", "BusinessAddressPostalCode"},
        {"BusinessState", "BusinessAddressState"},
        {"BusinessStreet", "BusinessAddressStreet"},
        {"HomeCity", "HomeAddressCity"},
        {"HomeCountry", "HomeAddressCountry"},
        {"HomePostalCode", "HomeAddressPostalCode"},
        {"HomeState", "HomeAddressState"},
        {"HomeStreet", "HomeAddressStreet"},
        {"OtherCity", "OtherAddressCity"},
        {"OtherCountry", "OtherAddressCountry"},
        {"OtherPostalCode", "OtherAddressPostalCode"},
        {"OtherState", "OtherAddressState"},
        {"OtherStreet", "OtherAddressStreet"},
        {"TimeZone", "Timezone"},
        {"DTStamp", "DtStamp"},
        {"Organizer_Email", "OrganizerEmail"},
        {"Organizer_Name", "OrganizerName"},
        {"Compressed_RTF", "CompressedRTF"},
        {"Exception_Deleted", "Deleted"},
        {"Exception_StartTime", "ExceptionStartTime"},
        {"Attendee_Email", "Email"},
        {"Attendee_Name", "Name"},
        {"Attendee_Status", "AttendeeStatus"},
        {"Attendee_Type", "AttendeeType"},
    };
    return names;
}

// The table wins over the prefix rule. "Recurrence_Type" becomes "Type", while a name that is only
// the prefix stays, as nothing would be left of it.
std::string publishedName(const std::string& name) {
    const auto it = renames().find(name);
    if (it != renames().end())
        return it->second;
    static const std::string recurrence = "Recurrence_";
    if (name.size() > recurrence.size() && name.compare(0, recurrence.size(), recurrence) == 0)
        return name.substr(recurrence.size());
    return name;
}

// One level renamed; the children named in deeper renamed the same way one level further.
Tree renamedLevel(const Tree& in) {
    Tree out;
    out.data() = in.data();
    for (const auto& [name, child] : in) {
        if (name == "<xmlattr>" || name == "<xmlcomment>")
            continue;
        // Attributes (the xmlns of an element that changes code page) are no field.
        Tree copy = child;
        copy.erase("<xmlattr>");
        copy.erase("<xmlcomment>");
        out.push_back({publishedName(name), std::move(copy)});
    }
    return out;
}

// An element with only attributes or comments is still a leaf, so writeRest() writes its text
// instead of descending into it.
bool isLeaf(const Tree& node) {
    for (const auto& child : node)
        if (child.first != "<xmlattr>" && child.first != "<xmlcomment>")
            return false;
    return true;
}

} // namespace

// Reads whole sequences, not bytes. An invalid byte becomes one replacement mark and reading
// resumes at the next byte, so the valid text after it survives. The result is UTF-8 without CR,
// which the escaping functions build on.
std::string cleanText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = sequence(text, i, c);
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        if (c == '\r') {
            out += '\n';
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        // Direction controls (202A to 202E, 2066 to 2069) and the line and paragraph separators
        // stay, whatever isHarmfulForDisplay() says of them.
        if (c != '\n' && c != '\t' && isHarmfulForDisplay(c) && !(c >= 0x202A && c <= 0x202E) &&
            !(c >= 0x2066 && c <= 0x2069) && c != 0x2028 && c != 0x2029)
            out += replacement;
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

// One pass over the cleaned text, so the backslashes it adds are not escaped again: "a,b" becomes
// "a\,b". No raw CR or LF is left to break the content line.
std::string escapeText(const std::string& text) {
    const std::string clean = cleanText(text);
    std::string out;
    out.reserve(clean.size() + 8);
    for (const char c : clean) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case ',':
            out += "\\,";
            break;
        case ';':
            out += "\\;";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Backslash escapes do not apply in a parameter, so a double quote becomes an apostrophe and a
// line break a space. A colon, semicolon or comma would end the value, so "Room 1, left" is put in
// quotes and "Room 1" is not.
std::string paramValue(const std::string& text) {
    std::string value = cleanText(text);
    bool quote = false;
    for (char& c : value) {
        if (c == '"')
            c = '\'';
        else if (c == '\n' || c == '\t')
            c = ' ';
        if (c == ':' || c == ';' || c == ',')
            quote = true;
    }
    return quote ? "\"" + value + "\"" : value;
}

// Keeps to capitals, digits and hyphens, the characters a property name may hold: "Foo_Bar" gives
// X-ACTIVESYNC-FOO-BAR.
std::string xName(const std::string& element) {
    std::string name = "X-ACTIVESYNC-";
    for (const char c : element) {
        if (c >= 'a' && c <= 'z')
            name += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            name += c;
        else
            name += '-';
    }
    return name;
}

// The value is written as it stands, so it must already be escaped and free of line breaks. A line
// of 200 ASCII octets is folded into pieces of 75, 74 and 51.
void ContentLines::add(const std::string& name, const std::string& value) {
    const std::string line = name + ":" + value;
    // The first line holds 75 octets, each further one a space and 74.
    std::size_t start = 0;
    std::size_t room = 75;
    while (line.size() - start > room) {
        std::size_t cut = start + room;
        // Steps back to a lead byte so that a fold splits no character: one that lies on octets 75
        // and 76 moves whole to the next line.
        while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        if (cut == start)
            cut = start + room; // not UTF-8 at all: cleanText() keeps this from happening
        text_.append(line, start, cut - start);
        text_ += "\r\n ";
        start = cut;
        room = 74;
    }
    text_.append(line, start, std::string::npos);
    text_ += "\r\n";
}

// Works on a copy. Only the containers named here have their children renamed; names inside other
// containers stay as they came.
Tree publishedNames(const Tree& data) {
    Tree out = renamedLevel(data);
    for (auto& [name, child] : out) {
        if (name == "Recurrence" || name == "Body" || name == "Location")
            child = renamedLevel(child);
        else if (name == "Attendees" || name == "Exceptions") {
            // Two steps: first the entries of the list, then the fields inside each entry.
            child = renamedLevel(child);
            for (auto& [inner, node] : child) {
                (void)inner;
                node = renamedLevel(node);
                if (name != "Exceptions")
                    continue;
                // An exception holds what an item holds: its attendees, its body.
                for (auto& [field, value] : node) {
                    if (field == "Attendees") {
                        value = renamedLevel(value);
                        for (auto& attendee : value)
                            attendee.second = renamedLevel(attendee.second);
                    } else if (field == "Body" || field == "Location") {
                        value = renamedLevel(value);
                    }
                }
            }
        }
    }
    return out;
}

// A missing element and an empty one look the same here; has() tells them apart.
std::string text(const Tree& data, const char* name) {
    const auto it = data.find(name);
    return it == data.not_found() ? std::string() : it->second.data();
}

bool has(const Tree& data, const char* name) {
    return data.find(name) != data.not_found();
}

// Takes the compact form (20240131, 20240131T093000Z) and the dashed one (2024-01-31,
// 2024-01-31T09:30, with optional seconds and fraction). i marks how far the text was read, and
// seconds is written only on success.
bool parseTime(const std::string& value, std::int64_t& seconds) {
    Civil c;
    std::size_t i = 0;
    const std::string& s = value;
    if (isDigits(s, 0, 8) && (s.size() == 8 || s[8] == 'T')) {
        c.year = number(s, 0, 4);
        c.month = number(s, 4, 2);
        c.day = number(s, 6, 2);
        i = 8;
        if (i < s.size()) {
            if (!isDigits(s, 9, 6))
                return false;
            c.hour = number(s, 9, 2);
            c.minute = number(s, 11, 2);
            c.second = number(s, 13, 2);
            i = 15;
        }
    } else if (isDigits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && isDigits(s, 5, 2) &&
               s[7] == '-' && isDigits(s, 8, 2)) {
        c.year = number(s, 0, 4);
        c.month = number(s, 5, 2);
        c.day = number(s, 8, 2);
        i = 10;
        if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
            // The size test must come before s[i + 3] is read.
            if (!isDigits(s, i + 1, 2) || s.size() < i + 6 || s[i + 3] != ':' ||
                !isDigits(s, i + 4, 2))
                return false;
            c.hour = number(s, i + 1, 2);
            c.minute = number(s, i + 4, 2);
            i += 6;
            if (i < s.size() && s[i] == ':') {
                if (!isDigits(s, i + 1, 2))
                    return false;
                c.second = number(s, i + 1, 2);
                i += 3;
                if (i < s.size() && s[i] == '.') {
                    ++i;
                    const std::size_t digits = i;
                    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                        ++i;
                    // A fraction needs at least one digit and is then dropped: 09:30:15.750 counts
                    // as 09:30:15.
                    if (i == digits)
                        return false;
                }
            }
        }
    } else {
        return false;
    }
    // The Z changes nothing in the result. An offset such as +01:00 is left unread and fails the
    // test below.
    if (i < s.size() && s[i] == 'Z')
        ++i;
    if (i != s.size())
        return false;
    // The order matters: the month is checked before daysInMonth() uses it as an index.
    if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > daysInMonth(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 60)
        return false;
    // A leap second is folded into the one before, so 23:59:60 does not slip into the next day.
    if (c.second == 60)
        c.second = 59;
    seconds = fromCivil(c);
    return true;
}

bool parseNumber(const std::string& value, long long low, long long high, long long& number) {
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+'))
        negative = value[i++] == '-';
    // Refuses an empty text and a bare sign. At most twelve digits keep n far below the limit of
    // long long.
    if (i == value.size() || value.size() - i > 12)
        return false;
    long long n = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        n = n * 10 + (value[i] - '0');
    }
    if (negative)
        n = -n;
    if (n < low || n > high)
        return false;
    number = n;
    return true;
}

// Years are counted from 1 March, which puts the leap day at their end. 1970-01-01 gives y 1969,
// era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
std::int64_t daysFromCivil(int year, int month, int day) {
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first: y = -1 must fall in era
    // -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
    // for May.
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Civil civil(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Before 1970 the remainder is negative. For -1 it becomes 86399 on day -1, which is
    // 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing. The last term keeps the final day of the 400 years,
    // doe 146096, in year 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

std::int64_t fromCivil(const Civil& c) {
    return daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

// Sunday is 0. Day -5 leaves a remainder of -1, which is lifted to 6, a Saturday.
int weekday(std::int64_t days) {
    const std::int64_t w = (days + 4) % 7; // 1970-01-01 was a Thursday
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// utc only decides the closing Z. The seconds are not shifted, so for local time the caller must
// add the offset first.
std::string dateTimeText(std::int64_t seconds, bool utc) {
    const Civil c = civil(seconds);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d%s", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, utc ? "Z" : "");
    return buffer;
}

std::string dateText(std::int64_t seconds) {
    const Civil c = civil(seconds);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", c.year, c.month, c.day);
    return buffer;
}

// consumed is checked at the top level only: inside a container that is not consumed, a leaf is
// written even if its name is in the set.
void writeRest(const Tree& data, const std::set<std::string>& consumed, ContentLines& lines,
               std::vector<std::string>& problems) {
    (void)problems;
    for (const auto& [name, child] : data) {
        if (consumed.count(name) || name == "<xmlattr>" || name == "<xmlcomment>")
            continue;
        if (isLeaf(child)) {
            lines.add(xName(name), escapeText(child.data()));
            continue;
        }
        // A container: its leaves, walked with a stack of our own.
        struct Place {
            std::string prefix;
            const Tree* node;
            int depth;
        };
        std::vector<Place> stack{{name, &child, 1}};
        std::vector<std::pair<std::string, std::string>> leaves;
        while (!stack.empty()) {
            // A copy, because pop_back() destroys the original and later pushes may move the
            // stack.
            const Place place = stack.back();
            stack.pop_back();
            // Pushed in reverse, so the leaves come out in the tree's order.
            for (auto it = place.node->rbegin(); it != place.node->rend(); ++it) {
                if (it->first == "<xmlattr>" || it->first == "<xmlcomment>")
                    continue;
                // A leaf "Bar" in "Foo" is named "Foo-Bar". After eight parts the name stops
                // growing, and deeper leaves share it.
                const std::string prefix =
                    place.depth < 8 ? place.prefix + "-" + it->first : place.prefix;
                if (isLeaf(it->second))
                    leaves.push_back({prefix, it->second.data()});
                else
                    stack.push_back({prefix, &it->second, place.depth + 1});
            }
            // Leaves of this level in order, before the containers pushed above are walked.
            for (auto leaf = leaves.rbegin(); leaf != leaves.rend(); ++leaf)
                lines.add(xName(leaf->first), escapeText(leaf->second));
            leaves.clear();
        }
    }
}

bool body(const Tree& data, Body& result) {
    const auto it = data.find("Body");
    if (it == data.not_found())
        return false;
    const Tree& node = it->second;
    // A Body without children holds the text itself, and type stays as the caller set it.
    // Attributes would count as children here, so publishedNames() must have removed them.
    if (node.empty()) {
        result.text = node.data();
        return true;
    }
    const auto textNode = node.find("Data");
    if (textNode == node.not_found())
        return false;
    result.text = textNode->second.data();
    const std::string type = text(node, "Type");
    if (!type.empty())
        result.type = type;
    result.truncated = text(node, "Truncated") == "1";
    // Other leaves are handed on in rest, so that the caller can still write them.
    for (const auto& [name, child] : node)
        if (name != "Data" && name != "Type" && name != "Truncated" &&
            name != "EstimatedDataSize" && isLeaf(child))
            result.rest.push_back({name, child.data()});
    return true;
}

// Backslash escapes would alter an address, so only line breaks and tabs are replaced.
std::string uriValue(const std::string& text) {
    std::string value = cleanText(text);
    for (char& c : value)
        if (c == '\n' || c == '\t')
            c = ' ';
    return value;
}

// Keeps the tree's order and repeated values. A missing list and one without such items both give
// an empty result.
std::vector<std::string> texts(const Tree& data, const char* list, const char* item) {
    std::vector<std::string> out;
    const auto it = data.find(list);
    if (it == data.not_found())
        return out;
    for (const auto& [name, child] : it->second)
        if (name == item)
            out.push_back(child.data());
    return out;
}

// Limits what a long value adds to the message: of 100 bytes the first 80 are shown, followed by
// "...".
std::string problem(const std::string& what, const std::string& field, const std::string& value) {
    std::string shown = value.size() > 80 ? value.substr(0, 80) + "..." : value;
    return field + " \"" + displayText(shown) + "\": " + what;
}

} // namespace pim
} // namespace engine
