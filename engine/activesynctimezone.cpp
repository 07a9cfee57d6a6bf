// SPDX-License-Identifier: GPL-3.0-or-later
#include "activesynctimezone.h"

#include <cstdio>
#include <vector>

namespace engine {

namespace {

// Turns a base64 time zone record into an ActiveSyncTimeZone, tells the offset at an instant and
// writes the zone as a VTIMEZONE. decode unpacks the bytes, reads fields at fixed offsets and
// hands the zone over only once its checks have passed. offsetAt and writePart both use changeIn,
// which turns a date or yearly rule into a local instant and relies on the ranges decode checked.
// The record's biases count minutes west of UTC, so their sums are negated to get minutes east.
const std::size_t recordSize = 172;

// Four characters of six bits make three bytes. Whitespace is skipped, and padding may be absent,
// because the number of characters left over decides the last bytes. Bytes are appended, so the
// vector must come in empty.
bool decodeBase64(const std::string& text, std::vector<unsigned char>& bytes) {
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        // Data after '=' is refused. The size test ends long input early: bytes grows by threes
        // and stops at 174.
        if (padding > 0 || bytes.size() > recordSize)
            return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<unsigned char>(bits >> 16));
            bytes.push_back(static_cast<unsigned char>(bits >> 8));
            bytes.push_back(static_cast<unsigned char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1 || padding > 2)
        return false;
    // Two characters hold 12 bits, the low 4 of them filler. A 172-byte record ends this way: 57
    // groups give 171 bytes and two characters give the last.
    if (count == 2)
        bytes.push_back(static_cast<unsigned char>(bits >> 4));
    else if (count == 3) {
        bytes.push_back(static_cast<unsigned char>(bits >> 10));
        bytes.push_back(static_cast<unsigned char>(bits >> 2));
    }
    return true;
}

// Little-endian and without a bounds check: decode makes sure of the 172 bytes before a field is
// read.
int word(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8);
}

// Built unsigned, because shifting a high top byte into a signed int could overflow, then
// converted to signed: C4 FF FF FF gives -60.
int signedLong(const std::vector<unsigned char>& b, std::size_t at) {
    const std::uint32_t v = static_cast<std::uint32_t>(b[at]) |
                            (static_cast<std::uint32_t>(b[at + 1]) << 8) |
                            (static_cast<std::uint32_t>(b[at + 2]) << 16) |
                            (static_cast<std::uint32_t>(b[at + 3]) << 24);
    return static_cast<std::int32_t>(v);
}

