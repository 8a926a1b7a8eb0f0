// Counts the processors this process may actually use: its CPU affinity, capped by the
// cgroup v2 CPU quota of its control group and every group above it.
//
// Worker pools size themselves from this, not from the machine's core count: in a
// container limited to two CPUs, eight busy threads only queue behind each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarlume {

// The CPUs a quota line of cgroup v2's cpu.max allows ("200000 100000" gives 2,
// "150000 100000" gives 2, "max 100000" gives none): the quota divided by the period,
// rounded up, at least 1. None for "max", an unreadable line or a zero period.
// Cannot fail; any thread.
std::optional<uint32_t> cpu_max_limit(std::string_view cpu_max);

// The cgroup v2 path of the process from the text of /proc/self/cgroup: the path of the
// "0::" line ("0::/user.slice/x" gives "/user.slice/x"); none without such a line.
// Cannot fail; any thread.
std::optional<std::string_view> cgroup_v2_path(std::string_view proc_self_cgroup);

// The tightest cpu.max limit on the way from `group` (a path as cgroup_v2_path gives
// it) up to the root of the hierarchy mounted at `mount`; none when no level limits it
// or nothing can be read. Cannot fail; any thread.
std::optional<uint32_t> cgroup_cpu_limit(const std::filesystem::path& mount, std::string_view group);

// Processors this process may run on: the affinity mask's count, capped by the cgroup
// v2 quota, at least 1; 1 when the affinity cannot be read. Read afresh at each call
// (a few small file reads). Cannot fail; any thread.
uint32_t available_cpus();

}  // namespace tarlume
