// SPDX-License-Identifier: GPL-3.0-or-later
// Message bodies in the local server's answers: MIME text inside Sync when the request's Options
// ask for it, cut at the requested size, several Fetch elements in one ItemOperations, and the
// switch that makes the server ignore MIMESupport.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eas/eas.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "testing/eas_environment.h"

namespace {

// Message texts of the Inbox, file names 0.eml, 1.eml, ... in this order.
const std::vector<std::string>& texts() {
    // The position of a text is also its file name and its expected place in the answer, so new
    // texts belong at the end; index 2 and the ids in the fetch test rely on it. In the euro text
    // the header takes 17 bytes and 82 fillers follow, which puts the first byte of the sign at
    // offset 99. The latin-1 text holds bytes that are not valid UTF-8 and must come back
    // unchanged.
    static const std::vector<std::string> t = {
        "Subject: short\r\n\r\nshort\r\n",
        "Subject: blanks\r\n\r\n  leading and trailing blanks  \r\n\r\n",
        // A three-byte UTF-8 sequence that starts at byte 99: a cut at 100 must not split it.
        std::string("Subject: euro\r\n\r\n") + std::string(99 - 17, 'x') +
            "\xE2\x82\xAC and more after it\r\n",
        "Subject: latin-1\r\n\r\n\xE4\xF6\xFC stray \xFF\xFE\x80\r\n" + std::string(300, 'y'),
        "Subject: empty body\r\n\r\n",
    };
    return t;
}

class MimeBodies : public ::testing::Test {
protected:
    // Binary mode keeps the CRLF pairs and stray bytes as written. Each stream is a temporary,
    // closed at the end of its statement, so the files are complete before a server starts.
    void SetUp() override {
        std::filesystem::create_directory(dir.path() + "/Inbox");
        for (std::size_t i = 0; i < texts().size(); ++i)
            std::ofstream(dir.path() + "/Inbox/" + std::to_string(i) + ".eml", std::ios::binary)
                << texts()[i];
    }

    // Handing back a pointer lets one test hold several servers with different switches over the
    // same mail directory.
    std::unique_ptr<localserver::server> start(bool ignore_mime_support) {
        localserver::options o;
        o.mail_directory = dir.path();
        o.ignore_mime_support = ignore_mime_support;
        auto s = std::make_unique<localserver::server>(o);
        s->start();
        return s;
    }

    // The first page of the Inbox, asked for with the given Sync request options.
    template <typename Bodies>
    boost::shared_ptr<eas::sync::response> first_page(localserver::server& s, Bodies bodies,
                                                      int window = 512) {
        // A new connection starting from key 0 makes each call independent of earlier ones. The
        // first Sync just obtains a key; the second, sent with that key, brings the messages.
        eas::connection c(s.base_url(), localserver::sample_user, localserver::sample_password,
                          "d");
        boost::shared_ptr<eas::sync::response> r;
        c.send(eas::sync::request("0", "1", eas::sync::no_filter, bodies, window, 0), r);
        c.send(eas::sync::request(r->sync_key, "1", eas::sync::no_filter, bodies, window, 0), r);
        return r;
    }

    // A fixture member, so it outlives the servers that tests keep in local variables.
    localserver::temporary_directory dir;
};

} // namespace

TEST_F(MimeBodies, SyncCarriesWholeMimeTextOrCutsItAtTheTruncationSize) {
    auto s = start(false);
    // At 100 bytes the euro and latin-1 texts are cut and the other three fit; at one megabyte all
    // five are whole.
    for (std::uint32_t limit : {100u, 1u << 20}) {
        const auto r = first_page(*s, eas::sync::mime_bodies(limit));
        ASSERT_EQ(1, r->status);
        EXPECT_TRUE(r->mime_bodies);
        ASSERT_EQ(texts().size(), r->added.size());
        for (std::size_t i = 0; i < texts().size(); ++i) {
            const std::string& text = texts()[i];
            const eas::sync::message& m = r->added[i].second;
            EXPECT_EQ("1:" + std::to_string(i) + ".eml", r->added[i].first);
            EXPECT_EQ(4, m.body_type);
            // The estimate stays the full size of the text even when the data is cut.
            EXPECT_EQ(int(text.size()), m.estimated_data_size);
            if (text.size() <= limit) {
                EXPECT_TRUE(m.whole_mime) << i;
                EXPECT_EQ(text, m.data) << i;
            } else {
                EXPECT_FALSE(m.whole_mime) << i;
                EXPECT_TRUE(m.truncated) << i;
                // At most the limit, not exactly it, since a cut may back off. The prefix check
                // that follows then catches altered bytes.
                EXPECT_LE(m.data.size(), limit) << i;
                EXPECT_EQ(text.substr(0, m.data.size()), m.data) << i;
            }
        }
    }
    // The cut backs off to the start of the UTF-8 sequence at byte 99.
    const auto cut = first_page(*s, eas::sync::mime_bodies(100));
    EXPECT_EQ(99u, cut->added[2].second.data.size());
}

