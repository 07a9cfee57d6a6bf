// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/codec.hpp"
#include "eas/sync.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <sstream>

using eas::sync::request;
using eas::sync::response;

namespace {

// Fixes everything but the sync key: collection 5, no filter, a window of 25 and no heartbeat. The
// exact text expected in the template test depends on these values.
request download_request(const std::string& key) {
    return request(key, "5", eas::sync::no_filter, eas::sync::truncate_all, 25, 0);
}

// Wraps the inner XML in a single Collection, so a test spells out just the elements it is about.
// The names carry no namespace prefix.
std::string collection(const std::string& inner) {
    return "<Sync><Collections><Collection>" + inner + "</Collection></Collections></Sync>";
}

} // namespace

// The whole text is compared, including the single and double spaces between elements, so a change
// in layout fails here even if the XML means the same.
TEST(SyncRequest, DownloadRequestIsExactlyTheTemplate) {
    const request r = download_request("7");
    EXPECT_EQ("Sync", r.command());
    // Compares addresses, not text: command() must return a reference to one string shared by the
    // requests, not to a member of each.
    EXPECT_EQ(&r.command(), &download_request("0").command());
    EXPECT_EQ(eas::activesync_doctype() +
                  "<Sync xmlns=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\"><Collections>"
                  "<Collection> <SyncKey>7</SyncKey> <CollectionId>5</CollectionId> "
                  "<DeletesAsMoves/> <GetChanges/> <Options>  <FilterType>0</FilterType>  "
                  "<MIMESupport>2</MIMESupport>  <airsyncbase:BodyPreference>  "
                  "<airsyncbase:Type>4</airsyncbase:Type>  </airsyncbase:BodyPreference>  "
                  "<MIMETruncation>0</MIMETruncation> </Options></Collection></Collections>"
                  "<WindowSize>25</WindowSize></Sync>",
              r.xml());
}

// The key is compared as text with "0". An empty key and "00" are other keys and still ask for
// changes, which a comparison by number would get wrong for "00".
TEST(SyncRequest, GetChangesOnlyForKeysOtherThanZero) {
    EXPECT_EQ(std::string::npos, download_request("0").xml().find("GetChanges"));
    EXPECT_NE(std::string::npos, download_request("").xml().find("<GetChanges/>"));
    EXPECT_NE(std::string::npos, download_request("00").xml().find("<GetChanges/>"));
}

// Window and heartbeat are written only when they are above zero; 0 and negative values leave the
// element out altogether. When both are present, HeartbeatInterval comes before WindowSize, and
// both follow the closing Collections tag.
TEST(SyncRequest, OptionalElements) {
    struct row {
        int window, heartbeat;
        // The expected end of the request, starting at the closing Collections tag so that an
        // unwanted element after it would show as well.
        const char* tail;
    };
    const row rows[] = {
        {0, 0, "</Collections></Sync>"},
        {-3, -1, "</Collections></Sync>"},
        {25, 0, "</Collections><WindowSize>25</WindowSize></Sync>"},
        {0, 60, "</Collections><HeartbeatInterval>60</HeartbeatInterval></Sync>"},
        {100, 480,
         "</Collections><HeartbeatInterval>480</HeartbeatInterval>"
         "<WindowSize>100</WindowSize></Sync>"},
    };
    for (const row& c : rows) {
        const std::string xml =
            request("1", "2", eas::sync::no_filter, eas::sync::truncate_all, c.window, c.heartbeat)
                .xml();
        const std::string tail = c.tail;
        // Has to hold before the subtraction below, which is unsigned: with a shorter xml it would
        // wrap and substr() would throw instead of giving a readable failure.
        ASSERT_GE(xml.size(), tail.size());
        EXPECT_EQ(tail, xml.substr(xml.size() - tail.size())) << c.window << " " << c.heartbeat;
    }
}

// The named constants go into the request as plain numbers: one_month becomes 5 and truncate_none
// becomes 8, while no_filter and truncate_all give the two zeros in the template test.
TEST(SyncRequest, CodesAreWrittenInDecimal) {
    const std::string xml =
        request("1", "2", eas::sync::one_month, eas::sync::truncate_none, 25, 0).xml();
    EXPECT_NE(std::string::npos, xml.find("<FilterType>5</FilterType>"));
    EXPECT_NE(std::string::npos, xml.find("<MIMETruncation>8</MIMETruncation>"));
}

