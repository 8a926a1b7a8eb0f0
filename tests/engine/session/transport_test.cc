// The transport choice against the loopback peers: "auto" with what it says on
// standard error at each step and in which order, the explicit choices (silent), and
// boot_remote_side over the kinds of endpoint.
#include "engine/session/transport.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/engine/session/session_test_support.h"
#include "tests/engine/session/stream_client.h"
#include "tests/peer/stream_peer.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/other_key_answerer.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace transport {
namespace {

using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

constexpr uint64_t kMtu = 1280;
// Four ids are on offer while settings_for asks for two lanes unless told otherwise, so an
// expected count of 2 comes from the setting and not from the length of this list.
const std::vector<uint32_t> kIds{0x2001, 0x2002, 0x2003, 0x2004};

// The stream peer's secret serves both peers, as one server's would.
std::unique_ptr<UdpPeer> udp_peer(bool answers) {
  UdpPeerOptions o;
  o.secret = test::stream_secret();
  // A silent peer still runs and has an address, so the UDP attempt has a real target and fails
  // for want of an answer.
  o.never_answer = !answers;
  return test::start_test_peer(std::move(o));
}

TransferSettings settings_for(const std::string& transport, uint64_t lanes = 2) {
  return test::loopback_settings({.transport = transport, .lanes = lanes, .report = true, .mtu = kMtu});
}

struct Reached {
  Result<Connection> connection;
  std::string said;
};

Reached reach(const SockAddr& udp, const std::optional<SockAddr>& tcp, const TransferSettings& s,
              const ListenerCopyRequest& listener = {}) {
  // The capture has to start before the call and still exist when its text is read in the return
  // statement, or notes would be missed.
  test::StderrCapture captured;
  Result<Connection> c = connect_transport(udp, tcp, test::stream_secret(), s, kIds, listener);
  return Reached{std::move(c), captured.text()};
}

// The result is dereferenced, so it must be ok. A connection over streams holds the other
// alternative of the variant and counts as 0 lanes, which the table in ExplicitChoicesSayNothing
// relies on.
size_t lanes_of(const Result<Connection>& c) {
  const auto* lanes = std::get_if<std::vector<Conn>>(&*c);
  return lanes == nullptr ? 0 : lanes->size();
}

TEST(TransportTest, AutoOverAnsweringUdpSaysTheTwoUdpNotesThenTheRoute) {
  std::unique_ptr<UdpPeer> peer = udp_peer(true);
  ASSERT_NE(peer, nullptr);
  Reached r = reach(peer->address(), std::nullopt, settings_for("auto"));
  ASSERT_TRUE(r.connection.ok()) << r.connection.error().text();
  EXPECT_EQ(lanes_of(r.connection), 2u);
  EXPECT_EQ(r.said, "tarlume: connecting to " + peer->address().text() +
                        " over Tarlume (UDP)\n"
                        "tarlume: connected over Tarlume (UDP) on 2 lanes; waiting for the other side to start\n"
                        "tarlume-route: udp\n");
}

TEST(TransportTest, AutoFallsBackToTcpWithFourNotesInOrder) {
  test::ScratchDir dir;
  std::unique_ptr<UdpPeer> peer = udp_peer(false);
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(test::peer_receiving(dir.path()));
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(streams, nullptr);
  Reached r = reach(peer->address(), streams->address(), settings_for("auto"));
  ASSERT_TRUE(r.connection.ok()) << r.connection.error().text();
  const auto* sc = std::get_if<StreamConnection>(&*r.connection);
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->pairs.size(), 2u);
  EXPECT_EQ(sc->address, streams->address().text());
  // Only the start is compared, since the label goes on with the congestion control, which differs
  // between machines.
  EXPECT_EQ(sc->label.rfind("TCP x2", 0), 0u) << sc->label;
  // The reason inside the parentheses is left open. The text is therefore checked in pieces: what
  // stands before this note, the note's end, and all that follows it.
  const std::string udp_failed = "tarlume: Tarlume (UDP) did not get through (";
  const size_t failed = r.said.find(udp_failed);
  ASSERT_NE(failed, std::string::npos) << r.said;
  EXPECT_EQ(r.said.substr(0, failed), "tarlume: connecting to " + peer->address().text() + " over Tarlume (UDP)\n");
  // Searching from the failure note on means the end found here belongs to it or comes after it,
  // which fixes the order.
  const size_t trying = r.said.find("); trying Tarlume (TCP)\n", failed);
  ASSERT_NE(trying, std::string::npos) << r.said;
  // 24 is the length of the closing piece searched for above, its line break included, so the
  // comparison begins at the next note.
  EXPECT_EQ(r.said.substr(trying + 24), "tarlume: connecting to " + streams->address().text() +
                                            " over Tarlume (TCP)\n"
                                            "tarlume: connected over Tarlume (TCP); waiting for the other side "
                                            "to start\n"
                                            "tarlume-route: tcp\n");
}

