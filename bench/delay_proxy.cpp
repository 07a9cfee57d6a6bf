// SPDX-License-Identifier: GPL-3.0-or-later
// quillmere-delay-proxy: a TCP proxy on 127.0.0.1 that holds every byte for half a round trip in
// each direction, as a distant link would, for the benchmarks that compare clients over the same
// link (bench/link_speed_vs_imap.sh).
//
//   quillmere-delay-proxy --target PORT --rtt-ms MS [--port N] [--window BYTES] [--handshake]
//                         [--log FILE]
//
// Listens on 127.0.0.1 (a free port unless --port), prints "port N" once it listens, and for
// each connection it accepts opens one to 127.0.0.1:PORT. Each direction has a thread of its own
// that reads whatever arrives at once, stamps it with the time it is due (arrival + RTT / 2),
// keeps it in order in a queue and writes it out when it is due; reading goes on while the other
// side is slow to take bytes, so a byte is never held longer than its due time plus what the
// receiver itself takes. The end of a stream is passed on with the same delay. Nothing caps the
// rate: the queue of a direction holds up to --window bytes (default 256 MiB) before the proxy
// stops reading that direction. With --rtt-ms 0 every byte is written as soon as it is read.
// --handshake also holds a new connection's first bytes for one round trip, as a TCP handshake
// over the link would (off by default: only the bytes are delayed). --log appends one line per
// connection: "open ID" when it is accepted, "close ID UP DOWN" with the bytes passed each way
// once both directions have ended. Runs until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int targetPort = 0;
    int port = 0;
    Clock::duration oneWay{};
    bool handshake = false;
    std::size_t window = std::size_t(256) << 20;
    std::FILE* log = nullptr;
};

std::mutex logMutex;

void logLine(const Settings& settings, const std::string& line) {
    if (!settings.log)
        return;
    std::lock_guard<std::mutex> lock(logMutex);
    std::fputs(line.c_str(), settings.log);
    std::fputc('\n', settings.log);
    std::fflush(settings.log);
}

// One accepted connection and the one it opened to the target. Closed when both directions'
// threads have let go of it.
struct Link {
    const Settings& settings;
    unsigned long id;
    int client;
    int server;
    Clock::time_point accepted;
    std::atomic<unsigned long long> up{0};
    std::atomic<unsigned long long> down{0};

    Link(const Settings& s, unsigned long i, int c, int t)
        : settings(s), id(i), client(c), server(t), accepted(Clock::now()) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        ::close(client);
        ::close(server);
        logLine(settings, "close " + std::to_string(id) + " " + std::to_string(up.load()) + " " +
                              std::to_string(down.load()));
    }
    // Ends both directions at once: each thread's next read or write fails or sees the end.
    void abort() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
};

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes; // empty: the end of the stream
    std::size_t sent = 0;
};

