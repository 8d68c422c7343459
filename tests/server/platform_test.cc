// What the server asks of the host, in whichever version this build compiled (the Linux one,
// or the POSIX one with SERVICE_POSIX_ONLY): the parts that sockets through the server do not
// show on their own.
#include "server/platform.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "server/listener.h"
#include "support/wire_client.h"

namespace server {
namespace {

// Writing to a connection whose sending side is gone raises SIGPIPE unless the send is
// arranged not to; this process keeps the default disposition, so a missing precaution ends
// the test binary instead of failing quietly.
TEST(Platform, SendingOnAClosedConnectionRaisesNoSignal) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default disposition";
    platform::PrepareSending();

    const ListenResult listener = Listen(0);
    ASSERT_GE(listener.fd, 0) << listener.error;
    wire::Client client("127.0.0.1", BoundPort(listener.fd));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("G"));  // connections are handed over with their first bytes
    pollfd p{listener.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    const int fd = AcceptConnection(listener.fd);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const char byte = 'x';
    EXPECT_EQ(platform::Send(fd, &byte, 1, false), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fd);
    ::close(listener.fd);
}

// The texts end up in the failure line, so they must be whole and the same whichever thread
// asks, and while other threads ask too.
// A loop at rest gives back the pages of buffers it only lends; a page that the range covers
// in part holds other data and must keep it.
TEST(Platform, ReleasePagesDropsOnlyTheWholePagesOfTheRange) {
    const std::size_t page = platform::PageSize();
    void* mapped =
        ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(mapped);
    std::memset(bytes, 0xAA, 4 * page);
    // From 100 bytes into the first page to 100 bytes into the fourth: pages two and three
    // are whole inside it.
    platform::ReleasePages(bytes + 100, 3 * page);
    const auto all = [&](std::size_t first_page, unsigned char value) {
        for (std::size_t i = first_page * page; i < (first_page + 1) * page; ++i) {
            if (bytes[i] != value) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(all(0, 0xAA));
    EXPECT_TRUE(all(3, 0xAA));
#if defined(__linux__) && !defined(SERVICE_POSIX_ONLY)
    EXPECT_TRUE(all(1, 0));
    EXPECT_TRUE(all(2, 0));
#endif
    // A range within one page holds no whole page: nothing goes.
    platform::ReleasePages(bytes + 10, page - 20);
    EXPECT_TRUE(all(0, 0xAA));
    ::munmap(mapped, 4 * page);
}

TEST(Platform, ErrorTextsFromManyThreads) {
    const struct {
        int err;
        std::string text;
    } cases[] = {
        {EADDRINUSE, "Address already in use"},
        {EACCES, "Permission denied"},
        {EMFILE, "Too many open files"},
        {EAFNOSUPPORT, "Address family not supported by protocol"},
    };
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                const auto& c = cases[(t + static_cast<std::size_t>(round)) % std::size(cases)];
                wrong[t] += platform::ErrorText(c.err) == c.text ? 0 : 1;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace server
