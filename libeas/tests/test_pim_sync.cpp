// SPDX-License-Identifier: GPL-3.0-or-later
// Sync of contacts, calendars and tasks: the requests checked byte for byte against libwbxml's
// command-line converter under every protocol version the client speaks, and answers built from
// item fixtures (pim_fixtures/, the ActiveSync XML of ApplicationData in the published element
// names) read back through the library's decoder.

#include "eas/codec.hpp"
#include "eas/pim_sync.hpp"
#include "eas/provisioning.hpp"
#include "testing/wbxml_bytes.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using boost::property_tree::ptree;
using eas::pim::item_class;
using testsupport::hex;

namespace {

// Boost's XML reader puts an element's attributes under a child with this special key, and XML
// comments under another. Both look like ordinary children when a tree is walked, so the encoder
// and expected_item compare child keys with these two strings and skip them; otherwise they would
// be taken for elements.
const std::string attributes = boost::property_tree::xml_parser::xmlattr<std::string>();
const std::string comment = boost::property_tree::xml_parser::xmlcomment<std::string>();

// The library's own encoder, with its error code turned into an exception so that a test stops
// there instead of comparing an empty buffer. WBXML holds zero bytes, for instance in its header
// and after every inline string, so the string is built from pointer and length, not from a C
// string.
std::string encoded(const std::string& xml) {
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    const int code = eas::xml_to_wbxml(xml, out, length);
    if (code != 0)
        throw std::runtime_error(eas::wbxml_error_text(code));
    return std::string(reinterpret_cast<const char*>(out.get()), length);
}

// The file is opened in binary so that WBXML bytes and fixture line ends arrive unchanged. A file
// that cannot be opened gives an empty string rather than an error, so callers have to notice that
// themselves, as fixture() does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- An encoder for answers written in the published element names -------------------------
//
// libwbxml's tables, which the library's encoder and xml2wbxml use, name some elements of these
// classes differently ("Recurrence_Type" for Type, "HomeCity" for HomeAddressCity) and refuse the
// published names. The fixtures are therefore encoded here, token by token, from the published
// code pages below, independently of the library's own table.

struct published_page {
    // The number the encoder writes after a page switch byte, and the namespace URI by which an
    // element finds its page. The URI must match the xmlns value exactly, the final colon
    // included.
    int number;
    const char* name_space;
    // Element names for the tokens 0x05, 0x06, ... (null: unused token).
    std::vector<const char*> names;
};

// The position in a list is the token: index plus 5. Sync at index 0 is 0x05, and the null at
// index 12 keeps CollectionId at index 13, thus 0x12. Dropping a null or inserting a name in the
// middle shifts the tokens after it. Tokens must stay below 0x40, the bit that marks content, so a
// page has room for 59 names. The order of the pages does not matter, since they are found by
// namespace.
const std::vector<published_page>& published_pages() {
    static const std::vector<published_page> pages = {
        {0,
         "AirSync:",
         {"Sync",
          "Responses",
          "Add",
          "Change",
          "Delete",
          "Fetch",
          "SyncKey",
          "ClientId",
          "ServerId",
          "Status",
          "Collection",
          "Class",
          nullptr,
          "CollectionId",
          "GetChanges",
          "MoreAvailable",
          "WindowSize",
          "Commands",
          "Options",
          "FilterType",
          nullptr,
          nullptr,
          "Conflict",
          "Collections",
          "ApplicationData",
          "DeletesAsMoves",
          nullptr,
          "Supported",
          "SoftDelete",
          "MIMESupport",
          "MIMETruncation",
          "Wait",
          "Limit",
          "Partial",
          "ConversationMode",
          "MaxItems",
          "HeartbeatInterval"}},
        {1,
         "Contacts:",
         {"Anniversary",
          "AssistantName",
          "AssistantPhoneNumber",
          "Birthday",
          "Body",
          "BodySize",
          "BodyTruncated",
          "Business2PhoneNumber",
          "BusinessAddressCity",
          "BusinessAddressCountry",
          "BusinessAddressPostalCode",
          "BusinessAddressState",
          "BusinessAddressStreet",
          "BusinessFaxNumber",
          "BusinessPhoneNumber",
          "CarPhoneNumber",
          "Categories",
          "Category",
          "Children",
          "Child",
          "CompanyName",
          "Department",
          "Email1Address",
          "Email2Address",
          "Email3Address",
          "FileAs",
          "FirstName",
          "Home2PhoneNumber",
          "HomeAddressCity",
          "HomeAddressCountry",
          "HomeAddressPostalCode",
          "HomeAddressState",
          "HomeAddressStreet",
          "HomeFaxNumber",
          "HomePhoneNumber",
          "JobTitle",
          "LastName",
          "MiddleName",
          "MobilePhoneNumber",
          "OfficeLocation",
          "OtherAddressCity",
          "OtherAddressCountry",
          "OtherAddressPostalCode",
          "OtherAddressState",
          "OtherAddressStreet",
          "PagerNumber",
          "RadioPhoneNumber",
          "Spouse",
          "Suffix",
          "Title",
          "WebPage",
          "YomiCompanyName",
          "YomiFirstName",
          "YomiLastName",
          "CompressedRTF",
          "Picture",
          "Alias",
          "WeightedRank"}},
        {4,
         "Calendar:",
         {"TimeZone",
          "AllDayEvent",
          "Attendees",
          "Attendee",
          "Email",
          "Name",
          "Body",
          "BodyTruncated",
          "BusyStatus",
          "Categories",
          "Category",
          "Compressed_RTF",
          "DtStamp",
          "EndTime",
          "Exception",
          "Exceptions",
          "Deleted",
          "ExceptionStartTime",
          "Location",
          "MeetingStatus",
          "OrganizerEmail",
          "OrganizerName",
          "Recurrence",
          "Type",
          "Until",
          "Occurrences",
          "Interval",
          "DayOfWeek",
          "DayOfMonth",
          "WeekOfMonth",
          "MonthOfYear",
          "Reminder",
          "Sensitivity",
          "Subject",
          "StartTime",
          "UID",
          "AttendeeStatus",
          "AttendeeType",
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          "DisallowNewTimeProposal",
          "ResponseRequested",
          "AppointmentReplyTime",
          "ResponseType",
          "CalendarType",
          "IsLeapMonth",
          "FirstDayOfWeek",
          "OnlineMeetingConfLink",
          "OnlineMeetingExternalLink",
          "ClientUid"}},
        {9, "Tasks:", {"Body",          "BodySize",      "BodyTruncated",  "Categories",
                       "Category",      "Complete",      "DateCompleted",  "DueDate",
                       "UtcDueDate",    "Importance",    "Recurrence",     "Type",
                       "Start",         "Until",         "Occurrences",    "Interval",
                       "DayOfMonth",    "DayOfWeek",     "WeekOfMonth",    "MonthOfYear",
                       "Regenerate",    "DeadOccur",     "ReminderSet",    "ReminderTime",
                       "Sensitivity",   "StartDate",     "UtcStartDate",   "Subject",
                       "CompressedRTF", "OrdinalDate",   "SubOrdinalDate", "CalendarType",
                       "IsLeapMonth",   "FirstDayOfWeek"}},
        {12,
         "Contacts2:",
         {"CustomerId", "GovernmentId", "IMAddress", "IMAddress2", "IMAddress3", "ManagerName",
          "CompanyMainPhone", "AccountName", "NickName", "MMS"}},
        {17,
         "AirSyncBase:",
         {"BodyPreference",
          "Type",
          "TruncationSize",
          "AllOrNone",
          nullptr,
          "Body",
          "Data",
          "EstimatedDataSize",
          "Truncated",
          "Attachments",
          "Attachment",
          "DisplayName",
          "FileReference",
          "Method",
          "ContentId",
          "ContentLocation",
          "IsInline",
          "NativeBodyType",
          "ContentType",
          "Preview",
          "BodyPartPreference",
          "BodyPart",
          "Status",
          "Add",
          "Delete",
          "ClientId",
          "Content",
          "Location",
          "Annotation",
          "Street",
          "City",
          "State",
          "Country",
          "PostalCode",
          "Latitude",
          "Longitude",
          "Accuracy",
          "Altitude",
          "AltitudeAccuracy",
          "LocationUri",
          "InstanceId"}},
    };
    return pages;
}

// Walks the tree depth first and appends bytes to out_. Namespace scopes go down the recursion by
// value, while the current code page is a member, because a page switch stays in force in the byte
// stream until the next one, also past the end of the element that caused it.
class published_encoder {
public:
    // The document element of `document` (a tree as boost's XML reader makes it, no flags) as
    // WBXML 1.3 with the ActiveSync public identifier, no string table.
    std::string encode(const ptree& document) {
        // The header: version 1.3, public identifier 1, character set 106 for UTF-8, string table
        // length 0. The length 4 must be given, because assign would otherwise stop at the zero
        // byte and drop the last header byte.
        out_.assign("\x03\x01\x6A\x00", 4);
        // A WBXML stream starts on page 0, so the state is reset with the output and one encoder
        // can be used for several documents.
        page_ = 0;
        for (const auto& child : document) {
            if (child.first != comment)
                element(child.first, child.second, scope());
        }
        return out_;
    }

private:
    typedef std::map<std::string, std::string> scope; // prefix ("" default) -> namespace

