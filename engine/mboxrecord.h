// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MBOXRECORD_H
#define MBOXRECORD_H

#include "storedmessages.h"

#include <cstddef>
#include <cstdint>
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

// appendRecord() for a text that arrives in pieces: begin() writes the separator line, add() the
// lines each piece completes, endBody() the last line with its end, and terminate() the empty
// terminator line. The bytes are those appendRecord() makes of the whole text, however the text
// is cut (a CRLF, a quoted "From " or a run of '>' may be split between pieces). Holds no text:
// what a line's end or its "From " decides is kept as counts.
class RecordWriter {
public:
    void begin(std::string& out, const std::string& from, const std::string& dateReceived);
    void add(std::string& out, const char* data, std::size_t size);
    void endBody(std::string& out);
    static void terminate(std::string& out) { out += '\n'; }

private:
    // Writes what the start of the line held back, unquoted.
    void release(std::string& out);

    bool lineStart = true;   // nothing of the line written yet
    std::size_t quotes = 0;  // '>' at the start of the line, held back
    std::size_t matched = 0; // bytes of "From " after them, held back
    std::size_t returns = 0; // '\r' held back: dropped before a line end, kept before anything else
};

// Reads the first `size` bytes of an open mailbox in mbox form and adds the content key of
// every message to `stored`. A "From " line starts a message at the start of the file or after
// an empty line. The last message's body counts as if the file ended in one empty line (as it
// does once appendPadding() is written), so it is found again whatever its end; each message
// also counts with one empty line more at its end. Lines of any length are read in bounded
// memory.
bool scanMailbox(int fd, std::int64_t size, StoredMessages& stored, std::int64_t& messages);

// What must be written after a mailbox's last bytes before the next "From " line: nothing for
// an empty file or one ending in an empty line, else the missing line ends. `last` holds up to
// the last two bytes of the file.
std::string appendPadding(const std::string& last);

} // namespace mboxrecord

} // namespace engine

#endif
