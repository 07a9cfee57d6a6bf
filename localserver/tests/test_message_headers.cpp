// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "localserver/message_headers.hpp"

namespace {

// Checks how raw message text becomes the values a server reports: dates turned into UTC
// timestamps, and a summary of sender, recipients, subject, importance and read state. The tests
// are pure string-in, value-out calls with no server or files. Malformed or absent input is
// expected to give an empty string or a default, not an error.
TEST(MessageHeaders, DatesBecomeUtcTimestamps) {
    // The offset is subtracted to reach UTC: 23:30 at -0100 on 31 Dec 98 becomes 00:30 on 1
    // January 1999, crossing day and year. Two-digit years 12 and 98 mean 2012 and 1998, missing
    // seconds count as 00 and a missing zone as UTC.
    const std::pair<const char*, const char*> rows[] = {
        {"Sun, 4 Mar 2012 05:06:07 +0000", "2012-03-04T05:06:07.000Z"},
        {"Sun, 04 Mar 2012 06:06:07 +0100", "2012-03-04T05:06:07.000Z"},
        {"4 Mar 2012 05:06:07 GMT", "2012-03-04T05:06:07.000Z"},
        {"Sat, 3 Mar 2012 21:06:07 -0800", "2012-03-04T05:06:07.000Z"},
        {"Sat, 3 Mar 2012 21:06:07 PST (Pacific)", "2012-03-04T05:06:07.000Z"},
        {"Sun, 4 Mar 12 05:06 +0000", "2012-03-04T05:06:00.000Z"},
        {"Thu, 31 Dec 98 23:30:00 -0100", "1999-01-01T00:30:00.000Z"},
        {"Tue, 29 Feb 2000 12:00:00 +0530", "2000-02-29T06:30:00.000Z"},
        {"  Sun,\t4 Mar 2012 05:06:07 +0000  ", "2012-03-04T05:06:07.000Z"},
        {"Sun, 4 Mar 2012 05:06:07", "2012-03-04T05:06:07.000Z"},
        {"", ""},
        {"yesterday", ""},
        {"Sun, 4 Foo 2012 05:06:07 +0000", ""},
        {"Sun, 4 Mar 2012 25:06:07 +0000", ""},
        {"Sun, 4 Mar 2012 05:06:07 +01", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.second, localserver::rfc5322_date_to_utc(r.first)) << "'" << r.first << "'";
    }
}

// Unfolding removes just the line break, so the tab or blanks that began the continuation line
// stay in the value. Fields after the blank line belong to the body and must not replace the real
// ones.
TEST(MessageHeaders, SummaryUnfoldsFieldsAndKeepsEncodedWords) {
    const std::string mime = "Received: from somewhere\r\n"
                             "From: \"Anna Example\" <anna@example.org>\r\n"
                             "to: bob@example.org,\r\n"
                             "\tcarol@example.org\r\n"
                             "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
                             "  und mehr\r\n"
                             "Date: Sun, 4 Mar 2012 06:06:07 +0100\r\n"
                             "X-Priority: 5\r\n"
                             "Status: O\r\n"
                             "\r\n"
                             "From: not a header\r\n"
                             "Subject: not a header either\r\n";
    const localserver::message_summary s = localserver::summarize_message(mime);
    EXPECT_EQ("\"Anna Example\" <anna@example.org>", s.from);
    EXPECT_EQ("bob@example.org,\tcarol@example.org", s.to);
    EXPECT_EQ("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=  und mehr", s.subject);
    EXPECT_EQ("2012-03-04T05:06:07.000Z", s.date_received);
    // X-Priority 5 maps to low importance, and a Status without R means unread.
    EXPECT_EQ(0, s.importance);
    EXPECT_FALSE(s.read);
    // Field names match whatever their case: "TO" finds the line written "to:".
    EXPECT_EQ("bob@example.org,\tcarol@example.org", localserver::header_field(mime, "TO"));
    EXPECT_EQ("", localserver::header_field(mime, "Cc"));
}

TEST(MessageHeaders, SummaryDefaultsAndImportance) {
    struct row {
        std::string mime;
        int importance;
        bool read;
    };
    // With no fields to go by, importance is 1 and the message counts as read. Importance beats
    // X-Priority when both are present, as the fourth row shows.
    const row rows[] = {
        {"Subject: x\n\nbody\n", 1, true},
        {"Importance: High\r\n\r\n", 2, true},
        {"X-Priority: 1 (Highest)\r\nStatus: RO\r\n\r\n", 2, true},
        {"Importance: low\r\nX-Priority: 1\r\n\r\n", 0, true},
        {"", 1, true},
    };
    for (const auto& r : rows) {
        const auto s = localserver::summarize_message(r.mime);
        EXPECT_EQ(r.importance, s.importance) << r.mime;
        EXPECT_EQ(r.read, s.read) << r.mime;
        EXPECT_EQ("", s.date_received);
    }
}

} // namespace
