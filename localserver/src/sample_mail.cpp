// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/sample_mail.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "localserver/mail_store.hpp"
#include "localserver/message_headers.hpp"
#include "localserver/sample_pim.hpp"

namespace fs = std::filesystem;

namespace localserver {

namespace {

// pick() draws from these tables by index, so adding, removing or moving an entry changes the
// sample messages that a given seed produces.
const char* const first_names[] = {"Anna",  "Bruno", "Chiara", "Dmitri", "Elif", "Farid",
                                   "Greta", "Hiro",  "Ines",   "Jonas",  "Kofi", "Lena"};
const char* const last_names[] = {"Lindqvist", "Moreau", "Novak", "Okafor", "Petrov",
                                  "Quinn",     "Rossi",  "Sato",  "Tanaka", "Varga"};
const char* const topics[] = {
    "quarterly report", "trip to Lisbon",  "invoice 4711",   "garden party", "server migration",
    "book club",        "lunch on Friday", "draft contract", "photos",       "meeting notes"};
// "the" stands twice among the 24 entries, so sentence() draws it twice as often as each other
// word.
const char* const words[] = {"the",     "plan",   "works", "we",      "should", "meet",
                             "again",   "after",  "lunch", "numbers", "look",   "good",
                             "please",  "review", "the",   "draft",   "and",    "send",
                             "changes", "before", "noon",  "thanks",  "for",    "help"};
// Non-ASCII lines in UTF-8.
const char* const utf8_lines[] = {
    "Gr\xC3\xBC\xC3\x9F"
    "e aus M\xC3\xBCnchen, sch\xC3\xB6nes Wochenende!",
    "\xC3\x87"
    "a co\xC3\xBBte trois cents euros, d\xC3\xA9j\xC3\xA0 pay\xC3\xA9.",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBA\xD0\xB0\xD0\xBA "
    "\xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0?",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
    "\xE3\x83\x88 \xE2\x9C\x93 \xE2\x82\xAC 42",
};

// Every draw advances the one engine, so a value depends on the seed and on how many draws came
// before it. An extra draw in the middle of a message shifts all the later ones.
class generator {
public:
    explicit generator(std::uint32_t seed) : rng_(seed) {}

