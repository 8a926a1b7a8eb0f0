// open_tcp_streams against the stream peer on loopback: the label, the hello's
// failures as the client meets them, a refused connect and the stream count's bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "tests/engine/session/stream_client.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace tcp_streams {
namespace {

using testpeer::StreamHelloFault;

std::string kernel_default_cc() {
  std::optional<std::string> text = test::read_text("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name = text.value_or("");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

// An address on loopback where nothing listens: a port the kernel gave and took back.
SockAddr closed_port() {
  SockAddr a = *SockAddr::parse("127.0.0.1:0");
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = SockAddr::capacity();
  if (::bind(fd.get(), a.sa(), a.len()) == 0 && ::getsockname(fd.get(), a.sa(), &len) == 0) a.set_len(len);
  return a;
}

TEST(TcpStreamsTest, LabelNamesTheCongestionControlReadBack) {
  test::ScratchDir dir;
  std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(test::peer_receiving(dir.path()));
  ASSERT_NE(peer, nullptr);
  struct Case {
    std::string cc;
    uint64_t count;
    std::string label;
  };
  // No name asked for: the kernel's default is what the socket runs, and what it says.
  for (const Case& c : {Case{"reno", 3, "TCP x3 (reno)"}, Case{"", 1, "TCP x1 (" + kernel_default_cc() + ")"}}) {
    SCOPED_TRACE(c.label);
    Result<TcpStreams> opened = open_tcp_streams(peer->address(), c.count, c.cc, test::stream_secret(), 7);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->label, c.label);
    ASSERT_EQ(opened->pairs.size(), c.count);
    for (const StreamPair& p : opened->pairs) {
      EXPECT_TRUE(p.socket.valid());
      EXPECT_GE(p.reader.reader.get(), 3);
      EXPECT_GE(p.writer.writer.get(), 3);
      EXPECT_NE(p.reader.reader.get(), p.writer.writer.get());
      int nodelay = 0;
      socklen_t len = sizeof nodelay;
      ASSERT_EQ(::getsockopt(p.socket.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
      EXPECT_EQ(nodelay, 1);
    }
  }
}

// Each failure the client can meet before any stream is keyed, with the exact text.
TEST(TcpStreamsTest, FailuresBeforeTheStreamsAreKeyed) {
  struct Case {
    const char* what;
    StreamHelloFault fault;
    uint64_t count;
    bool refused;
    std::string text;  // the start of the error's full text
  };
  const SockAddr closed = closed_port();
  const Case cases[] = {
      {"no streams", StreamHelloFault::None, 0, false, "between 1 and 64 streams"},
      {"65 streams", StreamHelloFault::None, 65, false, "between 1 and 64 streams"},
      {"nobody listens", StreamHelloFault::None, 2, true, "cannot connect TCP " + closed.text() + ": "},
      {"another nonce on stream 1", StreamHelloFault::OtherNonce, 3, false, "streams answered by different sessions"},
      {"bad magic", StreamHelloFault::BadMagic, 2, false, "unexpected answer on a stream"},
      {"bad answer tag", StreamHelloFault::BadTag, 2, false, "stream handshake failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir dir;
    testpeer::StreamPeerOptions o = test::peer_receiving(dir.path());
    o.hello_fault = c.fault;
    std::unique_ptr<testpeer::StreamPeer> peer = test::start_stream_peer(std::move(o));
    ASSERT_NE(peer, nullptr);
    Result<TcpStreams> opened =
        open_tcp_streams(c.refused ? closed : peer->address(), c.count, "", test::stream_secret(), 9);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text().rfind(c.text, 0), 0u) << opened.error().text();
    // Refused counts open nothing at all.
    if (c.count == 0 || c.count > kMaxStreams) {
      EXPECT_EQ(peer->sessions(), 0u);
    }
  }
}

}  // namespace
}  // namespace tcp_streams
}  // namespace tarlume
