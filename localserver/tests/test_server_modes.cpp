// SPDX-License-Identifier: GPL-3.0-or-later
// The local server's modes for testing a client's manners: the folder list kept per device and
// key, state dropped by FolderSync 0, racing requests, throttling, an empty first Sync, and
// what it records of each request and device.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <thread>

#include "eas/codec.hpp"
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

// Runs the local server inside the test process, drives it through client connections or plain
// HTTP, and compares the answers and the server's own records with expected values. A sync key
// from one answer goes into the next request, so the order of calls within a test matters: key "0"
// starts a series and later keys continue it. State belongs to a device id, which is why a second
// device often appears, to show that it is left alone. Small helpers turn folder lists and binary
// answers into text that can be compared. The last test starts no server and checks how switches
// become options.
std::vector<std::string> ids(const eas::foldersync::folder_list& folders) {
    std::vector<std::string> result;
    for (const auto& f : folders) {
        result.push_back(f.server_id + "<" + f.parent_id + ":" + f.display_name);
    }
    return result;
}

// A command sent as the client library would, over plain HTTP, so that a test sees every header.
httplib::Result post(httplib::Client& http, const std::string& command, const std::string& device,
                     const std::string& xml) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(0, eas::xml_to_wbxml(xml, wbxml, length));
    http.set_basic_auth(localserver::sample_user, localserver::sample_password);
    // The command and device go into the query without escaping, so callers must pass names that
    // need none.
    const std::string target = "/Microsoft-Server-ActiveSync?Cmd=" + command +
                               "&User=u&DeviceId=" + device + "&DeviceType=Android";
    // WBXML is binary and may hold zero bytes, so the body is built with its explicit length
    // instead of as a C string.
    return http.Post(target.c_str(), {{"MS-ASProtocolVersion", "14.1"}},
                     std::string(reinterpret_cast<const char*>(wbxml.get()), length),
                     "application/vnd.ms-sync.wbxml");
}

// The answer's document as XML text.
std::string answer_xml(const httplib::Result& r) {
    boost::shared_ptr<unsigned char> xml;
    unsigned int length = 0;
    // The order of the tests matters: a failed request has no response to look into, and an empty
    // body is not handed to the decoder. All three cases yield an empty string, in which no status
    // can be found.
    if (!r || r->body.empty() || eas::wbxml_to_xml(r->body, xml, length) != 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(xml.get()), length);
}

