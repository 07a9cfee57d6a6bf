// SPDX-License-Identifier: GPL-3.0-or-later
// The generated contacts, events and tasks for benchmarks: the same items whatever the count,
// every one an item file the server can send with all its elements, and the variety they are
// meant to have (photos, several addresses, time zones, recurrences, exceptions, attendees).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "localserver/pim_items.hpp"
#include "localserver/sample_pim.hpp"
#include "localserver/temporary_directory.hpp"
#include "localserver/wbxml_writer.hpp"

namespace {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

// Writes generated items into temporary directories, then reads them back from disk, so that what
// is judged is the files and not the generator's own account of them. One test compares whole
// directory trees made with different counts. The other parses item files, runs them through the
// encoder that builds answers, and tallies features over a few hundred items. The empty tree here
// stands in for an absent child element, and lives at namespace scope because get_child hands back
// a reference to the fallback it is given.
const pt::ptree nothing;

// The directory names are spelled out again in the paths and the kinds table below, so a name
// changed here has to change there too.
const localserver::sample_pim_directories folders{"Contacts", "Calendar", "Calendar-Holidays",
                                                  "Tasks"};

// Binary mode keeps the length equal to the size on disk, which the byte total depends on. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file below root, by path relative to it, with its text.
std::map<std::string, std::string> files_of(const fs::path& root) {
    // A map sorts by path, so two trees compare equal with == whatever order the directory
    // iterator visits them in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            // The key is relative to root because each tree lies under a different temporary
            // directory.
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        }
    }
    return files;
}

