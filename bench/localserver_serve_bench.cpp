// SPDX-License-Identifier: GPL-3.0-or-later
// What the local ActiveSync server costs per Sync page and per fetch, and what it serves per
// second on loopback, next to the client's own cost per exchange. The server must never be
// the bottleneck of a client benchmark: its in-process cost should be a small part of the
// client's, and its loopback rate with a bare client well above the full client's rate.
//
// Account: one folder of 2,000 messages of about 20 KB (Sync window 25, fetches of 20 KB).
//
// Where in a folder the page lies must not matter: the server's cost per Sync page of 25 is
// measured at the start, the middle and the end of a folder of 65,536 messages of about 1 KB, and
// the end is printed next to the start after the run.
#include <benchmark/benchmark.h>

#include <boost/property_tree/xml_parser.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "eas/eas.hpp"
#include "localserver/activesync_responder.hpp"
#include "localserver/mail_store.hpp"
#include "localserver/sample_server.hpp"
#include "localserver/sync_state.hpp"
#include "localserver/temporary_directory.hpp"

namespace {

const char* const bulk = "12";
const int bulk_messages = 2000;

localserver::sample_options bulk_sample() {
    localserver::sample_options s;
    s.inbox_messages = 0;
    s.folder_messages = 0;
    s.large_message_bytes = 0;
    s.bulk_messages = bulk_messages;
    s.bulk_message_bytes = 20 * 1024;
    return s;
}

// One account and one server for the whole run.
struct shared_setup {
    shared_setup() : server(bulk_sample(), server_options()) {
        eas::initialize();
        // A folder changed within the last second is listed again on every request.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Every message in memory, as a long-running server would have them.
        server->preload();
        in_process_store().preload();
    }

    static localserver::options server_options() {
        localserver::options o = localserver::sample_server::sample_defaults();
        o.record_requests = false;
        return o;
    }

    localserver::mail_store& in_process_store() {
        if (!store) {
            store.reset(new localserver::mail_store(server.directory()));
        }
        return *store;
    }

    localserver::sample_server server;
    std::unique_ptr<localserver::mail_store> store;
};

shared_setup& setup() {
    static shared_setup s;
    return s;
}

std::string wbxml_of(const std::string& xml) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    if (eas::xml_to_wbxml(xml, wbxml, length) != 0) {
        throw std::runtime_error("cannot encode");
    }
    return std::string(reinterpret_cast<const char*>(wbxml.get()), length);
}

std::string xml_of(const std::string& wbxml) {
    boost::shared_ptr<unsigned char> xml;
    unsigned int length = 0;
    if (eas::wbxml_to_xml(wbxml, xml, length) != 0) {
        throw std::runtime_error("cannot decode");
    }
    return std::string(reinterpret_cast<const char*>(xml.get()), length);
}

boost::property_tree::ptree tree_of(const std::string& xml) {
    boost::property_tree::ptree t;
    std::istringstream in(xml);
    boost::property_tree::read_xml(in, t);
    return t;
}

std::string sync_xml(const std::string& key) {
    return eas::sync::request(key, bulk, eas::sync::no_filter, eas::sync::truncate_all, 25, 0)
        .xml();
}

const std::string fetched_id = std::string(bulk) + ":00001.eml";

// --- The server's own work per request, without HTTP: decode the request, answer it. -------

