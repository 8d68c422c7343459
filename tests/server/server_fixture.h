// The real server in the test process: the service's route table, a listener on a free port,
// two event loops and the accept loop on a thread of its own, torn down after each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "endpoints/addierer.h"
#include "endpoints/teiler.h"
#include "router/router.h"
#include "server/event_loops.h"
#include "server/listener.h"
#include "server/wire_client.h"

namespace wire {

class TestServer {
public:
    TestServer() {
        // The route table exactly as the service builds it: divisor route first.
        routes_.Handle("/teiler/{zahl}", endpoints::GetTeilerHandler()).Methods({"GET"});
        routes_.Handle("/addierer", endpoints::PostAddiererHandler()).Methods({"POST"});
        listener_ = server::Listen(0);
        if (listener_.fd < 0) {
            return;
        }
        port_ = server::BoundPort(listener_.fd);
        loops_ = std::make_unique<server::EventLoops>(2);
        accept_thread_ = std::thread([this] {
            accept_result_ =
                server::AcceptLoop(listener_.fd, [this](int fd) { loops_->Serve(fd, routes_); });
        });
    }
    ~TestServer() {
        if (listener_.fd < 0) {
            return;
        }
        // Shutting the listener down makes accept fail for good, which ends the loop.
        (void)::shutdown(listener_.fd, SHUT_RDWR);
        accept_thread_.join();
        ::close(listener_.fd);
        loops_.reset();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] bool listening() const { return listener_.fd >= 0; }
    [[nodiscard]] const std::string& listen_error() const { return listener_.error; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    router::Router routes_;  // outlives the loops that read it
    server::ListenResult listener_;
    std::uint16_t port_ = 0;
    std::unique_ptr<server::EventLoops> loops_;
    std::thread accept_thread_;
    std::string accept_result_;
};

// A fresh server and a zero total for every test.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.listening()) << server_.listen_error();
        endpoints::addierer = 0;
    }
    [[nodiscard]] Client Connect(const std::string& host = "127.0.0.1") const {
        return Client(host, server_.port());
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

}  // namespace wire
