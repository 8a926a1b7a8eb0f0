/*
 * Checks the code that reads kernel release, CPU load, UDP drops and free space, and that moves
 * threads between CPUs. Parsers get literal text or fixture files, so that odd input can be tried;
 * functions that read the live system are compared with values obtained separately here through
 * uname, sched_getaffinity, /proc/stat or statvfs. Load is measured between two CpuSample
 * readings, and the resulting list of busy CPUs has the form that the placement functions take.
 */
#include "engine/sys/osutil.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

TEST(KernelReleaseTest, ParsesMajorAndMinor) {
  const struct {
    std::string release;
    bool at_least_5_8;
  } cases[] = {
      {"5.8.0", true},
      {"5.7.19", false},
      {"6.1.0-13-amd64", true},
      {"4.19", false},
      {"5", false},
      {"6", false},  // no minor number, so nothing can be said
      {"", false},
      {"abc", false},
      {"10.0", true},
      {"5.8.0-63-generic", true},
      {"5.4.0", false},
      {"6.1.55", true},
      {"5.8", true},
      {"5.10.0\n", true},
      {"+5.8.0", true},
      {"5.x", false},
      {"5..8", false},
      {".5.8", false},
      {"4294967295.0", true},
      // Beyond 32 bits, even where the low bits would read as a new release.
      {"4294967302.0", false},
      {"5.4294967304", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("release \"" + c.release + "\"");
    // 4294967302 is 2^32 + 6 and 4294967304 is 2^32 + 8. Numbers cut to 32 bits would read as 6.0
    // and 5.8 and wrongly pass, so an overflow has to count as unreadable.
    EXPECT_EQ(kernel_release_at_least_5_8(c.release), c.at_least_5_8);
  }
}

TEST(KernelReleaseTest, AnswersForTheRunningKernel) {
  // Worked out here from uname's release, not by the parser under test.
  struct utsname uts {};
  ASSERT_EQ(::uname(&uts), 0);
  unsigned major = 0;
  unsigned minor = 0;
  ASSERT_EQ(std::sscanf(uts.release, "%u.%u", &major, &minor), 2) << uts.release;
  const bool expected = major > 5 || (major == 5 && minor >= 8);
  // Despite its name, kernel_release() gives a yes or no, whether the running kernel is at least
  // 5.8, and not the release text.
  EXPECT_EQ(kernel_release(), expected) << uts.release;
  EXPECT_EQ(kernel_release(), expected) << "a second answer from the same reading";
}

// The calling thread's CPUs as the kernel's mask has them, read here rather than by
// the code under test.
std::vector<uint32_t> cpus_of_this_thread() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Pid 0 stands for the calling thread, not the whole process, which matters to the test that
  // moves a thread of its own.
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  std::vector<uint32_t> out;
  // Counting upwards gives a sorted list, so it can be compared directly with thread_cpus().
  for (uint32_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mask)) out.push_back(c);
  }
  return out;
}

// One more than the highest n of a "cpu<n> " line of /proc/stat, counted by hand.
size_t cpus_listed_in_proc_stat() {
  std::ifstream in("/proc/stat");
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned n = 0;
    char space = 0;
    // The digit must follow "cpu" directly. sscanf's %u skips blanks, so without this test the
    // summary line "cpu  123 ..." would be taken for CPU 123.
    if (line.size() > 3 && line.rfind("cpu", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[3])) &&
        std::sscanf(line.c_str(), "cpu%u%c", &n, &space) == 2 && space == ' ') {
      // The highest number counts, not the number of lines: with cpu0 and cpu2 alone the result is
      // 3, just as parse_proc_stat fills the gap with zeros.
      count = std::max<size_t>(count, n + 1);
    }
  }
  return count;
}

// --- CPU placement, receive-buffer drops and free space ----------------------------

