// SPDX-License-Identifier: GPL-3.0-or-later
// The requests that carry message bodies, checked against libwbxml's own command-line converters
// (xml2wbxml / wbxml2xml from libwbxml2-utils), and answers written by hand, token by token, from
// the ActiveSync code pages: AirSync 0, Email 2, Provision 14, AirSyncBase 17, Settings 18,
// ItemOperations 20.

#include "eas/codec.hpp"
#include "eas/itemoperations.hpp"
#include "eas/provisioning.hpp"
#include "eas/sync.hpp"
#include "testing/wbxml_bytes.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks the library's WBXML encoding of requests and its reading of answers from two directions.
// Requests are built as XML, turned into bytes by encoded(), compared with what xml2wbxml makes of
// the same XML, and read back through wbxml2xml so that element order and namespaces can be
// searched as text. Answers go the other way: a test appends tokens to a byte vector, decodes it
// and inspects the parsed object. The fixture owns one scratch directory per test, and its
// conversions reuse the same file names there, so they have to run one after another. The byte
// helpers keep no state, so a test must track the current code page and the open elements itself.
typedef std::vector<unsigned char> bytes;

// Throws on a nonzero code, so a failed conversion ends the test with the library's error text
// instead of comparing an empty result.
std::string encoded(const std::string& xml) {
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    const int code = eas::xml_to_wbxml(xml, out, length);
    if (code != 0)
        throw std::runtime_error(eas::wbxml_error_text(code));
    // The length must be passed: WBXML holds zero bytes, for example after each inline string, and
    // a plain C string would stop at the first one.
    return std::string(reinterpret_cast<const char*>(out.get()), length);
}

// Counterpart of encoded() for hand-made answers. It returns XML text, which the response
// constructors take.
std::string decoded(const bytes& wbxml) {
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    const int code = eas::wbxml_to_xml(std::string(wbxml.begin(), wbxml.end()), out, length);
    if (code != 0)
        throw std::runtime_error(eas::wbxml_error_text(code));
    return std::string(reinterpret_cast<const char*>(out.get()), length);
}

using testsupport::hex;

// A scratch directory with the two libwbxml tools run on files in it.
class WbxmlTools : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but GoogleTest still calls TearDown().
    void SetUp() override {
        // mkdtemp() overwrites the X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/eas-wire-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        // Set only once the directory exists. TearDown() takes an empty dir to mean that there is
        // nothing to remove.
        dir = pattern;
        ASSERT_EQ(0, std::system("command -v xml2wbxml >/dev/null && command -v wbxml2xml "
                                 ">/dev/null"))
            << "libwbxml2-utils is missing (scripts/setup installs it)";
    }
    void TearDown() override {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a converter opens it. Binary mode keeps the bytes as they are.
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so a converter that wrote nothing
    // shows up as a mismatch in the caller.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // WBXML 1.3 without string table or public identifier, from the reference converter.
    std::string reference_wbxml(const std::string& xml) {
        write(dir + "/in.xml", xml);
        const std::string command = "xml2wbxml -n -a -v 1.3 -o '" + dir + "/out.wbxml' '" + dir +
                                    "/in.xml' >/dev/null 2>&1";
        // EXPECT and not ASSERT, because fatal assertions can only be used in functions that
        // return void. The caller therefore carries on with whatever read() finds.
        EXPECT_EQ(0, std::system(command.c_str())) << xml;
        return read(dir + "/out.wbxml");
    }

    // Compact XML as the reference decoder reads the bytes with the ActiveSync code pages.
    std::string reference_xml(const std::string& wbxml) {
        write(dir + "/in.wbxml", wbxml);
        // The language is named explicitly because the bytes carry no public identifier from which
        // the tool could choose the code pages.
        const std::string command = "wbxml2xml -m 0 -l ACTIVESYNC -o '" + dir + "/out.xml' '" +
                                    dir + "/in.wbxml' >/dev/null 2>&1";
        EXPECT_EQ(0, std::system(command.c_str()));
        return read(dir + "/out.xml");
    }

    std::string dir;
};

// Appends an inline string (STR_I).
void str_i(bytes& b, const std::string& text) {
    b.push_back(0x03);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0x00);
}

// An element with content and one text: tag | 0x40, STR_I, END.
void text_element(bytes& b, unsigned char tag, const std::string& text) {
    b.push_back(static_cast<unsigned char>(tag | 0x40));
    str_i(b, text);
    b.push_back(0x01);
}

