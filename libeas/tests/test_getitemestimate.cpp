// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/eas.hpp"
#include "localserver/sample_server.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "testing/eas_environment.h"
#include "testing/small_sample.h"
#include "testing/wbxml_bytes.h"
#include <string>
#include <vector>

using eas::getitemestimate::collection;
using eas::getitemestimate::request;
using eas::getitemestimate::response;

namespace {

using testsupport::bytes;
using testsupport::encode;

// Checks the GetItemEstimate request as XML and as WBXML bytes, the reading of its answer, and
// both together against a local server with a small sample mailbox. This helper spells out
// expected bytes: a 0x03 marker, the text, and a closing zero. The round trip depends on its order
// of calls: a folder's first usable key comes from a Sync with key "0", each further Sync returns
// the key to ask about next, and the estimate belongs to the key sent, not to the folder alone.
void str_i(bytes& b, const std::string& text) {
    b.push_back(0x03);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0x00);
}

} // namespace

TEST(GetItemEstimateRequest, NamesEveryCollectionWithKeyIdAndOptionsInSchemaOrder) {
    // The filter is given once but written into each collection, where one_week becomes FilterType
    // 3. The whole text is compared, so the order of the elements counts as well as their values.
    const request r({collection("k1", "5"), collection("k2", "12")}, eas::sync::one_week);
    EXPECT_EQ("GetItemEstimate", r.command());
    const std::string one =
        "<Collection><airsync:SyncKey>k1</airsync:SyncKey><CollectionId>5</CollectionId>"
        "<airsync:Options><airsync:FilterType>3</airsync:FilterType>"
        "<airsync:Class>Email</airsync:Class></airsync:Options></Collection>";
    const std::string two =
        "<Collection><airsync:SyncKey>k2</airsync:SyncKey><CollectionId>12</CollectionId>"
        "<airsync:Options><airsync:FilterType>3</airsync:FilterType>"
        "<airsync:Class>Email</airsync:Class></airsync:Options></Collection>";
    EXPECT_EQ(eas::activesync_doctype() +
                  "<GetItemEstimate xmlns=\"GetItemEstimate:\" xmlns:airsync=\"AirSync:\">"
                  "<Collections>" +
                  one + two + "</Collections></GetItemEstimate>",
              r.xml());
}

TEST(GetItemEstimateRequest, ValuesFromTheServerCannotChangeTheStructure) {
    // The key tries to close its element, and the id looks like a placeholder. The id's opening
    // brace is written as &#123;, so it stays text and is not replaced by the filter.
    const request r({collection("1</airsync:SyncKey><X>", "{FILTER_TYPE}&")});
    EXPECT_NE(
        std::string::npos,
        r.xml().find("<airsync:SyncKey>1&lt;/airsync:SyncKey&gt;&lt;X&gt;</airsync:SyncKey>"));
    EXPECT_NE(std::string::npos,
              r.xml().find("<CollectionId>&#123;FILTER_TYPE}&amp;</CollectionId>"))
        << r.xml();
    // The real filter is still filled in; without a second argument it is 0.
    EXPECT_NE(std::string::npos, r.xml().find("<airsync:FilterType>0</airsync:FilterType>"));
}

// An opening byte is the element's code plus 0x40, so GetItemEstimate 0x05 becomes 0x45 and
// SyncKey 0x0B becomes 0x4B. The page changes three times within the collection: to 0 for SyncKey,
// to 6 for CollectionId, and back to 0 for Options.
TEST(GetItemEstimateRequest, EncodesOnCodePageSixWithTheAirSyncElementsOnPageZero) {
    // GetItemEstimate page 6: GetItemEstimate 0x05, Collections 0x07, Collection 0x08,
    // CollectionId 0x0A. AirSync page 0: SyncKey 0x0B, Options 0x17, FilterType 0x18,
    // Class 0x10. 0x40 marks an element with content, 0x00 nn switches the page, 0x01 ends.
    bytes expected = {0x03, 0x01, 0x6A, 0x00, 0x00, 0x06, 0x45, 0x47, 0x48, 0x00, 0x00, 0x4B};
    str_i(expected, "42");
    expected.insert(expected.end(), {0x01, 0x00, 0x06, 0x4A});
    str_i(expected, "7");
    expected.insert(expected.end(), {0x01, 0x00, 0x00, 0x57, 0x58});
    str_i(expected, "0");
    // Ends FilterType and opens Class (0x10 + 0x40). Both are on page 0, so no switch comes
    // between them.
    expected.insert(expected.end(), {0x01, 0x50});
    str_i(expected, "Email");
    // Five ends, from the inside out: Class, Options, Collection, Collections, GetItemEstimate. An
    // end needs no page switch.
    expected.insert(expected.end(), {0x01, 0x01, 0x01, 0x01, 0x01});
    EXPECT_EQ(expected, encode(request({collection("42", "7")}).xml()));
}

