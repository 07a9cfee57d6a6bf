// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/header_values.hpp"

#include <algorithm>

namespace eas {

// Checks strings bound for HTTP headers and turns a Retry-After value into a pause. This check
// refuses CR, LF and NUL, which could end a header line or cut it short; bearer_token_syntax is
// stricter. retry_after_pause trims its value and sends one that starts with a digit to
// delta_seconds. Anything else is tried as one of three date forms, which date_reader reads into a
// civil_time; valid must accept that before days_since_epoch turns it into a time to compare with
// `now`.
bool safe_header_value(const std::string& value) {
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

// Both loops share one index: the first stops at the first character outside the token set, the
// second requires everything from there on to be '='. So "abc==" passes and "a=b" fails.
bool bearer_token_syntax(const std::string& token) {
    std::string::size_type i = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        const bool b64token_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                   c == '~' || c == '+' || c == '/';
        if (!b64token_char)
            break;
    }
    // Covers the empty token as well as one that starts with '=' or another character outside the
    // set.
    if (i == 0)
        return false;
    for (; i < token.size(); ++i)
        if (token[i] != '=')
            return false;
    return true;
}

} // namespace eas

namespace eas {
namespace {

// Negative, so it cannot be mistaken for a real pause, which is at least one millisecond.
const std::chrono::milliseconds no_pause{-1};

// The longest pause read from a value; anything longer is as good as "very long".
const long long longest_pause_s = 24 * 60 * 60;

// A cursor over a header value that reads the pieces of an HTTP-date.
class date_reader {
public:
    explicit date_reader(const std::string& text) : text_(text) {}

    bool at_end() const { return at_ == text_.size(); }

    // The cursor moves only on a full match, so after a failure the next alternative can be tried
    // from the same place. day_name, month and the day in read_asctime_date rely on this.
    bool literal(const char* expected) {
        std::size_t i = at_;
        for (const char* c = expected; *c; ++c, ++i)
            if (i >= text_.size() || text_[i] != *c)
                return false;
        at_ = i;
        return true;
    }

    // Exactly `count` digits.
    bool number(int count, int& value) {
        // Cannot wrap around: the cursor moves only over characters that were matched, so it never
        // passes the end.
        if (text_.size() - at_ < static_cast<std::size_t>(count))
            return false;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text_[at_ + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        at_ += static_cast<std::size_t>(count);
        value = v;
        return true;
    }

    // "Mon" ... "Sun", or with `long_form` "Monday" ... "Sunday".
    bool day_name(bool long_form) {
        static const char* const short_names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
        static const char* const long_names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
        for (const char* name : long_form ? long_names : short_names)
            if (literal(name))
                return true;
        return false;
    }

    // "Jan" ... "Dec" as 1 ... 12.
    bool month(int& value) {
        static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int i = 0; i < 12; ++i)
            if (literal(names[i])) {
                value = i + 1;
                return true;
            }
        return false;
    }