// SWITCH_PAGE followed by the page number. The new page stays in force until the next switch, even
// past END tokens, so closing an element does not bring back its parent's page. A document starts
// on page 0.
void page(bytes& b, unsigned char number) {
    b.push_back(0x00);
    b.push_back(number);
}

// 48 bytes chosen to expose any change on the way: markup characters, a space before a line break,
// CRLF line ends, leading spaces and a blank line at the end. Trimming, wrong escaping or line end
// conversion would break the comparisons.
const std::string whole_mime = "From: a@example.org\r\nSubject: <&> \r\n\r\n  body\r\n\r\n";

} // namespace

TEST_F(WbxmlTools, MimeSyncRequestEncodesAsTheReferenceConverterDoes) {
    // The rows cover the first key "0" and later ones, a truncation size of 0 that must still be
    // written out, and the largest 32-bit value, which would turn negative if it passed through a
    // signed int.
    const struct {
        const char* key;
        std::uint32_t truncation;
        int window;
    } rows[] = {{"0", 65536, 512}, {"7", 0, 100}, {"{abc}", 4294967295u, 1}};
    for (const auto& row : rows) {
        const eas::sync::request request(row.key, "5", eas::sync::no_filter,
                                         eas::sync::mime_bodies(row.truncation), row.window, 0);
        const std::string ours = encoded(request.xml());
        EXPECT_EQ(hex(reference_wbxml(request.xml())), hex(ours)) << row.key;

        // Read back by the reference decoder: the Options children in the schema's order.
        const std::string xml = reference_xml(ours);
        const std::string options =
            "<Options><FilterType>0</FilterType><BodyPreference xmlns=\"AirSyncBase:\">"
            "<Type>4</Type><TruncationSize>" +
            std::to_string(row.truncation) +
            "</TruncationSize></BodyPreference><MIMESupport>2</MIMESupport></Options>";
        // One contiguous string is searched for, so a missing, additional or reordered child of
        // Options fails the check.
        EXPECT_NE(std::string::npos, xml.find(options)) << xml;
        EXPECT_NE(std::string::npos, xml.find("</Collections><WindowSize>" +
                                              std::to_string(row.window) + "</WindowSize></Sync>"))
            << xml;
        // Both sides are truth values: with key "0" GetChanges must be absent, with "7" and
        // "{abc}" it must be present. Converting the key to std::string compares its text and not
        // a pointer.
        EXPECT_EQ(std::string(row.key) == "0", xml.find("<GetChanges/>") == std::string::npos);
    }
}

TEST_F(WbxmlTools, MultiFetchRequestEncodesAsTheReferenceConverterDoes) {
    // The last id needs escaping in XML. It must come back as 5:&lt;&amp;&gt;, escaped exactly
    // once.
    const std::vector<std::string> ids = {"5:1", "5:22", "5:<&>"};
    const eas::itemoperations::multi_fetch_request request("5", ids);
    EXPECT_EQ("ItemOperations", request.command());
    const std::string ours = encoded(request.xml());
    EXPECT_EQ(hex(reference_wbxml(request.xml())), hex(ours));

    // Read back by the reference decoder (which marks code page changes with xmlns
    // attributes): three Fetch elements in the order given, each child in the schema's order.
    const std::string xml = reference_xml(ours);
    EXPECT_NE(std::string::npos, xml.find("<ItemOperations xmlns=\"ItemOperations:\">")) << xml;
    // Counted separately because the ordered search below would not notice a surplus Fetch.
    std::size_t fetches = 0;
    for (std::size_t at = xml.find("<Fetch>"); at != std::string::npos;
         at = xml.find("<Fetch>", at + 1))
        ++fetches;
    EXPECT_EQ(3u, fetches) << xml;
    // Each search starts where the previous match ended, so the loop succeeds only if the three
    // elements follow in the order of ids.
    std::string::size_type last = 0;
    for (const std::string& id :
         {std::string("5:1"), std::string("5:22"), std::string("5:&lt;&amp;&gt;")}) {
        // BodyPreference has no TruncationSize here, unlike in the Sync request above, so this
        // also checks that no size limit is sent.
        const std::string fetch =
            "<Fetch><Store>Mailbox</Store><CollectionId xmlns=\"AirSync:\">5</CollectionId>"
            "<ServerId xmlns=\"AirSync:\">" +
            id +
            "</ServerId><Options><MIMESupport xmlns=\"AirSync:\">2</MIMESupport>"
            "<BodyPreference xmlns=\"AirSyncBase:\"><Type>4</Type></BodyPreference></Options>"
            "</Fetch>";
        const std::string::size_type at = xml.find(fetch, last);
        // Must be fatal: adding the length to npos would wrap round and give the next search a
        // meaningless start.
        ASSERT_NE(std::string::npos, at) << id << "\n" << xml;
        last = at + fetch.size();
    }
}

