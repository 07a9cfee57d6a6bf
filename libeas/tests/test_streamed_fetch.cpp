// SPDX-License-Identifier: GPL-3.0-or-later
// The streamed Fetch: its answer reader gives, for an answer cut anywhere, the text, status and
// verdict that the whole answer decoded into a tree gives; over a connection the text arrives
// byte for byte, once, through the exchange's pauses, sign-in and provisioning, and unreadable
// answers end as they do for a whole fetch.
#include "eas/eas.hpp"
#include "eas/request_gate.hpp"

#include "fetch_answer_reader.hpp"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "localserver/sample_server.hpp"
#include "localserver/server.hpp"
#include "localserver/wbxml_writer.hpp"
#include "testing/eas_environment.h"
#include "testing/small_sample.h"

namespace {

using namespace localserver::wbxml;
using localserver::wbxml_writer;

// Collects what a reader or a connection hands over.
struct collector : eas::itemoperations::text_receiver {
    // Grows by whatever piece() appends and starts over in restart(), so after a repeated request
    // it holds the text of the last attempt alone.
    std::string text;
    // Sizes in order of arrival. restart() leaves this list as it is, so after a restart its sum
    // can be larger than text.size().
    std::vector<std::size_t> pieces;
    int restarts = 0;
    // Returning true asks for more. A receiver that returns false makes feed() return false and
    // ends a fetch over a connection as canceled, which the two refusing receivers further down
    // rely on.
    bool piece(const char* data, std::size_t size) override {
        text.append(data, size);
        pieces.push_back(size);
        return true;
    }
    // Called when text already handed over no longer counts because the request goes again.
    // Without the clear() the text of the abandoned answer would stay in front of the real one.
    void restart() override {
        ++restarts;
        text.clear();
    }
};

// A Fetch answer whose data is `data` (written as opaque data when it holds a zero byte).
std::string fetch_answer(const std::string& data, int fetch_status = 1, int top_status = 1) {
    // The start() calls nest ItemOperations, Response, Fetch, Properties and Body, five levels,
    // and the five end() calls at the bottom close them again. An element added here needs its own
    // start() and end() in balance.
    wbxml_writer w;
    w.start(itemoperations, itemoperations_tag::item_operations);
    // The top-level Status comes before the text and is separate from the Fetch's own Status
    // below. Passing 111 here with a fetch_status of 1 gives an answer that carries a text and
    // still makes the client send its request again.
    w.element(itemoperations, itemoperations_tag::status, top_status);
    w.start(itemoperations, itemoperations_tag::response);
    w.start(itemoperations, itemoperations_tag::fetch);
    w.element(itemoperations, itemoperations_tag::status, fetch_status);
    w.element(airsync, airsync_tag::collection_id, "5");
    w.element(airsync, airsync_tag::server_id, "5:1");
    w.start(itemoperations, itemoperations_tag::properties);
    w.start(airsyncbase, airsyncbase_tag::body);
    w.element(airsyncbase, airsyncbase_tag::type, 4);
    w.element(airsyncbase, airsyncbase_tag::data, data);
    w.end().end().end().end().end();
    return w.take();
}

// The common result of both ways of reading. The code is 0 for a readable answer. For any other
// code status and text keep their defaults, so two failed readings are compared by their code
// alone.
struct verdict {
    int code = 0;
    std::int32_t status = 1;
    std::string text;
};

// What the whole fetch makes of the answer: the tree's decoder and fetch_response.
verdict whole(const std::string& wbxml, std::size_t limit = std::size_t(-1)) {
    verdict v;
    boost::property_tree::ptree tree;
    v.code = eas::decode_answer(wbxml, tree, limit);
    if (v.code == 0) {
        const eas::itemoperations::fetch_response r(tree);
        v.status = r.status;
        v.text = r.data;
    }
    return v;
}

// What the reader makes of it, given in pieces that end at `cuts`.
verdict streamed(const std::string& wbxml, const std::vector<std::size_t>& cuts,
                 std::size_t limit = std::size_t(-1)) {
    // The reader is told where the pieces end, not how long they are: cuts {4} on a 10-byte answer
    // feeds 4 bytes and then 6. The cuts must not decrease or pass the end, since cut - from is
    // unsigned and would wrap to a huge size. A cut at 0 or at the end gives an empty piece, which
    // is allowed.
    eas::detail::fetch_answer_reader reader(limit);
    collector got;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // True is expected for broken answers too. feed() returns false when the receiver refuses,
        // while an unreadable answer shows up in the code from finish().
        EXPECT_TRUE(reader.feed(wbxml.data() + from, cut - from, &got));
        from = cut;
    }
    EXPECT_TRUE(reader.feed(wbxml.data() + from, wbxml.size() - from, &got));
    verdict v;
    // Comes after the last piece, because only then can an answer that stops too early be told
    // from one still arriving.
    v.code = reader.finish();
    if (v.code == 0) {
        // Text handed over before an error is dropped here, since the tree's decoder gives no text
        // for an unreadable answer and the two verdicts must match.
        v.status = reader.status();
        v.text = got.text;
        // The reader's own count must agree with what the receiver got, so a byte lost or given
        // twice on the way shows even when the status is right.
        EXPECT_EQ(got.text.size(), reader.delivered());
    }
    return v;
}