void BM_ServerInProcess_SyncPage(benchmark::State& state) {
    localserver::mail_store& store = setup().in_process_store();
    localserver::sync_state keys;
    localserver::activesync_responder responder(store, keys, false);
    const localserver::status_override none;
    // Repeating the key makes the server take its last page back and answer it again: the same
    // work as a fresh page of 25.
    const std::string request = wbxml_of(sync_xml(keys.start("bench", bulk)));
    for (auto _ : state) {
        const auto answer = responder.answer("Sync", "bench", tree_of(xml_of(request)), none);
        if (answer.wbxml.size() < 25 * 200) {
            state.SkipWithError("short page");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.counters["pages/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ServerInProcess_Fetch20K(benchmark::State& state) {
    localserver::mail_store& store = setup().in_process_store();
    localserver::sync_state keys;
    localserver::activesync_responder responder(store, keys, false);
    const localserver::status_override none;
    const std::string request =
        wbxml_of(eas::itemoperations::fetch_request(bulk, fetched_id).xml());
    for (auto _ : state) {
        const auto answer =
            responder.answer("ItemOperations", "bench", tree_of(xml_of(request)), none);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["fetches/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// --- The server's cost per Sync page by where the page lies in a big folder. ------------------

const int big_messages = 65536;

// A folder of 65,536 small messages, written on first use.
struct big_folder {
    big_folder() {
        localserver::sample_options s;
        s.inbox_messages = 0;
        s.folder_messages = 0;
        s.large_message_bytes = 0;
        s.bulk_messages = big_messages;
        s.bulk_message_bytes = 1024;
        localserver::write_sample_account(directory.path(), s);
        store.reset(new localserver::mail_store(directory.path()));
        // Every message in memory, so that each page finds the same store wherever it lies.
        store->preload();
        // A folder changed within the last second is listed again on every request.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }

    localserver::temporary_directory directory;
    std::unique_ptr<localserver::mail_store> store;
};

big_folder& big() {
    static big_folder b;
    return b;
}

std::string sync_xml(const std::string& key, int window) {
    return eas::sync::request(key, bulk, eas::sync::no_filter, eas::sync::truncate_all, window, 0)
        .xml();
}

// The key an answer carries.
std::string key_of(const std::string& answer) {
    const std::string xml = xml_of(answer);
    const std::size_t b = xml.find("<SyncKey>") + 9;
    return xml.substr(b, xml.find("</SyncKey>") - b);
}

// The calling thread's processor time: the server's own work, whatever else the machine runs.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds per page by position in the folder (per mille), elapsed and processor time, for the
// summary after the run.
std::map<int, std::pair<double, double>> page_seconds_at;

// Argument: where the measured page starts, in thousandths of the folder.
void BM_ServerInProcess_SyncPageInBigFolder(benchmark::State& state) {
    localserver::mail_store& store = *big().store;
    localserver::sync_state keys;
    localserver::activesync_responder responder(store, keys, false);
    const localserver::status_override none;
    const int per_mille = static_cast<int>(state.range(0));
    const int position = static_cast<int>(static_cast<long long>(big_messages) * per_mille / 1000);
    // Pages of 512 up to the position, then pages of 25.
    std::string key = keys.start("bench", bulk);
    for (int delivered = 0; delivered < position;) {
        const int window = std::min(512, position - delivered);
        key = key_of(
            responder
                .answer("Sync", "bench", tree_of(xml_of(wbxml_of(sync_xml(key, window)))), none)
                .wbxml);
        delivered += window;
    }
    // Repeating the key makes the server take its last page back and answer it again: the
    // same work as a fresh page of 25 at this position.
    const std::string request = wbxml_of(sync_xml(key, 25));
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = thread_seconds();
    for (auto _ : state) {
        const auto answer = responder.answer("Sync", "bench", tree_of(xml_of(request)), none);
        if (answer.wbxml.size() < 25 * 200) {
            state.SkipWithError("short page");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    const double cpu = thread_seconds() - start_cpu;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0) {
        const double n = static_cast<double>(state.iterations());
        page_seconds_at[per_mille] = std::make_pair(seconds / n, cpu / n);
    }
    state.counters["pages/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// --- The client's own work per exchange, without HTTP: build and encode the request, decode and
// read the answer. -----------------------------------------------------------------------------

void BM_ClientInProcess_SyncPage(benchmark::State& state) {
    localserver::mail_store& store = setup().in_process_store();
    localserver::sync_state keys;
    localserver::activesync_responder responder(store, keys, false);
    const std::string start = keys.start("client", bulk);
    // A 25-item answer as the server sends it.
    const std::string answer =
        responder
            .answer("Sync", "client", tree_of(xml_of(wbxml_of(sync_xml(start)))),
                    localserver::status_override())
            .wbxml;
    for (auto _ : state) {
        const std::string request = wbxml_of(sync_xml("12345678-9"));
        eas::sync::response r(xml_of(answer));
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(r);
    }
    state.counters["requests/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ClientInProcess_Fetch20K(benchmark::State& state) {
    localserver::mail_store& store = setup().in_process_store();
    localserver::sync_state keys;
    localserver::activesync_responder responder(store, keys, false);
    const std::string answer =
        responder
            .answer("ItemOperations", "client",
                    tree_of(xml_of(
                        wbxml_of(eas::itemoperations::fetch_request(bulk, fetched_id).xml()))),
                    localserver::status_override())
            .wbxml;
    for (auto _ : state) {
        const std::string request =
            wbxml_of(eas::itemoperations::fetch_request(bulk, fetched_id).xml());
        eas::itemoperations::fetch_response r(xml_of(answer));
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(r);
    }
    state.counters["fetches/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// --- On loopback: a bare libcurl loop with a ready-made request, so that nearly all the time
// is the server's and the transport's. Repeating the previous sync key makes the server take
// its last page back and answer it again, the same work as a fresh page. -----------------------

struct bare_client {
    explicit bare_client(const std::string& device) : handle(curl_easy_init()) {
        base = setup().server->base_url() +
               "/Microsoft-Server-ActiveSync?User=x&DeviceId=" + device +
               "&DeviceType=Android&Cmd=";
        headers = curl_slist_append(nullptr, "MS-ASProtocolVersion: 14.0");
        headers = curl_slist_append(headers, "Content-Type: application/vnd.ms-sync.wbxml");
    }
    ~bare_client() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
    }

    // One POST; returns the HTTP status, the answer in `body`.
    long post(const std::string& command, const std::string& request) {
        body.clear();
        const std::string url = base + command;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_USERNAME, localserver::sample_user);
        curl_easy_setopt(handle, CURLOPT_PASSWORD, localserver::sample_password);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(handle) != CURLE_OK) {
            return -1;
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    static std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }

    CURL* handle;
    curl_slist* headers;
    std::string base;
    std::string body;
};

void BM_Loopback_BareClient_SyncPage(benchmark::State& state) {
    bare_client c("bare-sync-" + std::to_string(state.thread_index()));
    c.post("Sync", wbxml_of(sync_xml("0")));
    const std::string start_key = [&] {
        const std::string xml = xml_of(c.body);
        const std::size_t b = xml.find("<SyncKey>") + 9;
        return xml.substr(b, xml.find("</SyncKey>") - b);
    }();
    const std::string request = wbxml_of(sync_xml(start_key));
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (c.post("Sync", request) != 200 || c.body.empty()) {
            state.SkipWithError("Sync failed");
            break;
        }
        bytes += c.body.size();
    }
    state.counters["pages/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Loopback_BareClient_Fetch20K(benchmark::State& state) {
    bare_client c("bare-fetch-" + std::to_string(state.thread_index()));
    const std::string request =
        wbxml_of(eas::itemoperations::fetch_request(bulk, fetched_id).xml());
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (c.post("ItemOperations", request) != 200) {
            state.SkipWithError("fetch failed");
            break;
        }
        bytes += c.body.size();
    }
    state.counters["fetches/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// --- On loopback with the real client: eas::connection and the response readers. --------------

void BM_Loopback_EasClient_SyncPage(benchmark::State& state) {
    eas::connection c(setup().server->base_url(), localserver::sample_user,
                      localserver::sample_password,
                      "eas-sync-" + std::to_string(state.thread_index()));
    std::string key = "0";
    for (auto _ : state) {
        boost::shared_ptr<eas::sync::response> r;
        c.send(eas::sync::request(key, bulk, eas::sync::no_filter, eas::sync::truncate_all, 25, 0),
               r);
        key = r->empty ? "0" : r->sync_key;
    }
    state.counters["requests/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Loopback_EasClient_Fetch20K(benchmark::State& state) {
    eas::connection c(setup().server->base_url(), localserver::sample_user,
                      localserver::sample_password,
                      "eas-fetch-" + std::to_string(state.thread_index()));
    const eas::itemoperations::fetch_request request(bulk, fetched_id);
    for (auto _ : state) {
        std::string xml;
        c.execute(request.command(), request.xml(), xml);
        eas::itemoperations::fetch_response r(xml);
        if (r.status != 1) {
            state.SkipWithError("fetch failed");
            break;
        }
    }
    state.counters["fetches/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ServerInProcess_SyncPage);
BENCHMARK(BM_ClientInProcess_SyncPage);
BENCHMARK(BM_ServerInProcess_SyncPageInBigFolder)->Arg(0)->Arg(500)->Arg(990);
BENCHMARK(BM_ServerInProcess_Fetch20K);
BENCHMARK(BM_ClientInProcess_Fetch20K);
BENCHMARK(BM_Loopback_BareClient_SyncPage)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Loopback_EasClient_SyncPage)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Loopback_BareClient_Fetch20K)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Loopback_EasClient_Fetch20K)->UseRealTime()->Threads(1)->Threads(4);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto first = page_seconds_at.find(0);
    const auto last = page_seconds_at.find(990);
    if (first != page_seconds_at.end() && last != page_seconds_at.end()) {
        std::printf("server time per Sync page of 25 in a folder of %d messages (elapsed / "
                    "processor):\n",
                    big_messages);
        for (const auto& p : page_seconds_at) {
            std::printf("    page at %4.1f%%: %.3f ms / %.3f ms\n", p.first / 10.0,
                        p.second.first * 1e3, p.second.second * 1e3);
        }
        std::printf("    end against start: elapsed %.2f, processor %.2f (target <= 1.10)\n",
                    last->second.first / first->second.first,
                    last->second.second / first->second.second);
    }
    return 0;
}