TEST(HandWrittenAnswer, SyncWithWholeAndTruncatedMimeBodies) {
    // The WBXML header: version 1.3, unknown public identifier, character set 106 (UTF-8) and a
    // string table of length 0. The other hand-written documents start with the same four bytes.
    bytes b = {0x03, 0x01, 0x6A, 0x00};
    b.push_back(0x45);          // Sync
    b.push_back(0x5C);          // Collections
    b.push_back(0x4F);          // Collection
    text_element(b, 0x0B, "2"); // SyncKey
    text_element(b, 0x12, "5"); // CollectionId
    text_element(b, 0x0E, "1"); // Status
    // Without the 0x40 bit an element has no content, so no END follows. An added END would close
    // Collection too early.
    b.push_back(0x14);          // MoreAvailable, empty
    b.push_back(0x56);          // Commands

    b.push_back(0x47);            // Add
    text_element(b, 0x0D, "5:1"); // ServerId
    b.push_back(0x5D);            // ApplicationData
    page(b, 2);
    text_element(b, 0x18, "a@example.org");            // From
    text_element(b, 0x0F, "2026-01-02T03:04:05.000Z"); // DateReceived
    page(b, 17);
    b.push_back(0x4A); // Body
    text_element(b, 0x06, "4");
    text_element(b, 0x0C, std::to_string(whole_mime.size())); // EstimatedDataSize
    text_element(b, 0x0B, whole_mime);                        // Data
    b.insert(b.end(), {0x01, 0x01, 0x01});                    // Body, ApplicationData, Add

    // Page 17 is still selected after the three ENDs. Without this switch the next tokens would be
    // looked up in AirSyncBase, where 0x0D is Truncated and not ServerId.
    page(b, 0);
    b.push_back(0x47); // Add
    text_element(b, 0x0D, "5:2");
    b.push_back(0x5D);
    page(b, 2);
    text_element(b, 0x18, "b@example.org");
    page(b, 17);
    b.push_back(0x4A);
    text_element(b, 0x06, "4");
    // Far more than the 21 or so characters of Data below: the estimate describes the full
    // message, and the parser must report it unchanged for a cut body.
    text_element(b, 0x0C, "300000");
    text_element(b, 0x0D, "1"); // Truncated
    text_element(b, 0x0B, "From: b@example.org\r\n");
    b.insert(b.end(), {0x01, 0x01, 0x01});

    b.insert(b.end(), {0x01, 0x01, 0x01, 0x01}); // Commands, Collection, Collections, Sync

    const eas::sync::response r(decoded(b));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("2", r.sync_key);
    EXPECT_TRUE(r.more_available);
    EXPECT_TRUE(r.mime_bodies);
    // Fatal, because the indexing below needs both messages.
    ASSERT_EQ(2u, r.added.size());

    const eas::sync::message& whole = r.added[0].second;
    EXPECT_EQ("5:1", r.added[0].first);
    EXPECT_EQ("a@example.org", whole.from);
    EXPECT_EQ("2026-01-02T03:04:05.000Z", whole.date_received);
    EXPECT_EQ(4, whole.body_type);
    EXPECT_EQ(int(whole_mime.size()), whole.estimated_data_size);
    EXPECT_EQ(whole_mime, whole.data);
    // Type 4 with Data and no Truncated element counts as whole. The second message differs in
    // having Truncated 1, which clears this flag while its partial data is kept.
    EXPECT_TRUE(whole.whole_mime);

    const eas::sync::message& cut = r.added[1].second;
    EXPECT_EQ("5:2", r.added[1].first);
    EXPECT_EQ(4, cut.body_type);
    EXPECT_TRUE(cut.truncated);
    EXPECT_FALSE(cut.whole_mime);
    EXPECT_EQ(300000, cut.estimated_data_size);
    EXPECT_EQ("From: b@example.org\r\n", cut.data);
}