TEST(TransportTest, AutoWithNothingReachedNamesTheUdpAddress) {
  std::unique_ptr<UdpPeer> peer = udp_peer(false);
  ASSERT_NE(peer, nullptr);
  Reached r = reach(peer->address(), std::nullopt, settings_for("auto"));
  ASSERT_FALSE(r.connection.ok());
  EXPECT_EQ(r.connection.error().text(),
            "neither Tarlume (UDP) nor Tarlume (TCP) reached " + peer->address().text());
  // The UDP note names the next try even with no TCP address to try.
  const std::string prefix = "tarlume: connecting to " + peer->address().text() +
                             " over Tarlume (UDP)\n"
                             "tarlume: Tarlume (UDP) did not get through (";
  EXPECT_EQ(r.said.rfind(prefix, 0), 0u) << r.said;
  // Ending on this note shows that no connecting line for TCP and no route line came after it.
  const std::string suffix = "); trying Tarlume (TCP)\n";
  // Without this check a shorter text would make the subtraction below wrap round, and substr
  // would throw.
  ASSERT_GE(r.said.size(), suffix.size());
  EXPECT_EQ(r.said.substr(r.said.size() - suffix.size()), suffix) << r.said;
}

// A server that answered under another key refused this one; streams carry the same
// key, so nothing falls back to them.
TEST(TransportTest, AutoKeepsAKeyTheServerRefused) {
  test::ScratchDir dir;
  // One lane is asked for below, and lane 0 goes out under the first id, so that is the id to
  // answer.
  const test::OtherKeyAnswerer other(kIds[0]);
  ASSERT_TRUE(other.running());
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(test::peer_receiving(dir.path()));
  ASSERT_NE(streams, nullptr);
  // A working stream peer is on offer, so a wrong fallback would connect and be caught by the next
  // check.
  Reached r = reach(other.address(), streams->address(), settings_for("auto", 1));
  ASSERT_FALSE(r.connection.ok());
  EXPECT_TRUE(r.connection.error().holds<HelloRefused>()) << r.connection.error().debug();
  EXPECT_EQ(r.said, "tarlume: connecting to " + other.address().text() + " over Tarlume (UDP)\n");
}

TEST(TransportTest, AutoKeepsTheUdpErrorOfAListenerCopy) {
  std::unique_ptr<UdpPeer> peer = udp_peer(false);
  ASSERT_NE(peer, nullptr);
  // A listener's copy exists only on UDP: no fallback, and nothing more said.
  Reached r =
      reach(peer->address(), peer->address(), settings_for("auto"), ListenerCopyRequest{{"a.txt"}, std::nullopt});
  ASSERT_FALSE(r.connection.ok());
  // The error for both routes failing begins with this word, so its absence shows that the UDP
  // error was passed on.
  EXPECT_EQ(r.connection.error().text().find("neither"), std::string::npos) << r.connection.error().text();
  EXPECT_EQ(r.said, "tarlume: connecting to " + peer->address().text() + " over Tarlume (UDP)\n");
}

