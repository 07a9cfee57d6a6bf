// SPDX-License-Identifier: GPL-3.0-or-later
// The local server's ActiveSync behaviour, driven through the real client library.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <set>
#include <sstream>
#include <thread>

#include "eas/eas.hpp"
#include "localserver/certificate.hpp"
#include "localserver/mail_store.hpp"
#include "localserver/message_headers.hpp"
#include "localserver/sample_server.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "testing/eas_environment.h"
#include "testing/small_sample.h"

#include "client_calls.h"

namespace {

using servertest::sync;
using testsupport::small_sample;

// Reads in binary, so the bytes compare unchanged with what the server delivers. A file that can't
// be opened gives an empty string and no error, which then shows up as a mismatch in the caller's
// comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Goes through execute() and parses the XML itself, so the caller gets the response by value. A
// refusal at the HTTP level surfaces as an exception from execute(), not as a status in the
// result.
eas::itemoperations::fetch_response fetch(eas::connection& c, const std::string& collection,
                                          const std::string& server_id) {
    std::string xml;
    c.execute("ItemOperations", eas::itemoperations::fetch_request(collection, server_id).xml(),
              xml);
    return eas::itemoperations::fetch_response(xml);
}

// Pages through a collection from key "0" to the end; returns the server ids in order.
std::vector<std::string> page_through(eas::connection& c, const std::string& collection,
                                      std::string* last_key = nullptr) {
    // The answer to key "0" brings a key but no messages, so nothing is lost by keeping only its
    // key.
    std::string key = sync(c, "0", collection)->sync_key;
    std::vector<std::string> ids;
    // The loop ends on an empty body. An answer that merely echoes the key is not empty: against a
    // server set to echo, the loop runs through its 1000 turns, adding no ids and keeping the same
    // key.
    for (int guard = 0; guard < 1000; ++guard) {
        auto r = sync(c, key, collection);
        if (r->empty) {
            break;
        }
        EXPECT_EQ(1, r->status);
        for (const auto& a : r->added) {
            ids.push_back(a.first);
        }
        key = r->sync_key;
    }
    // The key of the last page that was not empty, from which a caller can go on asking for newer
    // messages.
    if (last_key) {
        *last_key = key;
    }
    return ids;
}

// The server is declared before the client because members are built in that order and the client
// needs the running server's address. They are destroyed in reverse, so the client goes first.
// GoogleTest builds a new fixture for each test, so sync keys and injected faults don't carry
// over.
class ActiveSyncServer : public ::testing::Test {
protected:
    localserver::sample_server server{small_sample()};
    eas::connection client{server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1"};
};

TEST_F(ActiveSyncServer, FolderSyncListsEveryFolderOfTheManifestInOrder) {
    boost::shared_ptr<eas::foldersync::response> r;
    client.send(eas::foldersync::request("0"), r);
    EXPECT_EQ(1, r->status);
    // "0" means starting over, so a server handing it back would make the next request an initial
    // one again.
    EXPECT_NE("0", r->sync_key);
    struct expected {
        const char* id;
        const char* parent;
        const char* name;
        int type;
    };
    // Ids are not consecutive here: 12 is left out, and the big folder test below pages through
    // that one. The name Archive occurs twice, as 10 under Inbox (1) and 11 under Projects (8), so
    // only the parent tells the two apart.
    const expected folders[] = {
        {"1", "0", "Inbox", 2},      {"2", "0", "Drafts", 3},    {"3", "0", "Deleted Items", 4},
        {"4", "0", "Sent Items", 5}, {"5", "0", "Outbox", 6},    {"6", "0", "Calendar", 8},
        {"7", "0", "Contacts", 9},   {"8", "0", "Projects", 12}, {"9", "0", "Receipts", 12},
        {"10", "1", "Archive", 12},  {"11", "8", "Archive", 12}, {"13", "0", "Tasks", 7},
        {"14", "6", "Holidays", 13},
    };
    // Fatal on a mismatch, because the loop runs over the answer and would read past the end of
    // the table if the server listed more folders.
    ASSERT_EQ(std::size(folders), r->added.size());
    for (std::size_t i = 0; i < r->added.size(); ++i) {
        EXPECT_EQ(folders[i].id, r->added[i].server_id);
        EXPECT_EQ(folders[i].parent, r->added[i].parent_id);
        EXPECT_EQ(folders[i].name, r->added[i].display_name);
        EXPECT_EQ(folders[i].type, r->added[i].type);
    }

    // The key just handed out is current: no changes. An unknown key: status 9.
    boost::shared_ptr<eas::foldersync::response> again;
    client.send(eas::foldersync::request(r->sync_key), again);
    EXPECT_EQ(1, again->status);
    EXPECT_TRUE(again->added.empty());
    client.send(eas::foldersync::request("no-such-key"), again);
    EXPECT_EQ(9, again->status);
}

TEST_F(ActiveSyncServer, SyncPagesSixtyMessagesInWindowsOfTwentyFiveThenAnswersEmpty) {
    // The opening Sync only hands out a key; the first messages come with the request that uses
    // it.
    auto first = sync(client, "0", "1");
    EXPECT_EQ(1, first->status);
    EXPECT_FALSE(first->empty);
    EXPECT_TRUE(first->added.empty());
    std::string key = first->sync_key;

    // Sixty messages split into 25, 25 and 10. After the first page 35 remain and after the second
    // 10, so both announce more; the third leaves nothing and must not.
    const std::size_t sizes[] = {25, 25, 10};
    const bool more[] = {true, true, false};
    // Collects the ids over all pages: insert() reports false for an id already there, so a
    // message delivered on two pages fails the test, and the final size of 60 shows that none is
    // missing.
    std::set<std::string> seen;
    for (int page = 0; page < 3; ++page) {
        auto r = sync(client, key, "1");
        EXPECT_EQ(1, r->status);
        EXPECT_EQ("1", r->collection_id);
        // Each page moves the position, so it has to come with a key other than the one sent.
        EXPECT_NE(key, r->sync_key);
        EXPECT_EQ(sizes[page], r->added.size());
        EXPECT_EQ(more[page], r->more_available);
        for (const auto& a : r->added) {
            EXPECT_TRUE(seen.insert(a.first).second) << a.first;
        }
        key = r->sync_key;
    }
    EXPECT_EQ(60u, seen.size());
    auto end = sync(client, key, "1");
    EXPECT_TRUE(end->empty);
    // Nothing changes at the end: the same key keeps answering with an empty body.
    EXPECT_TRUE(sync(client, key, "1")->empty);
}

TEST_F(ActiveSyncServer, SyncAddDescribesTheMessageWithoutBodyText) {
    const std::string key = sync(client, "0", "1")->sync_key;
    // A window of 1 brings just the first message in file name order.
    auto r = sync(client, key, "1", 1);
    ASSERT_EQ(1u, r->added.size());
    // A server id is the collection id, a colon and the file name, so this one stands for
    // 00001.eml in the Inbox directory.
    EXPECT_EQ("1:00001.eml", r->added[0].first);
    const std::string mime = read_file(server.directory() + "/Inbox/00001.eml");
    // The expected values come from the server's own summary of the same file. The comparison
    // therefore shows that they survive the trip to the client, not that the headers were parsed
    // correctly.
    const localserver::message_summary expected = localserver::summarize_message(mime);
    const eas::sync::message& m = r->added[0].second;
    EXPECT_EQ(expected.from, m.from);
    EXPECT_EQ(expected.to, m.to);
    EXPECT_EQ(expected.subject, m.subject);
    EXPECT_EQ(expected.date_received, m.date_received);
    // Checked apart from the summary: if that yielded an empty date, both sides above would still
    // agree.
    EXPECT_EQ(24u, m.date_received.size());
    EXPECT_EQ(1, m.importance);
    EXPECT_TRUE(m.read);
    // The size is that of the whole file in bytes, although no body text is sent along; the
    // truncated flag and the empty data below belong to the same case.
    EXPECT_EQ(static_cast<std::int32_t>(mime.size()), m.estimated_data_size);
    EXPECT_TRUE(m.truncated);
    EXPECT_TRUE(m.data.empty());
}

TEST_F(ActiveSyncServer, EchoSwitchEndsAFolderWithTheSameKeyInsteadOfAnEmptyBody) {
    localserver::options o = localserver::sample_server::sample_defaults();
    o.echo_sync_key_at_end = true;
    // The option is passed in at construction, so the test runs a second server and leaves the
    // fixture's alone.
    localserver::sample_server echoing(small_sample(), o);
    eas::connection c(echoing->base_url(), localserver::sample_user, localserver::sample_password,
                      "device-1");
    std::string key;
    const auto ids = page_through(c, "2", &key); // ends on an empty body or an echo
    ASSERT_EQ(3u, ids.size());
    // All three messages are delivered by now. The answer has the form of a normal page with the
    // old key and no messages, and a client has to recognise the end by the unchanged key.
    auto end = sync(c, key, "2");
    EXPECT_FALSE(end->empty);
    EXPECT_EQ(1, end->status);
    EXPECT_EQ(key, end->sync_key);
    EXPECT_EQ("2", end->collection_id);
    EXPECT_TRUE(end->added.empty());
    EXPECT_FALSE(end->more_available);
}

TEST_F(ActiveSyncServer, StaleOrUnknownKeysGiveStatusThreeAndThePreviousKeyRepeatsThePage) {
    // The chain is k0, then the key of p1, then the key of p2. The server still answers for the
    // key used last, so repeating p1's key works, while k0 lies one step further back and is
    // refused.
    const std::string k0 = sync(client, "0", "1")->sync_key;
    auto p1 = sync(client, k0, "1");
    auto p2 = sync(client, p1->sync_key, "1");

    // The client lost the answer to its last request: the same page comes again.
    auto repeated = sync(client, p1->sync_key, "1");
    EXPECT_EQ(1, repeated->status);
    ASSERT_EQ(p2->added.size(), repeated->added.size());
    EXPECT_EQ(p2->added.front().first, repeated->added.front().first);

    // A key that was valid once, one that was never handed out and an empty one all get the same
    // status and no messages.
    for (const std::string& bad : {k0, std::string("12345"), std::string("")}) {
        auto r = sync(client, bad, "1");
        EXPECT_EQ(3, r->status) << "key '" << bad << "'";
        EXPECT_TRUE(r->added.empty());
    }
    // Keys belong to one device.
    eas::connection other(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-2");
    // The key was just handed to device-1 for the same user, so only the device id can cause the
    // refusal.
    EXPECT_EQ(3, sync(other, repeated->sync_key, "1")->status);
    // A server that lost its state no longer knows any key.
    server->reset_sync_state();
    EXPECT_EQ(3, sync(client, repeated->sync_key, "1")->status);
    // An unknown collection.
    EXPECT_EQ(8, sync(client, "0", "99")->status);
}

TEST_F(ActiveSyncServer, ForgettingADeviceDropsOnlyItsKeys) {
    // Same user and password as the fixture's client: the two differ in the device id alone.
    eas::connection other(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-2");
    const std::string mine = sync(client, "0", "1")->sync_key;
    const std::string theirs = sync(other, "0", "1")->sync_key;
    // Uses the first key once, so that device-1 holds a newer key which would bring the second
    // page if the device were not forgotten.
    auto page = sync(client, mine, "1");
    ASSERT_EQ(1, page->status);

    server->forget_device("device-1");
    EXPECT_EQ(3, sync(client, page->sync_key, "1")->status);
    // The other device's key was handed out before device-1 was forgotten and must still bring a
    // page.
    EXPECT_EQ(1, sync(other, theirs, "1")->status);
    // Starting again works as for a new device.
    const std::string again = sync(client, "0", "1")->sync_key;
    auto first = sync(client, again, "1");
    EXPECT_EQ(1, first->status);
    ASSERT_EQ(page->added.size(), first->added.size());
    // The restarted device begins with the first message again instead of going on after the page
    // it had already received.
    EXPECT_EQ(page->added.front().first, first->added.front().first);
}

TEST(ActiveSyncServerState, StateFileCarriesSyncKeysAcrossRestarts) {
    localserver::temporary_directory dir;
    localserver::sample_options sample = small_sample();
    localserver::write_sample_account(dir.path() + "/account", sample);
    localserver::options o;
    o.mail_directory = dir.path() + "/account";
    o.state_file = dir.path() + "/state";
    // The blank, the percent sign and the trailing tab have to survive both the request's query
    // string and the state file. If either changed the device id, the restarted server would not
    // find the keys under it.
    const std::string device = "dev ice%-1\t";

    std::string replayed_key, first_of_page_2;
    {
        // The server lives only in this block, so it is gone before the next one opens the same
        // state file.
        localserver::server s(o);
        s.start();
        eas::connection c(s.base_url(), o.user, o.password, device);
        auto p1 = sync(c, sync(c, "0", "1")->sync_key, "1");
        auto p2 = sync(c, p1->sync_key, "1");
        first_of_page_2 = p2->added.at(0).first;
        // Not the newest key: it was already used to get page two. Replaying it after the restart
        // shows that the file holds enough to repeat a page, not just the latest position.
        replayed_key = p1->sync_key;
    }
    localserver::server again(o);
    again.start();
    eas::connection c(again.base_url(), o.user, o.password, device);
    // The previous key still repeats its page, then paging goes on.
    auto repeated = sync(c, replayed_key, "1");
    EXPECT_EQ(1, repeated->status);
    // The counts go on as without a restart: 25 messages of page two again, then the remaining 10
    // of the 60, then an empty body.
    ASSERT_EQ(25u, repeated->added.size());
    EXPECT_EQ(first_of_page_2, repeated->added[0].first);
    auto p3 = sync(c, repeated->sync_key, "1");
    EXPECT_EQ(1, p3->status);
    EXPECT_EQ(10u, p3->added.size());
    EXPECT_TRUE(sync(c, p3->sync_key, "1")->empty);

    // Without the file a restarted server knows no key.
    localserver::options forgetful = o;
    forgetful.state_file.clear();
    localserver::server without_file(forgetful);
    without_file.start();
    eas::connection d(without_file.base_url(), o.user, o.password, device);
    EXPECT_EQ(3, sync(d, replayed_key, "1")->status);

    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the server reads it.
    std::ofstream(dir.path() + "/broken") << "something else\n";
    localserver::options broken = o;
    broken.state_file = dir.path() + "/broken";
    // The constructor itself rejects the file, without a call of start(). The braces matter: with
    // parentheses the statement would declare a variable named broken instead of building a server
    // from the options.
    EXPECT_THROW(localserver::server{broken}, std::runtime_error);
}

TEST_F(ActiveSyncServer, MessagesAddedToTheDirectoryComeBackWithTheLastKey) {
    std::string key;
    // Pages to the end first, so that the key stands behind all three messages of the folder.
    ASSERT_EQ(3u, page_through(client, "4", &key).size());
    EXPECT_TRUE(sync(client, key, "4")->empty);

    // One through the server's own API, one written straight into the folder's directory.
    const std::string text_a = localserver::sample_message(7, 100);
    const std::string text_b = localserver::sample_message(7, 101);
    const std::string id_a = server->add_message("4", "10000.eml", text_a);
    {
        // The server is not told about this file and has to notice it in the directory. The block
        // closes the stream before the next Sync, so the file is complete when it is read.
        std::ofstream out(server.directory() + "/Sent Items/00000-early-name.eml",
                          std::ios::binary);
        out << text_b;
    }
    auto r = sync(client, key, "4");
    // The early name sorts before everything already delivered and still counts as new, so the
    // server can't be remembering just the last name. Within the page the two come in name order,
    // although the other one was added first.
    ASSERT_EQ(2u, r->added.size());
    EXPECT_EQ("4:00000-early-name.eml", r->added[0].first);
    EXPECT_EQ(id_a, r->added[1].first);
    // Fetching by the delivered id proves that it leads to the file written directly and not
    // merely to a listed name.
    EXPECT_EQ(text_b, fetch(client, "4", r->added[0].first).data);
    EXPECT_TRUE(sync(client, r->sync_key, "4")->empty);
}

// Keeps the order of the answer, so comparing two results also compares the order of the messages.
std::vector<std::string> ids_of(const eas::sync::response& r) {
    std::vector<std::string> ids;
    for (const auto& a : r.added) {
        ids.push_back(a.first);
    }
    return ids;
}

// What GetItemEstimate says a Sync with the key would still deliver; -1 without an estimate.
int estimate(eas::connection& c, const std::string& key, const std::string& collection) {
    std::string xml;
    c.execute("GetItemEstimate", eas::getitemestimate::request({{key, collection}}).xml(), xml);
    const eas::getitemestimate::response answer(xml);
    // The pointer is null when the answer doesn't mention the collection. That case and a status
    // other than 1 both become -1, which can't be taken for a count.
    const auto* e = answer.find(collection);
    return e != nullptr && e->status == 1 ? e->count : -1;
}

// A folder of a few thousand messages paged in windows of 100: every message comes exactly once,
// in file name order; wherever in the folder the client repeats its key, the same page comes
// again; the estimate counts what is still to come. Messages written half way come next, the one
// named before everything delivered so far included, and the paging then goes on where it was.
TEST(ActiveSyncServerPaging, BigFolderComesOnceInOrderAndRepeatedKeysGetTheSamePage) {
    const int messages = 3000;
    localserver::sample_options sample;
    // The other folders stay empty, so building the account costs little more than the bulk
    // messages this test is about.
    sample.inbox_messages = 0;
    sample.folder_messages = 0;
    sample.large_message_bytes = 0;
    sample.bulk_messages = messages;
    sample.bulk_message_bytes = 256;
    localserver::sample_server server(sample);
    eas::connection c(server->base_url(), localserver::sample_user, localserver::sample_password,
                      "pager");
    const std::string bulk = "12";

    std::vector<std::string> expected;
    // Runs from 12:00001.eml to 12:03000.eml. The zero padding makes the name order the same as
    // the number order.
    for (int n = 1; n <= messages; ++n) {
        char id[32];
        std::snprintf(id, sizeof id, "12:%05d.eml", n);
        expected.push_back(id);
    }
    const std::string early = "00000-late.eml";
    const std::string late = "99999-late.eml";
    // Inserted at index 1500, between messages 1500 and 1501: by name it would come first, but it
    // is written only once 1500 messages are out. The late one sorts behind everything and goes to
    // the end, which makes 3002 ids.
    expected.insert(expected.begin() + messages / 2, bulk + ":" + early);
    expected.push_back(bulk + ":" + late);

    std::string key = sync(c, "0", bulk)->sync_key;
    std::vector<std::string> delivered;
    // Counts the messages that exist so far, 3000 and later 3002. The expected list can't serve
    // for the estimates, since it holds the two late ones from the start.
    int total = messages;
    for (int page = 0;; ++page) {
        // A normal run needs 31 pages: 15 full ones up to message 1500, then 1502 messages in 16
        // more, the last with 2. The limit only stops a server that never answers with an empty
        // body.
        ASSERT_LT(page, 100) << "the folder never ends";
        EXPECT_EQ(total - static_cast<int>(delivered.size()), estimate(c, key, bulk));
        auto r = sync(c, key, bulk, 100);
        if (r->empty) {
            break;
        }
        ASSERT_EQ(1, r->status);
        ASSERT_FALSE(r->added.empty());
        // Taken before a possible repeat, as the reference that the repeated page has to match.
        const std::vector<std::string> ids = ids_of(*r);
        // With the key just used, the page counts as still to come.
        EXPECT_EQ(total - static_cast<int>(delivered.size()), estimate(c, key, bulk));
        // True for pages 1, 4, 7 and so on up to 28, so repeats happen in both halves of the
        // folder, including soon after the two messages are added.
        if (page % 3 == 1) {
            // The answer was lost: the same key brings the same page again, under a new key.
            auto again = sync(c, key, bulk, 100);
            ASSERT_EQ(1, again->status);
            EXPECT_EQ(ids, ids_of(*again)) << "page " << page;
            EXPECT_EQ(r->more_available, again->more_available);
            EXPECT_NE(r->sync_key, again->sync_key);
            // The key of the lost answer is no longer known.
            EXPECT_EQ(3, sync(c, r->sync_key, bulk, 100)->status);
            // The paging must go on with the key of the repeated answer, because the first one has
            // just been refused with status 3.
            r = again;
        }
        delivered.insert(delivered.end(), ids.begin(), ids.end());
        key = r->sync_key;
        EXPECT_EQ(delivered.size() < expected.size(), r->more_available) << "page " << page;
        // Holds exactly once, after page 14, because the pages before it bring 100 messages each.
        // If the number of messages or the window changes, half of the messages must remain a
        // multiple of the window, or the late ones are never written.
        if (delivered.size() == static_cast<std::size_t>(messages / 2)) {
            // Written after the key was taken, so the next request presents a key handed out
            // before these messages existed.
            server->add_message(bulk, early, localserver::sample_message(3, 1));
            server->add_message(bulk, late, localserver::sample_message(3, 2));
            total += 2;
        }
    }
    // One comparison covers missing messages, duplicates and wrong order together.
    EXPECT_EQ(expected, delivered);
    EXPECT_TRUE(sync(c, key, bulk, 100)->empty);
    EXPECT_EQ(0, estimate(c, key, bulk));
}

TEST_F(ActiveSyncServer, FetchReturnsEveryMessageByteForByteAndStatusSixForUnknownItems) {
    const auto ids = page_through(client, "1");
    ASSERT_EQ(60u, ids.size());
    for (const auto& id : ids) {
        const auto f = fetch(client, "1", id);
        EXPECT_EQ(1, f.status);
        EXPECT_EQ("1", f.collection_id);
        EXPECT_EQ(id, f.server_id);
        // substr(2) cuts off "1:", which leaves the file name.
        EXPECT_EQ(read_file(server.directory() + "/Inbox/" + id.substr(2)), f.data) << id;
    }
    // Three ways to miss: a name that doesn't exist, an existing message asked for under another
    // collection, and a name that leads out of the folder with "..".
    for (const auto& bad :
         {std::make_pair("1", "1:nothing.eml"), std::make_pair("2", "1:00001.eml"),
          std::make_pair("1", "1:../folders.txt")}) {
        const auto f = fetch(client, bad.first, bad.second);
        EXPECT_EQ(6, f.status) << bad.second;
        EXPECT_TRUE(f.data.empty());
    }
}

TEST_F(ActiveSyncServer, ScriptedStatusesReplaceTheRealOnes) {
    const std::string key = sync(client, "0", "1")->sync_key;

    // Without permanent() a fault is used up by one answer, so the next Sync is free for the next
    // fault.
    server->inject("Sync", localserver::fault::sync_status(12));
    auto r = sync(client, key, "1");
    EXPECT_EQ(12, r->status);
    // The scripted status still comes with the key that was sent, so the client doesn't lose its
    // place.
    EXPECT_EQ(key, r->sync_key);
    EXPECT_TRUE(r->added.empty());

    server->inject("Sync", localserver::fault::command_status(4));
    boost::shared_ptr<eas::sync::response> top;
    client.send(eas::sync::request(key, "1", eas::sync::no_filter, eas::sync::truncate_all, 25, 0),
                top);
    // This status comes without a sync key, unlike the one before, which repeated it.
    EXPECT_EQ(4, top->status);
    EXPECT_TRUE(top->sync_key.empty());

    // The key is untouched by scripted answers.
    EXPECT_EQ(25u, sync(client, key, "1")->added.size());

    // A fetch fault aimed at one item waits for that item; others pass.
    server->inject("ItemOperations", localserver::fault::fetch_status(15, "1:00002.eml"));
    EXPECT_EQ(1, fetch(client, "1", "1:00001.eml").status);
    const auto aimed = fetch(client, "1", "1:00002.eml");
    EXPECT_EQ(15, aimed.status);
    EXPECT_TRUE(aimed.data.empty());
    // The same item succeeds now, because the aimed fault was spent on the request before.
    EXPECT_EQ(1, fetch(client, "1", "1:00002.eml").status);

    // A permanent fault stays until cleared.
    server->inject("ItemOperations", localserver::fault::command_status(2).permanent());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(2, fetch(client, "1", "1:00001.eml").status);
    }
    server->clear_faults();
    EXPECT_EQ(1, fetch(client, "1", "1:00001.eml").status);

    // Faults for one command leave the others alone; an empty command name means any.
    server->inject("FolderSync", localserver::fault::http(500));
    EXPECT_EQ(1, fetch(client, "1", "1:00001.eml").status);
    // The fault for FolderSync is still waiting, since the fetch didn't use it up. It is dropped
    // so that only the next one is in force.
    server->clear_faults();
    // (Not a 503: the client waits that one out and asks again.)
    server->inject("", localserver::fault::http(500));
    // An HTTP error never becomes a response with a status; it reaches the caller as an exception.
    EXPECT_THROW(fetch(client, "1", "1:00001.eml"), eas::connection_error);
}

TEST_F(ActiveSyncServer, ScriptedAnswersReachTheClientAsWritten) {
    // The server id decodes to a text that itself contains a closing ServerId tag. If either side
    // pasted values into the XML unescaped, or looked for tags in decoded text, the id would be
    // cut short.
    const std::string hostile = eas::activesync_doctype() +
                                "<Sync xmlns=\"AirSync:\"><Collections><Collection>"
                                "<SyncKey>k&amp;1</SyncKey><CollectionId>1</CollectionId>"
                                "<Status>1</Status><MoreAvailable/><Commands><Add>"
                                "<ServerId>a&lt;b&amp;c&lt;/ServerId&gt;</ServerId>"
                                "</Add></Commands></Collection></Collections></Sync>";
    // Permanent, because the loop asks three times and each request has to meet the same answer.
    server->inject("Sync", localserver::fault::xml_answer(hostile).permanent());
    for (int i = 0; i < 3; ++i) {
        auto r = sync(client, "k&1", "1");
        EXPECT_EQ("k&1", r->sync_key);
        EXPECT_TRUE(r->more_available);
        ASSERT_EQ(1u, r->added.size());
        EXPECT_EQ("a<b&c</ServerId>", r->added[0].first);
    }
    // The values went back out escaped: the request still reads as one SyncKey.
    const auto requests = server->requests();
    // The log holds the requests as the server read them, and back() is the last of the three. The
    // key contains an ampersand, so it must appear escaped here.
    EXPECT_NE(std::string::npos, requests.back().xml.find("<SyncKey>k&amp;1</SyncKey>"));
    server->clear_faults();

    // The explicit length keeps the final zero byte, which a string built from the bare literal
    // would lose.
    server->inject("FolderSync", localserver::fault::raw_body(std::string("\x03\x01\x6A\x00", 4)));
    std::string xml = "unchanged";
    EXPECT_THROW(client.execute("FolderSync", eas::foldersync::request("0").xml(), xml),
                 eas::connection_error);
    // The text is rejected while the fault is being built, so bad XML in a test shows at once and
    // not on a later request.
    EXPECT_THROW(localserver::fault::xml_answer("<Unknown>"), std::invalid_argument);
}

TEST_F(ActiveSyncServer, LatencyDelaysAnswersAndStopEndsItAtOnce) {
    localserver::options o = localserver::sample_server::sample_defaults();
    o.latency_ms = 150;
    localserver::sample_server slow(small_sample(), o);
    eas::connection c(slow->base_url(), localserver::sample_user, localserver::sample_password,
                      "d");
    // A steady clock is not affected by changes of the system time. Only the lower bound is
    // checked, because the time on top of the 150 ms depends on the machine.
    const auto started = std::chrono::steady_clock::now();
    sync(c, "0", "1");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));

