// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/activesync_responder.hpp"

#include <algorithm>

#include "localserver/wbxml_writer.hpp"

namespace localserver {

namespace pt = boost::property_tree;
using namespace wbxml;

namespace {

// Used when neither the collection nor the Sync gives a readable WindowSize, or when the one given
// is zero or negative.
const int default_window = 100;
// The ceiling on ids per page for mail collections, however large a window the client or the
// configured cap allows.
const int max_window = 512;

// ActiveSync status values used below.
const int status_success = 1;
const int sync_invalid_key = 3;
const int sync_object_not_found = 8;
const int sync_hierarchy_changed = 12;
const int foldersync_invalid_key = 9;
const int itemoperations_protocol_error = 2;
const int fetch_object_not_found = 6;
const int estimate_invalid_collection = 2;
const int estimate_not_primed = 3;
const int estimate_invalid_key = 4;
const int common_invalid_content = 101; // a request body the server cannot read

// Moves the buffer out of the writer, so `w` must not be written to afterwards and every element
// has to be closed before the call.
command_answer finish(wbxml_writer& w) {
    command_answer a;
    a.wbxml = w.take();
    return a;
}

// A whole answer made of a root element and its status. One `page` serves both tags, so they must
// come from the same code page.
command_answer top_level_status(std::uint8_t page, std::uint8_t root, std::uint8_t status_tag,
                                int status) {
    wbxml_writer w;
    w.start(page, root).element(page, status_tag, status).end();
    return finish(w);
}

// The collection's own WindowSize wins over the Sync's, which wins over the default; a value that
// does not parse counts as absent. The result lies between 1 and 512: a request for 1000 gives 512
// without a cap and 50 with a cap of 50, while a request for 0 gives 100 before the cap is
// applied.
int window_of(const pt::ptree& collection, const pt::ptree& sync, int cap) {
    int window = collection.get<int>("WindowSize", sync.get<int>("WindowSize", default_window));
    if (window <= 0) {
        window = default_window;
    }
    // A cap of zero or less means no configured cap, leaving only max_window.
    return std::min(window, cap > 0 ? std::min(cap, max_window) : max_window);
}

// How much of each message's MIME text a Sync answer carries.
struct body_request {
    // While this is false, write_add sends no Data element, whatever `limit` says.
    bool mime = false;
    /// Bytes of MIME text per message; npos: all of it.
    std::size_t limit = std::string::npos;
};

// MIMETruncation codes and the sizes they stand for.
std::size_t mime_truncation_limit(int code) {
    static const std::size_t sizes[] = {0, 4096, 5120, 7168, 10240, 20480, 51200, 102400};
    // Codes outside 0 to 7 do not limit the text. Code 0 gives a limit of 0 bytes, which write_add
    // treats as no body text at all.
    if (code >= 0 && code < 8) {
        return sizes[code];
    }
    return std::string::npos;
}

// Reads the collection's Options: MIME text is sent when MIMESupport is 2 and a BodyPreference
// asks for Type 4; its TruncationSize, or else the MIMETruncation code, limits it.
body_request requested_body(const pt::ptree& collection) {
    body_request b;
    const auto options = collection.get_child_optional("Options");
    // Without Options, or with any other MIMESupport value, the default stands and the
    // BodyPreference entries are not looked at.
    if (!options || options->get<int>("MIMESupport", 0) != 2) {
        return b;
    }
    for (const auto& child : *options) {
        if (child.first != "BodyPreference" || child.second.get<int>("Type", 0) != 4) {
            continue;
        }
        b.mime = true;
        // A readable TruncationSize takes precedence even when MIMETruncation is present too. With
        // neither, the limit stays npos and the text goes out whole.
        const auto size = child.second.get_optional<unsigned long long>("TruncationSize");
        if (size) {
            b.limit = static_cast<std::size_t>(*size);
        } else {
            const auto code = options->get_optional<int>("MIMETruncation");
            if (code) {
                b.limit = mime_truncation_limit(*code);
            }
        }
        // The first BodyPreference with Type 4 decides; later ones are ignored.
        break;
    }
    return b;
}

// The length of a MIME text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t cut_length(const std::string& text, std::size_t limit) {
    // Besides covering npos, this guarantees that text[n] below is a byte of the text.
    if (limit >= text.size()) {
        return text.size();
    }
    // text[n] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut falls
    // inside a sequence and moves back to its lead byte. For the bytes 61 E2 82 AC and a limit of
    // 3, n goes from 3 to 2 to 1, leaving just the first character. A UTF-8 sequence has at most
    // three continuation bytes, so text in another encoding loses no more than three extra bytes.
    std::size_t n = limit;
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
         ++back) {
        --n;
    }
    return n;
}

