// Reaching a counterpart that listens on a known address: what its hello asks for,
// the checks that refuse a request before anything is sent, the transports a plain
// send and a named copy may take, the listener's grant, and whole copies from it and
// to it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/data/file_source.h"
#include "engine/net/handshake.h"
#include "engine/session/receive_session.h"
#include "engine/session/send_session.h"
#include "engine/session/transport.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/engine/session/stream_client.h"
#include "tests/peer/stream_peer.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/files.h"
#include "tests/support/peer.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace listener {
namespace {

namespace fs = std::filesystem;
using testpeer::UdpPeer;
using testpeer::UdpPeerOptions;

constexpr uint64_t kSecondNs = 1'000'000'000;
// The tests compare these texts with the whole error text, so a change of wording in the session
// code has to be made here as well.
constexpr char kTooMany[] = "too many or too long a path to ask the listener for in one copy";
constexpr char kUdpOnly[] =
    "copying a named path to or from a listener goes over the Tarlume protocol (UDP). Leave --transport on "
    "auto, or set it to udp.";
constexpr char kPullRefused[] =
    "this listener only receives files. Install the current tarlume on that machine to copy a file from it.";
constexpr char kPutRefused[] =
    "this listener saves what it receives in its folder, under each file's own name. Install the current "
    "tarlume on that machine to choose the name or a subfolder, or copy to tarlume://HOST/ to save into its "
    "folder.";

// A datagram size that needs no probe, so a hello goes out once per try.
TransferSettings settings_for(const std::string& transport, uint64_t lanes = 1) {
  return test::loopback_settings({.transport = transport, .lanes = lanes, .fixed_rate = 200e6, .mtu = 1280});
}

// Uses the same secret as the UDP peers started in this file; change one and the other must
// follow.
Endpoint listener_at(const SockAddr& udp) { return Endpoint{ListenerEndpoint{udp, test::stream_secret()}}; }

// A peer set up only to answer hellos with `grant`: it gets no folder to receive into and nothing
// to send, so it suits tests that stop once the connection is made or refused.
std::unique_ptr<UdpPeer> listening_peer(AnswerGrant grant) {
  UdpPeerOptions o;
  o.secret = test::stream_secret();
  o.grant = std::move(grant);
  return test::start_test_peer(std::move(o));
}

// The letter cycles with the index, so paths 0 to 25 differ and path 26 is "a" again; in a list of
// 32 the last six repeat the first six.
std::vector<std::string> paths_of(size_t count, size_t bytes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(std::string(bytes, static_cast<char>('a' + i % 26)));
  return out;
}

// All rows share one peer, and a last request that is allowed goes out after them. If a refused
// row had sent a hello, it would be among those the peer saw and would fail the checks on `to` or
// `want`.
TEST(ListenerRequestTest, RefusedRequestsSendNothing) {
  // Grants both directions and has no refusal of its own, so the errors below can't come from the
  // listener's answer.
  std::unique_ptr<UdpPeer> peer = listening_peer(AnswerGrant{std::nullopt, true, true});
  ASSERT_NE(peer, nullptr);
  const std::string long_path(4097, 'p');
  // `path` and `extra` count together: "first" plus 32 extras makes 33 and is refused, while 32
  // paths alone pass the count. At 4,096 bytes each those also pass the length check, but add up
  // to 131,072 bytes, which the hello can't hold.
  const struct {
    const char* what;
    // The mode is the listener's part, not the caller's: "send" copies from the listener, "recv"
    // sends to it.
    std::string mode;
    std::optional<std::string> path;
    std::vector<std::string> extra;
    std::string transport;
    std::string error;
  } rows[] = {
      {"a copy of nothing", "send", std::nullopt, {}, "auto", "no path to copy from the listener"},
      {"an empty name alone", "send", "", {}, "udp", "no path to copy from the listener"},
      {"33 paths", "send", "first", paths_of(32, 10), "auto", kTooMany},
      {"a path of 4,097 bytes", "send", std::nullopt, {"ok", long_path}, "udp", kTooMany},
      {"a name of 4,097 bytes", "recv", long_path, {}, "auto", "the path on the listener is too long"},
      {"a named send over tcp", "recv", "saved.bin", {}, "tcp", kUdpOnly},
      {"a named copy over ssh", "send", "wanted.bin", {}, "ssh", kUdpOnly},
      // Within the listener's limits; it is the hello that cannot carry them.
      {"32 paths of 4,096 bytes", "send", std::nullopt, paths_of(32, 4096), "udp",
       "the paths are too long to ask the listener for"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Result<BootResult> boot =
        boot_remote_side(listener_at(peer->address()), r.mode, r.path, r.extra, false, settings_for(r.transport));
    ASSERT_FALSE(boot.ok());
    EXPECT_EQ(boot.error().text(), r.error);
  }
  // A request that goes out after all of them: every hello seen is its own.
  const Result<BootResult> boot =
      boot_remote_side(listener_at(peer->address()), "recv", std::string("last.bin"), {}, false, settings_for("udp"));
  ASSERT_TRUE(boot.ok()) << boot.error().text();
  const std::vector<testpeer::SeenHello> seen = peer->hellos_when(1, 10 * kSecondNs);
  // Without this an empty list would skip the loop and the test would pass having checked nothing.
  ASSERT_FALSE(seen.empty());
  // Checks what each hello says and not how many there are, since a try that is repeated sends its
  // hello again.
  for (const testpeer::SeenHello& h : seen) {
    const std::optional<HelloBody> body = hello_body_read(h.body);
    ASSERT_TRUE(body.has_value()) << h.body;
    EXPECT_EQ(body->to, std::optional<std::string>("last.bin"));
    EXPECT_TRUE(body->want.empty());
  }
}

TEST(ListenerRequestTest, WhatTheHelloAsksAndWhatTheGrantAllows) {
  const struct {
    const char* what;
    std::string mode;
    std::optional<std::string> path;
    std::vector<std::string> extra;
    // In order: the listener's own refusal text, whether it lets files be copied from it (`pull`),
    // and whether it takes a name for what is sent to it (`put`).
    AnswerGrant grant;
    std::vector<std::string> want;
    std::optional<std::string> to;
    std::string error;  // empty: connected
  } rows[] = {
      {"an empty name and two extras", "send", "", {"x/one", "two"}, {std::nullopt, true, false}, {"x/one", "two"},
       std::nullopt, ""},
      {"a name and an extra", "send", "f", {"g"}, {std::nullopt, true, false}, {"f", "g"}, std::nullopt, ""},
      // A send ignores the extra paths.
      {"a send under a name", "recv", "in/saved.bin", {"ignored"}, {std::nullopt, false, true}, {}, "in/saved.bin",
       ""},
      {"a plain send", "recv", "", {}, {}, {}, std::nullopt, ""},
      {"a copy it does not grant", "send", "f", {}, {std::nullopt, false, true}, {"f"}, std::nullopt, kPullRefused},
      {"a name it does not grant", "recv", "n", {}, {std::nullopt, true, false}, {}, "n", kPutRefused},
      {"its own refusal", "send", "f", {}, {"no such file: f", true, true}, {"f"}, std::nullopt, "no such file: f"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new peer for each row, so the first hello it saw belongs to this row.
    std::unique_ptr<UdpPeer> peer = listening_peer(r.grant);
    ASSERT_NE(peer, nullptr);
    const Result<BootResult> boot =
        boot_remote_side(listener_at(peer->address()), r.mode, r.path, r.extra, false, settings_for("auto", 2));
    if (r.error.empty()) {
      ASSERT_TRUE(boot.ok()) << boot.error().text();
      // The connection is a variant; lanes in it show that "auto" settled on UDP, for plain sends
      // as well as named copies.
      const auto* lanes = std::get_if<std::vector<Conn>>(&boot->connection);
      ASSERT_NE(lanes, nullptr);
      EXPECT_EQ(lanes->size(), 2u);
    } else {
      ASSERT_FALSE(boot.ok());
      EXPECT_EQ(boot.error().text(), r.error);
    }
    // No wait is needed: the boot has already had the listener's answer, and a refusal by grant
    // also comes only after a hello was sent.
    const std::vector<testpeer::SeenHello> seen = peer->hellos();
    ASSERT_FALSE(seen.empty());
    const std::optional<HelloBody> body = hello_body_read(seen.front().body);
    ASSERT_TRUE(body.has_value()) << seen.front().body;
    // For "send" the name comes first and the extras follow, with an empty name dropped: "f" and
    // {"g"} give {"f", "g"}, "" and {"x/one", "two"} give just the two. For "recv" the list stays
    // empty.
    EXPECT_EQ(body->want, r.want);
    // Set only for a "recv" with a name that isn't empty; "" leaves it unset, which is why the
    // plain send connects under a grant that allows neither direction.
    EXPECT_EQ(body->to, r.to);
    // The listener names the lanes: the first hello carries the client's random id.
    EXPECT_EQ(seen.front().flag, 0);
  }
}

// The request has no name, so the rule that keeps named copies on UDP doesn't apply.
TEST(ListenerRequestTest, APlainSendMayTakeTcpOnTheListenersAddress) {
  test::ScratchDir dir;
  std::unique_ptr<testpeer::StreamPeer> streams = test::start_stream_peer(test::peer_receiving(dir.path()));
  ASSERT_NE(streams, nullptr);
  // Nothing answers UDP there: the streams alone can connect.
  const Result<BootResult> boot =
      boot_remote_side(listener_at(streams->address()), "recv", std::nullopt, {}, false, settings_for("tcp"));
  ASSERT_TRUE(boot.ok()) << boot.error().text();
  const auto* connection = std::get_if<StreamConnection>(&boot->connection);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->address, streams->address().text());
  // Two pairs are expected although `settings_for` leaves the lanes at 1 here.
  EXPECT_EQ(connection->pairs.size(), 2u);
}

class ListenerSessionTest : public test::SessionFolderTest {
 protected:
  // Hides the base's function and fixes its second argument. The base must be named in the call,
  // because this one-argument version hides the other from plain lookup.
  fs::path source_of(uint64_t size) { return SessionFolderTest::source_of(size, 0x115); }
};

TEST_F(ListenerSessionTest, ANamedCopyFromTheListenerIsKeptAndVerified) {
  constexpr uint64_t kSize = 2 * test::MiB + 5;
  const fs::path file = source_of(kSize);
  UdpPeerOptions o;
  o.secret = test::stream_secret();
  // The hello will ask for a path; without this grant the session would end with `kPullRefused`.
  o.grant.pull = true;
  o.engine_send = testpeer::EngineSend{"", 200e6, false, true};
  std::unique_ptr<UdpPeer> peer = test::start_test_peer(std::move(o));
  ASSERT_NE(peer, nullptr);
  SessionReport report;
  // The name differs from the source's, so finding "got.bin" shows that the destination decides
  // the name.
  const ReceiveDest dest{ReceiveDest::Named{folder_.string(), "got.bin"}};
  const Status got = run_receive_session(listener_at(peer->address()), {file.string()}, dest, settings_for("auto", 2),
                                         report);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(test::b3sum_file(folder_ / "got.bin"), test::b3sum_file(file));
  EXPECT_EQ(report.verified, Verified::Yes);
  EXPECT_EQ(report.route, "udp");
  EXPECT_EQ(report.lanes, 2u);
  // The peer ends its side on its own time, so its result is waited for, up to 10 seconds, and not
  // read as soon as the receive returns.
  const testpeer::EngineSendEnd end = peer->engine_send_end_when(10 * kSecondNs);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.status, "");
}

TEST_F(ListenerSessionTest, ASendToTheListenerIsSavedUnderTheNameGiven) {
  constexpr uint64_t kSize = test::MiB + 3;
  const fs::path file = source_of(kSize);
  UdpPeerOptions o;
  o.secret = test::stream_secret();
  // Needed because the send gives a name; without it the session would end with `kPutRefused`.
  o.grant.put = true;
  // Must come before the folder is set, as the next line writes through `o.receive`.
  o.receive = testpeer::ReceiveScript{};
  o.receive->folder = folder_.string();
  std::unique_ptr<UdpPeer> peer = test::start_test_peer(std::move(o));
  ASSERT_NE(peer, nullptr);
  Result<std::unique_ptr<FileSource>> source = FileSource::open(file);
  ASSERT_TRUE(source.ok()) << source.error().text();
  SessionReport report;
  // The first star takes the pointer out of the result, the second the source it owns; `source`
  // keeps ownership and has to outlive the session.
  const Status sent =
      run_send_session(listener_at(peer->address()), **source, std::string("kept.bin"), settings_for("udp", 2), report);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  const testpeer::ReceiveOutcome got = peer->receive_outcome_when(10 * kSecondNs);
  EXPECT_TRUE(got.committed) << got.status;
  EXPECT_EQ(test::b3sum_file(folder_ / "kept.bin"), test::b3sum_file(file));
  // The given name must replace the file's own, not add a second copy beside it.
  EXPECT_FALSE(fs::exists(folder_ / "source.bin"));
}

}  // namespace
}  // namespace listener
}  // namespace tarlume