    // The scope is taken by value on purpose: a declaration made on this element reaches its
    // descendants through the copy passed on, but not its siblings or its parent.
    void element(const std::string& qualified, const ptree& node, scope names) {
        // Declarations are read before the element's own name is resolved, because an xmlns on an
        // element already applies to that element. Other attributes are dropped without an error,
        // as the output has no attribute tokens.
        auto own = node.find(attributes);
        if (own != node.not_found()) {
            for (const auto& a : own->second) {
                if (a.first == "xmlns")
                    names[""] = a.second.data();
                else if (a.first.compare(0, 6, "xmlns:") == 0)
                    names[a.first.substr(6)] = a.second.data();
            }
        }
        const std::string::size_type colon = qualified.find(':');
        const std::string prefix = colon == std::string::npos ? "" : qualified.substr(0, colon);
        const std::string local =
            colon == std::string::npos ? qualified : qualified.substr(colon + 1);
        // For a prefix that was not declared, operator[] gives an empty URI. No page has that
        // namespace, so the element ends in the exception below rather than on a wrong page.
        const std::string uri = names[prefix];
        const published_page* page = nullptr;
        for (const published_page& p : published_pages()) {
            if (uri == p.name_space)
                page = &p;
        }
        if (!page)
            throw std::runtime_error("no published page for " + qualified);
        // Unused positions are skipped before the comparison, as a null pointer cannot be compared
        // with a string. SyncKey on page 0 is found at index 6 and becomes token 0x0B. A misspelt
        // fixture name leaves -1 and throws, so it cannot slip into the answer as some other
        // element.
        int token = -1;
        for (std::size_t i = 0; i < page->names.size(); ++i) {
            if (page->names[i] && local == page->names[i])
                token = static_cast<int>(i) + 5;
        }
        if (token < 0)
            throw std::runtime_error(local + " is not on page " + page->name_space);
        // A zero byte followed by the page number switches pages. It is written just when the page
        // differs from the last one used: a Contacts element inside an AirSync one gives 00 01, a
        // second Contacts element right after it gives nothing, and the next AirSync element gives
        // 00 00.
        if (page->number != page_) {
            out_ += '\x00';
            out_ += static_cast<char>(page->number);
            page_ = page->number;
        }
        // Attributes and comments must not count as content; an element holding nothing but an
        // xmlns declaration is still written as empty.
        bool has_children = false;
        for (const auto& child : node)
            has_children = has_children || (child.first != attributes && child.first != comment);
        const std::string& text = node.data();
        // An empty element is the bare token, with neither content bit nor end byte.
        // MoreAvailable, at index 15, becomes the single byte 0x14. Writing an end byte here would
        // close the parent instead.
        if (!has_children && text.empty()) {
            out_ += static_cast<char>(token);
            return;
        }
        // The bit 0x40 announces content, so SyncKey goes from 0x0B to 0x4B, and the end byte
        // written last belongs to it. Where there are child elements the node's own text is left
        // out; expected_item leaves it out as well, so both sides of the comparison agree.
        out_ += static_cast<char>(token | 0x40);
        if (has_children) {
            for (const auto& child : node) {
                if (child.first != attributes && child.first != comment)
                    element(child.first, child.second, names);
            }
        } else {
            // Text goes inline: 0x03, the UTF-8 bytes as they are, then a terminating zero. There
            // is no escaping, so markup characters need no care, but a zero byte inside a text
            // would cut it short.
            out_ += '\x03';
            out_ += text;
            out_ += '\x00';
        }
        out_ += '\x01';
    }

