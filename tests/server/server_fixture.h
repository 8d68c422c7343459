// The real server in the test process: the service's route table, a listener on a free port,
// two event loops (one on a thread of the test's own), torn down after each test.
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
        serve_thread_ =
            std::thread([this] { serve_result_ = server::Serve(listener_.fd, routes_, 2); });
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