// The id would close its own element and open another if it were copied in as it is. With < and >
// written as &lt; and &gt; it stays the text of CollectionId.
TEST(SyncRequest, HostileCollectionIdStaysInsideItsElement) {
    const request r("1", "5</CollectionId><X>", eas::sync::no_filter, eas::sync::truncate_all, 25,
                    0);
    EXPECT_NE(std::string::npos,
              r.xml().find("<CollectionId>5&lt;/CollectionId&gt;&lt;X&gt;</CollectionId>"));
}

// The values look like the template's own placeholders. If they were filled in a second time, the
// sync key would turn into a GetChanges element and the collection id into the filter number.
TEST(SyncRequest, ValuesHoldingPlaceholdersAreNotFilledAgain) {
    // The request as the server reads it: encoded, decoded, parsed.
    const request r("{GET_CHANGES}", "{FILTER_TYPE}", eas::sync::no_filter, eas::sync::truncate_all,
                    25, 0);
    // Both conversions hand back a raw buffer and its length. The strings below are built from the
    // two together, since WBXML may contain zero bytes and would be cut at the first one
    // otherwise.
    boost::shared_ptr<unsigned char> wbxml, xml;
    unsigned int wbxml_length = 0, xml_length = 0;
    // ASSERT and not EXPECT, as the steps after it read the buffer that a failed conversion may
    // not have filled.
    ASSERT_EQ(0, eas::xml_to_wbxml(r.xml(), wbxml, wbxml_length));
    ASSERT_EQ(
        0, eas::wbxml_to_xml(std::string(reinterpret_cast<const char*>(wbxml.get()), wbxml_length),
                             xml, xml_length));
    std::istringstream in(std::string(reinterpret_cast<const char*>(xml.get()), xml_length));
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree);
    // Refers into tree and is valid as long as tree is.
    const auto& c = tree.get_child("Sync.Collections.Collection");
    EXPECT_EQ("{GET_CHANGES}", c.get<std::string>("SyncKey"));
    EXPECT_EQ("{FILTER_TYPE}", c.get<std::string>("CollectionId"));
    // Exactly one: the key is not "0", so the request asks for changes once, and the key's own
    // text must not add a second element.
    EXPECT_EQ(1u, c.count("GetChanges"));
    EXPECT_EQ("0", c.get<std::string>("Options.FilterType"));
}

// An empty body is a valid answer with status 1 and no changes, not malformed XML. The empty flag
// is what tells it from an answer such as <Sync/>, which has the same status, key and id.
TEST(SyncResponse, EmptyAnswer) {
    const response r("");
    EXPECT_TRUE(r.empty);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.sync_key);
    EXPECT_EQ("", r.collection_id);
    EXPECT_TRUE(r.added.empty() && r.changed.empty() && r.deleted.empty());
    EXPECT_FALSE(r.more_available);
}

// There are two sets of defaults. With no Collection the status is the top-level one, or 1, and
// key and id stay empty. A Collection replaces the three values, and what it lacks becomes -1, "0"
// and "0", even when a top-level Status is present. With two Collections the second therefore
// decides: 8, "b" and "2".
TEST(SyncResponse, StatusKeyAndMoreAvailableFromATable) {
    struct row {
        const char* name;
        std::string xml;
        int status;
        const char* sync_key;
        const char* collection_id;
        // An empty MoreAvailable element counts as true, its text "no" as false, and a missing
        // element as false.
        bool more;
    };
    const row rows[] = {
        {"top-level status only", "<Sync><Status>4</Status></Sync>", 4, "", "", false},
        {"neither status", "<Sync/>", 1, "", "", false},
        {"collection without status, key or id", collection(""), -1, "0", "0", false},
        {"collection status overrides top level",
         "<Sync><Status>1</Status><Collections><Collection><Status>3</Status></Collection>"
         "</Collections></Sync>",
         3, "0", "0", false},
        {"empty MoreAvailable means more",
         collection("<SyncKey>2</SyncKey><CollectionId>5</CollectionId><Status>1</Status>"
                    "<MoreAvailable/>"),
         1, "2", "5", true},
        {"MoreAvailable holding no",
         collection("<Status>1</Status><MoreAvailable>no</MoreAvailable>"), 1, "0", "0", false},
        {"status not a number", collection("<Status>abc</Status>"), -1, "0", "0", false},
        {"children not named Collection are skipped",
         "<Sync><Collections><Other><Status>9</Status></Other></Collections></Sync>", 1, "", "",
         false},
        {"last collection wins",
         "<Sync><Collections><Collection><Status>1</Status><SyncKey>a</SyncKey>"
         "<CollectionId>1</CollectionId></Collection><Collection><Status>8</Status>"
         "<SyncKey>b</SyncKey><CollectionId>2</CollectionId></Collection></Collections></Sync>",
         8, "b", "2", false},
    };
    for (const row& c : rows) {
        // Adds the row's name to any failure in this pass of the loop, since the checks below
        // don't print it.
        SCOPED_TRACE(c.name);
        const response r(c.xml);
        EXPECT_FALSE(r.empty);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.sync_key, r.sync_key);
        EXPECT_EQ(c.collection_id, r.collection_id);
        EXPECT_EQ(c.more, r.more_available);
    }
}

