// SPDX-License-Identifier: GPL-3.0-or-later
// The whole folder list over repeated FolderSync, against a local server that reports nested
// folders only in its second answer, and against one that reports everything at once; a kept
// list brought up to date from its key.
#include "eas/codec.hpp"
#include "eas/errors.hpp"
#include "eas/folder_hierarchy.hpp"
#include "eas/initialize.hpp"
#include "eas/request_gate.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "localserver/server.hpp"
#include "localserver/temporary_directory.hpp"
#include "testing/eas_environment.h"

namespace {

// Drives the folder-list functions against a local server and compares the list they return, its
// key and the requests the server recorded. The fixture lays out a mail directory for each test;
// the test, or each row of its table, starts its own server on it, injects any prepared answers
// before the client's first request, and flattens the result with names(). Some tests list from
// key "0" with complete_hierarchy, others hand sync_hierarchy a list from kept_list() or from an
// earlier listing. Request counts are checked beside the folders, because a right list reached by
// too many exchanges is also a failure.
class FolderHierarchy : public ::testing::Test {
protected:
    // Writes one tab-separated manifest line and one directory per folder. The parent ids give two
    // levels of nesting: "Archive 2019" (4) lies in "Projects" (3), which lies in "Inbox" (1).
    // Googletest builds a new fixture for each test, so tests do not share a directory.
    FolderHierarchy() {
        // server id, parent id, type, directory, display name
        const char* rows[][5] = {{"1", "0", "2", "inbox", "Inbox"},
                                 {"2", "0", "5", "sent", "Sent Items"},
                                 {"3", "1", "12", "projects", "Projects"},
                                 {"4", "3", "12", "deep", "Archive 2019"},
                                 {"5", "0", "12", "other", "Lists"}};
        // The stream is a local, so it is flushed and closed when the constructor ends, before a
        // test body can start a server that reads the manifest.
        std::ofstream manifest(dir.path() + "/folders.txt");
        for (const auto& row : rows) {
            manifest << row[0] << "\t" << row[1] << "\t" << row[2] << "\t" << row[3] << "\t"
                     << row[4] << "\n";
            std::filesystem::create_directory(dir.path() + "/" + row[3]);
        }
    }

    // Joins name and parent id, as in "Projects<1", and keeps the list's order, so one comparison
    // covers name, place in the tree and order. Server ids and types are not part of it.
    std::vector<std::string> names(const eas::foldersync::folder_list& folders) {
        std::vector<std::string> result;
        for (const auto& f : folders)
            result.push_back(f.display_name + "<" + f.parent_id);
        return result;
    }

    // A member of the fixture, so it outlasts the servers, which are locals of the test bodies.
    localserver::temporary_directory dir;
};

TEST_F(FolderHierarchy, NestedFoldersHeldBackArriveWithTheSecondAnswer) {
    localserver::options o;
    o.mail_directory = dir.path();
    o.hold_nested_folders = true;
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), o.user, o.password, "device-1");

    const auto h = eas::foldersync::complete_hierarchy(c);
    EXPECT_EQ(1, h.status);
    // "Lists" comes before "Projects" here although the manifest has them the other way round: the
    // folders with parent 0 fill the first answer, and the nested ones are appended from the
    // second.
    EXPECT_EQ((std::vector<std::string>{"Inbox<0", "Sent Items<0", "Lists<0", "Projects<1",
                                        "Archive 2019<3"}),
              names(h.folders));
    // Key "0", the key it returned (nested folders), the same key again (nothing new).
    ASSERT_EQ(3u, s.request_count());
    const auto requests = s.requests();
    EXPECT_NE(std::string::npos, requests[0].xml.find("<SyncKey>0</SyncKey>"));
    EXPECT_EQ(std::string::npos, requests[1].xml.find("<SyncKey>0</SyncKey>"));
}

// With nothing held back, the first request already brings all five folders. The second, sent from
// the returned key, brings nothing new, and that is what ends the listing.
TEST_F(FolderHierarchy, OneAnswerWithEverythingIsCheckedOnceMore) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    eas::connection c(s.base_url(), o.user, o.password, "device-1");
    const auto h = eas::foldersync::complete_hierarchy(c);
    EXPECT_EQ(5u, h.folders.size());
    EXPECT_EQ(2u, s.request_count());
}

