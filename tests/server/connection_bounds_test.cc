// What one connection may cost the others and the process: its share of the event loop, the
// memory it keeps while idle, and the end of a connection whose client still sends. Only
// real sockets show these: the loop's order of turns, kernel buffers, resets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "endpoints/addierer.h"
#include "support/live_heap.h"
#include "support/server_fixture.h"
#include "support/wire_text.h"

namespace wire {
namespace {

using namespace std::string_literals;
using testing_support::Get;
using testing_support::LiveHeapBytes;

// A product of two primes near 2^31.5 that the factoriser is slowest on: hundreds of
// microseconds each, so a pipeline of them is real work for the loop.
constexpr std::string_view kHard = "/teiler/9134879820522389347";
const std::string kHardBody =
    "{\"Wert\":9134879820522389347,\"Teiler\":[1,2299071707,3973290521,9134879820522389347]}";
// The longest reply: 161 280 divisors, 1 771 206 bytes of body.
constexpr std::string_view kLongest = "/teiler/9200527969062830400";
constexpr std::size_t kLongestBodyBytes = 1771206;

TEST_F(ServerTestOneLoop, PipelineOfHardNumbersLeavesOthersTheirTurn) {
    // Three hundred hard requests in one send: one connection's work for a good while. A
    // connection that arrives meanwhile on the same loop is answered long before they are
    // all done, because each connection gets a few requests per turn, not a wake-up's worth
    // of bytes.
    constexpr std::size_t kRequests = 300;
    std::string pipeline;
    for (std::size_t i = 0; i < kRequests; ++i) {
        pipeline += Get(kHard);
    }
    Client busy = Connect();
    ASSERT_TRUE(busy.Send(pipeline));

    const auto replies = Exchange(Get("/teiler/12"));
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].body, "{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}");