// Each row builds an answer with a single message, so the flag of the response and that of the
// message must agree. Only Type 4 with Data and without Truncated gives true here. Type 4 alone is
// not enough, as the first row shows.
TEST(HandWrittenAnswer, SyncFromAServerThatIgnoresMimeSupport) {
    // Rows: the Body's content after Type; whether that counts as the server sending MIME.
    struct row {
        const char* type;
        bool truncated_element, data_element;
        bool mime;
    };
    const row rows[] = {
        {"4", true, false, false}, // Type 4, Truncated 1, no Data: bodies cut to nothing
        {"1", false, true, false}, // plain text instead of MIME
        {"2", true, true, false},  // HTML, cut
        {"4", false, true, true},
    };
    for (const row& c : rows) {
        bytes b = {0x03, 0x01, 0x6A, 0x00, 0x45, 0x5C, 0x4F};
        text_element(b, 0x0B, "3");
        text_element(b, 0x12, "5");
        text_element(b, 0x0E, "1");
        b.push_back(0x56);
        b.push_back(0x47);
        text_element(b, 0x0D, "5:1");
        b.push_back(0x5D);
        page(b, 17);
        b.push_back(0x4A);
        text_element(b, 0x06, c.type);
        text_element(b, 0x0C, "1234");
        if (c.truncated_element)
            text_element(b, 0x0D, "1");
        if (c.data_element)
            text_element(b, 0x0B, "text");
        // Seven ENDs, from the inside out: Body, ApplicationData, Add, Commands, Collection,
        // Collections, Sync.
        b.insert(b.end(), {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});

        const eas::sync::response r(decoded(b));
        ASSERT_EQ(1u, r.added.size()) << c.type;
        EXPECT_EQ(c.mime, r.mime_bodies) << c.type;
        EXPECT_EQ(c.mime, r.added[0].second.whole_mime) << c.type;
        EXPECT_EQ(1234, r.added[0].second.estimated_data_size);
    }
}

TEST(HandWrittenAnswer, MultiFetchGivesOneResultPerFetchInDocumentOrder) {
    bytes b = {0x03, 0x01, 0x6A, 0x00};
    // Needed before the root element, since on the initial page 0 the token 0x45 would mean Sync.
    page(b, 20);
    b.push_back(0x45);          // ItemOperations
    text_element(b, 0x0D, "1"); // Status
    b.push_back(0x4E);          // Response

    b.push_back(0x46); // Fetch
    text_element(b, 0x0D, "1");
    // The same token changes its meaning with the page: 0x0D is Status on page 20 and ServerId on
    // page 0. Each Fetch therefore writes its Status before this switch and its ids after it.
    page(b, 0);
    text_element(b, 0x12, "5");   // CollectionId
    text_element(b, 0x0D, "5:2"); // ServerId
    text_element(b, 0x10, "Email");
    page(b, 20);
    b.push_back(0x4B); // Properties
    page(b, 17);
    b.push_back(0x4A); // Body
    text_element(b, 0x06, "4");
    text_element(b, 0x0B, whole_mime);
    b.insert(b.end(), {0x01, 0x01, 0x01}); // Body, Properties, Fetch

    page(b, 20);
    b.push_back(0x46); // Fetch, item gone
    text_element(b, 0x0D, "6");
    page(b, 0);
    text_element(b, 0x12, "5");
    text_element(b, 0x0D, "5:9");
    b.push_back(0x01);

    page(b, 20);
    b.push_back(0x46); // Fetch without Status of its own
    page(b, 0);
    text_element(b, 0x0D, "5:1");
    b.push_back(0x01);

    b.insert(b.end(), {0x01, 0x01}); // Response, ItemOperations

    const eas::itemoperations::multi_fetch_response r(decoded(b));
    // The status of the whole answer stays 1 although the second item reports 6, so callers have
    // to look at each result as well.
    EXPECT_EQ(1, r.status);
    ASSERT_EQ(3u, r.results.size());
    EXPECT_EQ(1, r.results[0].status);
    EXPECT_EQ("5", r.results[0].collection_id);
    EXPECT_EQ("5:2", r.results[0].server_id);
    EXPECT_EQ(whole_mime, r.results[0].data);
    EXPECT_EQ(6, r.results[1].status);
    EXPECT_EQ("5:9", r.results[1].server_id);
    EXPECT_TRUE(r.results[1].data.empty());
    // A Fetch without Status reads as 1, and one without CollectionId gets "0", not an empty
    // string.
    EXPECT_EQ(1, r.results[2].status);
    EXPECT_EQ("0", r.results[2].collection_id);
    EXPECT_EQ("5:1", r.results[2].server_id);
}

