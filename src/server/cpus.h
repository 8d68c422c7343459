// How many CPUs the process may run on, which is how many event loops it runs
// (server/serve.h): the affinity mask and the cgroup CPU quotas, read from the kernel's
// own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// How many CPUs the process may run on: its affinity mask, capped by a cgroup CPU quota
// (v2 cpu.max, or v1 cfs_quota_us / cfs_period_us) when one is set; never less than 1. In the
// POSIX build (SERVICE_POSIX_ONLY): the CPUs online.
[[nodiscard]] std::size_t UsableCpus();
// The same from given inputs: allowed CPUs (the affinity mask's count), the text of
// /proc/self/cgroup, and the directory the cgroup file systems are mounted on
// ("/sys/fs/cgroup"), so the quota rules can be tried on a made-up tree.
[[nodiscard]] std::size_t UsableCpus(std::size_t allowed, std::string_view proc_self_cgroup,
                                     const std::string& cgroup_root);

// The CPUs a cgroup v2 "cpu.max" text allows ("150000 100000" allows 2, rounded up), or
// nullopt for "max" (no quota) and text that cannot be read.
[[nodiscard]] std::optional<std::size_t> CpusFromCpuMax(std::string_view cpu_max);
// The same for cgroup v1's two numbers; a quota of -1 means none.
[[nodiscard]] std::optional<std::size_t> CpusFromQuota(std::int64_t quota_us,
                                                       std::int64_t period_us);

}  // namespace server
