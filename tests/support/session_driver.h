// Plays the socket layer's part for a session on byte strings: each arrival handed over in a
// fresh exact-size buffer that is freed after the call, then all output taken and Continue
// followed until the session wants input or ends.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/session.h"
#include "support/split_feed.h"

namespace testing_support {

class SessionDriver {
public:
    using Next = http::Session::Next;

    explicit SessionDriver(http::Session& session) : session_(session) {}

    // How many of the pending bytes the client takes in one write (1 to pending); all of
    // them unless set.
    std::function<std::size_t(std::string_view pending)> take;
    // Sees each step's whole output before any of it is taken, empty ones included.
    std::function<void(std::string_view output)> on_step;

    // One arrival, then the output drained.
    void Receive(std::string_view bytes) {
        {
            const ExactCopy copy(bytes);
            session_.Receive(copy.view());
        }
        Drain();
    }

    // The client's end, then the output drained.
    void End() {
        session_.ReceiveEnd();
        Drain();
    }

    // input in arrivals ending at ends (ascending byte counts), then, with end_input, the
    // client's end; a session that stops reading is given nothing more.
    void Feed(std::string_view input, const std::vector<std::size_t>& ends, bool end_input) {
        std::size_t begin = 0;
        for (const std::size_t end : ends) {
            if (last != Next::Read) {
                return;
            }
            Receive(input.substr(begin, end - begin));
            begin = end;
        }
        if (end_input && last == Next::Read) {
            End();
        }
    }

    // Takes the output and goes on while the session has more without reading.
    void Drain() {
        for (;;) {
            if (on_step) {
                on_step(session_.Output());
            }
            while (!session_.Output().empty()) {
                const std::string_view pending = session_.Output();
                const std::size_t n = take ? take(pending) : pending.size();
                out.append(pending.substr(0, n));
                session_.Sent(n);
            }
            last = session_.next();
            if (last != Next::Continue) {
                return;
            }
            ++continues;
            session_.Continue();
        }
    }

    std::string out;         // every byte taken so far
    Next last = Next::Read;  // Read: it waits for more; otherwise how it ended
    int continues = 0;       // how often the session went on without reading

private:
    http::Session& session_;
};

}  // namespace testing_support
