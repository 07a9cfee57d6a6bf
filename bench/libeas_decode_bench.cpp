// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding one ItemOperations answer that carries a whole message: libwbxml's decode alone
// against the library's own answer decoder alone and the library's whole path (decode, answer
// text, response reading).
//
//   bench_libeas_decode [benchmark flags]     MB/s of the paths for 1 MB and 10 MB, the medians
//                                             and ratio of both decoders on 10 MB, then the peaks
//   bench_libeas_decode --peak MB             peak memory of the whole path above the baseline

#include "eas/codec.hpp"
#include "eas/itemoperations.hpp"
#include "libwbxml_baseline.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A MIME message of about `size` bytes: headers, then CR LF terminated body lines.
std::string make_mime(std::size_t size) {
    std::string mime = "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\n"
                       "Subject: large\r\nContent-Type: text/plain\r\n\r\n";
    const std::string line = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEF\r\n";
    // Adds whole lines of 63 bytes, so the result passes size by at most 62 bytes. A size below
    // the length of the headers yields the headers alone. Callers use mime.size() for their sums,
    // not the size they asked for.
    while (mime.size() < size)
        mime += line;
    return mime;
}

// Escapes message text for use as element content. CR becomes a character reference because an XML
// parser turns a literal CR LF into a single LF. Each 63 byte body line would then arrive as 62
// bytes, and the size check in BM_FetchAnswerWholePath would fail. The text grows by four bytes
// for each CR, so the reservation is only a starting size.
std::string xml_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 64);
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '\r')
            out += "&#13;";
        else
            out += c;
    }
    return out;
}

// The WBXML answer a server sends for a fetch of `mime`.
std::string make_answer(const std::string& mime) {
    // EstimatedDataSize gets the length of the message before escaping, which is also the length
    // that a reader should have after the entities are resolved.
    const std::string xml =
        eas::activesync_doctype() +
        "<ItemOperations xmlns=\"ItemOperations:\" xmlns:airsync=\"AirSync:\" "
        "xmlns:airsyncbase=\"AirSyncBase:\"><Status>1</Status><Response><Fetch><Status>1</Status>"
        "<airsync:CollectionId>5</airsync:CollectionId><airsync:ServerId>5:1</airsync:ServerId>"
        "<Properties><airsyncbase:Body><airsyncbase:Type>4</airsyncbase:Type>"
        "<airsyncbase:EstimatedDataSize>" +
        std::to_string(mime.size()) + "</airsyncbase:EstimatedDataSize><airsyncbase:Data>" +
        xml_escaped(mime) +
        "</airsyncbase:Data></airsyncbase:Body></Properties></Fetch></Response></ItemOperations>";
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    if (eas::xml_to_wbxml(xml, out, length, true) != 0) {
        std::fprintf(stderr, "cannot encode the answer\n");
        std::exit(1);
    }
    return std::string(reinterpret_cast<char*>(out.get()), length);
}

// What an exchange and the worker do with a fetch answer's body.
std::size_t whole_path(const std::string& wbxml) {
    boost::shared_ptr<unsigned char> xml;
    unsigned int length = 0;
    if (eas::wbxml_to_xml(wbxml, xml, length) != 0)
        std::abort();
    std::string text(reinterpret_cast<const char*>(xml.get()), length);
    // The text holds its own copy by now. Dropping the buffer here keeps it from adding to the
    // peak while the response is read, which matters because peak() measures this very function.
    xml.reset();
    const eas::itemoperations::fetch_response response(text);
    return response.data.size();
}