TEST_F(FolderHierarchy, FailedFirstAnswerReturnsItsStatus) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    // A server that keeps answering 110 (after a few short pauses, it is believed).
    s.inject("FolderSync", localserver::fault::command_status(110).permanent());
    eas::connection c(s.base_url(), o.user, o.password, "device-1");
    // Has to be set before the first request; pauses of 1 to 5 ms keep the repeats from slowing
    // the test.
    c.gate()->set_backoff(std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    const auto h = eas::foldersync::complete_hierarchy(c);
    EXPECT_EQ(110, h.status);
    EXPECT_TRUE(h.folders.empty());
    // The first attempt and three repeats, after which the status is handed to the caller with an
    // empty list.
    EXPECT_EQ(4u, s.request_count());
}

TEST_F(FolderHierarchy, RoundsAreBounded) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    // A server that announces a new folder in every answer.
    for (int i = 0; i < 20; ++i) {
        // Twenty answers are queued for a limit of four, so it is the limit that ends the listing
        // and not a lack of news. The rounds add x0 to x3, hence four folders from four requests.
        s.inject("FolderSync",
                 localserver::fault::xml_answer(
                     eas::activesync_doctype() +
                     "<FolderSync "
                     "xmlns=\"FolderHierarchy:\"><Status>1</Status><SyncKey>k</SyncKey><Changes>"
                     "<Add><ServerId>x" +
                     std::to_string(i) +
                     "</ServerId><ParentId>0</ParentId><DisplayName>F</DisplayName><Type>12</"
                     "Type></Add></Changes></FolderSync>"));
    }
    eas::connection c(s.base_url(), o.user, o.password, "device-1");
    const auto h = eas::foldersync::complete_hierarchy(c, 4);
    EXPECT_EQ(4u, h.folders.size());
    EXPECT_EQ(4u, s.request_count());
}

// An answer to a FolderSync with a key, holding the changes given.
std::string changes_answer(const std::string& key, const std::string& changes, int status = 1) {
    // The changes go in as they are, so they must be well-formed XML; an empty string gives an
    // empty Changes element.
    return eas::activesync_doctype() + "<FolderSync xmlns=\"FolderHierarchy:\"><Status>" +
           std::to_string(status) + "</Status><SyncKey>" + key + "</SyncKey><Changes>" + changes +
           "</Changes></FolderSync>";
}

// Builds one change element. A Delete carries the server id alone, so callers pass empty strings
// for parent and name. Values are not escaped and must not contain markup.
std::string change(const std::string& kind, const std::string& id, const std::string& parent,
                   const std::string& name, const std::string& type = "12") {
    if (kind == "Delete")
        return "<Delete><ServerId>" + id + "</ServerId></Delete>";
    return "<" + kind + "><ServerId>" + id + "</ServerId><ParentId>" + parent +
           "</ParentId><DisplayName>" + name + "</DisplayName><Type>" + type + "</Type></" + kind +
           ">";
}

// A list as an earlier run would have left it, at key "k1". It lacks folders 2 and 4 of the
// manifest, so a result built on this list can be told from one fetched anew.
eas::foldersync::hierarchy kept_list() {
    eas::foldersync::hierarchy kept;
    kept.status = 1;
    kept.sync_key = "k1";
    kept.folders = {
        eas::foldersync::folder("1").set_parent_id("0").set_display_name("Inbox").set_type(2),
        eas::foldersync::folder("3").set_parent_id("1").set_display_name("Projects").set_type(12),
        eas::foldersync::folder("5").set_parent_id("0").set_display_name("Lists").set_type(12)};
    return kept;
}

TEST_F(FolderHierarchy, KeptListIsBroughtUpToDateFromItsKey) {
    struct Case {
        const char* what;
        std::string changes;
        std::vector<std::string> expected;
    };
    // The expected lists also fix the order: a new folder goes to the end, while an update or an
    // Add under a known id changes the entry in place. "Lists old" therefore stays third although
    // its parent is now 1.
    const std::vector<Case> cases = {
        {"added",
         change("Add", "7", "5", "Clubs"),
         {"Inbox<0", "Projects<1", "Lists<0", "Clubs<5"}},
        {"renamed", change("Update", "3", "1", "Clients"), {"Inbox<0", "Clients<1", "Lists<0"}},
        {"moved", change("Update", "3", "5", "Projects"), {"Inbox<0", "Projects<5", "Lists<0"}},
        {"deleted", change("Delete", "3", "", ""), {"Inbox<0", "Lists<0"}},
        {"added again under a known id",
         change("Add", "5", "1", "Lists old"),
         {"Inbox<0", "Projects<1", "Lists old<1"}},
        {"unknown ids ignored",
         change("Update", "9", "0", "Ghost") + change("Delete", "8", "", ""),
         {"Inbox<0", "Projects<1", "Lists<0"}},
    };
    // Each row gets a fresh server, so the request count of 1 and requests()[0] belong to that row
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        localserver::options o;
        o.mail_directory = dir.path();
        localserver::server s(o);
        s.start();
        s.inject("FolderSync", localserver::fault::xml_answer(changes_answer("k2", c.changes)));
        eas::connection conn(s.base_url(), o.user, o.password, "device-1");
        const auto h = eas::foldersync::sync_hierarchy(conn, kept_list());
        EXPECT_EQ(1, h.status);
        EXPECT_EQ("k2", h.sync_key);
        EXPECT_FALSE(h.reset);
        // Holds for the row with unknown ids too, where the folders come out as they went in: the
        // flag does not prove that the list differs.
        EXPECT_TRUE(h.changed);
        EXPECT_EQ(c.expected, names(h.folders));
        // One exchange, from the kept key.
        ASSERT_EQ(1u, s.request_count());
        EXPECT_NE(std::string::npos, s.requests()[0].xml.find("<SyncKey>k1</SyncKey>"));
    }
}

