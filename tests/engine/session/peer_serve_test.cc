// The test peer as the counterpart of a remote start, run as its own program with no
// ssh between: the reply line of "serve" and a session to the ports it names, the
// switches a test selects through the environment, and "relay" carrying bytes both
// ways to a local server.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/data/file_source.h"
#include "engine/session/receive_session.h"
#include "engine/session/send_session.h"
#include "engine/ssh/boot_reply.h"
#include "engine/ssh/boot_request.h"
#include "proto/crypto.h"
#include "proto/hex.h"
#include "tests/engine/session/session_test_support.h"
#include "tests/peer/boot_request_read.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/self_spawn.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace peer_serve {
namespace {

namespace fs = std::filesystem;

// Only a guard against a peer that hangs: nothing here is timed.
constexpr int kGuardMs = 60'000;

// A running peer program with pipes to its standard input and from its output.
struct PeerChild {
  // A value of -1 means there is no child to signal or reap. It holds before a spawn, when
  // start_peer gives up on its pipes, and again once exit_code has collected the child.
  pid_t pid = -1;
  UniqueFd in;
  UniqueFd out;

  PeerChild() = default;
  PeerChild(PeerChild&&) = default;
  // A test that stops early at a failed ASSERT still leaves no process behind. The kill makes the
  // blocking wait inside exit_code end, and a child that was already collected is skipped because
  // its pid is -1.
  ~PeerChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)exit_code();
    }
  }

  // False when the peer's input was closed before all of it went.
  bool write(std::string_view bytes) const {
    while (!bytes.empty()) {
      // A pipe may take only part of the bytes, so the loop drops what went and offers the rest
      // again.
      const ssize_t n = ::write(in.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // With SIGPIPE ignored by start_peer, a closed reader shows up here as an error return, so
      // the caller gets false and the test program lives on.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One line, newline kept; what came before the end of output when no newline came.
  std::string read_line() const {
    std::string line;
    // Reading one byte at a time leaves whatever follows the newline in the pipe, so a later
    // read_to_end still finds it. A larger read would swallow those bytes.
    for (char c = 0; line.empty() || line.back() != '\n';) {
      pollfd p{out.get(), POLLIN, 0};
      // The guard restarts with every byte, so it limits silence between bytes and not the time
      // for the whole line.
      if (::poll(&p, 1, kGuardMs) <= 0) break;
      if (::read(out.get(), &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }
  std::string read_to_end() const {
    std::string all;
    char buf[65536];
    // The loop ends at end of output, at an error or after a full guard period of silence. The
    // caller gets the bytes collected so far in each case, with no sign of which one it was.
    for (;;) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, kGuardMs) <= 0) break;
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }
  // The exit code, or 128 + the signal; waits for the end.
  int exit_code() {
    // This wait has no guard of its own. A caller must first make sure the peer has a reason to
    // end, such as a closed input or a finished transfer.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid is cleared because the kernel may give a collected number to another process, which
    // the destructor would then kill.
    pid = -1;
    // A peer that exits with 2 gives 2, and one killed by SIGKILL, signal 9, gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

PeerChild start_peer(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // A peer that ended early closes its input: a write to it must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  PeerChild child;
  // Close-on-exec keeps this side's pipe ends out of the peer. If the peer inherited the write end
  // of its own input, closing child.in here would never show it an end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipes: " << std::strerror(errno);
    return child;
  }
  child.in.reset(in[1]);
  child.out.reset(out[0]);
  // These two are the peer's ends and close when this function returns. While a copy of the
  // output's write end stayed open here, read_to_end could not see the end of output.
  const UniqueFd their_in(in[0]);
  const UniqueFd their_out(out[1]);
  // The program's path goes in front as argument zero, so callers pass only the subcommand and its
  // operands.
  args.insert(args.begin(), test::program_path("tarlume-test-peer"));
  test::SelfSpawnOptions o;
  o.env = std::move(env);
  o.in = their_in.get();
  o.out = their_out.get();
  child.pid = test::spawn_program(std::move(args), o);
  EXPECT_GT(child.pid, 0);
  return child;
}

std::array<uint8_t, kSecretLen> random_secret() {
  std::array<uint8_t, kSecretLen> s{};
  random_bytes(s);
  return s;
}

// Both sides of a session get these same settings: the tests put them in the boot request and also
// hand them to the local session. Two lanes is the count that the reply's conn_ids are checked
// against.
TransferSettings settings_for(const std::string& transport) {
  return test::loopback_settings({.transport = transport, .lanes = 2, .fixed_rate = 200e6});
}

BootRequest request_for(const std::string& mode, std::optional<std::string> path, const TransferSettings& xfer) {
  BootRequest r;
  r.mode = mode;
  r.path = std::move(path);
  r.xfer = xfer;
  return r;
}

// Starts serve with the request and the secret line, and reads its reply line.
struct Served {
  // The child has to be held as long as the session runs, since destroying it kills the peer.
  PeerChild child;
  std::string line;
};
Served serve(const BootRequest& request, const std::array<uint8_t, kSecretLen>& secret,
             std::vector<std::string> env = {}) {
  // The request travels as an argument in hexadecimal, while the secret goes through standard
  // input, so it does not show in the process list.
  Served s{start_peer({"serve", boot_request_hex(request)}, std::move(env)), ""};
  // The secret is written before the reply is read, because the peer checks the secret line before
  // it answers. Reading first would leave both sides waiting until the guard ran out.
  EXPECT_TRUE(s.child.write(hex_encode(secret) + "\n"));
  s.line = s.child.read_line();
  return s;
}

// Turns the peer's reply into something a session can connect to: the ids it chose, its ports on
// loopback and the secret this side made. The reply does not supply the secret.
DirectEndpoint endpoint_of(const BootReply& reply, const std::array<uint8_t, kSecretLen>& secret) {
  DirectEndpoint e;
  e.lane_ids = reply.conn_ids;
  // A reply without a port becomes port 0 here, so callers assert on the port they need before
  // they connect.
  e.udp = *SockAddr::parse("127.0.0.1:" + std::to_string(reply.port.value_or(0)));
  if (reply.tcp_port) e.tcp = *SockAddr::parse("127.0.0.1:" + std::to_string(*reply.tcp_port));
  e.secret = secret;
  return e;
}

TEST(BootRequestReadTest, ThePeerReadsWhatTheWriterWrites) {
  BootRequest r = request_for("send", std::nullopt, settings_for("tcp"));
  // A quote and a two-byte UTF-8 character check that the writer's escaping and the peer's reading
  // agree.
  r.extra = {"a\"b", "\xc3\xa9"};
  r.sink = true;
  r.port = 40400;
  r.xfer.policy = RatePolicy::Background;
  r.xfer.expect_rate = 1.5e6;
  r.xfer.max_rate = HUGE_VAL;
  r.xfer.mtu = 1280;
  const Result<BootRequest> got = testpeer::boot_request_from_hex(boot_request_hex(r));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Comparing the written text of both requests covers every field the writer emits, without
  // naming each one here.
  EXPECT_EQ(boot_request_text(*got), boot_request_text(r));
  // Infinity is checked as a value as well, since equal texts alone would not show that it came
  // back as a number.
  EXPECT_EQ(got->xfer.max_rate, HUGE_VAL);
  EXPECT_FALSE(testpeer::boot_request_from_hex("7b7d").ok());  // {}
  // Three digits do not make whole bytes, so this fails as hexadecimal before there is any request
  // to read.
  EXPECT_FALSE(testpeer::boot_request_from_hex("7b7").ok());
}

class PeerServeTest : public test::SessionFolderTest {
 protected:
  // This one-argument form hides the base's two-argument one, so the call names the base class
  // explicitly.
  fs::path source_of(uint64_t size) { return SessionFolderTest::source_of(size, 0x5e7e); }
};

TEST_F(PeerServeTest, AReceiveFromTheNamedPortsAndLanesVerifies) {
  const fs::path file = source_of(2 * test::MiB + 7);
  const std::array<uint8_t, kSecretLen> secret = random_secret();
  const TransferSettings s = settings_for("udp");
  Served served = serve(request_for("send", file.string(), s), secret);
  const Result<BootReply> reply = BootReply::read(served.line);
  ASSERT_TRUE(reply.ok()) << served.line << ": " << reply.error().text();
  EXPECT_EQ(reply->version, "2.17.0");
  EXPECT_FALSE(reply->error.has_value());
  ASSERT_TRUE(reply->port.has_value());
  EXPECT_TRUE(reply->tcp_port.has_value());
  EXPECT_EQ(reply->conn_ids.size(), 2u);
  EXPECT_EQ(served.line.back(), '\n');

  SessionReport report;
  const ReceiveDest dest{ReceiveDest::Named{folder_.string(), "got.bin"}};
  const Status got = run_receive_session(Endpoint{endpoint_of(*reply, secret)}, {file.string()}, dest, s, report);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(test::b3sum_file(folder_ / "got.bin"), test::b3sum_file(file));
  EXPECT_EQ(report.verified, Verified::Yes);
  EXPECT_EQ(report.lanes, 2u);
  // The transfer's end is the peer's.
  EXPECT_EQ(served.child.exit_code(), 0);
}

TEST_F(PeerServeTest, ASendToItsStreamPortLandsInItsFolder) {
  const fs::path file = source_of(test::MiB + 1);
  const std::array<uint8_t, kSecretLen> secret = random_secret();
  const TransferSettings s = settings_for("tcp");
  // The request carries no path when the peer receives, so the folder reaches it through the
  // environment.
  Served served = serve(request_for("recv", std::nullopt, s), secret, {"TARLUME_PEER_FOLDER=" + folder_.string()});
  const Result<BootReply> reply = BootReply::read(served.line);
  ASSERT_TRUE(reply.ok()) << served.line << ": " << reply.error().text();
  ASSERT_TRUE(reply->tcp_port.has_value());

  Result<std::unique_ptr<FileSource>> source = FileSource::open(file);
  ASSERT_TRUE(source.ok()) << source.error().text();
  SessionReport report;
  const Status sent = run_send_session(Endpoint{endpoint_of(*reply, secret)}, **source, std::nullopt, s, report);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  // Waiting for the exit comes before the hash, so the file is read only after the peer has
  // finished with it.
  EXPECT_EQ(served.child.exit_code(), 0);
  EXPECT_EQ(test::b3sum_file(folder_ / "source.bin"), test::b3sum_file(file));
}

TEST_F(PeerServeTest, EachSwitchGivesItsReply) {
  const fs::path file = source_of(1000);
  const std::array<uint8_t, kSecretLen> secret = random_secret();
  const std::string good_hex = boot_request_hex(request_for("send", file.string(), settings_for("udp")));
  const std::string good_secret = hex_encode(secret) + "\n";
  // Each row is one run of serve. Only the row's switch, request or secret line departs from the
  // good values above, so a changed reply can be traced to that one input.
  const struct {
    // The text labels failures, but the loop also compares it with "padded". Renaming that row
    // would silently drop its extra check.
    const char* what;
    std::string env;
    std::string hex;
    std::string secret_line;
    std::string line;   // what the reply line is, or with `readable` what its version is
    bool readable;      // the line reads as a reply
    bool has_port;
    std::optional<std::string> error;
    int exit;  // after standard input closed
  } rows[] = {
      {"as asked", "", good_hex, good_secret, "2.17.0", true, true, std::nullopt, 0},
      {"error", "TARLUME_PEER_SERVE=error", good_hex, good_secret, "2.17.0", true, false,
       "the test peer was told to refuse", 1},
      {"other-version", "TARLUME_PEER_SERVE=other-version", good_hex, good_secret, "2.16.9", true, true,
       std::nullopt, 0},
      {"no-port", "TARLUME_PEER_SERVE=no-port", good_hex, good_secret, "2.17.0", true, false, std::nullopt, 0},
      {"padded", "TARLUME_PEER_SERVE=padded", good_hex, good_secret, "2.17.0", true, true, std::nullopt, 0},
      {"not-json", "TARLUME_PEER_SERVE=not-json", good_hex, good_secret, "welcome to the test peer\n", false, false,
       std::nullopt, 1},
      {"silent", "TARLUME_PEER_SERVE=silent", good_hex, good_secret, "", false, false, std::nullopt, 0},
      {"exit-at-once", "TARLUME_PEER_SERVE=exit-at-once", good_hex, good_secret, "", false, false, std::nullopt,
       127},
      {"a switch it does not know", "TARLUME_PEER_SERVE=later", good_hex, good_secret, "", false, false,
       std::nullopt, 2},
      {"a short secret line", "", good_hex, "abcd\n", "2.17.0", true, false,
       "the secret line is not 64 hexadecimal digits", 1},
      {"no secret line", "", good_hex, "", "2.17.0", true, false, "the secret line is not 64 hexadecimal digits",
       1},
      {"a request that is no request", "", "7b7d", good_secret, "2.17.0", true, false,
       "bad boot request: missing field `v` at line 1 column 2", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // An empty env means no extra variable at all, and not an empty entry in the peer's
    // environment.
    PeerChild child = start_peer({"serve", r.hex}, r.env.empty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{r.env});
    // A peer that is gone already may refuse the line.
    (void)child.write(r.secret_line);
    // Without a secret line only the end of input tells the peer that none will come. Left open,
    // the read below would wait out the whole guard.
    if (r.secret_line.empty()) child.in.reset();
    // A peer that serves ends once its standard input closes after the line.
    const std::string line = r.readable ? child.read_line() : "";
    // For the readable rows the reply is already in hand, so closing now ends a peer that is
    // serving. For the others the close must come before read_to_end, since a silent peer writes
    // nothing and ends only when its input does.
    child.in.reset();
    if (!r.readable) {
      // The whole output is compared here, so a stray byte from a peer that should say nothing
      // fails the row.
      EXPECT_EQ(child.read_to_end(), r.line);
    } else {
      ASSERT_FALSE(line.empty());
      const Result<BootReply> reply = BootReply::read(line);
      ASSERT_TRUE(reply.ok()) << line << ": " << reply.error().text();
      EXPECT_EQ(reply->version, r.line);
      EXPECT_EQ(reply->port.has_value(), r.has_port);
      EXPECT_EQ(reply->error, r.error);
      if (std::string_view(r.what) == "padded") {
        // Something other than the JSON object opens this line, and the read above still found the
        // reply in it.
        EXPECT_NE(line.front(), '{');
      }
    }
    EXPECT_EQ(child.exit_code(), r.exit);
  }
}

// A server on loopback that takes everything until the other side half-closes, then
// answers with the count and the bytes it got, reversed, and closes.
TEST(PeerRelayTest, BytesGoBothWaysThroughIt) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  // Port 0 lets the kernel pick a free port, and getsockname below reads back which one it chose.
  SockAddr a = *SockAddr::parse("127.0.0.1:0");
  socklen_t len = SockAddr::capacity();
  ASSERT_EQ(::bind(listener.get(), a.sa(), a.len()), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), a.sa(), &len), 0);
  a.set_len(len);

  std::string received;
  // The thread uses the listener and the string by reference, so both are declared before it, and
  // received is not looked at here until after the join.
  Result<Thread<void>> server = spawn_thread("tl-test-server", [&] {
    const UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      // The answer waits for the end of input. It can come back only if the relay passes the
      // half-close on and keeps the other direction open.
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    // Reversing the bytes tells a real answer apart from input that was merely echoed.
    const std::string answer = "got " + std::to_string(received.size()) + "\n" +
                               std::string(received.rbegin(), received.rend());
    std::string_view rest = answer;
    while (!rest.empty()) {
      const ssize_t n = ::write(conn.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  ASSERT_TRUE(server.ok()) << server.error().text();

  std::string sent(3 * test::MiB + 17, '\0');
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a lost or swapped block
  // shows. For example, i = 7 gives 917 + 1 = 918, which is stored as 150.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 7);
  PeerChild child = start_peer({"relay", std::to_string(a.port())});
  // All of it can be written before anything is read, because the server stays quiet until its
  // input ends. A server that answered along the way could fill the pipes and block both sides.
  EXPECT_TRUE(child.write(sent));
  child.in.reset();
  const std::string back = child.read_to_end();
  EXPECT_EQ(child.exit_code(), 0);
  ASSERT_TRUE(server->join().ok());
  EXPECT_EQ(received.size(), sent.size());
  // A plain comparison keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(received == sent);
  EXPECT_TRUE(back == "got " + std::to_string(sent.size()) + "\n" + std::string(sent.rbegin(), sent.rend()));
}

TEST(PeerRelayTest, APortWhereNothingListensEndsIt) {
  // A port the kernel gave and took back.
  SockAddr a = *SockAddr::parse("127.0.0.1:0");
  {
    // The socket is bound but never listens, and it closes at the end of this block, so a
    // connection to its port is refused.
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = SockAddr::capacity();
    ASSERT_EQ(::bind(fd.get(), a.sa(), a.len()), 0);
    ASSERT_EQ(::getsockname(fd.get(), a.sa(), &len), 0);
    a.set_len(len);
  }
  PeerChild child = start_peer({"relay", std::to_string(a.port())});
  child.in.reset();
  // The relay reports the failure by its exit code alone and puts nothing on its output, where the
  // caller would take it for data from the server.
  EXPECT_EQ(child.read_to_end(), "");
  EXPECT_EQ(child.exit_code(), 1);
}

}  // namespace
}  // namespace peer_serve
}  // namespace tarlume
