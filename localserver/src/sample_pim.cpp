// SPDX-License-Identifier: GPL-3.0-or-later
// The sample account's contacts, calendar items and tasks.

#include "localserver/sample_pim.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace localserver {

namespace {

// ---- A JPEG picture: 8 x 8 blocks of one colour each, so that every block is its DC
// coefficient alone (baseline, three components without subsampling).

class bit_writer {
public:
    // Appends the low count bits of bits, highest first. An unfinished byte stays in byte_ between
    // calls, so codes of different lengths join without gaps. A count of 0 writes nothing.
    void put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<std::uint8_t>((byte_ << 1) | ((bits >> i) & 1));
            if (++filled_ == 8) {
                flush_byte();
            }
        }
    }
    // Pads the last byte with one bits, as the format asks.
    std::string finish() {
        // The eighth bit makes flush_byte() set filled_ to 0, which ends the loop. Data that
        // already ends on a byte boundary gets no padding.
        while (filled_ != 0) {
            put(1, 1);
        }
        return out_;
    }

private:
    void flush_byte() {
        out_ += static_cast<char>(byte_);
        // In JPEG data 0xFF introduces a marker, so without the zero byte a decoder would take the
        // next data byte for one. Padding passes through here as well, so a last byte padded to
        // 0xFF is covered.
        if (byte_ == 0xFF) {
            out_ += '\0'; // a 0xFF in the coded data is followed by a zero byte
        }
        byte_ = 0;
        filled_ = 0;
    }

    std::string out_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

// A length of 0 means that the table has no code for the symbol. bit_writer::put() would write
// nothing for it, without an error.
struct huffman_code {
    std::uint32_t code = 0;
    int length = 0;
};

// The canonical codes of a table given as code counts per length (1 to 16) and its symbols.
std::vector<huffman_code> canonical_codes(const std::uint8_t (&counts)[16],
                                          const std::vector<std::uint8_t>& symbols) {
    // Indexed by symbol, not by position in the table, so that the encoder can look up a size
    // directly.
    std::vector<huffman_code> codes(256);
    std::uint32_t code = 0;
    std::size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[length - 1]; ++i) {
            // Codes of one length are consecutive numbers, and the shift below appends a zero when
            // the length grows. With the DC table, symbol 0 gets 00, symbols 1 to 5 get 010 to
            // 110, and symbol 6 gets 1110. at() throws if the counts promise more symbols than
            // there are.
            codes[symbols.at(k++)] = huffman_code{code++, length};
        }
        code <<= 1;
    }
    return codes;
}

// High byte first, as JPEG stores its numbers. The time zone code below needs the opposite order
// and has put_le16() for it.
void put_u16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// Channels are meant to lie in 0 to 255. They are ints so that the conversion and the differences
// need no casts.
struct rgb {
    int r, g, b;
};

// Each colour fills 8 x 8 pixels, so 4 x 4 blocks make a picture of 32 x 32. blocks must hold at
// least one row, and all rows must be as long as the first: the frame header takes its width from
// that row, and the scan has to contain exactly that many blocks.
std::string jpeg_of_blocks(const std::vector<std::vector<rgb>>& blocks) {
    const int rows = static_cast<int>(blocks.size());
    const int columns = static_cast<int>(blocks.front().size());
    // The DC table of the luminance example in the JPEG standard; an AC table that holds the
    // end-of-block code alone (and one unused symbol, so that no code is all ones).
    static const std::uint8_t dc_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    static const std::vector<std::uint8_t> dc_symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    static const std::uint8_t ac_counts[16] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    static const std::vector<std::uint8_t> ac_symbols = {0x00, 0x01};
    const std::vector<huffman_code> dc = canonical_codes(dc_counts, dc_symbols);
    // Both symbols have length 2, so the end of a block, symbol 0, is coded as the bits 00.
    const std::vector<huffman_code> ac = canonical_codes(ac_counts, ac_symbols);

    std::string out("\xFF\xD8", 2); // start of image
    // JFIF header: version 1.1, no units, 1:1 aspect, no thumbnail.
    out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
    // One quantisation table: every coefficient divided by 8, so that a block's DC value is its
    // level minus 128.
    out += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x08');
    // Frame: 8 bits, height, width, three components sampled 1x1 with table 0.
    out += std::string("\xFF\xC0\x00\x11\x08", 5);
    put_u16(out, static_cast<unsigned>(rows * 8));
    put_u16(out, static_cast<unsigned>(columns * 8));
    // Completes the frame segment, whose stated length of 17 covers the sizes and these ten bytes:
    // the component count, then id, sampling and table for each of the three. The explicit length
    // is needed because a string built from the bare literal would stop at the first zero byte.
    out += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
    // The high half of id chooses DC (0) or AC (1) and the low half is the table number, hence
    // 0x00 and 0x10 below.
    auto table = [&out](std::uint8_t id, const std::uint8_t(&counts)[16],
                        const std::vector<std::uint8_t>& symbols) {
        out += "\xFF\xC4";
        // The length counts its own two bytes, the id, the 16 counts and the symbols: 31 for the
        // DC table and 21 for the AC table.
        put_u16(out, static_cast<unsigned>(2 + 1 + 16 + symbols.size()));
        out += static_cast<char>(id);
        out.append(reinterpret_cast<const char*>(counts), 16);
        out.append(symbols.begin(), symbols.end());
    };
    table(0x00, dc_counts, dc_symbols);
    table(0x10, ac_counts, ac_symbols);
    // Scan: the three components with tables 0, all coefficients.
    out += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 14);

    bit_writer bits;
    // JPEG codes each DC value as the difference from the previous block of the same component.
    // Each component therefore needs its own predecessor, which starts at 0.
    int previous[3] = {0, 0, 0};
    for (const auto& row : blocks) {
        for (const rgb& c : row) {
            // For the first block of the sample photo, colour (32, 128, 128), y is 99.296, so the
            // value is 99 - 128 = -29. The difference -29 needs 5 bits: the code for size 5 is
            // 110, the extra bits are 00010 and the end of block is 00.
            const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
            const double cb = 128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
            const double cr = 128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
            const double levels[3] = {y, cb, cr};
            for (int k = 0; k < 3; ++k) {
                // Adding 0.5 and truncating rounds correctly for positive numbers alone, so the
                // 128 is taken off after the cast.
                const int value = static_cast<int>(levels[k] + 0.5) - 128;
                const int diff = value - previous[k];
                previous[k] = value;
                int magnitude = diff < 0 ? -diff : diff;
                int size = 0;
                // Counts the bits of the magnitude: 5 is 101 in binary and gives 3. With channels
                // up to 255 a difference fits in 8 bits, well inside the table's sizes 0 to 11.
                while (magnitude != 0) {
                    ++size;
                    magnitude >>= 1;
                }
                bits.put(dc[static_cast<std::size_t>(size)].code,
                         dc[static_cast<std::size_t>(size)].length);
                if (size > 0) {
                    // A negative difference is stored offset by 2^size - 1, which makes its top
                    // bit 0. For size 3, 5 is written as 101 and -5 as -5 + 8 - 1 = 2, or 010, so
                    // the decoder reads the sign from the first bit.
                    const int extra = diff >= 0 ? diff : diff + (1 << size) - 1;
                    bits.put(static_cast<std::uint32_t>(extra), size);
                }
                bits.put(ac[0].code, ac[0].length); // end of block
            }
        }
    }
    out += bits.finish();
    out += "\xFF\xD9"; // end of image
    return out;
}