    // Both are shared by the whole recursion and set anew by encode(), so one object serves one
    // encode call at a time.
    std::string out_;
    int page_ = 0;
};

// What an item should hold for an element of a fixture: names without their prefix, no
// attributes or comments, texts only where there are no child elements.
ptree expected_item(const ptree& fixture) {
    // Works down the tree with the same rules the encoder applies, without asking the library.
    // Children are appended with push_back, which keeps their order and keeps repeated names such
    // as several Attendee elements; setting them by path would overwrite the earlier one.
    ptree out;
    bool has_children = false;
    for (const auto& child : fixture) {
        if (child.first == attributes || child.first == comment)
            continue;
        has_children = true;
        const std::string::size_type colon = child.first.find(':');
        out.push_back(
            std::make_pair(colon == std::string::npos ? child.first : child.first.substr(colon + 1),
                           expected_item(child.second)));
    }
    // Text beside child elements is not copied, in line with what the encoder writes. An element
    // with neither children nor text stays as an empty node, so its presence is still compared.
    if (!has_children)
        out.data() = fixture.data();
    return out;
}

// A tree as indented XML, for messages.
std::string xml_of(const ptree& tree) {
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 1));
    return out.str();
}

// Read without flags, so comments in a fixture stay in the tree as nodes and have to be skipped
// later. Malformed text throws xml_parser_error.
ptree read_xml_text(const std::string& text) {
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// The ApplicationData element of a fixture file, as written.
ptree fixture(const std::string& name) {
    // The directory comes from a macro set by the build. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value; it names the file, and the exception that
    // follows from the reader or from get_child ends the test.
    const std::string text = read_file(std::string(PIM_FIXTURES_DIR) + "/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return read_xml_text(text).get_child("ApplicationData");
}

// The ptree constructor taking a text is explicit, so a plain string in make_pair would not turn
// into a node. This makes the leaf node that the answer builders need.
ptree text_element(const std::string& text) {
    return ptree(text);
}

// A Sync answer for collection 7: the fixture added as "7:1" and changed as "7:2", items "7:3"
// deleted and "7:4" soft-deleted, more to come.
ptree answer_with(const ptree& application_data) {
    // The tree is built in the shape Boost's reader would give, so the encoder treats built and
    // parsed documents alike. Names carry no prefix and fall under the default namespace declared
    // on Sync. The fixture's node is put in whole, with its attribute child, so prefixes declared
    // on ApplicationData still resolve.
    ptree collection;
    collection.push_back(std::make_pair("SyncKey", text_element("{sync-key-2}")));
    collection.push_back(std::make_pair("CollectionId", text_element("7")));
    collection.push_back(std::make_pair("Status", text_element("1")));
    collection.push_back(std::make_pair("MoreAvailable", ptree()));
    ptree commands;
    // The same ApplicationData goes into both commands, so one expected tree serves for the added
    // and the changed item, and a difference between the two paths in the library shows up.
    for (const char* kind : {"Add", "Change"}) {
        ptree command;
        command.push_back(
            std::make_pair("ServerId", text_element(std::string(kind) == "Add" ? "7:1" : "7:2")));
        command.push_back(std::make_pair("ApplicationData", application_data));
        commands.push_back(std::make_pair(kind, command));
    }
    ptree remove;
    remove.push_back(std::make_pair("ServerId", text_element("7:3")));
    commands.push_back(std::make_pair("Delete", remove));
    ptree soft;
    soft.push_back(std::make_pair("ServerId", text_element("7:4")));
    commands.push_back(std::make_pair("SoftDelete", soft));
    collection.push_back(std::make_pair("Commands", commands));

    ptree collections;
    collections.push_back(std::make_pair("Collection", collection));
    ptree sync;
    // The namespace is an ordinary attribute node on Sync. Without it the default prefix would
    // have no URI and the encoder would refuse the very first element.
    ptree xmlns;
    xmlns.push_back(std::make_pair("xmlns", text_element("AirSync:")));
    sync.push_back(std::make_pair(attributes, xmlns));
    sync.push_back(std::make_pair("Collections", collections));
    ptree document;
    document.push_back(std::make_pair("Sync", sync));
    return document;
}

// The answer bytes read back both ways the connection offers: decoded into a tree, and decoded
// into XML text.
std::vector<eas::pim::response> read_back(const std::string& wbxml) {
    // The order of the result matters: the answer built from the tree comes first, the one built
    // from text second, and the test of statuses takes element 0. The bytes are decoded twice
    // because building a response from the tree moves the item texts out of it. Decoding errors
    // are reported without ending the test, since ASSERT does not fit a function with a result.
    std::vector<eas::pim::response> out;
    ptree tree;
    const int tree_code = eas::decode_answer(wbxml, tree);
    EXPECT_EQ(0, tree_code) << eas::wbxml_error_text(tree_code);
    out.emplace_back(tree);
    std::string xml;
    const int text_code = eas::decode_answer(wbxml, xml);
    EXPECT_EQ(0, text_code) << eas::wbxml_error_text(text_code);
    out.emplace_back(xml);
    return out;
}

// A scratch directory with libwbxml's command-line converters run on files in it.
class ReferenceConverter : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the pattern must be a writable array and not a
        // pointer to a literal. dir is set before the tools are looked for, so TearDown still
        // removes the directory when that check fails.
        char pattern[] = "/tmp/eas-pim-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        ASSERT_EQ(0, std::system("command -v xml2wbxml >/dev/null && command -v wbxml2xml "
                                 ">/dev/null"))
            << "libwbxml2-utils is missing (scripts/setup installs it)";
    }
    // Runs even after a failed SetUp. dir is empty when no directory was made, and then there is
    // nothing to remove.
    void TearDown() override {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }

    // The stream is a temporary that is closed at the end of the statement, so the whole text is
    // on disk before the converter is started. An existing file is overwritten, which lets the
    // helpers use the same names again and again within a test.
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // WBXML 1.3 without string table or public identifier, from the reference converter.
    std::string reference_wbxml(const std::string& xml) {
        // The converter's own output is discarded; a failure shows as a non-zero exit code
        // together with the XML that caused it. The check does not end the test.
        write(dir + "/in.xml", xml);
        const std::string command = "xml2wbxml -n -a -v 1.3 -o '" + dir + "/out.wbxml' '" + dir +
                                    "/in.xml' >/dev/null 2>&1";
        EXPECT_EQ(0, std::system(command.c_str())) << xml;
        return read_file(dir + "/out.wbxml");
    }

    // Compact XML as the reference decoder reads the bytes with the ActiveSync code pages.
    std::string reference_xml(const std::string& wbxml) {
        // The language is named on the command line because public identifier 1 does not tell
        // which document type the bytes belong to, and tokens mean nothing without the right code
        // pages.
        write(dir + "/in.wbxml", wbxml);
        const std::string command = "wbxml2xml -m 0 -l ACTIVESYNC -o '" + dir + "/out.xml' '" +
                                    dir + "/in.wbxml' >/dev/null 2>&1";
        EXPECT_EQ(0, std::system(command.c_str()));
        return read_file(dir + "/out.xml");
    }

    // Stays empty until the directory exists; TearDown relies on that.
    std::string dir;
};