    // Stop and start again: a new port, the same account.
    slow->stop();
    slow->start();
    // The address is asked for again after start(), since the port in the old one is no longer
    // valid.
    eas::connection again(slow->base_url(), localserver::sample_user, localserver::sample_password,
                          "d");
    EXPECT_EQ(1, sync(again, "0", "1")->status);
}

TEST(ActiveSyncServerMime, AwkwardMimeTextArrivesByteForByte) {
    localserver::temporary_directory dir;
    // The account's only folder and there is no manifest, so it gets the id "1" that the fetches
    // below use.
    std::filesystem::create_directory(dir.path() + "/Inbox");
    // Each text holds something that XML handling tends to change: outer blanks, markup and the
    // end mark of a CDATA section, bytes that are not valid UTF-8, lone CRs that a parser turns
    // into LFs, and control characters that XML 1.0 doesn't allow. The utf-8 literal is split
    // before the "e" because that is a hex digit and would be read as part of the escape.
    const std::string texts[] = {
        std::string("Subject: blanks\r\n\r\n  leading and trailing blanks  \r\n\r\n"),
        std::string("Subject: markup\r\n\r\n<b>&amp; & < > ]]> \"quotes\" 'single'</b>\r\n"),
        std::string("Subject: utf-8\r\n\r\nGr\xC3\xBC\xC3\x9F"
                    "e \xE2\x82\xAC \xF0\x9F\x93\xA7\r\n"),
        std::string("Subject: 8-bit\r\n\r\nLatin-1 \xE4\xF6\xFC and stray \xFF\xFE\x80 bytes\r\n"),
        std::string("Subject: cr\r\n\r\nCR CR LF\r\r\nlone CR\rlone LF\nend"),
        std::string("\r\n\t leading line break, tab and blank"),
        std::string("Subject: control\r\n\r\n\x01\x02\x03\x7F\r\n"),
    };
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        // The files are named by index, 0.eml and up, so the fetch loop can build the ids again.
        // Binary mode keeps the line ends as they are.
        std::ofstream(dir.path() + "/Inbox/" + std::to_string(i) + ".eml", std::ios::binary)
            << texts[i];
    }
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), o.user, o.password, "d");
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const auto f = fetch(c, "1", "1:" + std::to_string(i) + ".eml");
        EXPECT_EQ(1, f.status);
        EXPECT_EQ(texts[i], f.data) << "message " << i;
    }
}

