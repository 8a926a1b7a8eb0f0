/*
 * Checks how many CPUs the process may use, from cgroup quotas and from the affinity mask. The
 * text parsers get literal lines, the walk up the cgroup tree gets a scratch folder, and
 * available_cpus is held against the live mask. An empty optional stands for "no limit known".
 */
#include "engine/sys/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "tests/support/files.h"

namespace tarlume {
namespace {

TEST(CpuBudget, ReadsTheQuotaLine) {
  struct Case {
    std::string line;
    std::optional<uint32_t> cpus;
  };
  const std::vector<Case> cases = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2}, {"150000 100000", 2},
      {"50000 100000\n", 1},          {"1 100000", 1},        {"800000 100000", 8},
      {"100000 0", std::nullopt},     {"", std::nullopt},     {"100000", std::nullopt},
      {"x 100000", std::nullopt},     {"-1 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The quota is divided by the period and rounded up: 150000 / 100000 gives 2, and 1 / 100000
    // still gives 1. A zero period or a malformed line gives no limit.
    EXPECT_EQ(cpu_max_limit(c.line), c.cpus);
  }
}

TEST(CpuBudget, FindsTheUnifiedHierarchyLine) {
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("4:memory:/x\n1:cpu:/\n"), std::nullopt);
}

TEST(CpuBudget, TakesTheTightestLimitOnTheWayToTheRoot) {
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  test::write_text(dir / "cpu.max", "max 100000\n");
  test::write_text(dir / "a/cpu.max", "300000 100000\n");
  test::write_text(dir / "a/b/cpu.max", "max 100000\n");
  test::write_text(dir / "a/b/c/cpu.max", "500000 100000\n");
  // From c upwards the limits are 5, none, 3 and none, so the parent's 3 wins over the folder's
  // own 5.
  EXPECT_EQ(cgroup_cpu_limit(dir.path(), "/a/b/c"), 3u);
  EXPECT_EQ(cgroup_cpu_limit(dir.path(), "/a/b/c/"), 3u);
  EXPECT_EQ(cgroup_cpu_limit(dir.path(), "/a/b"), 3u);
  EXPECT_EQ(cgroup_cpu_limit(dir.path(), "/"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit(dir.path(), "/not/there"), std::nullopt);
}

TEST(CpuBudget, NeverExceedsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  const uint32_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<uint32_t>(CPU_COUNT(&set)));

  // Narrowing the mask in a child narrows the answer.
  const std::string report = test::run_in_child(
      [&set] {
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof(one), &one) != 0) return std::string("sched_setaffinity failed");
        // An empty string is success, any other text the reason for the failure.
        return available_cpus() == 1 ? std::string() : "got " + std::to_string(available_cpus());
      },
      false);
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace tarlume
