// A ring that stops working while the server serves: the kernel refuses one kind of
// operation it ran when the ring was proven, or entering the ring fails. Nothing of that is
// the clients' doing, so every client is answered in full, no descriptor stays open, and no
// loop spins: the loop's connections and its acceptor go on on readiness.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/loop.h"
#include "server/ring.h"
#include "support/server_fixture.h"
#include "support/wire_client.h"

namespace server {
namespace {

using std::chrono::milliseconds;

// Descriptors this process has open.
int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
        while (::readdir(dir) != nullptr) {
            ++n;
        }
        ::closedir(dir);
    }
    return n;
}

// CPU time of the whole process so far.
milliseconds CpuTime() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    const auto ms = [](const timeval& t) {
        return milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000);
    };
    return ms(use.ru_utime) + ms(use.ru_stime);
}

// The refusals hold while the object lives, and end before the next test.
struct Refusing {
    explicit Refusing(unsigned refusals) { Ring::RefuseForTesting(refusals); }
    ~Refusing() { Ring::RefuseForTesting(0); }
    Refusing(const Refusing&) = delete;
    Refusing& operator=(const Refusing&) = delete;
};

struct Case {
    const char* name;
    unsigned refusals;
    // From the first operation after the proof on, or only once clients are being served.
    bool from_start;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RingFails : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // On a thread of its own: a thread that used a ring is interrupted when the kernel
        // takes the ring down, and this one's reads and sends are better left alone.
        bool rings = false;
        std::thread([&rings] { rings = Loop(Engine::Ring).ring() != nullptr; }).join();
        if (!rings) {
            GTEST_SKIP() << "no ring here: the server waits on readiness from the start";
        }
    }
};

const std::string kGet12 = "GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kGet12Close = "GET /teiler/12 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
const std::string kGetLong = "GET /teiler/9200527969062830400 HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kGetLongClose =
    "GET /teiler/9200527969062830400 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
const std::string kAdd =
    "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n{\"Wert\":7}";

// A connection kept alive across the failure, a long reply under way when it comes, and
// clients that arrive after it, each of them answered in full.
TEST_P(RingFails, EveryClientIsServedOnAndNothingLeaks) {
    // One loop, so the failure reaches every connection, and small send buffers, so the long
    // reply is still being sent when it comes.
    const unsigned failed_before = Ring::FailedForTesting();
    std::optional<Refusing> refusing;
    if (GetParam().from_start) {
        refusing.emplace(GetParam().refusals);
    }
    wire::TestServer server(wire::ServerSetup{1, 16 * 1024});
    ASSERT_TRUE(server.listening()) << server.listen_error();
    endpoints::addierer = 0;

    std::string long_reply;
    {
        wire::Client c("127.0.0.1", server.port());
        ASSERT_TRUE(c.Send(kGetLong));
        const auto replies = c.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        long_reply = replies[0].raw;
    }
    // Counted once the loops have opened what they keep, and that client has gone.
    const int descriptors_before = OpenDescriptors();
    wire::Client kept("127.0.0.1", server.port());
    ASSERT_TRUE(kept.Send(kGet12));
    const auto first = kept.ReadReplies(1);
    ASSERT_EQ(first.size(), 1U);
    const std::string reply12_alive = first[0].raw;
    const std::string reply12_close = [&] {
        wire::Client c("127.0.0.1", server.port());
        EXPECT_TRUE(c.Send(kGet12Close));
        return wire::MaskDate(c.ReadToClose());
    }();
    const std::string long_reply_close = [&] {
        wire::Client c("127.0.0.1", server.port(), 16 * 1024);
        EXPECT_TRUE(c.Send(kGetLongClose));
        return wire::MaskDate(c.ReadToClose());
    }();
    wire::Client streaming("127.0.0.1", server.port(), 16 * 1024);
    ASSERT_TRUE(streaming.Send(kGetLong));
    std::string streamed = streaming.ReadExactly(64 * 1024);
    ASSERT_EQ(streamed.size(), 64U * 1024);

    if (!refusing) {
        refusing.emplace(GetParam().refusals);
    }
    // The kept connection's receive is on its way already; what it queues next meets the
    // refusal.
    ASSERT_TRUE(kept.Send(kGet12 + kAdd));
    const auto kept_replies = kept.ReadReplies(2);
    ASSERT_EQ(kept_replies.size(), 2U);
    EXPECT_EQ(kept_replies[0].raw, reply12_alive);
    EXPECT_EQ(kept_replies[1].body, "{\"Hinzu\":7,\"Addierer\":7}");
    // Its Date field is 29 bytes long, where the masked copy has the token.
    const std::size_t long_reply_bytes = long_reply.size() - wire::kDateToken.size() + 29;
    streamed += streaming.ReadExactly(long_reply_bytes - streamed.size());
    EXPECT_TRUE(wire::MaskDate(streamed) == long_reply) << "the long reply broke off or changed";
    for (int i = 0; i < 30; ++i) {
        wire::Client c("127.0.0.1", server.port());
        ASSERT_TRUE(c.Send(i % 2 == 0 ? kGet12Close : kGet12 + kGet12Close));
        const std::string expected = i % 2 == 0 ? reply12_close : reply12_alive + reply12_close;
        EXPECT_EQ(wire::MaskDate(c.ReadToClose()), expected) << "client " << i;
        EXPECT_TRUE(c.closed_by_peer() && !c.reset_by_peer()) << "client " << i;
    }
    // The replies above end with bytes that go out directly, held for a close made at once.
    // These end through the ring's own peek and close: a client that closes after its reply
    // (its end comes as a receive's report), one that resets instead (the report is the
    // error; a peek asks whether bytes wait before the close), and a reply too long for the
    // socket to take at once before a close.
    {
        wire::Client c("127.0.0.1", server.port());
        ASSERT_TRUE(c.Send(kGet12));
        EXPECT_EQ(c.ReadReplies(1).size(), 1U);
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    }
    {
        wire::Client c("127.0.0.1", server.port());
        ASSERT_TRUE(c.Send(kGet12));
        EXPECT_EQ(c.ReadReplies(1).size(), 1U);
    }
    {
        wire::Client c("127.0.0.1", server.port(), 16 * 1024);
        ASSERT_TRUE(c.Send(kGetLongClose));
        EXPECT_TRUE(wire::MaskDate(c.ReadToClose()) == long_reply_close)
            << "the long reply before a close broke off or changed";
    }
    // The refusal did reach the ring (with none, nothing failed).
    EXPECT_EQ(Ring::FailedForTesting() - failed_before, GetParam().refusals != 0 ? 1U : 0U);
    kept.Close();
    streaming.Close();

    // Every connection's descriptor is closed once its client has gone; the loop may keep
    // one readiness source for what left the ring.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (OpenDescriptors() > descriptors_before + 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_LE(OpenDescriptors(), descriptors_before + 1);

    // At rest the loop sleeps: a loop that spins burns about all of the half second.
    const milliseconds cpu_before = CpuTime();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LT(CpuTime() - cpu_before, milliseconds(250));
}

