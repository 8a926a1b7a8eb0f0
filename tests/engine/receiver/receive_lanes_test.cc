#include "engine/receiver/receive_lanes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/engine/receiver/lane_script.h"

namespace tarlume::test {
namespace {

// A user of its own, so that no other test's processes count against its thread limit.
constexpr uid_t kLaneUser = 61234;

// With room for one more thread only, the second lane thread cannot start: the first is
// stopped and joined before the call returns, and the failure names the system error.
TEST(ReceiveLanesTest, ALaneThreadThatCannotStartEndsTheOthersFirst) {
  const std::string report = run_in_child(
      [] {
        std::vector<Conn> lanes;
        std::vector<Conn> senders;
        for (int i = 0; i < 3; ++i) {
          ConnPair p = conn_pair();
          lanes.push_back(std::move(p.receiver));
          senders.push_back(std::move(p.sender));
        }
        // This process is the user's only task: one more may start.
        const struct rlimit limit {2, 2};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit failed");
        ReceiveLanesSetup setup;
        setup.settings.report = false;
        setup.sink_opener = [](const MsgOffer&) -> Result<std::unique_ptr<DataSink>> {
          return Error::msg("no offer expected");
        };
        ReceiveLanesRun run = run_receive_lanes(std::move(lanes), std::move(setup));
        std::string out;
        if (run.status.ok()) return std::string("the run succeeded");
        const std::string text = run.status.error().text();
        if (text.rfind("cannot start a lane thread: ", 0) != 0) out += "text: " + text + "; ";
        if (threads_named({"tarlume-lane1", "tarlume-lane2"}) != 0) out += "a lane thread is left; ";
        if (!run.lane0) out += "lane 0's connection is missing; ";
        if (run.outcome.lanes.size() != 2) out += "lanes counted: " + std::to_string(run.outcome.lanes.size());
        return out;
      },
      true, std::chrono::seconds(60), kLaneUser);
  EXPECT_EQ(report, "");
}

TEST(ReceiveLanesTest, TheOpenerRefusesWhatTheDestinationRefuses) {
  ScratchDir dir;
  TransferSettings settings;
  SinkOpener open = make_sink_opener(ReceiveDest{ReceiveDest::Named{(dir / "none" / "x").string(), "x"}}, settings);
  MsgOffer offer;
  offer.name = "x";
  offer.size = 10;
  offer.block = kBlock;
  Result<std::unique_ptr<DataSink>> sink = open(offer);
  ASSERT_FALSE(sink.ok());
  EXPECT_FALSE(sink.error().text().empty());

  offer.name = "y";
  SinkOpener ok = make_sink_opener(ReceiveDest{ReceiveDest::Named{dir.path().string(), "y"}}, settings);
  Result<std::unique_ptr<DataSink>> opened = ok(offer);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ((*opened)->path_text(), (dir / "y").string());
}

}  // namespace
}  // namespace tarlume::test