// ---- Time zones.

struct transition {
    // day_of_week 0 is Sunday and hour is local time, so {11, 0, 1, 2} is the first Sunday of
    // November at 02:00. Month 0 means that there is no change.
    int month, day_of_week, week, hour; // week 5: the last one of the month
};

void put_le16(std::string& out, int value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put_le32(std::string& out, std::int32_t value) {
    // The conversion to unsigned makes the shifts well defined and keeps the two's complement
    // pattern: -60 comes out as C4 FF FF FF.
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((u >> (8 * i)) & 0xFF);
    }
}

// A name in 32 UTF-16 code units, zero-padded (the names here are ASCII).
void put_name(std::string& out, const std::string& name) {
    // The loop runs to 32 whatever the length, because the fields after the name sit at fixed
    // offsets. A longer name would be cut, and one of exactly 32 characters would have no
    // terminating zero.
    for (std::size_t i = 0; i < 32; ++i) {
        put_le16(out, i < name.size() ? name[i] : 0);
    }
}

// A SYSTEMTIME naming a yearly transition: year 0, month, day of the week, week of the month.
void put_transition(std::string& out, const transition& t) {
    const int fields[8] = {0, t.month, t.day_of_week, t.week, t.hour, 0, 0, 0};
    for (int f : fields) {
        put_le16(out, f);
    }
}

// Builds the Windows time zone structure, 172 bytes: three 4-byte biases, two names of 64 bytes
// and two transitions of 16. A bias is UTC minus local time in minutes and the daylight bias is
// added to it, so Pacific time has 480 in winter and 480 - 60 = 420 in summer. The order of the
// calls is the layout.
std::string time_zone(std::int32_t bias, const std::string& standard_name,
                      const transition& standard, const std::string& daylight_name,
                      const transition& daylight, std::int32_t daylight_bias = -60) {
    std::string out;
    put_le32(out, bias);
    put_name(out, standard_name);
    put_transition(out, standard);
    put_le32(out, 0);
    put_name(out, daylight_name);
    put_transition(out, daylight);
    put_le32(out, daylight_bias);
    return out;
}

// Unlike the function of the same name in sample_mail.cpp, this one puts out no line breaks, since
// its result becomes the text of a single XML element. The 172 bytes of a time zone become 232
// characters.
std::string base64(const std::string& data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const unsigned b0 = static_cast<unsigned char>(data[i]);
        const unsigned b1 = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
        const unsigned b2 = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
        out += table[b0 >> 2];
        out += table[((b0 & 3) << 4) | (b1 >> 4)];
        out += i + 1 < data.size() ? table[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out += i + 2 < data.size() ? table[b2 & 63] : '=';
    }
    return out;
}

// ---- Item files.

class item_xml {
public:
    // The root element is opened here and closed by text(), which works on a copy. text() can
    // therefore be called at any point without disturbing the builder.
    item_xml() { out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApplicationData>\n"; }

    // Nothing checks the nesting: depth_ steers the indentation alone, so callers must close
    // elements with the right names in the right order. Returning the builder allows the chained
    // calls below.
    item_xml& open(const std::string& name) {
        indent();
        out_ += "<" + name + ">\n";
        ++depth_;
        return *this;
    }
    item_xml& close(const std::string& name) {
        // The depth drops before indent() runs, so the closing tag lines up with its opening tag.
        --depth_;
        indent();
        out_ += "</" + name + ">\n";
        return *this;
    }
    // The text is escaped but the name is not, so names have to be valid XML names already.
    item_xml& leaf(const std::string& name, const std::string& text) {
        indent();
        out_ += "<" + name + ">" + escaped(text) + "</" + name + ">\n";
        return *this;
    }
    // A plain text body as AirSyncBase carries it.
    item_xml& body(const std::string& text) {
        open("Body").leaf("Type", "1").leaf("Data", text).close("Body");
        return *this;
    }
    item_xml& categories(const std::vector<std::string>& names) {
        open("Categories");
        for (const auto& n : names) {
            leaf("Category", n);
        }
        return close("Categories");
    }

    std::string text() const { return out_ + "</ApplicationData>\n"; }

private:
    // One level more than depth_, because everything lies inside the root element.
    void indent() { out_ += std::string(static_cast<std::size_t>(2 * (depth_ + 1)), ' '); }

    // Markup characters as references, and a carriage return too, which an XML reader would
    // otherwise take away.
    static std::string escaped(const std::string& text) {
        // An XML reader turns CRLF into LF, so "a\r\nb" is written as "a", "&#13;", a plain LF and
        // "b", and reads back unchanged. Quotes can stay as they are because the result is used as
        // element text and not in attributes.
        std::string out;
        for (char c : text) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
            }
        }
        return out;
    }

    std::string out_;
    int depth_ = 0;
};

