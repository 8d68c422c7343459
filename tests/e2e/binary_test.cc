// The built service binary as its users see it: the console lines, port 8080 on both address
// families, the failure line when the port is taken, and the exit status after Ctrl+C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/wire_client.h"

namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kReply12 =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: "
    "35\r\n\r\n{\"Wert\":12,\"Teiler\":[1,2,3,4,6,12]}";

// The service as a child process with its standard output and error on pipes. The child is
// killed when the object goes, whatever the test did.
class ServiceProcess {
public:
    // max_descriptors > 0 caps the child's open files (soft and hard), to make accepting fail.
    // max_cpus > 0: the child may run on that many of the CPUs this process may use (the
    // first ones), as under taskset or a cpuset; the service makes a loop per CPU.
    explicit ServiceProcess(rlim_t max_descriptors = 0, int max_cpus = 0) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (max_descriptors > 0) {
                const rlimit limit{max_descriptors, max_descriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            if (max_cpus > 0) {
                cpu_set_t all;
                CPU_ZERO(&all);
                ::sched_getaffinity(0, sizeof all, &all);
                cpu_set_t first;
                CPU_ZERO(&first);
                for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < max_cpus; ++cpu) {
                    if (CPU_ISSET(cpu, &all)) {
                        CPU_SET(cpu, &first);
                        ++kept;
                    }
                }
                ::sched_setaffinity(0, sizeof first, &first);
            }
            ::execl(SERVICE_BINARY, SERVICE_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ServiceProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (int fd : {out_, err_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads from fd until n bytes are in or it ends or 5 s pass.
    static std::string ReadUpTo(int fd, std::size_t n) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (text.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - text.size()));
            if (got <= 0) {
                break;
            }
            text.append(buf, static_cast<std::size_t>(got));
        }
        return text;
    }
    std::string ReadStdout(std::size_t n) { return ReadUpTo(out_, n); }
    // Everything left on both pipes once the process has ended.
    std::string RestOfStdout() { return ReadUpTo(out_, 1 << 20); }
    std::string RestOfStderr() { return ReadUpTo(err_, 1 << 20); }
    std::string ReadStderr(std::size_t n) { return ReadUpTo(err_, n); }

    [[nodiscard]] bool HasExited() {
        int status = 0;
        reaped_ = reaped_ || ::waitpid(pid_, &status, WNOHANG) == pid_;
        return reaped_;
    }
    // Waits up to 5 s for the process to end; its wait status, or -1.
    int WaitForExit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    int err_ = -1;
};

// Another program on port 8080 would answer in the service's place: make sure none is there.
bool PortIsFree() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kPort);
    const bool is_free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return is_free;
}

// The binary listens once its start line is out and the port accepts; a few bounded tries.
wire::Client ConnectWhenReady(const std::string& host) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        wire::Client c(host, kPort);
        if (c.connected()) {
            return c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return wire::Client(host, kPort);
}

std::string Teiler12(const std::string& host) {
    wire::Client c = ConnectWhenReady(host);
    if (!c.connected() || !c.Send("GET /teiler/12 HTTP/1.1\r\nHost: x\r\n\r\n")) {
        return "no connection";
    }
    const auto replies = c.ReadReplies(1);
    return replies.size() == 1 ? replies[0].raw : "no reply";
}

// The body of the adder's reply to one addition on a fresh connection.
std::string Add(const std::string& host, const std::string& json) {
    wire::Client c = ConnectWhenReady(host);
    if (!c.connected() || !c.Send("POST /addierer HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(json.size()) + "\r\n\r\n" + json)) {
        return "no connection";
    }
    const auto replies = c.ReadReplies(1);
    return replies.size() == 1 ? replies[0].body : "no reply";
}

TEST(ServiceBinary, StartsAndAnswersOnBothFamilies) {
    ASSERT_TRUE(PortIsFree()) << "another program holds port 8080";
    ServiceProcess service;
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.ReadStdout(17), "Server gestartet\n");
    EXPECT_EQ(Teiler12("127.0.0.1"), kReply12);
    EXPECT_EQ(Add("127.0.0.1", "{\"Wert\":5}"), "{\"Hinzu\":5,\"Addierer\":5}");
    if (wire::HasIpv6Loopback()) {
        EXPECT_EQ(Teiler12("::1"), kReply12);
        EXPECT_EQ(Add("::1", "{\"Wert\":-2}"), "{\"Hinzu\":-2,\"Addierer\":3}");
    }
    EXPECT_FALSE(service.HasExited()) << service.RestOfStdout();
}