// A new item class has to be added here to take part in the byte comparison.
const item_class every_class[] = {item_class::contacts, item_class::calendar, item_class::tasks};

} // namespace

// The names are compared by content, not by pointer. They also go over the wire: a 12.1 request
// carries the name in its Class element, as the test of the options shows.
TEST(PimSyncRequest, ClassNames) {
    EXPECT_STREQ("Contacts", eas::pim::class_name(item_class::contacts));
    EXPECT_STREQ("Calendar", eas::pim::class_name(item_class::calendar));
    EXPECT_STREQ("Tasks", eas::pim::class_name(item_class::tasks));
}

TEST_F(ReferenceConverter, RequestsEncodeAsTheReferenceConverterDoesUnderEveryVersion) {
    // The rows cover the key of a first sync, a key with braces, a window of 0, which leaves
    // WindowSize out, and a collection id full of characters that need escaping. Both encoders get
    // the same request XML, so this test is about the bytes; what the request says is checked in
    // the next test.
    const struct {
        const char* key;
        const char* collection;
        std::int32_t window;
    } rows[] = {{"0", "7", 100}, {"{4c1e-9}", "7", 512}, {"12", "a<b>&'\"{c}", 0}};
    // A copy, because two versions are added to it: 12.1 and 12.0 are accepted by the request,
    // though version negotiation does not choose them.
    std::vector<std::string> versions = eas::known_protocol_versions();
    versions.push_back("12.1");
    versions.push_back("12.0");
    for (const std::string& version : versions) {
        for (const item_class kind : every_class) {
            for (const auto& row : rows) {
                const eas::pim::request r(kind, row.key, row.collection, row.window, version);
                EXPECT_EQ("Sync", r.command());
                const std::string ours = encoded(r.xml());
                EXPECT_EQ(hex(reference_wbxml(r.xml())), hex(ours))
                    << version << " " << eas::pim::class_name(kind) << " " << row.key;
            }
        }
    }
}