// 32 UTF-16 units up to the first zero, as UTF-8.
std::string name(const std::vector<unsigned char>& b, std::size_t at) {
    std::string out;
    for (std::size_t i = 0; i < 32; ++i) {
        char32_t c = static_cast<char32_t>(word(b, at + 2 * i));
        if (c == 0)
            break;
        // A high surrogate in the last unit, i = 31, falls to the next branch, so the name never
        // takes a unit from the field after it.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < 32) {
            const char32_t low = static_cast<char32_t>(word(b, at + 2 * i + 2));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

ActiveSyncTimeZone::Change change(const std::vector<unsigned char>& b, std::size_t at) {
    ActiveSyncTimeZone::Change c;
    c.year = word(b, at);
    c.month = word(b, at + 2);
    c.dayOfWeek = word(b, at + 4);
    c.day = word(b, at + 6);
    c.hour = word(b, at + 8);
    c.minute = word(b, at + 10);
    c.second = word(b, at + 12);
    return c;
}

// Month 0 passes whatever the other fields hold. Otherwise these ranges keep the index into
// dayNames and the month arithmetic within bounds.
bool valid(const ActiveSyncTimeZone::Change& c) {
    if (c.month == 0)
        return true;
    if (c.month > 12 || c.dayOfWeek > 6 || c.hour > 23 || c.minute > 59 || c.second > 59)
        return false;
    if (c.year == 0)
        return c.day >= 1 && c.day <= 5;
    return c.year >= 1601 && c.year <= 30827 && c.day >= 1 && c.day <= 31;
}

std::string offsetText(int minutes) {
    char buffer[16];
    const int magnitude = minutes < 0 ? -minutes : minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return buffer;
}

const char* const dayNames[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Subtracts the firsts of two neighbouring months, so leap years need no case here; December
// reaches into the next year.
int daysIn(int year, int month) {
    return static_cast<int>(
        pim::daysFromCivil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) -
        pim::daysFromCivil(year, month, 1));
}

} // namespace

bool ActiveSyncTimeZone::decode(const std::string& base64, ActiveSyncTimeZone& zone,
                                std::string& why) {
    std::vector<unsigned char> b;
    if (!decodeBase64(base64, b)) {
        why = "is not base64";
        return false;
    }
    if (b.size() != recordSize) {
        why = "is not a time zone record (" + std::to_string(b.size()) + " bytes, not 172)";
        return false;
    }
    ActiveSyncTimeZone z;
    // The record's layout fixes these offsets. The daylight name, 64 bytes from offset 88, is not
    // read.
    z.bias_ = signedLong(b, 0);
    z.standard_ = change(b, 68);
    z.standardBias_ = signedLong(b, 84);
    z.daylight_ = change(b, 152);
    z.daylightBias_ = signedLong(b, 168);
    // Offsets beyond a day are no time zone's.
    const auto sane = [](int minutes) { return minutes > -24 * 60 && minutes < 24 * 60; };
    // Each bias is checked before the sums, so the additions cannot overflow.
    if (!sane(z.bias_) || !sane(z.standardBias_) || !sane(z.daylightBias_) ||
        !sane(z.bias_ + z.standardBias_) || !sane(z.bias_ + z.daylightBias_)) {
        why = "has an offset of more than a day";
        return false;
    }
    if (!valid(z.standard_) || !valid(z.daylight_)) {
        why = "has a change of time that is no date";
        return false;
    }
    // One change without the other makes no rule, so both are cleared.
    if (!z.hasDaylight()) {
        z.standard_ = Change();
        z.daylight_ = Change();
    }
    z.id_ = pim::cleanText(name(b, 4));
    for (char& c : z.id_)
        if (c == '\n' || c == '\t')
            c = ' ';
    if (z.id_.empty()) {
        // Bias -60 with standard bias 0 lies 60 minutes east and gives "UTC+01:00".
        const int east = -(z.bias_ + z.standardBias_);
        std::string offset = offsetText(east);
        z.id_ = "UTC" + offset.substr(0, 3) + ":" + offset.substr(3);
    }
    zone = z;
    return true;
}

// Needs a month from 1 to 12, so callers check hasDaylight first.
bool ActiveSyncTimeZone::changeIn(const Change& change, int year, std::int64_t& local) const {
    int day;
    if (change.year != 0) {
        if (change.year != year || change.day > daysIn(year, change.month))
            return false;
        day = change.day;
    } else {
        const std::int64_t first = pim::daysFromCivil(year, change.month, 1);
        // Finds the first such weekday, then adds whole weeks. For the last Sunday of October
        // 2024, whose 1st is a Tuesday: 1 + (0 - 2 + 7) % 7 = 6, plus 28 is 34, and the loop steps
        // back to 27.
        day = 1 + (change.dayOfWeek - pim::weekday(first) + 7) % 7 + (change.day - 1) * 7;
        while (day > daysIn(year, change.month))
            day -= 7;
    }
    local = pim::daysFromCivil(year, change.month, day) * 86400 + change.hour * 3600 +
            change.minute * 60 + change.second;
    return true;
}

int ActiveSyncTimeZone::offsetAt(std::int64_t utc) const {
    const int standard = -(bias_ + standardBias_);
    if (!hasDaylight())
        return standard;
    const int daylight = -(bias_ + daylightBias_);
    const int year = pim::civil(utc).year;
    std::int64_t daylightStarts = 0;
    std::int64_t standardStarts = 0;
    // Each change is told in the local time in force before it.
    if (!changeIn(daylight_, year, daylightStarts) || !changeIn(standard_, year, standardStarts))
        return standard;
    // With standard 60 and daylight 120, a start at 02:00 local and an end at 03:00 local both
    // fall at 01:00 UTC.
    daylightStarts -= standard * 60;
    standardStarts -= daylight * 60;
    // When daylight time spans the new year, its start comes later in the year than its end, and
    // the two ends of the year are daylight time. The moment of a change already has the new
    // offset.
    const bool inDaylight = daylightStarts < standardStarts
                                ? utc >= daylightStarts && utc < standardStarts
                                : utc >= daylightStarts || utc < standardStarts;
    return inDaylight ? daylight : standard;
}

void ActiveSyncTimeZone::writePart(pim::ContentLines& lines, const char* part, const Change& change,
                                   int from, int to) const {
    lines.add("BEGIN", part);
    // The first change on or after 1601, the first year the record's dates can name.
    std::int64_t local = 0;
    int year = change.year != 0 ? change.year : 1601;
    changeIn(change, year, local);
    lines.add("DTSTART", pim::dateTimeText(local, false));
    // A dated change happens once and gets no RRULE. Week 5 counts from the month's end, as in
    // "BYDAY=-1SU".
    if (change.year == 0) {
        const std::string week = change.day == 5 ? "-1" : std::to_string(change.day);
        lines.add("RRULE", "FREQ=YEARLY;BYMONTH=" + std::to_string(change.month) +
                               ";BYDAY=" + week + dayNames[change.dayOfWeek]);
    }
    lines.add("TZOFFSETFROM", offsetText(from));
    lines.add("TZOFFSETTO", offsetText(to));
    lines.add("END", part);
}

void ActiveSyncTimeZone::write(pim::ContentLines& lines) const {
    lines.add("BEGIN", "VTIMEZONE");
    lines.add("TZID", pim::escapeText(id_));
    const int standard = -(bias_ + standardBias_);
    if (!hasDaylight()) {
        // A VTIMEZONE needs at least one part, so a zone without daylight time gets one whose two
        // offsets are equal.
        lines.add("BEGIN", "STANDARD");
        lines.add("DTSTART", "16010101T000000");
        lines.add("TZOFFSETFROM", offsetText(standard));
        lines.add("TZOFFSETTO", offsetText(standard));
        lines.add("END", "STANDARD");
    } else {
        const int daylight = -(bias_ + daylightBias_);
        writePart(lines, "STANDARD", standard_, daylight, standard);
        writePart(lines, "DAYLIGHT", daylight_, standard, daylight);
    }
    lines.add("END", "VTIMEZONE");
}

} // namespace engine