// The broad case among the contacts: it has a picture, children, categories and three kinds of
// address. Its notes and the business street contain CRLF, and the notes and department contain
// markup characters, so a reader that mishandles escaped() output shows it here.
std::string full_contact() {
    item_xml x;
    x.leaf("Anniversary", "2012-06-16T00:00:00.000Z")
        .leaf("AssistantName", "Bruno Moreau")
        .leaf("AssistantPhoneNumber", "+46 8 555 010 12")
        .leaf("Birthday", "1984-03-21T00:00:00.000Z")
        .body("Met at the Lisbon conference 2019.\r\nPrefers calls in the morning; "
              "vegetarian.\r\n\"Quotes\" & <angle brackets> stay as they are.")
        .leaf("Business2PhoneNumber", "+46 8 555 010 02")
        .leaf("BusinessAddressCity", "Stockholm")
        .leaf("BusinessAddressCountry", "Sweden")
        .leaf("BusinessAddressPostalCode", "111 52")
        .leaf("BusinessAddressState", "Stockholms l\xC3\xA4n")
        .leaf("BusinessAddressStreet", "Kungsgatan 12\r\nV\xC3\xA5ning 4")
        .leaf("BusinessFaxNumber", "+46 8 555 010 99")
        .leaf("BusinessPhoneNumber", "+46 8 555 010 00")
        .leaf("CarPhoneNumber", "+46 70 555 01 77")
        .categories({"Business", "Lisbon 2019"})
        .open("Children")
        .leaf("Child", "Elif")
        .leaf("Child", "Jonas")
        .close("Children")
        .leaf("CompanyName", "Nordljus Konsult AB")
        .leaf("Department", "Research & Development")
        .leaf("Email1Address", "\"Greta Lindqvist\" <greta.lindqvist@example.org>")
        .leaf("Email2Address", "greta@lindqvist.example.net")
        .leaf("Email3Address", "g.lindqvist@example.com")
        .leaf("FileAs", "Lindqvist, Greta")
        .leaf("FirstName", "Greta")
        .leaf("Home2PhoneNumber", "+46 8 555 020 02")
        .leaf("HomeAddressCity", "Uppsala")
        .leaf("HomeAddressCountry", "Sweden")
        .leaf("HomeAddressPostalCode", "753 10")
        .leaf("HomeAddressState", "Uppsala l\xC3\xA4n")
        .leaf("HomeAddressStreet", "\xC3\x85sgr\xC3\xA4nd 3")
        .leaf("HomeFaxNumber", "+46 8 555 020 99")
        .leaf("HomePhoneNumber", "+46 8 555 020 00")
        .leaf("JobTitle", "Head of Research")
        .leaf("LastName", "Lindqvist")
        .leaf("MiddleName", "Maria")
        .leaf("MobilePhoneNumber", "+46 70 555 01 23")
        .leaf("OfficeLocation", "Building C, room 4.12")
        .leaf("OtherAddressCity", "Visby")
        .leaf("OtherAddressCountry", "Sweden")
        .leaf("OtherAddressPostalCode", "621 55")
        .leaf("OtherAddressState", "Gotlands l\xC3\xA4n")
        .leaf("OtherAddressStreet", "Strandgatan 7")
        .leaf("PagerNumber", "+46 74 555 01 00")
        .leaf("RadioPhoneNumber", "+46 8 555 030 00")
        .leaf("Spouse", "Farid Lindqvist")
        .leaf("Suffix", "PhD")
        .leaf("Title", "Dr.")
        .leaf("WebPage", "https://nordljus.example.org/~greta")
        .leaf("YomiCompanyName", "Nordljus")
        .leaf("YomiFirstName", "Greta")
        .leaf("YomiLastName", "Lindqvist")
        .leaf("Picture", base64(sample_photo_jpeg()))
        .leaf("CustomerId", "CUST-0042")
        .leaf("GovernmentId", "19840321-1234")
        .leaf("IMAddress", "greta.lindqvist@chat.example.org")
        .leaf("IMAddress2", "sip:greta@voice.example.org")
        .leaf("IMAddress3", "xmpp:greta@jabber.example.org")
        .leaf("ManagerName", "Kofi Okafor")
        .leaf("CompanyMainPhone", "+46 8 555 000 00")
        .leaf("AccountName", "glindqvist")
        .leaf("NickName", "Gret")
        .leaf("MMS", "+46 70 555 01 23")
        .leaf("NativeBodyType", "1");
    return x.text();
}

// The birthday is midnight in Japan, nine hours ahead of UTC: 13 July 15:00Z is 14 July there. A
// reader that takes the UTC date is off by one day.
std::string japanese_contact() {
    item_xml x;
    // 佐藤 裕, さとう ゆたか
    x.leaf("FileAs", "\xE4\xBD\x90\xE8\x97\xA4 \xE8\xA3\x95")
        .leaf("FirstName", "\xE8\xA3\x95")
        .leaf("LastName", "\xE4\xBD\x90\xE8\x97\xA4")
        .leaf("YomiFirstName", "\xE3\x82\x86\xE3\x81\x9F\xE3\x81\x8B")
        .leaf("YomiLastName", "\xE3\x81\x95\xE3\x81\xA8\xE3\x81\x86")
        .leaf("Email1Address", "yutaka.sato@example.jp")
        .leaf("MobilePhoneNumber", "+81 90 5555 0101")
        .leaf("Birthday", "1990-07-13T15:00:00.000Z");
    return x.text();
}

// A contact without first or last name, so a reader has to fall back on FileAs or CompanyName.
std::string company_contact() {
    item_xml x;
    x.leaf("FileAs", "Rossi Plumbing")
        .leaf("CompanyName", "Rossi Plumbing")
        .leaf("BusinessPhoneNumber", "+39 06 5555 0199")
        .leaf("BusinessAddressStreet", "Via Appia Nuova 120")
        .leaf("BusinessAddressCity", "Roma")
        .leaf("BusinessAddressPostalCode", "00183")
        .leaf("BusinessAddressCountry", "Italy")
        .leaf("WebPage", "https://rossi-plumbing.example.it")
        .categories({"Home"});
    return x.text();
}

// Has no email address, phone number or company, and its address lacks a postal code, so a reader
// must cope with missing fields.
std::string short_contact() {
    item_xml x;
    x.leaf("FileAs", "Varga, Ines")
        .leaf("FirstName", "Ines")
        .leaf("LastName", "Varga")
        .leaf("HomeAddressStreet", "Dob utca 5")
        .leaf("HomeAddressCity", "Budapest")
        .leaf("HomeAddressCountry", "Hungary");
    return x.text();
}

// The keys of sample_time_zone(), which compares them by content. A new key needs a branch there,
// or the call throws.
const char pacific[] = "pacific";
const char western_europe[] = "western-europe";
const char eastern[] = "eastern";
const char tokyo[] = "tokyo";
const char india[] = "india";

