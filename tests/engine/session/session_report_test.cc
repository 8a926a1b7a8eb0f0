// The report's figures and route fields.
#include "engine/session/session_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarlume {
namespace session_report {
namespace {

// Checks the rate as (bytes - resumed) * 8 / seconds / 1e6, so bytes kept from an earlier run
// don't inflate it. With 1e9 bytes, 5e8 of them resumed, over 10 s, that is 4e9 bits / 10 s = 400.
TEST(SessionReportTest, MbpsCountsOnlyTheBytesMovedNow) {
  const struct {
    uint64_t bytes, resumed;
    double seconds, mbps;
  } rows[] = {
      {1'000'000'000, 0, 10, 800},
      {1'000'000'000, 500'000'000, 10, 400},
      {100, 200, 1, 0},  // more resumed than held: nothing moved
      {1'000, 0, 0, 0},
      {1'000, 0, -1, 0},
      {1'000, 0, std::nan(""), 0},
  };
  // The last three rows need a result of 0 for a zero, negative or NaN duration. NaN compares
  // false with everything, so a guard written as `seconds <= 0` would let it through.
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(session_mbps(r.bytes, r.resumed, r.seconds), r.mbps)
        << r.bytes << " " << r.resumed << " " << r.seconds;
  }
}

TEST(SessionReportTest, VerifiedFromEitherTransport) {
  EXPECT_EQ(verified_of(HashState::Mismatch), Verified::No);
  EXPECT_EQ(verified_of(HashState::Match), Verified::Yes);
  EXPECT_EQ(verified_of(HashState::NotCompared), Verified::NotKnown);
  EXPECT_EQ(verified_of(StreamVerified::Verified), Verified::Yes);
  EXPECT_EQ(verified_of(StreamVerified::NotChecked), Verified::NotKnown);
  // The numeric values are pinned too, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Verified::No), 0);
  EXPECT_EQ(static_cast<int>(Verified::Yes), 1);
  EXPECT_EQ(static_cast<int>(Verified::NotKnown), 2);
}

TEST(SessionReportTest, UdpRouteCopiesLaneZero) {
  LaneSocket socket;
  socket.gso_segments = 64;
  socket.gro_offs = 1;
  socket.sndbuf = 425'984;
  socket.rcvbuf = 8'388'608;
  socket.gso_off = true;
  socket.gro_on = false;
  const std::array<uint8_t, 32> master{};
  // The socket is moved into the lane, so the checks below compare with literals instead of
  // reading `socket` again.
  Conn lane0(master, Direction::ClientToServer, std::move(socket), *SockAddr::parse("127.0.0.1:4711"), 7);
  lane0.datagram_size = 1452;
  SessionReport report;
  report.bytes = 5;  // not the route's to touch
  report_udp_route(report, lane0);
  EXPECT_EQ(report.route, "udp");
  EXPECT_EQ(report.protocol, "Tarlume (UDP)");
  EXPECT_TRUE(report.route_known);
  EXPECT_TRUE(report.route_named);
  EXPECT_EQ(report.route_mark, 3);
  EXPECT_EQ(report.peer, "127.0.0.1:4711");
  // 1452 bytes of datagram plus 8 of UDP header and 20 of IPv4 header.
  EXPECT_EQ(report.wire_datagram, 1480u);
  // 48 bytes less than the lane's datagram_size of 1452.
  EXPECT_EQ(report.block_payload, 1404u);
  EXPECT_EQ(report.gso_segments, 64u);
  EXPECT_EQ(report.gro_offs, 1u);
  EXPECT_EQ(report.sndbuf, 425'984);
  EXPECT_EQ(report.rcvbuf, 8'388'608);
  EXPECT_TRUE(report.gso_off);
  EXPECT_FALSE(report.gro_on);
  EXPECT_EQ(report.bytes, 5u);
}

// The same call takes either a finished report or an error: the route is written in both cases,
// the figures only for a finished one.
TEST(SessionReportTest, StreamResultFillsTheFiguresOnlyOnSuccess) {
  StreamReport sr;
  sr.streams = 4;
  sr.bytes = 2'000'000;
  sr.resumed = 1'000'000;
  sr.seconds = 2;
  sr.verified = StreamVerified::Verified;
  SessionReport ok;
  ASSERT_TRUE(report_stream_result(sr, "TCP x4 (bbr)", "127.0.0.1:80", std::nullopt, ok).ok());
  EXPECT_EQ(ok.route, "TCP x4 (bbr)");
  // The protocol repeats what follows "TCP" in the route.
  EXPECT_EQ(ok.protocol, "Tarlume (TCP) x4 (bbr)");
  EXPECT_EQ(ok.peer, "127.0.0.1:80");
  EXPECT_EQ(ok.bytes, 2'000'000u);
  EXPECT_EQ(ok.resumed_bytes, 1'000'000u);
  EXPECT_DOUBLE_EQ(ok.seconds, 2);
  // Only the 1,000,000 bytes not resumed count: 8,000,000 bits in 2 s.
  EXPECT_DOUBLE_EQ(ok.mbps, 4);
  EXPECT_EQ(ok.verified, Verified::Yes);
  ASSERT_TRUE(ok.stream_report.has_value());
  EXPECT_EQ(ok.stream_report->streams, 4u);

  // Seconds and verdict are preset so that a failure path that overwrote them would show.
  SessionReport failed;
  failed.seconds = 9;
  failed.verified = Verified::No;
  const Status s = report_stream_result(Error::msg("receiver: refused: full"), "  ", "127.0.0.1:80", std::nullopt,
                                        failed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "receiver: refused: full");
  // A blank route is stored as given, but counts as neither known nor named.
  EXPECT_EQ(failed.route, "  ");
  EXPECT_FALSE(failed.route_known);
  EXPECT_FALSE(failed.route_named);
  EXPECT_EQ(failed.route_mark, 3);
  EXPECT_DOUBLE_EQ(failed.seconds, 9);
  EXPECT_EQ(failed.verified, Verified::No);
  EXPECT_FALSE(failed.stream_report.has_value());
}

}  // namespace
}  // namespace session_report
}  // namespace tarlume