TEST(ActiveSyncServerAccount, DirectoryWithoutManifestListsSubdirectoriesByWellKnownName) {
    localserver::temporary_directory dir;
    // Two names with a known meaning, one without and one hidden directory. The hidden one is not
    // listed, which leaves three folders.
    for (const char* name : {"Inbox", "Sent Items", "Zeta", ".hidden"}) {
        std::filesystem::create_directory(dir.path() + "/" + name);
    }
    localserver::mail_store store(dir.path());
    // Fatal on a mismatch, since the lines below index into the list.
    ASSERT_EQ(3u, store.folders().size());
    EXPECT_EQ("Inbox", store.folders()[0].display_name);
    EXPECT_EQ(2, store.folders()[0].type);
    EXPECT_EQ("Sent Items", store.folders()[1].display_name);
    EXPECT_EQ(5, store.folders()[1].type);
    EXPECT_EQ("3", store.folders()[2].server_id);
    // A name without a known meaning gets type 12, the same type that Projects and Receipts have
    // in the manifest, and the folder sits at the top level under parent "0".
    EXPECT_EQ(12, store.folders()[2].type);
    EXPECT_EQ("0", store.folders()[2].parent_id);
}

TEST_F(ActiveSyncServer, WrongCredentialsAreRefusedWith401) {
    // A wrong password for the right user, the right password for another user, and neither: each
    // part is checked, not only the password.
    const std::pair<std::string, std::string> wrong[] = {
        {localserver::sample_user, "wrong"},
        {"someone@else", localserver::sample_password},
        {"", ""},
    };
    for (const auto& w : wrong) {
        eas::connection c(server->base_url(), w.first, w.second, "d");
        boost::shared_ptr<eas::foldersync::response> r;
        EXPECT_THROW(c.send(eas::foldersync::request("0"), r), eas::unauthorized_error);
    }
}

