// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_MESSAGE_HEADERS_HPP
#define LOCALSERVER_MESSAGE_HEADERS_HPP

#include <string>

namespace localserver {

/// What a Sync Add tells about a message, taken from its header section.
struct message_summary {
    std::string from;    ///< From field, unfolded, display name and address as written
    std::string to;      ///< To field, unfolded
    std::string subject; ///< Subject field, unfolded; encoded-words are kept as they are
    std::string
        date_received;  ///< Date field in UTC as 2012-03-04T05:06:07.000Z, empty if unreadable
    int importance = 1; ///< 0 low, 1 normal, 2 high (Importance or X-Priority field)
    bool read = true;   ///< false when a Status field lacks the R flag
};

/// Reads the header section of an RFC 5322 message (CRLF or LF line ends).
message_summary summarize_message(const std::string& mime_text);

/// The unfolded value of the first header field of that name (case-insensitive), without the
/// blanks around it; empty when absent.
std::string header_field(const std::string& mime_text, const std::string& name);

/// An RFC 5322 date-time ("Sun, 4 Mar 2012 06:06:07 +0100", obsolete zones and two-digit years
/// accepted) as UTC in the form 2012-03-04T05:06:07.000Z; empty when unreadable.
std::string rfc5322_date_to_utc(const std::string& date);

/// Seconds since 1970 as 2012-03-04T05:06:07.000Z.
std::string utc_timestamp(long long seconds_since_epoch);

} // namespace localserver

#endif
