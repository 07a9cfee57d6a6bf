// SPDX-License-Identifier: GPL-3.0-or-later
// The request gate as the connections use it: the server's pauses (HTTP 503 and 429, Retry-After,
// X-MS-ASThrottle, Status 110 and 111), the wait limit, cancelling a wait, the requests in flight
// at once, and the resend of a Sync the server answered with Status 13 or 16. A scripted HTTP
// server on loopback answers as each test says and records when each request came and went.
#include "eas/codec.hpp"
#include "eas/connection.hpp"
#include "eas/errors.hpp"
#include "eas/foldersync.hpp"
#include "eas/header_values.hpp"
#include "eas/request_gate.hpp"
#include "eas/request_log.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/eas_environment.h"
#include "testing/wbxml_bytes.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One request as the scripted server saw it.
struct seen_request {
    int index = 0; ///< order of arrival over all connections, from 0
    std::string method;
    std::string command; ///< the Cmd query value, empty for OPTIONS
    std::string device;  ///< the DeviceId query value
    std::string body;
    clock_type::time_point received;
    clock_type::time_point answered;
};

// What the scripted server sends back.
struct scripted_answer {
    int status = 200;
    std::vector<std::string> headers; ///< whole header lines without CRLF
    std::string body;
    milliseconds hold{0}; ///< time the request is held (and counted in flight) before the answer
};

// The tests write only the root element; the ActiveSync doctype goes in front here so that the
// encoder gets a whole document. The resulting bytes are held in a string because answer bodies
// are strings, and zero bytes in them survive the iterator copy.
std::string wbxml_of(const std::string& xml) {
    const testsupport::bytes b = testsupport::encode(eas::activesync_doctype() + xml);
    return std::string(b.begin(), b.end());
}

// Only Status 1 carries a SyncKey and an empty Changes element. With another value, such as 111,
// the body is the bare Status. The HTTP status stays 200 in both cases, so the client can learn of
// the refusal only from the body.
scripted_answer folder_sync_answer(int status = 1) {
    scripted_answer a;
    a.body = wbxml_of("<FolderSync xmlns=\"FolderHierarchy:\"><Status>" + std::to_string(status) +
                      "</Status>" +
                      (status == 1 ? "<SyncKey>1</SyncKey><Changes><Count>0</Count>"
                                     "</Changes>"
                                   : "") +
                      "</FolderSync>");
    return a;
}

// The Status stands directly under Sync, with no Collections around it, so it speaks for the whole
// request. In sync_answer the Status belongs to one collection instead.
scripted_answer sync_status_answer(int status) {
    scripted_answer a;
    a.body =
        wbxml_of("<Sync xmlns=\"AirSync:\"><Status>" + std::to_string(status) + "</Status></Sync>");
    return a;
}

// The key moves from the 1 that sync_request sends to 2. A test that finds SyncKey 2 in the result
// therefore knows it holds this answer and not an earlier refusal.
scripted_answer sync_answer() {
    scripted_answer a;
    a.body = wbxml_of("<Sync xmlns=\"AirSync:\"><Collections><Collection><SyncKey>2</SyncKey>"
                      "<CollectionId>5</CollectionId><Status>1</Status></Collection>"
                      "</Collections></Sync>");
    return a;
}

// Has no body, so serve sends Content-Length 0 and no Content-Type. Whatever makes the client wait
// has to come from the status and the headers.
scripted_answer busy(const std::vector<std::string>& headers, int status = 503) {
    scripted_answer a;
    a.status = status;
    a.headers = headers;
    return a;
}

scripted_answer options_answer() {
    scripted_answer a;
    a.headers = {"MS-ASProtocolVersions: 14.0,14.1", "MS-ASProtocolCommands: Sync,FolderSync"};
    return a;
}

const std::string sync_request =
    eas::activesync_doctype() +
    "<Sync xmlns=\"AirSync:\"><Collections><Collection><SyncKey>1</SyncKey>"
    "<CollectionId>5</CollectionId><WindowSize>25</WindowSize></Collection></Collections></Sync>";

// An HTTP/1.1 server on 127.0.0.1 (keep-alive, one thread per connection) whose answers come
// from a function of the request; it counts the requests it holds at once.
class scripted_server {
public:
    using script = std::function<scripted_answer(const seen_request&)>;

