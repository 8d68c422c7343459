// The Linux count (affinity mask and cgroup quotas) beside the POSIX one (the CPUs online);
// server/system.h says which this build compiles.
#include "server/cpus.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "server/system.h"

#if SERVICE_LINUX
#include <sched.h>
#endif

namespace server {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

// The process's cgroup paths from /proc/self/cgroup: the v2 path ("0::/x") and the v1 path of
// the hierarchy that holds the cpu controller ("4:cpu,cpuacct:/x").
struct CgroupPaths {
    std::optional<std::string> v2;
    std::optional<std::string> v1_cpu;
};

CgroupPaths OwnCgroups(std::string_view proc_self_cgroup) {
    CgroupPaths paths;
    std::istringstream lines{std::string(proc_self_cgroup)};
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            paths.v2 = path;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "cpu") {
                paths.v1_cpu = path;
            }
        }
    }
    return paths;
}

// The tightest quota on the way from the process's cgroup up to the root: a parent's quota
// binds its children too. cgroup_root is where the cgroup file systems are mounted.
std::optional<std::size_t> CgroupCpuLimit(std::string_view proc_self_cgroup,
                                          const std::string& cgroup_root) {
    std::optional<std::size_t> limit;
    const auto tighten = [&limit](std::optional<std::size_t> cpus) {
        if (cpus && (!limit || *cpus < *limit)) {
            limit = cpus;
        }
    };
    const CgroupPaths own = OwnCgroups(proc_self_cgroup);
    const auto walk_up = [](std::string path, const auto& visit) {
        for (;;) {
            visit(path);
            if (path.empty() || path == "/") {
                return;
            }
            const std::size_t slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    };
    if (own.v2) {
        walk_up(*own.v2, [&](const std::string& path) {
            tighten(CpusFromCpuMax(ReadFile(cgroup_root + path + "/cpu.max")));
        });
    }
    if (own.v1_cpu) {
        for (const char* hierarchy : {"/cpu,cpuacct", "/cpu"}) {
            walk_up(*own.v1_cpu, [&](const std::string& path) {
                std::string dir = cgroup_root;
                dir.append(hierarchy).append(path);
                const auto quota = ParseInt(ReadFile(dir + "/cpu.cfs_quota_us"));
                const auto period = ParseInt(ReadFile(dir + "/cpu.cfs_period_us"));
                if (quota && period) {
                    tighten(CpusFromQuota(*quota, *period));
                }
            });
        }
    }
    return limit;
}

}  // namespace

std::optional<std::size_t> CpusFromQuota(std::int64_t quota_us, std::int64_t period_us) {
    if (quota_us <= 0 || period_us <= 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>((quota_us + period_us - 1) / period_us);
}

std::optional<std::size_t> CpusFromCpuMax(std::string_view cpu_max) {
    const std::size_t blank = cpu_max.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    const auto quota = ParseInt(cpu_max.substr(0, blank));  // "max" reads as no number
    const auto period = ParseInt(cpu_max.substr(blank + 1));
    if (!quota || !period) {
        return std::nullopt;
    }
    return CpusFromQuota(*quota, *period);
}

#if SERVICE_LINUX
// The affinity mask (taskset, a container's cpuset) counts, not the CPUs online; a cgroup
// quota on the way up to the root caps it further.
std::size_t UsableCpus() {
    std::size_t cpus = std::max(1U, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return server::UsableCpus(cpus, ReadFile("/proc/self/cgroup"), "/sys/fs/cgroup");
}
#else
// The CPUs online. Without an affinity mask or quota to consult, a process confined to fewer
// CPUs runs more loops than it has CPUs: they take turns, which costs latency, not replies.
std::size_t UsableCpus() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}
#endif

std::size_t UsableCpus(std::size_t allowed, std::string_view proc_self_cgroup,
                       const std::string& cgroup_root) {
    std::size_t cpus = allowed;
    if (const auto limit = CgroupCpuLimit(proc_self_cgroup, cgroup_root)) {
        cpus = std::min(cpus, *limit);
    }
    return std::max<std::size_t>(cpus, 1);
}

}  // namespace server
