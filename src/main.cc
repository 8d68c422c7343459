// The service's entry: start line, route table, listening on port 8080, the accept loop,
// and the failure line when serving ends.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "endpoints/addierer.h"
#include "endpoints/teiler.h"
#include "router/router.h"
#include "server/console.h"
#include "server/cpus.h"
#include "server/listener.h"
#include "server/serve.h"

namespace {

constexpr std::uint16_t kPort = 8080;

// Ctrl+C ends the process at once with status 2 and writes nothing; open connections are
// simply dropped. _exit is async-signal-safe and skips every destructor on purpose.
void OnInterrupt(int /*signal*/) {
    _exit(2);
}

// Every connection holds a descriptor; the soft limit (often 1024) would refuse clients long
// before memory runs short, so take all that the hard limit allows.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void InstallSignalHandlers() {
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    (void)sigaction(SIGINT, &interrupt, nullptr);
    // A client that vanishes mid-reply must cost only its own connection.
    (void)std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main() {
    InstallSignalHandlers();
    RaiseDescriptorLimit();
    // The start line comes first, before the port is tried.
    (void)std::fputs("Server gestartet\n", stdout);
    (void)std::fflush(stdout);

    router::Router routes;
    routes.Handle("/teiler/{zahl}", endpoints::GetTeilerHandler()).Methods({"GET"});
    routes.Handle("/addierer", endpoints::PostAddiererHandler()).Methods({"POST"});

    const server::ListenResult listener = server::Listen(kPort);
    if (listener.fd < 0) {
        server::WriteFailureLine(listener.error);
        return 0;
    }
    // As many event loops as CPUs the process may use, this thread among them; they accept
    // and serve until accepting fails for good.
    const std::string error = server::Serve(listener.fd, routes, server::UsableCpus());
    server::WriteFailureLine(error);
    // No orderly shutdown: the process ends here, dropping whatever is open.
    (void)std::fflush(stdout);
    _exit(0);
}
