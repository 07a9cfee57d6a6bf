// SPDX-License-Identifier: GPL-3.0-or-later
// Scripted faults: the named constructors, the queue a request takes its fault from, and what
// each kind of fault does to the answer.

#include "server_impl.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "eas/codec.hpp"
#include "encodings.hpp"
#include "localserver/hostile_answers.hpp"

namespace localserver {

namespace {

// Describes scripted faults, hands them to requests and carries them out. The named constructors
// fill in the fields that their kind reads later. take_fault picks the first queued entry that
// fits a request, and effect_of turns its kind into an effect with one of three functions set:
// instead, shape or deliver. Streamed bodies are produced by callbacks that httplib runs after the
// handler has returned, so these hold the server by reference and own or copy whatever else they
// need.
fault made(fault::kind what, int status = 0) {
    fault f;
    f.what = what;
    f.status = status;
    return f;
}

} // namespace

fault fault::http(int status) {
    return made(kind::http_status, status);
}

fault fault::redirect(const std::string& location) {
    return redirect_headers({location});
}

// Only the spelling of the header name changes. HTTP treats both spellings as the same header, so
// a client has to accept either.
fault fault::redirect_lower_case(const std::string& location) {
    fault f = redirect(location);
    f.lower_case_header = true;
    return f;
}

// The list of locations stays empty, so the answer carries the redirect status and no address.
fault fault::redirect_without_location() {
    return made(kind::redirect, 451);
}

// Each entry becomes a header of its own, so several addresses, or none, can be sent in one
// answer.
fault fault::redirect_headers(const std::vector<std::string>& locations) {
    fault f = made(kind::redirect, 451);
    f.locations = locations;
    return f;
}

fault fault::empty_body() {
    return made(kind::empty_body);
}

fault fault::not_wbxml() {
    fault f = made(kind::not_wbxml);
    f.body = "<html><body>Service Unavailable</body></html>";
    return f;
}

fault fault::raw_body(const std::string& body) {
    fault f = made(kind::raw_body);
    f.body = body;
    return f;
}

// Encodes at once, so XML that can't be encoded throws where the fault is made and not while a
// request is being served. From there on it is an ordinary raw body.
fault fault::xml_answer(const std::string& xml) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    const int code = eas::xml_to_wbxml(xml, wbxml, length, true);
    if (code != 0) {
        throw std::invalid_argument("Cannot encode the scripted answer: " +
                                    eas::wbxml_error_text(code));
    }
    // The length is passed along because WBXML may contain zero bytes, at which a plain C string
    // would end.
    return raw_body(std::string(reinterpret_cast<const char*>(wbxml.get()), length));
}

fault fault::gzip() {
    return made(kind::gzip);
}

fault fault::broken_gzip() {
    return made(kind::broken_gzip);
}

fault fault::close_mid_body() {
    return made(kind::close_mid_body);
}

fault fault::stall(int milliseconds) {
    fault f = made(kind::stall);
    f.stall_ms = milliseconds;
    return f;
}

fault fault::command_status(int status) {
    return made(kind::command_status, status);
}

fault fault::sync_status(int status) {
    return made(kind::sync_status, status);
}

// The id has two uses: take_fault holds the fault back until a request fetches that item, and the
// effect names the item whose status is replaced.
fault fault::fetch_status(int status, const std::string& server_id) {
    fault f = made(kind::fetch_status, status);
    f.server_id = server_id;
    return f;
}

fault fault::zeros(std::size_t bytes) {
    fault f = made(kind::zeros);
    f.size = bytes;
    return f;
}

fault fault::endless_body() {
    return made(kind::endless_body);
}

fault fault::gzip_bomb(std::size_t unpacked_bytes) {
    fault f = made(kind::gzip_bomb);
    f.size = unpacked_bytes;
    return f;
}

fault fault::drip(int bytes_per_second) {
    fault f = made(kind::drip);
    // At least one byte a step: with 0 the body would never advance.
    f.bytes_per_second = std::max(1, bytes_per_second);
    return f;
}

fault fault::more_available_without_changes() {
    return made(kind::more_available_without_changes);
}