// Writes one message as an Add inside the Commands element that the caller has opened. Each
// element names its code page, because email and body elements are mixed within the airsync ones.
void write_add(wbxml_writer& w, const store_message& m, const body_request& body) {
    w.start(airsync, airsync_tag::add);
    w.element(airsync, airsync_tag::server_id, m.server_id);
    w.start(airsync, airsync_tag::application_data);
    // To and From are left out when empty, whereas an empty subject still gives a Subject element
    // without content.
    if (!m.summary.to.empty()) {
        w.element(email, email_tag::to, m.summary.to);
    }
    if (!m.summary.from.empty()) {
        w.element(email, email_tag::from, m.summary.from);
    }
    w.element(email, email_tag::subject, m.summary.subject);
    w.element(email, email_tag::date_received, m.summary.date_received);
    w.element(email, email_tag::importance, m.summary.importance);
    w.element(email, email_tag::read, m.summary.read ? 1 : 0);
    w.start(airsyncbase, airsyncbase_tag::body);
    w.element(airsyncbase, airsyncbase_tag::type, 4);
    // This is the size of the full text even when Data is cut or missing, so the client can tell
    // how much it has not received.
    w.element(airsyncbase, airsyncbase_tag::estimated_data_size,
              static_cast<long long>(m.mime.size()));
    if (!body.mime || body.limit == 0) {
        // No body text at all, as servers answer without MIME support.
        w.element(airsyncbase, airsyncbase_tag::truncated, 1);
    } else if (body.limit < m.mime.size()) {
        // Truncated is written just in the two cases where text is held back; its absence tells
        // the client that Data is complete.
        w.element(airsyncbase, airsyncbase_tag::truncated, 1);
        w.element(airsyncbase, airsyncbase_tag::data,
                  m.mime.substr(0, cut_length(m.mime, body.limit)));
    } else {
        w.element(airsyncbase, airsyncbase_tag::data, m.mime);
    }
    w.end();
    w.element(email, email_tag::message_class, "IPM.Note");
    w.end(); // ApplicationData
    w.end(); // Add
}

} // namespace

// The MIME switch and the window cap are not handed to `pim_`, so in this class they affect mail
// collections alone.
activesync_responder::activesync_responder(mail_store& store, sync_state& state,
                                           bool echo_sync_key_at_end, bool ignore_mime_support,
                                           int max_window_size)
    : store_(store), state_(state), echo_sync_key_at_end_(echo_sync_key_at_end),
      ignore_mime_support_(ignore_mime_support), max_window_size_(max_window_size),
      pim_(store, echo_sync_key_at_end) {}

// Command names are compared exactly, including case. A name that matches none of the four gets
// HTTP status 501 and no WBXML document.
command_answer activesync_responder::answer(const std::string& command, const std::string& device,
                                            const pt::ptree& request,
                                            const status_override& override) const {
    if (command == "FolderSync") {
        return answer_folder_sync(device, request, override);
    }
    if (command == "Sync") {
        return answer_sync(device, request, override);
    }
    if (command == "ItemOperations") {
        return answer_item_operations(request, override);
    }
    if (command == "GetItemEstimate") {
        return answer_get_item_estimate(device, request, override);
    }
    command_answer a;
    a.http_status = 501;
    return a;
}