TEST_F(ActiveSyncServer, PasswordMayHoldColons) {
    localserver::options o;
    // HTTP Basic authentication joins user and password with a colon. Only the first colon may
    // separate them; splitting at the last one would leave "word" as the password.
    o.password = "pa:ss:word";
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), o.user, o.password, "d");
    boost::shared_ptr<eas::foldersync::response> r;
    c.send(eas::foldersync::request("0"), r);
    EXPECT_EQ(1, r->status);
    // The log shows the password as the server took it out of the header, so a cut would be
    // visible here even if the login passed.
    EXPECT_EQ("pa:ss:word", s.requests().at(0).auth_password);
}

TEST_F(ActiveSyncServer, MalformedRequestsAreRefusedAtTheHttpLevel) {
    const std::string good_query = "?Cmd=FolderSync&User=u&DeviceId=d&DeviceType=Android";
    // The length is given because the bytes include zeros, where a string built from the bare
    // literal would end.
    const std::string body =
        std::string("\x03\x01\x6A\x00\x00\x07\x56\x52\x03\x30\x00\x01\x01", 13);
    struct row {
        const char* method;
        std::string target;
        std::string content_type;
        std::string version;
        std::string request_body;
        bool authenticate;
        int status;
    };
    // The first row is the valid request, and each other row departs from it in one respect:
    // login, path, method, content type, protocol version, device type, device id, body and
    // command. The GET row also drops body and content type. When adding a row, change one thing
    // only, or the status no longer tells which check refused it.
    const row rows[] = {
        {"POST", "/Microsoft-Server-ActiveSync" + good_query, "application/vnd.ms-sync.wbxml",
         "14.0", body, true, 200},
        {"POST", "/Microsoft-Server-ActiveSync" + good_query, "application/vnd.ms-sync.wbxml",
         "14.0", body, false, 401},
        {"POST", "/elsewhere" + good_query, "application/vnd.ms-sync.wbxml", "14.0", body, true,
         404},
        {"GET", "/Microsoft-Server-ActiveSync" + good_query, "", "14.0", "", true, 405},
        {"POST", "/Microsoft-Server-ActiveSync" + good_query, "text/xml", "14.0", body, true, 400},
        {"POST", "/Microsoft-Server-ActiveSync" + good_query, "application/vnd.ms-sync.wbxml",
         "12.1", body, true, 400},
        {"POST", "/Microsoft-Server-ActiveSync?Cmd=FolderSync&User=u&DeviceId=d&DeviceType=iPhone",
         "application/vnd.ms-sync.wbxml", "14.0", body, true, 400},
        {"POST", "/Microsoft-Server-ActiveSync?Cmd=FolderSync&User=u&DeviceType=Android",
         "application/vnd.ms-sync.wbxml", "14.0", body, true, 400},
        {"POST", "/Microsoft-Server-ActiveSync" + good_query, "application/vnd.ms-sync.wbxml",
         "14.0", "not wbxml", true, 400},
        {"POST", "/Microsoft-Server-ActiveSync?Cmd=Ping&User=u&DeviceId=d&DeviceType=Android",
         "application/vnd.ms-sync.wbxml", "14.0", body, true, 501},
    };
    // A plain HTTP client, so that each part of the request can be set to a wrong value by hand.
    httplib::Client http("127.0.0.1", server->port());
    for (const auto& r : rows) {
        httplib::Headers headers = {{"MS-ASProtocolVersion", r.version}};
        if (r.authenticate) {
            http.set_basic_auth(localserver::sample_user, localserver::sample_password);
        } else {
            // The one client keeps its credentials from row to row, so a row without login has to
            // blank what the row before has set.
            http.set_basic_auth("", "");
        }
        // The conversion to std::string is needed: comparing the two C strings directly would
        // compare addresses.
        httplib::Result result =
            std::string(r.method) == "GET"
                ? http.Get(r.target.c_str(), headers)
                : http.Post(r.target.c_str(), headers, r.request_body, r.content_type.c_str());
        // Without an answer there is no response to look into, so the test has to end here.
        ASSERT_TRUE(result) << r.target;
        EXPECT_EQ(r.status, result->status)
            << r.method << " " << r.target << " " << r.content_type << " " << r.version;
    }
}