// Must be called while an Attendees element is open. It writes into the caller's builder and
// returns it.
item_xml& attendee(item_xml& x, const std::string& email, const std::string& name, int status,
                   int type) {
    return x.open("Attendee")
        .leaf("Email", email)
        .leaf("Name", name)
        .leaf("AttendeeStatus", std::to_string(status))
        .leaf("AttendeeType", std::to_string(type))
        .close("Attendee");
}

// Every Thursday at 09:00 Pacific time: DayOfWeek is a bit mask from Sunday = 1, so Thursday is
// 16. The start is 17:00Z in January, but the cancelled occurrence on 12 March and the end of the
// series are at 16:00Z, since daylight time begins on 8 March. ExceptionStartTime has to name the
// original start of an occurrence in UTC, so that hour matters when dates are changed.
std::string weekly_meeting() {
    item_xml x;
    x.leaf("TimeZone", base64(sample_time_zone(pacific)))
        .leaf("DtStamp", "20251215T181500Z")
        .leaf("StartTime", "20260108T170000Z")
        .leaf("EndTime", "20260108T180000Z")
        .leaf("Subject", "Design review")
        .leaf("UID", "040000008200E00074C5B7101A82E0080000000010D3A4F7C06DDC01000000000000000010"
                     "000000A1B2C3D4E5F60718293A4B5C6D7E8F90")
        .leaf("OrganizerName", "Hiro Sato")
        .leaf("OrganizerEmail", "hiro.sato@example.org")
        .open("Attendees");
    attendee(x, "demo@quillmere.test", "Quillmere Demo", 3, 1);
    attendee(x, "lena.quinn@example.org", "Lena Quinn", 3, 1);
    attendee(x, "chiara.novak@example.org", "Chiara Novak", 4, 2);
    attendee(x, "room-4.12@example.org", "Room 4.12", 3, 3);
    x.close("Attendees")
        .leaf("Location", "Room 4.12 / video call")
        .body("Weekly review of the design documents.\r\nAgenda in the shared folder.")
        .open("Recurrence")
        .leaf("Type", "1")
        .leaf("Interval", "1")
        .leaf("DayOfWeek", "16")
        .leaf("Until", "20260402T160000Z")
        .close("Recurrence")
        .open("Exceptions")
        .open("Exception")
        .leaf("ExceptionStartTime", "20260122T170000Z")
        .leaf("StartTime", "20260123T180000Z")
        .leaf("EndTime", "20260123T190000Z")
        .leaf("Subject", "Design review (moved to Friday)")
        .leaf("Location", "Room 2.01")
        .leaf("DtStamp", "20260119T090000Z")
        .close("Exception")
        .open("Exception")
        .leaf("ExceptionStartTime", "20260312T160000Z")
        .leaf("Deleted", "1")
        .leaf("DtStamp", "20260302T120000Z")
        .close("Exception")
        .close("Exceptions")
        .leaf("Sensitivity", "0")
        .leaf("BusyStatus", "2")
        .leaf("AllDayEvent", "0")
        .leaf("Reminder", "10")
        .leaf("MeetingStatus", "3")
        .leaf("ResponseRequested", "1")
        .leaf("ResponseType", "3")
        .leaf("AppointmentReplyTime", "20251216T080000Z")
        .leaf("NativeBodyType", "1");
    return x.text();
}

// The times are local midnights in a zone one hour ahead of UTC: 18 February 23:00Z is the start
// of the 19th, and the end is the start of the 21st. The event thus covers the 19th and 20th, with
// the end excluded.
std::string all_day_event() {
    item_xml x;
    x.leaf("TimeZone", base64(sample_time_zone(western_europe)))
        .leaf("DtStamp", "20260105T100000Z")
        .leaf("StartTime", "20260218T230000Z")
        .leaf("EndTime", "20260220T230000Z")
        .leaf("Subject", "Team offsite in Berlin")
        .leaf("UID", "quillmere-sample-offsite-2026@example.org")
        .leaf("Location", "Spreeufer 5, Berlin")
        .body("Two days away from the desk. Bring walking shoes.")
        .categories({"Team"})
        .leaf("Sensitivity", "0")
        .leaf("BusyStatus", "3")
        .leaf("AllDayEvent", "1")
        .leaf("MeetingStatus", "0")
        .leaf("NativeBodyType", "1");
    return x.text();
}

// Runs from 08:30 to 09:15 local time, one hour ahead of the UTC values. The street literal is
// split after \x9F because the next letter, "e", is a hex digit and would be read as part of the
// escape.
std::string appointment() {
    item_xml x;
    x.leaf("TimeZone", base64(sample_time_zone(western_europe)))
        .leaf("DtStamp", "20260110T080000Z")
        .leaf("StartTime", "20260127T073000Z")
        .leaf("EndTime", "20260127T081500Z")
        .leaf("Subject", "Dentist")
        .leaf("UID", "quillmere-sample-dentist-2026@example.org")
        .leaf("Location", "Praxis Dr. M\xC3\xBCller, Hauptstra\xC3\x9F"
                          "e 3")
        .leaf("Sensitivity", "2")
        .leaf("BusyStatus", "2")
        .leaf("AllDayEvent", "0")
        .leaf("Reminder", "60")
        .leaf("MeetingStatus", "0");
    return x.text();
}

// In UTC the start is still 31 December, 23:00, while the recurrence names day 1 of month 1. The
// two agree only in the event's own zone, so TimeZone has to be evaluated.
std::string new_year() {
    item_xml x;
    x.leaf("TimeZone", base64(sample_time_zone(western_europe)))
        .leaf("DtStamp", "20251201T120000Z")
        .leaf("StartTime", "20251231T230000Z")
        .leaf("EndTime", "20260101T230000Z")
        .leaf("Subject", "New Year's Day")
        .leaf("UID", "quillmere-sample-new-year@example.org")
        .open("Recurrence")
        .leaf("Type", "5")
        .leaf("Interval", "1")
        .leaf("DayOfMonth", "1")
        .leaf("MonthOfYear", "1")
        .close("Recurrence")
        .leaf("Sensitivity", "0")
        .leaf("BusyStatus", "0")
        .leaf("AllDayEvent", "1")
        .leaf("MeetingStatus", "0");
    return x.text();
}