command_answer activesync_responder::answer_folder_sync(const std::string& device,
                                                        const pt::ptree& request,
                                                        const status_override& override) const {
    using namespace folderhierarchy_tag;
    // Returning before the sync state is touched means that a forced error hands out no key and
    // forgets none, so the device can repeat the request with the key it has.
    if (override.command_status != 0) {
        return top_level_status(folderhierarchy, folder_sync, status, override.command_status);
    }
    // A missing SyncKey reads as an empty string, not as "0", so it does not start the device
    // afresh.
    const std::string key = request.get<std::string>("FolderSync.SyncKey", std::string());
    folder_snapshot now;
    for (const auto& f : store_.folders()) {
        // The filter applies to the first FolderSync only. The key handed out then stands for the
        // shortened list, so the next FolderSync compares it with the full list and reports the
        // nested folders as added. Parent id "0" marks a top-level folder.
        if (key == "0" && override.folder_filter == status_override::folders::top_level_only &&
            f.parent_id != "0") {
            continue;
        }
        now.push_back(folder_entry{f.server_id, f.parent_id, f.display_name, f.type});
    }
    // This call may record a new key and the list it stands for, so `now` must already be exactly
    // what the device is going to be told.
    const folder_sync_result result = state_.folder_sync(device, key, now);
    if (!result.known) {
        return top_level_status(folderhierarchy, folder_sync, status, foldersync_invalid_key);
    }
    const folder_changes& changes = result.changes;
    wbxml_writer w;
    w.start(folderhierarchy, folder_sync);
    w.element(folderhierarchy, status, status_success);
    w.element(folderhierarchy, sync_key, result.key);
    // The tag is qualified because the local variable `changes` hides the enumerator of the same
    // name.
    w.start(folderhierarchy, folderhierarchy_tag::changes);
    // The sum of adds, updates and deletes. With no changes, the Changes element is still written,
    // with a Count of 0.
    w.element(folderhierarchy, count, static_cast<long long>(changes.count()));
    // Adds first, so that an Update may name a new parent, then Updates, then Deletes.
    const std::pair<std::uint8_t, const folder_snapshot*> groups[] = {{add, &changes.added},
                                                                      {update, &changes.updated}};
    for (const auto& group : groups) {
        for (const folder_entry& f : *group.second) {
            w.start(folderhierarchy, group.first);
            w.element(folderhierarchy, server_id, f.server_id);
            w.element(folderhierarchy, parent_id, f.parent_id);
            w.element(folderhierarchy, display_name, f.display_name);
            w.element(folderhierarchy, type, f.type);
            w.end();
        }
    }
    for (const std::string& id : changes.deleted) {
        w.start(folderhierarchy, delete_);
        w.element(folderhierarchy, server_id, id);
        w.end();
    }
    w.end(); // Changes
    w.end(); // FolderSync
    return finish(w);
}

command_answer activesync_responder::answer_sync(const std::string& device,
                                                 const pt::ptree& request,
                                                 const status_override& override) const {
    using namespace airsync_tag;
    if (override.command_status != 0) {
        return top_level_status(airsync, sync, status, override.command_status);
    }
    // get_child returns a reference to this tree when the path is missing, so it has to outlive
    // `sync_request` and `collections`; a temporary would leave them dangling. A missing node then
    // behaves like one without children.
    const pt::ptree empty_tree;
    const pt::ptree& sync_request = request.get_child("Sync", empty_tree);
    const pt::ptree& collections = sync_request.get_child("Collections", empty_tree);

    wbxml_writer w;
    w.start(airsync, airsync_tag::sync);
    w.start(airsync, airsync_tag::collections);
    // `anything` records whether the answer has gained content, `any_collection` whether the
    // request named a Collection. The two differ when the collections asked about have no news.
    bool anything = false;
    bool any_collection = false;
    for (const auto& child : collections) {
        if (child.first != "Collection") {
            continue;
        }
        any_collection = true;
        const pt::ptree& c = child.second;
        const std::string key = c.get<std::string>("SyncKey", std::string());
        const std::string id = c.get<std::string>("CollectionId", std::string());

        // Writes a Collection holding just a key, its id and a status. The key is a parameter
        // because it may be the client's own, a new one, or "0".
        auto collection_status = [&](const std::string& echoed_key, int value) {
            w.start(airsync, collection);
            w.element(airsync, sync_key, echoed_key);
            w.element(airsync, collection_id, id);
            w.element(airsync, status, value);
            w.end();
            anything = true;
        };

        // Decided before start() or next_page() can run, so a forced status leaves the
        // collection's keys and delivered ids as they were.
        if (override.sync_status != 0) {
            collection_status(key, override.sync_status);
            continue;
        }
        if (!store_.find_folder(id)) {
            // A folder whose id was given up in a reset has not gone away: the client's folder
            // list is out of date.
            collection_status(key,
                              store_.retired(id) ? sync_hierarchy_changed : sync_object_not_found);
            continue;
        }
        // This comes before the test for key "0" because `pim_` handles all keys of its
        // collections, the first included. The |= keeps what earlier collections have already set.
        if (const auto kind = pim_.class_of(id)) {
            anything |= pim_.answer_sync(w, device, *kind, c, sync_request);
            continue;
        }
        // Priming delivers no messages: the answer carries just the new key, and the first page
        // comes with the Sync that uses it.
        if (key == "0") {
            collection_status(state_.start(device, id), status_success);
            continue;
        }
        // The list is handed on as a shared pointer, not copied: next_page() recognises an
        // unchanged list by its pointer and carries on where the last page ended.
        const auto ids = store_.message_ids(id);
        std::vector<std::string> page;
        bool more = false;
        std::string next_key;
        if (!state_.next_page(
                device, id, key, ids,
                static_cast<std::size_t>(window_of(c, sync_request, max_window_size_)), page, more,
                next_key)) {
            // Answering with key "0" and the invalid-key status tells the client to start the
            // collection over.
            collection_status("0", sync_invalid_key);
            continue;
        }
        // An empty page can still come with a new key, as in the empty-first-Sync mode, and the
        // client has to learn that key to continue.
        if (page.empty()) {
            // Nothing to deliver: no Collection at all, unless the key moved on (or the echo
            // switch asks for the key).
            if (echo_sync_key_at_end_ || next_key != key) {
                collection_status(next_key, status_success);
            }
            continue;
        }
        body_request body;
        // With the switch on, `body` keeps its defaults and each message goes out marked as
        // truncated, without Data.
        if (!ignore_mime_support_) {
            body = requested_body(c);
        }
        std::vector<std::shared_ptr<const store_message>> messages;
        // The messages are fetched before any is written, so that the buffer can grow once for the
        // whole page. The 512 bytes added per message allow for the other elements.
        std::size_t body_bytes = 0;
        for (const auto& server_id : page) {
            auto m = store_.message(server_id);
            // An id for which the store returns no message is passed over, so the answer may hold
            // fewer Adds than the page has ids.
            if (m) {
                if (body.mime) {
                    body_bytes += std::min(m->mime.size(), body.limit);
                }
                messages.push_back(std::move(m));
            }
        }
        w.reserve(body_bytes + 512 * messages.size());
        w.start(airsync, collection);
        w.element(airsync, sync_key, next_key);
        w.element(airsync, collection_id, id);
        w.element(airsync, status, status_success);
        if (more) {
            w.empty(airsync, more_available);
        }
        w.start(airsync, commands);
        for (const auto& m : messages) {
            write_add(w, *m, body);
        }
        w.end(); // Commands
        w.end(); // Collection
        anything = true;
    }
    if (!any_collection) {
        // A Sync without a collection is not something this server can answer.
        return top_level_status(airsync, airsync_tag::sync, status, 4);
    }
    // No collection had news, so the document begun in `w` is dropped and a default answer
    // returned; the client goes on using the keys it has.
    if (!anything) {
        return command_answer();
    }
    w.end(); // Collections
    w.end(); // Sync
    return finish(w);
}