    // "hh:mm:ss".
    bool time_of_day(int& hour, int& minute, int& second) {
        return number(2, hour) && literal(":") && number(2, minute) && literal(":") &&
               number(2, second);
    }

private:
    // A reference, not a copy: the text must outlive the reader.
    const std::string& text_;
    std::size_t at_ = 0;
};

// Holds the fields as they were read, not yet checked; after read_rfc850_date the year is still 0
// to 99.
struct civil_time {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long days_since_epoch(int year, int month, int day) {
    // Years are counted from March, so that a leap day comes last and January and February belong
    // to the year before.
    const long long y = year - (month <= 2 ? 1 : 0);
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long year_of_era = y - era * 400;
    // Months from March on repeat in groups of five with 153 days together; the integer division
    // yields the days before each month, such as 0 for March and 306 for January.
    const long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. That date gives era 4,
    // year_of_era 369 and day_of_era 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// The year (proleptic Gregorian) of a count of days since 1970-01-01.
int year_of(long long days) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long day_of_era = days - era * 146097;
    // Takes out the leap days before dividing by 365. Day 0 has day_of_era 135080, and (135080 -
    // 92 + 3) / 365 is 369.
    const long long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long shifted_month = (5 * day_of_year + 2) / 153;
    // Shifted months 10 and 11 are January and February, which belong to the next calendar year:
    // day 0 gives 369 + 1600 + 1 = 1970.
    return static_cast<int>(year_of_era + era * 400 + (shifted_month >= 10 ? 1 : 0));
}

bool leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool valid(const civil_time& t) {
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table lookup, which a month of 0 would take out of bounds. The time
    // fields need no lower limit, since date_reader reads digits without a sign.
    if (t.month < 1 || t.month > 12 || t.day < 1)
        return false;
    const int days = month_days[t.month - 1] + (t.month == 2 && leap_year(t.year) ? 1 : 0);
    // A leap second (60) is allowed by the grammar; it counts as the next second.
    return t.day <= days && t.hour <= 23 && t.minute <= 59 && t.second <= 60;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool read_imf_fixdate(const std::string& text, civil_time& t) {
    date_reader r(text);
    return r.day_name(false) && r.literal(", ") && r.number(2, t.day) && r.literal(" ") &&
           r.month(t.month) && r.literal(" ") && r.number(4, t.year) && r.literal(" ") &&
           r.time_of_day(t.hour, t.minute, t.second) && r.literal(" GMT") && r.at_end();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the two-digit year is resolved by the caller.
bool read_rfc850_date(const std::string& text, civil_time& t) {
    date_reader r(text);
    return r.day_name(true) && r.literal(", ") && r.number(2, t.day) && r.literal("-") &&
           r.month(t.month) && r.literal("-") && r.number(2, t.year) && r.literal(" ") &&
           r.time_of_day(t.hour, t.minute, t.second) && r.literal(" GMT") && r.at_end();
}

// "Sun Nov  6 08:49:37 1994"
bool read_asctime_date(const std::string& text, civil_time& t) {
    date_reader r(text);
    if (!(r.day_name(false) && r.literal(" ") && r.month(t.month) && r.literal(" ")))
        return false;
    // A day below 10 is padded with a second space and has one digit; otherwise two digits follow.
    if (!(r.literal(" ") ? r.number(1, t.day) : r.number(2, t.day)))
        return false;
    return r.literal(" ") && r.time_of_day(t.hour, t.minute, t.second) && r.literal(" ") &&
           r.number(4, t.year) && r.at_end();
}

std::chrono::milliseconds delta_seconds(const std::string& text) {
    long long seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return no_pause;
        // Held at one above the limit in each step, so a digit string of any length cannot
        // overflow, while the loop still finds a later character that is not a digit.
        seconds = std::min(seconds * 10 + (c - '0'), longest_pause_s + 1);
    }
    if (seconds == 0)
        return no_pause;
    return std::chrono::seconds(std::min(seconds, longest_pause_s));
}

} // namespace

std::chrono::milliseconds retry_after_pause(const std::string& value,
                                            std::chrono::system_clock::time_point now) {
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return no_pause;
    const std::string text = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    // The date forms all start with a day name, so a leading digit settles the kind: "120" gives
    // two minutes, "12 Nov" no pause.
    if (text[0] >= '0' && text[0] <= '9')
        return delta_seconds(text);

    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    civil_time t;
    if (read_rfc850_date(text, t)) {
        // A two-digit year is at most 50 years ahead: one further ahead is the latest past year
        // that ends so.
        const int this_year = year_of(now_ms / 1000 / 86400 - (now_ms < 0 ? 1 : 0));
        // Puts the two digits into the current century first. In 2024, 94 becomes 2094, which is
        // past 2074 and so turns into 1994, while 30 stays 2030.
        t.year += this_year - this_year % 100;
        if (t.year > this_year + 50)
            t.year -= 100;
        else if (t.year <= this_year - 50)
            t.year += 100;
    } else if (!read_imf_fixdate(text, t) && !read_asctime_date(text, t)) {
        return no_pause;
    }
    // Checked only now because February 29 depends on the full year.
    if (!valid(t))
        return no_pause;
    const long long date_ms = (days_since_epoch(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                               t.minute * 60 + t.second) *
                              1000;
    if (date_ms <= now_ms)
        return no_pause;
    return std::chrono::milliseconds(std::min(date_ms - now_ms, longest_pause_s * 1000));
}

} // namespace eas
