// The event loop's own rules, with no sockets but socket pairs: the order of turns in the run
// queue, timers in deadline order whatever the order they were armed in, a stop and wakes
// from another thread, tasks still alive when the loop ends, on a ring the queue's turn
// while reports keep coming, the time the loop keeps after a wait, and a connection that
// runs out of memory as it starts.
#include "server/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "server/connection.h"
#include "support/live_heap.h"
#include "support/service_routes.h"

namespace server {
namespace {

using std::chrono::milliseconds;

// A task that writes its name each turn and posts itself again while it has turns left.
struct Turns final : Task {
    Turns(Loop& l, std::string& out, char c, int turns, bool last = false)
        : loop(l), log(out), name(c), left(turns), stops(last) {}
    void Run() override {
        log += name;
        if (--left > 0) {
            loop.Post(*this);
        } else if (stops) {
            loop.Stop();
        }
    }
    void Ready(bool, bool, bool) override {}
    Loop& loop;
    std::string& log;
    char name;
    int left;
    bool stops;
};

// A timer that writes its name when it expires, and stops the loop if it is the last.
struct Mark final : Timer {
    Mark(Loop& l, std::string& out, char c, bool stops = false)
        : loop(l), log(out), name(c), last(stops) {}
    void Expired() override {
        log += name;
        if (last) {
            loop.Stop();
        }
    }
    Loop& loop;
    std::string& log;
    char name;
    bool last;
};

TEST(Loop, ATaskThatPostsItselfAgainWaitsBehindTheOthers) {
    Loop loop;
    ASSERT_EQ(loop.error(), 0);
    std::string log;
    Turns a(loop, log, 'a', 3, true);
    Turns b(loop, log, 'b', 1);
    Turns c(loop, log, 'c', 2);
    loop.Post(a);
    loop.Post(b);
    loop.Post(a);  // already queued: still one turn
    loop.Post(c);
    loop.Run();
    // Round one: a, b, c; a and c come back behind the round; then a alone.
    EXPECT_EQ(log, "abcaca");
}

TEST(Loop, TimersExpireInDeadlineOrderWhateverTheOrderOfArming) {
    Loop loop;
    ASSERT_EQ(loop.error(), 0);
    std::string log;
    Mark late(loop, log, '3', true);
    Mark early(loop, log, '1');
    Mark middle(loop, log, '2');
    Mark fixed(loop, log, '0');
    Mark first_of_a_delay(loop, log, 'x');
    // Two timers of the same delay share a list; moments and other delays have their own.
    // The deadlines lie 200 ms apart, far more than arming all of them takes even on a busy
    // machine, so their order is the order of the delays.
    loop.ArmAfter(late, milliseconds(800));
    loop.ArmAfter(middle, milliseconds(600));
    loop.ArmAt(fixed, Clock::now() + milliseconds(200));
    loop.ArmAfter(early, milliseconds(400));
    loop.ArmAfter(first_of_a_delay, milliseconds(400));
    first_of_a_delay.Disarm();  // never fires
    {
        Mark gone(loop, log, 'g');
        loop.ArmAfter(gone, milliseconds(500));
    }  // destroyed while armed: out of its list, never fires
    loop.Run();
    EXPECT_EQ(log, "0123");
}

TEST(Loop, StopFromAnotherThreadEndsAWaitWithoutDeadline) {
    Loop loop;
    ASSERT_EQ(loop.error(), 0);
    std::thread runner([&loop] { loop.Run(); });  // nothing to do: waits for good
    loop.Stop();
    runner.join();  // returns: the wait was woken
}

// Counts its turns; the test thread waits for each one before it wakes the loop again, so a
// wake lost between the loop's last look and its wait shows as a turn that never comes.
struct Woken final : Task {
    void Run() override { turns.fetch_add(1); }
    void Ready(bool, bool, bool) override {}
    std::atomic<int> turns{0};
};

TEST(Loop, EveryWakeFromAnotherThreadGivesTheWakeTaskATurn) {
    Loop loop;
    ASSERT_EQ(loop.error(), 0);
    Woken task;
    loop.SetWakeTask(task);
    std::thread runner([&loop] { loop.Run(); });
    for (int i = 1; i <= 2000; ++i) {
        loop.Wake();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (task.turns.load() < i && std::chrono::steady_clock::now() < deadline) {
            // Now and then the loop is given time to fall asleep before the next wake.
            if (i % 16 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        ASSERT_GE(task.turns.load(), i) << "wake " << i << " was lost";
    }
    loop.Stop();
    runner.join();
    loop.Release(task);
}

// A task the loop owns: gone with the loop if still alive then.
struct Owned final : Task {
    Owned(Loop& l, int& count) : loop(l), alive(count) { ++alive; }
    ~Owned() {
        loop.Release(*this);
        --alive;
    }
    void Run() override {}
    void Ready(bool, bool, bool) override {}
    void Drop() override { delete this; }
    Loop& loop;
    int& alive;
};

TEST(Loop, TasksStillAliveAreDroppedWithTheLoop) {
    int alive = 0;
    {
        Loop loop;
        ASSERT_EQ(loop.error(), 0);
        for (int i = 0; i < 3; ++i) {
            loop.Adopt(*new Owned(loop, alive));
        }
        auto* queued = new Owned(loop, alive);
        loop.Adopt(*queued);
        loop.Post(*queued);
        delete new Owned(loop, alive);  // one that ended on its own
        EXPECT_EQ(alive, 4);
    }
    EXPECT_EQ(alive, 0);
}

// Keeps one operation on the ring at all times and hands each new one to the kernel at once,
// as a loop does mid-turn once its submission queue is full: so reports keep coming while the
// loop handles reports, as they do under many busy connections. Its first report posts the
// patient task; it stops after a given number of reports.
struct Busy final : Task {
    Busy(Loop& l, int peeked_fd, char& landing, Task& posted, int limit)
        : loop(l), fd(peeked_fd), byte(landing), patient(posted), left(limit) {}
    void Run() override {}
    void Ready(bool, bool, bool) override {}
    void Completed(unsigned /*operation*/, const Ring::Completion& c) override {
        ++reports;
        if (reports == 1) {
            loop.Post(patient);
        }
        if (c.result == 1 && --left > 0) {
            Peek();
            loop.ring()->Submit();
        }
    }
    // A peek at a byte that stays in the socket: it finishes at once, every time.
    void Peek() { ASSERT_TRUE(loop.ring()->Peek(fd, &byte, RingTag(*this, 0))); }
    Loop& loop;
    int fd;
    char& byte;
    Task& patient;
    int left;
    int reports = 0;
};

// Notes how many reports the busy task had when its own turn came, and ends the loop.
struct Patient final : Task {
    explicit Patient(Loop& l) : loop(l) {}
    void Run() override {
        turn_after = busy->reports;
        loop.Stop();
    }
    void Ready(bool, bool, bool) override {}
    Loop& loop;
    const Busy* busy = nullptr;
    int turn_after = -1;
};

TEST(Loop, TaskPostedWhileReportsKeepComingGetsItsTurnAfterThoseAtHand) {
    // Outlive the loop, whose ring may still hold a peek into the byte when the loop ends.
    std::array<int, 2> ends{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0);
    char landing = 0;
    {
        Loop loop;
        if (loop.ring() == nullptr) {
            GTEST_SKIP() << "no ring here";
        }
        ASSERT_EQ(::write(ends[0], "x", 1), 1);
        Patient patient(loop);
        Busy busy(loop, ends[1], landing, patient, 100000);
        patient.busy = &busy;
        busy.Peek();
        loop.Run();
        // The patient was posted by the busy task's first report; the second came while that
        // one was handled, and may be handled before the queue's turn (a neighbour's bytes
        // go before the shares of those queued), but the third came later still and waits
        // for the next round. A wait that went on handling reports as long as they came
        // would leave the patient (a new connection, one that yielded its share) without a
        // turn until the busy task stopped by itself.
        EXPECT_LE(patient.turn_after, 2)
            << "the posted task waited for " << patient.turn_after << " reports of another";
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// A connection that uses its share in the turn a report gave it and then goes to the back
// of the queue, taking a share in each turn after. In its first share the neighbour's report
// comes (the neighbour's peek is handed over and finishes at once).
struct Yielder final : Task {
    Yielder(Loop& l, int peeked_fd, char& landing) : loop(l), fd(peeked_fd), byte(landing) {}
    void Run() override { Share(); }
    void Ready(bool, bool, bool) override {}
    void Completed(unsigned /*operation*/, const Ring::Completion& /*c*/) override {
        Share();
        ASSERT_TRUE(loop.ring()->Peek(fd, &byte, RingTag(*neighbour, 0)));
        loop.ring()->Submit();
    }
    void Share() {
        if (++shares < 10) {
            loop.Post(*this);
        }
    }
    Loop& loop;
    int fd;
    char& byte;
    Task* neighbour = nullptr;
    int shares = 0;
};

// Notes how many shares the yielder took after the one in which this report came.
struct Neighbour final : Task {
    explicit Neighbour(Loop& l) : loop(l) {}
    void Run() override {}
    void Ready(bool, bool, bool) override {}
    void Completed(unsigned /*operation*/, const Ring::Completion& /*c*/) override {
        waited = yielder->shares - 1;
        loop.Stop();
    }
    Loop& loop;
    const Yielder* yielder = nullptr;
    int waited = -1;
};

TEST(Loop, ReportThatCameDuringAShareIsHandledBeforeTheNextShare) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0);
    std::array<char, 2> landing{};
    {
        Loop loop;
        if (loop.ring() == nullptr) {
            GTEST_SKIP() << "no ring here";
        }
        ASSERT_EQ(::write(ends[0], "x", 1), 1);
        Yielder busy(loop, ends[1], landing[0]);
        Neighbour neighbour(loop);
        busy.neighbour = &neighbour;
        neighbour.yielder = &busy;
        ASSERT_TRUE(loop.ring()->Peek(ends[1], &landing[1], RingTag(busy, 0)));
        loop.Run();
        // The neighbour's bytes came while the busy task used a share it got from a report.
        // Handled only at the wait after the queue's turn, they would wait for the busy
        // task's next share as well: two shares where one is the most there is to wait.
        EXPECT_EQ(neighbour.waited, 0)
            << "the neighbour waited for " << neighbour.waited << " more shares of the busy task";
        loop.Release(busy);
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// Everything the server side of a socket pair has to say for now: its bytes, and whether it
// closed (the pair is non-blocking, and the loop's thread is this one, so nothing more comes
// unless the loop runs).
struct Heard {
    std::string bytes;
    bool closed = false;
};
Heard HearAll(int fd) {
    Heard heard;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            // Closed over the unread request, the socket is reset rather than ended.
            heard.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return heard;
        }
        heard.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Looks at the loop's clock in its turn, then, when its socket's bytes come (a receive's
// report on a ring, readiness otherwise), notes how far the loop's time lags the clock and
// ends the loop.
struct Lag final : Task {
    explicit Lag(Loop& l) : loop(l) {}
    void Run() override { (void)loop.ReadClock(); }
    void Ready(bool readable, bool /*writable*/, bool /*ended*/) override {
        if (readable) {
            Note();
        }
    }
    void Completed(unsigned /*operation*/, const Ring::Completion& c) override {
        loop.ring()->GiveBack(c.flags);
        Note();
    }
    void Note() {
        const Clock::time_point seen = loop.Now();
        lag = Clock::now() - seen;
        loop.Stop();
    }
    Loop& loop;
    Clock::duration lag = Clock::duration::min();
};

TEST(Loop, WhatIsHandledAfterAWaitSeesTheTimeTheWaitEnded) {
    // The loop keeps the time of its last look at the clock for what needs "now" soon after
    // (the start of a connection's share, deadlines); a wait must make it look again. The
    // loop waits about 200 ms for the bytes: a time kept from before would lag by that much,
    // and a connection woken by them would find its share used before its first request.
    for (const Engine engine : {Engine::Ring, Engine::Readiness}) {
        SCOPED_TRACE(engine == Engine::Ring ? "ring" : "readiness");
        std::array<int, 2> ends{};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0);
        {
            Loop loop(engine);
            Lag task(loop);
            if (engine == Engine::Ring) {
                if (loop.ring() == nullptr) {
                    ::close(ends[0]);
                    ::close(ends[1]);
                    continue;  // no ring here
                }
                ASSERT_TRUE(loop.ring()->Receive(ends[1], RingTag(task, 0)));
            } else {
                ASSERT_TRUE(loop.Watch(ends[1], task));
                loop.Want(ends[1], /*read=*/true, /*write=*/false);
            }
            loop.Post(task);
            // Should the bytes never be seen, the lag stays unset and the checks fail.
            std::string log;
            Mark guard(loop, log, 'g', /*stops=*/true);
            loop.ArmAfter(guard, milliseconds(5000));
            std::thread late([&] {
                std::this_thread::sleep_for(milliseconds(200));
                EXPECT_EQ(::write(ends[0], "x", 1), 1);
            });
            loop.Run();
            late.join();
            EXPECT_GE(task.lag, Clock::duration::zero());
            EXPECT_LT(task.lag, milliseconds(100));
            loop.Forget(ends[1]);
        }
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

// What became of a connection started on a loop of a thread of its own, with the n-th
// allocation of that thread from StartConnection on failing (none for n = 0), the start and
// the loop's first moments: what its client heard, and how many connections the loop still
// had.
struct Outcome {
    Heard heard;
    std::size_t live = 0;
};
Outcome StartOnAFreshThread(std::size_t n) {
    const std::string request = "GET /teiler/12 HTTP/1.1\r\nHost: a\r\n\r\n";
    std::array<int, 2> ends{};
    Outcome outcome;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends.data()) != 0 ||
        ::write(ends[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "no socket pair";
        return outcome;
    }
    std::thread([&] {
        Loop loop(Engine::Readiness);
        if (loop.error() != 0) {
            ADD_FAILURE() << "no loop";
            return;
        }
        // The loop runs for a moment after the start: a connection on readiness reads its
        // first bytes once the loop has heard of them. Armed before any allocation fails.
        std::string log;
        Mark end(loop, log, 'e', true);
        loop.ArmAfter(end, milliseconds(20));
        testing_support::FailNthAllocation(std::this_thread::get_id(), n);
        try {
            StartConnection(loop, ends[1], testing_support::ServiceRoutes());
        } catch (const std::exception& e) {
            // On a running loop the exception is swallowed, and the connection hangs.
            ADD_FAILURE() << "the start let out " << e.what();
        }
        loop.Run();
        testing_support::FailNthAllocation({}, 0);
        outcome.heard = HearAll(ends[0]);
        outcome.live = loop.live();
    }).join();
    ::close(ends[0]);
    return outcome;
}

TEST(Loop, ConnectionThatRunsOutOfMemoryAsItStartsIsClosedAndForgotten) {
    // Each allocation made while a connection starts and answers its first request fails in
    // turn. The loop is new and so is its thread: the thread's buffers are still to be made,
    // and the loop watches nothing yet, so its table of descriptors is empty and a connection
    // dropped before it was watched (no memory for the connection itself, or for growing the
    // table) has a descriptor the table does not cover; letting go of it must not write past
    // the table. The connection is answered, or closed with nothing of it left on the loop.
    (void)StartOnAFreshThread(0);  // what a process makes once for all its threads is made
    for (std::size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        const Outcome outcome = StartOnAFreshThread(n);
        if (outcome.heard.closed) {
            EXPECT_EQ(outcome.live, 0U) << "closed, but still on the loop";
        } else {
            EXPECT_EQ(outcome.live, 1U) << "open, but not on the loop";
            EXPECT_TRUE(outcome.heard.bytes.starts_with("HTTP/1.1 200 ")) << outcome.heard.bytes;
            EXPECT_TRUE(outcome.heard.bytes.ends_with("{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}"))
                << outcome.heard.bytes;
        }
    }
}

}  // namespace
}  // namespace server
