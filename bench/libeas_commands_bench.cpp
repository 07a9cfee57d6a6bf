// SPDX-License-Identifier: GPL-3.0-or-later
// Per-call cost of the command modules next to libwbxml alone on the same documents:
// building a Sync or Fetch request and encoding it, against encoding the finished XML; and
// reading a Sync answer with 25 added messages (decode, copy, response reading), against
// decoding it.

#include "eas/codec.hpp"
#include "eas/itemoperations.hpp"
#include "eas/sync.hpp"
#include "libwbxml_baseline.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>

namespace {

// Times the client's command modules against bare libwbxml on the same documents, in pairs. One
// benchmark of each pair hands libwbxml a finished document, and the other goes through the eas
// calls, so the difference is what the library adds. The request pairs build their XML either once
// before the loop or again on every iteration. The answer pair shares a WBXML document of 25
// messages that is made before the loop and stays out of the timings. Results go to DoNotOptimize,
// because the compiler could otherwise drop work whose result is unused.
std::size_t encode(const std::string& xml) {
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    eas::xml_to_wbxml(xml, out, length);
    return length;
}

// Returns a new object on every call. BM_SyncRequest_BuildAndEncode therefore pays for
// construction in each iteration, while BM_SyncRequest_EncodeAlone calls this once, before its
// loop.
eas::sync::request sync_request() {
    return eas::sync::request("1234567890", "5", eas::sync::no_filter, eas::sync::truncate_all, 25,
                              0);
}

eas::itemoperations::fetch_request fetch_request() {
    return eas::itemoperations::fetch_request("5", "5:00017.eml");
}

// A server's answer to a Sync of one window: 25 added messages with their properties.
std::string sync_answer() {
    std::string xml = eas::activesync_doctype() +
                      "<Sync xmlns=\"AirSync:\" xmlns:email=\"Email:\" "
                      "xmlns:airsyncbase=\"AirSyncBase:\"><Collections><Collection>"
                      "<SyncKey>1234567891</SyncKey><CollectionId>5</CollectionId>"
                      "<Status>1</Status><Commands>";
    for (int i = 0; i < 25; ++i) {
        const std::string n = std::to_string(i);
        // The counter is not padded: i = 3 gives 5:0003.eml and i = 24 gives 5:00024.eml, so the
        // 25 ids differ. The angle brackets of the address are written as entities, or the parser
        // would take them for a tag.
        xml += "<Add><ServerId>5:000" + n +
               ".eml</ServerId><ApplicationData><email:To>bob@example.com</email:To>"
               "<email:From>\"Ann Example\" &lt;ann@example.com&gt;</email:From>"
               "<email:Subject>Message number " +
               n +
               "</email:Subject><email:DateReceived>2012-03-04T05:06:07.000Z"
               "</email:DateReceived><email:Importance>1</email:Importance>"
               "<email:Read>0</email:Read><airsyncbase:Body><airsyncbase:Type>4"
               "</airsyncbase:Type><airsyncbase:EstimatedDataSize>20480"
               "</airsyncbase:EstimatedDataSize><airsyncbase:Truncated>1"
               "</airsyncbase:Truncated></airsyncbase:Body></ApplicationData></Add>";
    }
    xml += "</Commands><MoreAvailable/></Collection></Collections></Sync>";
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    if (eas::xml_to_wbxml(xml, out, length) != 0)
        std::abort();
    // WBXML is binary and may hold zero bytes, so the copy goes by length and not by terminator.
    return std::string(reinterpret_cast<char*>(out.get()), length);
}

void BM_SyncRequest_EncodeAlone(benchmark::State& state) {
    const std::string xml = sync_request().xml();
    for (auto _ : state)
        benchmark::DoNotOptimize(libwbxml_encode_alone(xml));
}

// Encodes through eas::xml_to_wbxml, so the gap to BM_SyncRequest_EncodeAlone covers the library's
// encoding wrapper as well as the building of the request.
void BM_SyncRequest_BuildAndEncode(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(encode(sync_request().xml()));
}

void BM_FetchRequest_EncodeAlone(benchmark::State& state) {
    const std::string xml = fetch_request().xml();
    for (auto _ : state)
        benchmark::DoNotOptimize(libwbxml_encode_alone(xml));
}

void BM_FetchRequest_BuildAndEncode(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(encode(fetch_request().xml()));
}

void BM_SyncAnswer25_DecodeAlone(benchmark::State& state) {
    const std::string answer = sync_answer();
    for (auto _ : state)
        benchmark::DoNotOptimize(libwbxml_decode_alone(answer));
}

void BM_SyncAnswer25_DecodeAndRead(benchmark::State& state) {
    const std::string answer = sync_answer();
    for (auto _ : state) {
        boost::shared_ptr<unsigned char> xml;
        unsigned int length = 0;
        eas::wbxml_to_xml(answer, xml, length);
        const std::string text(reinterpret_cast<const char*>(xml.get()), length);
        // The text is already copied, so the decoded buffer is given up before the response is
        // read, in the same order as whole_path in the decode benchmark.
        xml.reset();
        const eas::sync::response response(text);
        if (response.added.size() != 25)
            state.SkipWithError("the answer did not read as 25 messages");
        benchmark::DoNotOptimize(response.sync_key.data());
    }
}

BENCHMARK(BM_SyncRequest_EncodeAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncRequest_BuildAndEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchRequest_EncodeAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchRequest_BuildAndEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncAnswer25_DecodeAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncAnswer25_DecodeAndRead)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