// The argument is a size in MiB: 10 << 20 is 10,485,760 bytes. Throughput counts the bytes of the
// MIME message, not those of the WBXML or the XML. The four decoding benchmarks do the same, so
// their MB/s can be compared directly.
void BM_CodecDecodeAlone(benchmark::State& state) {
    const std::string mime = make_mime(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string answer = make_answer(mime);
    for (auto _ : state)
        benchmark::DoNotOptimize(libwbxml_decode_alone(answer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mime.size()));
}

void BM_FetchAnswerWholePath(benchmark::State& state) {
    const std::string mime = make_mime(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string answer = make_answer(mime);
    // Checked once before the timed loop: a path that lost or changed the length of the message
    // would otherwise give a rate for different work.
    if (whole_path(answer) != mime.size()) {
        state.SkipWithError("the message did not arrive whole");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(whole_path(answer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mime.size()));
}

void BM_AnswerDecoderAlone(benchmark::State& state) {
    const std::string mime = make_mime(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string answer = make_answer(mime);
    // Declared outside the loop, so all iterations decode into the same string.
    // BM_AnswerDecoderToTree instead makes and destroys a tree each time, and that cost is part of
    // its result.
    std::string xml;
    for (auto _ : state) {
        if (eas::decode_answer(answer, xml) != 0)
            std::abort();
        benchmark::DoNotOptimize(xml.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mime.size()));
}

// Straight to the tree that the commands read, as the download worker decodes.
void BM_AnswerDecoderToTree(benchmark::State& state) {
    const std::string mime = make_mime(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string answer = make_answer(mime);
    for (auto _ : state) {
        boost::property_tree::ptree tree;
        if (eas::decode_answer(answer, tree) != 0)
            std::abort();
        benchmark::DoNotOptimize(tree.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mime.size()));
}

BENCHMARK(BM_CodecDecodeAlone)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerDecoderAlone)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerDecoderToTree)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchAnswerWholePath)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Reads this process's highest resident size so far, in kB, from the Linux status file. The label
// is six characters long, and strtol skips the blanks after it and stops at the unit. Without such
// a line the result is -1.
long vm_hwm_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Writing 5 to clear_refs makes Linux set the peak resident size back to the current one. Without
// it, the memory used to build the answer could hide the peak of the decoding.
void reset_hwm() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

int peak(int megabytes) {
    const std::string mime = make_mime(static_cast<std::size_t>(megabytes) << 20);
    const std::string answer = make_answer(mime);
    std::string().swap(const_cast<std::string&>(mime));
    reset_hwm();
    // Read after the reset and before the decoding. The encoded answer is still held at this
    // point, so it counts towards the baseline and not towards the cost of the path.
    const long baseline = vm_hwm_kb();
    const std::size_t size = whole_path(answer);
    const long after = vm_hwm_kb();
    std::printf("peak memory of the whole path for %d MB of MIME: %.1f MB above a baseline of "
                "%.1f MB = %.2fx the message size\n",
                megabytes, (after - baseline) / 1024.0, baseline / 1024.0,
                (after - baseline) * 1024.0 / static_cast<double>(size));
    return 0;
}

// Takes its argument by value because sorting reorders it. The vector must not be empty. With the
// 15 rounds used here the result is element 7, the true middle; an even count would give the upper
// of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both decoders on the same 10 MB fetch answer, alternating, 15 rounds: medians and the ratio.
int compare_decoders() {
    const std::string mime = make_mime(std::size_t(10) << 20);
    const std::string answer = make_answer(mime);
    std::string reference, xml;
    // Compares the decoders by return code and output length, not by content. The first decode
    // also fills xml before any timed round.
    if (eas::decode_answer(answer, xml) != 0 || libwbxml_decode_alone(answer) != xml.size()) {
        std::fprintf(stderr, "the decoders disagree on the 10 MB answer\n");
        return 1;
    }
    std::vector<double> libwbxml_ms, own_ms;
    for (int round = 0; round < 15; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        // The two decoders take turns within each round, so a slow spell of the machine tends to
        // touch both. t1 ends the first span and starts the second, and the results are stored
        // after t2, outside both.
        benchmark::DoNotOptimize(libwbxml_decode_alone(answer));
        auto t1 = std::chrono::steady_clock::now();
        if (eas::decode_answer(answer, xml) != 0)
            return 1;
        auto t2 = std::chrono::steady_clock::now();
        libwbxml_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        own_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double a = median(libwbxml_ms), b = median(own_ms);
    // Megabytes of the encoded answer here, not of the message. With medians a = 50 ms and b = 10
    // ms, 10 MB gives 200 and 1000 MB/s, and a / b prints as 5.0x.
    const double mb = answer.size() / 1048576.0;
    std::printf("decoding a %.1f MB fetch answer, median of 15: libwbxml %.1f ms (%.0f MB/s), "
                "answer decoder %.1f ms (%.0f MB/s): %.1fx libwbxml's throughput\n",
                mb, a, mb / a * 1000, b, mb / b * 1000, a / b);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Handled before the benchmark library sees the arguments, so a child started for a peak runs
    // that one measurement and exits.
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0)
        return peak(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (compare_decoders() != 0)
        return 1;
    // The children write to the same standard output. Text still buffered here would appear after
    // theirs when the output goes to a file or a pipe.
    std::fflush(stdout);
    // Peak memory is measured in a fresh process, away from the benchmarks' own allocations.
    const std::string self = argv[0];
    // One child per size, so the peak of the 1 MB run cannot carry over into the 10 MB run. A
    // child that fails ends the program with 1.
    for (const char* size : {"1", "10"})
        if (std::system((self + " --peak " + size).c_str()) != 0)
            return 1;
    return 0;
}