TEST(GetItemEstimateRequest, ExactlyThreeHundredCollectionsFitInOne) {
    std::vector<collection> most;
    for (std::size_t i = 0; i < eas::getitemestimate::max_collections; ++i)
        most.emplace_back("k", std::to_string(i));
    const std::string xml = request(most).xml();
    std::size_t count = 0;
    // The closing bracket in the search text keeps the enclosing <Collections> element from being
    // counted.
    for (std::size_t at = xml.find("<Collection>"); at != std::string::npos;
         at = xml.find("<Collection>", at + 1))
        ++count;
    // Written as a number so that a change of max_collections is noticed here.
    EXPECT_EQ(300u, count);
    EXPECT_FALSE(encode(xml).empty());
}

TEST(GetItemEstimateRequestDeathTest, NoneOrTooManyCollectionsAreMisuse) {
#ifdef NDEBUG
    // With NDEBUG defined assert() does nothing, so the statements below would not die and the
    // test would fail.
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    // This style runs the test binary again for each death check instead of only forking, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(request(std::vector<collection>()), "one to 300 collections");
    std::vector<collection> too_many(eas::getitemestimate::max_collections + 1,
                                     collection("k", "1"));
    // The braces are needed: request(too_many); as a statement would declare a new variable named
    // too_many instead of building a request from the list.
    EXPECT_DEATH(request{too_many}, "one to 300 collections");
#endif
}

