// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/codec.hpp"
#include "eas/foldersync.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

using eas::foldersync::request;
using eas::foldersync::response;

// Checks the text of a FolderSync request and the reading of its answer, without a server.
// Requests are built from a key and compared as XML; answers are literal strings given to the
// response constructor, which parses them into a status, a key and separate lists of added,
// updated and deleted folders. Absent or unreadable values take defaults, while broken XML throws.
TEST(FolderSyncRequest, IsTheDoctypeFollowedByTheTemplate) {
    const request r("0");
    EXPECT_EQ("FolderSync", r.command());
    // Compares addresses, not text: two live requests must return a reference to one shared
    // string, not to a member of their own.
    EXPECT_EQ(&r.command(), &request("1").command());
    EXPECT_EQ(eas::activesync_doctype() +
                  "<FolderSync xmlns=\"FolderHierarchy:\"><SyncKey>0</SyncKey></FolderSync>",
              r.xml());
}

TEST(FolderSyncRequest, KeyFromTheServerCannotChangeTheStructure) {
    // The key tries to close its element and open another. Escaped, it remains plain text inside
    // SyncKey.
    const request r("1</SyncKey><X>");
    EXPECT_NE(std::string::npos, r.xml().find("<SyncKey>1&lt;/SyncKey&gt;&lt;X&gt;</SyncKey>"));
}

TEST(FolderSyncResponse, ReadsStatusKeyAndAddedFoldersInOrder) {
    const response r("<FolderSync><Status>1</Status><SyncKey>1</SyncKey><Changes>"
                     "<Count>3</Count>"
                     "<Add><ServerId>1</ServerId><ParentId>0</ParentId>"
                     "<DisplayName>Inbox</DisplayName><Type>2</Type></Add>"
                     "<Add><ServerId>2</ServerId><ParentId>0</ParentId>"
                     "<DisplayName>Sent Items</DisplayName><Type>5</Type></Add>"
                     "<Add><ServerId>3</ServerId><ParentId>1</ParentId>"
                     "<DisplayName>Work &amp; play</DisplayName><Type>12</Type></Add>"
                     "</Changes></FolderSync>");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("1", r.sync_key);
    // Count is no folder and adds no entry. The assertion stops the test before the index accesses
    // below could run past the end.
    ASSERT_EQ(3u, r.added.size());
    EXPECT_EQ("1", r.added[0].server_id);
    EXPECT_EQ("Sent Items", r.added[1].display_name);
    EXPECT_EQ(5, r.added[1].type);
    EXPECT_EQ("1", r.added[2].parent_id);
    EXPECT_EQ("Work & play", r.added[2].display_name);
    EXPECT_TRUE(r.updated.empty());
    EXPECT_TRUE(r.deleted.empty());
}

TEST(FolderSyncResponse, CasesFromATable) {
    struct row {
        const char* name;
        const char* xml;
        int status;
        const char* sync_key;
        size_t added, updated, deleted;
        int first_type;
    };
    // The defaults are -1 for status and type and "0" for the key. One bad value does not spoil
    // the rest: with status "abc" the status is -1, yet the key "9" is still read.
    const row rows[] = {
        {"empty text gives defaults", "", -1, "0", 0, 0, 0, 0},
        {"status 110 without changes", "<FolderSync><Status>110</Status></FolderSync>", 110, "0", 0,
         0, 0, 0},
        {"status not a number", "<FolderSync><Status>abc</Status><SyncKey>9</SyncKey></FolderSync>",
         -1, "9", 0, 0, 0, 0},
        {"add without type",
         "<FolderSync><Status>1</Status><Changes><Add><ServerId>4</ServerId>"
         "</Add></Changes></FolderSync>",
         1, "0", 1, 0, 0, -1},
        {"count, two adds, one update, one delete",
         "<FolderSync><Status>1</Status><SyncKey>2</SyncKey><Changes><Count>4</Count>"
         "<Add><ServerId>1</ServerId><Type>2</Type></Add><Add><ServerId>2</ServerId></Add>"
         "<Update><ServerId>1</ServerId><DisplayName>X</DisplayName></Update>"
         "<Delete><ServerId>3</ServerId></Delete></Changes></FolderSync>",
         1, "2", 2, 1, 1, 2},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const response r(c.xml);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.sync_key, r.sync_key);
        EXPECT_EQ(c.added, r.added.size());
        EXPECT_EQ(c.updated, r.updated.size());
        EXPECT_EQ(c.deleted, r.deleted.size());
        // Rows without an added folder have no type to compare, so the first_type in those rows is
        // only a filler.
        if (!r.added.empty()) {
            EXPECT_EQ(c.first_type, r.added[0].type);
        }
    }
}

// The same id appears in all three kinds of change. The reader only sorts them into lists and does
// not apply them, so the added entry keeps the name "A" after the update to "B".
TEST(FolderSyncResponse, UpdateAndDeleteDoNotChangeAdded) {
    const response r("<FolderSync><Changes><Add><ServerId>1</ServerId><DisplayName>A</DisplayName>"
                     "</Add><Update><ServerId>1</ServerId><DisplayName>B</DisplayName></Update>"
                     "<Delete><ServerId>1</ServerId><DisplayName>C</DisplayName></Delete>"
                     "</Changes></FolderSync>");
    ASSERT_EQ(1u, r.added.size());
    EXPECT_EQ("A", r.added[0].display_name);
    EXPECT_EQ("B", r.updated.at(0).display_name);
    EXPECT_EQ("1", r.deleted.at(0).server_id);
    // Only the id is taken from a Delete; the name "C" in the answer is dropped.
    EXPECT_EQ("", r.deleted.at(0).display_name);
}

TEST(FolderSyncResponse, MalformedXmlThrowsTheReadersError) {
    // Text that breaks off inside a tag throws, unlike the empty text in the table above, which
    // gives defaults.
    EXPECT_THROW(response("<FolderSync><Status>1</Sta"),
                 boost::property_tree::xml_parser::xml_parser_error);
}

TEST(Folder, ChainedSetters) {
    // The chain starts from a temporary; f is an object of its own, so it stays valid after this
    // statement.
    const eas::foldersync::folder f =
        eas::foldersync::folder("7").set_parent_id("0").set_display_name("Inbox").set_type(2);
    EXPECT_EQ("7", f.server_id);
    EXPECT_EQ("0", f.parent_id);
    EXPECT_EQ("Inbox", f.display_name);
    EXPECT_EQ(2, f.type);
}