TEST_F(FolderHierarchy, AnswerWithoutChangesKeepsTheList) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    // The same key and no changes, the counterpart of the "k2" answers above; only this leaves the
    // changed flag unset.
    s.inject("FolderSync", localserver::fault::xml_answer(changes_answer("k1", "")));
    eas::connection conn(s.base_url(), o.user, o.password, "device-1");
    const auto kept = kept_list();
    const auto h = eas::foldersync::sync_hierarchy(conn, kept);
    EXPECT_EQ(1, h.status);
    EXPECT_FALSE(h.changed);
    EXPECT_FALSE(h.reset);
    EXPECT_EQ("k1", h.sync_key);
    EXPECT_TRUE(eas::foldersync::same_folders(kept.folders, h.folders));
    EXPECT_EQ(1u, s.request_count());
}

TEST_F(FolderHierarchy, RefusedKeyStartsAgainFromZero) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    s.inject("FolderSync", localserver::fault::command_status(9));
    eas::connection conn(s.base_url(), o.user, o.password, "device-1");
    const auto h = eas::foldersync::sync_hierarchy(conn, kept_list());
    EXPECT_EQ(1, h.status);
    EXPECT_TRUE(h.reset);
    EXPECT_TRUE(h.changed);
    // "Sent Items" and "Archive 2019" were not in the kept list, so their presence shows that it
    // was replaced by a full listing.
    EXPECT_EQ((std::vector<std::string>{"Inbox<0", "Sent Items<0", "Projects<1", "Archive 2019<3",
                                        "Lists<0"}),
              names(h.folders));
    const auto requests = s.requests();
    // Only a lower bound, since the listing from "0" may need further rounds; it also guards the
    // two index accesses below.
    ASSERT_LE(2u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].xml.find("<SyncKey>k1</SyncKey>"));
    EXPECT_NE(std::string::npos, requests[1].xml.find("<SyncKey>0</SyncKey>"));
}

TEST_F(FolderHierarchy, FailedAnswerKeepsTheKeptList) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    // "An error occurred on the server" (not one of the statuses that ask for a pause).
    s.inject("FolderSync", localserver::fault::command_status(6));
    eas::connection conn(s.base_url(), o.user, o.password, "device-1");
    const auto kept = kept_list();
    const auto h = eas::foldersync::sync_hierarchy(conn, kept);
    // The failure reaches the caller through the status only. Key and folders stay as they were,
    // so a later call can go on from "k1".
    EXPECT_EQ(6, h.status);
    EXPECT_FALSE(h.changed);
    EXPECT_EQ("k1", h.sync_key);
    EXPECT_TRUE(eas::foldersync::same_folders(kept.folders, h.folders));
}

TEST_F(FolderHierarchy, SecondListingSendsTheKeyOfTheFirst) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    eas::connection conn(s.base_url(), o.user, o.password, "device-1");
    const auto first = eas::foldersync::complete_hierarchy(conn);
    ASSERT_EQ(1, first.status);
    // The first listing takes several requests itself, so the count is taken here and only the
    // increase is checked.
    const std::size_t before = s.request_count();
    const auto second = eas::foldersync::sync_hierarchy(conn, first);
    EXPECT_EQ(1, second.status);
    EXPECT_FALSE(second.reset);
    EXPECT_TRUE(eas::foldersync::same_folders(first.folders, second.folders));
    ASSERT_EQ(before + 1, s.request_count());
    EXPECT_NE(std::string::npos,
              s.requests().back().xml.find("<SyncKey>" + first.sync_key + "</SyncKey>"));
}

} // namespace