    // Port 0 lets the kernel pick a free port, and getsockname reads back which one it was. The
    // socket already listens before the thread starts, so a client that connects right after
    // construction waits in the backlog instead of being refused.
    explicit scripted_server(script answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 32) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("scripted_server: cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters. Once the acceptor is joined, nothing can be added to clients_. The
    // threads are then swapped out and joined without the lock, because a serve thread may still
    // need mutex_ to finish its request and would otherwise block the join for ever.
    ~scripted_server() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> clients;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            clients.swap(clients_);
        }
        for (std::thread& t : clients)
            t.join();
        ::close(fd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy made under the lock, so a test may poll it while connection threads are still
    // adding requests. An entry's answered time is set only shortly before its answer is sent.
    std::vector<seen_request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int most_in_flight() const { return most_in_flight_; }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 10 ms timeout is what lets the loop notice stop_; a blocking accept would keep
            // the destructor waiting in join.
            if (::poll(&p, 1, 10) <= 0)
                continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            // The destructor takes clients_ under the same lock. The new thread owns the client
            // socket and closes it when serve returns, whichever way that happens.
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    // Reads into `buffer` until it holds `wanted` bytes; false when the peer went or we stop.
    bool fill(int client, std::string& buffer, std::size_t wanted) {
        char chunk[8192];
        // The count is the total size of the buffer, not the number of bytes to add, so a buffer
        // that already holds enough returns true without touching the socket. A stop is seen
        // within about 10 ms even on an idle keep-alive connection, and a recv of 0 means the peer
        // has closed.
        while (buffer.size() < wanted) {
            pollfd p{client, POLLIN, 0};
            const int ready = ::poll(&p, 1, 10);
            if (stop_)
                return false;
            if (ready <= 0)
                continue;
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    // For "/x?Cmd=Sync&DeviceId=a" and "Cmd" the value starts after the equals sign and runs to
    // the ampersand, giving "Sync". For the last parameter find returns npos; npos minus start is
    // still a huge count, so substr takes the rest, "a". A name that does not occur gives an empty
    // string.
    static std::string query_value(const std::string& target, const std::string& name) {
        const std::size_t at = target.find(name + "=");
        if (at == std::string::npos)
            return std::string();
        const std::size_t start = at + name.size() + 1;
        return target.substr(start, target.find('&', start) - start);
    }

    // Handles one request after another on a kept-alive connection, until the peer closes, the
    // server stops or a send fails. The buffer lives outside the loop because a read may bring in
    // bytes beyond the current request; they are the start of the next one.
    void serve(int client) {
        std::string buffer;
        for (;;) {
            std::size_t end = buffer.find("\r\n\r\n");
            while (end == std::string::npos) {
                // Asking for one byte more than is there means "wait for anything new"; the search
                // for the blank line is then repeated.
                if (!fill(client, buffer, buffer.size() + 1))
                    return;
                end = buffer.find("\r\n\r\n");
            }
            const std::string head = buffer.substr(0, end);
            std::size_t length = 0;
            // Header names are case-insensitive, so the search runs on a lowered copy. Lowering
            // keeps the length, so a position found in the copy is valid in head too.
            std::string lower = head;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t cl = lower.find("\r\ncontent-length:");
            // The 17 skips the line break (2) and "content-length:" (15). stoul passes over the
            // space after the colon and stops at the next CR. Without the header the length stays
            // 0 and the request has no body.
            if (cl != std::string::npos)
                length = std::stoul(head.substr(cl + 17));
            if (!fill(client, buffer, end + 4 + length))
                return;

            seen_request r;
            // Taken once the whole body is in, so it marks the end of the request's arrival.
            r.received = clock_type::now();
            // The target lies between the first two spaces. In "GET /x HTTP/1.1" they are at 3 and
            // 6, so the text starts at 4 and is 6 - 3 - 1 = 2 characters long.
            const std::string target = head.substr(
                head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
            r.method = head.substr(0, head.find(' '));
            r.command = query_value(target, "Cmd");
            r.device = query_value(target, "DeviceId");
            r.body = buffer.substr(end + 4, length);
            buffer.erase(0, end + 4 + length);

            const int now_in_flight = ++in_flight_;
            // Raises the maximum without a lock. A failed exchange reloads seen with the current
            // maximum, so the loop ends either when this count is stored or when another thread
            // has stored one at least as high.
            for (int seen = most_in_flight_;
                 now_in_flight > seen &&
                 !most_in_flight_.compare_exchange_weak(seen, now_in_flight);) {
            }
            scripted_answer a;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Index and push_back share one lock, so the index is also the position in
                // requests_. The answered time is stored through it later; a reference would not
                // do, since the vector may move its elements meanwhile.
                r.index = static_cast<int>(requests_.size());
                requests_.push_back(r);
            }
            {
                // Scripts run one at a time, so they need no locking of their own. This is a
                // separate mutex so that a running script does not keep requests() or other
                // arrivals waiting.
                std::lock_guard<std::mutex> lock(script_mutex_);
                a = answer_(r);
            }
            // Sleeps with no lock held; otherwise requests on other connections could not overlap
            // and the in-flight count would say nothing about the gate.
            std::this_thread::sleep_for(a.hold);
            std::string text = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\n";
            for (const std::string& h : a.headers)
                text += h + "\r\n";
            // Sent even for an empty body: on a connection that stays open, the length tells the
            // client where the answer ends.
            text += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
            if (!a.body.empty())
                text += "Content-Type: application/vnd.ms-sync.wbxml\r\n";
            text += "\r\n" + a.body;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Stamped before the bytes leave, so the client can begin its pause only after
                // this moment. The gap from here to the next arrival is thus never shorter than
                // the pause the client really made, and the tests can demand the full pause.
                requests_[static_cast<std::size_t>(r.index)].answered = clock_type::now();
            }
            // Out of flight before the answer leaves: the client's next request can only come
            // after it.
            --in_flight_;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE
            // would end the whole test program. A failed or short send gives up the connection.
            if (::send(client, text.data(), text.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(text.size()))
                return;
        }
    }

    script answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    // Guards clients_ and requests_. It is mutable because requests() is const and still has to
    // lock.
    mutable std::mutex mutex_;
    std::mutex script_mutex_;
    std::vector<std::thread> clients_;
    std::vector<seen_request> requests_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> most_in_flight_{0};
};

// The answers in order, then `rest` for every later request.
scripted_server::script in_order(std::vector<scripted_answer> first, scripted_answer rest) {
    // std::function copies its callable, so the list is shared rather than copied along. The index
    // counts over all connections, so a client that reconnects goes on in the list: with one first
    // answer, request 0 gets it and requests 1, 2 and later get rest.
    auto answers = std::make_shared<std::vector<scripted_answer>>(std::move(first));
    return [answers, rest](const seen_request& r) {
        return static_cast<std::size_t>(r.index) < answers->size()
                   ? (*answers)[static_cast<std::size_t>(r.index)]
                   : rest;
    };
}

// Only the URL is taken from the server. The tests declare the server first, so the connection is
// destroyed before it.
std::unique_ptr<eas::connection> connect(const scripted_server& s,
                                         const std::string& device = "device-1") {
    return std::make_unique<eas::connection>(s.url(), "user@example.org", "secret", device);
}

// Asks with key "0" and returns the answer as XML text. What execute throws goes through to the
// test.
std::string folder_sync(eas::connection& c) {
    std::string answer;
    c.execute("FolderSync", eas::foldersync::request("0").xml(), answer);
    return answer;
}

// The cast drops the fraction: a gap of 999.9 ms counts as 999 and fails a check for 1000.
// Rounding can therefore never make a pause that was too short pass.
milliseconds between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from);
}

// The text has whole seconds only, so a date made for three seconds ahead may lie less than three
// seconds ahead when it is read. Tests that use it have to accept a range.
std::string http_date(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Records what the request log is told, for the duration of a test.
class log_recorder {
public:
    // The observer is global and keeps a pointer to this object, so only one recorder can be
    // active at a time. The lock lets records() be called while another thread reports a request.
    log_recorder() {
        eas::set_request_observer([this](const eas::request_record& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(r);
        });
    }
    // Puts in an empty observer, not the one that was set before. This runs before the members are
    // destroyed, so a later request does not reach a dead recorder.
    ~log_recorder() { eas::set_request_observer(eas::request_observer()); }
    std::vector<eas::request_record> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<eas::request_record> records_;
};

TEST(RetryAfter, ValuesGiveThePauseOrNone) {
    // 1994-11-06 08:49:30 UTC.
    const auto now = std::chrono::system_clock::from_time_t(784111770);
    // Minus one is how retry_after_pause says that the value gives no pause. Zero, a date not in
    // the future and unreadable text all end here, so the gate falls back to its own backoff.
    const milliseconds none{-1};
    // The longest pause that is handed on. 86401 seconds is cut to 86400, and a number too long
    // for any integer type must give the same day instead of wrapping round or being refused.
    const milliseconds day = std::chrono::hours(24);
    const struct {
        const char* value;
        milliseconds pause;
    } rows[] = {
        {"2", std::chrono::seconds(2)},
        {" 120\t", std::chrono::seconds(120)},
        {"007", std::chrono::seconds(7)},
        {"86400", day},
        {"86401", day},
        {"99999999999999999999999999999999", day},
        {"0", none},
        {"000", none},
        {"-1", none},
        {"+5", none},
        {"1.5", none},
        {"5s", none},
        {"", none},
        {"   ", none},
        {"soon", none},
        // The three forms of an HTTP-date, seven seconds ahead.
        {"Sun, 06 Nov 1994 08:49:37 GMT", std::chrono::seconds(7)},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::chrono::seconds(7)},
        {"Sun Nov  6 08:49:37 1994", std::chrono::seconds(7)},
        {"Mon, 07 Nov 1994 08:49:30 GMT", day},
        {"Sun, 06 Nov 1994 08:49:30 GMT", none},
        {"Sun, 06 Nov 1994 08:49:29 GMT", none},
        {"Sat, 06 Nov 1993 09:00:00 GMT", none},
        // A two-digit year is at most 50 years ahead, else it is the past century's.
        {"Sunday, 06-Nov-93 08:49:37 GMT", none},
        {"Sunday, 06-Nov-44 08:49:37 GMT", day},
        {"Sunday, 06-Nov-45 08:49:37 GMT", none},
        {"Sunday, 06-Nov-30 08:49:37 GMT", day},
        {"Sun, 06 Nov 1994 08:49:37 UTC", none},
        {"Sun, 31 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 24:49:37 GMT", none},
        {"Sun, 6 Nov 1994 08:49:37 GMT", none},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", none},
        {"Sun Nov 6 08:49:37 1994", none},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.pause.count(), eas::retry_after_pause(r.value, now).count()) << r.value;

    // A leap day, and the RFC 850 year resolved against today's century.
    const auto leap = std::chrono::system_clock::from_time_t(1772323140); // 2026-02-28 23:59:00
    EXPECT_EQ(60000, eas::retry_after_pause("Sun, 01 Mar 2026 00:00:00 GMT", leap).count());
    // 2026 has no 29 February. The date must be refused, not rolled over to 1 March, which would
    // give the 60000 ms of the row before.
    EXPECT_EQ(-1, eas::retry_after_pause("Sun, 29 Feb 2026 00:00:00 GMT", leap).count());
    // The two digits 26 must become 2026; read as 1926, the date would be past and give no pause.
    EXPECT_EQ(60000, eas::retry_after_pause("Sunday, 01-Mar-26 00:00:00 GMT", leap).count());
}

TEST(Backoff, DoublesUpToTheCapAndStartsAgainAfterAnAnswer) {
    eas::request_gate gate;
    // With a start of 100 ms and a cap of 300 ms the steps are 100, 200, then 400 cut to 300. A
    // backoff may be lengthened by up to a quarter, hence 125 and 250 as upper bounds, but never
    // beyond the cap, so the third step is exactly 300.
    gate.set_backoff(milliseconds(100), milliseconds(300));
    const struct {
        milliseconds retry_after;
        bool answered_before;
        milliseconds least, most;
    } steps[] = {
        {milliseconds(-1), false, milliseconds(100), milliseconds(125)},
        {milliseconds(-1), false, milliseconds(200), milliseconds(250)},
        {milliseconds(-1), false, milliseconds(300), milliseconds(300)},
        // A Retry-After is taken as it is, up to the cap, and leaves the backoff where it was.
        {milliseconds(50), false, milliseconds(50), milliseconds(50)},
        {milliseconds(900000), false, milliseconds(300), milliseconds(300)},
        {milliseconds(-1), false, milliseconds(300), milliseconds(300)},
        {milliseconds(-1), true, milliseconds(100), milliseconds(125)},
    };
    for (const auto& step : steps) {
        if (step.answered_before)
            gate.answered();
        const milliseconds chosen = gate.pause(step.retry_after);
        EXPECT_GE(chosen, step.least);
        EXPECT_LE(chosen, step.most);
        EXPECT_EQ(chosen, gate.last_pause());
    }
    // Every step counts, whether it came from a Retry-After or from the backoff, and answered()
    // resets the backoff but not this count.
    EXPECT_EQ(7, gate.pauses());

    // Gates made later start from the default backoff.
    eas::request_gate::set_default_backoff(milliseconds(40), milliseconds(60));
    eas::request_gate later;
    // The 40 ms start plus at most a quarter is 50 ms. The Retry-After of 5000 ms that follows is
    // cut to the new cap of 60 ms.
    EXPECT_LE(later.pause(milliseconds(-1)), milliseconds(50));
    EXPECT_EQ(milliseconds(60), later.pause(milliseconds(5000)));
    // The default belongs to the class and outlives this test. Left at 40 and 60 ms, it would
    // shorten the backoff of every gate that later tests create.
    eas::request_gate::set_default_backoff(std::chrono::seconds(2), std::chrono::minutes(5));
    eas::request_gate usual;
    EXPECT_GE(usual.pause(milliseconds(-1)), std::chrono::seconds(2));
}

// First answers that ask for a pause; the same request must come again, no sooner than the
// pause the gate chose, which follows the Retry-After or else the backoff.
TEST(Throttling, TheRequestIsSentAgainAfterThePause) {
    // Short enough for a quick test, yet well below the one second of the Retry-After rows, so the
    // pause shows which rule chose it. The upper bound first * 5 / 4 is 187 ms in whole
    // milliseconds.
    const milliseconds first{150};
    const struct {
        const char* name;
        scripted_answer answer;
        milliseconds cap;
        milliseconds least; // the pause chosen lies in [least, most]
        milliseconds most;
    } rows[] = {
        {"503 Retry-After seconds", busy({"Retry-After: 1"}), milliseconds(5000),
         milliseconds(1000), milliseconds(1000)},
        // Made when the row runs: an HTTP-date three seconds ahead.
        {"503 Retry-After date", busy({"Retry-After: (in 3 s)"}), milliseconds(5000),
         milliseconds(1000), milliseconds(3000)},
        {"503 Retry-After 0", busy({"Retry-After: 0"}), milliseconds(5000), first, first * 5 / 4},
        {"503 Retry-After -1", busy({"Retry-After: -1"}), milliseconds(5000), first, first * 5 / 4},
        {"503 Retry-After garbage", busy({"Retry-After: whenever"}), milliseconds(5000), first,
         first * 5 / 4},
        {"503 Retry-After past date", busy({"Retry-After: Sun, 06 Nov 1994 08:49:37 GMT"}),
         milliseconds(5000), first, first * 5 / 4},
        {"503 Retry-After huge", busy({"Retry-After: 4000000000"}), milliseconds(400),
         milliseconds(400), milliseconds(400)},
        {"503 without Retry-After", busy({}), milliseconds(5000), first, first * 5 / 4},
        {"429 Retry-After seconds", busy({"Retry-After: 1"}, 429), milliseconds(5000),
         milliseconds(1000), milliseconds(1000)},
        {"503 X-MS-ASThrottle", busy({"X-MS-ASThrottle: CommandFrequency", "Retry-After: 1"}),
         milliseconds(5000), milliseconds(1000), milliseconds(1000)},
        {"200 with X-MS-ASThrottle",
         [] {
             // The body is a good answer with Status 1, yet the header alone has to make the
             // client wait and ask again.
             scripted_answer a = folder_sync_answer();
             a.headers = {"X-MS-ASThrottle: RecentCommands"};
             return a;
         }(),
         milliseconds(5000), first, first * 5 / 4},
        {"Status 111", folder_sync_answer(111), milliseconds(5000), first, first * 5 / 4},
        {"Status 110", folder_sync_answer(110), milliseconds(5000), first, first * 5 / 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The row is const, so the date is filled into a copy. It is worked out here and not in
        // the table because earlier rows wait a second or more, and a date fixed at the start
        // would be partly used up.
        scripted_answer first_answer = row.answer;
        for (std::string& h : first_answer.headers)
            if (h == "Retry-After: (in 3 s)")
                h = "Retry-After: " +
                    http_date(std::chrono::system_clock::now() + std::chrono::seconds(3));
        scripted_server s(in_order({first_answer}, folder_sync_answer()));
        auto c = connect(s);
        c->gate()->set_backoff(first, row.cap);
        log_recorder log;
        const std::string answer = folder_sync(*c);
        EXPECT_NE(std::string::npos, answer.find("<Status>1</Status>"));

        const std::vector<seen_request> seen = s.requests();
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(seen[0].body, seen[1].body);
        EXPECT_FALSE(seen[1].body.empty());
        // Counts this row alone, since each row has its own server and connection. The chosen
        // pause is then held against the row's range and against the gap the server measured.
        EXPECT_EQ(1, c->gate()->pauses());
        const milliseconds pause = c->gate()->last_pause();
        EXPECT_GE(pause, row.least);
        EXPECT_LE(pause, row.most);
        EXPECT_GE(between(seen[0].answered, seen[1].received), pause);
        EXPECT_EQ(milliseconds(0), c->gate()->wait_left());

        // The log gets one record for each HTTP request, not for each execute. The pause is
        // written on the answer that caused it, so the repeated request reports 0.
        const std::vector<eas::request_record> records = log.records();
        ASSERT_EQ(2u, records.size());
        EXPECT_EQ("FolderSync", records[0].command);
        EXPECT_EQ(row.answer.status, records[0].http_status);
        EXPECT_NEAR(std::chrono::duration<double>(pause).count(), records[0].pause_seconds, 0.002);
        EXPECT_EQ(0, records[1].pause_seconds);
    }
}

// OPTIONS carries no command, and check_protocol_version is a different entry point from execute,
// yet it must honour the gate as well. The list shows that the versions come from the second
// answer.
TEST(Throttling, OptionsIsWaitedForToo) {
    scripted_server s(in_order({busy({"Retry-After: 1"})}, options_answer()));
    auto c = connect(s);
    const std::vector<std::string> versions = c->check_protocol_version();
    EXPECT_EQ((std::vector<std::string>{"14.0", "14.1"}), versions);
    const std::vector<seen_request> seen = s.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("OPTIONS", seen[1].method);
    EXPECT_GE(between(seen[0].answered, seen[1].received), milliseconds(1000));
}

// One request and three repeats make four. After that the caller gets the answer with Status 110
// as an ordinary result, without an exception.
TEST(Throttling, Status110IsBelievedAfterThreePauses) {
    scripted_server s([](const seen_request&) { return folder_sync_answer(110); });
    auto c = connect(s);
    c->gate()->set_backoff(milliseconds(20), milliseconds(100));
    const std::string answer = folder_sync(*c);
    EXPECT_NE(std::string::npos, answer.find("<Status>110</Status>"));
    EXPECT_EQ(4u, s.requests().size());
    EXPECT_EQ(3, c->gate()->pauses());
    // The backoff doubles from one pause to the next.
    const std::vector<seen_request> seen = s.requests();
    // The pauses start at 20, 40 and 80 ms, so the third one, between the third and fourth
    // request, lasts at least 80 ms.
    EXPECT_GE(between(seen[2].answered, seen[3].received), milliseconds(80));
}

// Status 111 does not end by a count of repeats as 110 does: the wait limit ends it, and the
// caller gets a server_busy error instead of the answer.
TEST(Throttling, Status111IsWaitedForUntilTheLimit) {
    scripted_server s([](const seen_request&) {
        scripted_answer a = folder_sync_answer(111);
        a.headers = {"Retry-After: 1"};
        return a;
    });
    auto c = connect(s);
    c->gate()->set_wait_limit(std::chrono::seconds(2));
    try {
        folder_sync(*c);
        FAIL() << "no error";
    } catch (const eas::connection_error& e) {
        EXPECT_EQ(eas::failure::server_busy, e.kind());
        EXPECT_STREQ("The server is busy and asked us to wait; try again later", e.what());
    }
    // Two pauses of a second fit into the limit, not a third.
    EXPECT_GE(s.requests().size(), 2u);
    EXPECT_LE(s.requests().size(), 3u);
}

TEST(Throttling, APauseBeyondTheWaitLimitFailsAtOnceAsBusy) {
    const struct {
        const char* name;
        scripted_answer answer;
    } rows[] = {
        {"503", busy({"Retry-After: 5"})},
        {"X-MS-ASThrottle", busy({"X-MS-ASThrottle: CommandFrequency", "Retry-After: 5"})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        scripted_server s([&row](const seen_request&) { return row.answer; });
        auto c = connect(s);
        c->gate()->set_wait_limit(std::chrono::seconds(1));
        // Taken before the request, so the elapsed time is at least as long as the pause has been
        // running, and the bound on wait_left errs on the low side. The extra millisecond makes up
        // for the fraction that between drops.
        const auto started = clock_type::now();
        try {
            folder_sync(*c);
            FAIL() << "no error";
        } catch (const eas::connection_error& e) {
            // Never a lost connection nor an HTTP error.
            EXPECT_EQ(eas::failure::server_busy, e.kind());
            EXPECT_STREQ("The server is busy and asked us to wait; try again later", e.what());
        }
        // Five seconds cannot fit into a limit of one, so the call has to fail without waiting and
        // without a second request.
        EXPECT_EQ(1u, s.requests().size());
        // Nobody else may ask either until the server's pause is over.
        EXPECT_GT(c->gate()->wait_left(),
                  milliseconds(5000) - between(started, clock_type::now()) - milliseconds(1));
    }
}

TEST(Throttling, CancelEndsTheWait) {
    scripted_server s([](const seen_request&) { return busy({"Retry-After: 60"}); });
    auto c = connect(s);
    std::thread canceler([&c, &s] {
        while (s.requests().empty())
            std::this_thread::sleep_for(milliseconds(5));
        // The server lists a request before it answers it. The 100 ms give the answer time to
        // arrive, so that the cancel meets the pause and not the exchange itself.
        std::this_thread::sleep_for(milliseconds(100));
        c->cancel();
    });
    EXPECT_THROW(folder_sync(*c), eas::request_canceled);
    canceler.join();
    EXPECT_EQ(1u, s.requests().size());
    // Only the waiting ended: the server's pause still holds for everyone else.
    EXPECT_GT(c->gate()->wait_left(), milliseconds(0));
}

TEST(Throttling, ConnectionsSharingAGateAllWaitForThePause) {
    // Device a is told to wait; device b asks only once a's answer is in, and must wait as well.
    scripted_server s([](const seen_request& r) {
        return r.index == 0 ? busy({"Retry-After: 1"}) : folder_sync_answer();
    });
    // Two places for two connections: the limit on requests in flight cannot be what holds b back,
    // so its delay must come from the pause.
    auto gate = std::make_shared<eas::request_gate>(2);
    auto a = connect(s, "a");
    auto b = connect(s, "b");
    a->set_request_gate(gate);
    b->set_request_gate(gate);
    std::thread first([&a] { folder_sync(*a); });
    // Once the gate has counted the pause, b can start; earlier, it might get its request in
    // before a was told to wait.
    while (gate->pauses() == 0)
        std::this_thread::sleep_for(milliseconds(1));
    folder_sync(*b);
    folder_sync(*b);
    first.join();

    const std::vector<seen_request> seen = s.requests();
    // Two requests from a, the refused one and its repeat, and two from b. Their order after the
    // first is open, so each is measured against the first answer.
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ("a", seen[0].device);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(between(seen[0].answered, seen[i].received), milliseconds(1000))
            << seen[i].device;
}

TEST(InFlight, TheLimitHoldsOverAllConnectionsOfTheGate) {
    for (const int limit : {1, 2}) {
        SCOPED_TRACE(limit);
        scripted_server s([](const seen_request&) {
            scripted_answer a = folder_sync_answer();
            // Without a hold the requests would be answered too fast to overlap, and a gate that
            // let too many through could go unnoticed.
            a.hold = milliseconds(20);
            return a;
        });
        auto gate = std::make_shared<eas::request_gate>(limit);
        std::vector<std::thread> workers;
        std::atomic<int> failures{0};
        for (int i = 0; i < 5; ++i)
            workers.emplace_back([&s, &gate, &failures, i] {
                // Each worker has its own connection and device, so the gate is the only thing
                // they share that can limit them.
                auto c = connect(s, "d" + std::to_string(i));
                c->set_request_gate(gate);
                try {
                    for (int n = 0; n < 4; ++n)
                        folder_sync(*c);
                } catch (const std::exception&) {
                    // An exception that left the thread function would terminate the program, so
                    // failures are counted and checked after the join.
                    ++failures;
                }
            });
        for (std::thread& t : workers)
            t.join();
        EXPECT_EQ(0, failures.load());
        EXPECT_EQ(20u, s.requests().size());
        EXPECT_LE(s.most_in_flight(), limit);
    }
}

TEST(SyncResend, Status13Or16IsSentAgainAsItWasOneRequestAtATime) {
    for (const int status : {13, 16}) {
        SCOPED_TRACE(status);
        scripted_server s(in_order({sync_status_answer(status)}, sync_answer()));
        auto c = connect(s);
        auto gate = std::make_shared<eas::request_gate>(3);
        c->set_request_gate(gate);
        std::string answer;
        c->execute("Sync", sync_request, answer);
        EXPECT_NE(std::string::npos, answer.find("<SyncKey>2</SyncKey>"));
        const std::vector<seen_request> seen = s.requests();
        ASSERT_EQ(2u, seen.size());
        // The repeat carries the same bytes, and so the same SyncKey 1, rather than a request
        // built anew.
        EXPECT_EQ(seen[0].body, seen[1].body);
        EXPECT_GE(between(seen[0].answered, seen[1].received), milliseconds(250));
        // The gate was made for three requests at once. The refusal takes it down to one, and it
        // is still at one after the repeat has succeeded.
        EXPECT_EQ(1, gate->max_in_flight());
        // Not a pause the server asked for: the gate stays open for the others.
        EXPECT_EQ(0, gate->pauses());
    }
}

// One request and three repeats, then the Status 13 answer is returned like any other and nothing
// is thrown; the caller has to look at the status.
TEST(SyncResend, AfterThreeResendsTheStatusIsTheCallers) {
    scripted_server s([](const seen_request&) { return sync_status_answer(13); });
    auto c = connect(s);
    std::string answer;
    c->execute("Sync", sync_request, answer);
    EXPECT_NE(std::string::npos, answer.find("<Status>13</Status>"));
    const std::vector<seen_request> seen = s.requests();
    ASSERT_EQ(4u, seen.size());
    // The pauses grow: 250 ms, 500 ms, 1 s at least.
    EXPECT_GE(between(seen[1].answered, seen[2].received), milliseconds(500));
    EXPECT_GE(between(seen[2].answered, seen[3].received), milliseconds(1000));
}

TEST(SyncResend, OnlySyncIsResentAndCancelEndsThePause) {
    {
        scripted_server s([](const seen_request&) {
            scripted_answer a = folder_sync_answer(13);
            return a;
        });
        auto c = connect(s);
        // The same number in a FolderSync answer means no repeat: it comes back after a single
        // request.
        EXPECT_NE(std::string::npos, folder_sync(*c).find("<Status>13</Status>"));
        EXPECT_EQ(1u, s.requests().size());
    }
    scripted_server s([](const seen_request&) { return sync_status_answer(16); });
    auto c = connect(s);
    std::thread canceler([&c, &s] {
        while (s.requests().empty())
            std::this_thread::sleep_for(milliseconds(2));
        // There is no delay here, so the cancel may meet the request still under way or the pause
        // of at least 250 ms after it. Both must end in request_canceled.
        c->cancel();
    });
    std::string answer;
    EXPECT_THROW(c->execute("Sync", sync_request, answer), eas::request_canceled);
    canceler.join();
    EXPECT_LE(s.requests().size(), 2u);
}

// Waiting or repeating would not help here, so a single request must lead straight to an error of
// kind provisioning with the fixed text, whichever command met the status.
TEST(DeviceLimit, Status177OfAnyCommandSaysWhatToDo) {
    for (const std::string command : {"FolderSync", "Sync"}) {
        SCOPED_TRACE(command);
        scripted_server s([&command](const seen_request&) {
            return command == "Sync" ? sync_status_answer(177) : folder_sync_answer(177);
        });
        auto c = connect(s);
        try {
            std::string answer;
            c->execute(command,
                       command == "Sync" ? sync_request : eas::foldersync::request("0").xml(),
                       answer);
            FAIL() << "no error";
        } catch (const eas::connection_error& e) {
            EXPECT_EQ(eas::failure::provisioning, e.kind());
            EXPECT_STREQ(eas::connection::device_limit_text, e.what());
            EXPECT_NE(nullptr, std::strstr(e.what(), "Remove old devices"));
        }
        EXPECT_EQ(1u, s.requests().size());
    }
}

} // namespace
