#include "server/serve.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/acceptor.h"
#include "server/handoff.h"
#include "server/loop.h"
#include "server/memory.h"
#include "server/platform.h"
#include "server/trim.h"

namespace server {
std::string Serve(int listen_fd, const http::Dispatcher& dispatcher, std::size_t loops,
                  Engine engine) {
    loops = std::max<std::size_t>(loops, 1);
    // Large blocks get pages of their own, so they leave no holes pinned by the small
    // objects of connections that stay open.
    TuneAllocator();
    platform::PrepareSending();
    AcceptControl control;
    // Declared first, so they go last: connections still open are dropped with their loops,
    // after the acceptor, inboxes and trimmers that refer to those loops.
    std::vector<std::unique_ptr<Loop>> event_loops;
    std::vector<std::unique_ptr<Inbox>> inboxes;
    std::unique_ptr<Acceptor> acceptor;
    std::vector<std::unique_ptr<Trimmer>> trimmers;
    std::vector<Inbox*> handoff{nullptr};  // the first loop accepts, and keeps its share
    for (std::size_t i = 0; i < loops; ++i) {
        // Every loop opens its readiness source at start-up: done lazily by the first
        // connection, it would fail exactly when descriptors run short.
        event_loops.push_back(std::make_unique<Loop>(engine));
        Loop& loop = *event_loops.back();
        if (loop.error() != 0) {
            return std::string(loop.failed_call())
                .append(": ")
                .append(platform::ErrorText(loop.error()));
        }
        control.AddLoop(&loop);
        if (i > 0) {
            // The first loop accepts sockets as its own engine wants them.
            inboxes.push_back(
                std::make_unique<Inbox>(loop, dispatcher, event_loops[0]->ring() != nullptr));
            handoff.push_back(inboxes.back().get());
        }
        trimmers.push_back(std::make_unique<Trimmer>(loop));
        trimmers.back()->Start();
    }
    acceptor = std::make_unique<Acceptor>(*event_loops[0], listen_fd, dispatcher, control, handoff);
    if (std::string failed = acceptor->Start(); !failed.empty()) {
        return failed;
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops; ++i) {
        threads.emplace_back([loop = event_loops[i].get()] { loop->Run(); });
    }
    event_loops[0]->Run();
    for (std::thread& t : threads) {
        t.join();
    }
    trimmers.clear();
    acceptor.reset();
    inboxes.clear();
    event_loops.clear();
    return control.error();
}

}  // namespace server