// The texts are compared inside EXPECT_TRUE, so a mismatch names the case through where and
// doesn't print the two texts, which may hold zero bytes.
void expect_same(const verdict& expected, const verdict& got, const std::string& where) {
    EXPECT_EQ(expected.code, got.code) << where;
    EXPECT_EQ(expected.status, got.status) << where;
    EXPECT_TRUE(expected.text == got.text) << where;
}

std::string header() {
    // The length is given because the last byte is zero: built from the bare literal, the string
    // would end after three bytes.
    return std::string("\x03\x01\x6A\x00", 4);
}

// Answers of every kind the reader meets: real ones, hostile ones, broken ones.
std::vector<std::pair<std::string, std::string>> answers() {
    // Pairs of a name for failure messages and the answer's bytes. No expected result is listed,
    // as the test takes it from whole(); a new case therefore needs just a row here.
    std::vector<std::pair<std::string, std::string>> all;
    all.push_back({"plain text", fetch_answer("Subject: a\r\n\r\nbody <b> & \"c\" 'd'\r\n")});
    // The count of 18 is 10 for "Subject: z", 4 for the two line ends and 4 for the last bytes, of
    // which three are zero. A wrong count would cut the text or read past the literal.
    all.push_back({"opaque data with zero bytes",
                   fetch_answer(std::string("Subject: z\r\n\r\n\0\0x\0", 18))});
    all.push_back({"empty data", fetch_answer("")});
    all.push_back({"fetch refused", fetch_answer("", 6)});
    // There is no Response here, so neither a Fetch status nor a text can be found and the
    // top-level Status is all that is left to report.
    all.push_back({"top-level status only", [] {
                       wbxml_writer w;
                       w.start(itemoperations, itemoperations_tag::item_operations);
                       w.element(itemoperations, itemoperations_tag::status, 111);
                       w.end();
                       return w.take();
                   }()});
    {
        // Two fetches and two Data elements: the first of each counts; text after a child of
        // Data belongs to Data.
        wbxml_writer w;
        w.start(itemoperations, itemoperations_tag::item_operations);
        w.start(itemoperations, itemoperations_tag::response);
        w.start(itemoperations, itemoperations_tag::fetch);
        // The spaces around the number check that both sides turn padded text into a status in the
        // same way.
        w.element(itemoperations, itemoperations_tag::status, " 1 ");
        w.start(itemoperations, itemoperations_tag::properties);
        w.start(airsyncbase, airsyncbase_tag::body);
        w.start(airsyncbase, airsyncbase_tag::data);
        // The text expected from this first Data is "one two": the Type between the two parts
        // doesn't end it, and the later "three" is left out.
        w.text("one ");
        w.element(airsyncbase, airsyncbase_tag::type, 4);
        w.text("two");
        w.end();
        w.element(airsyncbase, airsyncbase_tag::data, "three");
        w.end().end().end();
        w.start(itemoperations, itemoperations_tag::fetch);
        w.element(itemoperations, itemoperations_tag::status, 6);
        w.end().end().end();
        all.push_back({"first of each", w.take()});
    }
    // Binary data (the Gal page's Data in the Data's place) is Base64 in the tree.
    {
        std::string a = header();
        a += "\x00\x14\x45\x00\x14\x4E\x00\x14\x46\x00\x14\x4B\x00\x11\x4A\x00\x10\x52";
        a += std::string("\xC3\x04\x00\xFF\x01\x02", 6);
        a += std::string("\x03\x61\x62\x00", 4);
        a += "\x01\x01\x01\x01\x01\x01";
        all.push_back({"binary data", a});
    }
    // The well-formed answer from which several broken ones below are made, by cutting it, by
    // adding to it or by putting another header before good.substr(4), which is the answer without
    // its four header bytes.
    const std::string good = fetch_answer("Subject: x\r\n\r\nhello\r\n");
    all.push_back({"not wbxml", "HTTP answer"});
    all.push_back({"cut in the middle", good.substr(0, good.size() / 2)});
    // The literal is split before "abc" because a, b and c are hexadecimal digits and would
    // otherwise be taken into the \x03 escape. The 8 counts five escaped bytes and the three
    // letters.
    all.push_back({"string table and public id in it", std::string("\x03\x00\x02\x6A\x03"
                                                                   "abc",
                                                                   8) +
                                                           good.substr(4)});
    // Differs from header() in the third byte alone, so the character set is the one thing that
    // can change the verdict.
    all.push_back({"other character set", std::string("\x03\x01\x04\x00", 4) + good.substr(4)});
    all.push_back({"entity", header() + std::string("\x00\x14\x45\x02\x41\x01", 6)});
    all.push_back({"attributes", header() + std::string("\x00\x14\xC5\x01", 4)});
    all.push_back({"unknown element", header() + std::string("\x00\x14\x7F\x01", 4)});
    all.push_back({"text outside", header() + std::string("\x03\x61\x00", 3)});
    all.push_back({"opaque outside", header() + std::string("\xC3\x01\x61", 3)});
    // Closes an element when none has been opened.
    all.push_back({"stray end", header() + std::string("\x01", 1)});
    // The length after the opaque token has the continuation bit set in its five bytes, so the
    // number hasn't ended where a 32-bit value must have.
    all.push_back({"overlong integer", header() + std::string("\xC3\x80\x80\x80\x80\x80", 6)});
    std::string deep = header() + std::string("\x00\x14", 2);
    // The <= opens one element more than max_answer_depth: with a limit of 3 it would write four
    // tags. None is closed, so the answer is cut short as well, and both ways of reading must
    // settle on the same one of the two errors.
    for (int i = 0; i <= eas::max_answer_depth; ++i)
        deep += '\x45';
    all.push_back({"too deep", deep});
    all.push_back({"bytes after the document", good + "garbage"});
    return all;
}

