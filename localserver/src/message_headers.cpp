// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/message_headers.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace localserver {

namespace {

// Reads the header section of a MIME message and turns its dates into UTC timestamps. Both public
// header readers pass a callback to for_each_field, which splits the text into lines, joins
// continuation lines and stops at the first empty line or when the callback returns false. Names
// are compared without regard to case. A Date value goes on through rfc5322_date_to_utc, which
// checks each part, counts seconds since 1970 with days_from_civil and zone_offset, and has
// utc_timestamp format the result. No state is kept between calls, and an unusable date gives an
// empty string.
bool iequals(const char* a, std::size_t length, const std::string& b) {
    if (length != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Narrows the range [b, e) from both ends; text made only of blanks leaves b equal to e and so
// gives an empty string. The casts to unsigned char matter because isspace is undefined for
// negative char values.
std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

// Calls fn(name, name_length, unfolded value) for each field of the header section until fn
// returns false.
template <typename Fn> void for_each_field(const std::string& text, Fn fn) {
    std::size_t pos = 0;
    const std::size_t n = text.size();
    while (pos < n) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            // A last line without a line break ends at the end of the text; next then becomes n +
            // 1, which ends both loops.
            eol = n;
        }
        std::size_t line_end = eol;
        // Accepts CRLF as well as bare LF line ends.
        while (line_end > pos && text[line_end - 1] == '\r') {
            --line_end;
        }
        if (line_end == pos) {
            return; // empty line: end of the header section
        }
        const char* line = text.data() + pos;
        // The search is not bounded by the line, so it can land on a colon in a later line; the
        // comparison with line_end below rejects that case.
        const std::size_t colon = text.find(':', pos);
        std::size_t next = eol + 1;
        if (colon == std::string::npos || colon > line_end) {
            pos = next; // not a field; skip it
            continue;
        }
        std::string value = text.substr(colon + 1, line_end - colon - 1);
        // Continuation lines start with a blank; unfolding removes only the line break.
        while (next < n && (text[next] == ' ' || text[next] == '\t')) {
            std::size_t ceol = text.find('\n', next);
            if (ceol == std::string::npos) {
                ceol = n;
            }
            std::size_t cend = ceol;
            while (cend > next && text[cend - 1] == '\r') {
                --cend;
            }
            value.append(text, next, cend - next);
            next = ceol + 1;
        }
        // The name is handed over as a pointer into text plus a length, with no terminator after
        // it, so callbacks must compare by length.
        if (!fn(line, colon - pos, trim(value))) {
            return;
        }
        pos = next;
    }
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the counted year.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March, counted from 0; the 153 / 5 formula yields the uneven
    // month lengths.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Only the first three letters count, so "Mar" and "March" both give 3; 0 means no month was
// recognised.
int month_number(const std::string& word) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() < 3) {
        return 0;
    }
    for (int i = 0; i < 12; ++i) {
        if (iequals(word.data(), 3, names[i])) {
            return i + 1;
        }
    }
    return 0;
}

// Offset east of UTC in minutes; false when the zone is not understood.
bool zone_offset(const std::string& zone, int& minutes) {
    // A date without a zone is read as UTC.
    if (zone.empty()) {
        minutes = 0;
        return true;
    }
    if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5) {
        for (std::size_t i = 1; i < 5; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(zone[i]))) {
                return false;
            }
        }
        const int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
        const int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
        // The sign covers the minutes too: "-0330" gives -(3 * 60 + 30) = -210.
        minutes = (hh * 60 + mm) * (zone[0] == '-' ? -1 : 1);
        return true;
    }
    static const struct {
        const char* name;
        int hours;
    } named[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                 {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const auto& z : named) {
        if (iequals(zone.data(), zone.size(), z.name)) {
            minutes = z.hours * 60;
            return true;
        }
    }
    // Obsolete military zones carry no reliable meaning: treat as UTC.
    if (zone.size() == 1 && std::isalpha(static_cast<unsigned char>(zone[0]))) {
        minutes = 0;
        return true;
    }
    return false;
}

} // namespace

// Returns the first field of that name, and an empty string when it is absent, so callers can't
// tell a missing field from an empty one.
std::string header_field(const std::string& mime_text, const std::string& name) {
    std::string result;
    for_each_field(mime_text, [&](const char* field, std::size_t length, std::string value) {
        if (iequals(field, length, name)) {
            result = std::move(value);
            // Returning false ends the walk, which keeps later fields of the same name from
            // replacing the first.
            return false;
        }
        return true;
    });
    return result;
}