TEST_F(MimeBodies, RequestsWithoutMimeOptionsAndTheIgnoreSwitchGetNoBodyText) {
    auto plain = start(false);
    auto ignoring = start(true);
    // A request without MIME options gets no text from either server, and the switch makes a MIME
    // request look the same.
    const struct {
        localserver::server* server;
        bool mime_request;
    } rows[] = {{plain.get(), false}, {ignoring.get(), true}, {ignoring.get(), false}};
    for (const auto& row : rows) {
        const auto r = row.mime_request ? first_page(*row.server, eas::sync::mime_bodies(1 << 20))
                                        : first_page(*row.server, eas::sync::truncate_all);
        ASSERT_EQ(texts().size(), r->added.size());
        EXPECT_FALSE(r->mime_bodies);
        for (const auto& a : r->added) {
            EXPECT_TRUE(a.second.data.empty());
            // Messages are still listed, marked as truncated, so a client can tell that a body
            // exists.
            EXPECT_TRUE(a.second.truncated);
            EXPECT_FALSE(a.second.whole_mime);
        }
    }
}

TEST_F(MimeBodies, OneItemOperationsFetchesSeveralItemsInTheOrderAsked) {
    auto s = start(false);
    eas::connection c(s->base_url(), localserver::sample_user, localserver::sample_password, "d");
    // Neither sorted nor complete: the missing item sits in the middle to show that it keeps its
    // place and does not shift the later results.
    const std::vector<std::string> ids = {"1:3.eml", "1:0.eml", "1:missing.eml", "1:2.eml"};
    boost::shared_ptr<eas::itemoperations::multi_fetch_response> r;
    c.send(eas::itemoperations::multi_fetch_request("1", ids), r);
    EXPECT_EQ(1, r->status);
    ASSERT_EQ(ids.size(), r->results.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], r->results[i].server_id);
        EXPECT_EQ("1", r->results[i].collection_id);
    }
    EXPECT_EQ(texts()[3], r->results[0].data);
    EXPECT_EQ(texts()[0], r->results[1].data);
    // The missing item carries its own status 6 while the response as a whole and the items around
    // it report 1.
    EXPECT_EQ(6, r->results[2].status);
    EXPECT_TRUE(r->results[2].data.empty());
    EXPECT_EQ(texts()[2], r->results[3].data);
    EXPECT_EQ(1, r->results[3].status);
}

TEST(MimeBodiesWindow, PagesHoldUpToFiveHundredTwelveMessages) {
    localserver::temporary_directory dir;
    std::filesystem::create_directory(dir.path() + "/Inbox");
    // Counting from 10000 gives all names five digits, so sorting by name and by number agree. The
    // texts are far below 1024 bytes and so arrive whole.
    for (int i = 0; i < 600; ++i)
        std::ofstream(dir.path() + "/Inbox/" + std::to_string(10000 + i) + ".eml")
            << "Subject: " << i << "\r\n\r\n"
            << i << "\r\n";
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), o.user, o.password, "d");
    boost::shared_ptr<eas::sync::response> r;
    c.send(eas::sync::request("0", "1", eas::sync::no_filter, eas::sync::mime_bodies(1024), 512, 0),
           r);
    std::vector<std::size_t> sizes;
    // A window of 1000 is held to 512 messages; the next page brings the remaining 600 - 512 = 88.
    for (int window : {1000, 512}) {
        // The request is built from the previous answer's key before send replaces r with the new
        // answer.
        c.send(eas::sync::request(r->sync_key, "1", eas::sync::no_filter,
                                  eas::sync::mime_bodies(1024), window, 0),
               r);
        sizes.push_back(r->added.size());
        for (const auto& a : r->added)
            EXPECT_TRUE(a.second.whole_mime);
    }
    EXPECT_EQ((std::vector<std::size_t>{512, 88}), sizes);
}
