// An open-loop load: requests at a fixed rate, whatever the server's answers do, and each
// request's latency counted from the moment it was due, not from the moment it went out. A
// closed-loop client (wrk) sends a connection's next request only after the last reply, so a
// server that stalls is asked less while it stalls, and the stall shows in few samples; here
// every request due during a stall waits for it, and counts.
//
//   open_loop --rate R [--connections C] [--threads T] [--seconds S] [--port P]
//             [--target PATH] [--host ADDRESS]
//
// Each connection has its own schedule (rate R / C, spread over the period). A request goes
// out when it is due and the connection's previous reply has arrived (one request at a time,
// as a browser or a proxy sends them); its latency runs from when it was due to its reply's
// last byte. Prints the achieved rate and the latency percentiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    double rate = 10000;
    int connections = 64;
    int threads = 1;
    double seconds = 5;
    int port = 8080;
    std::string target = "/teiler/12";
    std::string host = "127.0.0.1";
};

struct Connection {
    int fd = -1;
    Clock::time_point due;       // when its next request is (or was) due
    bool waiting = false;        // a request is out and its reply not complete
    Clock::time_point sent_due;  // when the request now out was due
    std::string in;
};

// Whether `in` starts with a whole reply; its length in `used`.
bool WholeReply(std::string_view in, std::size_t& used) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return false;
    }
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const std::size_t at = in.substr(0, end + 2).find(kLength);
    std::size_t length = 0;
    if (at != std::string_view::npos) {
        const char* first = in.data() + at + kLength.size();
        std::from_chars(first, in.data() + end, length);
    }
    if (in.size() < end + 4 + length) {
        return false;
    }
    used = end + 4 + length;
    return true;
}

struct Result {
    std::vector<std::int64_t> latencies_ns;
    std::uint64_t errors = 0;
};

int Connect(const Options& o) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

void Run(const Options& o, int connections, double rate, Clock::time_point start,
         Clock::time_point stop, Result& result) {
    const std::string request = "GET " + o.target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(connections / rate));
    std::vector<Connection> conns(static_cast<std::size_t>(connections));
    const int ep = ::epoll_create1(0);
    for (int i = 0; i < connections; ++i) {
        Connection& c = conns[static_cast<std::size_t>(i)];
        c.fd = Connect(o);
        c.due = start + period * i / connections;  // spread over one period
        epoll_event e{};
        e.events = EPOLLIN | EPOLLET;
        e.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
    }
    result.latencies_ns.reserve(static_cast<std::size_t>(rate * o.seconds * 1.1) + 16);
    std::vector<epoll_event> events(256);
    char buf[65536];
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= stop) {
            break;
        }
        // Every connection whose request is due and whose last reply is in sends now.
        Clock::time_point next = stop;
        for (Connection& c : conns) {
            if (!c.waiting && c.due <= now) {
                if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                    ++result.errors;
                }
                c.waiting = true;
                c.sent_due = c.due;
                c.due += period;
            }
            if (!c.waiting) {
                next = std::min(next, c.due);
            }
        }
        const auto wait = std::max(Clock::duration::zero(), next - Clock::now());
        timespec ts{};
        ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        ts.tv_nsec = (wait - std::chrono::seconds(ts.tv_sec)).count();
        const int n =
            ::epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &ts, nullptr);
        const Clock::time_point arrived = Clock::now();
        for (int i = 0; i < n; ++i) {
            Connection& c = conns[events[static_cast<std::size_t>(i)].data.u32];
            for (;;) {
                const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
                if (got <= 0) {
                    if (got == 0) {
                        ++result.errors;  // closed by the server
                    }
                    break;
                }
                c.in.append(buf, static_cast<std::size_t>(got));
            }
            std::size_t used = 0;
            while (c.waiting && WholeReply(c.in, used)) {
                c.in.erase(0, used);
                c.waiting = false;
                if (c.sent_due >= start) {
                    result.latencies_ns.push_back(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - c.sent_due)
                            .count());
                }
            }
        }
    }
    for (Connection& c : conns) {
        ::close(c.fd);
    }
    ::close(ep);
}

double Percentile(const std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[i]) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--rate") {
            o.rate = std::atof(value);
        } else if (flag == "--connections") {
            o.connections = std::atoi(value);
        } else if (flag == "--threads") {
            o.threads = std::atoi(value);
        } else if (flag == "--seconds") {
            o.seconds = std::atof(value);
        } else if (flag == "--port") {
            o.port = std::atoi(value);
        } else if (flag == "--target") {
            o.target = value;
        } else if (flag == "--host") {
            o.host = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // A moment to connect; the measured span starts after it.
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    const Clock::time_point stop = start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(o.seconds));
    std::vector<Result> results(static_cast<std::size_t>(o.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        threads.emplace_back([&, t, share] {
            Run(o, share, o.rate * share / o.connections, start, stop,
                results[static_cast<std::size_t>(t)]);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::vector<std::int64_t> all;
    std::uint64_t errors = 0;
    for (const Result& r : results) {
        all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
        errors += r.errors;
    }
    std::sort(all.begin(), all.end());
    std::printf(
        "offered %.0f req/s, answered %.0f req/s; latency us: p50 %.1f p90 %.1f p99 %.1f "
        "p99.9 %.1f max %.1f; errors %llu\n",
        o.rate, static_cast<double>(all.size()) / o.seconds, Percentile(all, 50),
        Percentile(all, 90), Percentile(all, 99), Percentile(all, 99.9),
        all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e3,
        static_cast<unsigned long long>(errors));
    return 0;
}