message_summary summarize_message(const std::string& mime_text) {
    message_summary s;
    // These flags make the first From, To, Subject and Date win, even when that first one is
    // empty.
    bool have_from = false, have_to = false, have_subject = false, have_date = false;
    bool have_importance = false;
    for_each_field(mime_text, [&](const char* field, std::size_t length, std::string value) {
        if (!have_from && iequals(field, length, "From")) {
            s.from = std::move(value);
            have_from = true;
        } else if (!have_to && iequals(field, length, "To")) {
            s.to = std::move(value);
            have_to = true;
        } else if (!have_subject && iequals(field, length, "Subject")) {
            s.subject = std::move(value);
            have_subject = true;
        } else if (!have_date && iequals(field, length, "Date")) {
            // An unusable first Date leaves date_received empty, and a later Date field is not
            // tried.
            s.date_received = rfc5322_date_to_utc(value);
            have_date = true;
        } else if (iequals(field, length, "Importance")) {
            // From here on X-Priority is ignored. If X-Priority came earlier, a value of high or
            // low here overwrites what it set.
            have_importance = true;
            if (iequals(value.data(), value.size(), "high")) {
                s.importance = 2;
            } else if (iequals(value.data(), value.size(), "low")) {
                s.importance = 0;
            }
        } else if (!have_importance && iequals(field, length, "X-Priority") && !value.empty()) {
            // Only the first character is looked at, so "1 (Highest)" counts as 1; a value
            // starting with 3 changes nothing.
            if (value[0] == '1' || value[0] == '2') {
                s.importance = 2;
            } else if (value[0] == '4' || value[0] == '5') {
                s.importance = 0;
            }
        } else if (iequals(field, length, "Status")) {
            // The letter may stand anywhere in the value, so "RO" means read; the last Status
            // field decides.
            s.read = value.find('R') != std::string::npos;
        }
        return true;
    });
    return s;
}

std::string utc_timestamp(long long t) {
    long long days = t / 86400;
    long long secs = t % 86400;
    // Division rounds toward zero, so times before 1970 need a step back: t = -1 gives day 0 and
    // second -1, corrected to day -1 and second 86399, which is 1969-12-31T23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // The corrections take out the leap days passed so far, so that dividing by 365 gives the year
    // within the 400-year era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March here, so 0 to 9 become March to December, and 10 and 11 become January and
    // February of the next calendar year, which the line below adds.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.000Z", y, m, d,
                  secs / 3600, (secs / 60) % 60, secs % 60);
    return buffer;
}

std::string rfc5322_date_to_utc(const std::string& date) {
    // Drop comments and split into words at blanks and commas.
    std::string clean;
    int depth = 0;
    for (char c : date) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // Comments can nest, so text counts again only when the outermost one closes; a stray
            // closing parenthesis is dropped.
            if (depth > 0) {
                --depth;
            }
        } else if (depth == 0) {
            clean += (c == ',' ? ' ' : c);
        }
    }
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < clean.size()) {
        while (i < clean.size() && std::isspace(static_cast<unsigned char>(clean[i]))) {
            ++i;
        }
        std::size_t b = i;
        while (i < clean.size() && !std::isspace(static_cast<unsigned char>(clean[i]))) {
            ++i;
        }
        if (i > b) {
            words.push_back(clean.substr(b, i - b));
        }
    }
    std::size_t w = 0;
    if (w < words.size() && !words[w].empty() &&
        std::isalpha(static_cast<unsigned char>(words[w][0]))) {
        ++w; // day of week
    }
    // Day, month, year and time are required; the zone is the optional fifth word.
    if (words.size() < w + 4) {
        return std::string();
    }
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    char extra = 0;
    // The extra %c catches trailing characters: "12x" converts two items instead of one and is
    // refused.
    if (std::sscanf(words[w].c_str(), "%d%c", &day, &extra) != 1 || day < 1 || day > 31) {
        return std::string();
    }
    const int month = month_number(words[w + 1]);
    if (month == 0) {
        return std::string();
    }
    const std::string& year_word = words[w + 2];
    if (std::sscanf(year_word.c_str(), "%d%c", &year, &extra) != 1 || year < 0) {
        return std::string();
    }
    // The number of characters decides, not the value: "24" becomes 2024, "99" becomes 1999 and
    // "101" becomes 2001, while four digits stay as written.
    if (year_word.size() <= 2) {
        year += year < 50 ? 2000 : 1900;
    } else if (year_word.size() == 3) {
        year += 1900;
    }
    // Seconds may be left out, in which case ss keeps its 0; a fourth converted item means
    // trailing text and is refused.
    const int fields = std::sscanf(words[w + 3].c_str(), "%d:%d:%d%c", &hh, &mm, &ss, &extra);
    if (fields != 2 && fields != 3) {
        return std::string();
    }
    if (hh > 23 || mm > 59 || ss > 60 || hh < 0 || mm < 0 || ss < 0) {
        return std::string();
    }
    int offset = 0;
    if (!zone_offset(words.size() > w + 4 ? words[w + 4] : std::string(), offset)) {
        return std::string();
    }
    // The offset is east of UTC and therefore subtracted: "Tue, 1 Jul 2003 10:52:37 +0200" gives
    // 2003-07-01T08:52:37.000Z. A leap second, 60, is folded into 59 so that it can't spill into
    // the next minute.
    const long long t =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
        hh * 3600LL + mm * 60LL + (ss == 60 ? 59 : ss) - offset * 60LL;
    return utc_timestamp(t);
}

} // namespace localserver
