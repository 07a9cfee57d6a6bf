// SPDX-License-Identifier: GPL-3.0-or-later
// The server's WBXML, checked against bytes written out from the published ActiveSync code
// pages and decoded by libwbxml's own command-line converter.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <sstream>

#include "eas/eas.hpp"
#include "localserver/message_headers.hpp"
#include "localserver/sample_server.hpp"
#include "localserver/wbxml_writer.hpp"
#include "testing/eas_environment.h"

namespace {

using namespace localserver::wbxml;

// Takes int so that byte values above 0x7F and character literals can share one braced list; a
// list of char would reject a constant such as 0xC3 as narrowing where char is signed. Appending
// one char at a time also keeps zero bytes, which a C string literal passed to std::string would
// cut off.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s += static_cast<char>(v);
    }
    return s;
}

// The first four bytes are the WBXML header: version 1.3, unknown public identifier, character set
// 106 (UTF-8) and an empty string table. The page switch 0x00 0x07 follows once, since every tag
// here is on page 7. A tag with content is its code plus 0x40, so FolderSync 0x16 is written as
// 0x56. Of the four closing 0x01 bytes, the first ends Type and the others match the three end()
// calls.
TEST(WbxmlWriter, FolderSyncAnswerMatchesTheCodePageTables) {
    localserver::wbxml_writer w;
    w.start(folderhierarchy, folderhierarchy_tag::folder_sync)
        .element(folderhierarchy, folderhierarchy_tag::status, 1)
        .element(folderhierarchy, folderhierarchy_tag::sync_key, "k")
        .start(folderhierarchy, folderhierarchy_tag::changes)
        .element(folderhierarchy, folderhierarchy_tag::count, 1)
        .start(folderhierarchy, folderhierarchy_tag::add)
        .element(folderhierarchy, folderhierarchy_tag::server_id, "1")
        .element(folderhierarchy, folderhierarchy_tag::parent_id, "0")
        .element(folderhierarchy, folderhierarchy_tag::display_name, "Inbox")
        .element(folderhierarchy, folderhierarchy_tag::type, 2)
        .end()
        .end()
        .end();
    // FolderHierarchy is code page 7: FolderSync 0x16, Status 0x0C, SyncKey 0x12, Changes 0x0E,
    // Count 0x17, Add 0x0F, ServerId 0x08, ParentId 0x09, DisplayName 0x07, Type 0x0A; 0x40 marks
    // content, 0x03 an inline string, 0x01 the end of an element.
    const std::string expected =
        bytes({0x03, 0x01, 0x6A, 0x00, 0x00, 0x07, 0x56, 0x4C, 0x03, '1',  0x00, 0x01, 0x52,
               0x03, 'k',  0x00, 0x01, 0x4E, 0x57, 0x03, '1',  0x00, 0x01, 0x4F, 0x48, 0x03,
               '1',  0x00, 0x01, 0x49, 0x03, '0',  0x00, 0x01, 0x47, 0x03, 'I',  'n',  'b',
               'o',  'x',  0x00, 0x01, 0x4A, 0x03, '2',  0x00, 0x01, 0x01, 0x01, 0x01});
    EXPECT_EQ(expected, w.data());
}

// Page 0 is current at the start, so Sync (0x45) needs no switch. MoreAvailable and the empty
// Subject are both 0x14, told apart only by the switch to page 2 between them; neither has the
// 0x40 bit nor an end byte. Data holds a zero byte, which would end an inline string early, so it
// goes out as opaque: 0xC3, length 3, then the bytes. Status then needs a switch back to page 0.
TEST(WbxmlWriter, PageSwitchesEmptyElementsAndZeroBytes) {
    localserver::wbxml_writer w;
    w.start(airsync, airsync_tag::sync)
        .empty(airsync, airsync_tag::more_available)
        .element(email, email_tag::subject, "")
        .element(airsyncbase, airsyncbase_tag::data, std::string("a\0b", 3))
        .element(airsync, airsync_tag::status, 1)
        .end();
    const std::string expected =
        bytes({0x03, 0x01, 0x6A, 0x00, 0x45, 0x14, 0x00, 0x02, 0x14, 0x00, 0x11, 0x4B, 0xC3,
               0x03, 'a',  0x00, 'b',  0x01, 0x00, 0x00, 0x4E, 0x03, '1',  0x00, 0x01, 0x01});
    EXPECT_EQ(expected, w.data());
    // Sync was already closed, so one more end() has no open element to match and must throw.
    EXPECT_THROW(w.end(), std::logic_error);
}

// Posts one request document and returns the raw WBXML answer.
std::string raw_answer(localserver::server& s, const std::string& command, const std::string& xml) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    EXPECT_EQ(0, eas::xml_to_wbxml(xml, wbxml, length));
    httplib::Client http("127.0.0.1", s.port());
    http.set_basic_auth(localserver::sample_user, localserver::sample_password);
    // The device id is the same for every request, so a sync key taken from one answer can be sent
    // in the next as the same device.
    const std::string target = "/Microsoft-Server-ActiveSync?Cmd=" + command +
                               "&User=demo&DeviceId=raw&DeviceType=Android";
    // The body is built with an explicit length because WBXML contains zero bytes.
    auto result = http.Post(target.c_str(), {{"MS-ASProtocolVersion", "14.0"}},
                            std::string(reinterpret_cast<const char*>(wbxml.get()), length),
                            "application/vnd.ms-sync.wbxml");
    EXPECT_TRUE(result);
    EXPECT_EQ(200, result->status);
    return result->body;
}

