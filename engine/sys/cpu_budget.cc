/*
 * Works out how many CPUs this process can use by taking its affinity count and lowering it to the
 * tightest cgroup quota. The group's path comes from /proc/self/cgroup, and each level from that
 * group up to the mount's root is then read for a cpu.max. A level or file that cannot be read or
 * parsed adds no limit, so the affinity count stands when no quota is found. Nothing is cached
 * between calls.
 */
#include "engine/sys/cpu_budget.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace tarlume {
namespace {

// Accepts only a text that is a number from end to end: an empty text, "12a" and a value beyond 64
// bits all give none.
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}


}  // namespace

std::optional<uint32_t> cpu_max_limit(std::string_view cpu_max) {
  const std::string_view line = trim(cpu_max);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = line.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const std::optional<uint64_t> quota = parse_u64(quota_text);
  const std::optional<uint64_t> period = parse_u64(trim(line.substr(space + 1)));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up by the remainder, since adding period - 1 first could overflow. "250000 100000"
  // gives 2 + 1 = 3 and "50000 100000" gives 0 + 1 = 1; a quota of 0 is raised to 1 by the clamp.
  const uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::clamp<uint64_t>(cpus, 1, UINT32_MAX));
}

// The result is a view into the given text, so it is valid only as long as the caller keeps that
// text.
std::optional<std::string_view> cgroup_v2_path(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.substr(0, 3) == "0::") return trim(line.substr(3));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<uint32_t> cgroup_cpu_limit(const std::filesystem::path& mount, std::string_view group) {
  std::optional<uint32_t> tightest;
  // The quota of any ancestor caps the group too: walk up to the root.
  std::string_view at = group;
  for (;;) {
    while (!at.empty() && at.back() == '/') at.remove_suffix(1);
    std::filesystem::path dir = mount;
    // Appending an absolute path would replace the mount, so the leading slash is dropped. For
    // "/a/b" the walk reads cpu.max in a/b, in a and then in the mount itself, where the empty
    // path ends the loop.
    if (!at.empty()) dir /= std::filesystem::path(std::string(at)).relative_path();
    if (const std::optional<std::string> text = read_small_file((dir / "cpu.max").c_str())) {
      if (const std::optional<uint32_t> limit = cpu_max_limit(*text)) {
        tightest = tightest ? std::min(*tightest, *limit) : *limit;
      }
    }
    if (at.empty()) break;
    const auto slash = at.rfind('/');
    at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
  }
  return tightest;
}

uint32_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's own mask.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  uint32_t cpus = static_cast<uint32_t>(std::max(CPU_COUNT(&set), 1));
  if (const std::optional<std::string> self = read_small_file("/proc/self/cgroup")) {
    if (const std::optional<std::string_view> group = cgroup_v2_path(*self)) {
      if (const std::optional<uint32_t> limit = cgroup_cpu_limit("/sys/fs/cgroup", *group)) {
        // A quota can only lower the count: 8 allowed CPUs with a limit of 2 give 2, and 2 with a
        // limit of 8 stay 2.
        cpus = std::min(cpus, *limit);
      }
    }
  }
  return cpus;
}

}  // namespace tarlume
