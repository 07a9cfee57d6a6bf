// SPDX-License-Identifier: GPL-3.0-or-later
// Paging through a big folder of contacts: a page between the first and the last reads only the
// item files it tells, and item files rewritten, added or removed between Syncs, during a run of
// pages or after it, are still told as they are when the device asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eas/eas.hpp"
#include "localserver/pim_responder.hpp"
#include "localserver/sample_server.hpp"
#include "localserver/server.hpp"
#include "testing/eas_environment.h"
#include "testing/small_sample.h"

namespace {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

const pt::ptree nothing;
const char folder_id[] = "90";

std::string sync_request(const std::string& key, int window) {
    std::string xml = eas::activesync_doctype() +
                      "<Sync xmlns=\"AirSync:\"><Collections><Collection><SyncKey>" + key +
                      "</SyncKey><CollectionId>" + folder_id + "</CollectionId>";
    if (key != "0") {
        xml += "<GetChanges/>";
    }
    return xml + "<WindowSize>" + std::to_string(window) +
           "</WindowSize></Collection></Collections></Sync>";
}

struct page {
    std::string key;
    bool more = false;
    /// Each command as "Add <id> <FileAs>", "Change <id> <FileAs>" or "Delete <id>".
    std::vector<std::string> commands;
};

page sync(eas::connection& c, const std::string& key, int window) {
    pt::ptree tree;
    c.execute("Sync", sync_request(key, window), tree);
    page p;
    const pt::ptree& col = tree.get_child("Sync.Collections.Collection", nothing);
    p.key = col.get<std::string>("SyncKey", "");
    // Nothing to tell: no collection at all.
    EXPECT_EQ(col.empty() ? 0 : 1, col.get<int>("Status", 0));
    p.more = col.get_child_optional("MoreAvailable").has_value();
    for (const auto& command : col.get_child("Commands", nothing)) {
        std::string line = command.first + " " + command.second.get<std::string>("ServerId", "");
        if (command.first != "Delete") {
            line += " " + command.second.get<std::string>("ApplicationData.FileAs", "");
        }
        p.commands.push_back(line);
    }
    return p;
}

std::string file_name(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "contact-%05d.xml", n);
    return name;
}

std::string id_of(int n) {
    return std::string(folder_id) + ":" + file_name(n);
}

void write_contact(const fs::path& dir, int n, const std::string& file_as) {
    std::ofstream(dir / file_name(n), std::ios::binary | std::ios::trunc)
        << "<ApplicationData><FileAs>" << file_as << "</FileAs><Email1Address>c" << n
        << "@example.org</Email1Address></ApplicationData>";
}

class PimPaging : public ::testing::Test {
protected:
    static constexpr int items = 240;
    static constexpr int window = 20;

