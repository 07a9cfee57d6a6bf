// SPDX-License-Identifier: GPL-3.0-or-later
// Answers of a broken or hostile server, served by the local server, through the client as the
// program uses it (connection, decoder, readers): each ends in a clear error, never in a crash,
// a hang, unbounded memory or a success.
#include "eas/eas.hpp"

#include <gtest/gtest.h>
#include <string>

#include "localserver/hostile_answers.hpp"
#include "localserver/server.hpp"
#include "testing/eas_environment.h"

namespace {

const std::string undecodable = "Unable to convert WBXML to XML: ";

class HostileAnswers : public ::testing::Test {
protected:
    // A folder list exchange as the sign-in makes it; the error text, or "no error".
    std::string folder_list_error() {
        boost::shared_ptr<eas::foldersync::response> folders;
        try {
            client.send(eas::foldersync::request("0"), folders);
        } catch (const eas::request_canceled&) {
            return "canceled";
        } catch (const eas::connection_error& e) {
            EXPECT_FALSE(folders);
            return e.what();
        }
        return "no error";
    }

    std::string too_large(std::size_t limit) {
        return "The server's answer is larger than the limit of " + std::to_string(limit) +
               " bytes";
    }

    localserver::server server{localserver::options()};
    const int port = server.start();
    eas::connection client{server.base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1"};
};

TEST_F(HostileAnswers, UndecodableAnswersAreRefusedWithTheReason) {
    namespace hostile = localserver::hostile;
    const struct {
        const char* what;
        std::string body;
        std::string error;
    } rows[] = {
        {"12-byte answer with an entity code of 0x80000000", hostile::entity(0x80000000u),
         "character entities are not used in ActiveSync answers"},
        {"entity code 0xFFFFFFFF", hostile::entity(0xFFFFFFFFu),
         "character entities are not used in ActiveSync answers"},
        {"25,000 nested elements", hostile::nested_elements(25000),
         "elements nested more than 64 deep"},
        {"40,000 nested elements", hostile::nested_elements(40000),
         "elements nested more than 64 deep"},
        {"1 MiB string table referenced 1,000 times",
         hostile::string_table_references(1 << 20, 1000),
         "string table references are not used in ActiveSync answers"},
        {"16 MiB string table referenced 1,000 times",
         hostile::string_table_references(16 << 20, 1000),
         "string table references are not used in ActiveSync answers"},
        {"zeros", std::string(4096, '\0'), "not a WBXML document"},
    };
    EXPECT_EQ(12u, hostile::entity(0x80000000u).size());
    for (const auto& row : rows) {
        server.inject("FolderSync", localserver::fault::raw_body(row.body));
        EXPECT_EQ(undecodable + row.error, folder_list_error()) << row.what;
    }
    // Still usable afterwards.
    EXPECT_EQ("no error", folder_list_error());
}

TEST_F(HostileAnswers, BodiesPastTheSizeLimitEndWhileTheyArrive) {
    // The default limit refuses 2 GiB of zeros from the announced length alone.
    server.inject("FolderSync", localserver::fault::zeros(std::size_t(2) << 30));
    EXPECT_EQ(too_large(std::size_t(1) << 30), folder_list_error());

    // Bodies without an announced length are cut at the limit as they arrive.
    const std::size_t limit = 32 << 20;
    client.set_max_answer_size(limit);
    const std::pair<const char*, localserver::fault> rows[] = {
        {"2 GiB of zeros", localserver::fault::zeros(std::size_t(2) << 30)},
        {"endless chunked body", localserver::fault::endless_body()},
        {"gzip that unpacks to 256 MiB", localserver::fault::gzip_bomb(std::size_t(256) << 20)},
    };
    for (const auto& row : rows) {
        server.inject("FolderSync", row.second);
        EXPECT_EQ(too_large(limit), folder_list_error()) << row.first;
    }
    EXPECT_EQ("no error", folder_list_error());
}

TEST_F(HostileAnswers, EmptyAndZeroAnswersNeverPassAsSuccess) {
    server.inject("FolderSync", localserver::fault::empty_body());
    EXPECT_EQ("The server's FolderSync answer is empty", folder_list_error());
    server.inject("FolderSync", localserver::fault::zeros(1000));
    EXPECT_EQ(undecodable + "not a WBXML document", folder_list_error());

    // A fetch that comes back empty or as zeros is no message.
    for (const localserver::fault& f :
         {localserver::fault::empty_body(), localserver::fault::zeros(100)}) {
        server.inject("ItemOperations", f);
        std::string text;
        EXPECT_THROW(client.execute("ItemOperations",
                                    eas::itemoperations::fetch_request("1", "1:1").xml(), text),
                     eas::connection_error);
        EXPECT_TRUE(text.empty());
    }
}

TEST_F(HostileAnswers, ScriptedEndlessMoreAvailableNamesTheCollectionAndAddsNothing) {
    // What the download worker must stop: page after page of "more" with nothing in it.
    server.inject("Sync", localserver::fault::more_available_without_changes().permanent());
    std::string previous_key;
    for (int page = 0; page < 3; ++page) {
        boost::shared_ptr<eas::sync::response> r;
        client.send(
            eas::sync::request("k", "7", eas::sync::no_filter, eas::sync::truncate_all, 25, 0), r);
        ASSERT_TRUE(r);
        EXPECT_EQ(1, r->status);
        EXPECT_EQ("7", r->collection_id);
        EXPECT_TRUE(r->more_available);
        EXPECT_TRUE(r->added.empty());
        EXPECT_NE(previous_key, r->sync_key);
        previous_key = r->sync_key;
    }
}

TEST_F(HostileAnswers, ThirtyTwoThousandFoldersOfOneNameAreRead) {
    server.inject("FolderSync", localserver::fault::raw_body(
                                    localserver::hostile::folders_with_one_name(32000, "Same")));
    boost::shared_ptr<eas::foldersync::response> folders;
    client.send(eas::foldersync::request("0"), folders);
    ASSERT_TRUE(folders);
    ASSERT_EQ(32001u, folders->added.size());
    EXPECT_EQ("Same", folders->added.back().display_name);
    EXPECT_EQ("f32000", folders->added.back().server_id);
}

} // namespace
