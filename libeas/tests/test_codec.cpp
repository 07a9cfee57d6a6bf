// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/codec.hpp"
#include "eas/foldersync.hpp"
#include "eas/itemoperations.hpp"
#include "eas/sync.hpp"
#include "testing/wbxml_bytes.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <istream>
#include <string>
#include <vector>

namespace {

using testsupport::bytes;
using testsupport::encode;
using testsupport::hex;

std::string decode(const bytes& wbxml) {
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    const int code = eas::wbxml_to_xml(std::string(wbxml.begin(), wbxml.end()), out, length);
    EXPECT_EQ(0, code) << eas::wbxml_error_text(code);
    return code == 0 ? std::string(reinterpret_cast<char*>(out.get()), length) : std::string();
}

// Appends an inline string token (STR_I): 0x03, the text, 0x00.
void str_i(bytes& b, const std::string& text) {
    b.push_back(0x03);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0x00);
}

} // namespace

TEST(Codec, FolderSyncRequestMatchesTheCodePageTables) {
    // FolderHierarchy is code page 7: FolderSync 0x16, SyncKey 0x12 (0x40 = has content).
    const bytes expected = {0x03, 0x01, 0x6A, 0x00, 0x00, 0x07, 0x56,
                            0x52, 0x03, 0x30, 0x00, 0x01, 0x01};
    EXPECT_EQ(hex(expected), hex(encode(eas::foldersync::request("0").xml())));
}

TEST(Codec, SyncRequestSwitchesToAirSyncBaseAndDropsTemplateBlanks) {
    // AirSync is code page 0, AirSyncBase page 17. The blanks between the template's
    // elements produce no text tokens; a value's surrounding blanks are trimmed.
    const eas::sync::request request(" 1 ", "5", eas::sync::no_filter, eas::sync::truncate_all, 25,
                                     0);
    bytes e = {0x03, 0x01, 0x6A, 0x00};
    e.push_back(0x45); // Sync
    e.push_back(0x5C); // Collections
    e.push_back(0x4F); // Collection
    e.push_back(0x4B); // SyncKey
    str_i(e, "1");
    e.push_back(0x01);
    e.push_back(0x52); // CollectionId
    str_i(e, "5");
    e.push_back(0x01);
    e.push_back(0x1E); // DeletesAsMoves, empty
    e.push_back(0x13); // GetChanges, empty
    e.push_back(0x57); // Options
    e.push_back(0x58); // FilterType
    str_i(e, "0");
    e.push_back(0x01);
    e.push_back(0x62); // MIMESupport
    str_i(e, "2");
    e.push_back(0x01);
    e.insert(e.end(), {0x00, 0x11}); // switch to AirSyncBase
    e.push_back(0x45);               // BodyPreference
    e.push_back(0x46);               // Type
    str_i(e, "4");
    e.push_back(0x01);
    e.push_back(0x01);               // end BodyPreference
    e.insert(e.end(), {0x00, 0x00}); // back to AirSync
    e.push_back(0x63);               // MIMETruncation
    str_i(e, "0");
    e.push_back(0x01);
    e.push_back(0x01); // end Options
    e.push_back(0x01); // end Collection
    e.push_back(0x01); // end Collections
    e.push_back(0x55); // WindowSize
    str_i(e, "25");
    e.push_back(0x01);
    e.push_back(0x01); // end Sync
    EXPECT_EQ(hex(e), hex(encode(request.xml())));
}

TEST(Codec, EveryRequestStartsWithVersionPublicIdAndCharset) {
    const std::vector<std::string> requests = {
        eas::foldersync::request("0").xml(),
        eas::sync::request("0", "1", eas::sync::no_filter, eas::sync::truncate_all, 25, 0).xml(),
        eas::itemoperations::fetch_request("1", "1:1").xml(),
    };
    for (const std::string& xml : requests) {
        const bytes b = encode(xml);
        ASSERT_GE(b.size(), 4u);
        EXPECT_EQ("03 01 6A 00", hex(bytes(b.begin(), b.begin() + 4))) << xml;
    }
}

TEST(Codec, DecodesToCompactXmlWithoutPrefixes) {
    // FolderSync answer: Status 1, SyncKey "1", one Add.
    bytes b = {0x03, 0x01, 0x6A, 0x00, 0x00, 0x07, 0x56};
    b.push_back(0x4C); // Status
    str_i(b, "1");
    b.push_back(0x01);
    b.push_back(0x52); // SyncKey
    str_i(b, "1");
    b.push_back(0x01);
    b.push_back(0x4E); // Changes
    b.push_back(0x4F); // Add
    b.push_back(0x48); // ServerId
    str_i(b, "7");
    b.push_back(0x01);
    b.push_back(0x49); // ParentId
    str_i(b, "0");
    b.push_back(0x01);
    b.push_back(0x47); // DisplayName
    str_i(b, "Inbox");
    b.push_back(0x01);
    b.push_back(0x4A); // Type
    str_i(b, "2");
    b.insert(b.end(), {0x01, 0x01, 0x01, 0x01});

    const std::string xml = decode(b);
    EXPECT_EQ(std::string::npos, xml.find('\n')) << xml;
    const eas::foldersync::response r(xml);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("1", r.sync_key);
    ASSERT_EQ(1u, r.added.size());
    EXPECT_EQ("7", r.added[0].server_id);
    EXPECT_EQ("0", r.added[0].parent_id);
    EXPECT_EQ("Inbox", r.added[0].display_name);
    EXPECT_EQ(2, r.added[0].type);
}

