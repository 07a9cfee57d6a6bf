// SPDX-License-Identifier: GPL-3.0-or-later
// Exchanges per second on one keep-alive connection against the local server: the library's
// typed exchange (encode, POST, decode, read) next to a bare libcurl POST loop that sends the
// same WBXML body with the same headers and reads the answer without decoding it. Both loops run
// in the same process against the same server, alternating, and the server counts the TCP
// connections each loop used. Two exchanges: a FolderSync listing the sample's folders, and a
// Sync of a folder with nothing new (an empty answer: transport and request encoding only).

#include "eas/codec.hpp"
#include "eas/connection.hpp"
#include "eas/foldersync.hpp"
#include "eas/initialize.hpp"
#include "eas/sync.hpp"
#include "localserver/sample_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Measures what the typed client costs over plain libcurl, for one request at a time. main starts
// a local server and passes each request to compare, which alternates bare_loop and library_loop
// for five rounds and prints the medians. Both loops return exchanges per second, and the server's
// connection count shows whether the library kept its connection. This callback serves the bare
// loop: it stores blanks for the bytes received, since nobody reads them there, and returns the
// full count, because libcurl fails a transfer when the callback reports less.
std::size_t sink(char*, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(size * count, ' ');
    return size * count;
}

template <typename Request>
double bare_loop(localserver::server& server, const Request& request, int exchanges) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    // Encoded once, before the clock starts. The bare loop sends these same bytes each time and so
    // leaves encoding out of its rate.
    eas::xml_to_wbxml(request.xml(), wbxml, length);
    const std::string url = server.endpoint_url() + "?Cmd=" + request.command() +
                            "&User=demo%40quillmere.test&DeviceId=123412341234"
                            "&DeviceType=Android";
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* h : {"MS-ASProtocolVersion: 14.0", "User-Agent: Android/14.0",
                          "Connection: keep-alive", "Content-Type: application/vnd.ms-sync.wbxml"})
        headers = curl_slist_append(headers, h);
    std::string body;
    const auto start = clock_type::now();
    for (int i = 0; i < exchanges; ++i) {
        // Clears the options but keeps the handle's open connection, so the next request can reuse
        // it. For the same reason every option has to be set again below.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERNAME, localserver::sample_user);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, localserver::sample_password);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, wbxml.get());
        // The body is binary, and without a size libcurl would measure it with strlen and stop at
        // the first zero byte. libcurl does not copy the body either, so wbxml must live until the
        // transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &sink);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // Keeps one answer at a time in the string instead of letting 2,000 pile up.
        body.clear();
        if (curl_easy_perform(curl) != CURLE_OK) {
            std::fprintf(stderr, "bare exchange failed\n");
            std::exit(1);
        }
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return exchanges / seconds;
}

// Response appears in no parameter, so callers must name both types. Each call makes its own
// connection before the clock starts and uses it for all its exchanges.
template <typename Request, typename Response>
double library_loop(localserver::server& server, const Request& request, int exchanges) {
    eas::connection connection(server.base_url(), localserver::sample_user,
                               localserver::sample_password, "123412341234");
    boost::shared_ptr<Response> response;
    const auto start = clock_type::now();
    for (int i = 0; i < exchanges; ++i) {
        connection.send(request, response);
        // Checked on every exchange, so a failing server cannot pass for a fast one. An empty Sync
        // answer has to read as status 1 to get through.
        if (response->status != 1) {
            std::fprintf(stderr, "%s failed with status %d\n", request.command().c_str(),
                         response->status);
            std::exit(1);
        }
    }
    return exchanges / std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

// Response comes first because it cannot be deduced and must be named, while Request follows from
// the argument.
template <typename Response, typename Request>
bool compare(localserver::server& server, const char* title, const Request& request) {
    const int exchanges = 2000;
    std::vector<double> bare, library;
    std::size_t library_connections = 0;
    for (int round = 0; round < 5; ++round) {
        bare.push_back(bare_loop(server, request, exchanges));
        // Taken after the bare loop, so only connections made during the library loop are counted.
        // The maximum over the rounds is kept: one round that reconnects makes the result false,
        // and main then returns 1.
        const std::size_t before = server.connection_count();
        library.push_back(library_loop<Request, Response>(server, request, exchanges));
        library_connections = std::max(library_connections, server.connection_count() - before);
    }
    // With five rounds this is the third fastest. A bare rate of 5000 and a library rate of 4000
    // print as 0.80x.
    const double b = median(bare), l = median(library);
    std::printf("%s: exchanges per second on one keep-alive connection (median of 5 rounds of "
                "%d)\n",
                title, exchanges);
    std::printf("  bare libcurl POST loop : %8.0f /s\n", b);
    std::printf("  eas::connection::send  : %8.0f /s  (%.2fx of the bare loop)\n", l, l / b);
    std::printf("  TCP connections per library loop: %zu\n", library_connections);
    return library_connections == 1;
}

int main() {
    eas::initialize();
    localserver::options opts = localserver::sample_server::sample_defaults();
    opts.record_requests = false;
    localserver::sample_options sample;
    sample.large_message_bytes = 0;
    localserver::sample_server server(sample, opts);

    bool ok = compare<eas::foldersync::response>(*server, "FolderSync of 11 folders",
                                                 eas::foldersync::request("0"));

    // Outbox (server id 5) is empty: after the first key every Sync answers with an empty body.
    eas::connection setup(server->base_url(), localserver::sample_user,
                          localserver::sample_password, "123412341234");
    boost::shared_ptr<eas::sync::response> first;
    // Key 0 asks for a first key, which every later Sync then repeats. This connection gives the
    // same user and device id as both loops, and its exchange is over before compare starts to
    // count connections.
    setup.send(eas::sync::request("0", "5", eas::sync::no_filter, eas::sync::truncate_all, 25, 0),
               first);
    // compare stands left of the && so that the second comparison runs and prints even when the
    // first has failed.
    ok = compare<eas::sync::response>(*server, "Sync with nothing new",
                                      eas::sync::request(first->sync_key, "5", eas::sync::no_filter,
                                                         eas::sync::truncate_all, 25, 0)) &&
         ok;
    eas::cleanup();
    return ok ? 0 : 1;
}
