// SPDX-License-Identifier: GPL-3.0-or-later
// The local server's folders of contacts, calendar items and tasks: Sync of each class with its
// items in their code pages, paging, estimates, changed and removed item files, the classes'
// options, and the sample account's items.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <optional>
#include <sstream>

#include "eas/codec.hpp"
#include "eas/eas.hpp"
#include "localserver/pim_items.hpp"
#include "localserver/sample_pim.hpp"
#include "localserver/sample_server.hpp"
#include "localserver/server.hpp"
#include "testing/eas_environment.h"
#include "testing/small_sample.h"

namespace {

namespace pt = boost::property_tree;
namespace fs = std::filesystem;
using testsupport::small_sample;

// Runs a local server over a small sample account and talks to it as a client would. Most tests go
// through sync(), which sends a request and flattens the answer into adds, changes and deletes.
// The sync key ties the calls together: key 0 primes a collection, and each later request must
// carry the key of the answer before it. Item files are also read or rewritten directly on disk,
// to compare them with the answers or to provoke changes. The last two tests speak plain HTTP and
// check the mapping of folder types.
const pt::ptree nothing;

// The sample account's folders of items.
const char contacts[] = "7";
// These are server ids of folders and also the prefix of item ids, as in "13:task-02.xml".
const char calendar[] = "6";
// A folder id, not a folder type: type 13 is a calendar in the last test, while this id 13 holds
// tasks.
const char tasks[] = "13";
// A second calendar folder, whose items go through the calendar class as well.
const char holidays[] = "14";

struct sync_options {
    // More than any sample folder used here holds, so the default gets a whole folder in one page.
    int window = 25;
    /// A BodyPreference TruncationSize; 0: none.
    std::size_t truncation = 0;
    /// The Class element a 12.1 client puts first in its collection.
    std::string class_name;
};

// A Sync request for one collection of items as a client of these classes sends it: FilterType 0
// and a BodyPreference for plain text.
std::string sync_request(const std::string& key, const std::string& collection,
                         const sync_options& o) {
    std::string xml = eas::activesync_doctype() +
                      "<Sync xmlns=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\"><Collections>"
                      "<Collection>";
    if (!o.class_name.empty()) {
        xml += "<Class>" + o.class_name + "</Class>";
    }
    xml += "<SyncKey>" + key + "</SyncKey><CollectionId>" + collection + "</CollectionId>";
    // Left out when priming: that answer is expected to bring a key and no items, so there are no
    // changes to ask for.
    if (key != "0") {
        xml += "<GetChanges/>";
    }
    xml += "<WindowSize>" + std::to_string(o.window) +
           "</WindowSize><Options><FilterType>0</FilterType><airsyncbase:BodyPreference>"
           "<airsyncbase:Type>1</airsyncbase:Type>";
    // With no TruncationSize the server is expected to send bodies whole.
    if (o.truncation > 0) {
        xml += "<airsyncbase:TruncationSize>" + std::to_string(o.truncation) +
               "</airsyncbase:TruncationSize>";
    }
    xml += "</airsyncbase:BodyPreference></Options></Collection></Collections></Sync>";
    return xml;
}

// One collection's answer, flattened. The defaults describe an answer with no collection in it,
// which is how the server says that nothing changed; status 0 then means that none was sent, not
// success.
struct answer {
    bool empty = true;
    int status = 0;
    std::string key;
    std::string class_name;
    bool more = false;
    std::vector<std::pair<std::string, pt::ptree>> added, changed;
    std::vector<std::string> deleted;
};

// Commands keep the order of the answer within each list, but the order between adds, changes and
// deletes is lost. Tests that care about it use small windows and look at which page holds what.
answer sync(eas::connection& c, const std::string& key, const std::string& collection,
            const sync_options& o = sync_options()) {
    pt::ptree tree;
    c.execute("Sync", sync_request(key, collection, o), tree);
    answer a;
    const auto found = tree.get_child_optional("Sync.Collections.Collection");
    // No collection at all is a normal outcome here, so the caller gets the defaults with empty
    // still true.
    if (!found) {
        return a;
    }
    const pt::ptree& col = *found;
    a.empty = false;
    a.status = col.get<int>("Status", 0);
    a.key = col.get<std::string>("SyncKey", "");
    a.class_name = col.get<std::string>("Class", "");
    // The element has no content; its mere presence means that more pages follow.
    a.more = col.get_child_optional("MoreAvailable").has_value();
    EXPECT_EQ(collection, col.get<std::string>("CollectionId", ""));
    for (const auto& command : col.get_child("Commands", nothing)) {
        const std::string id = command.second.get<std::string>("ServerId", "");
        if (command.first == "Add") {
            a.added.emplace_back(id, command.second.get_child("ApplicationData", nothing));
        } else if (command.first == "Change") {
            a.changed.emplace_back(id, command.second.get_child("ApplicationData", nothing));
        } else if (command.first == "Delete") {
            a.deleted.push_back(id);
        }
    }
    return a;
}

// The estimate for one collection: -1 with the status when there is none.
int estimate(eas::connection& c, const std::string& key, const std::string& collection,
             int* status = nullptr) {
    std::string xml;
    c.execute("GetItemEstimate", eas::getitemestimate::request({{key, collection}}).xml(), xml);
    const eas::getitemestimate::response r(xml);
    const eas::getitemestimate::estimate* e = r.find(collection);
    // An expectation and not an assertion, because gtest's fatal assertions need a function
    // returning void. The null checks below keep the rest of the function going after a failure.
    EXPECT_NE(nullptr, e);
    if (status != nullptr && e != nullptr) {
        *status = e->status;
    }
    return e != nullptr ? e->count : -1;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is a temporary closed at the end of the statement, so the next Sync reads the
// complete text. The old content is replaced in place under the same name.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Six bits per character, a byte emitted once eight are gathered. For "/w==" the digits are 63 and
// 48: value is 4080, and 4080 >> 4 gives the single byte 255; the four bits left over are dropped.
std::string base64_decoded(const std::string& text) {
    static const std::string table =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t v = table.find(c);
        if (v == std::string::npos) {
            continue; // padding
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

// The texts of a tree's leaves in document order, each with its depth, and the number of
// children of every element: what an item's file and its ApplicationData in an answer must
// share whatever the elements are called. EstimatedDataSize, which the server adds to a body,
// is left out.
std::vector<std::string> shape(const pt::ptree& tree, int depth = 0) {
    std::vector<std::string> out;
    std::size_t children = 0;
    for (const auto& child : tree) {
        // Keys starting with '<' are the property tree's own entries, such as attributes and
        // comments, not elements.
        if (child.first.empty() || child.first[0] == '<' || child.first == "EstimatedDataSize") {
            continue;
        }
        ++children;
        // An element with attributes but no child elements still counts as a leaf, so its text is
        // compared.
        const bool leaf = std::none_of(child.second.begin(), child.second.end(), [](const auto& c) {
            return !c.first.empty() && c.first[0] != '<';
        });
        if (leaf) {
            // The element's name is deliberately not recorded; depth, text and order are. A FileAs
            // of "Z" beside a Body with Type 1 and Data "t" gives "0 Z", "1 1", "1 t", "1 children
            // 2", "0 children 2".
            out.push_back(std::to_string(depth) + " " + child.second.data());
        } else {
            const auto inner = shape(child.second, depth + 1);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    // The count closes each element's entries, so texts grouped differently under their parents
    // give different lists.
    out.push_back(std::to_string(depth) + " children " + std::to_string(children));
    return out;
}

// The number of child elements (not attributes) of an element.
std::size_t element_count(const pt::ptree& tree) {
    // Counts direct children and does not descend.
    return static_cast<std::size_t>(std::count_if(tree.begin(), tree.end(), [](const auto& c) {
        return !c.first.empty() && c.first[0] != '<';
    }));
}

// The files of a folder of the sample account, by server id.
std::map<std::string, pt::ptree> item_files(localserver::sample_server& s, const std::string& id) {
    std::map<std::string, pt::ptree> items;
    for (const auto& f : s->folders()) {
        if (f.server_id != id) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(fs::path(s.directory()) / f.directory)) {
            // The key is built the way the server forms item ids, folder id, colon and file name,
            // so answers can be looked up directly.
            items[id + ":" + entry.path().filename().string()] =
                localserver::read_item_file(read_file(entry.path()));
        }
    }
    return items;
}

class PimSync : public ::testing::Test {
protected:
    // Must be declared before the client, whose initializer asks the server for its base URL.
    localserver::sample_server server{small_sample()};
    eas::connection client{server->base_url(), localserver::sample_user,
                           localserver::sample_password, "device-1"};

    // Looks the directory up in the server's folder list instead of assuming a name. An id that is
    // not listed gives an empty path.
    fs::path folder_directory(const std::string& id) {
        for (const auto& f : server->folders()) {
            if (f.server_id == id) {
                return fs::path(server.directory()) / f.directory;
            }
        }
        return fs::path();
    }
};

TEST_F(PimSync, EachClassDeliversEveryItemWithItsTextsAndStructureInItsCodePages) {
    struct row {
        const char* collection;
        // Elements under names that every reader of the code pages gives them, and their texts.
        std::vector<std::pair<std::string, std::string>> first_item;
    };
    // The named elements are spot checks on the first item told, so they depend on which file
    // comes first in each folder. shape() covers the other items but ignores names.
    const row rows[] = {
        {contacts,
         {{"FileAs", "Lindqvist, Greta"},
          {"NickName", "Gret"}, // Contacts2
          {"CustomerId", "CUST-0042"},
          {"Email1Address", "\"Greta Lindqvist\" <greta.lindqvist@example.org>"},
          {"Body.Type", "1"}, // AirSyncBase
          {"Body.Data", "Met at the Lisbon conference 2019.\r\nPrefers calls in the morning; "
                        "vegetarian.\r\n\"Quotes\" & <angle brackets> stay as they are."},
          {"NativeBodyType", "1"}}},
        {calendar,
         {{"Subject", "Design review"},
          {"StartTime", "20260108T170000Z"},
          {"Location", "Room 4.12 / video call"},
          {"AllDayEvent", "0"},
          {"Body.Type", "1"}}},
        {holidays, {{"Subject", "New Year's Day"}, {"AllDayEvent", "1"}}},
        {tasks,
         {{"Subject", "Water the plants"}, {"Complete", "0"}, {"Categories.Category", "Home"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.collection);
        const std::map<std::string, pt::ptree> files = item_files(server, r.collection);
        ASSERT_FALSE(files.empty());
        // Priming succeeds with status 1 but tells no items, however many files there are.
        const answer primed = sync(client, "0", r.collection);
        EXPECT_EQ(1, primed.status);
        EXPECT_TRUE(primed.added.empty());
        const answer a = sync(client, primed.key, r.collection);
        EXPECT_EQ(1, a.status);
        EXPECT_FALSE(a.more);
        // Equal sizes together with the id lookup in the loop show that no file is left out and
        // none is unknown.
        ASSERT_EQ(files.size(), a.added.size());
        for (const auto& [id, data] : a.added) {
            ASSERT_EQ(1u, files.count(id)) << id;
            EXPECT_EQ(shape(files.at(id)), shape(data)) << id;
        }
        const pt::ptree& first = a.added.front().second;
        for (const auto& [path, text] : r.first_item) {
            // The default makes an absent element fail with a readable text instead of throwing.
            EXPECT_EQ(text, first.get<std::string>(path, "(missing)")) << path;
        }
        // With nothing changed since the last key, the answer holds no collection.
        EXPECT_TRUE(sync(client, a.key, r.collection).empty);
    }
}

TEST_F(PimSync, SampleItemsCarryAPhotoTimeZonesAndAMovedAndACancelledOccurrence) {
    // The inner call primes the folder and the outer one uses its key, so this is the first real
    // page.
    const answer contacts_answer = sync(client, sync(client, "0", contacts).key, contacts);
    ASSERT_FALSE(contacts_answer.added.empty());
    const std::string photo =
        base64_decoded(contacts_answer.added[0].second.get<std::string>("Picture", ""));
    EXPECT_EQ(localserver::sample_photo_jpeg(), photo);
    // Checked first, so that taking the last two bytes below cannot run past the start.
    ASSERT_GT(photo.size(), 100u);
    EXPECT_EQ(std::string("\xFF\xD8\xFF\xE0", 4), photo.substr(0, 4));
    EXPECT_EQ(std::string("\xFF\xD9", 2), photo.substr(photo.size() - 2));

    const answer events = sync(client, sync(client, "0", calendar).key, calendar);
    ASSERT_EQ(3u, events.added.size());
    const pt::ptree& meeting = events.added[0].second;
    const pt::ptree& offsite = events.added[1].second;
    // Bias in minutes, little-endian, then names in UTF-16: Pacific and Western Europe.
    const std::string pacific = base64_decoded(meeting.get<std::string>("TimeZone", ""));
    const std::string europe = base64_decoded(offsite.get<std::string>("TimeZone", ""));
    ASSERT_EQ(172u, pacific.size());
    ASSERT_EQ(172u, europe.size());
    EXPECT_EQ(localserver::sample_time_zone("pacific"), pacific);
    // E0 01 00 00 is 480 read little-endian: eight hours to add to local time to reach UTC. The
    // length is given because the literal holds zero bytes, at which a plain C string would end.
    EXPECT_EQ(std::string("\xE0\x01\x00\x00P\x00", 6), pacific.substr(0, 6));
    // C4 FF FF FF is -60 as a signed 32-bit number, so this zone is one hour ahead of UTC.
    EXPECT_EQ(std::string("\xC4\xFF\xFF\xFFW\x00", 6), europe.substr(0, 6));
    EXPECT_EQ("1", offsite.get<std::string>("AllDayEvent", ""));

    std::vector<const pt::ptree*> exceptions;
    for (const auto& e : meeting.get_child("Exceptions", nothing)) {
        if (e.first == "Exception") {
            // Pointers into events, which stays alive and unchanged to the end of the test.
            exceptions.push_back(&e.second);
        }
    }
    ASSERT_EQ(2u, exceptions.size());
    // Moved: a new StartTime beside the original one; cancelled: one element holding "1".
    EXPECT_EQ("20260123T180000Z", exceptions[0]->get<std::string>("StartTime", ""));
    EXPECT_EQ(6u, element_count(*exceptions[0]));
    EXPECT_EQ(3u, element_count(*exceptions[1]));
    // Searched by value and not by name, so the check holds whatever name the reader gives the
    // element.
    bool deleted = false;
    for (const auto& child : *exceptions[1]) {
        deleted |= child.second.data() == "1";
    }
    EXPECT_TRUE(deleted);
}

TEST_F(PimSync, PagesInWindowsWithMoreAvailableAndEstimatesWhatIsLeft) {
    int status = 0;
    // Key 0 has no state to count from, so there is a status and no count.
    EXPECT_EQ(-1, estimate(client, "0", contacts, &status));
    EXPECT_EQ(3, status); // not primed

    sync_options window_of_three;
    window_of_three.window = 3;
    const std::string key = sync(client, "0", contacts).key;
    // All four sample contacts are still to be told. A page of three then leaves one, and the last
    // page leaves none.
    EXPECT_EQ(4, estimate(client, key, contacts));
    const answer first = sync(client, key, contacts, window_of_three);
    EXPECT_EQ(3u, first.added.size());
    EXPECT_TRUE(first.more);
    EXPECT_EQ(1, estimate(client, first.key, contacts));
    // The previous key still counts the page it was answered with.
    EXPECT_EQ(4, estimate(client, key, contacts));

    const answer second = sync(client, first.key, contacts, window_of_three);
    EXPECT_EQ(1u, second.added.size());
    EXPECT_FALSE(second.more);
    EXPECT_EQ(0, estimate(client, second.key, contacts));
    EXPECT_NE(first.added[0].first, second.added[0].first);

    // The client lost the last answer: the same page again, under a new key.
    const answer again = sync(client, first.key, contacts, window_of_three);
    ASSERT_EQ(1u, again.added.size());
    EXPECT_EQ(second.added[0].first, again.added[0].first);
    // A repeated page gets a key of its own, and the client carries on from that one.
    EXPECT_NE(second.key, again.key);

    EXPECT_TRUE(sync(client, again.key, contacts).empty);
    // The key from priming was still accepted after the first page, but by now the device has
    // moved on and it is refused just like one never issued.
    for (const std::string& stale : {key, std::string("no-such-key")}) {
        const answer refused = sync(client, stale, contacts);
        EXPECT_EQ(3, refused.status) << stale;
        // The two commands differ: an unknown key is status 3 in Sync but 4 in GetItemEstimate,
        // where 3 meant not primed.
        EXPECT_EQ(-1, estimate(client, stale, contacts, &status));
        EXPECT_EQ(4, status);
    }
    // Keys belong to one device, and a server that lost its state knows none.
    eas::connection other(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-2");
    EXPECT_EQ(3, sync(other, again.key, contacts).status);
    // Even the key that was current a moment ago is refused now, so the client has to start again
    // from key 0.
    server->reset_sync_state();
    EXPECT_EQ(3, sync(client, again.key, contacts).status);
}

TEST_F(PimSync, AddedChangedAndRemovedItemFilesAreToldAsAddChangeAndDelete) {
    const answer all = sync(client, sync(client, "0", tasks).key, tasks);
    ASSERT_EQ(3u, all.added.size());
    const fs::path dir = folder_directory(tasks);

    server->add_message(tasks, "task-04.xml",
                        "<ApplicationData><Subject>Call the bank</Subject>"
                        "<Complete>0</Complete></ApplicationData>");
    std::string changed = read_file(dir / "task-02.xml");
    const std::string old_subject = "<Subject>Renew passport</Subject>";
    // Makes sure the sample still has this subject; replace() would throw on a position of npos.
    ASSERT_NE(std::string::npos, changed.find(old_subject));
    changed.replace(changed.find(old_subject), old_subject.size(),
                    "<Subject>Renew passport and ID card</Subject>");
    write_file(dir / "task-02.xml", changed);
    fs::remove(dir / "task-03.xml");

    // One file added, one changed and one removed make three changes.
    EXPECT_EQ(3, estimate(client, all.key, tasks));
    sync_options window_of_two;
    // Two per page splits the three changes: the delete and the change fill the first page, and
    // the add is left for the second.
    window_of_two.window = 2;
    const answer first = sync(client, all.key, tasks, window_of_two);
    const answer second = sync(client, first.key, tasks, window_of_two);
    EXPECT_TRUE(first.more);
    EXPECT_FALSE(second.more);
    // Deletes first, then the rest by server id.
    EXPECT_EQ(std::vector<std::string>{"13:task-03.xml"}, first.deleted);
    ASSERT_EQ(1u, first.changed.size());
    EXPECT_EQ("13:task-02.xml", first.changed[0].first);
    EXPECT_EQ("Renew passport and ID card", first.changed[0].second.get<std::string>("Subject"));
    ASSERT_EQ(1u, second.added.size());
    EXPECT_EQ("13:task-04.xml", second.added[0].first);
    EXPECT_EQ("Call the bank", second.added[0].second.get<std::string>("Subject"));
    EXPECT_TRUE(sync(client, second.key, tasks).empty);

    // Another device primed now sees the folder as it is.
    eas::connection other(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "device-2");
    // The new device gets adds alone. Three tasks, less the removed one and plus the new one, are
    // three again, and the edited task arrives as an ordinary add.
    const answer fresh = sync(other, sync(other, "0", tasks).key, tasks);
    EXPECT_EQ(3u, fresh.added.size());
    EXPECT_TRUE(fresh.changed.empty());
    EXPECT_TRUE(fresh.deleted.empty());
}

TEST_F(PimSync, BodiesAreCutToTheTruncationSizeAndTheClassElementIsNamedBack) {
    sync_options o;
    // Ten bytes is exactly the length of "Met at the", the data expected below.
    o.truncation = 10;
    o.class_name = "Contacts";
    const answer primed = sync(client, "0", contacts, o);
    EXPECT_EQ(1, primed.status);
    EXPECT_EQ("Contacts", primed.class_name);
    const answer a = sync(client, primed.key, contacts, o);
    EXPECT_EQ(1, a.status);
    EXPECT_EQ("Contacts", a.class_name);
    ASSERT_FALSE(a.added.empty());
    const pt::ptree& body = a.added[0].second.get_child("Body");
    const std::string whole = "Met at the Lisbon conference 2019.\r\nPrefers calls in the "
                              "morning; vegetarian.\r\n\"Quotes\" & <angle brackets> stay as "
                              "they are.";
    EXPECT_EQ("Met at the", body.get<std::string>("Data"));
    EXPECT_EQ("1", body.get<std::string>("Truncated"));
    // The size given is that of the whole text, so a client can tell how much is missing.
    EXPECT_EQ(std::to_string(whole.size()), body.get<std::string>("EstimatedDataSize"));

    // A UTF-8 sequence is never split.
    const fs::path dir = folder_directory(contacts);
    // Nine digits and a two-byte character make eleven bytes. A limit of ten falls inside the
    // character, so the cut moves back to nine.
    write_file(dir / "contact-05.xml", "<ApplicationData><FileAs>Z</FileAs><Body><Type>1</Type>"
                                       "<Data>123456789\xC3\xA9</Data></Body></ApplicationData>");
    const answer cut = sync(client, a.key, contacts, o);
    // Just the new file is told, since the earlier page under a.key had covered the folder.
    ASSERT_EQ(1u, cut.added.size());
    EXPECT_EQ("123456789", cut.added[0].second.get<std::string>("Body.Data"));
}

TEST_F(PimSync, AFileThatIsNoItemIsLeftOutAndAnUnknownElementOnlyIsDropped) {
    const fs::path dir = folder_directory(contacts);
    // Of these three files, one is not well-formed and one has the wrong root element; both are
    // skipped without spoiling the status of the answer. The third is a valid item with one
    // element that has no place in the code pages.
    write_file(dir / "broken.xml", "<ApplicationData><FileAs>never closed");
    write_file(dir / "other-root.xml", "<Contact><FileAs>Elsewhere</FileAs></Contact>");
    write_file(dir / "odd.xml", "<ApplicationData><FileAs>Odd</FileAs><Colour>red</Colour>"
                                "<Contacts2:NickName>Oddy</Contacts2:NickName>"
                                "</ApplicationData>");
    const answer a = sync(client, sync(client, "0", contacts).key, contacts);
    EXPECT_EQ(1, a.status);
    // Four sample contacts and odd.xml.
    ASSERT_EQ(5u, a.added.size());
    const auto odd = std::find_if(a.added.begin(), a.added.end(),
                                  [](const auto& item) { return item.first == "7:odd.xml"; });
    ASSERT_NE(a.added.end(), odd);
    // FileAs and NickName remain and Colour is gone. The Contacts2 prefix in the file is accepted
    // and comes back as the plain name.
    EXPECT_EQ(2u, element_count(odd->second));
    EXPECT_EQ("Odd", odd->second.get<std::string>("FileAs"));
    EXPECT_EQ("Oddy", odd->second.get<std::string>("NickName"));

    // The encoder names what it leaves out.
    localserver::wbxml_writer w;
    // The encoder is called directly because the answer to a client does not say which elements
    // were dropped.
    const auto unplaced = localserver::write_application_data(
        w, localserver::pim_class::contacts,
        localserver::read_item_file(read_file(dir / "odd.xml")));
    EXPECT_EQ(std::vector<std::string>{"ApplicationData/Colour"}, unplaced);
}

TEST(PimSyncUnder12, AServerOfferingNothingNewerAnswersSyncsThatNameTheirClass) {
    localserver::options o = localserver::sample_server::sample_defaults();
    o.protocol_versions = "2.5,12.0,12.1";
    localserver::sample_server server(small_sample(), o);
    // A bare HTTP client, so that the test sets the protocol version header itself for each
    // request.
    httplib::Client http("127.0.0.1", server->port());
    http.set_basic_auth(localserver::sample_user, localserver::sample_password);
    // The request as a 12.1 client sends it; the answer decoded as the client library does.
    auto post = [&http](const std::string& version, const std::string& xml, pt::ptree& answer) {
        // Encodes the request, posts it and returns the HTTP status, or -1 when no response came
        // at all. The encoded bytes are passed with their length because binary XML may contain
        // zero bytes.
        boost::shared_ptr<unsigned char> wbxml;
        unsigned int length = 0;
        EXPECT_EQ(0, eas::xml_to_wbxml(xml, wbxml, length));
        const auto r =
            http.Post("/Microsoft-Server-ActiveSync?Cmd=Sync&User=u&DeviceId=d&DeviceType=Android",
                      {{"MS-ASProtocolVersion", version}},
                      std::string(reinterpret_cast<const char*>(wbxml.get()), length),
                      "application/vnd.ms-sync.wbxml");
        // Cleared first, so that values from the previous answer cannot be taken for this one's.
        answer.clear();
        if (!r) {
            return -1;
        }
        // An empty body is left undecoded, and the caller then sees an empty tree.
        if (r->status == 200 && !r->body.empty()) {
            EXPECT_EQ(0, eas::decode_answer(r->body, answer));
        }
        return r->status;
    };
    sync_options with_class;
    with_class.class_name = "Calendar";
    pt::ptree a;
    // The same two steps as elsewhere, priming and then fetching with the new key, here with the
    // class named in the request and expected back in the answer.
    ASSERT_EQ(200, post("12.1", sync_request("0", calendar, with_class), a));
    EXPECT_EQ("Calendar", a.get<std::string>("Sync.Collections.Collection.Class", ""));
    EXPECT_EQ("1", a.get<std::string>("Sync.Collections.Collection.Status", ""));
    const std::string key = a.get<std::string>("Sync.Collections.Collection.SyncKey", "");
    ASSERT_EQ(200, post("12.1", sync_request(key, calendar, with_class), a));
    std::size_t adds = 0;
    for (const auto& c : a.get_child("Sync.Collections.Collection.Commands", nothing)) {
        adds += c.first == "Add" ? 1 : 0;
    }
    EXPECT_EQ(3u, adds);
    // A version this server does not offer.
    EXPECT_EQ(400, post("14.1", sync_request("0", calendar, sync_options()), a));
}

TEST(PimItems, FolderTypesNameTheirClasses) {
    using localserver::pim_class;
    // In ActiveSync, types 7, 8 and 9 are the default tasks, calendar and contacts folders, and
    // 15, 13 and 14 the ones users create; note that the second group runs in a different order.
    // Types outside these, such as 2 for the Inbox, have no class here and give nullopt.
    const std::pair<int, std::optional<pim_class>> rows[] = {
        {7, pim_class::tasks},     {15, pim_class::tasks},   {8, pim_class::calendar},
        {13, pim_class::calendar}, {9, pim_class::contacts}, {14, pim_class::contacts},
        {2, std::nullopt},         {12, std::nullopt},       {10, std::nullopt},
    };
    for (const auto& [type, kind] : rows) {
        EXPECT_EQ(kind, localserver::pim_class_of_type(type)) << type;
    }
}

} // namespace
