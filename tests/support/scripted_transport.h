// A transport without a socket, for testing the connection driver: the test says what each
// receive finds and how much each send takes, and sees everything the driver asked for.
// Sends come in two shapes: taken at once up to a window (as readiness does it), or reported
// later, when the test finishes them (as a completion ring does it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <string>
#include <string_view>

#include "server/loop.h"
#include "server/transport.h"

namespace testing_support {

class ScriptedTransport final : public server::Transport {
public:
    enum class Sends { AtOnce, Later };

    explicit ScriptedTransport(server::Loop& loop, Sends sends = Sends::AtOnce)
        : Transport(loop), sends_(sends) {}
    // A test declares the transport after its loop, so it goes first: a connection still
    // open goes with it, as it would with its loop.
    ~ScriptedTransport() override {
        if (endpoint_ != nullptr) {
            endpoint_->Drop();
        }
    }
    ScriptedTransport(const ScriptedTransport&) = delete;
    ScriptedTransport& operator=(const ScriptedTransport&) = delete;

    // --- The script -----------------------------------------------------------------------
    // Bytes for one receive; reported to the connection at once, as a readiness edge is.
    void Deliver(std::string bytes) {
        Queue(std::move(bytes));
        Wake();
    }
    // The same without the report: what several of them bring is found by one wake-up.
    void Queue(std::string bytes) { input_.push_back(std::move(bytes)); }
    // With chunk > 0, every receive finds that many bytes more, without end.
    void Flood(std::size_t chunk) {
        flood_ = chunk;
        Wake();
    }
    // The peer's end, or its reset, after what was delivered.
    void DeliverEnd() {
        end_ = true;
        Wake();
    }
    void ResetByPeer() {
        gone_ = true;
        Wake();
    }
    // AtOnce: how many bytes the peer takes from now on (0: sends wait for the next window).
    void Window(std::size_t bytes) {
        window_ = bytes;
        Wake();
    }
    // Later: the send on its way reports n of its bytes gone (all of them by default).
    void FinishSend(std::size_t n = std::numeric_limits<std::size_t>::max()) {
        if (!in_flight_) {
            return;
        }
        n = std::min(n, in_flight_bytes_.size());
        in_flight_ = false;
        sent += in_flight_bytes_.substr(0, n);
        endpoint_->Sent(n);
        endpoint_->Woken();
    }
    // Later: how many other connections of the loop have a send on its way.
    std::size_t others_holding_sends = 0;
    // What a probe before closing finds.
    bool bytes_wait = false;
    // Close also stops the loop, for tests that wait for it.
    bool stop_on_close = false;

    // --- What the driver did --------------------------------------------------------------
    std::string sent;
    std::size_t receives = 0;   // receive calls that found something (or the end, or gone)
    std::size_t discarded = 0;  // bytes received after the sending side was shut down
    std::size_t sends_while_in_flight = 0;
    std::size_t largest_send = 0;  // the most bytes one send was offered
    bool shut = false;
    bool closed = false;
    std::chrono::steady_clock::time_point shut_at{};
    std::chrono::steady_clock::time_point closed_at{};
    [[nodiscard]] bool in_flight_now() const { return in_flight_; }

    // --- The transport --------------------------------------------------------------------
    bool Start(server::Endpoint& e) override {
        endpoint_ = &e;
        return true;
    }
    Io Receive(server::Endpoint& e) override {
        if (gone_) {
            ++receives;
            return Io::Gone;
        }
        std::string bytes;
        if (!input_.empty()) {
            bytes = std::move(input_.front());
            input_.pop_front();
        } else if (flood_ > 0) {
            bytes.assign(flood_, 'x');
        } else if (end_) {
            ++receives;
            e.ReceivedEnd();
            return Io::Done;
        } else {
            return Io::Wait;
        }
        ++receives;
        if (shut) {
            discarded += bytes.size();
        }
        e.Received(bytes);
        return Io::Done;
    }
    Io Send(server::Endpoint& e, std::string_view bytes, bool /*last*/) override {
        if (gone_) {
            return Io::Gone;
        }
        largest_send = std::max(largest_send, bytes.size());
        if (sends_ == Sends::Later) {
            if (in_flight_) {
                ++sends_while_in_flight;
                return Io::Wait;
            }
            in_flight_ = true;
            in_flight_bytes_.assign(bytes);
            return Io::Wait;
        }
        const std::size_t n = std::min(window_, bytes.size());
        if (n == 0) {
            return Io::Wait;
        }
        window_ -= n;
        sent.append(bytes.substr(0, n));
        e.Sent(n);
        return Io::Done;
    }
    [[nodiscard]] std::size_t SendsHeld() const override {
        return sends_ == Sends::Later ? others_holding_sends + (in_flight_ ? 1 : 0) : 0;
    }
    Unread Probe(server::Endpoint& /*e*/) override { return bytes_wait ? Unread::Yes : Unread::No; }
    [[nodiscard]] bool MayGoOn(const server::Endpoint& /*e*/, Want want) const override {
        switch (want) {
            case Want::Receive:
            case Want::Discard:
                return !in_flight_ && (!input_.empty() || flood_ > 0 || end_ || gone_);
            case Want::Send:
                return sends_ == Sends::Later ? !in_flight_ : window_ > 0 || gone_;
            case Want::Nothing:
                break;
        }
        return false;
    }
    void Await(server::Endpoint& /*e*/, Want want) override { awaiting = want; }
    void ShutdownSend(server::Endpoint& /*e*/) override {
        shut = true;
        shut_at = std::chrono::steady_clock::now();
    }
    void Close(server::Endpoint& e) override {
        closed = true;
        closed_at = std::chrono::steady_clock::now();
        endpoint_ = nullptr;
        if (stop_on_close) {
            loop().Stop();
        }
        e.Closed();
    }
    void Release(server::Socket& /*s*/) override {}

    Want awaiting = Want::Nothing;

private:
    // A report, as the loop would pass one on; the connection looks whether it may go on.
    void Wake() {
        if (endpoint_ != nullptr) {
            endpoint_->Woken();
        }
    }

    Sends sends_;
    server::Endpoint* endpoint_ = nullptr;
    std::deque<std::string> input_;
    std::size_t flood_ = 0;
    bool end_ = false;
    bool gone_ = false;
    std::size_t window_ = std::numeric_limits<std::size_t>::max();
    bool in_flight_ = false;
    std::string in_flight_bytes_;
};

}  // namespace testing_support