// A reader that keeps its state across feed() calls must not care where a piece ends, so cuts
// inside a token, a length or a text are tried. The last loop also shortens the answer: its first
// end bytes are judged by whole() and by a reader that gets them in two halves, starting with the
// empty answer.
TEST(FetchAnswerReader, GivesWhatTheTreeGivesHoweverTheAnswerIsCut) {
    for (const auto& [name, answer] : answers()) {
        const verdict expected = whole(answer);
        // One piece, every cut into two, and one byte at a time.
        expect_same(expected, streamed(answer, {}), name + ", whole");
        // The range includes 0 and the full size, which puts an empty piece before or after the
        // whole answer.
        for (std::size_t cut = 0; cut <= answer.size(); ++cut)
            expect_same(expected, streamed(answer, {cut}),
                        name + ", cut at " + std::to_string(cut));
        // Cuts at 1 to size - 1 make pieces of one byte. For a 4-byte answer the cuts are 1, 2 and
        // 3, and streamed() feeds the fourth byte after its loop.
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < answer.size(); ++i)
            bytes.push_back(i);
        expect_same(expected, streamed(answer, bytes), name + ", byte by byte");
        // Every beginning of it is read as the decoder reads that beginning.
        for (std::size_t end = 0; end < answer.size(); ++end)
            expect_same(whole(answer.substr(0, end)), streamed(answer.substr(0, end), {end / 2}),
                        name + ", first " + std::to_string(end) + " bytes");
    }
}

