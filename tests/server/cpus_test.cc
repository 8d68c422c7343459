// How many event loops the process runs: the CPUs a cgroup quota allows, read from the
// kernel's own texts, and never more than the CPUs the process may run on.
#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>

#include "server/event_loops.h"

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

TEST(UsableCpus, NeverMoreThanTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    EXPECT_GE(UsableCpus(), 1U);
    EXPECT_LE(UsableCpus(), allowed);
}

}  // namespace
}  // namespace server
