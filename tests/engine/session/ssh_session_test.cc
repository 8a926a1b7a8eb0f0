// Sessions with a counterpart started over SSH, through a private sshd on loopback and
// the test peer's serve and relay as the remote side: both ways over UDP lanes and over
// streams carried by ssh, and auto's fallback to them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/data/file_source.h"
#include "engine/session/receive_session.h"
#include "engine/session/send_session.h"
#include "engine/session/session_report.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/engine/ssh/ssh_start_fixture.h"
#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace ssh_session {
namespace {

namespace fs = std::filesystem;

using SshSessionTest = test::SshStartFixture;

TransferSettings settings_for(const std::string& transport, bool report = false) {
  return test::loopback_settings({.transport = transport, .lanes = 2, .report = report, .fixed_rate = 200e6});
}

// Both ways, over UDP lanes and over streams carried by ssh children.
TEST_F(SshSessionTest, SessionsBothWaysOverLanesAndSshStreams) {
  const fs::path file = source_of(3 * test::MiB + 11);
  const SshEndpoint to_peer = endpoint(wrapper("serve-into", "TARLUME_PEER_FOLDER=" + folder_.string()));
  const SshEndpoint from_peer = endpoint(test::kPeerProgram);
  const struct {
    std::string transport;
    std::string route;
  } rows[] = {{"udp", "udp"}, {"ssh", "SSH x2"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.transport);
    const fs::path got = folder_ / ("got-" + r.transport + ".bin");
    SessionReport down;
    const Status received = run_receive_session(Endpoint{from_peer}, {file.string()},
                                                ReceiveDest{ReceiveDest::Named{folder_.string(), got.filename().string()}},
                                                settings_for(r.transport), down);
    ASSERT_TRUE(received.ok()) << received.error().text();
    EXPECT_EQ(test::b3sum_file(got), test::b3sum_file(file));
    EXPECT_EQ(down.route, r.route);
    EXPECT_EQ(down.verified, Verified::Yes);

    fs::remove(folder_ / "source.bin");
    Result<std::unique_ptr<FileSource>> source = FileSource::open(file);
    ASSERT_TRUE(source.ok()) << source.error().text();
    SessionReport up;
    const Status sent = run_send_session(Endpoint{to_peer}, **source, std::nullopt, settings_for(r.transport), up);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(test::b3sum_file(folder_ / "source.bin"), test::b3sum_file(file));
    EXPECT_EQ(up.route, r.route);
    if (r.transport == "ssh") {
      EXPECT_EQ(up.protocol, "Tarlume protocol (SSH x2)");
    }
  }
  expect_no_child_left();
}

// The data host names an address where nothing listens, so UDP and TCP fail; the relay
// runs on the remote machine, which reaches the ports on its own loopback.
TEST_F(SshSessionTest, AutoFallsBackToSshStreams) {
  const fs::path file = source_of(test::MiB + 3);
  SshEndpoint e = endpoint(test::kPeerProgram);
  e.data_host = "127.0.0.2";
  test::StderrCapture err;
  SessionReport report;
  const Status received = run_receive_session(Endpoint{e}, {file.string()},
                                              ReceiveDest{ReceiveDest::Named{folder_.string(), "got.bin"}},
                                              settings_for("auto", true), report);
  const std::string said = err.text();
  ASSERT_TRUE(received.ok()) << received.error().text() << "\n" << said;
  EXPECT_EQ(test::b3sum_file(folder_ / "got.bin"), test::b3sum_file(file));
  EXPECT_EQ(report.route, "SSH x2");
  const size_t udp = said.find("tarlume: connecting to 127.0.0.2:");
  const size_t tcp_failed = said.find("tarlume: Tarlume (TCP) did not work (");
  const size_t fallback = said.find("tarlume: sending through the Tarlume protocol over SSH\n");
  EXPECT_NE(udp, std::string::npos) << said;
  EXPECT_NE(tcp_failed, std::string::npos) << said;
  EXPECT_NE(fallback, std::string::npos) << said;
  EXPECT_LT(udp, tcp_failed);
  EXPECT_LT(tcp_failed, fallback);
  expect_no_child_left();
}

}  // namespace
}  // namespace ssh_session
}  // namespace tarlume
