// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "localserver/mail_store.hpp"
#include "localserver/sample_mail.hpp"
#include "localserver/temporary_directory.hpp"

namespace fs = std::filesystem;

namespace {

// Writes sample mail accounts into temporary directories and checks the result both as raw files
// and through mail_store. Reading a whole tree into a map from relative path to bytes lets two
// accounts be compared with one equality test, whatever order the directory walk takes. The tests
// start from shared options with a reduced large message or from defaults, change what they need,
// and then write the account. The shape test scans each message once and gathers findings in
// flags, so a shape may turn up in any message.
std::map<std::string, std::string> all_files(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            files[fs::relative(e.path(), root).string()] = text.str();
        }
    }
    return files;
}

localserver::sample_options quick() {
    localserver::sample_options o;
    // 200 KiB keeps the tests quick but has to stay above the 180 KiB that the shape test demands
    // of the largest message.
    o.large_message_bytes = 200 * 1024;
    return o;
}

TEST(SampleMail, SameSeedSameFilesOtherSeedOtherFiles) {
    localserver::temporary_directory a, b, c;
    localserver::write_sample_account(a.path(), quick());
    localserver::write_sample_account(b.path(), quick());
    localserver::sample_options other = quick();
    other.seed = 2;
    localserver::write_sample_account(c.path(), other);
    const auto fa = all_files(a.path());
    EXPECT_EQ(fa, all_files(b.path()));
    const auto fc = all_files(c.path());
    // The seed changes what the messages say, not how many files there are.
    EXPECT_EQ(fa.size(), fc.size());
    EXPECT_NE(fa.at("Inbox/00001.eml"), fc.at("Inbox/00001.eml"));
}

TEST(SampleMail, AccountHoldsTheFoldersAndEveryAwkwardMessageShape) {
    localserver::temporary_directory dir;
    localserver::sample_options o = quick();
    o.bulk_messages = 5;
    o.bulk_message_bytes = 4096;
    const auto summary = localserver::write_sample_account(dir.path(), o);
    EXPECT_EQ(14, summary.folders);
    // 60 in the Inbox, 42 from the six times seven, and the 5 bulk messages set above: 107 in all.
    EXPECT_EQ(60 + 6 * 7 + 5, summary.messages);
    EXPECT_EQ(11, summary.items);

    localserver::mail_store store(dir.path());
    ASSERT_EQ(14u, store.folders().size());
    // Positions 9 and 10 depend on the store's folder order; the size check above keeps the
    // indexing in range. The pair shows that a display name alone does not identify a folder.
    const auto archive_a = store.folders()[9];
    const auto archive_b = store.folders()[10];
    EXPECT_EQ(archive_a.display_name, archive_b.display_name);
    EXPECT_NE(archive_a.parent_id, archive_b.parent_id);
    EXPECT_EQ(60u, store.message_ids("1")->size());
    EXPECT_TRUE(store.message_ids("5")->empty()); // Outbox

    std::size_t smallest = SIZE_MAX, largest = 0;
    bool cr_cr_lf = false, from_line = false, quoted_from = false, encoded_word = false,
         utf8_body = false, base64 = false, alternative = false, empty_body = false,
         no_final_break = false;
    for (const auto& [name, text] : all_files(dir.path())) {
        // The length test must come before the subtraction: for a shorter name, size() - 4 would
        // wrap to a huge position and compare would throw.
        if (name == "folders.txt" || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".xml") == 0) {
            continue; // the manifest, contacts, calendar items and tasks
        }
        smallest = std::min(smallest, text.size());
        largest = std::max(largest, text.size());
        const std::size_t body = text.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, body) << name;
        // Every line break is CR LF.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << name;
            }
        }
        // CR CR LF passes the line break check above, because the byte before its LF is still a
        // CR.
        cr_cr_lf |= text.find("\r\r\n") != std::string::npos;
        // The search starts at the blank line's first CR, so a match on the very first body line
        // is found too.
        from_line |= text.find("\r\nFrom ", body) != std::string::npos;
        quoted_from |= text.find("\r\n>From ", body) != std::string::npos;
        encoded_word |= text.find("Subject: =?UTF-8?B?") != std::string::npos;
        utf8_body |= text.find("\xC3\xBC", body) != std::string::npos;
        base64 |= text.find("Content-Transfer-Encoding: base64") != std::string::npos;
        alternative |= text.find("multipart/alternative") != std::string::npos;
        // The four bytes of the blank line end the file, so nothing follows the headers.
        empty_body |= body + 4 == text.size();
        no_final_break |= text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") != 0;
    }
    EXPECT_TRUE(cr_cr_lf && from_line && quoted_from && encoded_word && utf8_body && base64 &&
                alternative && empty_body && no_final_break);
    EXPECT_LT(smallest, 1024u);
    EXPECT_GT(largest, 180u * 1024);
}

TEST(SampleMail, RefusesADirectoryThatAlreadyHoldsAnAccount) {
    localserver::temporary_directory dir;
    localserver::sample_options o;
    o.inbox_messages = 1;
    o.folder_messages = 0;
    o.large_message_bytes = 0;
    localserver::write_sample_account(dir.path(), o);
    // The first call into this directory went through, so what is refused is the account it left
    // there.
    EXPECT_THROW(localserver::write_sample_account(dir.path(), o), std::runtime_error);
}

TEST(SampleMail, PaddedMessageReachesAboutTheAskedSize) {
    for (std::size_t size : {std::size_t(2048), std::size_t(20 * 1024), std::size_t(1 << 20)}) {
        const std::string m = localserver::sample_message(3, 42, size);
        // The fixed 600 bytes matter most for small messages: 2048 allows about 805 bytes either
        // way, 1 MiB about 105,458.
        EXPECT_NEAR(static_cast<double>(size), static_cast<double>(m.size()), size * 0.1 + 600)
            << size;
    }
}

} // namespace