// Makes header text comparable with the converter's XML output. One pass over the input means the
// ampersands it adds are not escaped again; apostrophes stay as they are.
std::string escaped(const std::string& text) {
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
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Decodes WBXML with the wbxml2xml tool (compact output, white space kept).
std::string wbxml2xml(const localserver::sample_server& s, const std::string& wbxml) {
    // Both file names are fixed within the server's directory, so each call overwrites the last
    // one's files and calls for one server must not overlap.
    const std::string in = s.directory() + "/answer.wbxml";
    const std::string out = s.directory() + "/answer.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(in, std::ios::binary) << wbxml;
    const std::string command =
        "wbxml2xml -l ACTIVESYNC -m 0 -k -o '" + out + "' '" + in + "' >/dev/null 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    std::ifstream result(out, std::ios::binary);
    std::ostringstream text;
    text << result.rdbuf();
    return text.str();
}

TEST(WbxmlAnswers, SyncAndFetchAnswersDecodeWithTheIndependentTool) {
    localserver::sample_options sample;
    sample.inbox_messages = 2;
    sample.folder_messages = 0;
    sample.large_message_bytes = 0;
    localserver::sample_server s(sample);

    const std::string folders =
        wbxml2xml(s, raw_answer(*s, "FolderSync", eas::foldersync::request("0").xml()));
    EXPECT_NE(std::string::npos,
              folders.find("<Add><ServerId>10</ServerId><ParentId>1</ParentId>"
                           "<DisplayName>Archive</DisplayName><Type>12</Type></Add>"))
        << folders;

    // Key "0" only opens the collection; the key in this answer is what the next request needs to
    // get messages.
    const std::string start =
        wbxml2xml(s, raw_answer(*s, "Sync",
                                eas::sync::request("0", "1", eas::sync::no_filter,
                                                   eas::sync::truncate_all, 25, 0)
                                    .xml()));
    // 9 is the length of the opening SyncKey tag, so the key starts just after it.
    const std::size_t key_begin = start.find("<SyncKey>") + 9;
    const std::string key = start.substr(key_begin, start.find("</SyncKey>") - key_begin);
    ASSERT_FALSE(key.empty()) << start;

    // A window of 1 with two messages in the inbox leaves one over, which is why MoreAvailable is
    // expected below.
    const std::string page = wbxml2xml(
        s,
        raw_answer(*s, "Sync",
                   eas::sync::request(key, "1", eas::sync::no_filter, eas::sync::truncate_all, 1, 0)
                       .xml()));
    // The expected headers are computed from the first inbox message itself, so they follow the
    // sample's content.
    const localserver::message_summary m =
        localserver::summarize_message(localserver::sample_message(1, 1));
    // Each part is searched for separately, so the order between parts is not checked. The last
    // one has Body closing right after Truncated, which shows that no Data element follows when
    // everything is truncated.
    for (const std::string& part :
         {std::string("<Collection><SyncKey>"), std::string("<CollectionId>1</CollectionId>"),
          std::string("<Status>1</Status><MoreAvailable/><Commands><Add>"
                      "<ServerId>1:00001.eml</ServerId><ApplicationData>"),
          "<To xmlns=\"Email:\">" + escaped(m.to) + "</To>",
          "<From xmlns=\"Email:\">" + escaped(m.from) + "</From>",
          "<DateReceived xmlns=\"Email:\">" + m.date_received + "</DateReceived>",
          std::string("<Body xmlns=\"AirSyncBase:\"><Type>4</Type><EstimatedDataSize>"),
          std::string("<Truncated>1</Truncated></Body>")}) {
        EXPECT_NE(std::string::npos, page.find(part)) << part << "\n" << page;
    }

    // The second message was held back by the window above; a fetch names it by id and needs no
    // sync key. The match stops before the size, so neither size nor content is compared.
    const std::string fetched =
        wbxml2xml(s, raw_answer(*s, "ItemOperations",
                                eas::itemoperations::fetch_request("1", "1:00002.eml").xml()));
    EXPECT_NE(std::string::npos,
              fetched.find("<ItemOperations xmlns=\"ItemOperations:\"><Status>1</Status>"
                           "<Response><Fetch><Status>1</Status>"
                           "<CollectionId xmlns=\"AirSync:\">1</CollectionId>"
                           "<ServerId xmlns=\"AirSync:\">1:00002.eml</ServerId>"
                           "<Class xmlns=\"AirSync:\">Email</Class>"
                           "<Properties><Body xmlns=\"AirSyncBase:\">"
                           "<Type>4</Type><EstimatedDataSize>"))
        << fetched;
}

} // namespace
