// SPDX-License-Identifier: GPL-3.0-or-later
#include "mboxrecord.h"

#include "durablefile.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace engine {

namespace mboxrecord {

namespace {

bool isTokenByte(unsigned char c) {
    // Printable ASCII without the blank: what a strict reader accepts inside the sender field.
    return c > 0x20 && c < 0x7f;
}

bool isToken(const std::string& text) {
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        if (!isTokenByte(c) || c == '<' || c == '>')
            return false;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool readNumber(const std::string& text, std::size_t pos, std::size_t digits, int& value) {
    value = 0;
    for (std::size_t i = pos; i < pos + digits; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

const char* const dayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

std::string separatorAddress(const std::string& from) {
    const std::size_t open = from.rfind('<');
    if (open != std::string::npos) {
        const std::size_t close = from.find('>', open + 1);
        if (close != std::string::npos) {
            const std::string address = trimmed(from.substr(open + 1, close - open - 1));
            return isToken(address) ? address : std::string("MAILER-DAEMON");
        }
        return "MAILER-DAEMON";
    }
    const std::string value = trimmed(from);
    if (isToken(value) && value.find('@') != std::string::npos)
        return value;
    return "MAILER-DAEMON";
}

std::string separatorDate(const std::string& dateReceived) {
    std::string text = dateReceived.substr(0, dateReceived.find('.'));
    if (!text.empty() && text.back() == 'Z')
        text.pop_back();

    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const bool shaped = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
                        text[13] == ':' && text[16] == ':' && readNumber(text, 0, 4, year) &&
                        readNumber(text, 5, 2, month) && readNumber(text, 8, 2, day) &&
                        readNumber(text, 11, 2, hour) && readNumber(text, 14, 2, minute) &&
                        readNumber(text, 17, 2, second);
    const QDate date(year, month, day);
    if (!shaped || !date.isValid() || !QTime::isValid(hour, minute, second))
        return "Thu Jan 01 00:00:00 1970";

    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s %s %02d %02d:%02d:%02d %04d",
                  dayNames[date.dayOfWeek() - 1], monthNames[month - 1], day, hour, minute, second,
                  year);
    return buffer;
}

void appendRecord(std::string& out, const std::string& from, const std::string& dateReceived,
                  const std::string& mimeText) {
    // Room for the record at once: the separator, the text, and a '>' for a few lines.
    out.reserve(out.size() + mimeText.size() + mimeText.size() / 64 + 128);
    out += "From ";
    out += separatorAddress(from);
    out += ' ';
    out += separatorDate(dateReceived);
    out += '\n';

    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = mimeText.find('\n', start);
        const std::size_t pieceEnd = lf == std::string::npos ? mimeText.size() : lf;
        std::size_t end = pieceEnd;
        while (end > start && (mimeText[end - 1] == '\r' || mimeText[end - 1] == '\n'))
            --end;

        // mboxrd: a line that is "From " behind any number of '>' gets one more '>'.
        std::size_t quoted = start;
        while (quoted < end && mimeText[quoted] == '>')
            ++quoted;
        if (end - quoted >= 5 && mimeText.compare(quoted, 5, "From ") == 0)
            out += '>';
        out.append(mimeText, start, end - start);
        out += '\n';

        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    out += '\n';
}

void RecordWriter::begin(std::string& out, const std::string& from,
                         const std::string& dateReceived) {
    out += "From ";
    out += separatorAddress(from);
    out += ' ';
    out += separatorDate(dateReceived);
    out += '\n';
    lineStart = true;
    quotes = 0;
    matched = 0;
    returns = 0;
}

void RecordWriter::release(std::string& out) {
    out.append(quotes, '>');
    out.append("From ", matched);
    quotes = 0;
    matched = 0;
    lineStart = false;
}

void RecordWriter::add(std::string& out, const char* data, std::size_t size) {
    static const char from[] = "From ";
    const char* p = data;
    const char* const stop = data + size;
    while (p < stop) {
        if (lineStart) {
            // mboxrd: a line that is "From " behind any number of '>' gets one more '>'.
            const char c = *p;
            if (matched == 0 && c == '>') {
                ++quotes;
                ++p;
                continue;
            }
            if (c == from[matched]) {
                ++p;
                if (++matched == 5) {
                    out += '>';
                    release(out);
                }
                continue;
            }
            release(out);
        }
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', std::size_t(stop - p)));
        const char* end = lf ? lf : stop;
        // A line's last '\r's are dropped, and known to be its last only at its '\n'.
        const char* kept = end;
        while (kept > p && kept[-1] == '\r')
            --kept;
        if (kept > p) {
            out.append(returns, '\r');
            returns = 0;
            out.append(p, std::size_t(kept - p));
        }
        returns += std::size_t(end - kept);
        if (!lf)
            break;
        returns = 0;
        out += '\n';
        lineStart = true;
        p = lf + 1;
    }
}

void RecordWriter::endBody(std::string& out) {
    if (lineStart)
        release(out);
    returns = 0;
    out += '\n';
    lineStart = true;
}

bool scanMailbox(int fd, std::int64_t size, StoredMessages& stored, std::int64_t& messages) {
    messages = 0;
    // Enough of a line to tell a separator, an empty line and a header field.
    const std::size_t lineCap = 64 * 1024;
    const std::size_t headerCap = 256 * 1024;
    durable::LineReader reader(fd, 0, size);
    std::string line;
    std::int64_t length = 0;
    std::int64_t offset = 0;
    std::int64_t bodyStart = -1;
    std::string headers;
    bool inHeaders = false;
    bool previousEmpty = true;
    bool lastEndsLine = true;
    bool readFailed = false;
    auto finish = [&](std::int64_t end, bool last) {
        if (bodyStart < 0)
            return;
        std::int64_t bodySize = end - bodyStart;
        // Before a separator the body ends in the terminator's empty line; the last message
        // counts as if it ended so too.
        if (bodySize > 0) {
            if (previousEmpty)
                bodySize -= 1;
            else if (last && !lastEndsLine)
                bodySize += 1;
        }
        // Writers differ in the empty lines they keep at a message's end (a text that ends in
        // a line end gets one more in our records): one empty line more is the same message.
        const std::string id = messageIdOf(headers);
        std::uint64_t hash = bodyHashStart;
        if (id.empty() && bodySize >= 0) {
            // Without a Message-ID the body's bytes tell the message; a body counted with a line
            // end the file lacks gets it here too.
            const std::int64_t inFile = std::min(bodySize, end - bodyStart);
            if (!durable::readRange(fd, bodyStart, bodyStart + inFile,
                                    [&hash](const char* data, std::size_t length) {
                                        hash = bodyHash(data, length, hash);
                                    })) {
                readFailed = true;
                return;
            }
            for (std::int64_t i = inFile; i < bodySize; ++i)
                hash = bodyHash("\n", 1, hash);
        }
        stored.add(std::string(), contentKey(id, bodySize, hash));
        stored.add(std::string(), contentKey(id, bodySize + 1, bodyHash("\n", 1, hash)));
        ++messages;
    };
    while (reader.next(line, lineCap, length)) {
        if (previousEmpty && line.compare(0, 5, "From ") == 0) {
            finish(offset, false);
            bodyStart = offset + length;
            headers.clear();
            inHeaders = true;
            previousEmpty = false;
        } else {
            if (inHeaders) {
                if (line == "\n")
                    inHeaders = false;
                else if (headers.size() < headerCap)
                    headers += line;
            }
            previousEmpty = line == "\n";
        }
        lastEndsLine = reader.lineEnded();
        offset += length;
    }
    finish(offset, true);
    return !reader.failed() && !readFailed;
}

std::string appendPadding(const std::string& last) {
    if (last.empty())
        return std::string();
    if (last.back() != '\n')
        return "\n\n";
    if (last.size() >= 2 && last[last.size() - 2] == '\n')
        return std::string();
    return "\n";
}

} // namespace mboxrecord

} // namespace engine