std::string fixture(const std::string& name) {
  std::ifstream in(test::data_dir() + "/engine/" + name, std::ios::binary);
  // A missing file reads as empty text, and for some parsers that gives the very value a test
  // expects, such as 0 drops. The failure is therefore reported here.
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcStatTest, ReadsPerCpuLinesOnly) {
  const CpuSample s = parse_proc_stat(fixture("proc-stat-before.txt"));
  ASSERT_EQ(s.cpus.size(), 7u);
  for (const auto& [softirq, total] : s.cpus) {
    EXPECT_EQ(softirq, 100u);
    EXPECT_EQ(total, 1000u);
  }

  const struct {
    const char* name;
    const char* text;
    // Each pair is the softirq time, the seventh number, and the sum of the line: six ones and a 9
    // give {9, 15}. A line with a bad field is dropped whole.
    std::vector<std::pair<uint64_t, uint64_t>> cpus;
  } cases[] = {
      {"summary line only", "cpu  1 2 3 4 5 6 7\n", {}},
      {"gap filled with zeros", "cpu2 1 1 1 1 1 1 9\n", {{0, 0}, {0, 0}, {9, 15}}},
      {"carriage return and plus", "cpu+1 1 1 1 1 1 1 2\r\n", {{0, 0}, {2, 8}}},
      {"six numbers are too few", "cpu0 1 1 1 1 1 1\n", {}},
      {"a field that is no number", "cpu0 1 1 1 1 1 1 1 x\n", {}},
      {"a negative field", "cpu0 1 1 1 1 1 1 -1\n", {}},
      {"CPU 1024 and above ignored", "cpu1024 1 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1\n",
       {{0, 0}, {1, 7}}},
      {"cpu without a number", "cpux 1 1 1 1 1 1 1\n", {}},
      {"tabs and no final newline", "cpu0\t1\t1 1 1 1 1 5", {{5, 11}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_proc_stat(c.text).cpus, c.cpus);
  }
}

TEST(BusyCpusTest, PicksSoftirqBusyCpusBusiestFirstAndStable) {
  const CpuSample before = parse_proc_stat(fixture("proc-stat-before.txt"));
  const CpuSample after = parse_proc_stat(fixture("proc-stat-after.txt"));
  // Shares: 10 %, 40 %, 5 %, 40 %, exactly 3 %, 2.9 %, 0; CPU 7 only in the second.
  const struct {
    uint64_t limit;
    std::vector<uint32_t> busy;
  } cases[] = {
      {16, {1, 3, 0, 2, 4}},
      {2, {1, 3}},  // the two at 40 %, in CPU order
      {1, {1}},
      {0, {}},
  };
  // The limit of 3 % is inclusive, so CPU 4 counts and CPU 5 with 2.9 % does not. CPU 7 has no
  // earlier reading to compare with and is left out.
  for (const auto& c : cases) {
    EXPECT_EQ(busy_cpus_between(before, after, c.limit), c.busy) << "limit " << c.limit;
  }
  // Here no time has passed between the readings, so there is no total to take a share of.
  EXPECT_TRUE(busy_cpus_between(after, after, 16).empty()) << "identical readings";
  // With unsigned counters a plain subtraction would wrap to a huge value and make idle CPUs look
  // busy.
  EXPECT_TRUE(busy_cpus_between(after, before, 16).empty()) << "counters going back";
  EXPECT_TRUE(busy_cpus_between(CpuSample{}, after, 16).empty()) << "first reading";
}

TEST(BusyCpusTest, ReplacesTheCallersSampleWithTheLiveReading) {
  const size_t listed = cpus_listed_in_proc_stat();
  if (listed == 0) GTEST_SKIP() << "/proc/stat unreadable here";
  CpuSample sample;
  // The first call has only the empty sample to compare with; what it does is fill the sample for
  // the next call.
  EXPECT_TRUE(busy_cpus(sample, 4).empty()) << "nothing to compare with yet";
  EXPECT_EQ(sample.cpus.size(), listed);
  // busy_cpus overwrites the sample, so the earlier reading is copied for the comparison below.
  CpuSample before = sample;
  const std::vector<uint32_t> busy = busy_cpus(sample, 2);
  // Which CPUs are busy depends on the machine, so only the limit and the range of the numbers can
  // be checked.
  EXPECT_LE(busy.size(), 2u);
  for (const uint32_t c : busy) EXPECT_LT(c, sample.cpus.size());
  EXPECT_EQ(sample.cpus.size(), listed);
  // Counters only grow, and the new reading is a later one.
  ASSERT_EQ(before.cpus.size(), sample.cpus.size());
  uint64_t total_before = 0;
  uint64_t total_after = 0;
  for (size_t i = 0; i < sample.cpus.size(); ++i) {
    EXPECT_GE(sample.cpus[i].second, before.cpus[i].second) << "cpu " << i;
    total_before += before.cpus[i].second;
    total_after += sample.cpus[i].second;
  }
  EXPECT_GE(total_after, total_before);
}

TEST(AvoidCpusTest, KeepsEnoughCpus) {
  const std::vector<uint32_t> allowed = {0, 1, 2, 3};
  const struct {
    std::vector<uint32_t> busy;
    uint64_t keep;
    std::vector<uint32_t> target;
  } cases[] = {
      {{1}, 2, {0, 2, 3}},
      {{0, 1, 2}, 2, {0, 1, 2, 3}},  // one would remain: keep them all
      {{}, 2, {0, 1, 2, 3}},
      {{7}, 4, {0, 1, 2, 3}},
      {{0, 1, 2, 3}, 0, {}},
  };
  // Busy CPUs are removed only if at least `keep` remain. CPU 7 is not among the allowed ones, so
  // removing it leaves 4 of 4; with a `keep` of 0 even an empty result stands.
  for (const auto& c : cases) EXPECT_EQ(cpus_avoiding(allowed, c.busy, c.keep), c.target);
  const std::vector<uint32_t> reversed = {3, 2, 1, 0};
  // The result keeps the order of the allowed list and is not sorted.
  EXPECT_EQ(cpus_avoiding(reversed, std::vector<uint32_t>{2}, 1),
            (std::vector<uint32_t>{3, 1, 0}));
}

// The moves happen on a thread of the test's own, so the test runner keeps its CPUs.
TEST(AvoidCpusTest, MovesTheCallingThreadAndBack) {
  const std::vector<uint32_t> mine = cpus_of_this_thread();
  EXPECT_EQ(thread_cpus(), mine);
  if (mine.size() < 4) GTEST_SKIP() << "needs 4 CPUs, has " << mine.size();
  std::vector<uint32_t> after_avoid, after_repeat, after_restore, applied;
  std::thread t([&] {
    // `allowed` is the full set to choose from and go back to; `applied` records what was last
    // set.
    CpuAffinity affinity{.allowed = {mine[0], mine[1], mine[2], mine[3]}, .applied = {}};
    avoid_cpus(affinity, std::vector<uint32_t>{mine[1]}, 2);
    after_avoid = cpus_of_this_thread();
    // Copied now, because the next avoid_cpus call may change it.
    applied = affinity.applied;
    // Nothing left but all of them: keep everything.
    avoid_cpus(affinity, std::vector<uint32_t>{mine[0], mine[1], mine[2]}, 2);
    after_repeat = cpus_of_this_thread();
    restore_cpu_affinity(affinity);
    after_restore = cpus_of_this_thread();
  });
  // The thread writes its results into this function's vectors, so they may be read only after the
  // join.
  t.join();
  EXPECT_EQ(after_avoid, (std::vector<uint32_t>{mine[0], mine[2], mine[3]}));
  EXPECT_EQ(applied, (std::vector<uint32_t>{mine[0], mine[2], mine[3]}));
  EXPECT_EQ(after_repeat, (std::vector<uint32_t>{mine[0], mine[1], mine[2], mine[3]}));
  // Restoring goes back to the four in `allowed`. On a machine with more CPUs that is fewer than
  // the thread had at its start.
  EXPECT_EQ(after_restore, (std::vector<uint32_t>{mine[0], mine[1], mine[2], mine[3]}));
}

TEST(RcvbufErrorsTest, ReadsTheUdpColumnOnly) {
  EXPECT_EQ(parse_udp_rcvbuf_errors(fixture("snmp-typical.txt")), 1234u);
  EXPECT_EQ(parse_udp_rcvbuf_errors(fixture("snmp-without-rcvbuf-column.txt")), 0u);
  // The column is found by its name in the header line, and the value is taken from the same place
  // in the next "Udp:" line. Whatever can't be read in full gives 0: "12x" is not taken as 12, and
  // 2^64 is not wrapped, while 2^64 - 1 still fits.
  const struct {
    const char* name;
    const char* text;
    uint64_t value;
  } cases[] = {
      {"empty", "", 0},
      {"header only", "Udp: InDatagrams RcvbufErrors\n", 0},
      {"value missing", "Udp: InDatagrams RcvbufErrors\nUdp: 5\n", 0},
      {"not a number", "Udp: RcvbufErrors\nUdp: 12x\n", 0},
      {"plus sign", "Udp: RcvbufErrors\nUdp: +12\n", 12},
      {"overflow", "Udp: RcvbufErrors\nUdp: 18446744073709551616\n", 0},
      {"largest", "Udp: RcvbufErrors\nUdp: 18446744073709551615\n", 18446744073709551615u},
      {"UdpLite alone", "UdpLite: RcvbufErrors\nUdpLite: 7\n", 0},
      {"carriage returns", "Udp: A RcvbufErrors\r\nUdp: 1 8\r\n", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_udp_rcvbuf_errors(c.text), c.value) << c.name;
  // Live: whatever the kernel counts; never fails.
  (void)read_udp_rcvbuf_errors();
}

TEST(FreeSpaceTest, MeasuresTheNearestExistingAncestor) {
  const std::filesystem::path dir = ::testing::TempDir();
  const std::optional<SpaceInfo> here = free_space_at(dir);
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(here->total, 0u);
  EXPECT_LE(here->available, here->total);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  // f_blocks counts in units of f_frsize; f_bsize may differ from it and would then give a wrong
  // total.
  EXPECT_EQ(here->total, uint64_t{vfs.f_frsize} * vfs.f_blocks);

  // None of the last three parts need exist: the search goes up to the temporary folder, so the
  // space can be asked for before a target folder is made.
  const std::optional<SpaceInfo> deeper = free_space_at(dir / "not-yet" / "a" / "b.bin");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_EQ(deeper->total, here->total);

  const std::optional<SpaceInfo> root = free_space_at("/");
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  EXPECT_EQ(root->total, uint64_t{vfs.f_frsize} * vfs.f_blocks);

  // The length of 8 keeps the zero byte in the string. Without it the text would end at "/tmp/a",
  // and /tmp would supply an answer for a path that no system call can take.
  EXPECT_FALSE(free_space_at(std::string("/tmp/a\0b", 8)).has_value());
  // A relative path whose first part is missing has no ancestor left to measure; the current
  // folder is not used in its place.
  EXPECT_FALSE(free_space_at("no-such-relative-dir/x").has_value());
  EXPECT_FALSE(free_space_at("").has_value());
}

}  // namespace
}  // namespace tarlume