TEST(FetchAnswerReader, LimitsTheXmlTextAsTheDecoderDoes) {
    // The 316 bytes of text start with markup characters, which take more room once escaped in
    // XML. A reader that counted raw bytes against the limit would give up later than the decoder.
    const std::string answer = fetch_answer("a <b> & \"c\" 'd' " + std::string(300, 'x'));
    // Steps through 172 limits, from 0 to 1197, so the change of verdict is checked close to where
    // it happens and not just well below or above it.
    for (std::size_t limit = 0; limit < 1200; limit += 7) {
        const verdict expected = whole(answer, limit);
        expect_same(expected, streamed(answer, {answer.size() / 3}, limit),
                    "limit " + std::to_string(limit));
    }
}

TEST(FetchAnswerReader, StopsWhenTheReceiverRefuses) {
    // Refuses the very first piece, so a short answer is enough to see feed() pass the refusal on.
    struct refusing : eas::itemoperations::text_receiver {
        bool piece(const char*, std::size_t) override { return false; }
        void restart() override {}
    } receiver;
    eas::detail::fetch_answer_reader reader;
    const std::string answer = fetch_answer("text");
    EXPECT_FALSE(reader.feed(answer.data(), answer.size(), &receiver));
}

// A message of about `size` bytes whose lines give the mbox writer and the reader work: CRLF
// ends, "From " lines, markup characters.
std::string large_message(std::size_t size) {
    // Depends on size alone, so a test can build the same text again to compare with. Lines are
    // added whole until the size is reached, and the result may be longer than asked by part of a
    // line. Every seventh line, from n = 0 on, begins with "From " and the others with ">From ".
    std::string text = "Subject: large\r\nMessage-ID: <large@example.test>\r\n\r\n";
    for (std::size_t n = 0; text.size() < size; ++n)
        text += (n % 7 == 0 ? "From here <" : ">From there & ") + std::to_string(n) + "\r\n";
    return text;
}

class StreamedFetchOverConnection : public ::testing::Test {
protected:
    // The short backoff times keep the tests quick when a busy server makes the client wait before
    // it asks again. The gate has to be in place before the first request of a test.
    void SetUp() override {
        gate->set_backoff(std::chrono::milliseconds(10), std::chrono::milliseconds(20));
        client.set_request_gate(gate);
    }

