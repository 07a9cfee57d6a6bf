// SPDX-License-Identifier: GPL-3.0-or-later
// The answer decoder: the same XML text as libwbxml for every valid answer (the sample account's
// answers, hand-written documents and generated ones), and a reason for every answer it refuses.
#include "eas/eas.hpp"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "localserver/sample_server.hpp"
#include "localserver/wbxml_writer.hpp"
#include "support/libwbxml_reference.h"
#include "testing/eas_environment.h"

namespace {

// Checks that the decoder gives the same text as libwbxml, that it refuses other input with the
// right reason, and that the XML readers keep the same depth limit. Small builders put WBXML
// together by hand, and expect_same_as_libwbxml sends a document through the reference, the text
// decoder and the tree decoder. Sample answers, hand-written rows, random trees and long texts all
// pass through that helper. The usual header means WBXML 1.3, public identifier 1, UTF-8 and an
// empty string table; its length is given explicitly because the last byte is zero.
const std::string header("\x03\x01\x6A\x00", 4);

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// An inline string: token 0x03, the text, then a zero byte. The text itself must not hold a zero,
// since the decoder would take it for the end.
std::string str_i(const std::string& text) {
    return "\x03" + text + std::string(1, '\0');
}

// Writes seven bits per byte, highest group first, with the top bit set on all but the last byte.
// 70000 is 4 * 16384 + 34 * 128 + 112 and becomes 84 A2 70. Zero still gives one byte, because the
// last group is written before the loop.
std::string mb_u_int32(unsigned long value) {
    std::string out(1, static_cast<char>(value & 0x7F));
    while (value >>= 7)
        out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    return out;
}

// Opaque data carries its length in front instead of a terminator, so it can hold zero bytes where
// str_i cannot.
std::string opaque(const std::string& data) {
    return "\xC3" + mb_u_int32(data.size()) + data;
}

std::string printable(const std::string& s) {
    std::string out;
    // Reading the bytes as unsigned keeps those above 0x7F positive, so 0xFF prints as \xFF and
    // not as a sign-extended number that would overrun the two digits.
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The tree that the readers get from the XML text.
boost::property_tree::ptree tree_of(const std::string& xml) {
    std::istringstream in(xml);
    boost::property_tree::ptree tree;
    // Flags of 0 leave white space in the texts as it is; trimming would hide differences that the
    // comparison is meant to find.
    boost::property_tree::read_xml(in, tree, 0);
    return tree;
}

// The tree as indented lines, for messages.
std::string dump(const boost::property_tree::ptree& tree, int depth = 0) {
    std::string out;
    for (const auto& child : tree) {
        out += std::string(2 * depth, ' ') + child.first + " = \"" +
               printable(child.second.data()) + "\"\n" + dump(child.second, depth + 1);
    }
    return out;
}

// Decodes with both and expects the same text; the tree decoded directly is the tree of
// that text.
void expect_same_as_libwbxml(const std::string& wbxml, const std::string& what) {
    std::string expected;
    // A failed ASSERT leaves only this helper, so a caller's loop goes on with its next document.
    // The reference must accept the document first, which means that refused input cannot be
    // tested through here.
    ASSERT_EQ(0, libwbxml_to_xml(wbxml, expected)) << what;
    // The old content must be gone after a successful decode; a decoder that appended to it would
    // fail the comparison below.
    std::string xml = "untouched";
    const int code = eas::decode_answer(wbxml, xml);
    ASSERT_EQ(0, code) << what << ": " << eas::wbxml_error_text(code);
    // Both sides are made printable so that a mismatch in control or high bytes can be read in the
    // test log.
    EXPECT_EQ(printable(expected), printable(xml)) << what;
    // Holds max_answer_xml_size to its promise as an upper bound: no document compared here may
    // give a longer text than the bound computed from its WBXML size.
    EXPECT_LE(xml.size(), eas::max_answer_xml_size(wbxml.size())) << what;

    boost::property_tree::ptree tree;
    ASSERT_EQ(0, eas::decode_answer(wbxml, tree)) << what;
    const boost::property_tree::ptree read = tree_of(xml);
    // Tree equality covers the data and the order of the children, so this ties the direct tree
    // decoding to what a reader would get from parsing the text.
    EXPECT_TRUE(read == tree) << what << "\nfrom the text:\n"
                              << dump(read) << "decoded:\n"
                              << dump(tree);
}

// ---------------------------------------------------------------------------------------------
// The sample account's answers, fetched raw from the local server.

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    // curl may deliver a body in several pieces, so each is appended. Returning less than the size
    // offered would make curl abort the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Encodes the request, posts it with the sample account's credentials and returns the body
// undecoded, so that both decoders can be given the same bytes. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value; after a failure the caller still gets
// whatever arrived.
std::string raw_answer(localserver::server& s, const std::string& command,
                       const std::string& request_xml) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    EXPECT_EQ(0, eas::xml_to_wbxml(request_xml, wbxml, length));
    CURL* curl = curl_easy_init();
    const std::string url =
        s.endpoint_url() + "?Cmd=" + command + "&User=demo&DeviceId=raw&DeviceType=Android";
    curl_slist* headers = curl_slist_append(nullptr, "MS-ASProtocolVersion: 14.0");
    headers = curl_slist_append(headers, "Content-Type: application/vnd.ms-sync.wbxml");
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, localserver::sample_user);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, localserver::sample_password);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer and does not copy the data, so wbxml has to stay alive until the
    // transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, wbxml.get());
    // The size must be given because WBXML contains zero bytes, and curl would otherwise measure
    // the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    // The header list is also only referenced by the handle, so it is freed after the transfer and
    // not before.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return body;
}