    // What the busy connection has received by now: its replies are sent turn by turn, so
    // those already answered are here.
    std::string early;
    char buf[65536];
    for (ssize_t n; (n = ::recv(busy.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        early.append(buf, static_cast<std::size_t>(n));
    }
    const auto count = [](std::string_view bytes) {
        std::size_t n = 0;
        for (std::size_t pos = 0; (pos = bytes.find(kHardBody, pos)) != std::string::npos;
             pos += kHardBody.size()) {
            ++n;
        }
        return n;
    };
    EXPECT_LT(count(early), kRequests) << "the other connection waited for the whole pipeline";

    // And the pipeline itself loses nothing: every reply has the same length.
    const std::size_t reply_bytes = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: "
                                     "Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Length: "s +
                                     std::to_string(kHardBody.size()) + "\r\n\r\n" + kHardBody)
                                        .size();
    const std::string all = early + busy.ReadExactly(kRequests * reply_bytes - early.size());
    EXPECT_EQ(count(all), kRequests);
}

TEST_F(ServerTestOneLoop, LastReplyBeforeACloseLeavesAsSoonAsOneKeptAlive) {
    // Connections that pipeline hard numbers without pause keep the one loop busy, so every
    // turn of the loop is long. A reply that ends its connection must not wait in the socket
    // for the close a turn later: asked alternately on a warm connection, with and without
    // "Connection: close", it arrives as soon as the one kept alive. How long an exchange
    // took is counted in the busy connections' replies that arrived meanwhile, not in time:
    // a loop or a client that the machine leaves waiting makes no replies, so the count is
    // the loop's own work, and a turn held back is a whole round of every busy connection.
    constexpr std::size_t kBusy = 20;
    constexpr std::size_t kBatch = 64;
    std::string batch;
    for (std::size_t i = 0; i < kBatch; ++i) {
        batch += Get(kHard);
    }
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> busy_replies = 0;
    std::vector<std::thread> busy;
    for (std::size_t i = 0; i < kBusy; ++i) {
        busy.emplace_back([&] {
            Client c = Connect();
            while (!stop && c.Send(batch)) {
                std::size_t got = 0;
                while (got < kBatch && c.ReadReplies(1).size() == 1) {
                    ++got;
                    busy_replies.fetch_add(1);
                }
                if (got < kBatch) {
                    return;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every busy one has begun

    const auto median = [](std::vector<std::size_t> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // One pass: 15 alternations of a kept and a closing exchange, the medians of each.
    std::size_t kept_median = 0;
    std::size_t closing_median = 0;
    const auto pass = [&] {
        std::vector<std::size_t> kept;
        std::vector<std::size_t> closing;
        for (int trial = 0; trial < 15; ++trial) {
            for (const bool close : {false, true}) {
                Client c = Connect();
                ASSERT_EQ(c.Send(Get("/teiler/12")) ? c.ReadReplies(1).size() : 0U, 1U);
                const std::size_t before = busy_replies.load();
                ASSERT_TRUE(
                    c.Send(Get("/teiler/12", "HTTP/1.1",
                               close ? "Host: a\r\nConnection: close\r\n" : "Host: a\r\n")));
                ASSERT_EQ(c.ReadReplies(1).size(), 1U);
                (close ? closing : kept).push_back(busy_replies.load() - before);
            }
        }
        kept_median = median(kept);
        closing_median = median(closing);
    };
    // A reply held for the close arrives a whole turn of the loop later: a share of every
    // busy connection more than the one kept alive, in every pass. On two CPUs shared with
    // other tests, one pass in ten or so comes out that uneven without a reply held back,
    // and the next pass does not: a second pass tells the two apart.
    const auto close_is_prompt = [&] { return closing_median <= kept_median * 3 / 2 + kBusy; };
    pass();
    if (!HasFatalFailure() && !close_is_prompt()) {
        pass();
    }
    stop = true;
    for (auto& t : busy) {
        t.join();
    }
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(close_is_prompt())
        << "busy replies meanwhile: kept alive " << kept_median << ", closing " << closing_median;
}

TEST_F(ServerTestOneLoop, NeighbourOfAHardPipelineWaitsAboutOneShare) {
    // One connection pipelines groups of four requests without end, two hard numbers among
    // them and one addition of 1, and reads its replies as they come, so the total counts the
    // groups answered (one session turn each). A second connection asks for additions of 0
    // now and then: the total in each reply, less the total just after that request went
    // out, is the busy connection's work the loop did before answering it. That work is
    // converted into the loop thread's processor time (groups per millisecond of it, over
    // the whole run), which a loaded machine does not stretch. A neighbour may wait for the
    // rest of the busy connection's share of a wake-up (1 ms of work and the turn running
    // when it is up), on a ring too (bytes that came during that share are taken before the
    // busy connection's next one); not for a share ten times as long.
    constexpr auto kShare = std::chrono::milliseconds(1);
    constexpr auto kAllowed = 5 * kShare;
    constexpr int kProbes = 30;
    const std::string group =
        Get(kHard) + Get(kHard) + Get("/teiler/12") + testing_support::Post("{\"Wert\":1}");
    std::string burst;
    for (int i = 0; i < 64; ++i) {
        burst += group;
    }

    Client neighbour = Connect();
    ASSERT_TRUE(neighbour.Send(testing_support::Post("{\"Wert\":0}")));
    ASSERT_EQ(neighbour.ReadReplies(1).size(), 1U);

    Client busy = Connect();
    std::atomic<bool> stop = false;
    std::thread sender([&] {
        while (!stop.load() && busy.Send(burst)) {
        }
    });
    std::thread reader([&] {
        char buf[65536];
        while (::recv(busy.fd(), buf, sizeof buf, 0) > 0) {
        }
    });
    // Ends the pipeline however the test ends.
    struct Stop {
        std::atomic<bool>& stop;
        Client& busy;
        std::thread& sender;
        std::thread& reader;
        ~Stop() {
            stop = true;
            (void)::shutdown(busy.fd(), SHUT_RDWR);
            sender.join();
            reader.join();
        }
    } const ends_pipeline{stop, busy, sender, reader};

    const auto total = [] { return endpoints::addierer.load(); };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (total() < 100) {  // under way
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the pipeline is not answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::int64_t groups_before = total();
    const std::chrono::nanoseconds cpu_before = server_.loop_cpu_time();
    std::mt19937 rng(20261217);
    std::int64_t worst = 0;
    for (int probe = 0; probe < kProbes; ++probe) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 7000)(rng)));
        ASSERT_TRUE(neighbour.Send(testing_support::Post("{\"Wert\":0}")));
        const std::int64_t sent_at = total();
        const std::vector<Reply> replies = neighbour.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        const std::string& body = replies[0].body;
        const std::size_t at = body.find("\"Addierer\":");
        ASSERT_NE(at, std::string::npos) << body;
        const std::int64_t answered_at = std::stoll(body.substr(at + 11));
        worst = std::max(worst, answered_at - sent_at);
    }
    const std::int64_t groups = total() - groups_before;
    const std::chrono::nanoseconds cpu = server_.loop_cpu_time() - cpu_before;

    ASSERT_GT(cpu.count(), 0) << "no processor clock for the loop thread";
    ASSERT_GT(groups, 0);
    const double per_ms = static_cast<double>(groups) * 1e6 / static_cast<double>(cpu.count());
    EXPECT_LE(static_cast<double>(worst), per_ms * static_cast<double>(kAllowed.count()) + 1)
        << "the neighbour waited for " << worst << " groups of the busy connection, "
        << static_cast<double>(worst) / per_ms << " ms of the loop's work (" << per_ms
        << " groups a millisecond)";
}

// How many connections the system lets a listening socket hold before they are accepted.
std::size_t ListenQueueLimit() {
    std::size_t limit = 0;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r"); f != nullptr) {
        if (std::fscanf(f, "%zu", &limit) != 1) {
            limit = 0;
        }
        (void)std::fclose(f);
    }
    return limit;
}

// Keeps many keep-alive connections busy from one thread: each sends an addition of 1, waits
// for its reply, and sends the next, up to a given number each, so the total counts what the
// server answered them. Ends when all are done, or after a deadline.
class KeepAliveCrowd {
public:
    KeepAliveCrowd(std::vector<Client>& clients, int requests_each)
        : clients_(clients), left_(clients.size(), requests_each) {
        // Two threads, each with half the connections, so that the crowd keeps up with the
        // server even when a thread of its own is slower than the loop.
        const std::size_t half = clients.size() / 2;
        threads_[0] = std::thread([this, half] { Drive(0, half); });
        threads_[1] = std::thread([this, half] { Drive(half, clients_.size()); });
    }
    ~KeepAliveCrowd() {
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    KeepAliveCrowd(const KeepAliveCrowd&) = delete;
    KeepAliveCrowd& operator=(const KeepAliveCrowd&) = delete;

private:
    void Drive(std::size_t first, std::size_t end) {
        const std::string request = testing_support::Post("{\"Wert\":1}");
        const int poll = ::epoll_create1(EPOLL_CLOEXEC);
        std::size_t open = 0;
        for (std::size_t i = first; i < end; ++i) {
            const int fd = clients_[i].fd();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            if (::epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) == 0 && clients_[i].Send(request)) {
                ++open;
            }
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::array<epoll_event, 256> ready{};
        char buf[4096];
        while (open > 0 && std::chrono::steady_clock::now() < give_up) {
            const int n = ::epoll_wait(poll, ready.data(), static_cast<int>(ready.size()), 100);
            for (int k = 0; k < n; ++k) {
                const std::size_t i = ready[k].data.u64;
                const ssize_t got = ::recv(clients_[i].fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (got <= 0) {
                    if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                        (void)::epoll_ctl(poll, EPOLL_CTL_DEL, clients_[i].fd(), nullptr);
                        --open;
                    }
                    continue;
                }
                // One request is out at a time, and a reply's last byte is its body's '}'.
                if (buf[got - 1] != '}') {
                    continue;
                }
                if (--left_[i] == 0 || !clients_[i].Send(request)) {
                    (void)::epoll_ctl(poll, EPOLL_CTL_DEL, clients_[i].fd(), nullptr);
                    --open;
                }
            }
        }
        ::close(poll);
    }

    std::vector<Client>& clients_;
    std::vector<int> left_;
    std::array<std::thread, 2> threads_;
};

TEST_F(ServerTestOneLoop, NewConnectionIsServedWhileHundredsOfOthersKeepTheLoopBusy) {
    // Five hundred keep-alive connections, one request out on each at any time: on a ring
    // their reports keep coming while the loop handles reports, and more operations are
    // queued in one turn than the kernel is handed at once. A newcomer must still be
    // accepted and answered within a few turns of the others (each turn answers each of
    // them at most once), not once they have stopped.
    constexpr std::size_t kBusy = 500;
    constexpr int kRequestsEach = 60;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 2 * kBusy + 100) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kBusy + 100);
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2 * kBusy + 100) {
        GTEST_SKIP() << "not enough descriptors for " << kBusy << " connections";
    }
    std::vector<Client> clients;
    clients.reserve(kBusy);
    for (std::size_t i = 0; i < kBusy; ++i) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back().connected());
    }
    const auto total = [] { return endpoints::addierer.load(); };
    std::int64_t sent_at = 0;
    std::int64_t answered_at = 0;
    {
        const KeepAliveCrowd crowd(clients, kRequestsEach);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (total() < static_cast<std::int64_t>(4 * kBusy)) {  // under way, all of them
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the crowd is not answered";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        Client newcomer = Connect();
        ASSERT_TRUE(newcomer.Send(testing_support::Post("{\"Wert\":0}")));
        sent_at = total();
        const std::vector<Reply> replies = newcomer.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        const std::string& body = replies[0].body;
        const std::size_t at = body.find("\"Addierer\":");
        ASSERT_NE(at, std::string::npos) << body;
        answered_at = std::stoll(body.substr(at + 11));
    }
    EXPECT_LE(answered_at - sent_at, static_cast<std::int64_t>(4 * kBusy))
        << "the newcomer waited for " << answered_at - sent_at << " replies to the others";
}

