// SPDX-License-Identifier: GPL-3.0-or-later
// The local server losing a device's state as real servers do after a removed partnership or a
// reinstall: every folder gets a new id, old keys are refused, messages keep their bytes (and,
// if asked, their ids). Also renames, moves and deletions as every device sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eas/eas.hpp"
#include "localserver/command_line.hpp"
#include "localserver/sample_server.hpp"
#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "testing/eas_environment.h"
#include "testing/small_sample.h"

#include "client_calls.h"

namespace {

using servertest::folder_sync;
using servertest::sync;
using testsupport::small_sample;

// The small sample with a few messages in the inbox too, over more than one Sync page.
localserver::sample_options few_messages() {
    localserver::sample_options sample = small_sample();
    sample.inbox_messages = 5;
    return sample;
}

eas::connection device(localserver::server& s, const std::string& id) {
    return eas::connection(s.base_url(), localserver::sample_user, localserver::sample_password,
                           id);
}

// Each folder as "path from the top|type", sorted: what a reset must keep.
std::vector<std::string> shape(const eas::foldersync::folder_list& folders) {
    std::map<std::string, const eas::foldersync::folder*> by_id;
    for (const auto& f : folders) {
        by_id[f.server_id] = &f;
    }
    std::vector<std::string> result;
    for (const auto& f : folders) {
        std::string path = f.display_name;
        std::string parent = f.parent_id;
        for (int depth = 0; parent != "0" && depth < 16; ++depth) {
            const auto it = by_id.find(parent);
            if (it == by_id.end()) {
                path = "?/" + path;
                break;
            }
            path = it->second->display_name + "/" + path;
            parent = it->second->parent_id;
        }
        result.push_back(path + "|" + std::to_string(f.type));
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::set<std::string> ids_of(const eas::foldersync::folder_list& folders) {
    std::set<std::string> ids;
    for (const auto& f : folders) {
        ids.insert(f.server_id);
    }
    return ids;
}

// Every message of a collection from key "0", by server id, with its MIME text.
std::map<std::string, std::string> download(eas::connection& c, const std::string& collection) {
    std::map<std::string, std::string> messages;
    std::string key = sync(c, "0", collection)->sync_key;
    for (int page = 0; page < 50; ++page) {
        boost::shared_ptr<eas::sync::response> r;
        c.send(eas::sync::request(key, collection, eas::sync::no_filter,
                                  eas::sync::mime_bodies(1u << 24), 2, 0),
               r);
        EXPECT_EQ(1, r->status);
        for (const auto& m : r->added) {
            messages[m.first] = m.second.data;
        }
        if (r->empty || !r->more_available) {
            break;
        }
        key = r->sync_key;
    }
    return messages;
}

std::multiset<std::string> bytes_of(const std::map<std::string, std::string>& messages) {
    std::multiset<std::string> bytes;
    for (const auto& m : messages) {
        bytes.insert(m.second);
    }
    return bytes;
}

int estimate_status(eas::connection& c, const std::string& key, const std::string& collection) {
    std::string xml;
    c.execute("GetItemEstimate", eas::getitemestimate::request({{key, collection}}).xml(), xml);
    const eas::getitemestimate::response answer(xml);
    const auto* estimate = answer.find(collection);
    return estimate ? estimate->status : -1;
}

eas::itemoperations::fetch_response fetch(eas::connection& c, const std::string& collection,
                                          const std::string& id) {
    std::string xml;
    c.execute("ItemOperations", eas::itemoperations::fetch_request(collection, id).xml(), xml);
    return eas::itemoperations::fetch_response(xml);
}

TEST(ServerReset, FoldersGetNewIdsKeysAreRefusedAndMessagesKeepTheirBytes) {
    struct row {
        const char* what;
        bool keep_item_ids;
    };
    const row rows[] = {{"new item ids", false}, {"item ids kept", true}};
    for (const auto& r : rows) {
        localserver::sample_server server(few_messages());
        eas::connection c = device(*server, "device-1");
        eas::connection other = device(*server, "device-2");
        const auto before = folder_sync(c, "0");
        const std::string theirs = folder_sync(other, "0")->sync_key;
        const auto messages_before = download(c, "1");
        ASSERT_EQ(5u, messages_before.size()) << r.what;
        const std::string old_key = sync(c, "0", "1")->sync_key;
        const std::string their_sync_key = sync(other, "0", "1")->sync_key;

        localserver::reset_options how;
        how.keep_item_ids = r.keep_item_ids;
        const std::map<std::string, std::string> renewed = server->reset_device("device-1", how);

        // Every folder has a new id, unlike any old one.
        const std::set<std::string> old_ids = ids_of(before->added);
        ASSERT_EQ(old_ids.size(), renewed.size()) << r.what;
        std::set<std::string> new_ids;
        for (const auto& ids : renewed) {
            EXPECT_EQ(1u, old_ids.count(ids.first)) << r.what;
            EXPECT_EQ(0u, old_ids.count(ids.second)) << r.what << ": " << ids.second;
            new_ids.insert(ids.second);
        }
        EXPECT_EQ(renewed.size(), new_ids.size()) << r.what;

        // The device's FolderSync key is forgotten; key "0" lists the same folders under the
        // new ids, as does the server itself.
        EXPECT_EQ(9, folder_sync(c, before->sync_key)->status) << r.what;
        const auto after = folder_sync(c, "0");
        ASSERT_EQ(1, after->status) << r.what;
        EXPECT_EQ(shape(before->added), shape(after->added)) << r.what;
        EXPECT_EQ(new_ids, ids_of(after->added)) << r.what;
        std::set<std::string> served;
        for (const auto& f : server->folders()) {
            served.insert(f.server_id);
        }
        EXPECT_EQ(new_ids, served) << r.what;

        // An old folder id is a folder the device no longer knows.
        EXPECT_EQ(12, sync(c, old_key, "1")->status) << r.what;
        EXPECT_EQ(12, sync(c, "0", "1")->status) << r.what;
        EXPECT_EQ(2, estimate_status(c, old_key, "1")) << r.what;
        // An id never handed out is still just not there.
        EXPECT_EQ(8, sync(c, "0", "no-such-folder")->status) << r.what;

        // The messages: the same bytes, under the same or under new ids.
        const std::string inbox = renewed.at("1");
        const auto messages_after = download(c, inbox);
        EXPECT_EQ(bytes_of(messages_before), bytes_of(messages_after)) << r.what;
        for (const auto& m : messages_before) {
            EXPECT_EQ(r.keep_item_ids, messages_after.count(m.first) == 1)
                << r.what << ": " << m.first;
            const auto fetched = fetch(c, inbox, m.first);
            EXPECT_EQ(r.keep_item_ids ? 1 : 6, fetched.status) << r.what;
            if (r.keep_item_ids) {
                EXPECT_EQ(m.second, fetched.data) << r.what;
            }
        }
        for (const auto& m : messages_after) {
            const auto fetched = fetch(c, inbox, m.first);
            EXPECT_EQ(1, fetched.status) << r.what;
            EXPECT_EQ(m.second, fetched.data) << r.what;
        }

        // Another device keeps its keys: it sees the old folders deleted and the new ones
        // added, and its Sync of an old id is told the hierarchy changed.
        const auto seen = folder_sync(other, theirs);
        ASSERT_EQ(1, seen->status) << r.what;
        EXPECT_EQ(new_ids, ids_of(seen->added)) << r.what;
        EXPECT_EQ(shape(before->added), shape(seen->added)) << r.what;
        EXPECT_TRUE(seen->updated.empty()) << r.what;
        EXPECT_EQ(old_ids, ids_of(seen->deleted)) << r.what;
        EXPECT_EQ(12, sync(other, their_sync_key, "1")->status) << r.what;
    }
}

TEST(ServerReset, EveryDeviceAtOnceAgainAndAgainAndTheIdsOutliveTheServer) {
    localserver::temporary_directory dir;
    localserver::write_sample_account(dir.path() + "/account", few_messages());
    localserver::options o = localserver::sample_server::sample_defaults();
    o.mail_directory = dir.path() + "/account";
    o.state_file = dir.path() + "/state";

    std::set<std::string> every_id;
    std::map<std::string, std::string> inbox_messages;
    std::string inbox = "1";
    std::vector<std::string> first_shape;
    {
        localserver::server s(o);
        s.start();
        eas::connection c = device(s, "device-1");
        eas::connection other = device(s, "device-2");
        const auto first = folder_sync(c, "0");
        first_shape = shape(first->added);
        every_id = ids_of(first->added);
        const std::string theirs = folder_sync(other, "0")->sync_key;
        std::string key = first->sync_key;

        // Two resets of every device: each gives ids never seen before, and both devices'
        // keys are refused.
        for (int round = 0; round < 2; ++round) {
            localserver::reset_options how;
            how.keep_item_ids = true;
            const auto renewed = s.reset_device(std::string(), how);
            EXPECT_EQ(9, folder_sync(c, key)->status) << round;
            EXPECT_EQ(9, folder_sync(other, theirs)->status) << round;
            const auto listed = folder_sync(c, "0");
            EXPECT_EQ(first_shape, shape(listed->added)) << round;
            for (const auto& id : ids_of(listed->added)) {
                EXPECT_TRUE(every_id.insert(id).second) << round << ": " << id;
            }
            key = listed->sync_key;
            inbox = renewed.at(inbox);
        }
        inbox_messages = download(c, inbox);
        EXPECT_EQ(5u, inbox_messages.size());

        // A kept message id stays taken: no new folder may have it as its id.
        const std::string kept = inbox_messages.begin()->first;
        EXPECT_THROW(s.add_folder(kept.substr(0, kept.find(':')), "0", "Clash"),
                     std::invalid_argument);
    }

    // A restarted server serves the renewed ids, with the message ids that were kept.
    localserver::server again(o);
    again.start();
    eas::connection c = device(again, "device-1");
    const auto listed = folder_sync(c, "0");
    EXPECT_EQ(first_shape, shape(listed->added));
    EXPECT_EQ(1u, ids_of(listed->added).count(inbox));
    EXPECT_EQ(inbox_messages, download(c, inbox));
}

TEST(ServerReset, RenamesMovesAndDeletionsReachEveryDevice) {
    localserver::sample_server server(few_messages());
    eas::connection one = device(*server, "device-1");
    eas::connection two = device(*server, "device-2");
    const auto listed = folder_sync(one, "0");
    std::map<std::string, std::string> keys = {{"device-1", listed->sync_key},
                                               {"device-2", folder_sync(two, "0")->sync_key}};
    std::map<std::string, eas::connection*> devices = {{"device-1", &one}, {"device-2", &two}};

    // After a reset too: the changes name the new ids.
    const auto renewed = server->reset_device("device-1");
    keys["device-1"] = folder_sync(one, "0")->sync_key;
    keys["device-2"] = folder_sync(two, keys["device-2"])->sync_key;
    const std::string a = renewed.at("1"), b = renewed.at("2"), c = renewed.at("9");

    struct step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> updated; // "id<parent:name"
        std::vector<std::string> deleted;
    };
    const step steps[] = {
        {"a rename", [&] { server->rename_folder(c, "Bills"); }, {c + "<0:Bills"}, {}},
        {"a move below another folder, keeping the name",
         [&] { server->rename_folder(c, "Bills", a); },
         {c + "<" + a + ":Bills"},
         {}},
        {"a move with a new name",
         [&] { server->rename_folder(c, "Paid", b); },
         {c + "<" + b + ":Paid"},
         {}},
        {"a move back to the top",
         [&] { server->rename_folder(c, "Paid", "0"); },
         {c + "<0:Paid"},
         {}},
        {"a deletion", [&] { server->delete_folder(c); }, {}, {c}},
    };
    for (const auto& s : steps) {
        s.change();
        for (auto& d : devices) {
            const auto r = folder_sync(*d.second, keys[d.first]);
            ASSERT_EQ(1, r->status) << s.what << " " << d.first;
            EXPECT_TRUE(r->added.empty()) << s.what << " " << d.first;
            std::vector<std::string> updated;
            for (const auto& f : r->updated) {
                updated.push_back(f.server_id + "<" + f.parent_id + ":" + f.display_name);
            }
            EXPECT_EQ(s.updated, updated) << s.what << " " << d.first;
            std::vector<std::string> deleted;
            for (const auto& f : r->deleted) {
                deleted.push_back(f.server_id);
            }
            EXPECT_EQ(s.deleted, deleted) << s.what << " " << d.first;
            keys[d.first] = r->sync_key;
        }
    }
}

TEST(ServerReset, TheCommandLineResetsOnSignals) {
    const auto line =
        localserver::read_command_line({"--mail-dir", "/srv/account", "--reset-on-signal"});
    EXPECT_EQ("", line.error);
    EXPECT_TRUE(line.reset_on_signal);
    EXPECT_FALSE(localserver::read_command_line({"--mail-dir", "/srv/account"}).reset_on_signal);
    EXPECT_NE(std::string::npos, localserver::command_line_usage().find("--reset-on-signal"));
}

} // namespace