    // Declared before client, whose initializer asks it for base_url(). Members are destroyed in
    // reverse order, so the client is gone before the server stops.
    localserver::sample_server server{testsupport::small_sample()};
    std::shared_ptr<eas::request_gate> gate = std::make_shared<eas::request_gate>(1);
    eas::connection client{server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1"};
};

TEST_F(StreamedFetchOverConnection, TheTextArrivesInPiecesByteForByte) {
    // 6u << 20 is 6291456 bytes, large enough for the text to be expected in more than one piece,
    // which the check on got.pieces below needs.
    const std::string text = large_message(6u << 20);
    const std::string id = server->add_message("4", "large.eml", text);
    collector got;
    const eas::itemoperations::streamed_fetch result = client.fetch_streamed("4", id, got);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(text.size(), result.bytes);
    EXPECT_TRUE(got.text == text);
    EXPECT_GT(got.pieces.size(), 1u);
    EXPECT_EQ(0, got.restarts);

    // The same as the whole fetch gives.
    boost::shared_ptr<eas::itemoperations::fetch_response> whole;
    // Fetches the same message by the path that reads the answer as a whole, so the two paths are
    // held to each other and not just to the text put into the server.
    client.send(eas::itemoperations::fetch_request("4", id), whole);
    EXPECT_TRUE(whole->data == got.text);
}

// Each fault meets the first request, and the repeat gets the real message. A restart is expected
// just where text had been handed over before the repeat: the first three rows give none and count
// 0, while the last hands over "stale", is restarted once and then delivers the message.
TEST_F(StreamedFetchOverConnection, ARequestThatGoesAgainHandsTheTextOverOnce) {
    const std::string text = large_message(100000);
    const std::string id = server->add_message("4", "again.eml", text);
    struct row {
        const char* what;
        localserver::fault fault;
        int restarts;
    };
    const row rows[] = {
        {"server busy (HTTP 503)", localserver::fault::http(503), 0},
        {"moved (451) to the same server", localserver::fault::redirect(server->endpoint_url()), 0},
        {"provisioning asked for (449)", localserver::fault::http(449), 0},
        // A small 200 answer with a text and the top-level Status 111: its text came before
        // the request went again.
        {"text, then Status 111", localserver::fault::raw_body(fetch_answer("stale", 1, 111)), 1},
    };
    for (const row& r : rows) {
        server->inject("ItemOperations", r.fault);
        // New for each row, so restarts and text from one fault don't run into the next.
        collector got;
        const auto result = client.fetch_streamed("4", id, got);
        EXPECT_EQ(1, result.status) << r.what;
        EXPECT_TRUE(got.text == text) << r.what;
        EXPECT_EQ(r.restarts, got.restarts) << r.what;
    }
}

TEST_F(StreamedFetchOverConnection, UnreadableAnswersEndAsForAWholeFetch) {
    const std::string good = fetch_answer("Subject: x\r\n\r\nbody\r\n");
    const struct {
        const char* what;
        localserver::fault fault;
        int decode_error;
    } rows[] = {
        {"not wbxml", localserver::fault::not_wbxml(), eas::decode_error::not_wbxml},
        {"cut short", localserver::fault::raw_body(good.substr(0, good.size() - 3)),
         eas::decode_error::truncated},
        {"entity",
         localserver::fault::raw_body(header() + std::string("\x00\x14\x45\x02\x41\x01", 6)),
         eas::decode_error::entity},
    };
    for (const auto& r : rows) {
        // Keeps the message of the whole fetch, to which the streamed fetch's message is compared.
        // The wording itself is not fixed by this test, just that it is the same both ways.
        std::string whole_error;
        server->inject("ItemOperations", r.fault);
        try {
            std::string xml;
            client.execute("ItemOperations", eas::itemoperations::fetch_request("4", "4:1").xml(),
                           xml);
        } catch (const eas::connection_error& e) {
            whole_error = e.what();
        }
        EXPECT_EQ(r.decode_error, client.last_decode_error()) << r.what;
        // The fault is injected a second time because the request above used up the first one.
        server->inject("ItemOperations", r.fault);
        collector got;
        try {
            client.fetch_streamed("4", "4:1", got);
            // Reached only if the fetch returns normally, which would mean that an unreadable
            // answer was taken for a good one.
            ADD_FAILURE() << r.what;
        } catch (const eas::connection_error& e) {
            EXPECT_EQ(whole_error, e.what()) << r.what;
        }
        EXPECT_EQ(r.decode_error, client.last_decode_error()) << r.what;
    }
    // An empty answer and one past the size limit.
    server->inject("ItemOperations", localserver::fault::empty_body());
    collector got;
    EXPECT_THROW(client.fetch_streamed("4", "4:1", got), eas::connection_error);
    // An empty answer is an error but not a decoding error. The last row left the entity code
    // behind, so 0 also shows that the value is set anew for each exchange.
    EXPECT_EQ(0, client.last_decode_error());
    const std::string id = server->add_message("4", "limit.eml", large_message(200000));
    // Half of the message's size, so the limit is passed while the text is still arriving.
    client.set_max_answer_size(100000);
    try {
        client.fetch_streamed("4", id, got);
        ADD_FAILURE() << "past the limit";
    } catch (const eas::connection_error& e) {
        EXPECT_EQ("The server's answer is larger than the limit of 100000 bytes",
                  std::string(e.what()));
    }
    // The connection is still usable.
    client.set_max_answer_size(eas::connection::default_max_answer_size);
    // A separate collector, because got may still hold text from the fetch that ran into the
    // limit.
    collector again;
    EXPECT_EQ(1, client.fetch_streamed("4", id, again).status);
    EXPECT_EQ(large_message(200000), again.text);
}

TEST_F(StreamedFetchOverConnection, AReceiverThatRefusesEndsTheExchangeAsCanceled) {
    const std::string id = server->add_message("4", "refused.eml", large_message(300000));
    struct refusing : eas::itemoperations::text_receiver {
        bool piece(const char*, std::size_t) override { return false; }
        void restart() override {}
    } receiver;
    EXPECT_THROW(client.fetch_streamed("4", id, receiver), eas::request_canceled);
    // The canceled exchange must leave nothing behind on the connection: the same message is
    // fetched again in full by a receiver that accepts it.
    collector got;
    EXPECT_EQ(1, client.fetch_streamed("4", id, got).status);
}

} // namespace
