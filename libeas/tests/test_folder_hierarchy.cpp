// The whole folder list over repeated FolderSync, against a local server that reports nested
// folders only in its second answer, and against one that reports everything at once.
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

class FolderHierarchy : public ::testing::Test {
protected:
    FolderHierarchy() {
        // server id, parent id, type, directory, display name
        const char* rows[][5] = {{"1", "0", "2", "inbox", "Inbox"},
                                 {"2", "0", "5", "sent", "Sent Items"},
                                 {"3", "1", "12", "projects", "Projects"},
                                 {"4", "3", "12", "deep", "Archive 2019"},
                                 {"5", "0", "12", "other", "Lists"}};
        std::ofstream manifest(dir.path() + "/folders.txt");
        for (const auto& row : rows) {
            manifest << row[0] << "\t" << row[1] << "\t" << row[2] << "\t" << row[3] << "\t"
                     << row[4] << "\n";
            std::filesystem::create_directory(dir.path() + "/" + row[3]);
        }
    }

    std::vector<std::string> names(const eas::foldersync::folder_list& folders) {
        std::vector<std::string> result;
        for (const auto& f : folders)
            result.push_back(f.display_name + "<" + f.parent_id);
        return result;
    }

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
    EXPECT_EQ((std::vector<std::string>{"Inbox<0", "Sent Items<0", "Lists<0", "Projects<1",
                                        "Archive 2019<3"}),
              names(h.folders));
    // Key "0", the key it returned (nested folders), the same key again (nothing new).
    ASSERT_EQ(3u, s.request_count());
    const auto requests = s.requests();
    EXPECT_NE(std::string::npos, requests[0].xml.find("<SyncKey>0</SyncKey>"));
    EXPECT_EQ(std::string::npos, requests[1].xml.find("<SyncKey>0</SyncKey>"));
}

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
    c.gate()->set_backoff(std::chrono::milliseconds(1), std::chrono::milliseconds(5));
    const auto h = eas::foldersync::complete_hierarchy(c);
    EXPECT_EQ(110, h.status);
    EXPECT_TRUE(h.folders.empty());
    EXPECT_EQ(4u, s.request_count());
}

TEST_F(FolderHierarchy, RoundsAreBounded) {
    localserver::options o;
    o.mail_directory = dir.path();
    localserver::server s(o);
    s.start();
    // A server that announces a new folder in every answer.
    for (int i = 0; i < 20; ++i) {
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

} // namespace