// Moves bytes from `from` to `to`, each written no sooner than its arrival plus the one-way delay
// (and, with the handshake, no sooner than `notBefore`). Both sockets are non-blocking. Every
// wake-up, whatever woke it, both takes in what has arrived and writes all that is due: on a busy
// machine a wake-up can come late, and doing both each time keeps that lateness from adding up
// over the many pieces of a long transfer.
void pump(std::shared_ptr<Link> link, int from, int to, Clock::time_point notBefore,
          std::atomic<unsigned long long>& passed) {
    const Settings& settings = link->settings;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    bool readEnded = false;
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        // Take in what has arrived (up to a buffer's worth, so that a fast sender cannot keep
        // the writing below waiting), stamped with its due time.
        if (!readEnded && queued < settings.window) {
            const std::size_t room = std::min(buffer.size(), settings.window - queued);
            const ssize_t n = ::recv(from, buffer.data(), room, MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                link->abort();
                return;
            }
            if (n >= 0) {
                Chunk chunk;
                chunk.due = std::max(Clock::now() + settings.oneWay, notBefore);
                if (n == 0)
                    readEnded = true;
                else
                    chunk.bytes.assign(buffer.data(), buffer.data() + n);
                queued += std::size_t(n);
                queue.push_back(std::move(chunk));
            }
        }

        // Write out everything that is due, as far as the receiver takes it.
        bool blocked = false;
        const Clock::time_point now = Clock::now();
        while (!queue.empty() && queue.front().due <= now) {
            Chunk& chunk = queue.front();
            if (chunk.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            const ssize_t n = ::send(to, chunk.bytes.data() + chunk.sent,
                                     chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                chunk.sent += std::size_t(n);
                queued -= std::size_t(n);
                passed += std::size_t(n);
                if (chunk.sent == chunk.bytes.size())
                    queue.pop_front();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked = true;
                break;
            }
            if (n < 0 && errno == EINTR)
                continue;
            link->abort();
            return;
        }

        // Sleep until more arrives, the receiver takes more, or the next piece is due.
        pollfd fds[2];
        nfds_t count = 0;
        if (!readEnded && queued < settings.window)
            fds[count++] = {from, POLLIN, 0};
        if (blocked)
            fds[count++] = {to, POLLOUT, 0};
        timespec wait{};
        timespec* timeout = nullptr;
        if (!blocked && !queue.empty()) {
            const auto left = queue.front().due - Clock::now();
            if (left > Clock::duration::zero()) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                wait.tv_sec = time_t(ns / 1000000000);
                wait.tv_nsec = long(ns % 1000000000);
            }
            timeout = &wait;
        }
        if (count == 0 && !timeout)
            return; // cannot happen: the end of the stream stays queued until it is passed on
        if (::ppoll(fds, count, timeout, nullptr) < 0 && errno != EINTR) {
            link->abort();
            return;
        }
    }
}

int connectTarget(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int usage() {
    std::fputs("usage: quillmere-delay-proxy --target PORT --rtt-ms MS [--port N]\n"
               "         [--window BYTES] [--handshake] [--log FILE]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    double rttMs = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--target" && hasValue)
            settings.targetPort = std::atoi(argv[++i]);
        else if (arg == "--port" && hasValue)
            settings.port = std::atoi(argv[++i]);
        else if (arg == "--rtt-ms" && hasValue)
            rttMs = std::strtod(argv[++i], nullptr);
        else if (arg == "--window" && hasValue)
            settings.window = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--handshake")
            settings.handshake = true;
        else if (arg == "--log" && hasValue) {
            settings.log = std::fopen(argv[++i], "a");
            if (!settings.log) {
                std::perror(argv[i]);
                return 2;
            }
        } else
            return usage();
    }
    if (settings.targetPort <= 0 || settings.targetPort > 65535 || rttMs < 0 ||
        settings.window == 0)
        return usage();
    settings.oneWay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(rttMs / 2));
    const Clock::duration roundTrip = settings.oneWay * 2;

    // Wake-ups as close to the due time as the kernel can make them.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(settings.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 512) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("quillmere-delay-proxy: listen");
        return 1;
    }
    std::printf("port %d\n", int(ntohs(address.sin_port)));
    std::fflush(stdout);

    std::thread([&settings, listener, roundTrip] {
        unsigned long next = 0;
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                    continue;
                std::perror("quillmere-delay-proxy: accept");
                std::exit(1);
            }
            const int server = connectTarget(settings.targetPort);
            if (server < 0) {
                ::close(client);
                continue;
            }
            noDelay(client);
            noDelay(server);
            auto link = std::make_shared<Link>(settings, ++next, client, server);
            logLine(settings, "open " + std::to_string(link->id));
            // As over the link: the client's first bytes leave after the handshake's round trip
            // and reach the server half a round trip later; the server's first bytes can leave
            // no sooner than they arrive, one round trip after those.
            const Clock::time_point start = link->accepted;
            const Clock::time_point upFrom = settings.handshake ? start + roundTrip : start;
            const Clock::time_point downFrom =
                settings.handshake ? start + roundTrip + settings.oneWay : start;
            std::thread(pump, link, client, server, upFrom + settings.oneWay, std::ref(link->up))
                .detach();
            std::thread(pump, link, server, client, downFrom + settings.oneWay,
                        std::ref(link->down))
                .detach();
        }
    }).detach();

    int received = 0;
    sigwait(&stops, &received);
    if (settings.log)
        std::fflush(settings.log);
    std::_Exit(0); // the connections' threads are not waited for
}