// Gives each Collection its own Response, so one bad key does not spoil the others. For mail, the
// count covers everything still undelivered, not just the next window, and asking moves no key.
command_answer
activesync_responder::answer_get_item_estimate(const std::string& device, const pt::ptree& request,
                                               const status_override& override) const {
    using namespace getitemestimate_tag;
    if (override.command_status != 0) {
        return top_level_status(getitemestimate, get_item_estimate, status,
                                override.command_status);
    }
    const pt::ptree empty_tree;
    const pt::ptree& collections = request.get_child("GetItemEstimate.Collections", empty_tree);

    wbxml_writer w;
    w.start(getitemestimate, get_item_estimate);
    bool any_collection = false;
    for (const auto& child : collections) {
        if (child.first != "Collection") {
            continue;
        }
        any_collection = true;
        const std::string key = child.second.get<std::string>("SyncKey", std::string());
        const std::string id = child.second.get<std::string>("CollectionId", std::string());

        // Like the mail service: a folder never synchronised by this device ("0") has no
        // estimate until a Sync with key "0" primes it.
        int value = status_success;
        std::size_t count = 0;
        // The order of the tests picks the status: an unknown folder is reported as such even with
        // key "0", and the key is looked up only once the folder is known.
        if (!store_.find_folder(id)) {
            value = estimate_invalid_collection;
        } else if (key == "0") {
            value = estimate_not_primed;
        } else if (pim_.class_of(id)) {
            value = pim_.pending(device, id, key, count) ? value : estimate_invalid_key;
        } else if (!state_.pending(device, id, key, store_.message_ids(id), count)) {
            value = estimate_invalid_key;
        }
        w.start(getitemestimate, response);
        w.element(getitemestimate, status, value);
        w.start(getitemestimate, collection);
        w.element(getitemestimate, collection_id, id);
        // Estimate is written on success alone; a zero there means that nothing is waiting, not
        // that the lookup failed.
        if (value == status_success) {
            w.element(getitemestimate, estimate, static_cast<long long>(count));
        }
        w.end(); // Collection
        w.end(); // Response
    }
    if (!any_collection) {
        return top_level_status(getitemestimate, get_item_estimate, status, common_invalid_content);
    }
    w.end(); // GetItemEstimate
    return finish(w);
}