// DueDate and StartDate hold the local date written as if it were UTC, and the Utc fields hold the
// real instant one hour earlier. DayOfWeek 2 is the bit for Monday, which is the weekday of 5
// January 2026.
std::string recurring_task() {
    item_xml x;
    x.body("Kitchen and balcony; the orchid only every other week.")
        .categories({"Home"})
        .leaf("Complete", "0")
        .leaf("DueDate", "2026-01-05T00:00:00.000Z")
        .leaf("UtcDueDate", "2026-01-04T23:00:00.000Z")
        .leaf("Importance", "1")
        .open("Recurrence")
        .leaf("Type", "1")
        .leaf("Start", "2026-01-05T00:00:00.000Z")
        .leaf("Interval", "1")
        .leaf("DayOfWeek", "2")
        .leaf("Regenerate", "0")
        .leaf("DeadOccur", "0")
        .close("Recurrence")
        .leaf("ReminderSet", "1")
        .leaf("ReminderTime", "2026-01-05T07:00:00.000Z")
        .leaf("Sensitivity", "0")
        .leaf("StartDate", "2026-01-05T00:00:00.000Z")
        .leaf("UtcStartDate", "2026-01-04T23:00:00.000Z")
        .leaf("Subject", "Water the plants");
    return x.text();
}

// The real due instant is 22:00Z and not 23:00Z, because summer time in western Europe starts on
// 29 March 2026, two days before the due date.
std::string plain_task() {
    item_xml x;
    x.body("Photos at the shop on the corner; the old passport goes along.")
        .leaf("Complete", "0")
        .leaf("DueDate", "2026-03-31T00:00:00.000Z")
        .leaf("UtcDueDate", "2026-03-30T22:00:00.000Z")
        .leaf("Importance", "2")
        .leaf("ReminderSet", "0")
        .leaf("Sensitivity", "0")
        .leaf("Subject", "Renew passport");
    return x.text();
}

// The one fixed task with a completion date, which lies three days before it is due. It has no
// body and no recurrence.
std::string completed_task() {
    item_xml x;
    x.leaf("Complete", "1")
        .leaf("DateCompleted", "2026-01-12T16:20:00.000Z")
        .leaf("DueDate", "2026-01-15T00:00:00.000Z")
        .leaf("UtcDueDate", "2026-01-14T23:00:00.000Z")
        .leaf("Importance", "1")
        .leaf("ReminderSet", "0")
        .leaf("Subject", "Send the signed lease back");
    return x.text();
}

// ---- Generated items for benchmarks: many, varied, each made from its number alone.

// A small deterministic stream of numbers for item n (splitmix64).
class item_random {
public:
    // The product is taken before the exclusive or. kind is 1 for contacts, 2 for events and 3 for
    // tasks, so that the items of the same number do not start from the same state.
    explicit item_random(std::uint64_t n, std::uint64_t kind)
        : state_(n * 0x9E3779B97F4A7C15ULL ^ kind) {}
    std::uint64_t next() {
        // The state advances by a fixed step with 64-bit wraparound, and the mixing works on a
        // copy, so it does not feed back into the state.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A number in [0, bound).
    int below(int bound) { return static_cast<int>(next() % static_cast<std::uint64_t>(bound)); }
    template <std::size_t N> const char* pick(const char* const (&list)[N]) {
        return list[below(static_cast<int>(N))];
    }

private:
    std::uint64_t state_;
};

// Several names are not plain ASCII, so the generated items exercise UTF-8. mail_name() drops
// those letters when it forms addresses. The number of entries enters every pick, so a longer list
// changes the generated items.
const char* const first_names[] = {
    "Anna",    "Ben",    "Chiara",       "Dmitri",
    "Elif",    "Farid",  "Greta",        "Hiro",
    "Ines",    "Jonas",  "Kofi",         "Lena",
    "Mateo",   "Nadia",  "Oskar",        "Priya",
    "Quentin", "Rosa",   "Sven",         "Tomás",
    "Uma",     "Viktor", "Wen",          "Ximena",
    "Yusuf",   "Zoë",    "Åsa",          "Ñuño",
    "Søren",   "Łucja",  "\xE8\xA3\x95", "\xE7\xBE\x8E\xE5\x92\xB2"}; // 裕, 美咲
const char* const last_names[] = {"Andersson",
                                  "Berger",
                                  "Costa",
                                  "Dubois",
                                  "Eriksen",
                                  "Fischer",
                                  "García",
                                  "Horvath",
                                  "Ivanova",
                                  "Jansen",
                                  "Kowalski",
                                  "Lindqvist",
                                  "Moreau",
                                  "Novák",
                                  "Okafor",
                                  "Petrov",
                                  "Quinn",
                                  "Rossi",
                                  "Sato",
                                  "Tanaka",
                                  "Ueda",
                                  "Varga",
                                  "Weber",
                                  "Xu",
                                  "Yilmaz",
                                  "Zielińska",
                                  "O'Brien",
                                  "van der Berg",
                                  "\xE4\xBD\x90\xE8\x97\xA4"}; // 佐藤
const char* const companies[] = {"Nordljus Konsult AB",   "Rossi Plumbing",    "Example GmbH",
                                 "Acme & Sons Ltd.",      "Kaizen Works K.K.", "Café Central",
                                 "Blue Harbour Shipping", "Studio Ørsted"};
const char* const job_titles[] = {"Engineer",        "Head of Sales", "Accountant", "Designer",
                                  "Project Manager", "Consultant",    "Chef",       "Researcher"};
const char* const mail_domains[] = {"example.org", "example.com", "example.net", "example.de",
                                    "example.jp"};
// streets, cities and countries belong together by index: generated_contact() draws one place from
// 0 to 7 and uses it for all three. Entries must be added to all three lists, and the bound there
// raised with them.
const char* const streets[] = {"Kungsgatan",  "Via Appia Nuova", "Hauptstraße", "Rue de Rivoli",
                               "Main Street", "Národní",         "Dob utca",    "Sakura-dori"};
const char* const cities[] = {"Stockholm",   "Roma",  "Berlin",   "Paris",
                              "Springfield", "Praha", "Budapest", "Kyoto"};
const char* const countries[] = {"Sweden",        "Italy",   "Germany", "France",
                                 "United States", "Czechia", "Hungary", "Japan"};
const char* const subjects[] = {"Project sync",
                                "1:1",
                                "Budget review",
                                "Lunch with the team",
                                "Customer call",
                                "Release planning",
                                "Dentist",
                                "Yoga",
                                "Quarterly numbers",
                                "Interview",
                                "Workshop: \"Design & Code\"",
                                "Standup"};
const char* const locations[] = {"Room 4.12",          "Video call",
                                 "Café Central, Wien", "Building C; room 2.01",
                                 "Head office",        "Online"};
const char* const categories_list[] = {"Business", "Home", "Team", "Travel", "Family"};

// An address as an email address wants it: ASCII letters, the rest left out.
std::string mail_name(const std::string& text) {
    std::string out;
    // Goes byte by byte. The bytes of a multi-byte UTF-8 letter are all above the ASCII range and
    // drop out, so "Tomás" becomes "toms" and "O'Brien" becomes "obrien".
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            out += c;
        } else if (u >= 'A' && u <= 'Z') {
            out += static_cast<char>(u - 'A' + 'a');
        }
    }
    // A name written wholly in Japanese characters leaves nothing, and the address would lack that
    // half of its local part.
    return out.empty() ? "person" : out;
}

