// The four rule tables as data, one row per cell: the local item, the server item and
// the synced row of one path, and the action the plan gives it.
#include <gtest/gtest.h>

#include "tests/sync/plan/plan_cases.h"

namespace tarlume {
namespace {

using test::PlanCase;

struct Cell {
  const char* mode;
  const char* local;
  const char* server;
  const char* synced;
  const char* want;
};

// Sides used below. The synced row: "F h=aa n=10 t=100 v=1". Unchanged local "F h=aa";
// changed local "F h=bb n=20"; unchanged server "F h=aa v=1"; changed server
// "F h=cc n=30 v=2"; both changed to the same content: "F h=dd n=40" and "F h=DD n=40 v=3".
const Cell kCells[] = {
    // First sync; R is never read, so a row there changes nothing.
    {"first both", "D", "D", "", "MarkSynced dir"},
    {"first send", "D", "D", "", "MarkSynced dir"},
    {"first receive", "D", "D", "", "MarkSynced dir"},
    {"first both", "F h=aa", "F h=AA v=1", "", "MarkSynced"},
    {"first send", "F h=aa", "F h=AA v=1", "", "MarkSynced"},
    {"first receive", "F h=aa", "F h=AA v=1", "F h=zz v=9", "MarkSynced"},
    {"first both", "F h=aa", "F h=bb n=12 v=1", "", "KeepBoth n=12"},
    {"first send", "F h=aa", "F h=bb n=12 v=1", "", "Send v=1 n=10"},
    {"first receive", "F h=aa", "F h=bb n=12 v=1", "", "KeepBoth n=12"},
    {"first both", "F h=aa", "", "", "Send new n=10"},
    {"first both", "D", "", "", "MakeRemoteFolder dir"},
    {"first send", "F h=aa", "", "", "Send new n=10"},
    {"first send", "D", "", "", "MakeRemoteFolder dir"},
    {"first receive", "F h=aa", "", "", "-"},
    {"first both", "", "F h=aa v=1", "", "Receive n=10"},
    {"first both", "", "D", "", "MakeLocalFolder dir"},
    {"first send", "", "F h=aa v=1", "", "-"},
    {"first receive", "", "F h=aa v=1", "", "Receive n=10"},
    {"first receive", "", "D", "", "MakeLocalFolder dir"},
    // First sync without a hash on one side: never assumed equal.
    {"first both", "F", "F h=aa v=1", "", "KeepBoth n=10"},
    {"first send", "F h=aa", "F v=1", "", "Send v=1 n=10"},
    {"first receive", "F h=", "F h= v=1", "", "KeepBoth n=10"},
    // A kind that differs: the server's kind for KeepBoth.
    {"first both", "F h=aa", "D", "", "KeepBoth dir"},

    // Later passes, both directions. L S R:
    {"both", "F h=aa", "F h=aa v=1", "F h=aa n=10 t=100 v=1", "-"},
    {"both", "D", "D", "F h=aa v=1", "MarkSynced dir"},
    {"both", "F h=dd n=40", "F h=DD n=40 v=3", "F h=aa v=1", "MarkSynced"},
    {"both", "F h=bb n=20", "F h=cc n=30 v=2", "F h=aa v=1", "KeepBoth n=30"},
    {"both", "F h=bb n=20", "F h=aa v=1", "F h=aa v=1", "Send v=1 n=20"},
    {"both", "F h=aa", "F h=cc n=30 v=2", "F h=aa v=1", "Receive n=30"},
    {"both", "D", "F h=aa v=1", "F h=aa v=1", "Send v=1 dir"},
    {"both", "F h=aa", "D", "F h=aa v=1", "Receive dir"},
    // Changes told without hashes: size and time here, version or size there.
    {"both", "F n=10 t=100", "F v=1", "F n=10 t=100 v=1", "-"},
    {"both", "F n=10 t=101", "F v=1", "F n=10 t=100 v=1", "Send v=1 n=10"},
    {"both", "F n=10 t=100", "F v=V1", "F n=10 t=100 v=1", "Receive n=10"},
    {"both", "F n=10 t=100", "F n=11", "F n=10 t=100 v=1", "Receive n=11"},
    {"both", "F n=10 t=100", "F n=10", "F n=10 t=100", "-"},
    // L S, no R.
    {"both", "D", "D", "", "MarkSynced dir"},
    {"both", "F h=aa", "F h=AA v=1", "", "MarkSynced"},
    {"both", "F h=aa", "F h=bb n=12 v=1", "", "KeepBoth n=12"},
    // L R, no S: deleted on the server.
    {"both", "F h=aa", "", "F h=aa v=1", "DeleteLocal"},
    {"both", "D", "", "D", "DeleteLocal dir"},
    {"both", "F h=bb n=20", "", "F h=aa v=1", "Send new n=20"},
    {"both", "D", "", "F h=aa v=1", "MakeRemoteFolder dir"},
    // L only.
    {"both", "F h=aa", "", "", "Send new n=10"},
    {"both", "D", "", "", "MakeRemoteFolder dir"},
    // S R, no L: deleted here.
    {"both", "", "F h=aa v=1", "F h=aa v=1", "DeleteRemote v=1"},
    {"both", "", "D", "D", "DeleteRemote dir"},
    {"both", "", "F h=cc n=30 v=2", "F h=aa v=1", "Receive n=30"},
    {"both", "", "D", "F h=aa v=1", "MakeLocalFolder dir"},
    // S only; R only.
    {"both", "", "F h=aa v=1", "", "Receive n=10"},
    {"both", "", "D", "", "MakeLocalFolder dir"},
    {"both", "", "", "F h=aa v=1", "-"},

    // Later passes, send only. L S R:
    {"send", "F h=aa", "F h=cc n=30 v=2", "F h=aa v=1", "-"},
    {"send", "D", "F h=aa v=1", "D", "-"},
    {"send", "D", "D", "F h=aa v=1", "-"},
    {"send", "F h=dd n=40", "F h=DD n=40 v=3", "F h=aa v=1", "-"},
    {"send", "F h=bb n=20", "F h=aa v=1", "F h=aa v=1", "Send v=1 n=20"},
    {"send", "F h=bb n=20", "F h=cc n=30 v=2", "F h=aa v=1", "Send v=2 n=20"},
    {"send", "D", "F h=aa v=1", "F h=aa v=1", "Send v=1 dir"},
    // L S, no R.
    {"send", "D", "D", "", "MarkSynced dir"},
    {"send", "F h=aa", "F h=AA v=1", "", "MarkSynced"},
    {"send", "F h=aa", "F h=bb n=12 v=1", "", "Send v=1 n=10"},
    // L, no S: a file the server lost is sent again.
    {"send", "F h=aa", "", "F h=aa v=1", "Send new n=10"},
    {"send", "F h=aa", "", "", "Send new n=10"},
    {"send", "D", "", "D", "MakeRemoteFolder dir"},
    // S R, no L.
    {"send follow", "", "F h=aa v=1", "F h=aa v=1", "DeleteRemote v=1"},
    {"send follow", "", "F h=cc n=30 v=2", "F h=aa v=1", "DeleteRemote v=2"},
    {"send", "", "F h=aa v=1", "F h=aa v=1", "-"},
    // S only; R only.
    {"send", "", "F h=aa v=1", "", "-"},
    {"send follow", "", "F h=aa v=1", "", "-"},
    {"send follow", "", "", "F h=aa v=1", "-"},

    // Later passes, receive only. L S R:
    {"receive", "F h=bb n=20", "F h=aa v=1", "F h=aa v=1", "-"},
    {"receive", "F h=aa", "D", "D", "-"},
    {"receive", "D", "D", "F h=aa v=1", "-"},
    {"receive", "F h=dd n=40", "F h=DD n=40 v=3", "F h=aa v=1", "-"},
    {"receive", "F h=aa", "F h=cc n=30 v=2", "F h=aa v=1", "Receive n=30"},
    {"receive", "F h=bb n=20", "F h=cc n=30 v=2", "F h=aa v=1", "KeepBoth n=30"},
    {"receive", "F h=aa", "D", "F h=aa v=1", "Receive dir"},
    // L S, no R.
    {"receive", "D", "D", "", "MarkSynced dir"},
    {"receive", "F h=aa", "F h=AA v=1", "", "MarkSynced"},
    {"receive", "F h=aa", "F h=bb n=12 v=1", "", "KeepBoth n=12"},
    // L R, no S.
    {"receive", "F h=aa", "", "F h=aa v=1", "DeleteLocal"},
    {"receive", "F h=bb n=20", "", "F h=aa v=1", "-"},
    {"receive", "D", "", "D", "DeleteLocal dir"},
    // L only.
    {"receive", "F h=aa", "", "", "-"},
    // S, no L: a file deleted here is received again.
    {"receive", "", "F h=aa v=1", "F h=aa v=1", "Receive n=10"},
    {"receive", "", "F h=aa v=1", "", "Receive n=10"},
    {"receive", "", "D", "D", "MakeLocalFolder dir"},
    {"receive", "", "", "F h=aa v=1", "-"},
};

TEST(PlannerRules, OneRowPerCell) {
  for (const Cell& cell : kCells) {
    PlanCase c;
    c.mode = test::parse_mode(cell.mode);
    if (*cell.local) c.local.push_back(test::local_entry("p", cell.local));
    if (*cell.server) c.remote.push_back(test::remote_entry("p", cell.server));
    if (*cell.synced) c.synced.push_back(test::synced_row("p", cell.synced));
    // Deletions here are one of one synced file: let them through the safety stop.
    c.allow_deletions = true;
    const SyncPlan plan = c.plan();
    ASSERT_LE(plan.actions.size(), 1u);
    const std::string got = plan.actions.empty() ? "-" : test::describe(plan.actions[0]);
    EXPECT_EQ(got, cell.want) << cell.mode << " | L " << cell.local << " | S " << cell.server << " | R "
                              << cell.synced;
    EXPECT_TRUE(plan.problems.empty());
    EXPECT_FALSE(plan.safety_stop.has_value());
  }
}

TEST(PlannerRules, AKeptCopyIsNamedAfterTheDeviceAndTheStamp) {
  PlanCase c;
  c.local.push_back(test::local_entry("docs/report.final.pdf", "F h=aa"));
  c.remote.push_back(test::remote_entry("docs/report.final.pdf", "F h=bb v=1"));
  const SyncPlan plan = c.plan();
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(std::get<plan_action::KeepBoth>(plan.actions[0].kind).copy_name,
            "docs/report.final (Conflict on Office PC 2025-03-01 10-20-30).pdf");
}

}  // namespace
}  // namespace tarlume
