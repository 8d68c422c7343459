// How many event loops the process runs: the CPUs a cgroup quota allows, read from the
// kernel's own texts, and never more than the CPUs the process may run on.
#include "server/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {
namespace {

TEST(UsableCpus, QuotaTexts) {
    struct QuotaCase {
        std::string_view cpu_max;
        std::optional<std::size_t> cpus;
    };
    const QuotaCase cases[] = {
        {"max 100000\n", std::nullopt},  // no quota
        {"100000 100000\n", 1},          // exactly one CPU
        {"50000 100000\n", 1},           // half a CPU still needs one loop
        {"150000 100000\n", 2},          // one and a half: rounded up
        {"400000 100000", 4},            // no line feed
        {"", std::nullopt},              // no such file
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpu_max);
        EXPECT_EQ(CpusFromCpuMax(c.cpu_max), c.cpus);
    }
    EXPECT_EQ(CpusFromQuota(-1, 100000), std::nullopt);  // cgroup v1: no quota
    EXPECT_EQ(CpusFromQuota(250000, 100000), 3U);
}

#if defined(SERVICE_POSIX_ONLY)
// Built on plain POSIX calls, the count is the CPUs online: no mask or quota to consult.
TEST(UsableCpus, TheCpusOnline) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(UsableCpus(), online > 0 ? static_cast<std::size_t>(online) : 1U);
}
#else
// The calling thread's affinity mask narrowed to the first `cpus` CPUs it may run on, as
// taskset would; the mask it had is put back afterwards.
class NarrowedAffinity {
public:
    explicit NarrowedAffinity(std::size_t cpus) {
        CPU_ZERO(&saved_);
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            return;
        }
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        std::size_t taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &narrow);
                ++taken;
            }
        }
        ok_ = taken == cpus && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    ~NarrowedAffinity() {
        if (ok_) {
            ::sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    NarrowedAffinity(const NarrowedAffinity&) = delete;
    NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The count follows the mask the process runs under, capped by the quota of its own cgroup:
// the same as the rule gives for that mask and this machine's cgroup files, and exactly one
// loop under a mask of one CPU.
TEST(UsableCpus, NeverMoreThanTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    EXPECT_GE(UsableCpus(), 1U);
    EXPECT_LE(UsableCpus(), allowed);
    const std::string own = ReadText("/proc/self/cgroup");
    EXPECT_EQ(UsableCpus(), UsableCpus(allowed, own, "/sys/fs/cgroup"));
    for (const std::size_t cpus : {std::size_t{1}, std::size_t{2}}) {
        if (cpus > allowed) {
            continue;
        }
        SCOPED_TRACE(cpus);
        const NarrowedAffinity narrowed(cpus);
        ASSERT_TRUE(narrowed.ok());
        EXPECT_EQ(UsableCpus(), UsableCpus(cpus, own, "/sys/fs/cgroup"));
        if (cpus == 1) {
            EXPECT_EQ(UsableCpus(), 1U);
        }
    }
    // The mask is the process's own again, for the tests that follow.
    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &set));
}
#endif

// A cgroup file tree in a fresh temporary directory, removed again afterwards.
class FakeCgroupRoot {
public:
    FakeCgroupRoot() {
        std::string dir = (std::filesystem::temp_directory_path() / "cgroup-XXXXXX").string();
        if (::mkdtemp(dir.data()) != nullptr) {
            root_ = dir;
        }
    }
    ~FakeCgroupRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeCgroupRoot(const FakeCgroupRoot&) = delete;
    FakeCgroupRoot& operator=(const FakeCgroupRoot&) = delete;

    // path is relative to the root, e.g. "a/b/cpu.max".
    void Write(const std::string& path, std::string_view text) const {
        const std::filesystem::path file = root_ / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    [[nodiscard]] bool ok() const { return !root_.empty(); }
    [[nodiscard]] std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
};

TEST(UsableCpus, CappedByTheTightestQuotaUpToTheRoot) {
    struct TreeCase {
        std::string_view name;
        std::size_t allowed;                                     // CPUs in the affinity mask
        std::string_view own;                                    // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
        std::size_t loops;
    };
    const TreeCase cases[] = {
        {"v2: one CPU's quota", 4, "0::/svc\n", {{"svc/cpu.max", "100000 100000\n"}}, 1},
        {"v2: no quota", 4, "0::/svc\n", {{"svc/cpu.max", "max 100000\n"}}, 4},
        {"v2: no files at all", 4, "0::/svc\n", {}, 4},
        {"v2: the parent's quota binds",
         4,
         "0::/a/b\n",
         {{"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
         2},
        {"v2: the child's is tighter",
         4,
         "0::/a/b\n",
         {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "100000 100000\n"}},
         1},
        {"v2: a quota above the mask", 2, "0::/svc\n", {{"svc/cpu.max", "800000 100000\n"}}, 2},
        {"v1: quota and period",
         8,
         "5:cpu,cpuacct:/svc\n4:memory:/svc\n0::/\n",
         {{"cpu,cpuacct/svc/cpu.cfs_quota_us", "150000\n"},
          {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1: no quota",
         8,
         "5:cpu,cpuacct:/svc\n",
         {{"cpu,cpuacct/svc/cpu.cfs_quota_us", "-1\n"},
          {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
         8},
        {"an empty mask still gets one loop", 0, "0::/\n", {}, 1},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeCgroupRoot tree;
        ASSERT_TRUE(tree.ok());
        for (const auto& [path, text] : c.files) {
            tree.Write(path, text);
        }
        EXPECT_EQ(UsableCpus(c.allowed, c.own, tree.root()), c.loops);
    }
}

}  // namespace
}  // namespace server
