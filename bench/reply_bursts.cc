// A closed-loop client, one request per round trip as wrk sends them, that says where the
// latency tail comes from rather than only how long it is: whether a few connections wait
// longer than the rest (each connection's own median and 99th percentile, the spread across
// connections), and how the replies arrive (how many the client finds at once each time it
// wakes up). A server that sends the replies of a whole batch of requests together shows
// large bursts here, and its clients then send their next requests in bursts too.
//
//   reply_bursts [--connections C] [--seconds S] [--port P] [--target PATH] [--each]
//
// One thread, so that how the replies come in is not blurred by several clients' wake-ups.
// The first half second is not counted. --each prints every connection's figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    std::string in;
    Clock::time_point sent;
    std::vector<float> latency_us;
};

// The length of the first whole reply at the front of in, or 0 while it is incomplete.
std::size_t WholeReply(const std::string& in) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
        return 0;
    }
    constexpr std::string_view kLength = "Content-Length: ";
    const std::size_t at = in.find(kLength);
    if (at == std::string::npos || at > end) {
        std::fprintf(stderr, "a reply without Content-Length\n");
        std::exit(1);
    }
    const std::size_t length = std::strtoul(in.c_str() + at + kLength.size(), nullptr, 10);
    return in.size() >= end + 4 + length ? end + 4 + length : 0;
}

float Percentile(std::vector<float>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int connections = 64;
    double seconds = 3;
    int port = 8080;
    std::string target = "/teiler/12";
    bool each = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--connections" && has_value) {
            connections = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--port" && has_value) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--target" && has_value) {
            target = argv[++i];
        } else if (arg == "--each") {
            each = true;
        } else {
            std::fprintf(stderr,
                         "usage: reply_bursts [--connections C] [--seconds S] [--port P] "
                         "[--target PATH] [--each]\n");
            return 2;
        }
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    const int poller = ::epoll_create1(0);
    std::vector<Connection> conns(static_cast<std::size_t>(connections));
    for (std::size_t i = 0; i < conns.size(); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns[i].fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    const auto counted_from = Clock::now() + std::chrono::milliseconds(500);
    const auto end = counted_from + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    for (Connection& c : conns) {
        c.sent = Clock::now();
        (void)!::write(c.fd, request.data(), request.size());
    }
    // Wake-ups by how many replies they brought: 1, 2-3, 4-15, 16-31, 32-63, 64 and more.
    std::array<long, 6> bursts{};
    long wakeups = 0;
    long replies_in_wakeups = 0;
    std::array<epoll_event, 1024> events{};
    std::array<char, 65536> buffer{};
    while (Clock::now() < end) {
        const int n = ::epoll_wait(poller, events.data(), events.size(), 1000);
        int replies = 0;
        for (int j = 0; j < n; ++j) {
            Connection& c = conns[events[static_cast<std::size_t>(j)].data.u64];
            const ssize_t got = ::read(c.fd, buffer.data(), buffer.size());
            if (got <= 0) {
                std::fprintf(stderr, "the server closed a connection\n");
                return 1;
            }
            c.in.append(buffer.data(), static_cast<std::size_t>(got));
            for (std::size_t whole = WholeReply(c.in); whole > 0; whole = WholeReply(c.in)) {
                c.in.erase(0, whole);
                const auto now = Clock::now();
                if (now >= counted_from) {
                    c.latency_us.push_back(
                        std::chrono::duration<float, std::micro>(now - c.sent).count());
                    ++replies;
                }
                c.sent = now;
                (void)!::write(c.fd, request.data(), request.size());
            }
        }
        if (replies > 0) {
            ++wakeups;
            replies_in_wakeups += replies;
            const std::size_t bin = replies == 1   ? 0
                                    : replies < 4  ? 1
                                    : replies < 16 ? 2
                                    : replies < 32 ? 3
                                    : replies < 64 ? 4
                                                   : 5;
            ++bursts[bin];
        }
    }
    std::vector<float> all;
    std::vector<float> medians;
    std::vector<float> p99s;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        std::vector<float> v = conns[i].latency_us;
        std::sort(v.begin(), v.end());
        all.insert(all.end(), v.begin(), v.end());
        medians.push_back(Percentile(v, 0.5));
        p99s.push_back(Percentile(v, 0.99));
        if (each) {
            std::printf("connection %3zu: %7zu replies, p50 %7.0f p99 %7.0f us\n", i, v.size(),
                        medians.back(), p99s.back());
        }
    }
    std::sort(all.begin(), all.end());
    std::sort(medians.begin(), medians.end());
    std::sort(p99s.begin(), p99s.end());
    std::printf("%.0f req/s; latency us: p50 %.0f p90 %.0f p99 %.0f p99.9 %.0f\n",
                static_cast<double>(all.size()) / seconds, Percentile(all, 0.5),
                Percentile(all, 0.9), Percentile(all, 0.99), Percentile(all, 0.999));
    std::printf("connections' own p50 from %.0f to %.0f us, own p99 from %.0f to %.0f us\n",
                medians.front(), medians.back(), p99s.front(), p99s.back());
    std::printf(
        "replies per client wake-up: mean %.1f; wake-ups with 1 / 2-3 / 4-15 / 16-31 / 32-63 / "
        "64+: %ld / %ld / %ld / %ld / %ld / %ld\n",
        wakeups > 0 ? static_cast<double>(replies_in_wakeups) / static_cast<double>(wakeups) : 0.0,
        bursts[0], bursts[1], bursts[2], bursts[3], bursts[4], bursts[5]);
    return 0;
}
