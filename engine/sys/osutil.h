// Small probes of the running Linux system that tune a transfer; none of them fails:
// a source that cannot be read gives the neutral answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarlume {

// Whether the running kernel is 5.8 or newer, read once per process from
// /proc/sys/kernel/osrelease; false when it cannot be read. Never fails; any thread
// (concurrent first callers wait for one reading).
bool kernel_release();

// Whether a release text names 5.8 or newer: the major number is the leading digits
// (after an optional "+"), the minor number the digits after the character that ends
// it. Either number missing or beyond 32 bits gives false. Never fails; any thread.
bool kernel_release_at_least_5_8(std::string_view release);

// CPU numbers are below this everywhere: affinity masks are 1024 bits (128 bytes).
inline constexpr uint32_t kMaxCpus = 1024;

// One reading of /proc/stat: for CPU n the pair (softirq jiffies, total jiffies);
// CPUs the file does not list are (0, 0). Kept by the caller between readings.
struct CpuSample {
  std::vector<std::pair<uint64_t, uint64_t>> cpus;
};

// Reads the per-CPU lines ("cpu<n> ...", n below 1024, at least 7 unsigned numbers) of a
// /proc/stat text; other lines, and lines with a field that is not a number, are
// skipped. Fails: never. Thread: any.
CpuSample parse_proc_stat(std::string_view text);

// The CPUs whose share of softirq time between two readings is at least 3 %, busiest
// first (ties in CPU order), at most `limit` of them.
// Fails: never. Thread: any.
std::vector<uint32_t> busy_cpus_between(const CpuSample& before, const CpuSample& after,
                                        uint64_t limit);

// Reads /proc/stat, answers busy_cpus_between the caller's sample and the new reading,
// and keeps the new reading in `sample`. When the file cannot be read: no CPUs, and the
// old sample stays. Fails: never. Thread: any.
std::vector<uint32_t> busy_cpus(CpuSample& sample, uint64_t limit);

// The CPU placement of one lane thread: the CPUs it may run on when it starts, and the
// set last applied by avoid_cpus (empty until then).
struct CpuAffinity {
  std::vector<uint32_t> allowed;
  std::vector<uint32_t> applied;
};

// The calling thread's CPUs, ascending; empty when they cannot be read.
// Fails: never. Thread: the one asking about itself.
std::vector<uint32_t> thread_cpus();

// The CPUs avoid_cpus moves to: `allowed` without the busy ones, in `allowed` order, or
// all of `allowed` when fewer than `keep` would remain.
// Fails: never. Thread: any.
std::vector<uint32_t> cpus_avoiding(std::span<const uint32_t> allowed,
                                    std::span<const uint32_t> busy, uint64_t keep);

// Moves the calling thread to cpus_avoiding(allowed, busy, keep) unless that is what
// it already has or is empty; `applied` changes only when the move worked.
// Fails: never; a refused move leaves the thread where it was. Thread: the lane's own.
void avoid_cpus(CpuAffinity& affinity, std::span<const uint32_t> busy, uint64_t keep);

// Puts the calling thread back on its allowed CPUs (nothing when none are known or they
// are what was applied). Fails: never. Thread: the lane's own.
void restore_cpu_affinity(CpuAffinity& affinity);

// The "RcvbufErrors" value of the Udp section of a /proc/net/snmp text; 0 when the
// section, the column or a parsable value is missing.
// Fails: never. Thread: any.
uint64_t parse_udp_rcvbuf_errors(std::string_view snmp);

// The kernel's count of UDP datagrams dropped for a full receive buffer, from
// /proc/net/snmp; 0 when it cannot be read. Fails: never. Thread: any.
uint64_t read_udp_rcvbuf_errors();

// User plus system CPU time of the whole process so far, in seconds; 0 when getrusage
// refuses. Fails: never. Thread: any.
double process_cpu_seconds();

// Space of a file system, in bytes.
struct SpaceInfo {
  uint64_t available = 0;  // fragment size x blocks free to unprivileged users
  uint64_t total = 0;      // fragment size x all blocks
  bool operator==(const SpaceInfo&) const = default;
};

// The space of the file system holding `path`, or of its nearest existing ancestor;
// none when statvfs fails, the path holds a NUL byte, or no ancestor exists.
// Fails: never. Thread: any.
std::optional<SpaceInfo> free_space_at(const std::filesystem::path& path);

}  // namespace tarlume
