// The event-loop threads: one event loop (server/loop.h) per CPU the process may use. The
// first also accepts, for all of them, and hands each new connection to a loop
// (server/handoff.h), where it lives for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "server/loop.h"

namespace server {

// How many CPUs the process may run on: its affinity mask, capped by a cgroup CPU quota
// (v2 cpu.max, or v1 cfs_quota_us / cfs_period_us) when one is set; never less than 1.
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

// Runs `loops` event loops, the calling thread as one of them, until accepting fails with an
// error that is not temporary; returns that error's text. Temporary failures (out of
// descriptors or memory) are written to standard error and retried after 5 ms, doubling to
// at most 1 s, one pause at a time for all loops together. The loops wait on completion
// rings where the kernel allows them, and on readiness otherwise (or when engine says so):
// the same bytes and lines either way.
[[nodiscard]] std::string Serve(int listen_fd, const http::Dispatcher& dispatcher,
                                std::size_t loops, Engine engine = Engine::Ring);

}  // namespace server