// Queue order decides when several entries fit. With a fault for "Sync" queued before one for any
// command, a FolderSync skips the first and takes the second, and the first goes on waiting.
bool server::impl::take_fault(const std::string& command, const std::vector<std::string>& fetched,
                              fault& out) {
    // Held across both search and removal, so a fault meant for one request can't be taken by two.
    std::lock_guard<std::mutex> lock(faults_mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // An empty command name fits every command.
        if (!it->first.empty() && it->first != command) {
            continue;
        }
        const fault& f = it->second;
        // A fault tied to an item waits for a request that fetches that item.
        if (!f.server_id.empty() &&
            std::find(fetched.begin(), fetched.end(), f.server_id) == fetched.end()) {
            continue;
        }
        // Copied before the erase, since f refers into the element that is removed.
        out = f;
        // A lasting fault keeps its place in the queue, and so hides later entries that fit the
        // same requests.
        if (!f.always) {
            faults_.erase(it);
        }
        return true;
    }
    return false;
}

namespace {

// One gzip bomb per size, made once: building a large one takes a while.
std::shared_ptr<const std::string> cached_gzip_of_zeros(std::size_t size) {
    static std::mutex cache_mutex;
    static std::map<std::size_t, std::shared_ptr<const std::string>> cache;
    // Held while the data is built too, so a second request for the same size waits for the first
    // result and doesn't build its own.
    std::lock_guard<std::mutex> lock(cache_mutex);
    // Creates an empty pointer for a new size. If building throws, the pointer stays empty and the
    // next call tries again.
    auto& cached = cache[size];
    if (!cached) {
        cached = std::make_shared<const std::string>(gzip_of_zeros(size));
    }
    return cached;
}

const std::string& zero_block() {
    // One shared block of 64 KiB, so long runs of zeros are sent without allocating the whole
    // body.
    static const std::string block(1 << 16, '\0');
    return block;
}

// The answer with something on each side of its middle.
std::string at_least_two_bytes(std::string wbxml) {
    // Half of a body shorter than two bytes is nothing, so a short one is replaced by four fixed
    // bytes. Their length is given because the last one is zero.
    if (wbxml.size() < 2) {
        wbxml.assign("\x03\x01\x6A\x00", 4);
    }
    return wbxml;
}

} // namespace