    localserver::sample_server server{testsupport::small_sample()};
    eas::connection client{server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1"};
    fs::path dir;

    void SetUp() override {
        server->add_folder(folder_id, "0", "Many contacts", 9);
        for (const auto& f : server->folders()) {
            if (f.server_id == folder_id) {
                dir = fs::path(server.directory()) / f.directory;
            }
        }
        ASSERT_FALSE(dir.empty());
        for (int n = 0; n < items; ++n) {
            write_contact(dir, n, "Contact " + std::to_string(n));
        }
    }
};

TEST_F(PimPaging, APageBetweenTheFirstAndTheLastReadsOnlyTheFilesItTells) {
    std::string key = sync(client, "0", window).key;
    std::vector<std::string> told;
    std::vector<std::uint64_t> examined;
    for (bool more = true; more;) {
        const std::uint64_t before = localserver::pim_responder::item_files_examined();
        const page p = sync(client, key, window);
        examined.push_back(localserver::pim_responder::item_files_examined() - before);
        told.insert(told.end(), p.commands.begin(), p.commands.end());
        key = p.key;
        more = p.more;
        ASSERT_LE(examined.size(), static_cast<std::size_t>(items)) << "the pages never end";
    }
    ASSERT_EQ(static_cast<std::size_t>(items / window), examined.size());
    for (int n = 0; n < items; ++n) {
        EXPECT_EQ("Add " + id_of(n) + " Contact " + std::to_string(n), told[n]);
    }
    // The first page and the last read the whole folder; each page between, its own items.
    EXPECT_EQ(static_cast<std::uint64_t>(items), examined.front());
    EXPECT_EQ(static_cast<std::uint64_t>(items), examined.back());
    for (std::size_t i = 1; i + 1 < examined.size(); ++i) {
        EXPECT_EQ(static_cast<std::uint64_t>(window), examined[i]) << "page " << i;
    }
    EXPECT_EQ(0u, sync(client, key, window).commands.size());
}

TEST_F(PimPaging, FilesChangedBetweenSyncsAreToldAsTheyAreWhenTheDeviceAsks) {
    std::string key = sync(client, "0", window).key;
    page first = sync(client, key, window);
    ASSERT_TRUE(first.more);
    ASSERT_EQ(static_cast<std::size_t>(window), first.commands.size());

    // Between two pages: a told item rewritten in place with as many bytes, an item not yet
    // told rewritten, one removed before it was told, and a new one.
    write_contact(dir, 3, "Contact Q");
    write_contact(dir, 50, "Contact fifty");
    fs::remove(dir / file_name(60));
    write_contact(dir, items, "Latecomer");

    std::vector<std::string> rest;
    key = first.key;
    for (bool more = true; more;) {
        const page p = sync(client, key, window);
        rest.insert(rest.end(), p.commands.begin(), p.commands.end());
        key = p.key;
        more = p.more;
        ASSERT_LE(rest.size(), static_cast<std::size_t>(2 * items)) << "the pages never end";
    }
    const std::set<std::string> after(rest.begin(), rest.end());
    EXPECT_EQ(rest.size(), after.size()) << "an item told twice";
    EXPECT_EQ(1u, after.count("Change " + id_of(3) + " Contact Q"));
    EXPECT_EQ(1u, after.count("Add " + id_of(50) + " Contact fifty"));
    EXPECT_EQ(0u, after.count("Add " + id_of(60) + " Contact 60"));
    EXPECT_EQ(0u, after.count("Delete " + id_of(60)));
    EXPECT_EQ(1u, after.count("Add " + id_of(items) + " Latecomer"));
    // Everything else once, as written.
    EXPECT_EQ(static_cast<std::size_t>(items - window - 1 + 1 + 1), rest.size());

    // After the run, a file rewritten in place with the same number of bytes, straight away
    // (its time stamp may not have moved), and a removed one.
    for (const auto& change :
         std::vector<std::pair<int, std::string>>{{7, "Contact X"}, {8, "Contact Y"}}) {
        write_contact(dir, change.first, change.second);
    }
    fs::remove(dir / file_name(9));
    const page last = sync(client, key, window);
    EXPECT_FALSE(last.more);
    EXPECT_EQ((std::vector<std::string>{"Delete " + id_of(9), "Change " + id_of(7) + " Contact X",
                                        "Change " + id_of(8) + " Contact Y"}),
              last.commands);
    EXPECT_EQ(0u, sync(client, last.key, window).commands.size());

    // The same again with the next Sync a page in: a told item rewritten while the device pages
    // is told by the run's end.
    eas::connection other(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-2");
    key = sync(other, "0", window).key;
    first = sync(other, key, window);
    write_contact(dir, 0, "Contact Z");
    std::vector<std::string> commands(first.commands);
    key = first.key;
    for (bool more = true; more;) {
        const page p = sync(other, key, window);
        commands.insert(commands.end(), p.commands.begin(), p.commands.end());
        key = p.key;
        more = p.more;
        ASSERT_LE(commands.size(), static_cast<std::size_t>(2 * items)) << "the pages never end";
    }
    EXPECT_EQ(1u,
              std::count(commands.begin(), commands.end(), "Change " + id_of(0) + " Contact Z"));
    EXPECT_EQ(0u, sync(other, key, window).commands.size());
}

} // namespace