TEST(AnswerDecoder, SampleAccountAnswersDecodeAsLibwbxmlDecodesThem) {
    localserver::sample_options sample;
    sample.large_message_bytes = 256 * 1024;
    localserver::sample_server s(sample);

    const std::string folder_list =
        raw_answer(*s, "FolderSync", eas::foldersync::request("0").xml());
    expect_same_as_libwbxml(folder_list, "FolderSync");
    std::string xml;
    ASSERT_EQ(0, eas::decode_answer(folder_list, xml));
    const eas::foldersync::response folders(xml);
    ASSERT_FALSE(folders.added.empty());

    int answers = 0;
    for (const auto& folder : folders.added) {
        std::string key = "0";
        // Follows the sync key from answer to answer. The bound of 100 rounds ends the loop even
        // if the server never reports that a folder is finished.
        for (int page = 0; page < 100; ++page) {
            const eas::sync::request request(key, folder.server_id, eas::sync::no_filter,
                                             eas::sync::truncate_all, 25, 0);
            const std::string answer = raw_answer(*s, "Sync", request.xml());
            // An empty body holds no document to compare and no new key, so the folder is done.
            if (answer.empty())
                break;
            expect_same_as_libwbxml(answer, "Sync " + folder.display_name);
            ++answers;
            ASSERT_EQ(0, eas::decode_answer(answer, xml));
            const eas::sync::response changes(xml);
            for (const auto& added : changes.added) {
                const std::string fetched = raw_answer(
                    *s, "ItemOperations",
                    eas::itemoperations::fetch_request(folder.server_id, added.first).xml());
                expect_same_as_libwbxml(fetched, "Fetch " + added.first);
                ++answers;
            }
            // The round with key "0" may add nothing and still must be followed by another, hence
            // the exception for it. A later round ends the folder only when it adds nothing and
            // announces no more: a round that adds three messages without more to come is followed
            // by one further request.
            if (changes.sync_key.empty() ||
                (!changes.more_available && key != "0" && changes.added.empty()))
                break;
            key = changes.sync_key;
        }
    }
    // Each message is fetched on its own and the Sync answers come on top, so the count has to
    // exceed the number of messages. This catches a loop that ended early and compared too little.
    EXPECT_GT(answers, s.summary().messages);
}

// ---------------------------------------------------------------------------------------------
// Hand-written documents for every rule of the text.