TEST_F(ServerTestOneLoop, CrowdOfNewConnectionsIsAcceptedWithinAFewRoundsOfTheOthers) {
    // Five hundred keep-alive connections keep the loop busy; then two thousand more arrive
    // at once, each with one request (an addition of 0). Each is accepted and answered
    // within a few rounds of the busy ones (a round answers each of them once), not after a
    // round per few dozen newcomers, which would keep the last of them waiting for thousands
    // of the others' replies.
    constexpr std::size_t kBusy = 500;
    constexpr std::size_t kNewcomers = 2000;
    constexpr int kRequestsEach = 200;
    constexpr std::size_t kFiles = 2 * (kBusy + kNewcomers) + 100;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kFiles) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFiles);
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < kFiles) {
        GTEST_SKIP() << "not enough descriptors for " << kBusy + kNewcomers << " connections";
    }
    // A listen queue shorter than the crowd drops handshakes, and those clients come back
    // only a second later, whatever the server does.
    if (ListenQueueLimit() < kNewcomers) {
        GTEST_SKIP() << "the system's listen queue holds fewer than " << kNewcomers;
    }
    std::vector<Client> clients;
    clients.reserve(kBusy);
    for (std::size_t i = 0; i < kBusy; ++i) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back().connected());
    }
    const auto total = [] { return endpoints::addierer.load(); };
    std::vector<Client> newcomers;
    newcomers.reserve(kNewcomers);
    std::vector<std::int64_t> sent_at(kNewcomers);
    std::int64_t worst = 0;
    {
        const KeepAliveCrowd crowd(clients, kRequestsEach);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (total() < static_cast<std::int64_t>(4 * kBusy)) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the crowd is not answered";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Connected first (the kernel completes the handshakes; the server accepts a
        // connection once its first bytes are in), then all the requests go out together.
        for (std::size_t i = 0; i < kNewcomers; ++i) {
            newcomers.push_back(Connect());
            ASSERT_TRUE(newcomers.back().connected());
        }
        const std::string request = testing_support::Post("{\"Wert\":0}");
        for (std::size_t i = 0; i < kNewcomers; ++i) {
            ASSERT_TRUE(newcomers[i].Send(request));
            sent_at[i] = total();
        }
        for (std::size_t i = 0; i < kNewcomers; ++i) {
            const std::vector<Reply> replies = newcomers[i].ReadReplies(1);
            ASSERT_EQ(replies.size(), 1U) << "newcomer " << i;
            const std::string& body = replies[0].body;
            const std::size_t at = body.find("\"Addierer\":");
            ASSERT_NE(at, std::string::npos) << body;
            worst = std::max<std::int64_t>(worst, std::stoll(body.substr(at + 11)) - sent_at[i]);
        }
    }
    EXPECT_LE(worst, static_cast<std::int64_t>(4 * kBusy))
        << "a newcomer waited for " << worst << " replies to the others";
}