// Lists the ids in request order, duplicates included, with an empty string for a Fetch without
// ServerId. They are not checked against the store.
std::vector<std::string> activesync_responder::fetched_ids(const pt::ptree& request) {
    std::vector<std::string> ids;
    const pt::ptree empty_tree;
    for (const auto& child : request.get_child("ItemOperations", empty_tree)) {
        if (child.first == "Fetch") {
            ids.push_back(child.second.get<std::string>("ServerId", std::string()));
        }
    }
    return ids;
}

command_answer activesync_responder::answer_item_operations(const pt::ptree& request,
                                                            const status_override& override) const {
    using namespace itemoperations_tag;
    if (override.command_status != 0) {
        return top_level_status(itemoperations, item_operations, status, override.command_status);
    }
    const pt::ptree empty_tree;
    const pt::ptree& operations = request.get_child("ItemOperations", empty_tree);

    // The first pass looks up each message and adds up the sizes; the second writes. The shared
    // pointers keep the messages alive in between, and the tree pointers refer into `request`.
    std::vector<std::pair<const pt::ptree*, std::shared_ptr<const store_message>>> fetches;
    std::size_t total = 0;
    for (const auto& child : operations) {
        if (child.first != "Fetch") {
            continue;
        }
        const std::string collection = child.second.get<std::string>("CollectionId", "");
        const std::string server_id = child.second.get<std::string>("ServerId", "");
        std::shared_ptr<const store_message> m;
        const std::optional<store_folder> folder = store_.find_folder(collection);
        // The id must start with the prefix of the folder named in the request, colon included, or
        // the message counts as not found. With prefix "5", "5:12" passes and "51:2" does not. An
        // id shorter than the prefix simply compares unequal.
        if (folder &&
            server_id.compare(0, folder->item_prefix.size() + 1, folder->item_prefix + ":") == 0) {
            m = store_.message(server_id);
        }
        if (m) {
            total += m->mime.size();
        }
        // A failed lookup is kept as a null message, so that its Fetch still gets an answer of its
        // own.
        fetches.emplace_back(&child.second, m);
    }
    if (fetches.empty()) {
        return top_level_status(itemoperations, item_operations, status,
                                itemoperations_protocol_error);
    }

    wbxml_writer w;
    w.reserve(total + 256 * fetches.size());
    w.start(itemoperations, item_operations);
    // The command as a whole succeeds even when single fetches fail; those failures show in each
    // Fetch's own status.
    w.element(itemoperations, status, status_success);
    w.start(itemoperations, response);
    for (const auto& f : fetches) {
        const std::string collection = f.first->get<std::string>("CollectionId", "");
        const std::string server_id = f.first->get<std::string>("ServerId", "");
        int fetch_status = f.second ? status_success : fetch_object_not_found;
        // An empty fetch_server_id applies the forced status to every Fetch, otherwise just to
        // those with that id.
        if (override.fetch_status != 0 &&
            (override.fetch_server_id.empty() || override.fetch_server_id == server_id)) {
            fetch_status = override.fetch_status;
        }
        w.start(itemoperations, fetch);
        w.element(itemoperations, status, fetch_status);
        w.element(airsync, airsync_tag::collection_id, collection);
        w.element(airsync, airsync_tag::server_id, server_id);
        // Both tests are needed: a forced error must hide a message that exists, and a forced
        // success has no message to write when the lookup failed.
        if (f.second && fetch_status == status_success) {
            w.element(airsync, airsync_tag::class_, "Email");
            w.start(itemoperations, properties);
            w.start(airsyncbase, airsyncbase_tag::body);
            w.element(airsyncbase, airsyncbase_tag::type, 4);
            w.element(airsyncbase, airsyncbase_tag::estimated_data_size,
                      static_cast<long long>(f.second->mime.size()));
            // The whole MIME text is sent; unlike Sync, this command reads no truncation options.
            w.element(airsyncbase, airsyncbase_tag::data, f.second->mime);
            w.end(); // Body
            w.end(); // Properties
        }
        w.end(); // Fetch
    }
    w.end(); // Response
    w.end(); // ItemOperations
    return finish(w);
}

} // namespace localserver