    // Returns a number in [0, n). n must not be 0, since the remainder would then divide by zero.
    // The plain remainder also avoids the standard distributions, whose results may differ between
    // libraries.
    std::uint32_t next(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    template <typename T, std::size_t N> const T& pick(const T (&items)[N]) {
        return items[next(static_cast<std::uint32_t>(N))];
    }

    std::string person() {
        std::string first = pick(first_names);
        std::string last = pick(last_names);
        std::string address = first + "." + last + "@example.org";
        for (char& c : address) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return "\"" + first + " " + last + "\" <" + address + ">";
    }

    std::string sentence() {
        std::string s;
        // Draws 5 to 14 words. The count is at least 5, so s is not empty when its first letter is
        // capitalised below.
        const std::uint32_t n = 5 + next(10);
        for (std::uint32_t i = 0; i < n; ++i) {
            s += (i == 0 ? "" : " ");
            s += pick(words);
        }
        s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        return s + ".";
    }

    // Every line ends in CRLF, which callers rely on when a MIME delimiter has to start on a line
    // of its own. A count of zero or less gives an empty string.
    std::string paragraph(int lines) {
        std::string p;
        for (int i = 0; i < lines; ++i) {
            p += sentence() + "\r\n";
        }
        return p;
    }

    std::string bytes(std::size_t n) {
        std::string b(n, '\0');
        for (auto& c : b) {
            c = static_cast<char>(rng_() & 0xFF);
        }
        return b;
    }

    std::string date() {
        // Spread over 2012, in a few different zones.
        static const char* const zones[] = {"+0000", "+0100", "-0800", "+0530", "GMT"};
        // The table starts at Thursday because day 0 of the epoch, 1 January 1970, was one. 1
        // January 2012 is day 15340, and 15340 % 7 = 3 gives "Sun".
        static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const long long base = 1325376000LL; // 2012-01-01T00:00:00Z
        // The day offset is 0 to 364 and 2012 has 366 days, so t falls between 1 January and 30
        // December. That is why the format string below can hold a fixed 2012.
        const long long t = base + next(365) * 86400LL + next(86400);
        const std::string iso = utc_timestamp(t); // 2012-MM-DDTHH:MM:SS.000Z
        const int month = std::stoi(iso.substr(5, 2));
        const int day = std::stoi(iso.substr(8, 2));
        const long long days_since_epoch = t / 86400;
        char buffer[64];
        // The clock time is the UTC one and the zone is appended without shifting it, so a header
        // marked -0800 names an instant eight hours after t.
        std::snprintf(buffer, sizeof buffer, "%s, %d %s 2012 %s %s", days[days_since_epoch % 7],
                      day, months[month - 1], iso.substr(11, 8).c_str(), pick(zones));
        return buffer;
    }

private:
    std::mt19937 rng_;
};

// Encodes three bytes as four characters and ends each line, the last one too, with CRLF. One byte
// 0x41 gives indices 16 and 16 and two pads, "QQ==". Empty input gives an empty string.
std::string base64(const std::string& data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(data.size() * 4 / 3 + data.size() / 38 + 8);
    std::size_t line = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const unsigned b0 = static_cast<unsigned char>(data[i]);
        const unsigned b1 = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
        const unsigned b2 = i + 2 < data.size() ? static_cast<unsigned char>(data[i + 2]) : 0;
        out += table[b0 >> 2];
        out += table[((b0 & 3) << 4) | (b1 >> 4)];
        out += i + 1 < data.size() ? table[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out += i + 2 < data.size() ? table[b2 & 63] : '=';
        line += 4;
        // MIME allows at most 76 characters in an encoded line, which is 19 groups or 57 input
        // bytes. Resetting the counter keeps the code after the loop from adding a second break
        // when the data ends exactly here.
        if (line == 76) {
            out += "\r\n";
            line = 0;
        }
    }
    if (line != 0) {
        out += "\r\n";
    }
    return out;
}

// The breaks that base64() adds are taken out because an encoded word may not contain any. The
// text is not split either: RFC 2047 allows 75 characters per word and the frame takes 12, so the
// input should stay within 45 bytes.
std::string encoded_word_b(const std::string& utf8) {
    std::string b = base64(utf8);
    std::string compact;
    for (char c : b) {
        if (c != '\r' && c != '\n') {
            compact += c;
        }
    }
    return "=?UTF-8?B?" + compact + "?=";
}

// Leaves the header block open: the caller adds Content-Type and the blank line. subject and from
// go in verbatim, so they must already be encoded for a header. A given from also saves the draws
// for a sender, which shifts the values drawn afterwards.
std::string common_headers(generator& g, std::uint32_t seed, int number, const std::string& subject,
                           const std::string& from = std::string()) {
    std::string h;
    h += "From: " + (from.empty() ? g.person() : from) + "\r\n";
    h += "To: " + g.person() + "\r\n";
    h += "Subject: " + subject + "\r\n";
    h += "Date: " + g.date() + "\r\n";
    h += "Message-ID: <" + std::to_string(seed) + "." + std::to_string(number) +
         "@sample.quillmere.test>\r\n";
    h += "MIME-Version: 1.0\r\n";
    return h;
}

std::string attachment_part(generator& g, const std::string& boundary, std::size_t raw_bytes) {
    std::string p;
    p += "--" + boundary + "\r\n";
    p += "Content-Type: application/octet-stream; name=\"data.bin\"\r\n";
    p += "Content-Transfer-Encoding: base64\r\n";
    p += "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
    p += base64(g.bytes(raw_bytes));
    return p;
}

// headers must not yet contain the blank line, and text must end in a line break, because the next
// delimiter is appended directly to it. attachment_part() opens its own part but leaves the
// closing delimiter to this function.
std::string with_attachment(generator& g, const std::string& headers, const std::string& text,
                            std::size_t raw_bytes) {
    const std::string boundary = "=_mixed_" + std::to_string(g.next(1000000));
    std::string m = headers;
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "This is a multi-part message in MIME format.\r\n";
    m += "--" + boundary + "\r\n";
    m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
    m += text;
    m += attachment_part(g, boundary, raw_bytes);
    m += "--" + boundary + "--\r\n";
    return m;
}

} // namespace

std::string sample_message(std::uint32_t seed, int number, std::size_t size) {
    // The multiplication wraps at 32 bits and spreads neighbouring seeds apart. With a plain sum,
    // seed 1 with number 2 would start the same generator as seed 2 with number 1.
    generator g(seed * 2654435761u + static_cast<std::uint32_t>(number));
    const std::string topic = g.pick(topics);
    std::string subject = "Re: " + topic + " #" + std::to_string(number);

    if (size > 0) {
        const std::string headers = common_headers(g, seed, number, subject);
        const std::string text = g.paragraph(3);
        const std::size_t overhead = headers.size() + text.size() + 400;
        // 57 raw bytes become 76 characters and a CRLF, 78 bytes in all, and 76/104 is the same
        // ratio as 57/78. With size 10000 and overhead 900, raw is 6650, which encodes to 9102
        // bytes. A size below the overhead still gets 16 raw bytes, so size is a target and not a
        // limit.
        const std::size_t raw = size > overhead ? (size - overhead) * 76 / 104 : 16;
        return with_attachment(g, headers, text, raw);
    }

    // Consecutive numbers cycle through nine shapes. write_sample_account() counts from 1, so its
    // first message takes case 1, and a folder needs nine messages without a set size to show
    // every shape.
    switch (number % 9) {
    case 0: { // plain text
        return common_headers(g, seed, number, subject) +
               "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + g.paragraph(3 + g.next(20));
    }
    case 1: { // multipart/alternative, UTF-8 text and HTML
        const std::string boundary = "=_alt_" + std::to_string(g.next(1000000));
        const std::string line = g.pick(utf8_lines);
        std::string m = common_headers(g, seed, number, subject);
        m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
        m += "--" + boundary + "\r\n";
        m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        // The line break before a delimiter belongs to the delimiter, so the extra CRLF lets the
        // text keep its own last line break.
        m += line + "\r\n" + g.paragraph(2) + "\r\n";
        m += "--" + boundary + "\r\n";
        m += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        m += "<html><body><p>" + line + "</p><p>" + g.sentence() +
             " &amp; more &lt;soon&gt;</p></body></html>\r\n\r\n";
        m += "--" + boundary + "--\r\n";
        return m;
    }
    case 2: { // base64 attachment of 1 to 60 KB
        return with_attachment(g, common_headers(g, seed, number, subject), g.paragraph(2),
                               1024 + g.next(60 * 1024));
    }
    case 3: { // RFC 2047 encoded headers, UTF-8 body
        const std::string line = g.pick(utf8_lines);
        const std::string from = "=?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg.mueller@example.org>";
        // The literal is split after \x9C because the following "b" is a hex digit and would be
        // read as part of the escape.
        std::string m =
            common_headers(g, seed, number,
                           encoded_word_b("\xC3\x9C"
                                          "ber " +
                                          topic + " \xE2\x80\x94 " + std::to_string(number)),
                           from);
        m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        m += line + "\r\n" + g.paragraph(2);
        return m;
    }
    case 4: { // body lines that an mbox must quote
        std::string m = common_headers(g, seed, number, subject);
        m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
        m += g.sentence() + "\r\n";
        m += "From here on the lines need quoting in an mbox.\r\n";
        m += ">From an already quoted line.\r\n";
        m += ">>From a twice quoted line.\r\n";
        // An mbox separator is "From" followed by a space, so this bare word is the counterexample
        // that needs no quoting.
        m += "From\r\n";
        m += g.paragraph(1);
        return m;
    }
    case 5: { // lines ending in CR CR LF
        std::string m = common_headers(g, seed, number, subject);
        m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
        m += g.sentence() + "\r\r\n";
        m += g.sentence() + "\r\r\n";
        m += "  indented line with trailing blanks  \r\n";
        m += g.sentence() + "\r\n";
        return m;
    }
    case 6: { // no body at all
        return common_headers(g, seed, number, subject) +
               "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
    }
    case 7: { // last line without a line break
        return common_headers(g, seed, number, subject) +
               "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + g.paragraph(2) +
               "No line break after this line.";
    }
    default: { // unread, high importance, folded header with several recipients, HTML only
        std::string m;
        m += "From: " + g.person() + "\r\n";
        // Continuation lines start once with a space and once with a tab, as both are valid
        // folding and a reader has to unfold either.
        m += "To: " + g.person() + ",\r\n " + g.person() + ",\r\n\t" + g.person() + "\r\n";
        m += "Cc: " + g.person() + "\r\n";
        m += "Subject: Urgent: " + topic + "\r\n";
        m += "Date: " + g.date() + "\r\n";
        m += "Message-ID: <" + std::to_string(seed) + "." + std::to_string(number) +
             "@sample.quillmere.test>\r\n";
        m += "X-Priority: 1\r\nImportance: high\r\nStatus: O\r\n";
        m += "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
        m += "<html><body><b>" + g.sentence() + "</b></body></html>\r\n";
        return m;
    }
    }
}

sample_summary write_sample_account(const std::string& directory, const sample_options& o) {
    struct folder_plan {
        const char* id;
        const char* parent;
        int type;
        const char* dir;
        const char* name;
        int messages;
    };
    // Messages are numbered through the whole plan, so the order of the rows and their counts
    // decide the text of each message. Both "Archive" folders need different directories, because
    // all directories lie side by side under the root and nesting exists in the parent id alone.
    std::vector<folder_plan> plan = {
        {"1", "0", 2, "Inbox", "Inbox", o.inbox_messages},
        {"2", "0", 3, "Drafts", "Drafts", o.folder_messages},
        {"3", "0", 4, "Deleted Items", "Deleted Items", o.folder_messages},
        {"4", "0", 5, "Sent Items", "Sent Items", o.folder_messages},
        {"5", "0", 6, "Outbox", "Outbox", 0},
        {"6", "0", 8, "Calendar", "Calendar", 0},
        {"7", "0", 9, "Contacts", "Contacts", 0},
        {"8", "0", 12, "Projects", "Projects", o.folder_messages},
        {"9", "0", 12, "Receipts", "Receipts", o.folder_messages},
        {"10", "1", 12, "Inbox-Archive", "Archive", o.folder_messages},
        {"11", "8", 12, "Projects-Archive", "Archive", o.folder_messages},
    };
    // Bulk is added behind the other mail folders, so turning it on leaves their message numbers,
    // and with them their contents, as they were.
    if (o.bulk_messages > 0) {
        plan.push_back({"12", "0", 12, "Bulk", "Bulk", o.bulk_messages});
    }
    // Folders of contacts, calendar items and tasks hold item files (sample_pim.hpp), not
    // messages.
    if (o.mail_only) {
        plan.erase(std::remove_if(plan.begin(), plan.end(),
                                  [](const auto& f) { return f.type == 8 || f.type == 9; }),
                   plan.end());
    } else {
        plan.push_back({"13", "0", 7, "Tasks", "Tasks", 0});
        plan.push_back({"14", "6", 13, "Calendar-Holidays", "Holidays", 0});
    }

    const fs::path root(directory);
    std::error_code ec;
    fs::create_directories(root, ec);
    // The manifest marks a finished account. The check comes before the first file is written, so
    // an existing account is not overwritten.
    if (fs::exists(root / mail_store::manifest_name())) {
        throw std::runtime_error("Already holds an account: " + directory);
    }

    // Binary mode keeps the CR CR LF and missing final breaks of the samples byte for byte. A
    // failed open or write leaves the stream in a failed state, which the test after flush() turns
    // into an exception.
    auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) {
            throw std::runtime_error("Cannot write " + path.string());
        }
    };