// A graceful close under way when the ring fails: its client stays silent, so the receive
// the close waits on would never report by itself. The ring's failure ends it, and the close
// still ends on time (3 s after the reply, the graceful close's limit; 6 s allowed here).
TEST(RingFailsDuringAGracefulClose, TheCloseStillEnds) {
    bool rings = false;
    std::thread([&rings] { rings = Loop(Engine::Ring).ring() != nullptr; }).join();
    if (!rings) {
        GTEST_SKIP() << "no ring here: the server waits on readiness from the start";
    }
    const unsigned failed_before = Ring::FailedForTesting();
    wire::TestServer server(wire::ServerSetup{1, 0});
    ASSERT_TRUE(server.listening()) << server.listen_error();
    {
        wire::Client warm("127.0.0.1", server.port());
        ASSERT_TRUE(warm.Send(kGet12Close));
        (void)warm.ReadToClose();
    }
    const int descriptors_before = OpenDescriptors();
    // More than 256 KiB of its body unread when the reply is written: the reply, then the
    // graceful close, which waits for bytes that do not come.
    wire::Client silent("127.0.0.1", server.port());
    ASSERT_TRUE(
        silent.Send("GET /teiler/12 HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n"
                    "0123456789"));
    ASSERT_EQ(silent.ReadReplies(1).size(), 1U);
    const auto replied = std::chrono::steady_clock::now();

    const Refusing refusing(Ring::kRefuseReceive);
    {
        // Its second receive meets the refusal, and the ring fails.
        wire::Client c("127.0.0.1", server.port());
        ASSERT_TRUE(c.Send(kGet12));
        ASSERT_EQ(c.ReadReplies(1).size(), 1U);
        ASSERT_TRUE(c.Send(kGet12Close));
        ASSERT_EQ(c.ReadReplies(1).size(), 1U);
    }
    EXPECT_EQ(Ring::FailedForTesting() - failed_before, 1U);
    // What stays: the silent client's own end, and the loop's readiness source.
    while (OpenDescriptors() > descriptors_before + 2 &&
           std::chrono::steady_clock::now() - replied < std::chrono::seconds(6)) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_LE(OpenDescriptors(), descriptors_before + 2);
}

INSTANTIATE_TEST_SUITE_P(Refused, RingFails,
                         ::testing::Values(Case{"Nothing", 0, false},
                                           Case{"Receive", Ring::kRefuseReceive, false},
                                           Case{"Send", Ring::kRefuseSend, false},
                                           Case{"Peek", Ring::kRefusePeek, false},
                                           Case{"Close", Ring::kRefuseClose, false},
                                           Case{"Enter", Ring::kRefuseEnter, false},
                                           // The acceptor's watch is queued once and goes on: only
                                           // a refusal from the start reaches it.
                                           Case{"WatchFromStart", Ring::kRefuseWatch, true},
                                           Case{"ReceiveFromStart", Ring::kRefuseReceive, true},
                                           Case{"EnterFromStart", Ring::kRefuseEnter, true}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace server