// Gathers six bits per character and emits a byte as soon as eight are there. For "TW", T is 19
// and W is 22: value is 1238 with 12 bits, and 1238 >> 4 gives 77, the letter M, with four bits
// kept for the next byte.
std::string base64_decoded(const std::string& text) {
    static const std::string table =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t v = table.find(c);
        // Padding and line breaks are not in the table and are skipped; leftover bits at the end
        // are dropped.
        if (v == std::string::npos) {
            continue;
        }
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

TEST(GeneratedPim, ItemsDependOnTheirNumberAloneAndASmallerCountIsTheFirstOfALarger) {
    localserver::temporary_directory small, large, again;
    const auto s = localserver::write_generated_pim(small.path(), folders, 12);
    const auto l = localserver::write_generated_pim(large.path(), folders, 40);
    localserver::write_generated_pim(again.path(), folders, 40);
    // Two parts of the total follow the count and five items come on top whatever it is: 29 here,
    // 85 below.
    EXPECT_EQ(12 + 12 + 5, s.items);
    EXPECT_EQ(40 + 40 + 5, l.items);

    const auto small_files = files_of(small.path());
    const auto large_files = files_of(large.path());
    EXPECT_EQ(large_files, files_of(again.path()));
    // As many files as items reported means that no item overwrote another under the same name.
    EXPECT_EQ(std::size_t(l.items), large_files.size());
    EXPECT_EQ(std::size_t(s.items), small_files.size());
    for (const auto& [name, text] : small_files) {
        // An assertion, because at() on the next line would throw for a missing name.
        ASSERT_EQ(1u, large_files.count(name)) << name;
        EXPECT_EQ(text, large_files.at(name)) << name;
    }
    std::size_t bytes = 0;
    for (const auto& f : large_files) {
        bytes += f.second.size();
    }
    // The reported bytes are the summed lengths of the files.
    EXPECT_EQ(l.bytes, bytes);
    EXPECT_TRUE(large_files.count("Contacts/gen-contact-000040.xml"));
    EXPECT_TRUE(large_files.count("Calendar/gen-event-000001.xml"));
    EXPECT_TRUE(large_files.count("Tasks/gen-task-000005.xml"));
}

// Every element of every generated item has its place in the class's code pages (none left
// out of an answer), and across a few hundred items every kind of content turns up.
TEST(GeneratedPim, EveryItemIsSentWholeAndTheItemsVary) {
    localserver::temporary_directory root;
    const int count = 300;
    localserver::write_generated_pim(root.path(), folders, count);

    std::set<std::string> zones;
    std::set<std::string> recurrence_types;
    int photos = 0, three_mails = 0, two_addresses = 0, with_attendees = 0, all_day = 0,
        cancelled = 0, moved = 0, reminders = 0, non_ascii_names = 0;
    const std::pair<const char*, localserver::pim_class> kinds[] = {
        {"Contacts", localserver::pim_class::contacts},
        {"Calendar", localserver::pim_class::calendar},
        {"Tasks", localserver::pim_class::tasks}};
    for (const auto& [directory, kind] : kinds) {
        for (const auto& entry : fs::directory_iterator(fs::path(root.path()) / directory)) {
            const pt::ptree data = localserver::read_item_file(read_file(entry.path()));
            // A fresh writer for each item, so that nothing encoded earlier can affect the result.
            localserver::wbxml_writer w;
            // The encoder returns the names of elements it has no place for, so an empty list
            // means the item was encoded whole.
            EXPECT_EQ(std::vector<std::string>(),
                      localserver::write_application_data(w, kind, data))
                << entry.path();
            if (kind == localserver::pim_class::contacts) {
                if (data.count("Picture") != 0) {
                    const std::string jpeg = base64_decoded(data.get<std::string>("Picture"));
                    EXPECT_EQ(std::string("\xFF\xD8", 2), jpeg.substr(0, 2));
                    // A JPEG ends with the bytes FF D9. The picture must hold at least two bytes,
                    // or substr throws.
                    EXPECT_EQ(std::string("\xFF\xD9", 2), jpeg.substr(jpeg.size() - 2));
                    ++photos;
                }
                three_mails += data.count("Email3Address") != 0 ? 1 : 0;
                two_addresses += data.count("BusinessAddressCity") != 0 ? 1 : 0;
                // Read without a default, so a contact lacking FileAs ends the test with an
                // exception.
                const std::string name = data.get<std::string>("FileAs");
                // In UTF-8 each byte of a non-ASCII character has its top bit set, so one such
                // byte is enough.
                non_ascii_names +=
                    std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })
                        ? 1
                        : 0;
            } else if (kind == localserver::pim_class::calendar) {
                const std::string zone = base64_decoded(data.get<std::string>("TimeZone"));
                EXPECT_EQ(172u, zone.size());
                // The set holds the decoded blobs, so its size counts distinct zones and not
                // events.
                zones.insert(zone);
                // Comparing text orders the times correctly as long as both have the same
                // fixed-width form, largest unit first.
                EXPECT_LT(data.get<std::string>("StartTime"), data.get<std::string>("EndTime"));
                if (const auto r = data.get_child_optional("Recurrence")) {
                    recurrence_types.insert(r->get<std::string>("Type"));
                }
                // An exception with a Deleted element is a cancelled occurrence; one without it
                // counts as moved.
                for (const auto& e : data.get_child("Exceptions", nothing)) {
                    (e.second.count("Deleted") != 0 ? cancelled : moved) += 1;
                }
                with_attendees += data.count("Attendees") != 0 ? 1 : 0;
                all_day += data.get<std::string>("AllDayEvent") == "1" ? 1 : 0;
                reminders += data.count("Reminder") != 0 ? 1 : 0;
            }
        }
    }
    // Exact, not a lower bound: 300 contacts must give 30 photos.
    EXPECT_EQ(count / 10, photos);
    EXPECT_GT(three_mails, 0);
    EXPECT_GT(two_addresses, 0);
    EXPECT_GT(non_ascii_names, 0);
    EXPECT_EQ(5u, zones.size());
    EXPECT_EQ((std::set<std::string>{"0", "1", "2"}), recurrence_types);
    EXPECT_GT(cancelled, 0);
    // Cancelled and moved occurrences come in equal numbers, so changing how often one is
    // generated breaks this.
    EXPECT_EQ(cancelled, moved);
    EXPECT_GT(with_attendees, 0);
    EXPECT_GT(all_day, 0);
    EXPECT_GT(reminders, 0);
}
