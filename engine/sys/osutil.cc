/*
 * Turns texts under /proc and a few system calls into numbers for CPU placement, receive drops,
 * CPU time and free space. The parsers take plain text, and thin readers fetch the file and hand
 * it over. For placement a caller keeps a CpuSample and a CpuAffinity: busy_cpus compares the
 * sample with a fresh reading, avoid_cpus moves the calling thread off the CPUs it is given, and
 * restore_cpu_affinity applies the allowed set again. `allowed` has to be filled first, since an
 * empty one leaves nowhere to move. The one piece of process-wide state is the cached kernel
 * answer.
 */
#include "engine/sys/osutil.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace tarlume {
namespace {

// Digits at `pos` as a 32-bit number, `pos` moved past them; none without a digit or
// when the number does not fit.
std::optional<uint32_t> take_u32(std::string_view s, size_t& pos) {
  uint64_t v = 0;
  const size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and the
    // 64-bit sum cannot wrap, however long the digit run.
    if (v > UINT32_MAX) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool read_release() {
  const std::optional<std::string> text = read_small_file("/proc/sys/kernel/osrelease");
  return text && kernel_release_at_least_5_8(*text);
}

}  // namespace

bool kernel_release_at_least_5_8(std::string_view release) {
  size_t pos = 0;
  if (pos < release.size() && release[pos] == '+') ++pos;
  const std::optional<uint32_t> major = take_u32(release, pos);
  // The minor number is required even when the major one would decide: "6" alone gives false.
  if (!major || pos >= release.size()) return false;
  ++pos;  // whatever ends the major number, usually "."
  const std::optional<uint32_t> minor = take_u32(release, pos);
  if (!minor) return false;
  // "5.15.0" passes because 15 >= 8 is compared as numbers; "6.1" passes on its major number, and
  // "4.19" fails whatever its minor number.
  return *major > 5 || (*major == 5 && *minor >= 8);
}

bool kernel_release() {
  // A failed reading is remembered too: the answer then stays false until the process ends.
  static const bool at_least_5_8 = read_release();
  return at_least_5_8;
}

// --- CPU placement, receive-buffer drops and free space ----------------------------

namespace {

// A fixed ASCII set, so the locale has no say and a negative char is harmless, which std::isspace
// does not promise.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next whitespace-separated word at or after pos; empty at the end.
std::string_view next_word(std::string_view s, size_t& pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  const size_t start = pos;
  while (pos < s.size() && !is_space(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// An unsigned decimal with an optional leading "+"; none on anything else or overflow.
std::optional<uint64_t> parse_u64(std::string_view word) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  // Also catches a lone "+", which is empty once its sign is gone.
  if (word.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could already wrap. With v = 1844674407370955161,
    // the digit 5 gives exactly UINT64_MAX and is taken, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Lines without their line feed and a trailing carriage return, in order.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The callback returns true to go on and false to stop.
    if (!f(line)) return;
    // For a last line without a line feed this lands one past the size and ends the loop; a text
    // ending in a line feed yields no extra empty line.
    pos = end + 1;
  }
}

bool set_thread_cpus(std::span<const uint32_t> cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  static_assert(sizeof(cpu_set_t) * 8 == kMaxCpus, "affinity masks are 1024 bits");
  for (const uint32_t c : cpus) {
    if (c < kMaxCpus) CPU_SET(c, &mask);
  }
  // Pid 0 means the calling thread, not the whole process. The kernel refuses a mask without a
  // usable CPU, so an empty list gives false and moves nothing.
  return ::sched_setaffinity(0, sizeof mask, &mask) == 0;
}

}  // namespace

CpuSample parse_proc_stat(std::string_view text) {
  CpuSample sample;
  for_each_line(text, [&](std::string_view line) {
    size_t pos = 0;
    std::string_view head = next_word(line, pos);
    if (!head.starts_with("cpu")) return true;
    head.remove_prefix(3);
    // "cpu" alone is the summary line; "cpu+3" counts as CPU 3 like "cpu3".
    const std::optional<uint64_t> n = head.empty() ? std::nullopt : parse_u64(head);
    // Returning true skips just this line. The limit also bounds the resize below to 1024 entries,
    // whatever number the text holds.
    if (!n || *n >= kMaxCpus) return true;
    uint64_t numbers = 0;
    uint64_t softirq = 0;
    uint64_t total = 0;
    for (std::string_view w = next_word(line, pos); !w.empty(); w = next_word(line, pos)) {
      const std::optional<uint64_t> v = parse_u64(w);
      if (!v) return true;
      ++numbers;
      // The columns start user, nice, system, idle, iowait, irq, softirq, so the seventh is the
      // one wanted.
      if (numbers == 7) softirq = *v;
      total += *v;
    }
    if (numbers < 7) return true;
    if (sample.cpus.size() <= *n) sample.cpus.resize(*n + 1, {0, 0});
    // The index is the CPU number, gaps included. "cpu2 10 0 20 60 0 0 10" stores {10, 100} at
    // index 2.
    sample.cpus[*n] = {softirq, total};
    return true;
  });
  return sample;
}

std::vector<uint32_t> busy_cpus_between(const CpuSample& before, const CpuSample& after,
                                        uint64_t limit) {
  struct Busy {
    uint32_t cpu;
    double share;
  };
  std::vector<Busy> kept;
  const size_t both = std::min(before.cpus.size(), after.cpus.size());
  for (size_t n = 0; n < both; ++n) {
    const auto [old_soft, old_total] = before.cpus[n];
    const auto [new_soft, new_total] = after.cpus[n];
    // Skips a CPU whose total stood still or fell, such as one the later reading lists as (0, 0).
    // The subtraction below therefore cannot wrap, nor the division meet a zero.
    if (new_total <= old_total) continue;
    const uint64_t soft = new_soft > old_soft ? new_soft - old_soft : 0;
    // From (100, 1000) to (130, 1600) the share is 30 / 600 = 0.05, which is kept.
    const double share = static_cast<double>(soft) / static_cast<double>(new_total - old_total);
    if (share >= 0.03) kept.push_back({static_cast<uint32_t>(n), share});
  }
  // `kept` is in CPU order here, and only a stable sort preserves that between equal shares.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Busy& a, const Busy& b) { return a.share > b.share; });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < kept.size() && i < limit; ++i) out.push_back(kept[i].cpu);
  return out;
}

// With an empty sample the answer is empty and the call just sets the baseline. Each later call
// covers the time since the last reading that worked.
std::vector<uint32_t> busy_cpus(CpuSample& sample, uint64_t limit) {
  const std::optional<std::string> text = read_small_file("/proc/stat");
  if (!text) return {};
  CpuSample now = parse_proc_stat(*text);
  std::vector<uint32_t> out = busy_cpus_between(sample, now, limit);
  sample = std::move(now);
  return out;
}

std::vector<uint32_t> thread_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // A kernel set up for more CPUs than the mask holds refuses this call as well.
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  std::vector<uint32_t> out;
  for (uint32_t c = 0; c < kMaxCpus; ++c) {
    if (CPU_ISSET(c, &mask)) out.push_back(c);
  }
  return out;
}

std::vector<uint32_t> cpus_avoiding(std::span<const uint32_t> allowed,
                                    std::span<const uint32_t> busy, uint64_t keep) {
  std::vector<uint32_t> out;
  for (const uint32_t c : allowed) {
    if (std::find(busy.begin(), busy.end(), c) == busy.end()) out.push_back(c);
  }
  // With allowed {0, 1, 2, 3} and busy {1, 2}, a `keep` of 2 gives {0, 3}, while 3 falls back to
  // all four: crowding onto too few CPUs is ruled out before avoiding busy ones.
  if (out.size() < keep) out.assign(allowed.begin(), allowed.end());
  return out;
}

void avoid_cpus(CpuAffinity& affinity, std::span<const uint32_t> busy, uint64_t keep) {
  std::vector<uint32_t> target = cpus_avoiding(affinity.allowed, busy, keep);
  // The target is empty when `allowed` is, or when `keep` is 0 and every allowed CPU is busy.
  if (target.empty() || target == affinity.applied) return;
  // Recorded only on success, so a refused move is tried again by the next call with the same
  // target.
  if (set_thread_cpus(target)) affinity.applied = std::move(target);
}

void restore_cpu_affinity(CpuAffinity& affinity) {
  if (affinity.allowed.empty() || affinity.applied == affinity.allowed) return;
  (void)set_thread_cpus(affinity.allowed);
}

uint64_t parse_udp_rcvbuf_errors(std::string_view snmp) {
  std::string_view header;
  std::string_view values;
  for_each_line(snmp, [&](std::string_view line) {
    // "UdpLite:" does not start with "Udp:", so its section never counts.
    if (!line.starts_with("Udp:")) return true;
    // The section is two lines with the same prefix: the first holds the column names, the second
    // the values.
    if (header.empty()) {
      header = line;
      return true;
    }
    values = line;
    return false;
  });
  if (values.empty()) return 0;
  size_t hp = 0;
  size_t vp = 0;
  // Both lines are walked in step, so the value is found by column name and not by a fixed
  // position. "Udp: InErrors RcvbufErrors" over "Udp: 5 2" gives 2; a values line that is too
  // short yields an empty word and so 0.
  for (std::string_view name = next_word(header, hp); !name.empty(); name = next_word(header, hp)) {
    const std::string_view value = next_word(values, vp);
    if (name == "RcvbufErrors") return parse_u64(value).value_or(0);
  }
  return 0;
}

uint64_t read_udp_rcvbuf_errors() {
  const std::optional<std::string> text = read_small_file("/proc/net/snmp");
  return text ? parse_udp_rcvbuf_errors(*text) : 0;
}

double process_cpu_seconds() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::optional<SpaceInfo> free_space_at(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // Bounded: every step drops one component, and a path without a parent ends it.
  for (;;) {
    const std::string& native = at.native();
    // c_str() would end at the NUL and name a different path.
    if (native.find('\0') != std::string::npos) return std::nullopt;
    struct stat st;
    // Any stat failure moves on to the parent, not just a missing file. For "/data/new/file" with
    // only "/data" present, the third try answers.
    if (!native.empty() && ::stat(native.c_str(), &st) == 0) {
      struct statvfs vfs;
      if (::statvfs(native.c_str(), &vfs) != 0) return std::nullopt;
      // Block counts are in units of f_frsize; f_bsize is only the preferred transfer size and may
      // differ.
      return SpaceInfo{
          .available = static_cast<uint64_t>(vfs.f_frsize) * static_cast<uint64_t>(vfs.f_bavail),
          .total = static_cast<uint64_t>(vfs.f_frsize) * static_cast<uint64_t>(vfs.f_blocks),
      };
    }
    std::filesystem::path parent = at.parent_path();
    // "/" is its own parent. A relative path ends at its first component, without trying the
    // current directory.
    if (parent.empty() || parent == at) return std::nullopt;
    at = std::move(parent);
  }
}

}  // namespace tarlume