TEST(Codec, DecodingUsesTheActiveSyncPagesWhateverThePublicId) {
    // Public id 1 (unknown), 4 (WML 1.1), 0x0B (SyncML): the same FolderSync either way.
    for (unsigned char id : {0x01, 0x04, 0x0B}) {
        const bytes b = {0x03, id,   0x6A, 0x00, 0x00, 0x07, 0x56,
                         0x52, 0x03, 0x30, 0x00, 0x01, 0x01};
        EXPECT_NE(std::string::npos,
                  decode(b).find("<FolderSync xmlns=\"FolderHierarchy:\"><SyncKey>0</SyncKey>"
                                 "</FolderSync>"))
            << int(id);
    }
}

TEST(Codec, DecodingKeepsMimeTextExactly) {
    // ItemOperations (page 20) answer whose Data holds text with blanks and CR LF at both ends.
    const std::string mime = "\r\n  From: a@b\r\nSubject: <&>\r\n\r\nbody\r\n\r\n";
    bytes b = {0x03, 0x01, 0x6A, 0x00, 0x00, 0x14};
    b.push_back(0x45); // ItemOperations
    b.push_back(0x4E); // Response
    b.push_back(0x46); // Fetch
    b.push_back(0x4D); // Status
    str_i(b, "1");
    b.push_back(0x01);
    b.push_back(0x4B); // Properties
    b.insert(b.end(), {0x00, 0x11});
    b.push_back(0x4A); // Body
    b.push_back(0x4B); // Data
    str_i(b, mime);
    b.insert(b.end(), {0x01, 0x01});
    b.insert(b.end(), {0x00, 0x14});
    b.insert(b.end(), {0x01, 0x01, 0x01, 0x01});

    const eas::itemoperations::fetch_response r(decode(b));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(mime, r.data);
}

TEST(Codec, ErrorsAreCodesWithTheConverterText) {
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 77;
    const int code = eas::xml_to_wbxml("<FolderSync", out, length);
    EXPECT_NE(0, code);
    EXPECT_FALSE(out);
    EXPECT_EQ(77u, length);
    EXPECT_FALSE(eas::wbxml_error_text(code).empty());

    EXPECT_NE(0, eas::wbxml_to_xml("not wbxml at all", out, length));
    EXPECT_FALSE(out);
    EXPECT_EQ("No Error", eas::wbxml_error_text(0));
}

TEST(Codec, DoctypeNamesTheActiveSyncPublicIdentifier) {
    const std::string& doctype = eas::activesync_doctype();
    EXPECT_EQ(0u, doctype.find("<!DOCTYPE ActiveSync PUBLIC \"-//MICROSOFT//DTD ActiveSync//EN\""));
    EXPECT_EQ(&doctype, &eas::activesync_doctype());
}

TEST(Codec, ImemstreamReadsTheBlockInPlace) {
    const std::string text = "<a><b>1</b></a>";
    eas::imemstream buffer(text.data(), text.size());
    std::istream stream(&buffer);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(stream, tree, 0);
    EXPECT_EQ(1, tree.get<int>("a.b"));
}

TEST(RequestTemplate, ReplacesOnlyTheFirstOccurrenceAndEscapesValues) {
    std::string text = "<a>{X}</a><b>{X}</b>";
    eas::replace_placeholder(text, "{X}", "1");
    EXPECT_EQ("<a>1</a><b>{X}</b>", text);

    std::string hostile = "<SyncKey>{K}</SyncKey>";
    eas::replace_placeholder(hostile, "{K}", "</SyncKey><GetChanges/>&");
    EXPECT_EQ("<SyncKey>&lt;/SyncKey&gt;&lt;GetChanges/&gt;&amp;</SyncKey>", hostile);

    // A value that names a later placeholder is not filled by the later replacement.
    std::string chained = "<a>{A}</a><b>{B}</b>";
    eas::replace_placeholder(chained, "{A}", "{B}");
    eas::replace_placeholder(chained, "{B}", "2");
    EXPECT_EQ("<a>&#123;B}</a><b>2</b>", chained);
}