TEST(ServiceBinary, PortTakenGivesFailureLineAndStatus0) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    // Connections of earlier tests may linger in TIME_WAIT; a listener still blocks the port.
    const int one = 1;
    ASSERT_EQ(::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(kPort);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
        << "another program holds port 8080";
    ASSERT_EQ(::listen(taken, 1), 0);

    ServiceProcess service;
    ASSERT_TRUE(service.started());
    const int status = service.WaitForExit();
    ::close(taken);
    ASSERT_NE(status, -1) << "the service did not end";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The system's wording of the error is its own; one line of it.
    const std::string out = service.RestOfStdout();
    const std::string want = "Server gestartet\nStartproblem:  listen tcp :8080: bind: ";
    EXPECT_EQ(out.substr(0, want.size()), want) << out;
    ASSERT_GT(out.size(), want.size() + 1) << out;
    EXPECT_EQ(out.find('\n', want.size()), out.size() - 1) << out;
    EXPECT_NE(out.find("in use"), std::string::npos) << out;
    EXPECT_EQ(service.RestOfStderr(), "");
}

TEST(ServiceBinary, InterruptEndsWithStatus2AndNoOutput) {
    ASSERT_TRUE(PortIsFree()) << "another program holds port 8080";
    ServiceProcess service;
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.ReadStdout(17), "Server gestartet\n");
    // Serving, with a connection open, when the interrupt comes.
    wire::Client c = ConnectWhenReady("127.0.0.1");
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
    const int status = service.WaitForExit();
    ASSERT_NE(status, -1) << "the service did not end";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(service.RestOfStdout(), "");
    EXPECT_EQ(service.RestOfStderr(), "");
}

}  // namespace

TEST(ServiceBinary, AcceptErrorsAreLoggedAndRetriedWithGrowingDelay) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own to inspect memory; starved of them
    // it reports faults that are not there.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    ASSERT_TRUE(PortIsFree()) << "another program holds port 8080";
    // So few descriptors that the service runs out after a handful of connections. Each event
    // loop takes descriptors of its own, so the service is held to two CPUs (two loops):
    // on a machine of many, its loops alone would take all sixteen.
    ServiceProcess service(16, 2);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.ReadStdout(17), "Server gestartet\n");
    std::vector<wire::Client> clients;
    clients.push_back(ConnectWhenReady("127.0.0.1"));
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back("127.0.0.1", kPort);  // the kernel queues what is not accepted
    }
    // Three failures in a row: 5 ms, then doubled each time.
    std::string err;
    for (int i = 0; i < 2000 && std::count(err.begin(), err.end(), '\n') < 3; ++i) {
        err += service.ReadStderr(1);
    }
    const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \S+: accept4: )"
        R"([^;\n]+; retrying in (\d+ms|1s)\n)");
    std::vector<std::string> delays;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
        delays.push_back((*it)[1]);
    }
    ASSERT_GE(delays.size(), 3U) << err;
    EXPECT_EQ(delays[0], "5ms") << err;
    EXPECT_EQ(delays[1], "10ms") << err;
    EXPECT_EQ(delays[2], "20ms") << err;
    // Once descriptors are free again the service accepts and answers as before.
    clients.clear();
    EXPECT_EQ(Teiler12("127.0.0.1"), kReply12);
    EXPECT_FALSE(service.HasExited());
}

// Threads that share one CPU only take turns and add latency: a process allowed one CPU runs
// one thread, which both accepts and serves.
TEST(ServiceBinary, OneThreadWhenAllowedOneCpu) {
    ASSERT_TRUE(PortIsFree()) << "another program holds port 8080";
    ServiceProcess service(0, 1);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(Teiler12("127.0.0.1"), kReply12);
    std::ifstream status("/proc/" + std::to_string(service.pid()) + "/status");
    std::string threads;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            threads = line.substr(line.find_first_not_of(" \t", 8));
        }
    }
    EXPECT_EQ(threads, "1");
}