// A loop at rest gives its buffers' pages back (on a ring it takes its receive pool back from
// the kernel to do so, and lends it again): afterwards it serves as before, on a connection
// that stayed open through the rest, on a new one, and for a pipelined burst.
TEST_F(ServerTestOneLoop, ServesAsBeforeAfterItsLoopRested) {
    Client kept = Connect();
    ASSERT_TRUE(kept.connected());
    for (int i = 0; i < 300; ++i) {  // more receives than the pool has buffers
        ASSERT_TRUE(kept.Send(Get("/teiler/12")));
        const std::vector<Reply> r = kept.ReadReplies(1);
        ASSERT_EQ(r.size(), 1U);
        ASSERT_EQ(r[0].body, "{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // three looks and more
    ASSERT_TRUE(kept.Send(Get("/teiler/12")));
    const std::vector<Reply> again = kept.ReadReplies(1);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].body, "{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}");
    Client fresh = Connect();
    std::string burst;
    for (int i = 0; i < 50; ++i) {
        burst += Get(kHard);
    }
    ASSERT_TRUE(fresh.Send(burst));
    const std::vector<Reply> replies = fresh.ReadReplies(50);
    ASSERT_EQ(replies.size(), 50U);
    for (const Reply& r : replies) {
        EXPECT_EQ(r.body, kHardBody);
    }
}

