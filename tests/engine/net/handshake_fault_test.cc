// A failing random source or cipher ends the handshake with its error, not the process.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "engine/net/handshake.h"
#include "proto/crypto_faults.h"
#include "tests/peer/udp_peer.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

using test::kMs;
constexpr uint32_t kFaultConnId = 0x0a0b0c0d;

// Each value is cut to eight bits: the bytes start 0x07, 0x38, 0x69, and index 6 turns 0x12d into
// 0x2d. The peer gets the same secret, without which the last handshake of the first test could
// not succeed.
std::array<uint8_t, kSecretLen> fault_secret() {
  std::array<uint8_t, kSecretLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x31 * i + 7);
  return s;
}

// Hands a failed bind back as the result's error, so the caller sees it in the same place as a
// handshake error. The size argument 0 leaves the hello size to the path MTU.
Result<Handshake> plain_handshake_with(const SockAddr& peer) {
  Result<LaneSocket> socket = udp_bind(*SockAddr::parse("127.0.0.1:0"));
  if (!socket.ok()) return std::move(socket).error();
  return client_handshake(std::move(socket).value(), peer, fault_secret(), 0, 3000 * kMs, 1,
                          false, kFaultConnId, std::nullopt);
}

TEST(HandshakeFaultTest, FailingRandomSourceOrSealFailsTheHandshakeBeforeAnyHello) {
  testpeer::UdpPeerOptions options;
  options.secret = fault_secret();
  Result<std::unique_ptr<testpeer::UdpPeer>> peer = testpeer::UdpPeer::start(options);
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  const struct {
    const char* name;
    CryptoFaultSet faults;
    std::string error;
  } cases[] = {
      {"random source", {.random = true}, "system random source failed"},
      {"seal", {.seal = true}, "encryption failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the two faults are not active together and neither
    // reaches the handshake after the loop.
    const CryptoFaults fault(c.faults);
    Result<Handshake> h = plain_handshake_with((*peer)->address());
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().text(), c.error);
  }
  EXPECT_TRUE((*peer)->hellos().empty()) << "a hello left although it could not be made";
  // The same peer takes a handshake once the source and the cipher work again.
  Result<Handshake> h = plain_handshake_with((*peer)->address());
  EXPECT_TRUE(h.ok()) << h.error().text();
}

TEST(HandshakeFaultTest, FailingSealFailsTheAnswer) {
  PacketKey key(std::array<uint8_t, kKeyLen>{1}, std::array<uint8_t, kIvLen>{2});
  const Nonce server_nonce{};
  const uint32_t ids[] = {7};
  {
    // The inner block ends the fault before the second build, which repeats the same arguments and
    // must succeed: the failure came from the seal, not from the inputs.
    const CryptoFaults fault({.seal = true});
    Result<std::vector<uint8_t>> answer =
        hello_answer_build(key, 0, 7, server_nonce, 1252, 1, ids, AnswerGrant{});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(), "encryption failed");
  }
  Result<std::vector<uint8_t>> answer =
      hello_answer_build(key, 0, 7, server_nonce, 1252, 1, ids, AnswerGrant{});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->size(), 1252u);
}

}  // namespace
}  // namespace tarlume
