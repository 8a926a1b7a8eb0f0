// Two ends of one connection in one process: the client offers a file under its
// client-to-server keys, the server opens it and answers under server-to-client keys,
// with packet numbers that cross an epoch boundary on both sides.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "proto/crypto.h"
#include "proto/msg.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

constexpr uint32_t kConnId = 0x0a0b0c0d;

// One sealed control packet: header, the message's JSON, tag.
std::vector<uint8_t> seal_control(EpochKeys& keys, uint64_t pn, const Msg& msg) {
  const std::string json = msg_serialize(msg);
  std::vector<uint8_t> packet(kHeaderLen + json.size() + kTagLen);
  header_encode(PacketType::Control, 1, kConnId, pn, packet);
  std::copy(json.begin(), json.end(), packet.begin() + kHeaderLen);
  keys.seal(pn, packet);
  return packet;
}

// What a receiving lane does with a datagram: header, open, decode.
Result<Msg> open_control(EpochKeys& keys, std::vector<uint8_t> packet) {
  TL_ASSIGN(const PacketHeader header, header_decode(packet));
  EXPECT_EQ(header.packet_type, PacketType::Control);
  EXPECT_EQ(header.conn_id, kConnId);
  TL_ASSIGN(const size_t len, keys.open(header.pn, packet));
  const auto* text = reinterpret_cast<const char*>(packet.data() + kHeaderLen);
  return msg_deserialize(std::string_view(text, len));
}

class TwoEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<uint8_t, kSecretLen> secret;
    std::array<uint8_t, kHandshakeNonceLen> client_nonce, server_nonce;
    random_bytes(secret);
    random_bytes(client_nonce);
    random_bytes(server_nonce);
    // Both sides compute the same master from the secret and the two nonces.
    client_master_ = derive_session_master(secret, client_nonce, server_nonce);
    server_master_ = derive_session_master(secret, client_nonce, server_nonce);
  }
  Prk client_master_{}, server_master_{};
};

TEST_F(TwoEndsTest, OfferAndAcceptAcrossAnEpochBoundary) {
  EpochKeys client_send(client_master_, Direction::ClientToServer);
  EpochKeys client_recv(client_master_, Direction::ServerToClient);
  EpochKeys server_recv(server_master_, Direction::ClientToServer);
  EpochKeys server_send(server_master_, Direction::ServerToClient);

  const MsgOffer offer{.file_id = 0, .name = "report.pdf", .size = 5'000'000, .block = 1424,
                       .synthetic = false, .mode = 0644, .mtime = 1'700'000'000};
  const MsgAccept accept{.file_id = 0, .max_data = 64 << 20, .have = {{0, 99}, {200, 250}}};

  // The last packets of epoch 0 and the first of epoch 1.
  const uint64_t boundary = uint64_t{1} << kEpochShift;
  for (uint64_t pn : {boundary - 2, boundary - 1, boundary, boundary + 1}) {
    Result<Msg> got = open_control(server_recv, seal_control(client_send, pn, offer));
    ASSERT_TRUE(got.ok()) << got.error().text() << " at pn " << pn;
    EXPECT_EQ(std::get<MsgOffer>(*got), offer);

    got = open_control(client_recv, seal_control(server_send, pn, accept));
    ASSERT_TRUE(got.ok()) << got.error().text() << " at pn " << pn;
    EXPECT_EQ(std::get<MsgAccept>(*got), accept);
  }
  EXPECT_EQ(server_recv.highest_opened(), 1u);
  EXPECT_EQ(client_recv.highest_opened(), 1u);
}

TEST_F(TwoEndsTest, WrongDirectionAndTamperingAreRefused) {
  EpochKeys client_send(client_master_, Direction::ClientToServer);
  EpochKeys server_recv(server_master_, Direction::ClientToServer);
  EpochKeys server_send(server_master_, Direction::ServerToClient);

  // A server that opened its own answers would accept reflected packets.
  std::vector<uint8_t> reflected = seal_control(server_send, 3, MsgReject{"no"});
  Result<Msg> got = open_control(server_recv, reflected);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "packet failed the tamper check");

  std::vector<uint8_t> packet = seal_control(client_send, 4, MsgEof{10, 14240});
  packet[kHeaderLen + 3] ^= 0x40;
  got = open_control(server_recv, packet);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "packet failed the tamper check");

  // Neither failure moved the receiver's state: the genuine packet still opens.
  got = open_control(server_recv, seal_control(client_send, 4, MsgEof{10, 14240}));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(std::get<MsgEof>(*got), (MsgEof{10, 14240}));
}

}  // namespace
}  // namespace tarlume