TEST(MultiFetchResponse, TopLevelFailureEmptyAndMalformedAnswers) {
    // These documents are passed as XML text, which exercises the parser without the WBXML
    // decoder.
    const eas::itemoperations::multi_fetch_response refused(
        "<ItemOperations><Status>2</Status></ItemOperations>");
    EXPECT_EQ(2, refused.status);
    EXPECT_TRUE(refused.results.empty());

    // An empty document counts as success with no results, whereas the cut-off one below must
    // throw and not yield a partial list.
    const eas::itemoperations::multi_fetch_response nothing("");
    EXPECT_EQ(1, nothing.status);
    EXPECT_TRUE(nothing.results.empty());

    EXPECT_ANY_THROW(eas::itemoperations::multi_fetch_response(
        "<ItemOperations><Response><Fetch><Status>1</Sta"));
}

TEST(MultiFetchRequest, OneFetchPerItemInTheOrderGiven) {
    // The ids are deliberately not in ascending order, so a request that sorted them would fail.
    const eas::itemoperations::multi_fetch_request r("9", {"9:3", "9:1"});
    const std::string& xml = r.xml();
    // Position 0 means that the doctype comes first in the text.
    EXPECT_EQ(0u, xml.find(eas::activesync_doctype()));
    const std::string::size_type first = xml.find("<airsync:ServerId>9:3</airsync:ServerId>");
    const std::string::size_type second = xml.find("<airsync:ServerId>9:1</airsync:ServerId>");
    ASSERT_NE(std::string::npos, first);
    ASSERT_NE(std::string::npos, second);
    EXPECT_LT(first, second);
    // Compares addresses, not text: command() must return a reference to one string shared by
    // different requests. The second request also shows that an empty item list can be
    // constructed.
    EXPECT_EQ(&r.command(), &eas::itemoperations::multi_fetch_request("1", {}).command());
}

TEST_F(WbxmlTools, ProvisionAndSettingsRequestsEncodeAsTheReferenceConverterDoes) {
    // Only model and os are set. The FriendlyName and UserAgent expected below come from the
    // library's defaults.
    eas::device_information device;
    device.model = "Desk <&> top";
    device.os = "Linux";
    // The element type is std::string so that the comparison with "14.0" further down compares
    // text and not pointers.
    for (const std::string version : {"14.0", "14.1", "16.0", "16.1"}) {
        const std::string initial = eas::provision::initial_request(version, device);
        const std::string ours = encoded(initial);
        EXPECT_EQ(hex(reference_wbxml(initial)), hex(ours)) << version;
        // Read back: the device information first (from 14.1), in the Settings namespace, its
        // children in the published order; then the policy type asked for.
        const std::string xml = reference_xml(ours);
        // Ending in the closing Provision tag, this string also proves that Policies is the last
        // child.
        const std::string policies = "<Policies><Policy><PolicyType>MS-EAS-Provisioning-WBXML"
                                     "</PolicyType></Policy></Policies></Provision>";
        const std::string information =
            "<DeviceInformation xmlns=\"Settings:\"><Set><Model>Desk &lt;&amp;&gt; top</Model>"
            "<FriendlyName>Quillmere</FriendlyName><OS>Linux</OS><UserAgent>" +
            std::string(eas::default_user_agent) + "</UserAgent></Set></DeviceInformation>";
        EXPECT_NE(std::string::npos, xml.find(policies)) << xml;
        // Version 14.0 must not mention device information at all. For the others the joined
        // string leaves no room for anything between the opening tag, the information and the
        // policies.
        if (version == "14.0")
            EXPECT_EQ(std::string::npos, xml.find("DeviceInformation")) << xml;
        else
            EXPECT_NE(std::string::npos,
                      xml.find("<Provision xmlns=\"Provision:\">" + information + policies))
                << xml;
    }

    const std::string settings = eas::provision::settings_request(device);
    const std::string settings_wbxml = encoded(settings);
    EXPECT_EQ(hex(reference_wbxml(settings)), hex(settings_wbxml));
    // DeviceInformation carries no xmlns here because its parent is already in the Settings
    // namespace. Inside Provision it needed one.
    EXPECT_NE(std::string::npos,
              reference_xml(settings_wbxml)
                  .find("<Settings xmlns=\"Settings:\"><DeviceInformation><Set><Model>"))
        << reference_xml(settings_wbxml);

    // The acknowledgment, token by token: Provision (page 14) > Policies > Policy > PolicyType,
    // PolicyKey, Status.
    const std::string ack = eas::provision::acknowledgment("3141592001");
    // Spelled out by hand so that one check does not depend on the reference converter.
    bytes expected = {0x03, 0x01, 0x6A, 0x00};
    page(expected, 14);
    expected.insert(expected.end(), {0x45, 0x46, 0x47});
    text_element(expected, 0x08, "MS-EAS-Provisioning-WBXML");
    text_element(expected, 0x09, "3141592001");
    text_element(expected, 0x0B, "1");
    expected.insert(expected.end(), {0x01, 0x01, 0x01});
    EXPECT_EQ(hex(reference_wbxml(ack)), hex(encoded(ack)));
    EXPECT_EQ(hex(std::string(expected.begin(), expected.end())), hex(encoded(ack)));
}

