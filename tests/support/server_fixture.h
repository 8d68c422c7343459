// The real server in the test process: the service's route table, a listener on a free port,
// two event loops (or one, where a test needs every connection on the same loop) on threads
// of the test's own, torn down after each test.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "endpoints/addierer.h"
#include "endpoints/teiler.h"
#include "router/router.h"
#include "server/listener.h"
#include "server/serve.h"
#include "support/wire_client.h"

namespace wire {

struct ServerSetup {
    std::size_t loops = 2;
    // The kernel's send buffer of every accepted socket, in bytes (0: the system's own,
    // which on loopback grows until it holds the longest reply whole). A small one makes the
    // server hold output for a client that reads slowly, as it does across a real network.
    int send_buffer = 0;
    // Rings where the kernel allows them (and the test runs without a filter refusing them),
    // readiness otherwise.
    server::Engine engine = server::Engine::Ring;
};

class TestServer {
public:
    explicit TestServer(ServerSetup setup = {}) {
        // The route table exactly as the service builds it: divisor route first.
        routes_.Handle("/teiler/{zahl}", endpoints::GetTeilerHandler()).Methods({"GET"});
        routes_.Handle("/addierer", endpoints::PostAddiererHandler()).Methods({"POST"});
        listener_ = server::Listen(0);
        if (listener_.fd < 0) {
            return;
        }
        port_ = server::BoundPort(listener_.fd);
        if (setup.send_buffer > 0) {
            // Accepted sockets inherit it from the listener.
            (void)::setsockopt(listener_.fd, SOL_SOCKET, SO_SNDBUF, &setup.send_buffer,
                               sizeof setup.send_buffer);
        }
        serve_thread_ = std::thread([this, loops = setup.loops, engine = setup.engine] {
            serve_result_ = server::Serve(listener_.fd, routes_, loops, engine);
        });
    }
    ~TestServer() {
        if (listener_.fd < 0) {
            return;
        }
        // Shutting the listener down makes accept fail for good, which ends serving.
        (void)::shutdown(listener_.fd, SHUT_RDWR);
        serve_thread_.join();
        ::close(listener_.fd);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] bool listening() const { return listener_.fd >= 0; }
    [[nodiscard]] const std::string& listen_error() const { return listener_.error; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The thread that runs the first event loop (the only one with a single loop).
    [[nodiscard]] std::thread::id loop_thread() const { return serve_thread_.get_id(); }
    // The processor time that thread has used: the loop's work, whatever else the machine
    // runs meanwhile. Zero where the clock cannot be read.
    [[nodiscard]] std::chrono::nanoseconds loop_cpu_time() {
        clockid_t clock{};
        timespec ts{};
        if (::pthread_getcpuclockid(serve_thread_.native_handle(), &clock) != 0 ||
            ::clock_gettime(clock, &ts) != 0) {
            return {};
        }
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

private:
    router::Router routes_;  // outlives the loops that read it
    server::ListenResult listener_;
    std::uint16_t port_ = 0;
    std::thread serve_thread_;
    std::string serve_result_;
};

// A fresh server and a zero total for every test.
class ServerTest : public ::testing::Test {
protected:
    explicit ServerTest(ServerSetup setup = {}) : server_(setup) {}

    void SetUp() override {
        ASSERT_TRUE(server_.listening()) << server_.listen_error();
        endpoints::addierer = 0;
    }
    [[nodiscard]] Client Connect(const std::string& host = "127.0.0.1",
                                 int receive_buffer = 0) const {
        return Client(host, server_.port(), receive_buffer);
    }
    // One request on a fresh connection; the replies that came before the server closed it
    // or the read timed out.
    [[nodiscard]] std::vector<Reply> Exchange(std::string_view request, std::size_t replies = 1,
                                              bool head_request = false) const {
        Client c = Connect();
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.Send(request));
        return c.ReadReplies(replies, head_request);
    }

    TestServer server_;
};

// One event loop, so that every connection competes for the same thread, and small kernel
// send buffers, so that a slow reader leaves its output with the server.
class ServerTestOneLoop : public ServerTest {
protected:
    ServerTestOneLoop() : ServerTest(ServerSetup{1, 16 * 1024}) {}
};

}  // namespace wire