TEST_F(ServerTestOneLoop, IdleConnectionKeepsNoBufferAfterAStalledReply) {
    // Two groups of connections end up idle on the same loop: one only ever fetched a short
    // reply; the other fetched the longest reply while reading so slowly that the server had
    // to keep its output, then read it all. Idle, the second group may hold no more than the
    // first: no output buffer, no reply state.
    constexpr std::size_t kEach = 16;
    std::vector<Client> light;
    std::vector<Client> stalled;
    light.reserve(kEach);
    stalled.reserve(kEach);
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };

    {
        // The loop's own buffers (the read buffer, the warm output buffer a long reply grows)
        // are made once per thread; they are not what an idle connection holds.
        Client warm = Connect();
        ASSERT_TRUE(warm.Send(Get(kLongest)));
        ASSERT_EQ(warm.ReadReplies(1).size(), 1U);
    }
    settle();
    const std::size_t at_start = LiveHeapBytes();
    for (std::size_t i = 0; i < kEach; ++i) {
        light.push_back(Connect());
        ASSERT_TRUE(light.back().Send(Get("/teiler/12")));
        ASSERT_EQ(light.back().ReadReplies(1).size(), 1U);
    }
    settle();
    const std::size_t after_light = LiveHeapBytes();

    for (std::size_t i = 0; i < kEach; ++i) {
        stalled.push_back(Connect("127.0.0.1", 4096));
        ASSERT_TRUE(stalled.back().Send(Get(kLongest)));
    }
    settle();  // every one of them is stuck with output waiting
    for (Client& c : stalled) {
        const auto replies = c.ReadReplies(1);
        ASSERT_EQ(replies.size(), 1U);
        ASSERT_EQ(replies[0].body.size(), kLongestBodyBytes);
    }
    settle();
    const std::size_t after_stalled = LiveHeapBytes();

    const auto per_light = static_cast<double>(after_light - at_start) / kEach;
    const auto per_stalled =
        (static_cast<double>(after_stalled) - static_cast<double>(after_light)) / kEach;
    // Allowance for the allocator's and the reactor's bookkeeping, which varies a little
    // with what ran; an output buffer or a reply's state is tens of kilobytes.
    EXPECT_LE(per_stalled, per_light + 1024)
        << "each idle connection after a stalled reply holds " << per_stalled
        << " bytes, one that fetched a short reply " << per_light;
}

