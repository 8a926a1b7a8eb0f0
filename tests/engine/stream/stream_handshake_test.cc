/*
 * Runs the client side of the stream handshake over connected socket pairs, while a thread plays
 * the server and can be told to spoil one of its answers. The hellos and answers pass through the
 * raw sockets, and a successful handshake turns them into keyed streams that carry control
 * messages. After a refusal the tests read the server ends, which shows both what the client had
 * sent and whether it closed its sockets. The last test needs no socket: it checks the bytes of a
 * single hello and opens its tag.
 */
#include "engine/stream/stream_handshake.h"

#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "tests/engine/stream/stream_test_support.h"

namespace tarlume {
namespace {

using test::AnswerFaults;
using test::raw_socketpairs;

std::array<uint8_t, kSecretLen> hello_test_secret() {
  std::array<uint8_t, kSecretLen> secret{};
  // The bytes run 1, 8, 15 and so on, wrapping at 256. As 7 is odd, no value repeats within 256
  // bytes, so a shifted or shortened secret would differ.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  return secret;
}

// What the server end of a closed stream sees: the bytes still unread before the close.
std::string bytes_before_eof(int fd) {
  std::string got;
  char chunk[256];
  for (;;) {
    // Without MSG_DONTWAIT a stream left open by mistake would hang the test here. With it the
    // read fails at once and the marker below is returned, so a result of "" means closed as well
    // as nothing unread.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // A socket closed with answers unread in it resets its peer.
    if (n == 0 || errno == ECONNRESET) return got;
    return got + "<still open>";
  }
}

TEST(StreamHandshake, RefusesCountsOutsideOneToSixtyFourBeforeWriting) {
  for (const size_t count : {size_t{0}, size_t{65}}) {
    SCOPED_TRACE(count);
    auto raw = raw_socketpairs(count);
    auto keyed = stream_handshake(std::move(raw.client), hello_test_secret(), 7);
    ASSERT_FALSE(keyed.ok());
    EXPECT_EQ(keyed.error().text(), "between 1 and 64 streams");
    // With a count of 0 there is no server end to look at; only the 65 run exercises this check.
    for (const UniqueFd& server : raw.server) EXPECT_EQ(bytes_before_eof(server.get()), "");
  }
}

TEST(StreamHandshake, KeysEveryStreamBothWays) {
  for (const size_t count : {size_t{1}, size_t{64}}) {
    SCOPED_TRACE(count);
    auto raw = raw_socketpairs(count);
    const auto secret = hello_test_secret();
    auto answerer = spawn_thread("test-answer", [&] { return test::answer_stream_hellos(raw.server, secret); });
    ASSERT_TRUE(answerer.ok());
    auto keyed = stream_handshake(std::move(raw.client), secret, 7);
    // The thread holds raw and secret by reference, so it is joined before a failing ASSERT can
    // leave their scope.
    auto server = answerer->join();
    ASSERT_TRUE(keyed.ok()) << keyed.error().text();
    ASSERT_TRUE(server.ok()) << server.error().text();
    ASSERT_EQ(keyed->size(), count);
    for (const StreamPair& c : *keyed) {
      EXPECT_EQ(c.reader.counter, 0u);
      EXPECT_EQ(c.writer.counter, 0u);
      EXPECT_TRUE(c.socket.valid());
    }
    // The first and last streams stand for the rest. With a count of 1 both indexes are 0, and the
    // second round goes on from the counters the first one left.
    for (const size_t i : {size_t{0}, count - 1}) {
      StreamPair& c = (*keyed)[i];
      StreamPair& s = (*server)[i];
      ASSERT_TRUE(send_control_msg(c.writer, MsgEof{}).ok());
      auto up = read_control_msg(s.reader);
      ASSERT_TRUE(up.ok()) << up.error().text();
      EXPECT_EQ(*up, Msg(MsgEof{}));
      ASSERT_TRUE(send_control_msg(s.writer, MsgClose{}).ok());
      auto down = read_control_msg(c.reader);
      ASSERT_TRUE(down.ok()) << down.error().text();
      EXPECT_EQ(*down, Msg(MsgClose{}));
    }
  }
}

TEST(StreamHandshake, FailsOnTheFirstBadAnswerAndClosesEveryStream) {
  struct Case {
    const char* name;
    AnswerFaults faults;
    std::string text;
  };
  const Case cases[] = {
      // The magic is checked first: a tag spoiled as well is never looked at.
      {"bad magic on stream 0", {.bad_magic = 0, .bad_tag = 0}, "unexpected answer on a stream"},
      {"bad magic on stream 2", {.bad_magic = 2}, "unexpected answer on a stream"},
      // Another session is named before stream 1's (also spoiled) tag is checked.
      {"another nonce on stream 1", {.other_nonce = 1, .bad_tag = 1}, "streams answered by different sessions"},
      {"bad tag on stream 1", {.bad_tag = 1}, "stream handshake failed: packet failed the tamper check"},
      {"hang-up on stream 1", {.hang_up = 1}, "the server closed a stream during the handshake: end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = raw_socketpairs(3);
    const auto secret = hello_test_secret();
    auto answerer =
        spawn_thread("test-answer", [&] { return test::answer_stream_hellos(raw.server, secret, c.faults); });
    ASSERT_TRUE(answerer.ok());
    auto keyed = stream_handshake(std::move(raw.client), secret, 7);
    // A fault played as ordered still counts as success for the answerer; only the client's result
    // should fail.
    ASSERT_TRUE(answerer->join().ok());
    ASSERT_FALSE(keyed.ok());
    EXPECT_EQ(keyed.error().text(), c.text);
    // Streams 0 to 2 must all be closed, not just the one that was spoiled.
    for (size_t i = 0; i < raw.server.size(); ++i) EXPECT_EQ(bytes_before_eof(raw.server[i].get()), "") << i;
  }
}

TEST(StreamHandshake, AStreamClosedBeforeItsHelloCannotStart) {
  auto raw = raw_socketpairs(2);
  raw.server[1].reset();
  // No thread answers here, so the call returns only because the hellos are written before any
  // answer is awaited.
  auto keyed = stream_handshake(std::move(raw.client), hello_test_secret(), 7);
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(keyed.error().text(), "cannot start a stream: Broken pipe");
  // Stream 0's hello went out before stream 1 refused its own.
  EXPECT_EQ(bytes_before_eof(raw.server[0].get()).size(), kStreamHelloLen);
}

TEST(StreamHandshake, HelloCarriesTheFieldsUnderItsTag) {
  const auto secret = hello_test_secret();
  std::array<uint8_t, kHandshakeNonceLen> nonce{};
  nonce.fill(0xab);
  PacketKey key = derive_hello_key(secret, nonce);
  auto hello = stream_hello_encode(key, 0x01020304, nonce, 5, 9);
  EXPECT_EQ(std::string(hello.begin(), hello.begin() + 4), "ZKS1");
  EXPECT_EQ(load_be32(hello.data() + 4), 0x01020304u);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), hello.begin() + 8));
  EXPECT_EQ(load_be(std::span<const uint8_t>(hello.data() + 24, 2)), 5u);
  EXPECT_EQ(load_be(std::span<const uint8_t>(hello.data() + 26, 2)), 9u);
  PacketKey opener = derive_hello_key(secret, nonce);
  // The failing open gets a copy, so the next check has the hello as encoded. The 5 in the hello
  // is also added to its packet number: opening it as 4 must fail under the same key. The last
  // field ends at 26 + 2 = 28, the length passed to open.
  auto wrong_pn = hello;
  EXPECT_FALSE(opener.open(kStreamHelloPn + 4, wrong_pn, 28).ok());
  EXPECT_TRUE(opener.open(kStreamHelloPn + 5, hello, 28).ok());
}

}  // namespace
}  // namespace tarlume