// The commands are mixed on purpose of the check: a Delete stands between the two Adds, and the
// Adds must still come out as 5:1, then 5:2. Delete and SoftDelete share one list in document
// order, and the Fetch for 5:7 appears in none of the three lists.
TEST(SyncResponse, CommandsInDocumentOrder) {
    const response r(collection(
        "<Status>1</Status><Commands>"
        "<Add><ServerId>5:1</ServerId><ApplicationData><To>b@x</To>"
        "<From>\"A\" &lt;a@x&gt;</From><Subject> Hi </Subject>"
        "<DateReceived>2012-03-04T05:06:07.000Z</DateReceived><Importance>2</Importance>"
        "<Read>0</Read><Body><Type>4</Type><EstimatedDataSize>1234</EstimatedDataSize>"
        "<Truncated>1</Truncated></Body></ApplicationData></Add>"
        "<Delete><ServerId>5:9</ServerId></Delete>"
        "<Add><ServerId>5:2</ServerId></Add>"
        "<Change><ServerId>5:3</ServerId><ApplicationData><Read>1</Read></ApplicationData></Change>"
        "<SoftDelete><ServerId>5:8</ServerId></SoftDelete>"
        "<Fetch><ServerId>5:7</ServerId></Fetch>"
        "</Commands>"));
    // Stops the test if the count is wrong, because the lines below index both entries.
    ASSERT_EQ(2u, r.added.size());
    EXPECT_EQ("5:1", r.added[0].first);
    const eas::sync::message& m = r.added[0].second;
    EXPECT_EQ("b@x", m.to);
    EXPECT_EQ("\"A\" <a@x>", m.from);
    // The spaces around the subject are kept; the reader doesn't trim text values.
    EXPECT_EQ(" Hi ", m.subject);
    // The date is passed on as the text the server sent, without being parsed.
    EXPECT_EQ("2012-03-04T05:06:07.000Z", m.date_received);
    EXPECT_EQ(2, m.importance);
    EXPECT_FALSE(m.read);
    EXPECT_EQ(1234, m.estimated_data_size);
    EXPECT_TRUE(m.truncated);
    EXPECT_EQ("", m.data);

    // An Add without ApplicationData takes every default.
    const eas::sync::message& d = r.added[1].second;
    // The defaults are not all zero: a message that says nothing counts as read, of importance 1
    // and truncated. Code that looks at truncated can't tell this default from a server that said
    // so.
    EXPECT_EQ("5:2", r.added[1].first);
    EXPECT_EQ("", d.from);
    EXPECT_EQ(1, d.importance);
    EXPECT_TRUE(d.read);
    EXPECT_EQ(0, d.estimated_data_size);
    EXPECT_TRUE(d.truncated);

    ASSERT_EQ(1u, r.changed.size());
    EXPECT_EQ("5:3", r.changed[0].first);
    EXPECT_EQ((std::vector<std::string>{"5:9", "5:8"}), r.deleted);
}

// A value that can't be converted gives the default, not an error: "yes" leaves read at true, and
// "2x" or an empty text leaves importance at 1. Spaces around a number are accepted, so " 2 "
// gives 2, and read takes both 0 and 1 and the words true and false.
TEST(SyncResponse, UnconvertibleValuesTakeDefaults) {
    struct row {
        const char* read;
        const char* importance;
        bool read_value;
        int importance_value;
    };
    const row rows[] = {
        {"0", "0", false, 0},       {"1", "2", true, 2},   {"yes", "2x", true, 1},
        {"false", " 2 ", false, 2}, {"true", "", true, 1},
    };
    for (const row& c : rows) {
        // The Add has no ServerId and the Collection no Status, yet the message is still listed;
        // missing neighbours don't make the reader drop it.
        const response r(collection(std::string("<Commands><Add><ApplicationData><Read>") + c.read +
                                    "</Read><Importance>" + c.importance +
                                    "</Importance></ApplicationData></Add></Commands>"));
        ASSERT_EQ(1u, r.added.size());
        EXPECT_EQ(c.read_value, r.added[0].second.read) << c.read;
        EXPECT_EQ(c.importance_value, r.added[0].second.importance) << c.importance;
    }
}