// Reads until the server closes, 2 ms between reads as over a slow link, and checks that
// the longest reply arrived whole, alone, and was followed by an orderly close, not a reset
// (which throws away whatever of the reply was still on its way). Returns the reply.
Reply ReadLongestReplySlowlyToTheClose(Client& c) {
    std::string received;
    for (std::string piece = c.ReadChunk(); !piece.empty(); piece = c.ReadChunk()) {
        received += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_FALSE(c.reset_by_peer()) << "reset after " << received.size() << " bytes";
    Reply reply;
    std::size_t used = 0;
    EXPECT_EQ(ParseReply(received, false, true, reply, used), ParseStatus::Done)
        << received.size() << " bytes arrived";
    EXPECT_EQ(reply.body.size(), kLongestBodyBytes);
    EXPECT_EQ(used, received.size());
    return reply;
}

TEST_F(ServerTestOneLoop, ReplyArrivesWholeWhenTheClientStillSendsItsBody) {
    // The client declares a body far too long to drain and sends it while it reads the
    // longest reply slowly. The server answers with "Connection: close" and must not close
    // under the client's feet: closing with its bytes unread would reset the connection and
    // throw away the part of the reply still on its way.
    constexpr std::size_t kBodyBytes = 10000000;
    Client c = Connect("127.0.0.1", 16 * 1024);
    ASSERT_TRUE(c.Send(Get(kLongest, "HTTP/1.1",
                           "Host: a\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n")));
    std::thread sender([fd = c.fd()] {
        const std::string piece(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < kBodyBytes;) {
            const ssize_t n =
                ::send(fd, piece.data(), std::min(piece.size(), kBodyBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // refused: the reply below tells what happened
            }
            sent += static_cast<std::size_t>(n);
        }
    });
    const Reply reply = ReadLongestReplySlowlyToTheClose(c);
    sender.join();
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.Field("Connection"), "close");
}

TEST_F(ServerTest, ReplyArrivesWholeWhenTheDeclaredBodyComesLate) {
    // The request declares a body far past what is drained and sends none of it with the
    // head, so the server answers at once with "Connection: close", and the reply goes into
    // the kernel's buffers (which on loopback grow to hold it) while no byte of the body has
    // come yet. Part of the body follows 150 ms later, while the client has not read the
    // reply's second half. The server must not have closed meanwhile: the body's bytes would
    // meet a closed socket, and its reset throws away what of the reply is still on its way.
    // A small receive buffer keeps most of that half in the server's socket.
    using Clock = std::chrono::steady_clock;
    Client c = Connect("127.0.0.1", 16 * 1024);
    ASSERT_TRUE(c.Send(Get(kLongest, "HTTP/1.1", "Host: a\r\nContent-Length: 1000000\r\n")));
    const Clock::time_point sent = Clock::now();
    std::string received;
    while (received.size() < kLongestBodyBytes / 2) {
        const std::string piece = c.ReadChunk();
        ASSERT_FALSE(piece.empty()) << "ended after " << received.size() << " bytes";
        received += piece;
    }
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(150));
    (void)c.Send(std::string(100000, 'x'));  // refused, if the server has closed
    for (std::string piece = c.ReadChunk(); !piece.empty(); piece = c.ReadChunk()) {
        received += piece;
    }
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_FALSE(c.reset_by_peer()) << "reset after " << received.size() << " bytes";
    Reply reply;
    std::size_t used = 0;
    ASSERT_EQ(ParseReply(received, false, true, reply, used), ParseStatus::Done)
        << received.size() << " bytes arrived";
    EXPECT_EQ(used, received.size());
    EXPECT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.Field("Connection"), "close");
    EXPECT_EQ(reply.body.size(), kLongestBodyBytes);
}