// Returns text and not a number, so leading zeros in phone numbers and postal codes survive.
std::string digits(item_random& r, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += static_cast<char>('0' + r.below(10));
    }
    return out;
}

std::string phone(item_random& r) {
    static const char* const prefixes[] = {"+46 8 555 ", "+49 30 555", "+1 415 555 ", "+81 3 5555 ",
                                           "+39 06 5555 "};
    return std::string(r.pick(prefixes)) + digits(r, 4);
}

// A picture of its own for contact n: 4 x 4 blocks in colours drawn from its number.
std::string generated_photo(item_random& r) {
    std::vector<std::vector<rgb>> blocks(4, std::vector<rgb>(4));
    for (auto& row : blocks) {
        for (rgb& c : row) {
            // Braces evaluate their values from left to right, so the three draws go to red, green
            // and blue in a fixed order. An ordinary function call would not guarantee that.
            c = rgb{r.below(256), r.below(256), r.below(256)};
        }
    }
    return jpeg_of_blocks(blocks);
}

// All choices come from one stream that starts from n, so a contact can be made without making
// those before it. Inserting a draw changes the fields that follow it in each contact, but does
// not carry over to the next contact.
std::string generated_contact(int n) {
    item_random r(static_cast<std::uint64_t>(n), 1);
    const std::string first = r.pick(first_names);
    const std::string last = r.pick(last_names);
    item_xml x;
    x.leaf("FileAs", last + ", " + first).leaf("FirstName", first).leaf("LastName", last);
    // Contact 7 named Zoë Quinn gets "zo.quinn7". The number separates people whose drawn names
    // are the same.
    const std::string user = mail_name(first) + "." + mail_name(last) + std::to_string(n);
    const int mails = 1 + r.below(3);
    for (int i = 1; i <= mails; ++i) {
        // The first address carries the display name in quotes and angle brackets. The second and
        // third are bare, with their index added to the user part.
        x.leaf("Email" + std::to_string(i) + "Address",
               (i == 1 ? "\"" + first + " " + last + "\" <" : std::string()) + user +
                   (i == 1 ? "" : std::to_string(i)) + "@" + r.pick(mail_domains) +
                   (i == 1 ? ">" : ""));
    }
    static const char* const phone_fields[] = {"MobilePhoneNumber", "HomePhoneNumber",
                                               "BusinessPhoneNumber", "Business2PhoneNumber"};
    // The number of phones decides how far the field list is read, so two phones are a mobile and
    // a home number. The bound 4 must not exceed the length of phone_fields.
    const int phones = 1 + r.below(4);
    for (int i = 0; i < phones; ++i) {
        x.leaf(phone_fields[i], phone(r));
    }
    const int addresses = 1 + r.below(2);
    for (int i = 0; i < addresses; ++i) {
        const std::string kind = i == 0 ? "HomeAddress" : "BusinessAddress";
        const int place = r.below(8);
        x.leaf(kind + "Street",
               std::string(streets[place]) + " " + std::to_string(1 + r.below(200)))
            .leaf(kind + "City", cities[place])
            .leaf(kind + "PostalCode", digits(r, 5))
            .leaf(kind + "Country", countries[place]);
    }
    if (r.below(2) == 0) {
        x.leaf("CompanyName", r.pick(companies)).leaf("JobTitle", r.pick(job_titles));
    }
    if (r.below(3) == 0) {
        char date[40];
        // Years run from 1950 to 2004. The day stops at 28, so it exists in whichever month is
        // drawn.
        std::snprintf(date, sizeof date, "%04d-%02d-%02dT00:00:00.000Z", 1950 + r.below(55),
                      1 + r.below(12), 1 + r.below(28));
        x.leaf("Birthday", date);
    }
    if (r.below(4) == 0) {
        x.body("Met at the fair in " + std::string(r.pick(cities)) +
               ".\r\nLikes tea; not coffee, \"really\".");
    }
    if (r.below(3) == 0) {
        x.categories({r.pick(categories_list)});
    }
    // Every tenth contact gets a picture. The draws for it come last, so they do not affect the
    // other fields.
    if (n % 10 == 0) {
        x.leaf("Picture", base64(generated_photo(r)));
    }
    return x.text();
}

// Days from 1 January 1970 to a Gregorian date; 2026-01-01 gives 20454. Years are counted from
// March, which puts a leap day at the end of the year, so the formula needs no special case for
// it.
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    // The month counts from March = 0, and (153 * month + 2) / 5 is the number of days before it:
    // 0 for March, 31 for April, 61 for May. January is month 10 with 306 days before it.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "20260108T170000Z" for seconds since 1970.