TEST_F(ReferenceConverter, RequestsCarryTheClassOptionsInSchemaOrder) {
    // As the reference decoder reads our bytes back: no Class from 14.0 on, FilterType for
    // calendars only, a plain text body preference with the largest truncation size.
    const std::string body_preference =
        "<BodyPreference xmlns=\"AirSyncBase:\"><Type>1</Type>"
        "<TruncationSize>4294967295</TruncationSize></BodyPreference>";
    // Beyond the class options, the rows show two values that leave elements out. Key 0 gives no
    // GetChanges, as in the second row, and window 0 gives no WindowSize, as in the third. The
    // last row has Class in front of SyncKey.
    const struct {
        item_class kind;
        const char* version;
        const char* key;
        std::int32_t window;
        std::string collection;
    } rows[] = {
        {item_class::contacts, "16.1", "3", 100,
         "<Collection><SyncKey>3</SyncKey><CollectionId>9</CollectionId><GetChanges/>"
         "<WindowSize>100</WindowSize><Options>" +
             body_preference + "</Options></Collection>"},
        {item_class::calendar, "14.0", "0", 25,
         "<Collection><SyncKey>0</SyncKey><CollectionId>9</CollectionId>"
         "<WindowSize>25</WindowSize><Options><FilterType>0</FilterType>" +
             body_preference + "</Options></Collection>"},
        {item_class::tasks, "16.0", "5", 0,
         "<Collection><SyncKey>5</SyncKey><CollectionId>9</CollectionId><GetChanges/>"
         "<Options>" +
             body_preference + "</Options></Collection>"},
        {item_class::calendar, "12.1", "5", 50,
         "<Collection><Class>Calendar</Class><SyncKey>5</SyncKey><CollectionId>9</CollectionId>"
         "<GetChanges/><WindowSize>50</WindowSize><Options><FilterType>0</FilterType>" +
             body_preference + "</Options></Collection>"},
    };
    for (const auto& row : rows) {
        const eas::pim::request r(row.kind, row.key, "9", row.window, row.version);
        // The request makes a full round trip: built as XML, encoded by the library, decoded by
        // the reference tool. The search text is the entire Sync element without gaps, so a wrong
        // order or an extra element fails just as a left-out one does.
        const std::string xml = reference_xml(encoded(r.xml()));
        EXPECT_NE(std::string::npos, xml.find("<Sync xmlns=\"AirSync:\"><Collections>" +
                                              row.collection + "</Collections></Sync>"))
            << row.version << "\n"
            << xml;
    }
}

