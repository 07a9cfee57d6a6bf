// SPDX-License-Identifier: GPL-3.0-or-later
// Peak memory (VmHWM) and time of the client against hostile answers from the local server, each
// exchange in a fresh client process, next to a normal folder list exchange as the baseline.
//
//   bench_libeas_hostile            every case with the default answer limit and with 64 MiB
//   bench_libeas_hostile --client URL CASE LIMIT    (internal) one exchange, prints its outcome

#include "eas/eas.hpp"
#include "localserver/hostile_answers.hpp"
#include "localserver/server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Measures how much memory and time the client needs for oversized or malformed answers. The
// program plays two roles: started plainly, it runs the server and walks through the cases once
// per answer limit; started with --client, it performs one folder exchange and exits. For each
// case main sets the fault, run_client starts the program again as a child, and the child's output
// comes back through a pipe. Each case gets a fresh process because a peak never falls within one.
struct scripted {
    const char* name;
    localserver::fault fault;
};

// The plain listing must stay first, since main takes the first peak as the baseline. Its http(0)
// is only a marker that main does not inject. The gzip case unpacks to 1 MiB more than the default
// limit of 1 GiB. The string table case would come to about 15.6 GiB if every reference were
// written out. The casts to size_t keep the large sizes out of int arithmetic.
std::vector<scripted> cases() {
    namespace hostile = localserver::hostile;
    return {
        {"normal folder list (baseline)", localserver::fault::http(0)},
        {"2 GiB of zeros, length announced", localserver::fault::zeros(std::size_t(2) << 30)},
        {"endless chunked body", localserver::fault::endless_body()},
        {"gzip that unpacks to 1 GiB + 1 MiB",
         localserver::fault::gzip_bomb((std::size_t(1) << 30) + (1 << 20))},
        {"16 MiB string table referenced 1,000 times",
         localserver::fault::raw_body(hostile::string_table_references(16 << 20, 1000))},
        {"40,000 nested elements", localserver::fault::raw_body(hostile::nested_elements(40000))},
        {"entity code 0x80000000", localserver::fault::raw_body(hostile::entity(0x80000000u))},
        {"32,000 folders of one name",
         localserver::fault::raw_body(hostile::folders_with_one_name(32000, "Same"))},
    };
}

int client(const std::string& url, std::size_t limit) {
    eas::initialize();
    int status = 0;
    {
        // The inner block destroys the connection before eas::cleanup() runs. A limit of 0 leaves
        // the connection's default in place.
        eas::connection c(url, localserver::sample_user, localserver::sample_password, "bench");
        if (limit)
            c.set_max_answer_size(limit);
        boost::shared_ptr<eas::foldersync::response> folders;
        try {
            c.send(eas::foldersync::request("0"), folders);
            std::printf("%zu folders", folders->added.size());
        } catch (const std::exception& e) {
            std::printf("error: %s", e.what());
            status = 2;
        }
    }
    eas::cleanup();
    // The child's own peak: its parent's memory from before exec does not count.
    std::FILE* proc = std::fopen("/proc/self/status", "r");
    char line[256];
    while (proc && std::fgets(line, sizeof line, proc))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            std::printf("\n%ld", std::strtol(line + 6, nullptr, 10));
    if (proc)
        std::fclose(proc);
    return status;
}

struct outcome {
    std::string text;
    long peak_kb = 0;
    double seconds = 0;
};

outcome run_client(const char* self, const std::string& url, std::size_t limit) {
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string limit_text = std::to_string(limit);
        execl(self, self, "--client", url.c_str(), limit_text.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit skips the exit handlers and stream buffers that were
        // copied from the parent.
        _exit(127);
    }
    // The parent has to close its write end, or the read loop below would never see the end of the
    // output.
    close(out[1]);
    outcome o;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        o.text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // Waits only after the pipe is drained: a child blocked on a full pipe would never exit.
    waitpid(child, &status, 0);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // For "10 folders", a newline and "5120" this leaves the text "10 folders" and a peak of 5120
    // kB. A child that dies before printing a peak has no such line, so peak_kb stays 0.
    const std::size_t last = o.text.rfind('\n');
    if (last != std::string::npos) {
        o.peak_kb = std::strtol(o.text.c_str() + last + 1, nullptr, 10);
        o.text.resize(last);
    }
    if (!WIFEXITED(status))
        o.text = "CRASHED: " + o.text;
    return o;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0)
        return client(argv[2], std::strtoull(argv[3], nullptr, 10));

    localserver::options options;
    options.record_requests = false;
    localserver::server server(options);
    server.start();
    const std::vector<scripted> all = cases();
    for (std::size_t limit : {std::size_t(0), std::size_t(64) << 20}) {
        std::printf("answer limit %s\n", limit ? "64 MiB" : "default (1 GiB)");
        long baseline_kb = 0;
        for (const scripted& s : all) {
            if (s.fault.what != localserver::fault::kind::http_status)
                server.inject("FolderSync", s.fault);
            const outcome o = run_client(argv[0], server.base_url(), limit);
            server.clear_faults();
            // Set anew for each limit, so differences refer to the normal exchange under the same
            // limit.
            if (!baseline_kb)
                baseline_kb = o.peak_kb;
            std::printf("  %-44s peak %7.1f MiB (%+7.1f MiB over the baseline) %6.2f s  %s\n",
                        s.name, o.peak_kb / 1024.0, (o.peak_kb - baseline_kb) / 1024.0, o.seconds,
                        o.text.c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