std::string calendar_time(std::int64_t seconds) {
    // seconds must not be negative, because division and remainder round toward zero and would
    // give a negative time of day. The callers pass dates from late 2025 on.
    std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    // Civil date from days (the inverse of days_from_civil).
    days += 719468;
    const std::int64_t era = days / 146097;
    const int doe = static_cast<int>(days - era * 146097);
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // For 8 January 2026, day 20461, the steps give day 9444 of the 400-year era, year 25 and day
    // 313 since March. Then mp is 10, d is 313 - 306 + 1 = 8, and m is 10 - 9 = 1. January and
    // February belong to the previous March-based year, so y gains one.
    const int mp = (5 * doy + 2) / 153;
    const int d = doy - (153 * mp + 2) / 5 + 1;
    const int m = mp + (mp < 10 ? 3 : -9);
    const int y = static_cast<int>(yoe + era * 400) + (m <= 2);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", y, m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

std::string generated_event(int n) {
    item_random r(static_cast<std::uint64_t>(n), 2);
    struct zone {
        const char* name;
        int standard_bias_minutes; // UTC minus local, in standard time
        bool daylight;
    };
    // The biases repeat those in sample_time_zone() and must agree with them, or the events would
    // start at another local hour than the one drawn. The bound 5 below is the number of rows.
    static const zone zones[] = {{pacific, 480, true},
                                 {eastern, 300, true},
                                 {western_europe, -60, true},
                                 {tokyo, -540, false},
                                 {india, -330, false}};
    const zone& z = zones[r.below(5)];
    // A day of 2026, a working hour of the zone (in its standard time) on the quarter hour.
    const int day = r.below(365);
    const std::int64_t midnight = (days_from_civil(2026, 1, 1) + day) * 86400;
    // Gives 08:00 to 16:45 local time.
    const int local_minutes = (8 + r.below(9)) * 60 + 15 * r.below(4);
    // Adding the bias turns local time into UTC. 09:00 Pacific is (540 + 480) minutes, or 17:00Z,
    // and 09:00 in Tokyo is 540 - 540 = 0, or 00:00Z.
    const std::int64_t start = midnight + (local_minutes + z.standard_bias_minutes) * 60;
    // Day 0 of the epoch was a Thursday, hence the 4: (20454 + 4) % 7 = 4 for 1 January 2026. It
    // uses the local date, because the start in UTC can fall on the next day.
    const int weekday = static_cast<int>((days_from_civil(2026, 1, 1) + day + 4) % 7); // 0 Sunday
    const bool all_day = n % 13 == 0;
    std::int64_t begin = start;
    // Lasts 30 to 120 minutes in steps of 15. An all-day event replaces this below but has still
    // made the draw.
    std::int64_t end = start + (30 + 15 * r.below(7)) * 60;
    if (all_day) {
        // Local midnight expressed in UTC, so a day in Tokyo begins at 15:00Z of the date before.
        // The end is a whole number of days later, one to three.
        begin = midnight + z.standard_bias_minutes * 60;
        end = begin + (1 + r.below(3)) * 86400;
    }
    const std::string subject = r.pick(subjects);
    item_xml x;
    // DtStamp is derived from n, one minute per event from 1 December 2025, and not from the
    // clock, so that repeated runs do not differ in it.
    x.leaf("TimeZone", base64(sample_time_zone(z.name)))
        .leaf("DtStamp", calendar_time(days_from_civil(2025, 12, 1) * 86400 + n * 60))
        .leaf("StartTime", calendar_time(begin))
        .leaf("EndTime", calendar_time(end))
        .leaf("Subject", subject + " #" + std::to_string(n))
        .leaf("UID", "quillmere-generated-event-" + std::to_string(n) + "@example.org");
    const int attendees = all_day ? 0 : r.below(6);
    if (attendees > 0) {
        x.leaf("OrganizerName", "Quillmere Demo").leaf("OrganizerEmail", "demo@quillmere.test");
        static const int statuses[] = {0, 2, 3, 4, 5};
        x.open("Attendees");
        for (int i = 0; i < attendees; ++i) {
            const std::string first = r.pick(first_names);
            const std::string last = r.pick(last_names);
            attendee(x, mail_name(first) + "." + mail_name(last) + "@" + r.pick(mail_domains),
                     first + " " + last, statuses[r.below(5)], 1 + r.below(2));
        }
        x.close("Attendees");
    }
    x.leaf("Location", r.pick(locations));
    if (r.below(3) == 0) {
        x.body("Agenda:\r\n1. Numbers\r\n2. Plans\r\nNotes; commas, \"quotes\" & more.");
    }
    if (r.below(4) == 0) {
        x.categories({r.pick(categories_list)});
    }
    // Recurrences: every fifth event weekly on its weekday, every seventh daily, every
    // eleventh monthly on its day; those in a zone without daylight time sometimes with an
    // occurrence cancelled (the second) and one moved (the third) an hour later.
    const int kind = all_day ? 0 : n % 5 == 0 ? 1 : n % 7 == 0 ? 2 : n % 11 == 0 ? 3 : 0;
    if (kind != 0) {
        x.open("Recurrence");
        std::int64_t step = 86400;
        if (kind == 1) {
            x.leaf("Type", "1")
                .leaf("Interval", "1")
                .leaf("DayOfWeek", std::to_string(1 << weekday));
            step = 7 * 86400;
        } else if (kind == 2) {
            x.leaf("Type", "0").leaf("Interval", "1");
        } else {
            // The day comes from midnight, which holds the local date without the zone's shift.
            // Taking it from start could give the neighbouring day. Characters 6 and 7 of the text
            // are the day.
            x.leaf("Type", "2")
                .leaf("Interval", "1")
                .leaf("DayOfMonth", calendar_time(midnight).substr(6, 2));
        }
        if (r.below(2) == 0) {
            // Gives 3 to 22 occurrences. Three is the least that still contains the second and
            // third, which the exceptions below refer to.
            x.leaf("Occurrences", std::to_string(3 + r.below(20)));
        } else {
            x.leaf("Until", calendar_time(start + 90 * 86400));
        }
        x.close("Recurrence");
        // Exceptions are found by adding whole steps to the UTC start. That holds without daylight
        // time; elsewhere an occurrence after a clock change would lie an hour off and match
        // nothing. Monthly events are left out because months have no fixed step.
        if (kind != 3 && !z.daylight && r.below(2) == 0) {
            x.open("Exceptions")
                .open("Exception")
                .leaf("ExceptionStartTime", calendar_time(start + step))
                .leaf("Deleted", "1")
                .close("Exception")
                .open("Exception")
                .leaf("ExceptionStartTime", calendar_time(start + 2 * step))
                .leaf("StartTime", calendar_time(start + 2 * step + 3600))
                .leaf("EndTime", calendar_time(end + 2 * step + 3600))
                .leaf("Subject", subject + " (moved)")
                .close("Exception")
                .close("Exceptions");
        }
    }
    static const char* const reminders[] = {"5", "10", "15", "30", "60"};
    x.leaf("Sensitivity", std::to_string(r.below(3) == 0 ? 2 : 0))
        .leaf("BusyStatus", all_day ? "0" : "2")
        .leaf("AllDayEvent", all_day ? "1" : "0");
    if (r.below(4) != 0) {
        x.leaf("Reminder", r.pick(reminders));
    }
    x.leaf("MeetingStatus", attendees > 0 ? "1" : "0");
    return x.text();
}

std::string generated_task(int n) {
    item_random r(static_cast<std::uint64_t>(n), 3);
    static const char* const tasks[] = {"Pay the rent",     "Book the train",
                                        "Call the plumber", "Renew the library card",
                                        "Send the report",  "Water the plants"};
    const int day = r.below(300);
    const std::int64_t due = (days_from_civil(2026, 1, 1) + day) * 86400;
    // Cuts the compact form into the dashed one that tasks use: 20260108T000000Z becomes
    // 2026-01-08T00:00:00.000Z.
    auto date = [](std::int64_t seconds) {
        const std::string t = calendar_time(seconds); // 20260108T000000Z
        return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(9, 2) +
               ":" + t.substr(11, 2) + ":" + t.substr(13, 2) + ".000Z";
    };
    item_xml x;
    x.leaf("Subject", std::string(r.pick(tasks)) + " #" + std::to_string(n))
        .leaf("Complete", n % 4 == 0 ? "1" : "0");
    if (n % 4 == 0) {
        // Finished at 15:00 on the day before it is due.
        x.leaf("DateCompleted", date(due - 86400 + 3600 * 15));
    }
    // The local and UTC fields are equal, as for a user whose zone is UTC. A task due in the first
    // week of 2026 starts in December 2025.
    x.leaf("StartDate", date(due - 7 * 86400))
        .leaf("UtcStartDate", date(due - 7 * 86400))
        .leaf("DueDate", date(due))
        .leaf("UtcDueDate", date(due))
        .leaf("Importance", std::to_string(r.below(3)))
        .leaf("Sensitivity", "0")
        .leaf("ReminderSet", "0");
    if (n % 2 == 1) {
        x.body("Generated task number " + std::to_string(n) + ".");
    }
    return x.text();
}

void write_item(const fs::path& dir, const std::string& name, const std::string& text,
                sample_pim_summary& summary) {
    std::error_code ec;
    // The error code is not looked at, since a missing directory makes the open fail and the check
    // after flush() reports it. The totals grow after that check, so they count written files
    // alone.
    fs::create_directories(dir, ec);
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) {
        throw std::runtime_error("Cannot write " + path.string());
    }
    ++summary.items;
    summary.bytes += text.size();
}