// The descriptors this process holds: the test's clients and the server's sockets alike.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(ServerTest, ClientsThatCloseDuringAGracefulCloseAreLetGoAtOnce) {
    // Each client declares a body too long to drain and sends some of it, so the server
    // answers with "Connection: close", stops sending and keeps reading and throwing away
    // until the client closes (3 s at most). The clients read their replies and close: the
    // server's sockets must go with them, at once, not when the 3 s are up.
    constexpr std::size_t kClients = 20;
    ASSERT_EQ(Exchange(Get("/teiler/12")).size(), 1U);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its socket closed too
    const std::size_t before = OpenDescriptors();
    std::vector<Client> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(Connect());
        Client& c = clients.back();
        ASSERT_TRUE(c.Send(Get("/teiler/12", "HTTP/1.1", "Host: a\r\nContent-Length: 1000000\r\n") +
                           std::string(1000, 'x')));
        const std::string reply = c.ReadToClose();
        ASSERT_TRUE(c.closed_by_peer());
        ASSERT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    }
    EXPECT_EQ(OpenDescriptors(), before + 2 * kClients) << "the server let go before the clients";
    using Clock = std::chrono::steady_clock;
    clients.clear();
    const Clock::time_point closed = Clock::now();
    while (OpenDescriptors() > before && Clock::now() - closed < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto took = Clock::now() - closed;
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms until the server let go";
}

TEST_F(ServerTestOneLoop, BytesSentAfterTheLastRequestDoNotCostTheReply) {
    // The last request asks for the close, and the client sends more while the long reply is
    // on its way: a request the server will never read, lying in the socket when the reply
    // ends. The server must find those bytes before it closes (closing over them resets the
    // connection and throws away the reply's tail) and close gracefully instead.
    Client c = Connect("127.0.0.1", 16 * 1024);
    ASSERT_TRUE(c.Send(Get(kLongest, "HTTP/1.1", "Host: a\r\nConnection: close\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reply has started
    ASSERT_TRUE(c.Send("GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Read slowly, so the reply's end still waits in the server's socket when it closes; the
    // second request is not answered.
    (void)ReadLongestReplySlowlyToTheClose(c);
}

TEST_F(ServerTestOneLoop, RunningOutOfMemoryCostsOneConnectionAtMost) {
    // Each allocation the loop makes for a new connection and its request fails in turn, as
    // when memory runs out: at most that connection is lost, and it is closed, not forgotten. The
    // loop goes on accepting and serving, and nothing touches a connection that was freed on the
    // way out (which the sanitizer builds would report).
    ASSERT_EQ(Exchange(Get("/teiler/12")).size(), 1U);  // the loop runs: its set-up is done
    for (std::size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        testing_support::FailNthAllocation(server_.loop_thread(), n);
        {
            Client victim = Connect();
            ASSERT_TRUE(victim.connected());
            // A head in two pieces and a reply streamed from a generator (2304 divisors):
            // request state, the generator and the output all need memory.
            const std::string request = Get("/teiler/6983776800");
            (void)victim.Send(request.substr(0, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            (void)victim.Send(request.substr(20));
            // Answered, or dropped; but not left hanging with its descriptor lost.
            const bool answered = victim.ReadReplies(1).size() == 1;
            EXPECT_TRUE(answered || victim.closed_by_peer()) << "neither answered nor closed";
        }
        testing_support::FailNthAllocation({}, 0);
        const auto replies = Exchange(Get("/teiler/12"));
        ASSERT_EQ(replies.size(), 1U) << "the loop no longer serves";
        EXPECT_EQ(replies[0].body, "{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}");
    }
}

}  // namespace
}  // namespace wire