TEST(AnswerDecoder, HandWrittenDocumentsDecodeAsLibwbxmlDecodesThem) {
    // Starts at 1 because a zero would end the inline string, and the XML text refuses a zero in
    // opaque data as well.
    std::string every_byte;
    for (int c = 1; c < 256; ++c)
        every_byte += static_cast<char>(c);
    // Switches to code page 0 and opens Sync: 0x45 is token 0x05 with the content bit 0x40. A row
    // that starts with this has to close it with a final 0x01.
    const std::string sync = bytes({0x00, 0x00, 0x45});
    // In these rows 0x4E opens Status with content, 0x01 closes an element, and a tag without bit
    // 0x40, such as 0x14, is complete by itself and gets no 0x01. In a binary element neighbouring
    // texts are joined before encoding: "ab", "c" and "de" give YWJjZGU=, not three padded pieces.
    // The deepest row is Sync with 63 elements inside, exactly the 64 levels allowed.
    const std::pair<const char*, std::string> rows[] = {
        {"folder list", header + bytes({0x00, 0x07, 0x56, 0x4C}) + str_i("1") +
                            bytes({0x01, 0x4E, 0x4F, 0x48}) + str_i("7") + bytes({0x01, 0x47}) +
                            str_i("Inbox & <Co>") + bytes({0x01, 0x01, 0x01, 0x01})},
        {"every byte in an inline string",
         header + sync + bytes({0x4E}) + str_i(every_byte) + bytes({0x01, 0x01})},
        {"every byte as opaque data",
         header + sync + bytes({0x4E}) + opaque(every_byte) + bytes({0x01, 0x01})},
        {"texts run together", header + sync + bytes({0x4E}) + str_i("a") + opaque("b") +
                                   str_i("") + opaque("") + str_i("c") + bytes({0x01, 0x01})},
        {"white space only",
         header + sync + bytes({0x4E}) + str_i(" \r\n\t") + bytes({0x01, 0x01})},
        {"mixed content",
         header + sync + str_i(" ") + bytes({0x4E, 0x01}) + str_i("\n") + bytes({0x01})},
        {"element with content but none given", header + sync + bytes({0x4E, 0x01, 0x01})},
        {"element with only empty texts",
         header + sync + bytes({0x4E}) + str_i("") + opaque("") + bytes({0x01, 0x01})},
        {"empty elements", header + sync + bytes({0x14, 0x13, 0x01})},
        {"empty document element", header + bytes({0x00, 0x07, 0x16})},
        {"namespaces follow the parent's page",
         header + sync +
             bytes({0x00, 0x11, 0x4A, 0x00, 0x00, 0x4E, 0x00, 0x11, 0x0B, 0x01, 0x01, 0x0B, 0x00,
                    0x02, 0x14, 0x01})},
        {"binary element: texts as one Base64 run", header + sync + bytes({0x00, 0x16, 0x49}) +
                                                        str_i("ab") + opaque("c") + str_i("de") +
                                                        bytes({0x01, 0x01})},
        {"binary element: every length modulo three",
         header + sync + bytes({0x00, 0x16, 0x49}) + opaque("x") + bytes({0x01, 0x49}) +
             opaque("xy") + bytes({0x01, 0x49}) + opaque("xyz") + bytes({0x01, 0x4A}) +
             opaque(every_byte) + bytes({0x01, 0x01})},
        {"binary element: text after a child stays text",
         header + sync + bytes({0x00, 0x16, 0x49}) + str_i("a") + bytes({0x4A}) + str_i("x") +
             bytes({0x01}) + str_i("b<") + bytes({0x4A, 0x01}) + str_i("c") + bytes({0x01, 0x01})},
        {"binary element: empty",
         header + sync + bytes({0x00, 0x16, 0x49}) + opaque("") + bytes({0x01, 0x09, 0x01})},
        {"every binary element",
         header + bytes({0x00, 0x00, 0x45, 0x00, 0x0A, 0x5C}) + opaque("1") +
             bytes({0x01, 0x00, 0x0F, 0x60}) + opaque("12") + bytes({0x01, 0x00, 0x10, 0x52}) +
             opaque("123") + bytes({0x01, 0x00, 0x11, 0x5F}) + opaque("1234") +
             bytes({0x01, 0x00, 0x14, 0x58}) + opaque("12345") + bytes({0x01, 0x00, 0x15, 0x50}) +
             opaque("123456") + bytes({0x01, 0x00, 0x16, 0x4A}) + opaque("1234567") +
             bytes({0x01, 0x01})},
        {"long opaque length",
         header + sync + bytes({0x4E}) + opaque(std::string(70000, 'm')) + bytes({0x01, 0x01})},
        {"WBXML 1.1 and public identifier 0 with an index",
         bytes({0x01, 0x00, 0x00, 0x6A, 0x00}) + sync + bytes({0x01})},
        {"WBXML 1.2, unknown character set",
         bytes({0x02, 0x01, 0x00, 0x00}) + sync + bytes({0x01})},
        {"unreferenced string table",
         bytes({0x03, 0x01, 0x6A, 0x04, 'a', 0, 'b', 0}) + sync + bytes({0x01})},
        {"multi-byte public identifier",
         bytes({0x03, 0x81, 0x01, 0x6A, 0x00}) + sync + bytes({0x01})},
        {"bytes after the document element", header + sync + bytes({0x01, 0x01, 0x03, 'x', 0x00})},
        {"64 levels deep", header + sync + std::string(63, '\x4E') + std::string(64, '\x01')},
    };
    for (const auto& row : rows)
        expect_same_as_libwbxml(row.second, row.first);
}

