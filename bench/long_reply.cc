// Time from the last byte of a request to the last byte of its reply, for the long chunked
// divisor replies, over one keep-alive connection to a running service:
//   long_reply [zahl] [rounds] [port]
// prints the reply's size and the median and quartiles of the rounds. The service and this
// client are best pinned to different CPUs (taskset), so neither waits for the other's turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The end of a chunked body: the last chunk and the empty trailer.
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string zahl = argc > 1 ? argv[1] : "9200527969062830400";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    const int port = argc > 3 ? std::atoi(argv[3]) : 8080;

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        Fail("socket");
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Fail("connect");
    }

    const std::string request = "GET /teiler/" + zahl + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<char> buffer(4 << 20);
    std::vector<double> micros;
    std::size_t reply_size = 0;
    // The first rounds warm the caches, the allocator and the connection; they are not kept.
    const int warm = 5;
    for (int round = 0; round < warm + rounds; ++round) {
        if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            Fail("send");
        }
        const auto start = std::chrono::steady_clock::now();
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0) {
                Fail("recv");
            }
            have += static_cast<std::size_t>(n);
            if (have >= kLastChunk.size() &&
                std::string_view(buffer.data() + have - kLastChunk.size(), kLastChunk.size()) ==
                    kLastChunk) {
                break;
            }
            if (have == buffer.size()) {
                std::fputs("reply longer than the buffer\n", stderr);
                return 1;
            }
        }
        const auto end = std::chrono::steady_clock::now();
        if (reply_size != 0 && have != reply_size) {
            std::fprintf(stderr, "round %d: %zu reply bytes, %zu before\n", round, have,
                         reply_size);
            return 1;
        }
        reply_size = have;
        if (round >= warm) {
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    close(fd);
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    };
    std::printf("%s: %zu reply bytes, %d rounds: median %.0f us (quartiles %.0f-%.0f, min %.0f)\n",
                zahl.c_str(), reply_size, rounds, at(0.5), at(0.25), at(0.75), micros.front());
    return 0;
}