// The parser's exception reaches the caller unchanged, so whoever builds a response from server
// text has to be ready for it. The empty string is the exception to this, as it is accepted as an
// empty answer.
TEST(SyncResponse, MalformedXmlThrowsTheReadersError) {
    EXPECT_THROW(response("<Sync><Collections>"),
                 boost::property_tree::xml_parser::xml_parser_error);
}

// Commands add up over the Collections, unlike status, key and id, where the last Collection
// replaces the earlier ones. Three Collections with one Add each give three messages.
TEST(SyncResponse, ManyCollectionsCollectAllCommands) {
    std::string xml = "<Sync><Collections>";
    for (int i = 0; i < 3; ++i)
        xml += "<Collection><Status>1</Status><Commands><Add><ServerId>" + std::to_string(i) +
               "</ServerId></Add></Commands></Collection>";
    xml += "</Collections></Sync>";
    EXPECT_EQ(3u, response(xml).added.size());
}

// With mime_bodies() the options differ from the download request: the size goes into
// BodyPreference as TruncationSize, MIMESupport follows it, and there is no MIMETruncation. The
// argument 65536 appears unchanged in the text.
TEST(SyncRequest, MimeBodiesRequestIsExactlyTheTemplate) {
    const request r("7", "5", eas::sync::no_filter, eas::sync::mime_bodies(65536), 512, 0);
    EXPECT_EQ(eas::activesync_doctype() +
                  "<Sync xmlns=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\"><Collections>"
                  "<Collection> <SyncKey>7</SyncKey> <CollectionId>5</CollectionId> "
                  "<DeletesAsMoves/> <GetChanges/> <Options>  <FilterType>0</FilterType>  "
                  "<airsyncbase:BodyPreference>  <airsyncbase:Type>4</airsyncbase:Type>  "
                  "<airsyncbase:TruncationSize>65536</airsyncbase:TruncationSize>  "
                  "</airsyncbase:BodyPreference>  <MIMESupport>2</MIMESupport> </Options>"
                  "</Collection></Collections><WindowSize>512</WindowSize></Sync>",
              r.xml());
    // The rule that key "0" leaves out GetChanges holds for this form of the request too.
    EXPECT_EQ(std::string::npos,
              request("0", "5", eas::sync::no_filter, eas::sync::mime_bodies(1), 1, 0)
                  .xml()
                  .find("GetChanges"));
}

// whole_mime says whether the complete message came along, and it needs a Type 4 body. Without a
// body body_type is 0, whole_mime is false and truncated keeps its default of true.
TEST(SyncResponse, AddsWithoutMimeBodiesSayNothingAboutMimeSupport) {
    const response none(collection("<Status>1</Status><Commands><Add><ServerId>1</ServerId>"
                                   "</Add></Commands>"));
    ASSERT_EQ(1u, none.added.size());
    EXPECT_FALSE(none.mime_bodies);
    EXPECT_EQ(0, none.added[0].second.body_type);
    EXPECT_FALSE(none.added[0].second.whole_mime);
    EXPECT_TRUE(none.added[0].second.truncated);

    // A Type 4 body without Truncated is whole; Truncated 0 says the same; an empty Data is an
    // empty message, still whole.
    for (const char* extra : {"", "<Truncated>0</Truncated>"}) {
        // Uses a Change instead of an Add, so the body is seen to be read for both commands and
        // the result is looked up in changed.
        const response r(
            collection(std::string("<Status>1</Status><Commands><Change><ServerId>1</ServerId>"
                                   "<ApplicationData><Body><Type>4</Type>") +
                       extra + "<Data></Data></Body></ApplicationData></Change></Commands>"));
        ASSERT_EQ(1u, r.changed.size());
        EXPECT_TRUE(r.mime_bodies) << extra;
        // A missing Truncated counts as whole here, although truncated is true by default for a
        // message without a body.
        EXPECT_TRUE(r.changed[0].second.whole_mime) << extra;
        // An empty data is no sign of a missing body. Callers have to ask whole_mime to tell an
        // empty message from one that wasn't sent.
        EXPECT_TRUE(r.changed[0].second.data.empty());
    }
}