TEST(GetItemEstimateResponse, CasesFromATable) {
    struct expected_estimate {
        int status;
        const char* collection_id;
        int count;
    };
    struct row {
        const char* name;
        const char* xml;
        int status;
        std::vector<expected_estimate> estimates;
    };
    // The defaults differ by level: the command's status is 0 when absent, while a collection's
    // status and count fall back to -1. A negative estimate also becomes -1, so a caller has one
    // value for "no estimate", distinct from a real 0. Under another root nothing is read, not
    // even its Status of 1.
    const row rows[] = {
        {"empty text gives defaults", "", 0, {}},
        {"two collections in the server's order",
         "<GetItemEstimate><Response><Status>1</Status><Collection><CollectionId>7</CollectionId>"
         "<Estimate>1234</Estimate></Collection></Response><Response><Status>1</Status>"
         "<Collection><CollectionId>2</CollectionId><Estimate>0</Estimate></Collection>"
         "</Response></GetItemEstimate>",
         0,
         {{1, "7", 1234}, {1, "2", 0}}},
        {"failed collections carry no estimate",
         "<GetItemEstimate><Response><Status>2</Status><Collection><CollectionId>99"
         "</CollectionId></Collection></Response><Response><Status>3</Status><Collection>"
         "<CollectionId>1</CollectionId></Collection></Response><Response><Status>4</Status>"
         "</Response></GetItemEstimate>",
         0,
         {{2, "99", -1}, {3, "1", -1}, {4, "", -1}}},
        {"whole command refused",
         "<GetItemEstimate><Status>111</Status></GetItemEstimate>",
         111,
         {}},
        {"unreadable numbers take the defaults",
         "<GetItemEstimate><Response><Status>x</Status><Collection><CollectionId>3"
         "</CollectionId><Estimate>many</Estimate></Collection></Response></GetItemEstimate>",
         0,
         {{-1, "3", -1}}},
        {"a negative estimate is none",
         "<GetItemEstimate><Response><Status>1</Status><Collection><CollectionId>3"
         "</CollectionId><Estimate>-5</Estimate></Collection></Response></GetItemEstimate>",
         0,
         {{1, "3", -1}}},
        {"namespace attributes and unknown elements are skipped",
         "<GetItemEstimate xmlns=\"GetItemEstimate:\"><Other/><Response><Status>1</Status>"
         "<Collection><CollectionId>4</CollectionId><Estimate>2</Estimate></Collection>"
         "</Response></GetItemEstimate>",
         0,
         {{1, "4", 2}}},
        {"another root", "<Sync><Status>1</Status></Sync>", 0, {}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const response r(c.xml);
        EXPECT_EQ(c.status, r.status);
        // Stops the row on a length mismatch, since the loop below indexes both lists.
        ASSERT_EQ(c.estimates.size(), r.estimates.size());
        for (std::size_t i = 0; i < c.estimates.size(); ++i) {
            EXPECT_EQ(c.estimates[i].status, r.estimates[i].status);
            EXPECT_EQ(c.estimates[i].collection_id, r.estimates[i].collection_id);
            EXPECT_EQ(c.estimates[i].count, r.estimates[i].count);
        }
    }
}

TEST(GetItemEstimateResponse, FindsACollectionById) {
    const response r("<GetItemEstimate><Response><Status>1</Status><Collection><CollectionId>7"
                     "</CollectionId><Estimate>3</Estimate></Collection></Response>"
                     "</GetItemEstimate>");
    // An unknown id gives a null pointer, so this is asserted before the result is dereferenced.
    ASSERT_NE(nullptr, r.find("7"));
    EXPECT_EQ(3, r.find("7")->count);
    EXPECT_EQ(nullptr, r.find("8"));
}

TEST(GetItemEstimateResponse, MalformedXmlThrowsTheReadersError) {
    EXPECT_THROW(response("<GetItemEstimate><Response>"),
                 boost::property_tree::xml_parser::xml_parser_error);
}

namespace {

using testsupport::small_sample;

// Sends one Sync for a folder without a date filter and returns the parsed answer. The window
// limits how many messages one answer may bring, which lets the round trip below take the folder
// page by page.
boost::shared_ptr<eas::sync::response> sync(eas::connection& c, const std::string& key,
                                            const std::string& id, int window) {
    boost::shared_ptr<eas::sync::response> r;
    c.send(eas::sync::request(key, id, eas::sync::no_filter, eas::sync::truncate_all, window, 0),
           r);
    return r;
}

boost::shared_ptr<response> estimate(eas::connection& c, const std::vector<collection>& list) {
    boost::shared_ptr<response> r;
    c.send(request(list), r);
    return r;
}

} // namespace

// Inbox ("1") holds 60 messages in the small sample, Drafts ("2") 3.
TEST(GetItemEstimateRoundTrip, LocalServerCountsWhatASyncWouldStillDeliver) {
    localserver::sample_server server(small_sample());
    eas::connection client(server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1");

    // Never synchronised: no estimate until a Sync with key "0" primes the folder.
    auto unprimed = estimate(client, {collection("0", "1")});
    // The command as a whole succeeds; the refusal appears only in the collection's own status.
    EXPECT_EQ(0, unprimed->status);
    ASSERT_EQ(1u, unprimed->estimates.size());
    EXPECT_EQ(eas::getitemestimate::sync_state_not_primed, unprimed->estimates[0].status);
    EXPECT_EQ("1", unprimed->estimates[0].collection_id);
    EXPECT_EQ(-1, unprimed->estimates[0].count);

    // A Sync with key "0" only primes the folder: despite the window of 25, the estimate for the
    // returned key is still the full 60.
    const std::string inbox = sync(client, "0", "1", 25)->sync_key;
    const std::string drafts = sync(client, "0", "2", 25)->sync_key;
    // Two good entries and two bad ones in one request: a folder that does not exist (status 2)
    // and a key that does not exist (status 4). Each is answered by itself and in the order asked.
    auto primed = estimate(client, {collection(inbox, "1"), collection(drafts, "2"),
                                    collection(inbox, "99"), collection("no-such-key", "2")});
    ASSERT_EQ(4u, primed->estimates.size());
    const struct {
        int status;
        const char* id;
        int count;
    } expected[] = {{1, "1", 60}, {1, "2", 3}, {2, "99", -1}, {4, "2", -1}};
    for (std::size_t i = 0; i < primed->estimates.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].status, primed->estimates[i].status);
        EXPECT_EQ(expected[i].id, primed->estimates[i].collection_id);
        EXPECT_EQ(expected[i].count, primed->estimates[i].count);
    }

    // After one page of 25 the new key has 35 to go; the estimate moves no key, so the previous
    // key (a lost answer) still counts the page that would be sent again.
    const std::string after_page = sync(client, inbox, "1", 25)->sync_key;
    EXPECT_EQ(35, estimate(client, {collection(after_page, "1")})->find("1")->count);
    EXPECT_EQ(60, estimate(client, {collection(inbox, "1")})->find("1")->count);
    EXPECT_EQ(35, estimate(client, {collection(after_page, "1")})->find("1")->count);
    // The window of 100 is more than the 35 left, so one page takes them all and the new key has 0
    // to go.
    auto next = sync(client, after_page, "1", 100);
    EXPECT_EQ(35u, next->added.size());
    EXPECT_EQ(0, estimate(client, {collection(next->sync_key, "1")})->find("1")->count);

    // Keys belong to one device.
    eas::connection other(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-2");
    // Same user, same folder and a key that just worked for "device-1"; only the device differs,
    // and the key is refused.
    EXPECT_EQ(eas::getitemestimate::invalid_sync_key,
              estimate(other, {collection(next->sync_key, "1")})->find("1")->status);
}