// What each kind of scripted fault does, one entry per kind. A fault answers in place of the
// server (the real answer is never built), changes what the server answers, or changes how the
// real answer travels.
server::impl::fault_effect server::impl::effect_of(fault::kind what) {
    using kind = fault::kind;
    // These three helpers each fill one slot of the effect and leave the other two null.
    auto instead = [](decltype(fault_effect::instead) fn) {
        return fault_effect{fn, nullptr, nullptr};
    };
    auto shape = [](decltype(fault_effect::shape) fn) {
        return fault_effect{nullptr, fn, nullptr};
    };
    auto deliver = [](decltype(fault_effect::deliver) fn) {
        return fault_effect{nullptr, nullptr, fn};
    };
    // Built on the first call and shared from then on. The entries capture nothing; the server and
    // the fault reach them as arguments.
    static const std::map<kind, fault_effect> effects = {
        {kind::http_status, instead([](impl&, const fault& f, const pt::ptree&,
                                       httplib::Response& res) { res.status = f.status; })},
        {kind::redirect,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = f.status;
             for (const auto& location : f.locations) {
                 res.set_header(f.lower_case_header ? "x-ms-location" : "X-MS-Location", location);
             }
         })},
        {kind::empty_body, instead([](impl&, const fault&, const pt::ptree&,
                                      httplib::Response& res) { res.status = 200; })},
        {kind::not_wbxml,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_content(f.body, wbxml_type);
         })},
        {kind::raw_body,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_content(f.body, wbxml_type);
         })},
        {kind::zeros,
         instead([](impl& self, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             // httplib calls the provider again until f.size bytes are out, with length as the
             // rest still due. A size of 100000 goes as 65536 and then 34464 bytes. Returning
             // false, here once the server is stopping, breaks the answer off.
             res.set_content_provider(
                 f.size, wbxml_type,
                 [&self](std::size_t, std::size_t length, httplib::DataSink& sink) {
                     return !self.stopping() &&
                            sink.write(zero_block().data(), std::min(length, zero_block().size()));
                 });
         })},
        {kind::endless_body,
         instead([](impl& self, const fault&, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             // Sent in chunks because no length can be announced. It ends only when the server
             // stops or the write fails, for instance because the client has gone.
             res.set_chunked_content_provider(wbxml_type, [&self](std::size_t,
                                                                  httplib::DataSink& sink) {
                 return !self.stopping() && sink.write(zero_block().data(), zero_block().size());
             });
         })},
        {kind::gzip_bomb,
         instead([](impl&, const fault& f, const pt::ptree&, httplib::Response& res) {
             res.status = 200;
             res.set_header("Content-Encoding", "gzip");
             res.set_content(*cached_gzip_of_zeros(f.size), wbxml_type);
         })},
        {kind::more_available_without_changes,
         instead([](impl&, const fault&, const pt::ptree& request, httplib::Response& res) {
             // Shared by all requests in the process, so every answer carries a different text:
             // "endless-1", then "endless-2".
             static std::atomic<unsigned> pages{0};
             res.status = 200;
             res.set_content(hostile::more_available_without_changes(
                                 request.get<std::string>(
                                     "Sync.Collections.Collection.CollectionId", std::string()),
                                 "endless-" + std::to_string(++pages)),
                             wbxml_type);
         })},
        {kind::command_status, shape([](const fault& f, status_override& override) {
             // Only the override is filled in here; the server still builds its own answer with
             // it.
             override.command_status = f.status;
         })},
        {kind::sync_status,
         shape([](const fault& f, status_override& override) { override.sync_status = f.status; })},
        {kind::fetch_status, shape([](const fault& f, status_override& override) {
             override.fetch_status = f.status;
             override.fetch_server_id = f.server_id;
         })},
        {kind::gzip, deliver([](impl&, const fault&, std::string wbxml, httplib::Response& res) {
             res.set_header("Content-Encoding", "gzip");
             res.set_content(gzip(wbxml), wbxml_type);
         })},
        {kind::broken_gzip, deliver([](impl&, const fault&, std::string, httplib::Response& res) {
             res.set_header("Content-Encoding", "gzip");
             // Starts like a gzip header so that the client begins to unpack, then fails in the
             // data. The length is explicit because the header contains a zero byte.
             res.set_content(std::string("\x1f\x8b\x08\x00garbage that does not inflate", 34),
                             wbxml_type);
         })},
        {kind::close_mid_body,
         deliver([](impl&, const fault&, std::string wbxml, httplib::Response& res) {
             // Half of the announced body, then the connection is dropped.
             auto body = std::make_shared<std::string>(at_least_two_bytes(std::move(wbxml)));
             res.set_content_provider(body->size(), wbxml_type,
                                      [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          // The full size was announced, but 5 of 10 bytes are
                                          // written. Returning false then makes httplib give up
                                          // the connection.
                                          sink.write(body->data(), body->size() / 2);
                                          return false;
                                      });
         })},
        {kind::stall,
         deliver([](impl& self, const fault& f, std::string wbxml, httplib::Response& res) {
             // The headers go out, then nothing more comes for a while.
             auto body = std::make_shared<std::string>(at_least_two_bytes(std::move(wbxml)));
             // Copied because the provider runs later, when the fault passed in by reference may
             // be gone.
             const int stall_ms = f.stall_ms;
             res.set_content_provider(
                 body->size(), wbxml_type,
                 [&self, body, stall_ms](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                     // The pause comes only before the first byte. If it returns false, nothing is
                     // written and the answer ends there.
                     return (offset > 0 || self.pause(stall_ms)) &&
                            sink.write(body->data() + offset, body->size() - offset);
                 });
         })},
        {kind::drip,
         deliver([](impl& self, const fault& f, std::string wbxml, httplib::Response& res) {
             // Shared ownership keeps the body alive for as long as httplib holds the provider.
             auto body = std::make_shared<std::string>(std::move(wbxml));
             const std::size_t step = static_cast<std::size_t>(f.bytes_per_second);
             res.set_content_provider(
                 body->size(), wbxml_type,
                 [&self, body, step](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                     // The first step goes out at once, each later one after a second. At 1000
                     // bytes a second, a body of 2500 goes as 1000, 1000 and 500, taking about two
                     // seconds.
                     return (offset == 0 || self.pause(1000)) &&
                            sink.write(body->data() + offset,
                                       std::min(step, body->size() - offset));
                 });
         })},
    };
    const auto it = effects.find(what);
    // A kind without an entry gets a default effect, not an exception.
    return it == effects.end() ? fault_effect() : it->second;
}

} // namespace localserver