    sample_summary summary;
    std::string manifest = "# server-id\tparent-id\ttype\tdirectory\tdisplay name\r\n";
    int number = 0;
    for (const auto& f : plan) {
        manifest += std::string(f.id) + "\t" + f.parent + "\t" + std::to_string(f.type) + "\t" +
                    f.dir + "\t" + f.name + "\r\n";
        const fs::path dir = root / f.dir;
        fs::create_directories(dir, ec);
        if (ec) {
            throw std::runtime_error("Cannot create " + dir.string());
        }
        ++summary.folders;
        const bool bulk = std::string(f.dir) == "Bulk";
        for (int i = 1; i <= f.messages; ++i) {
            ++number;
            std::size_t size = 0;
            if (bulk) {
                size = o.bulk_message_bytes;
            } else if (std::string(f.dir) == "Inbox" && i == 7 && o.large_message_bytes > 0) {
                // Replaces the seventh inbox message, so it appears when the inbox has at least
                // seven. A size above 0 also switches sample_message() from its nine shapes to one
                // with an attachment.
                size = o.large_message_bytes;
            }
            const std::string text = sample_message(o.seed, number, size);
            char name[32];
            std::snprintf(name, sizeof name, "%05d.eml", i);
            write(dir / name, text);
            ++summary.messages;
            summary.bytes += text.size();
        }
    }
    if (!o.mail_only) {
        // These names must match the directory column of the plan, or the items would land in
        // directories that the manifest does not list.
        const sample_pim_summary pim =
            write_sample_pim(directory, sample_pim_directories{"Contacts", "Calendar",
                                                               "Calendar-Holidays", "Tasks"});
        summary.items = pim.items;
        summary.bytes += pim.bytes;
    }
    // Written last, so a run that fails earlier leaves no manifest and can be repeated in the same
    // directory.
    write(root / mail_store::manifest_name(), manifest);
    return summary;
}

} // namespace localserver