TEST(TransportTest, ExplicitChoicesSayNothing) {
  test::ScratchDir dir;
  std::unique_ptr<UdpPeer> peer = udp_peer(true);
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(test::peer_receiving(dir.path()));
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(streams, nullptr);
  struct Case {
    std::string transport;
    bool with_tcp;
    size_t lanes;    // UDP lanes expected; 0 when streams or a failure
    size_t streams;  // streams expected
    std::string error;
  };
  // UDP is kept even with a TCP address at hand, and TCP opens as many streams as the lanes
  // setting says, here 2. The last two rows fail: one has no TCP address, the other asks for ssh
  // where only addresses are given.
  const Case cases[] = {
      {"udp", true, 2, 0, ""},
      {"tcp", true, 0, 2, ""},
      {"tcp", false, 0, 0, "the remote side has no TCP port open"},
      {"ssh", true, 0, 0, "--transport ssh needs an SSH login (not --connect)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport + (c.with_tcp ? " with a TCP port" : " without a TCP port"));
    const std::optional<SockAddr> tcp = c.with_tcp ? std::optional(streams->address()) : std::nullopt;
    Reached r = reach(peer->address(), tcp, settings_for(c.transport));
    // Checked before the failing rows leave the loop, so an explicit choice has to stay silent
    // when it fails too.
    EXPECT_EQ(r.said, "");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.connection.ok());
      EXPECT_EQ(r.connection.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.connection.ok()) << r.connection.error().text();
    EXPECT_EQ(lanes_of(r.connection), c.lanes);
    if (const auto* sc = std::get_if<StreamConnection>(&*r.connection)) {
      EXPECT_EQ(sc->pairs.size(), c.streams);
    }
  }
}

TEST(TransportTest, NoReportFlagNoNotes) {
  std::unique_ptr<UdpPeer> peer = udp_peer(true);
  ASSERT_NE(peer, nullptr);
  TransferSettings s = settings_for("auto");
  s.report = false;
  Reached r = reach(peer->address(), std::nullopt, s);
  ASSERT_TRUE(r.connection.ok()) << r.connection.error().text();
  EXPECT_EQ(r.said, "");
}

TEST(BootRemoteSideTest, ADirectEndpointGetsItsLaneCountFromTheSettingsAndIds) {
  std::unique_ptr<UdpPeer> peer = udp_peer(true);
  ASSERT_NE(peer, nullptr);
  DirectEndpoint direct;
  direct.lane_ids = kIds;
  direct.udp = peer->address();
  direct.secret = test::stream_secret();
  // Asking for 32 gives 4, the number of ids the endpoint has; asking for 0 still gives one lane.
  const struct {
    uint64_t asked;
    size_t lanes;
  } rows[] = {{32, 4}, {0, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE("lanes " + std::to_string(r.asked));
    TransferSettings s = settings_for("udp", r.asked);
    Result<BootResult> boot = boot_remote_side(Endpoint{direct}, "recv", std::nullopt, {}, false, s);
    ASSERT_TRUE(boot.ok()) << boot.error().text();
    EXPECT_FALSE(boot->child.has_value());
    const auto* lanes = std::get_if<std::vector<Conn>>(&boot->connection);
    ASSERT_NE(lanes, nullptr);
    ASSERT_EQ(lanes->size(), r.lanes);
    for (size_t i = 0; i < r.lanes; ++i) EXPECT_EQ((*lanes)[i].conn_id, kIds[i]);
  }
}

// ssh would take such a login for an option (a ProxyCommand, say): nothing is run.
TEST(BootRemoteSideTest, ALoginThatLooksLikeAnOptionRunsNoSsh) {
  test::ScratchDir dir;
  // The script below creates this file when it is run, so its absence at the end shows that ssh
  // was not started.
  const std::string marker = (dir / "ran").string();
  const std::string fake_ssh = (dir / "ssh").string();
  {
    // The inner scope closes the file, which writes it out and lets it be executed; Linux refuses
    // to run a file that is still open for writing.
    std::ofstream script(fake_ssh);
    script << "#!/bin/sh\ntouch '" << marker << "'\n";
  }
  // Without the execute permission the script could not run at all, and the missing marker would
  // prove nothing.
  std::filesystem::permissions(fake_ssh, std::filesystem::perms::owner_all);
  SshEndpoint ssh;
  ssh.ssh_program = fake_ssh;
  ssh.login = "-oProxyCommand=true";
  ssh.host = "localhost";
  Result<BootResult> boot = boot_remote_side(Endpoint{ssh}, "send", std::string("a"), {}, false, settings_for("auto"));
  ASSERT_FALSE(boot.ok());
  EXPECT_EQ(boot.error().text(), "bad host '-oProxyCommand=true'");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace transport
}  // namespace tarlume