// A page switch right after another counts, as WBXML has it (libwbxml takes the second switch
// for an element of its own and writes an unknown one).
TEST(AnswerDecoder, PageSwitchesInARowTakeTheLast) {
    std::string xml;
    // Page 7 is selected and at once replaced by page 0 before Sync, then page 2 by page 0 before
    // Status. If the first switch of a pair won, other elements would come out. Status has the
    // content bit but no content and is written as an empty element.
    ASSERT_EQ(0, eas::decode_answer(header + bytes({0x00, 0x07, 0x00, 0x00, 0x45, 0x00, 0x02, 0x00,
                                                    0x00, 0x4E, 0x01, 0x01}),
                                    xml));
    // 21 is the length of the declaration <?xml version="1.0"?>, which stands before the document
    // type.
    EXPECT_EQ(eas::activesync_doctype(), xml.substr(21, eas::activesync_doctype().size()));
    EXPECT_EQ("<Sync xmlns=\"AirSync:\"><Status/></Sync>",
              xml.substr(21 + eas::activesync_doctype().size()));
}

// Every token of every code page has the same element name and namespace as in libwbxml's
// tables, and the same text handling.
TEST(AnswerDecoder, CodePagesAreLibwbxmlsCodePages) {
    // Published tokens newer than libwbxml's tables (page, token, element): 16.1's
    // AccountOnlyRemoteWipe in Provision.
    const struct {
        int page;
        int token;
        const char* name;
    } newer[] = {{14, 0x3B, "AccountOnlyRemoteWipe"}};
    int defined = 0;
    for (int page = 0; page < 256; ++page) {
        // Element tokens run from 0x05 to 0x3F; lower values are global tokens and the bits above
        // are flags. With 256 pages this makes 15104 small documents.
        for (int token = 0x05; token < 0x40; ++token) {
            // The texts mix a character to escape, a control byte and a byte that is not valid
            // UTF-8, in inline and opaque form, so an element that is treated as binary on one
            // side only shows up as a difference.
            const std::string doc = header + bytes({0x00, page, 0x40 | token}) + str_i("a<\x01") +
                                    opaque("\xFF&b") + bytes({0x01});
            std::string reference;
            // For a token missing from its tables libwbxml either fails or writes an element whose
            // name starts with "unknown"; both count as not known.
            const bool known = libwbxml_to_xml(doc, reference) == 0 &&
                               reference.find("<unknown") == std::string::npos;
            std::string xml;
            const int code = eas::decode_answer(doc, xml);
            const auto added = std::find_if(std::begin(newer), std::end(newer), [&](const auto& n) {
                return n.page == page && n.token == token;
            });
            if (added != std::end(newer)) {
                // This fails once libwbxml learns the element. The entry can then leave the list,
                // and the token is compared like the others.
                EXPECT_FALSE(known) << "libwbxml knows it now: compare as usual";
                EXPECT_EQ(0, code) << page << " " << token;
                EXPECT_NE(std::string::npos, xml.find(std::string("<") + added->name))
                    << page << " " << token;
                continue;
            }
            // Where the reference knows no element the decoder must refuse, so an extra entry in
            // its tables is found just as a missing one is.
            if (!known) {
                EXPECT_EQ(eas::decode_error::unknown_element, code) << page << " " << token;
                continue;
            }
            ++defined;
            EXPECT_EQ(0, code) << page << " " << token;
            EXPECT_EQ(reference, xml) << page << " " << token;
        }
    }
    // Without a lower bound the test could pass with hardly anything compared, for instance if the
    // reference refused nearly every document.
    EXPECT_GT(defined, 500);
}

// ---------------------------------------------------------------------------------------------
// Generated documents: random trees over the code pages with random texts.

class document_generator {
public:
    // The fixed seed repeats the same sequence of documents on each run with the same standard
    // library, so a failing document number can be looked up again.
    explicit document_generator(std::uint32_t seed) : random_(seed) {}