namespace {

// Follows the route by way of a property tree: decode_answer() fills the tree directly and
// read_answer() interprets it, with no XML text handled here. A decoding error throws, as in
// decoded().
eas::provision::answer provision_answer(const bytes& b) {
    boost::property_tree::ptree tree;
    const int code = eas::decode_answer(std::string(b.begin(), b.end()), tree);
    if (code != 0)
        throw std::runtime_error(eas::wbxml_error_text(code));
    return eas::provision::read_answer(tree);
}

} // namespace

TEST(HandWrittenAnswer, ProvisionPolicyFromCodePage14) {
    bytes b = {0x03, 0x01, 0x6A, 0x00};
    page(b, 14);
    b.push_back(0x45);          // Provision
    // Status occurs twice with the same token: here for the command, read as status, and inside
    // Policy, read as policy_status.
    text_element(b, 0x0B, "1"); // Status
    b.push_back(0x46);          // Policies
    b.push_back(0x47);          // Policy
    text_element(b, 0x08, "MS-EAS-Provisioning-WBXML");
    text_element(b, 0x0B, "1");
    text_element(b, 0x09, "3141592001");
    b.push_back(0x4A);                 // Data
    b.push_back(0x4D);                 // EASProvisionDoc
    text_element(b, 0x0E, "0");        // DevicePasswordEnabled
    text_element(b, 0x17, "10485760"); // MaxAttachmentSize
    b.push_back(0x29);                 // AllowHTMLEmail, empty
    b.push_back(0x77);                 // UnapprovedInROMApplicationList
    text_element(b, 0x38, "Camera");   // ApplicationName
    text_element(b, 0x38, "Browser");
    // Six ENDs: the application list, EASProvisionDoc, Data, Policy, Policies, Provision.
    b.insert(b.end(), {0x01, 0x01, 0x01, 0x01, 0x01, 0x01});

    const eas::provision::answer a = provision_answer(b);
    EXPECT_EQ(1, a.status);
    EXPECT_FALSE(a.remote_wipe);
    EXPECT_EQ(1, a.policy_status);
    EXPECT_EQ("3141592001", a.policy_key);
    EXPECT_TRUE(a.has_policy_data);
    // Five leaf elements give four settings, in document order: the two ApplicationName entries
    // are joined as "Camera, Browser" under the name of their list. The empty AllowHTMLEmail is
    // kept with an empty value.
    ASSERT_EQ(4u, a.settings.size());
    EXPECT_EQ("DevicePasswordEnabled", a.settings[0].name);
    EXPECT_EQ("0", a.settings[0].value);
    EXPECT_EQ("MaxAttachmentSize", a.settings[1].name);
    EXPECT_EQ("10485760", a.settings[1].value);
    EXPECT_EQ("AllowHTMLEmail", a.settings[2].name);
    EXPECT_EQ("", a.settings[2].value);
    EXPECT_EQ("UnapprovedInROMApplicationList", a.settings[3].name);
    EXPECT_EQ("Camera, Browser", a.settings[3].value);
}

TEST(HandWrittenAnswer, ProvisionRemoteWipeDirectives) {
    // RemoteWipe (0x0C) and, from 16.1, AccountOnlyRemoteWipe (0x3B), both empty.
    for (unsigned char directive : {0x0C, 0x3B}) {
        bytes b = {0x03, 0x01, 0x6A, 0x00};
        page(b, 14);
        b.push_back(0x45);
        text_element(b, 0x0B, "1");
        // Neither value has the 0x40 bit, so the directive is complete as one byte and the END
        // after it closes Provision.
        b.push_back(directive);
        b.push_back(0x01);
        const eas::provision::answer a = provision_answer(b);
        // The cast makes a failure print a number instead of a character.
        EXPECT_TRUE(a.remote_wipe) << int(directive);
        EXPECT_TRUE(a.policy_key.empty());
    }
}