TEST(PimSyncRequest, VersionsTheRequestIsNotBuiltForAreRefused) {
    // Versions are matched as whole strings: "14" is not read as 14.0, and the trailing space in
    // "12.1 " is not trimmed. The constructor throws, so no request object exists for such a
    // version.
    for (const char* version : {"2.5", "", "14", "16.2", "12.1 "})
        EXPECT_THROW(eas::pim::request(item_class::contacts, "1", "2", 10, version),
                     std::invalid_argument)
            << version;
}

TEST(PimSyncRequest, ServerTextsStayInsideTheirElements) {
    // A key holding a closing tag must come out as text, with both angle brackets escaped. The
    // opening brace is written as a character reference while the closing one stays, so a
    // collection id of {CLASS} reaches the server unchanged once the XML is read.
    const eas::pim::request r(item_class::tasks, "</SyncKey><X>", "{CLASS}", 10, "14.1");
    EXPECT_NE(std::string::npos, r.xml().find("<SyncKey>&lt;/SyncKey&gt;&lt;X&gt;</SyncKey>"));
    EXPECT_NE(std::string::npos, r.xml().find("<CollectionId>&#123;CLASS}</CollectionId>"));
}

TEST(PimSyncAnswer, EncoderAgreesWithTheReferenceConverterWhereTheNamesAgree) {
    // The answer encoder of these tests gives the bytes libwbxml gives for elements both name
    // alike, code page switches included.
    const std::string xml =
        "<Sync xmlns=\"AirSync:\" xmlns:contacts=\"Contacts:\" xmlns:airsyncbase=\"AirSyncBase:\">"
        "<Collections><Collection><SyncKey>2</SyncKey><CollectionId>7</CollectionId>"
        "<Status>1</Status><MoreAvailable/><Commands><Add><ServerId>7:1</ServerId>"
        "<ApplicationData><contacts:FileAs>Doe, Jo</contacts:FileAs><airsyncbase:Body>"
        "<airsyncbase:Type>1</airsyncbase:Type><airsyncbase:Data>x</airsyncbase:Data>"
        "</airsyncbase:Body><contacts:Picture>AAEC</contacts:Picture></ApplicationData></Add>"
        "<SoftDelete><ServerId>7:4</ServerId></SoftDelete></Commands></Collection>"
        "</Collections></Sync>";
    // This ties the test encoder to libwbxml before the other tests build on it. The input moves
    // through pages 0, 1, 17, 1 and 0: FileAs switches to Contacts, Body to AirSyncBase, Picture
    // back to Contacts, SoftDelete back to AirSync. The library's encoder gets the doctype in
    // front, while published_encoder works from the element and its namespaces alone.
    const std::string ours = published_encoder().encode(read_xml_text(xml));
    EXPECT_EQ(hex(encoded(eas::activesync_doctype() + xml)), hex(ours));
}

