// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/codec.hpp"
#include "eas/itemoperations.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

using eas::itemoperations::fetch_request;
using eas::itemoperations::fetch_response;

// The whole text is compared, including the spaces between elements, so any change to the
// template's layout fails here as well. Both ids must sit in AirSync elements, although the
// request itself is in the ItemOperations namespace.
TEST(FetchRequest, PutsBothIdsWhereTheTemplateHasThem) {
    const fetch_request r("5", "5:17");
    EXPECT_EQ("ItemOperations", r.command());
    EXPECT_EQ(eas::activesync_doctype() +
                  "<ItemOperations xmlns:airsync=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\" "
                  "xmlns=\"ItemOperations:\"> <Fetch>  <Store>Mailbox</Store>  "
                  "<airsync:CollectionId>5</airsync:CollectionId>  "
                  "<airsync:ServerId>5:17</airsync:ServerId>  <Options>   "
                  "<airsync:MIMESupport>2</airsync:MIMESupport>   <airsyncbase:BodyPreference>   "
                  "<airsyncbase:Type>4</airsyncbase:Type>   </airsyncbase:BodyPreference>  "
                  "</Options> </Fetch></ItemOperations>",
              r.xml());
}

// Unescaped, this id would close its own element and add an <X/> beside it. With '<', '>' and '&'
// written as entities it remains plain text within ServerId.
TEST(FetchRequest, HostileServerIdStaysInsideItsElement) {
    const fetch_request r("5", "1</airsync:ServerId><X/>&");
    EXPECT_NE(std::string::npos,
              r.xml().find("<airsync:ServerId>1&lt;/airsync:ServerId&gt;&lt;X/&gt;&amp;"
                           "</airsync:ServerId>"));
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    // A result of 0 shows that the escaped request is still well-formed enough to be encoded for
    // sending.
    EXPECT_EQ(0, eas::xml_to_wbxml(r.xml(), out, length));
}

// Missing parts have fixed defaults: status 1, both ids "0", and empty data. A caller therefore
// cannot tell from the status alone that a fetch was answered; an empty text also gives 1.
TEST(FetchResponse, CasesFromATable) {
    struct row {
        const char* name;
        const char* xml;
        int status;
        const char* collection_id;
        const char* server_id;
        const char* data;
    };
    // The status is taken from the fetch first, then from the top level, then from the default. A
    // fetch status that is not a number, or is -1, counts as missing: "x" under a top-level 3
    // gives 3, and -1 under a top-level 2 gives 2. Of several fetches only the first is read, so a
    // later failure does not show. Data keeps its leading space and its final line break, since
    // white space is part of a message.
    const row rows[] = {
        {"fetch and top-level status 1",
         "<ItemOperations><Status>1</Status><Response><Fetch><Status>1</Status>"
         "<CollectionId>5</CollectionId><ServerId>5:1</ServerId><Properties><Body><Type>4</Type>"
         "<Data>MIME</Data></Body></Properties></Fetch></Response></ItemOperations>",
         1, "5", "5:1", "MIME"},
        {"fetch status wins over top-level",
         "<ItemOperations><Status>1</Status><Response><Fetch><Status>6</Status></Fetch>"
         "</Response></ItemOperations>",
         6, "0", "0", ""},
        {"only a top-level status", "<ItemOperations><Status>2</Status></ItemOperations>", 2, "0",
         "0", ""},
        {"empty text", "", 1, "0", "0", ""},
        {"fetch without properties",
         "<ItemOperations><Response><Fetch><Status>1</Status><ServerId>9</ServerId></Fetch>"
         "</Response></ItemOperations>",
         1, "0", "9", ""},
        {"unconvertible fetch status falls back to top level",
         "<ItemOperations><Status>3</Status><Response><Fetch><Status>x</Status></Fetch>"
         "</Response></ItemOperations>",
         3, "0", "0", ""},
        {"fetch status -1 falls back to top level",
         "<ItemOperations><Status>2</Status><Response><Fetch><Status>-1</Status></Fetch>"
         "</Response></ItemOperations>",
         2, "0", "0", ""},
        {"first of several fetches",
         "<ItemOperations><Response><Fetch><Status>1</Status><ServerId>a</ServerId></Fetch>"
         "<Fetch><Status>6</Status><ServerId>b</ServerId></Fetch></Response></ItemOperations>",
         1, "0", "a", ""},
        {"entities decoded, nothing trimmed",
         "<ItemOperations><Response><Fetch><Status>1</Status><Properties><Body>"
         "<Data> a &lt;b&gt; &amp; c \n</Data></Body></Properties></Fetch></Response>"
         "</ItemOperations>",
         1, "0", "0", " a <b> & c \n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const fetch_response r(c.xml);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.collection_id, r.collection_id);
        EXPECT_EQ(c.server_id, r.server_id);
        EXPECT_EQ(c.data, r.data);
    }
}

// Only a wholly empty text gets the defaults. One that breaks off part way throws the parser's own
// exception out of the constructor, so whoever builds a response has to be ready to catch it.
TEST(FetchResponse, TextCutInTheMiddleThrows) {
    EXPECT_THROW(fetch_response("<ItemOperations><Response><Fetch>"),
                 boost::property_tree::xml_parser::xml_parser_error);
}