TEST(ActiveSyncServerTls, ServesHttpsWithTheGivenCertificate) {
    localserver::temporary_directory dir;
    localserver::options o;
    o.cert_file = dir.path() + "/cert.pem";
    o.key_file = dir.path() + "/key.pem";
    // Writes both files before the server is set up with their paths.
    localserver::write_self_signed_certificate(o.cert_file, o.key_file);
    localserver::server s(o);
    s.start();
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(s.port()), s.base_url());

    // A client that trusts the certificate gets its answer.
    httplib::SSLClient https("127.0.0.1", s.port());
    // A self-signed certificate is its own issuer, so naming it as the CA is enough. With
    // verification on, a server that presented another certificate would give no result.
    https.set_ca_cert_path(o.cert_file.c_str());
    https.enable_server_certificate_verification(true);
    https.set_basic_auth(o.user, o.password);
    const std::string body =
        std::string("\x03\x01\x6A\x00\x00\x07\x56\x52\x03\x30\x00\x01\x01", 13);
    auto result = https.Post(
        "/Microsoft-Server-ActiveSync?Cmd=FolderSync&User=u&DeviceId=d&DeviceType=Android",
        {{"MS-ASProtocolVersion", "14.0"}}, body, "application/vnd.ms-sync.wbxml");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(200, result->status);
    EXPECT_EQ(1u, s.request_count());

    localserver::options broken = o;
    broken.key_file = dir.path() + "/missing.pem";
    // Building the server with the missing key file succeeds, and the failure comes from start().
    // That differs from a bad state file, which the constructor already rejects.
    localserver::server unusable(broken);
    EXPECT_THROW(unusable.start(), std::runtime_error);
}