    std::string document() {
        // No real page equals -1, so the first tag of each document is preceded by a page switch,
        // whatever page the previous document ended on.
        page_ = -1;
        std::string out = header;
        element(out, 0);
        // One document in ten carries an extra end token and a string after its document element,
        // which both decoders have to pass over.
        if (coin(10))
            out += bytes({0x01, 0x03, 'z', 0x00});
        return out;
    }

private:
    // Draws 0 to 99, so coin(15) is true for 0 to 14, which is 15 percent.
    bool coin(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // Writes a page switch when the page changes and now and then a needless one. A tag always
    // follows directly, so two switches never stand in a row; libwbxml reads that case differently
    // and the comparison would fail.
    void token(std::string& out, int page, int code) {
        if (page != page_ || coin(5)) {
            out += '\0';
            out += static_cast<char>(page);
            page_ = page;
        }
        out += static_cast<char>(code);
    }

    std::string text() {
        // There is no zero byte in here because the same texts go into inline strings. Bytes are
        // drawn one by one, so the high ones seldom form valid UTF-8.
        static const char alphabet[] = "abc <>&\"'\r\n\t\x01\x7F\xC3\xA9\xFF";
        std::string t;
        // One text in ten is empty on purpose; most others have at most 11 bytes, and about one in
        // twenty may reach 299, long enough for block-wise scanning.
        const int length = coin(10) ? 0 : pick(coin(5) ? 300 : 12);
        for (int i = 0; i < length; ++i)
            t += alphabet[pick(sizeof alphabet - 1)];
        return t;
    }

    // Writes one element with its children by recursion. Page and token are drawn again until
    // libwbxml knows the pair, because the reference has to accept the whole document.
    void element(std::string& out, int depth) {
        int page, code;
        const char* name = nullptr;
        do {
            if (coin(15)) {
                // The binary elements, for their Base64 text.
                static const int binary[][2] = {{22, 9},  {22, 10}, {17, 31}, {20, 24},
                                                {15, 32}, {21, 16}, {16, 18}, {10, 28}};
                const int i = pick(8);
                page = binary[i][0];
                code = binary[i][1];
            } else {
                // More than half of the draws stay on the first three pages, so that neighbouring
                // elements often share a page and no switch is needed between them.
                page = coin(60) ? pick(3) : pick(25);
                code = 5 + pick(59);
            }
            std::string probe;
            // The probe is a complete document with a single empty element. The token goes in
            // without the content bit, so no end token is required.
            name = libwbxml_to_xml(header + bytes({0x00, page, code}), probe) == 0 &&
                           probe.find("<unknown") == std::string::npos
                       ? "known"
                       : nullptr;
        } while (!name);
        // An element without content gets no end token, hence the early return. From depth 12 on
        // this is forced, so a document has at most 13 levels and stays far below the limit of 64.
        if (coin(15) || depth >= 12) {
            token(out, page, code);
            return;
        }
        token(out, page, 0x40 | code);
        // Up to five children near the root and up to two further down. Zero is possible too,
        // which gives an element that is opened and closed with nothing inside.
        const int children = pick(depth < 3 ? 6 : 3);
        for (int i = 0; i < children; ++i) {
            // Two of the four cases lead to the default, so about half of the children are
            // elements and the rest are split between inline and opaque texts.
            switch (pick(4)) {
            case 0:
                out += str_i(text());
                break;
            case 1:
                out += opaque(text());
                break;
            default:
                element(out, depth + 1);
            }
        }
        // Closes the tag written with the content bit above; one without the other would unbalance
        // the document.
        out += '\x01';
    }

    std::mt19937 random_;
    // The page last selected in the current document. It must change together with the bytes
    // written, or a tag would be read on the wrong page.
    int page_ = -1;
};

TEST(AnswerDecoder, GeneratedDocumentsDecodeAsLibwbxmlDecodesThem) {
    document_generator generate(20261216);
    for (int i = 0; i < 1500; ++i)
        expect_same_as_libwbxml(generate.document(), "document " + std::to_string(i));
}

// Long texts are searched for escaped bytes several bytes at a time: one such byte at every
// place in texts around those block sizes, alone and with a second one further on.
TEST(AnswerDecoder, EscapedBytesAnywhereInLongTextsDecodeAsLibwbxmlDecodesThem) {
    const std::string sync = bytes({0x00, 0x00, 0x45});
    for (const char escaped : {'<', '>', '&', '"', '\''}) {
        // The lengths lie just below, on and just above multiples of 16 and 32, where a block
        // search passes to the next block or to the remaining bytes. With five characters and two
        // forms each this makes 3200 documents.
        for (const std::size_t length : {15, 16, 17, 31, 32, 33, 47, 64, 65}) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text[at] = escaped;
                const std::string what = std::string(1, escaped) + " at " + std::to_string(at) +
                                         " of " + std::to_string(length);
                expect_same_as_libwbxml(header + sync + str_i(text) + bytes({0x01}), what);
                // Halfway between the first place and the last byte, rounded towards the end: for
                // length 16 and place 3 it is 15 - 12 / 2 = 9. When the first place is already the
                // last byte both coincide, and the ampersand replaces the character there.
                const std::size_t later = length - 1 - (length - 1 - at) / 2;
                text[later] = '&';
                expect_same_as_libwbxml(header + sync + opaque(text) + bytes({0x01}),
                                        what + ", & at " + std::to_string(later));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Refused answers.

TEST(AnswerDecoder, RefusesWhatActiveSyncAnswersDoNotUseWithAReason) {
    const std::string sync = bytes({0x00, 0x00, 0x45});
    // One MiB of text that each two-byte reference below would insert again. Expanding all 1000
    // would give about a gigabyte, so the row shows that a small answer cannot grow that way: the
    // reference itself is refused.
    const std::string string_table = std::string(1 << 20, 's') + '\0';
    std::string references;
    for (int i = 0; i < 1000; ++i)
        references += bytes({0x83, 0x00});
    // Each row breaks one rule. C3 10 'a' announces 16 bytes and gives one, C3 85 ends inside the
    // length, and the run of 81 bytes makes a number longer than the five bytes that 32 bits need.
    // C5 is the Sync tag with the attribute bit 0x80 set. The first row on depth has Sync and 64
    // elements within, one level more than the deepest accepted document.
    const std::pair<std::string, int> rows[] = {
        {"", eas::decode_error::not_wbxml},
        {std::string(12, '\0'), eas::decode_error::not_wbxml},
        {"<html><body>Service Unavailable</body></html>", eas::decode_error::not_wbxml},
        {bytes({0x03}), eas::decode_error::truncated},
        {bytes({0x03, 0x01, 0x6A}), eas::decode_error::truncated},
        {bytes({0x03, 0x01, 0x6A, 0x05, 'a'}), eas::decode_error::truncated},
        {bytes({0x03, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01, 0x6A, 0x00}),
         eas::decode_error::truncated},
        {bytes({0x03, 0x01, 0x04, 0x00}) + sync + bytes({0x01}), eas::decode_error::charset},
        {header, eas::decode_error::no_root},
        {header + bytes({0x00, 0x07}), eas::decode_error::no_root},
        {header + sync, eas::decode_error::truncated},
        {header + sync + bytes({0x4E}) + "\x03no end", eas::decode_error::truncated},
        {header + sync + bytes({0xC3, 0x85}), eas::decode_error::truncated},
        {header + sync + bytes({0xC3, 0x10, 'a'}), eas::decode_error::truncated},
        {header + bytes({0x00}), eas::decode_error::truncated},
        // An entity whose code does not fit 31 bits.
        {header + sync + bytes({0x02, 0x88, 0x80, 0x80, 0x80, 0x00, 0x01}),
         eas::decode_error::entity},
        {header + sync + bytes({0x02, 0x41, 0x01}), eas::decode_error::entity},
        {header + sync + bytes({0x83, 0x00, 0x01}), eas::decode_error::string_table_reference},
        {bytes({0x03, 0x01, 0x6A}) + mb_u_int32(string_table.size()) + string_table + sync +
             references + bytes({0x01}),
         eas::decode_error::string_table_reference},
        {header + bytes({0x00, 0x00, 0xC5, 0x01, 0x01}), eas::decode_error::attributes},
        {header + bytes({0x00, 0x00, 0x85, 0x01}), eas::decode_error::attributes},
        {header + sync + bytes({0x04, 0x00, 0x01}), eas::decode_error::unsupported_token},
        {header + sync + bytes({0x43, 0x05, 0x01, 0x01}), eas::decode_error::unsupported_token},
        {header + sync + bytes({0x40, 'x', 0x00, 0x01}), eas::decode_error::unsupported_token},
        {header + sync + bytes({0xC0, 0x01}), eas::decode_error::unsupported_token},
        {header + sync + bytes({0x80, 0x00, 0x01}), eas::decode_error::unsupported_token},
        {header + bytes({0x01}), eas::decode_error::unsupported_token},
        {header + bytes({0x00, 0x07, 0x7F, 0x01}), eas::decode_error::unknown_element},
        {header + bytes({0x00, 0x63, 0x45, 0x01}), eas::decode_error::unknown_element},
        {header + sync + std::string(64, '\x4E') + std::string(65, '\x01'),
         eas::decode_error::too_deep},
        {header + sync + std::string(25000, '\x4E') + std::string(25001, '\x01'),
         eas::decode_error::too_deep},
        {header + str_i("x") + sync + bytes({0x01}), eas::decode_error::text_outside},
    };
    for (const auto& row : rows) {
        // A refused answer must leave the output alone, so a value set beforehand has to survive;
        // the tree below gets the same treatment.
        std::string xml = "untouched";
        EXPECT_EQ(row.second, eas::decode_answer(row.first, xml))
            << printable(row.first.substr(0, 40));
        EXPECT_EQ("untouched", xml);
        // Ensures that each reason in the table also has a text, so a code added without a message
        // is noticed here.
        EXPECT_FALSE(eas::wbxml_error_text(row.second).empty());
        boost::property_tree::ptree tree;
        tree.put("untouched", "yes");
        // The tree decoder has to give the same reason as the text decoder, so that callers can
        // switch between the two without handling errors differently.
        EXPECT_EQ(row.second, eas::decode_answer(row.first, tree))
            << "tree: " << printable(row.first.substr(0, 40));
        EXPECT_EQ("yes", tree.get<std::string>("untouched", ""));
    }
}

// Opaque data is bytes: a message text holding zero bytes comes out of the tree exactly as the
// server sent it, through the readers of Sync and ItemOperations answers. Only the XML text,
// which cannot carry a zero byte, refuses it.
TEST(AnswerDecoder, OpaqueDataKeepsZeroBytesInTheTree) {
    using namespace localserver::wbxml;
    const std::string mime("Subject: x\r\n\r\nbody \0 with\0\0zeros\r\n\xff\0", 33);
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> texts{{"a message text", mime},
                                  {"only a zero byte", std::string(1, '\0')},
                                  {"every byte value", [] {
                                       std::string all;
                                       // Starts at 0, unlike the every_byte text of the
                                       // hand-written rows, because here the zero byte is the
                                       // point.
                                       for (int i = 0; i < 256; ++i)
                                           all += char(i);
                                       return all;
                                   }()}};
    for (const Case& c : texts) {
        // Builds a Sync answer with one added message whose body data is the text. Each start
        // needs its own end: seven are opened here and seven closed.
        localserver::wbxml_writer sync;
        sync.start(airsync, airsync_tag::sync)
            .start(airsync, airsync_tag::collections)
            .start(airsync, airsync_tag::collection)
            .element(airsync, airsync_tag::sync_key, "k2")
            .element(airsync, airsync_tag::collection_id, "1")
            .element(airsync, airsync_tag::status, 1)
            .start(airsync, airsync_tag::commands)
            .start(airsync, airsync_tag::add)
            .element(airsync, airsync_tag::server_id, "1:1")
            .start(airsync, airsync_tag::application_data)
            .start(airsyncbase, airsyncbase_tag::body)
            .element(airsyncbase, airsyncbase_tag::type, 4)
            .element(airsyncbase, airsyncbase_tag::data, c.text)
            .end()
            .end()
            .end()
            .end()
            .end()
            .end()
            .end();
        std::string xml = "untouched";
        // The same bytes are refused as text and accepted as a tree just below, so the refusal
        // comes from the output form and not from a fault in the document.
        EXPECT_EQ(eas::decode_error::zero_byte, eas::decode_answer(sync.data(), xml)) << c.what;
        boost::property_tree::ptree tree;
        ASSERT_EQ(0, eas::decode_answer(sync.data(), tree)) << c.what;
        const eas::sync::response answer(tree);
        ASSERT_EQ(1u, answer.added.size()) << c.what;
        // The printable form comes first to give a readable message; the raw comparison after it
        // decides whether the bytes are really equal.
        EXPECT_EQ(printable(c.text), printable(answer.added[0].second.data)) << c.what;
        EXPECT_EQ(c.text, answer.added[0].second.data) << c.what;
        // The body has type 4 and nothing in the answer marks it as cut off, so it counts as the
        // whole message even though it holds zero bytes.
        EXPECT_TRUE(answer.added[0].second.whole_mime) << c.what;

        // The same text once more inside an ItemOperations answer, because that goes through a
        // reader of its own.
        localserver::wbxml_writer fetch;
        fetch.start(itemoperations, itemoperations_tag::item_operations)
            .element(itemoperations, itemoperations_tag::status, 1)
            .start(itemoperations, itemoperations_tag::response)
            .start(itemoperations, itemoperations_tag::fetch)
            .element(itemoperations, itemoperations_tag::status, 1)
            .element(airsync, airsync_tag::collection_id, "1")
            .element(airsync, airsync_tag::server_id, "1:1")
            .start(itemoperations, itemoperations_tag::properties)
            .start(airsyncbase, airsyncbase_tag::body)
            .element(airsyncbase, airsyncbase_tag::type, 4)
            .element(airsyncbase, airsyncbase_tag::data, c.text)
            .end()
            .end()
            .end()
            .end()
            .end();
        boost::property_tree::ptree fetched;
        ASSERT_EQ(0, eas::decode_answer(fetch.data(), fetched)) << c.what;
        const eas::itemoperations::multi_fetch_response results(fetched);
        ASSERT_EQ(1u, results.results.size()) << c.what;
        EXPECT_EQ(c.text, results.results[0].data) << c.what;
    }
}

TEST(AnswerDecoder, XmlTextStopsAtTheGivenLimit) {
    // Each ampersand takes five bytes once escaped, so 10000 bytes of data become more than 50000
    // of text. The limit therefore has to be checked against what is written, not against the size
    // of the input.
    const std::string doc = header + bytes({0x00, 0x00, 0x45, 0x4E}) +
                            opaque(std::string(10000, '&')) + bytes({0x01, 0x01});
    std::string xml;
    ASSERT_EQ(0, eas::decode_answer(doc, xml));
    const std::size_t size = xml.size();
    // The limit is inclusive: a text of exactly this size passes and one byte less is too little.
    EXPECT_EQ(0, eas::decode_answer(doc, xml, size));
    EXPECT_EQ(eas::decode_error::too_large, eas::decode_answer(doc, xml, size - 1));
    // The limit of a tree is the length of the text that it stands for.
    boost::property_tree::ptree tree;
    // The tree stores each ampersand as a single character but is still charged its five escaped
    // bytes, so both forms accept and refuse the same answers.
    EXPECT_EQ(0, eas::decode_answer(doc, tree, size));
    EXPECT_EQ(eas::decode_error::too_large, eas::decode_answer(doc, tree, size - 1));
}

TEST(AnswerDecoder, ReasonsReadWell) {
    // The number in the message comes from max_answer_depth. A change of that constant shows up
    // here and in the rows that count levels.
    EXPECT_EQ("elements nested more than 64 deep",
              eas::wbxml_error_text(eas::decode_error::too_deep));
    EXPECT_EQ("character entities are not used in ActiveSync answers",
              eas::wbxml_error_text(eas::decode_error::entity));
    EXPECT_EQ("not a WBXML document", eas::wbxml_error_text(eas::decode_error::not_wbxml));
}

// ---------------------------------------------------------------------------------------------
// The readers refuse texts nested too deeply for their recursive tree reader.

template <typename Response> std::string read_error(const std::string& xml) {
    // Returns the bare message of a parser error, without the file name and line that what() would
    // add, or "read" on success. Other exceptions are not caught and fail the test.
    try {
        Response r(xml);
    } catch (const boost::property_tree::xml_parser_error& e) {
        return e.message();
    }
    return "read";
}

// All opening tags come first and then all closing ones: nested("<a>", "</a>", 2) gives
// <a><a></a></a>, so depth is also the number of levels.
std::string nested(const std::string& open, const std::string& close, int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i)
        out += open;
    for (int i = 0; i < depth; ++i)
        out += close;
    return out;
}

TEST(AnswerReaders, RefuseTextsNestedTooDeeply) {
    // The readers report the depth in the same words as the decoder, as a parser error, so users
    // see one message for either case.
    const std::string too_deep = "elements nested more than 64 deep";
    // In the third row 64 opening tags of three characters take 192, so the insertion puts the
    // empty element inside the innermost one, on level 65. The last two rows hide angle brackets
    // in attribute values, comments and CDATA. If the </a> in CDATA were counted as a closing tag,
    // the depth would never build up and the text would be let through.
    const std::pair<const char*, std::string> rows[] = {
        {"25,000 levels", "<Sync>" + nested("<a>", "</a>", 25000) + "</Sync>"},
        {"65 levels", nested("<Sync>", "</Sync>", 65)},
        {"an empty element on level 65", nested("<a>", "</a>", 64).insert(64 * 3, "<b/>")},
        {"quoted '>' and '/>' in values", nested("<a x='>' y=\"/>\">", "</a>", 65)},
        {"after a comment, CDATA, an instruction and a document type",
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"<a>\">]><!-- <a> -->" +
             nested("<a><![CDATA[</a>]]>", "</a>", 65)},
    };
    for (const auto& row : rows) {
        // The limit applies before the content matters, so all three readers refuse the same text
        // whatever its root element is called.
        EXPECT_EQ(too_deep, read_error<eas::foldersync::response>(row.second)) << row.first;
        EXPECT_EQ(too_deep, read_error<eas::sync::response>(row.second)) << row.first;
        EXPECT_EQ(too_deep, read_error<eas::itemoperations::fetch_response>(row.second))
            << row.first;
    }
}

TEST(AnswerReaders, ReadTheDeepestAnswerTheDecoderGives) {
    // 64 levels: Sync and 63 elements within, the innermost without content.
    std::string xml;
    // Sync and 62 open elements make 63 levels, and 0x0E without the content bit is the 64th. Only
    // the 63 with content need an end token. Together with the refusal of 65 levels this fixes the
    // limit on both sides.
    ASSERT_EQ(0, eas::decode_answer(header + bytes({0x00, 0x00, 0x45}) + std::string(62, '\x4E') +
                                        bytes({0x0E}) + std::string(63, '\x01'),
                                    xml));
    EXPECT_EQ("read", read_error<eas::sync::response>(xml));
    EXPECT_EQ("read", read_error<eas::sync::response>(nested("<a>", "</a>", 64)));
    // The tags in the comment and in the attribute value are not elements, so this text is one
    // level deep. A check that merely counted angle brackets would refuse it.
    EXPECT_EQ("read", read_error<eas::sync::response>("<!-- " + nested("<a>", "</a>", 100) +
                                                      " --><a x='<b><c>'/>"));
}

} // namespace