TEST(PimSyncAnswer, ItemsOfEveryClassUnderEveryVersion) {
    // The item shapes each version sends: 16.0 and 16.1 give a calendar item's place as an
    // AirSyncBase Location; the other classes look alike from 14.0 on.
    struct shape {
        // The fixture file, and single values in it as dotted paths into the decoded item. The
        // values are written out here so that a mistake shared by expected_item and the library
        // would still be noticed. A path leads to just one of several equal names; the comparison
        // of whole trees covers the others.
        const char* file;
        std::vector<std::pair<const char*, const char*>> values;
    };
    // Chosen for what can go wrong in texts and names: letters outside ASCII, quotes and angle
    // brackets in an address, a line break within a street, a leading zero that number handling
    // would lose, and HomeAddressCity, which libwbxml's table calls by another name. The picture
    // stays base64 text.
    const shape contact = {
        "contact.xml",
        {{"FileAs", "Ørsted, Åsa"},
         {"Email1Address", "\"Åsa Ørsted\" <asa@example.org>"},
         {"AssistantPhoneNumber", "+44 20 7946 0101"},
         {"HomeAddressCity", "Bristol"},
         {"BusinessAddressStreet", "1 Long Lane\nFloor 3"},
         {"OtherAddressPostalCode", "0150"},
         {"Picture", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAE"
                     "hQGAhKmMIQAAAABJRU5ErkJggg=="},
         {"NickName", "Åsi"},
         {"Children.Child", "Lena"},
         {"Body.Type", "1"}}};
    const shape task = {"task.xml",
                        {{"Subject", "Water the plants"},
                         {"Body.Data", "Water the plants & the fern."},
                         {"UtcDueDate", "2026-01-12T16:00:00.000Z"},
                         {"UtcStartDate", "2026-01-12T08:00:00.000Z"},
                         {"Recurrence.Type", "1"},
                         {"Recurrence.Start", "2026-01-12T09:00:00.000Z"},
                         {"Recurrence.Regenerate", "0"},
                         {"Recurrence.DeadOccur", "0"}}};
    // Here Location is a plain text. The exception keeps the original start in ExceptionStartTime
    // and the new one in StartTime, a day later, so mixing up the two elements would fail.
    const shape event_14 = {
        "event-14.xml",
        {{"Subject", "Weekly stand-up"},
         {"TimeZone", "xP///1cALgAgAEUAdQByAG8AcABlACAAUwB0AGEAbgBkAGEAcgBkACAAV"
                      "ABpAG0AZQAAAAAAAAAAAAAAAAAAAAAAAAAAAAoAAAAFAAMAAAAAAAAAAAA"
                      "AAFcALgAgAEUAdQByAG8AcABlACAARABhAHkAbABpAGcAaAB0ACAAVABp"
                      "AG0AZQAAAAAAAAAAAAAAAAAAAAAAAAAAAAMAAAAFAAIAAAAAAAAAxP///w=="},
         {"DtStamp", "20260105T120000Z"},
         {"OrganizerEmail", "carla@example.org"},
         {"Location", "Room 4 & bridge"},
         {"Attendees.Attendee.Email", "asa@example.org"},
         {"Attendees.Attendee.AttendeeStatus", "3"},
         {"Recurrence.Type", "1"},
         {"Recurrence.DayOfWeek", "8"},
         {"Exceptions.Exception.ExceptionStartTime", "20260121T090000Z"},
         {"Exceptions.Exception.StartTime", "20260122T140000Z"},
         {"Body.Data", "Agenda:\n1. Yesterday\n2. Today <blockers>"}}};
    // Location is looked up by its child DisplayName, at the top level and again inside an
    // exception. Since items drop prefixes, the path does not show that the element comes from
    // another code page than its neighbours.
    const shape event_16 = {
        "event-16.xml",
        {{"Subject", "Monthly review"},
         {"Location.DisplayName", "Head office, room 12"},
         {"Attendees.Attendee.Name", "Åsa Ørsted"},
         {"Recurrence.WeekOfMonth", "1"},
         {"Recurrence.Occurrences", "12"},
         {"Exceptions.Exception.Location.DisplayName", "Online only"},
         {"OnlineMeetingExternalLink", "https://meet.example.org/j/123?pwd=a&b"},
         {"Body.Data", "Figures for the month.\nBring yours."}}};

    const std::vector<std::string>& versions = eas::known_protocol_versions();
    // With an empty list the loop below would run zero times and the test would pass without
    // checking anything.
    ASSERT_FALSE(versions.empty());
    for (const std::string& version : versions) {
        // Three characters are compared, so 16.0 and 16.1 take the event with the structured
        // place, while 14.0 and 14.1 take the other.
        const bool sixteen = version.compare(0, 3, "16.") == 0;
        for (const shape* s : {&contact, sixteen ? &event_16 : &event_14, &task}) {
            SCOPED_TRACE(version + " " + s->file);
            // The fixture goes two ways: through expected_item to the tree the item should hold,
            // and through answer_with and the encoder to bytes that the library decodes. The loop
            // then sees both responses from read_back, so the tree and the text path must give the
            // same result.
            const ptree written = fixture(s->file);
            const ptree expected = expected_item(written);
            const std::string wbxml = published_encoder().encode(answer_with(written));
            for (const eas::pim::response& r : read_back(wbxml)) {
                EXPECT_FALSE(r.empty);
                EXPECT_EQ(1, r.status);
                EXPECT_EQ("{sync-key-2}", r.sync_key);
                EXPECT_EQ("7", r.collection_id);
                EXPECT_TRUE(r.more_available);
                // These two end the test on failure, because the elements are indexed right after.
                ASSERT_EQ(1u, r.added.size());
                ASSERT_EQ(1u, r.changed.size());
                EXPECT_EQ("7:1", r.added[0].server_id);
                EXPECT_EQ("7:2", r.changed[0].server_id);
                // Deleted and soft-deleted items share one list, in the order of the commands in
                // the answer.
                EXPECT_EQ((std::vector<std::string>{"7:3", "7:4"}), r.deleted);
                for (const eas::pim::item* i : {&r.added[0], &r.changed[0]}) {
                    // Tree equality covers names, texts and the order of children, so an element
                    // lost, added or moved fails here. EXPECT_TRUE is used so that the message can
                    // show both trees as XML.
                    EXPECT_TRUE(i->data == expected) << "expected:\n"
                                                     << xml_of(expected) << "\ngot:\n"
                                                     << xml_of(i->data);
                    // The fallback "(none)" turns an absent path into a readable mismatch instead
                    // of an exception.
                    for (const auto& value : s->values)
                        EXPECT_EQ(value.second, i->data.get<std::string>(value.first, "(none)"))
                            << value.first;
                }
            }
        }
    }
}