TEST(ActiveSyncServerLoad, ManyParallelClientsPageAndFetchTheSameFolder) {
    localserver::sample_options sample;
    sample.folder_messages = 0;
    sample.large_message_bytes = 0;
    sample.inbox_messages = 40;
    localserver::sample_server server(sample);
    // The Inbox is the only folder with messages here, so the total equals its 40.
    EXPECT_EQ(40u, server->preload());
    const int clients = 8;
    std::vector<std::thread> threads;
    // One counter per thread, and the vector keeps its size while they run, so no lock is needed.
    std::vector<int> good(clients, 0);
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value, since the loop goes on changing it; the rest is captured
        // by reference and outlives the threads because they are joined below.
        threads.emplace_back([&, i] {
            // A device id of its own for each client keeps their sync keys apart. With a shared
            // one, the clients would use up each other's keys.
            eas::connection c(server->base_url(), localserver::sample_user,
                              localserver::sample_password, "parallel-" + std::to_string(i));
            for (const auto& id : page_through(c, "1")) {
                const auto f = fetch(c, "1", id);
                if (f.status == 1 &&
                    f.data == read_file(server.directory() + "/Inbox/" + id.substr(2))) {
                    ++good[i];
                }
            }
        });
    }
    // All threads must be joined before the counters are read, and before the vector goes away:
    // destroying a thread that is still joinable ends the program.
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(40, good[i]) << "client " << i;
    }
    // Each client sends 44 requests: the opening Sync, pages of 25 and 15, the empty answer and 40
    // fetches. Eight connections in total mean that each client kept one open for all of them.
    EXPECT_EQ(static_cast<std::size_t>(clients), server->connection_count());
}

} // namespace