// "gen-contact-000042.xml".
std::string generated_name(const char* kind, int n) {
    char name[48];
    // Six digits with leading zeros make the files sort by number.
    std::snprintf(name, sizeof name, "gen-%s-%06d.xml", kind, n);
    return name;
}

} // namespace

std::string sample_photo_jpeg() {
    // A face on a teal ground, 4 x 4 blocks.
    const rgb ground{32, 128, 128}, skin{236, 188, 150}, eye{40, 40, 60}, mouth{190, 60, 70};
    return jpeg_of_blocks({{ground, skin, skin, ground},
                           {skin, eye, eye, skin},
                           {skin, skin, skin, skin},
                           {ground, mouth, mouth, ground}});
}

// Returns the raw structure, which callers have to encode with base64() before it goes into an
// item.
std::string sample_time_zone(const std::string& name) {
    if (name == pacific) {
        return time_zone(480, "Pacific Standard Time", {11, 0, 1, 2}, "Pacific Daylight Time",
                         {3, 0, 2, 2});
    }
    if (name == western_europe) {
        // Both changes happen at 01:00 UTC: on the last Sunday of October at 03:00 summer time,
        // and on the last Sunday of March at 02:00 standard time.
        return time_zone(-60, "W. Europe Standard Time", {10, 0, 5, 3}, "W. Europe Daylight Time",
                         {3, 0, 5, 2});
    }
    if (name == eastern) {
        return time_zone(300, "Eastern Standard Time", {11, 0, 1, 2}, "Eastern Daylight Time",
                         {3, 0, 2, 2});
    }
    // Without daylight time: no changes (month 0) and no daylight bias.
    if (name == tokyo) {
        // The final 0 replaces the default daylight bias of -60.
        return time_zone(-540, "Tokyo Standard Time", {0, 0, 0, 0}, "Tokyo Daylight Time",
                         {0, 0, 0, 0}, 0);
    }
    if (name == india) {
        return time_zone(-330, "India Standard Time", {0, 0, 0, 0}, "India Daylight Time",
                         {0, 0, 0, 0}, 0);
    }
    throw std::invalid_argument("No sample time zone " + name);
}

sample_pim_summary write_sample_pim(const std::string& account_directory,
                                    const sample_pim_directories& d) {
    struct file {
        // Refers to the strings in d without copying them, which works because the array does not
        // outlive the call.
        const std::string& directory;
        const char* name;
        std::string text;
    };
    // All texts are built before the first file is written, so an exception from a builder, such
    // as an unknown time zone, leaves the disk untouched.
    const file files[] = {
        {d.contacts, "contact-01.xml", full_contact()},
        {d.contacts, "contact-02.xml", japanese_contact()},
        {d.contacts, "contact-03.xml", company_contact()},
        {d.contacts, "contact-04.xml", short_contact()},
        {d.calendar, "event-01.xml", weekly_meeting()},
        {d.calendar, "event-02.xml", all_day_event()},
        {d.calendar, "event-03.xml", appointment()},
        {d.holidays, "holiday-01.xml", new_year()},
        {d.tasks, "task-01.xml", recurring_task()},
        {d.tasks, "task-02.xml", plain_task()},
        {d.tasks, "task-03.xml", completed_task()},
    };
    sample_pim_summary summary;
    for (const file& f : files) {
        write_item(fs::path(account_directory) / f.directory, f.name, f.text, summary);
    }
    return summary;
}

// Writes count contacts and count events but at most five tasks, so 100 gives 205 items. Each item
// depends on its own number and not on count, and a count of zero or less writes nothing.
sample_pim_summary write_generated_pim(const std::string& account_directory,
                                       const sample_pim_directories& d, int count) {
    sample_pim_summary summary;
    const fs::path root(account_directory);
    for (int n = 1; n <= count; ++n) {
        write_item(root / d.contacts, generated_name("contact", n), generated_contact(n), summary);
        write_item(root / d.calendar, generated_name("event", n), generated_event(n), summary);
    }
    for (int n = 1; n <= count && n <= 5; ++n) {
        write_item(root / d.tasks, generated_name("task", n), generated_task(n), summary);
    }
    return summary;
}

} // namespace localserver
