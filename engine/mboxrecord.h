#ifndef MBOXRECORD_H
#define MBOXRECORD_H

#include <string>

namespace engine {

// The layout of one message in an mbox file: a "From " separator line that strict readers split
// on, the MIME text with LF line ends and mboxrd quoting, and an empty terminator line.
namespace mboxrecord {

// The sender token of the separator line: the bare address inside angle brackets, or the value
// itself when it is one token holding '@'; otherwise "MAILER-DAEMON". Never holds a blank, a
// control byte or a non-ASCII byte.
std::string separatorAddress(const std::string& from);

// The date of the separator line in the asctime layout with English names, such as
// "Sun Mar 04 05:06:07 2012", from a protocol date such as 2012-03-04T05:06:07.000Z (also
// accepted without the fraction, with or without the zone letter). The digits pass unchanged,
// no time zone is applied. A value that does not parse gives "Thu Jan 01 00:00:00 1970".
std::string separatorDate(const std::string& dateReceived);

// Appends the whole record (separator line, quoted body lines, terminator) to out.
void appendRecord(std::string& out, const std::string& from, const std::string& dateReceived,
                  const std::string& mimeText);

} // namespace mboxrecord

} // namespace engine

#endif