TEST(FolderChanges, EachKeyAnswersWhatChangedSinceTheListItStandsFor) {
    localserver::sample_server server(small_sample());
    eas::connection client(server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1");
    const auto first = folder_sync(client, "0");
    ASSERT_EQ(13u, first->added.size());
    // One change to the server's folders and the difference a FolderSync must then report. Added
    // and updated folders are written as ids() prints them, so "21<20:Tickets" is folder 21 under
    // parent 20; deleted ones are given by id alone.
    struct step {
        const char* what;
        std::function<void(localserver::server&)> change;
        std::vector<std::string> added, updated, deleted;
    };
    // The rows build on each other and cannot be reordered freely: folder 21, added in the second,
    // is the one moved in the fourth. Each row is measured against the key that the row before it
    // returned.
    const step steps[] = {
        {"nothing", [](localserver::server&) {}, {}, {}, {}},
        {"a new folder and a subfolder",
         [](localserver::server& s) {
             // Folder 20 has to exist before 21 can name it as parent; an unknown parent is
             // refused, as checked further down.
             s.add_folder("20", "0", "Travel");
             s.add_folder("21", "20", "Tickets", 12);
         },
         {"20<0:Travel", "21<20:Tickets"},
         {},
         {}},
        {"a rename",
         [](localserver::server& s) { s.rename_folder("9", "Bills"); },
         {},
         {"9<0:Bills"},
         {}},
        {"a move",
         [](localserver::server& s) { s.rename_folder("21", "Tickets", "1"); },
         {},
         {"21<1:Tickets"},
         {}},
        {"a folder deleted with its subfolder",
         [](localserver::server& s) { s.delete_folder("8"); },
         {},
         {},
         {"8", "11"}},
        {"added and deleted between two FolderSyncs",
         [](localserver::server& s) {
             // The folder comes and goes between two requests, so the list equals the one the key
             // stands for: a count of 0 and the same key again.
             s.add_folder("30", "0", "Gone soon");
             s.delete_folder("30");
         },
         {},
         {},
         {}},
    };
    std::string key = first->sync_key;
    for (const auto& s : steps) {
        s.change(*server);
        std::string xml;
        // Sent as raw XML instead of through folder_sync, because the Count element is checked in
        // the text as well as the parsed lists.
        client.execute("FolderSync", eas::foldersync::request(key).xml(), xml);
        const eas::foldersync::response r(xml);
        EXPECT_EQ(1, r.status) << s.what;
        EXPECT_EQ(s.added, ids(r.added)) << s.what;
        EXPECT_EQ(s.updated, ids(r.updated)) << s.what;
        std::vector<std::string> deleted;
        for (const auto& f : r.deleted) {
            deleted.push_back(f.server_id);
        }
        EXPECT_EQ(s.deleted, deleted) << s.what;
        // Count covers all three kinds of change. Deleting folder 8 takes its subfolder 11 along,
        // so that row expects a Count of 2.
        const std::size_t count = s.added.size() + s.updated.size() + s.deleted.size();
        EXPECT_NE(std::string::npos, xml.find("<Count>" + std::to_string(count) + "</Count>"))
            << s.what << ": " << xml;
        // Nothing changed: the same key comes back; otherwise a new one.
        EXPECT_EQ(count == 0, r.sync_key == key) << s.what;
        // Carrying the new key forward makes the next row report its own change and not the
        // earlier ones again.
        key = r.sync_key;
    }

    // The first key still stands for the first list: the whole difference since then.
    const auto since_first = folder_sync(client, first->sync_key);
    EXPECT_EQ(1, since_first->status);
    // The difference is taken between the two lists, not replayed step by step: folder 21 was
    // added under 20 and later moved, yet it appears once, as an add under its final parent 1.
    EXPECT_EQ((std::vector<std::string>{"20<0:Travel", "21<1:Tickets"}), ids(since_first->added));
    EXPECT_EQ((std::vector<std::string>{"9<0:Bills"}), ids(since_first->updated));
    // Folders 8 and 11; folder 30 is absent because the first list did not have it either.
    EXPECT_EQ(2u, since_first->deleted.size());

    // Key "0" lists the folders as they are now; the keys before it are forgotten, as are keys
    // never handed out or handed out to another device.
    const auto again = folder_sync(client, "0");
    // Thirteen again: the original 13, plus 20 and 21, less 8 and 11.
    EXPECT_EQ(13u, again->added.size());
    EXPECT_EQ(9, folder_sync(client, key)->status);
    EXPECT_EQ(9, folder_sync(client, "no-such-key")->status);
    eas::connection other(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-2");
    EXPECT_EQ(9, folder_sync(other, again->sync_key)->status);

    // Mail of a deleted folder is gone with it; a new folder serves what is written into it.
    EXPECT_EQ(8, sync(client, "0", "8")->status);
    // The first Sync of the new folder yields the key to continue from. The message is written
    // after it, so it must arrive as an add under that key.
    const std::string k = sync(client, "0", "20")->sync_key;
    server->add_message("20", "1.eml", "Subject: hello\r\n\r\nbody\r\n");
    EXPECT_EQ(1u, sync(client, k, "20")->added.size());

    // Bad changes are refused.
    EXPECT_THROW(server->add_folder("20", "0", "Twice"), std::invalid_argument);
    // Folder 99 does not exist, so it cannot be a parent.
    EXPECT_THROW(server->add_folder("40", "99", "Orphan"), std::invalid_argument);
    EXPECT_THROW(server->add_folder("41", "0", "Tab\tinside"), std::invalid_argument);
    // Folder 21 was moved under folder 1 by an earlier step, so putting 1 under 21 would close a
    // circle.
    EXPECT_THROW(server->rename_folder("1", "Loop", "21"), std::invalid_argument);
    EXPECT_THROW(server->delete_folder("99"), std::invalid_argument);
}

TEST(FolderChanges, NestedFoldersHeldBackComeAsAddsUnderTheFirstKey) {
    localserver::options o = localserver::sample_server::sample_defaults();
    o.hold_nested_folders = true;
    localserver::sample_server server(small_sample(), o);
    eas::connection client(server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1");
    const auto top = folder_sync(client, "0");
    // The three nested folders are missing here; 10 now and 3 in the next answer make up the 13
    // that a plain server lists at once.
    EXPECT_EQ(10u, top->added.size());
    const auto nested = folder_sync(client, top->sync_key);
    EXPECT_EQ((std::vector<std::string>{"10<1:Archive", "11<8:Archive", "14<6:Holidays"}),
              ids(nested->added));
    EXPECT_NE(top->sync_key, nested->sync_key);
    // With the nested folders delivered nothing is left to report, so the key stays as it is and
    // the client can settle.
    const auto settled = folder_sync(client, nested->sync_key);
    EXPECT_EQ(nested->sync_key, settled->sync_key);
    EXPECT_TRUE(settled->added.empty());
}

TEST(FolderChangesState, KeysListsAndFoldersOutliveTheServer) {
    localserver::temporary_directory dir;
    // The account is written by hand here because two servers in turn must open the same directory
    // and state file.
    localserver::write_sample_account(dir.path() + "/account", small_sample());
    localserver::options o = localserver::sample_server::sample_defaults();
    o.mail_directory = dir.path() + "/account";
    o.state_file = dir.path() + "/state";

    // The key is declared outside the block so that it survives the first server, which is
    // destroyed at the closing brace before the second one opens the same files.
    std::string key;
    {
        localserver::server s(o);
        s.start();
        eas::connection c(s.base_url(), o.user, o.password, "device-1");
        key = folder_sync(c, "0")->sync_key;
        // Added after the key was handed out, so the list behind that key lacks folder 20. The
        // next server can report it as an add only if it knows both that old list and the new
        // folder.
        s.add_folder("20", "1", "Later");
    }
    localserver::server again(o);
    again.start();
    eas::connection c(again.base_url(), o.user, o.password, "device-1");
    const auto r = folder_sync(c, key);
    EXPECT_EQ(1, r->status);
    EXPECT_EQ((std::vector<std::string>{"20<1:Later"}), ids(r->added));
    // The 13 folders of the sample and the one added before the restart.
    EXPECT_EQ(14u, folder_sync(c, "0")->added.size());

    // A state file of the earlier kind (one key per device, no lists): the key stands for the
    // list as it is, and later changes are reported against it.
    std::ofstream(dir.path() + "/old") << "quillmere-localserver-state 1\n"
                                          "tag 0000abcd\n"
                                          "counter 7\n"
                                          "folder device-1 0000abcd-7\n";
    // The temporary stream above closes at the end of its statement, so the file is complete
    // before a server reads it. The copied options keep the same mail directory, and folder 20 is
    // still found there although this state file does not mention it.
    localserver::options old = o;
    old.state_file = dir.path() + "/old";
    localserver::server from_old(old);
    from_old.start();
    eas::connection d(from_old.base_url(), o.user, o.password, "device-1");
    // This key is the one the state file gives for device-1. The answer must be status 1 with no
    // changes and the same key, not a demand to start over.
    const auto same = folder_sync(d, "0000abcd-7");
    EXPECT_EQ(1, same->status);
    EXPECT_EQ("0000abcd-7", same->sync_key);
    EXPECT_TRUE(same->added.empty());
    from_old.rename_folder("20", "Later on");
    // The same key can be sent again because the previous answer left it unchanged; only the
    // rename has happened since.
    const auto renamed = folder_sync(d, "0000abcd-7");
    EXPECT_EQ((std::vector<std::string>{"20<1:Later on"}), ids(renamed->updated));
}

// The Sync modes, each against the same server without it.
TEST(ServerModes, FolderSyncZeroDropsStateAndEmptyFirstSync) {
    // One server setup and what it must lead to: the status of a Sync after the device lists its
    // folders from "0" again, and the number of messages in the first Sync after priming.
    struct row {
        const char* what;
        bool drops, empty_first;
        int status_after_foldersync_zero;
        std::size_t first_page;
    };
    const row rows[] = {
        {"plain", false, false, 1, 25},
        {"FolderSync 0 drops state", true, false, 3, 25},
        {"empty first Sync", false, true, 1, 0},
    };
    localserver::sample_options sample = small_sample();
    // 30 messages do not fit into one page of 25, so a normal first page is full and leaves 5
    // behind.
    sample.inbox_messages = 30;
    for (const auto& r : rows) {
        localserver::options o = localserver::sample_server::sample_defaults();
        o.foldersync_zero_drops_state = r.drops;
        o.empty_first_sync = r.empty_first;
        // A fresh server for each row, so neither keys nor dropped state carry over from one mode
        // to the next.
        localserver::sample_server server(sample, o);
        eas::connection c(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-1");
        eas::connection other(server->base_url(), localserver::sample_user,
                              localserver::sample_password, "device-2");
        // Taken before device-1 lists its folders again, so that the end of the row can show
        // whether this key outlived it.
        const std::string theirs = sync(other, "0", "1")->sync_key;

        // Key "0" only primes the folder; the Sync that follows with the returned key is the one
        // the empty_first_sync mode affects.
        const std::string primed = sync(c, "0", "1")->sync_key;
        // The estimate counts every message, whatever the first Sync then delivers.
        std::string xml;
        c.execute("GetItemEstimate", eas::getitemestimate::request({{primed, "1"}}).xml(), xml);
        const eas::getitemestimate::response estimated(xml);
        const auto* estimate = estimated.find("1");
        // Must stop the test on failure, since the next line reads through the pointer.
        ASSERT_NE(nullptr, estimate) << r.what;
        EXPECT_EQ(30, estimate->count) << r.what;
        auto first = sync(c, primed, "1");
        EXPECT_EQ(1, first->status) << r.what;
        EXPECT_FALSE(first->empty) << r.what;
        // Even a first Sync without messages hands out a new key, so the client moves on instead
        // of repeating the same request.
        EXPECT_NE(primed, first->sync_key) << r.what;
        EXPECT_EQ(r.first_page, first->added.size()) << r.what;
        // 25 of 30 leaves more to fetch and the answer says so; the empty first page does not
        // announce more, although all 30 are still to come.
        EXPECT_EQ(r.first_page > 0, first->more_available) << r.what;
        if (r.empty_first) {
            // The next Sync delivers as usual.
            EXPECT_EQ(25u, sync(c, first->sync_key, "1")->added.size()) << r.what;
        }

        const auto listed = folder_sync(c, "0");
        ASSERT_EQ(1, listed->status);
        // In the empty-first row this key has already been used once above. Sending it a second
        // time must still give status 1; status 3 is expected just where FolderSync "0" dropped
        // the state.
        const auto after = sync(c, first->sync_key, "1");
        EXPECT_EQ(r.status_after_foldersync_zero, after->status) << r.what;
        // Only the device that listed its folders again lost its state.
        EXPECT_NE(3, sync(other, theirs, "1")->status) << r.what;
    }
}

TEST(ServerModes, ASyncOverlappingAnotherRequestOfItsDeviceGetsStatus13) {
    localserver::options o = localserver::sample_server::sample_defaults();
    o.race_concurrent_requests = true;
    // A full second of holding leaves room for the two other Syncs to arrive while the FolderSync
    // is unanswered.
    o.race_hold_ms = 1000;
    localserver::sample_server server(small_sample(), o);
    // held and second share a device id but are separate connections, so their requests can
    // overlap; elsewhere differs in its device id.
    eas::connection held(server->base_url(), localserver::sample_user, localserver::sample_password,
                         "device-1");
    eas::connection second(server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1");
    eas::connection elsewhere(server->base_url(), localserver::sample_user,
                              localserver::sample_password, "device-2");
    // Both keys are fetched before anything is held, as these Syncs must not be part of the race.
    // The records are then cleared so that the first entry is the FolderSync.
    const std::string key = sync(second, "0", "1")->sync_key;
    const std::string other_key = sync(elsewhere, "0", "1")->sync_key;
    server->clear_requests();

    std::thread first([&] { folder_sync(held, "0"); });
    // Waits until the server has noted the FolderSync, which has to be while it is still held.
    // Sending the Sync without waiting could let it arrive first, and then there would be no
    // overlap to refuse.
    while (server->requests().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // While the FolderSync is held: a Sync of the same device is refused at once, and another
    // device's Sync is answered. The client sends the refused request again until it is
    // answered, which is after the FolderSync.
    int elsewhere_status = 0;
    std::thread other([&] { elsewhere_status = sync(elsewhere, other_key, "1")->status; });
    boost::shared_ptr<eas::sync::response> refused;
    // Runs on the test's own thread and returns once the repeated request has been answered, so
    // the response holds the final answer and not the refusal.
    second.send(eas::sync::request(key, "1", eas::sync::no_filter, eas::sync::truncate_all, 25, 0),
                refused);
    // Both threads are joined before elsewhere_status is read, which makes the value written by
    // the other thread visible here.
    first.join();
    other.join();
    EXPECT_EQ(1, elsewhere_status);
    EXPECT_EQ(1, refused->status);
    EXPECT_EQ(25u, refused->added.size());

    const auto records = server->requests();
    // At least the FolderSync, the other device's Sync, the refused Sync and the one finally
    // answered. It is a lower bound because the client may be refused more than once.
    ASSERT_LE(4u, records.size());
    EXPECT_EQ("FolderSync", records[0].command);
    EXPECT_EQ(1, records[0].command_status);
    // The Syncs of device-1 in the order of the records: the first is the refusal, the last the
    // real answer.
    std::vector<localserver::recorded_request> mine;
    for (const auto& r : records)
        if (r.command == "Sync" && r.query.find("DeviceId")->second == "device-1")
            mine.push_back(r);
    // Two entries are needed for front and back to be different requests.
    ASSERT_LE(2u, mine.size());
    EXPECT_EQ(13, mine.front().command_status);
    // The refused Sync was answered while the FolderSync was still held.
    EXPECT_LT(mine.front().answered, records[0].answered);
    // The Sync that was answered came after the FolderSync's answer.
    EXPECT_EQ(0, mine.back().command_status);
    // Sync records carry command status 0 when the answer went through, although the client's
    // parsed response above reads 1.
    EXPECT_GT(mine.back().received, records[0].answered);
}

TEST(ServerModes, EveryNthCommandIsThrottledAsConfigured) {
    using how = localserver::throttling_options::how;
    // http_status and command_status describe a refused command. A 503 row has command status 0,
    // while the status 111 row refuses inside a document sent with HTTP 200.
    struct row {
        const char* what;
        how kind;
        std::string retry_after;
        int http_status;
        int command_status;
        const char* throttle_header;
    };
    const row rows[] = {
        {"503 with Retry-After", how::http_503, "2", 503, 0, ""},
        {"503 without Retry-After", how::http_503, "", 503, 0, ""},
        {"503 with an HTTP date", how::http_503, "Wed, 21 Oct 2026 07:28:00 GMT", 503, 0, ""},
        {"status 111", how::status_111, "2", 200, 111, ""},
        {"throttle header", how::throttle_header, "1", 503, 0, "CommandFrequency"},
    };
    for (const auto& r : rows) {
        localserver::options o = localserver::sample_server::sample_defaults();
        // With six commands the third and the sixth are refused.
        o.throttling.every_nth = 3;
        o.throttling.kind = r.kind;
        o.throttling.retry_after = r.retry_after;
        localserver::sample_server server(small_sample(), o);
        httplib::Client http("127.0.0.1", server->port());
        http.set_basic_auth(localserver::sample_user, localserver::sample_password);
        const std::string list = eas::foldersync::request("0").xml();
        for (int n = 1; n <= 6; ++n) {
            // OPTIONS does not count; commands of every device do.
            ASSERT_TRUE(http.Options("/Microsoft-Server-ActiveSync")) << r.what;
            // The device alternates, so command 3 comes from device-1 and command 6 from device-0.
            // Both are refused, which shows one count shared by the devices and not one for each.
            const auto answer = post(http, "FolderSync", "device-" + std::to_string(n % 2), list);
            ASSERT_TRUE(answer) << r.what;
            const bool refused = n % 3 == 0;
            EXPECT_EQ(refused ? r.http_status : 200, answer->status) << r.what << " #" << n;
            // The status 111 row also configures "2", but the header is expected on a 503 alone. A
            // missing header reads as an empty string, so the row without Retry-After fits the
            // same comparison.
            EXPECT_EQ(refused && r.http_status == 503 ? r.retry_after : std::string(),
                      answer->get_header_value("Retry-After"))
                << r.what << " #" << n;
            EXPECT_EQ(refused ? r.throttle_header : "", answer->get_header_value("X-MS-ASThrottle"))
                << r.what << " #" << n;
            // A refused command expects 111 where the row names a command status, and other
            // commands expect 1. The value is compared just for HTTP 200, so what it holds for a
            // 503 does not matter.
            const std::string status =
                "<Status>" + std::to_string(refused && r.command_status ? 111 : 1) + "</Status>";
            if (answer->status == 200) {
                EXPECT_NE(std::string::npos, answer_xml(answer).find(status)) << r.what;
            }
        }
        const auto records = server->requests();
        // Six OPTIONS and six commands, recorded in turn. Index 5 is therefore the third command,
        // the first one refused, and index 3 the second command, which was answered.
        ASSERT_EQ(12u, records.size()) << r.what;
        EXPECT_EQ(r.http_status, records[5].http_status) << r.what;
        EXPECT_EQ(r.command_status, records[5].command_status) << r.what;
        EXPECT_EQ(1, records[3].command_status) << r.what;
    }
}

TEST(ServerRecords, EachRequestIsStampedAndEachDeviceCounted) {
    localserver::sample_server server(small_sample());
    eas::connection a(server->base_url(), localserver::sample_user, localserver::sample_password,
                      "device-a");
    eas::connection b(server->base_url(), localserver::sample_user, localserver::sample_password,
                      "device-b");
    // The wrong password is meant: the request must be recorded as a 401 without device-c joining
    // the known devices.
    eas::connection intruder(server->base_url(), localserver::sample_user, "wrong", "device-c");
    // Starts the chain of times checked below, so that even the first request has a lower bound.
    const auto before = std::chrono::steady_clock::now();
    folder_sync(a, "0");
    const std::string key = sync(a, "0", "2")->sync_key;
    const auto page = sync(a, key, "2");
    ASSERT_EQ(3u, page->added.size());
    folder_sync(b, "0");
    folder_sync(a, "0");
    EXPECT_THROW(folder_sync(intruder, "0"), eas::unauthorized_error);
    httplib::Client http("127.0.0.1", server->port());
    http.set_basic_auth(localserver::sample_user, localserver::sample_password);
    ASSERT_TRUE(http.Options("/Microsoft-Server-ActiveSync"));

    struct expected {
        const char* command;
        int http_status;
        int command_status;
    };
    // In the order of the calls above. The refused login keeps its command name with 401, and the
    // OPTIONS request is recorded with an empty command.
    const expected rows[] = {
        {"FolderSync", 200, 1}, {"Sync", 200, 0},       {"Sync", 200, 0}, {"FolderSync", 200, 1},
        {"FolderSync", 200, 1}, {"FolderSync", 401, 0}, {"", 200, 0}};
    const auto records = server->requests();
    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(std::size(rows), records.size());
    auto previous = before;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        EXPECT_EQ(rows[i].command, r.command) << i;
        EXPECT_EQ(rows[i].http_status, r.http_status) << i;
        EXPECT_EQ(rows[i].command_status, r.command_status) << i;
        // The requests were sent one after another, so the times of receipt may not run backwards;
        // equal times are allowed.
        EXPECT_LE(previous, r.received) << i;
        EXPECT_LE(r.received, r.answered) << i;
        previous = r.received;
    }
    // The page of three messages is longer than the answer that primed the folder.
    EXPECT_LT(records[1].answer_bytes + 300, records[2].answer_bytes);

    // device-c failed to log in and the OPTIONS request named no device, so just two remain.
    EXPECT_EQ(2u, server->device_count());
    EXPECT_EQ((std::vector<std::string>{"device-a", "device-b"}), server->devices());
    server->clear_requests();
    // Clearing the requests leaves the devices known; they are dropped one by one through
    // forget_device.
    EXPECT_EQ(2u, server->device_count());
    server->forget_device("device-a");
    EXPECT_EQ((std::vector<std::string>{"device-b"}), server->devices());
}

TEST(ServerCommandLine, SwitchesSetTheModes) {
    using how = localserver::throttling_options::how;
    using check = std::function<bool(const localserver::options&)>;
    // Switches to add to the command line and a predicate over the resulting options. A predicate
    // lets a row look at just the fields it is about.
    struct row {
        std::vector<std::string> switches;
        check holds;
    };
    // The first row passes no switches and so pins down the defaults, such as a race hold of 30 ms
    // and throttling off at 0.
    const row rows[] = {
        {{},
         [](const localserver::options& o) {
             return !o.foldersync_zero_drops_state && !o.race_concurrent_requests &&
                    o.race_hold_ms == 30 && o.throttling.every_nth == 0 && !o.empty_first_sync &&
                    !o.record_requests && o.user == localserver::sample_user;
         }},
        {{"--foldersync-drops-state"},
         [](const localserver::options& o) { return o.foldersync_zero_drops_state; }},
        {{"--race", "--race-hold", "250"},
         [](const localserver::options& o) {
             return o.race_concurrent_requests && o.race_hold_ms == 250;
         }},
        {{"--empty-first-sync"}, [](const localserver::options& o) { return o.empty_first_sync; }},
        {{"--throttle", "7"},
         [](const localserver::options& o) {
             // --throttle alone brings the default manner with it: HTTP 503 and a Retry-After of
             // "2".
             return o.throttling.every_nth == 7 && o.throttling.kind == how::http_503 &&
                    o.throttling.retry_after == "2";
         }},
        {{"--throttle", "10", "--retry-after", "", "--throttle-with", "header"},
         [](const localserver::options& o) {
             // An empty argument after --retry-after counts as a value and replaces the default
             // "2"; it is not taken for a missing one.
             return o.throttling.every_nth == 10 && o.throttling.kind == how::throttle_header &&
                    o.throttling.retry_after.empty();
         }},
        {{"--throttle-with", "111", "--throttle", "3"},
         [](const localserver::options& o) {
             // The manner comes before the count here, so the two switches must work in either
             // order.
             return o.throttling.every_nth == 3 && o.throttling.kind == how::status_111;
         }},
        {{"--hold-nested-folders", "--state", "/tmp/s", "--port", "8080"},
         [](const localserver::options& o) {
             return o.hold_nested_folders && o.state_file == "/tmp/s" && o.port == 8080;
         }},
    };
    for (const auto& r : rows) {
        // Each row gets a mail directory in front because a line without one is refused, as the
        // last entry of the refused list shows.
        std::vector<std::string> arguments = {"--mail-dir", "/srv/account"};
        arguments.insert(arguments.end(), r.switches.begin(), r.switches.end());
        const localserver::command_line line = localserver::read_command_line(arguments);
        EXPECT_EQ("", line.error) << ::testing::PrintToString(r.switches);
        EXPECT_EQ("/srv/account", line.settings.mail_directory);
        EXPECT_TRUE(r.holds(line.settings)) << ::testing::PrintToString(r.switches);
    }

    // One reason for each line: an unknown throttling manner, a count that is not a number, a
    // switch without its value, an unknown switch, and no mail directory.
    const std::vector<std::vector<std::string>> refused = {
        {"--mail-dir", "/a", "--throttle-with", "502"},
        {"--mail-dir", "/a", "--throttle", "seven"},
        {"--mail-dir", "/a", "--race-hold"},
        {"--mail-dir", "/a", "--no-such-switch"},
        {"--race"},
    };
    for (const auto& arguments : refused) {
        EXPECT_NE("", localserver::read_command_line(arguments).error)
            << ::testing::PrintToString(arguments);
    }
    // Help has to be recognised without a mail directory.
    EXPECT_TRUE(localserver::read_command_line({"--help"}).help);
    EXPECT_NE(std::string::npos, localserver::command_line_usage().find("--throttle-with"));
}

} // namespace