TEST(PimSyncAnswer, StatusesAndAnswersWithoutItems) {
    // The rows fix what a response holds when parts are absent. An empty answer counts as status 1
    // with the empty flag set. A status directly under Sync is used when there is no collection,
    // and a collection's own status, 3 in the third row, is used where there is one. The Fetch in
    // the fourth row adds to none of the lists, so deleted stays at 1.
    const struct {
        const char* xml;
        bool empty;
        std::int32_t status;
        const char* sync_key;
        bool more;
        std::size_t deleted;
    } rows[] = {
        {"", true, 1, "", false, 0},
        {"<Sync xmlns=\"AirSync:\"><Status>12</Status></Sync>", false, 12, "", false, 0},
        {"<Sync xmlns=\"AirSync:\"><Collections><Collection><SyncKey>0</SyncKey>"
         "<CollectionId>7</CollectionId><Status>3</Status></Collection></Collections></Sync>",
         false, 3, "0", false, 0},
        {"<Sync xmlns=\"AirSync:\"><Collections><Collection><SyncKey>9</SyncKey>"
         "<CollectionId>7</CollectionId><Status>1</Status><Commands><Delete><ServerId>7:1"
         "</ServerId></Delete><Fetch><ServerId>7:2</ServerId></Fetch></Commands></Collection>"
         "</Collections></Sync>",
         false, 1, "9", false, 1},
        {"<Sync xmlns=\"AirSync:\"><Collections><Collection><SyncKey>9</SyncKey>"
         "<CollectionId>7</CollectionId><Status>1</Status><MoreAvailable/></Collection>"
         "</Collections></Sync>",
         false, 1, "9", true, 0},
    };
    for (const auto& row : rows) {
        const std::string xml = row.xml;
        std::vector<eas::pim::response> answers;
        answers.emplace_back(xml);
        // An empty answer has no document to encode, so it is tested as text alone. The other rows
        // are checked twice, from the XML as written and from bytes decoded into a tree.
        if (!xml.empty())
            answers.emplace_back(read_back(published_encoder().encode(read_xml_text(xml)))[0]);
        for (const eas::pim::response& r : answers) {
            EXPECT_EQ(row.empty, r.empty) << xml;
            EXPECT_EQ(row.status, r.status) << xml;
            EXPECT_EQ(row.sync_key, r.sync_key) << xml;
            EXPECT_EQ(row.more, r.more_available) << xml;
            EXPECT_TRUE(r.added.empty());
            EXPECT_TRUE(r.changed.empty());
            EXPECT_EQ(row.deleted, r.deleted.size()) << xml;
        }
    }
}

TEST(PimSyncAnswer, ItemTextsAreMovedOutOfTheAnswerTree) {
    ptree written = fixture("contact.xml");
    const std::string wbxml = published_encoder().encode(answer_with(written));
    ptree tree;
    ASSERT_EQ(0, eas::decode_answer(wbxml, tree));
    // The tree is passed as a modifiable object and is changed by this: the picture's text is gone
    // from it afterwards, though the answer held it in both the added and the changed item. Code
    // that still needs the tree's texts must read them before building the response.
    const eas::pim::response r(tree);
    ASSERT_EQ(1u, r.added.size());
    EXPECT_EQ(std::string::npos, xml_of(tree).find("iVBORw0KGgo"));
    // The text has to arrive in the item; an answer that merely dropped it would pass the check
    // before.
    EXPECT_EQ("Åsa", r.added[0].data.get<std::string>("FirstName"));
}

TEST(PimSyncAnswer, DeeplyNestedAnswersAreRefusedWithTheReadersError) {
    // Six outer elements and a hundred nested ones. The reader's exception must come out of the
    // constructor as it is, rather than as a response with some status.
    std::string deep = "<Sync><Collections><Collection><Commands><Add><ApplicationData>";
    for (int i = 0; i < 100; ++i)
        deep += "<Categories>";
    // The variable name r is needed: without it the statement would declare a new variable called
    // deep instead of building a response from the string.
    EXPECT_THROW(eas::pim::response r(deep), boost::property_tree::xml_parser_error);
}
