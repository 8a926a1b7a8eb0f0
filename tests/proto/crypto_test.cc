/*
 * Checks the packet cryptography in three ways: against pinned vectors and OpenSSL's own
 * AES-256-GCM, by opening what was sealed, and by damaging packets or inputs to see them refused.
 * Packets are sealed in place, with associated data first, then payload, then room for the tag, so
 * a test reserves the tag bytes beforehand and copies a sealed packet it means to open several
 * times. The PacketKey tests use single keys, while the EpochKeys tests pass packets from a sender
 * to a receiver and watch its highest epoch, cached epochs and derivation count. CryptoFaults
 * objects make sealing or the random source fail for one scope.
 */
#include "proto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proto/crypto_faults.h"
#include "proto/hex.h"
#include "proto/protocol_constants.h"
#include "proto/wire.h"
#include "tests/support/test_paths.h"
#include "tests/support/vectors.h"

namespace tarlume {
namespace {

using Bytes = std::vector<uint8_t>;

// The number of packet numbers in one epoch, so e * kEpoch is the first packet number of epoch e.
constexpr uint64_t kEpoch = uint64_t{1} << kEpochShift;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives N consecutive byte values from first on, wrapping past 0xff: counting<4>(0xfe) would be
// fe, ff, 00, 01. Different starting values keep the secrets, nonces and IVs of a test apart.
template <size_t N>
std::array<uint8_t, N> counting(uint8_t first) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

Bytes to_bytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// ---- pinned vectors

TEST(CryptoVectorsTest, DerivationsAndSealMatchThePinnedFile) {
  // The map is not const because the lookups use operator[]. A name absent from the file yields an
  // empty vector, which then fails its comparison.
  std::map<std::string, Bytes> v = test::load_vectors(test::data_dir() + "/proto/key_vectors.txt");
  const auto secret = counting<32>(0x00);
  const auto client_nonce = counting<16>(0x20);
  const auto server_nonce = counting<16>(0x30);
  // The inputs are compared before anything is derived, so a vector file made from other inputs
  // stops the test here instead of showing up as a wrong key.
  ASSERT_EQ(v["secret"], to_bytes(secret));
  ASSERT_EQ(v["client_nonce"], to_bytes(client_nonce));
  ASSERT_EQ(v["server_nonce"], to_bytes(server_nonce));

  const Prk master = derive_session_master(secret, client_nonce, server_nonce);
  EXPECT_EQ(to_bytes(master), v["session_master"]);

  // Looks up the key and the IV under a shared name, with "_key" and "_iv" appended.
  const auto expect_key = [&](const std::string& name, const PacketKey& key) {
    EXPECT_EQ(to_bytes(key.key_bytes()), v[name + "_key"]) << name;
    EXPECT_EQ(to_bytes(key.iv()), v[name + "_iv"]) << name;
  };
  expect_key("hello", derive_hello_key(secret, client_nonce));
  expect_key("answer", derive_answer_key(master));
  expect_key("answer", derive_packet_key(master, kAnswerLabel, {}));
  for (const Direction d : {Direction::ClientToServer, Direction::ServerToClient}) {
    for (const uint8_t epoch : {uint8_t{0}, uint8_t{1}}) {
      // The epoch enters the derivation as eight big-endian bytes. Epochs 0 and 1 fit in the last
      // byte, so the other seven stay zero.
      const uint8_t context[8] = {0, 0, 0, 0, 0, 0, 0, epoch};
      expect_key(std::string(direction_label(d)) + "_epoch" + std::to_string(epoch),
                 derive_packet_key(master, direction_label(d), context));
    }
  }
  expect_key("stream_s2c_258", derive_stream_key(master, Direction::ServerToClient, 258));

  // The same packet from header_encode and EpochKeys::seal, and it opens at a fresh peer.
  Bytes packet(kHeaderLen);
  // The packet number 7 is written into the header here and passed again to seal and open below;
  // all three have to agree for the packet to match and open.
  header_encode(PacketHeader{PacketType::Control, 1, 0x01020304, 7}, packet);
  EXPECT_EQ(packet, v["control_header"]);
  const Bytes payload = v["control_payload"];
  ASSERT_EQ(payload, bytes_of("hello"));
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Sealing does not grow the packet, so the tag's bytes are added first and then overwritten.
  packet.resize(packet.size() + kTagLen);
  EpochKeys sender(master, Direction::ClientToServer);
  sender.seal(7, packet);
  EXPECT_EQ(packet, v["control_packet"]);

  Bytes received = v["control_packet"];
  EpochKeys receiver(master, Direction::ClientToServer);
  Result<size_t> n = receiver.open(7, received);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(Bytes(received.begin() + kHeaderLen, received.begin() + kHeaderLen + *n),
            payload);
}

TEST(CryptoVectorsTest, ExtractMatchesHkdfReference) {
  // Test case 1 of the HKDF definition (RFC 5869).
  const Bytes ikm(22, 0x0b);
  // The braces build the string from single characters, so the leading zero byte is part of the
  // salt; a string literal passed as a C string would have ended there.
  const std::string salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(hex_encode(hkdf_extract(salt, ikm)),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
}

// Builds the context by hand and expects the stream derivation to agree. Stream 258 is 0x0102,
// whose two bytes differ, so a little-endian encoding would give another key.
TEST(CryptoVectorsTest, StreamKeyContextIsDirectionLabelThenIndexBigEndian) {
  const Prk master = counting<32>(0x40);
  const uint8_t context[] = {'s', '2', 'c', 0x01, 0x02};
  const PacketKey expected = derive_packet_key(master, kStreamLabel, context);
  const PacketKey stream = derive_stream_key(master, Direction::ServerToClient, 258);
  EXPECT_EQ(to_bytes(stream.key_bytes()), to_bytes(expected.key_bytes()));
  EXPECT_EQ(to_bytes(stream.iv()), to_bytes(expected.iv()));

  // Neither the other direction nor the swapped index may give the same key.
  const PacketKey other_dir = derive_stream_key(master, Direction::ClientToServer, 258);
  // 513 is 0x0201, the same two bytes as 258 in the other order.
  const PacketKey swapped = derive_stream_key(master, Direction::ServerToClient, 513);
  EXPECT_NE(to_bytes(other_dir.key_bytes()), to_bytes(stream.key_bytes()));
  EXPECT_NE(to_bytes(swapped.key_bytes()), to_bytes(stream.key_bytes()));
}

// ---- PacketKey

class PacketKeyTest : public ::testing::Test {
 protected:
  // aad bytes 0xa0.., payload bytes 0x10.., tag room.
  static Bytes plain_packet(size_t aad_len, size_t payload_len) {
    // The tag room starts as zeros, and comparisons with an opened packet leave it out because it
    // then holds the tag.
    Bytes p(aad_len + payload_len + kTagLen, 0);
    for (size_t i = 0; i < aad_len; ++i) p[i] = static_cast<uint8_t>(0xa0 + i);
    for (size_t i = 0; i < payload_len; ++i) p[aad_len + i] = static_cast<uint8_t>(0x10 + i);
    return p;
  }

  PacketKey key_{counting<32>(0x01), counting<12>(0xc0)};
};

// The IV has 12 bytes and the input covers the last 8, so input bit b lands in byte 11 - b / 8.
// Bit 40 gives 11 - 5 = 6, and bit 63 gives 11 - 7 = 4. Input 0 must return the IV unchanged.
TEST_F(PacketKeyTest, NonceXorsTheLastEightIvBytesBigEndian) {
  struct Case {
    uint64_t input;
    size_t byte;   // the one byte that differs from the IV
    uint8_t mask;  // what it is XORed with
  };
  const Case cases[] = {{1, 11, 0x01}, {uint64_t{1} << 40, 6, 0x01}, {0x80, 11, 0x80},
                        {uint64_t{1} << 63, 4, 0x80}};
  const Bytes iv = to_bytes(key_.iv());
  EXPECT_EQ(to_bytes(key_.nonce(0)), iv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Bytes expected = iv;
    expected[c.byte] ^= c.mask;
    EXPECT_EQ(to_bytes(key_.nonce(c.input)), expected);
  }
  // An input of all ones inverts bytes 4 to 11 and must leave bytes 0 to 3 alone, which shows that
  // the input never reaches the front of the IV.
  const std::array<uint8_t, kIvLen> all = key_.nonce(~uint64_t{0});
  for (size_t i = 0; i < kIvLen; ++i) {
    EXPECT_EQ(all[i], i < 4 ? iv[i] : static_cast<uint8_t>(~iv[i])) << "byte " << i;
  }
}

// The payload lengths sit around the 16-byte AES block: none, one byte, one below, exact, one
// above, and a full-size packet.
TEST_F(PacketKeyTest, OpensWhatItSealedForEveryShape) {
  for (const size_t aad_len : {0, 16, 32}) {
    for (const size_t payload_len : {0, 1, 15, 16, 17, 1424}) {
      SCOPED_TRACE(testing::Message() << "aad " << aad_len << " payload " << payload_len);
      const Bytes plain = plain_packet(aad_len, payload_len);
      Bytes packet = plain;
      key_.seal(99, packet, aad_len);
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + aad_len, packet.begin()))
          << "associated data must stay in the clear";
      if (payload_len >= 8) {
        EXPECT_NE(packet, plain) << "payload left in the clear";
      }
      Result<size_t> n = key_.open(99, packet, aad_len);
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(*n, payload_len);
      // Covers the associated data and the restored payload in one comparison, stopping before the
      // tag.
      EXPECT_TRUE(std::equal(plain.begin(), plain.end() - kTagLen, packet.begin()));
    }
  }
}

TEST_F(PacketKeyTest, EmptyPayloadOpensAndOneByteLessIsTooShort) {
  Bytes packet = plain_packet(16, 0);
  key_.seal(3, packet, 16);
  Result<size_t> n = key_.open(3, packet, 16);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 0u);

  // With 16 bytes of associated data and a 16-byte tag the minimum is 32. 31 misses it by one,
  // while 15 and 0 do not even hold the associated data, where an unchecked unsigned subtraction
  // would wrap to a huge length.
  for (const Bytes& bad : {Bytes(31), Bytes(15), Bytes{}}) {
    Bytes b = bad;
    Result<size_t> r = key_.open(3, b, 16);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "packet too short") << "size " << b.size();
  }
}

// The packet has 16 + 24 + 16 = 56 bytes, so 448 flips cover associated data, payload and tag. Bit
// 130, for example, is bit 2 of byte 16, the first payload byte.
TEST_F(PacketKeyTest, EveryFlippedBitFailsAndLeavesZeros) {
  constexpr size_t kAad = 16, kPayload = 24;
  Bytes sealed = plain_packet(kAad, kPayload);
  key_.seal(0x1234, sealed, kAad);
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    // Every flip starts from the intact packet, since the failed open before it wiped the payload
    // of its own copy.
    Bytes packet = sealed;
    packet[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    Result<size_t> r = key_.open(0x1234, packet, kAad);
    ASSERT_FALSE(r.ok()) << "bit " << bit;
    EXPECT_EQ(r.error().text(), "packet failed the tamper check");
    // Decryption works in place, so the wipe matters: a caller that ignored the error would
    // otherwise find unauthenticated plaintext in its buffer.
    EXPECT_TRUE(std::all_of(packet.begin() + kAad, packet.end() - kTagLen,
                            [](uint8_t b) { return b == 0; }))
        << "payload not wiped after bit " << bit;
  }
  // A failed open leaves the key able to open a good packet.
  Result<size_t> good = key_.open(0x1234, sealed, kAad);
  EXPECT_TRUE(good.ok());
}

TEST_F(PacketKeyTest, WrongNonceOrKeyFails) {
  Bytes sealed = plain_packet(16, 40);
  key_.seal(5, sealed, 16);
  // Each of these two keys differs from key_ in one part only, the first in the key and the second
  // in the IV, so each case isolates a single cause.
  PacketKey other_key(counting<32>(0x02), counting<12>(0xc0));
  PacketKey other_iv(counting<32>(0x01), counting<12>(0xc1));
  struct Case {
    const char* name;
    PacketKey* key;
    uint64_t nonce_input;
    size_t aad_len;
  };
  // The last case keeps the right key and nonce but moves the boundary: byte 15 is then taken as
  // ciphertext instead of associated data, and the tag no longer fits.
  const Case cases[] = {{"nonce", &key_, 6, 16},
                        {"key", &other_key, 5, 16},
                        {"iv", &other_iv, 5, 16},
                        {"aad length", &key_, 5, 15}};
  for (const Case& c : cases) {
    Bytes packet = sealed;
    Result<size_t> r = c.key->open(c.nonce_input, packet, c.aad_len);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), "packet failed the tamper check") << c.name;
  }
}

// Follows one key through copy construction, move construction and copy assignment. Every open
// gets its own copy of the sealed packet, because opening overwrites the payload.
TEST_F(PacketKeyTest, CopiesAndMovesKeepTheKey) {
  Bytes sealed = plain_packet(16, 100);
  key_.seal(1, sealed, 16);

  PacketKey copy = key_;
  Bytes a = sealed;
  EXPECT_TRUE(copy.open(1, a, 16).ok());
  EXPECT_EQ(to_bytes(copy.key_bytes()), to_bytes(key_.key_bytes()));

  PacketKey moved = std::move(copy);
  Bytes b = sealed;
  EXPECT_TRUE(moved.open(1, b, 16).ok());

  // The target starts with a different key and IV, so the open below succeeds only if the
  // assignment replaced them.
  PacketKey assigned(counting<32>(0x77), counting<12>(0x77));
  assigned = moved;
  Bytes c = sealed;
  EXPECT_TRUE(assigned.open(1, c, 16).ok());
  // The original still works: the copies have contexts of their own.
  Bytes d = sealed;
  EXPECT_TRUE(key_.open(1, d, 16).ok());
}

// OpenSSL's one-shot AES-256-GCM, independent of the packet cipher the build chose.
Bytes reference_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                     const Bytes& plain, size_t aad_len) {
  // Starting from a copy of the plaintext puts the associated data in place already; the cipher
  // then overwrites only the payload and the tag.
  Bytes out = plain;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const int payload_len = static_cast<int>(plain.size() - aad_len - kTagLen);
  // The chain stops at the first step that fails. The order is fixed by GCM: associated data,
  // passed with a null output, goes in before the payload, and the tag can be read only after the
  // final call.
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &n, plain.data(), static_cast<int>(aad_len)) == 1 &&
      EVP_EncryptUpdate(ctx, out.data() + aad_len, &n, plain.data() + aad_len, payload_len) ==
          1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + aad_len + payload_len, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + out.size() - kTagLen) ==
          1;
  // Runs on success and failure alike; EVP_CIPHER_CTX_free accepts null. The check after it is an
  // EXPECT because an ASSERT cannot be used in a function that returns a value.
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "reference cipher failed";
  return out;
}

// Every payload length across the cipher's block and batch boundaries, at every alignment
// of the buffer, seals exactly as the reference and opens again.
TEST_F(PacketKeyTest, SealMatchesTheReferenceCipherForEveryLengthAndAlignment) {
  // Lengths 0 to 300 are taken without gaps, then larger ones at and beside multiples of 256,
  // along with some packet sizes and one very large payload.
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const size_t n : {511, 512, 513, 767, 768, 769, 1023, 1024, 1025, 1200, 1424, 1472,
                         4095, 4096, 4097, 8952, 65'000}) {
    lengths.push_back(n);
  }
  // Sized for the longest associated data and payload plus the tag, with 8 spare bytes for start
  // offsets up to 7.
  Bytes buffer(32 + 65'000 + kTagLen + 8);
  for (const size_t aad_len : {0, 16, 32}) {
    for (size_t i = 0; i < lengths.size(); ++i) {
      const size_t payload_len = lengths[i];
      // The offset follows the index, so length 9 starts at offset 1 and length 10 at offset 2.
      const size_t offset = i % 8;
      SCOPED_TRACE(testing::Message()
                   << "aad " << aad_len << " payload " << payload_len << " offset " << offset);
      // XOR with the index gives each length its own nonce within one pass over the lengths.
      const uint64_t nonce_input = 0x0102030405060708 ^ i;
      const Bytes plain = plain_packet(aad_len, payload_len);
      const std::span<uint8_t> packet(buffer.data() + offset, plain.size());
      std::copy(plain.begin(), plain.end(), packet.begin());
      key_.seal(nonce_input, packet, aad_len);
      // The reference receives the nonce already computed by key_, so this compares the cipher
      // alone; how the nonce is formed has its own test above.
      const Bytes expected = reference_seal(key_.key_bytes(), key_.nonce(nonce_input), plain,
                                            aad_len);
      ASSERT_EQ(to_bytes(packet), expected);
      Result<size_t> n = key_.open(nonce_input, packet, aad_len);
      ASSERT_TRUE(n.ok()) << n.error().text();
      ASSERT_TRUE(std::equal(plain.begin(), plain.end() - kTagLen, packet.begin()));
    }
  }
}

// With 16 bytes of associated data, 31 leaves 15 bytes for a 16-byte tag, and the smaller sizes
// cannot hold the associated data. The checked form returns the error to its caller, while seal
// ends the process for the same input.
TEST_F(PacketKeyTest, CheckedSealFailsWithoutTagRoom) {
  for (const size_t size : {0, 15, 31}) {
    Bytes packet(size);
    const Status st = key_.seal_checked(0, packet, 16);
    ASSERT_FALSE(st.ok()) << "size " << size;
    EXPECT_EQ(st.error().text(), "encryption failed");
  }
  Bytes packet = plain_packet(16, 5);
  EXPECT_TRUE(key_.seal_checked(0, packet, 16).ok());
  EXPECT_TRUE(key_.open(0, packet, 16).ok());
}

TEST(PacketKeyDeathTest, SealWithoutTagRoomIsFatal) {
  PacketKey key(counting<32>(0), counting<12>(0));
  Bytes packet(31);
  EXPECT_DEATH(key.seal(0, packet, 16), "encryption failed");
}

TEST(PacketKeyDeathTest, FailingCipherFailsTheCheckedSealAndKillsTheOther) {
  PacketKey key(counting<32>(0), counting<12>(0));
  Bytes packet(16 + 10 + kTagLen);
  {
    // The fault lasts until the closing brace, so the seal after the block shows that the key
    // works again.
    const CryptoFaults fault({.seal = true});
    const Status st = key.seal_checked(0, packet, 16);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "encryption failed");
    // The fatal seal runs in a child process while the fault is in force, so the test itself
    // carries on afterwards.
    EXPECT_DEATH(key.seal(0, packet, 16), "encryption failed");
  }
  EXPECT_TRUE(key.seal_checked(0, packet, 16).ok()) << "the fault outlived its scope";
}

// ---- EpochKeys

class EpochKeysTest : public ::testing::Test {
 protected:
  // A valid packet of packet number pn, header and payload "p" + pn, sealed by the peer.
  Bytes packet(uint64_t pn) {
    // The payload names its own packet number, which lets open tell a correct packet from one that
    // merely passes the tag check.
    Bytes p(kHeaderLen);
    header_encode(PacketHeader{PacketType::Data, 1, 42, pn}, p);
    const std::string payload = "p" + std::to_string(pn);
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(p.size() + kTagLen);
    sender_.seal(pn, p);
    return p;
  }

  // Seals packet pn at the sender and opens it at the receiver. A refusal comes back as the
  // Status, while a wrong payload is recorded as a test failure and not as an error.
  Status open(uint64_t pn) {
    Bytes p = packet(pn);
    Result<size_t> n = receiver_.open(pn, p);
    if (!n.ok()) return std::move(n).error();
    const std::string payload(p.begin() + kHeaderLen, p.begin() + kHeaderLen + *n);
    EXPECT_EQ(payload, "p" + std::to_string(pn));
    return {};
  }

  // Opens one packet of each epoch from 0 up to `epoch`, so highest_opened = epoch.
  void open_up_to(uint64_t epoch) {
    // Goes one epoch at a time because the receiver refuses a packet more than one epoch above its
    // highest. The ASSERT leaves only this helper, so callers that depend on the result check the
    // receiver's state themselves.
    for (uint64_t e = 0; e <= epoch; ++e) ASSERT_TRUE(open(e * kEpoch + 1).ok()) << e;
  }

  // Success becomes an empty string, so a table can hold the expected error and "" for none.
  static std::string error_of(const Status& s) { return s.ok() ? "" : s.error().text(); }

  // master_ has to be declared before the two EpochKeys, since members are initialised in
  // declaration order and both read it.
  const Prk master_ = counting<32>(0x50);
  EpochKeys sender_{master_, Direction::ServerToClient};
  EpochKeys receiver_{master_, Direction::ServerToClient};
};

TEST_F(EpochKeysTest, FreshReceiverOpensOnlyEpochsZeroAndOne) {
  struct Case {
    uint64_t pn;
    std::string error;
  };
  // An epoch holds 4'194'304 packet numbers, so the first four cases are the first and last
  // numbers of epochs 0 and 1. 8'388'608 opens epoch 2, which a receiver that has opened nothing
  // refuses.
  const Case cases[] = {
      {0, ""},
      {4'194'303, ""},
      {4'194'304, ""},
      {8'388'607, ""},
      {8'388'608, "packet number out of range"},
      {kPacketNumberLimit - 1, "packet number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pn);
    // A successful open moves the window, so every case needs a receiver that has opened nothing.
    receiver_ = EpochKeys(master_, Direction::ServerToClient);
    EXPECT_EQ(error_of(open(c.pn)), c.error);
    EXPECT_EQ(receiver_.highest_opened().has_value(), c.error.empty());
  }
}

TEST_F(EpochKeysTest, OpensOneEpochEitherSideOfTheHighest) {
  struct Case {
    uint64_t epoch;
    std::string error;
  };
  const Case cases[] = {{3, "packet number out of range"},
                        {4, ""},
                        {5, ""},
                        {6, ""},
                        {7, "packet number out of range"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    receiver_ = EpochKeys(master_, Direction::ServerToClient);
    open_up_to(5);
    ASSERT_EQ(receiver_.highest_opened(), 5u);
    EXPECT_EQ(error_of(open(c.epoch * kEpoch + 9)), c.error);
    // Only a successful open of a newer epoch raises the value: epoch 6 gives 6, while epoch 4
    // opens and leaves it at 5.
    const uint64_t highest = c.error.empty() && c.epoch > 5 ? c.epoch : 5;
    EXPECT_EQ(receiver_.highest_opened(), highest);
  }
}

TEST_F(EpochKeysTest, LatePacketOfTheEpochBeforeTheFirstOpens) {
  // The first packets of epoch 0 were lost or reordered behind epoch 1.
  ASSERT_TRUE(open(kEpoch + 3).ok());
  // Packet 2 belongs to epoch 0, one below the highest opened, so it is still inside the window
  // even though its key has not been used yet.
  EXPECT_TRUE(open(2).ok());
  EXPECT_EQ(receiver_.highest_opened(), 1u);
  EXPECT_EQ(receiver_.cached_epochs(), (std::vector<uint64_t>{0, 1}));
}

TEST_F(EpochKeysTest, NewEpochEvictsTheOldestAndItsLatePacketsAreRefused) {
  open_up_to(6);
  ASSERT_EQ(receiver_.cached_epochs(), (std::vector<uint64_t>{5, 6}));
  ASSERT_TRUE(open(7 * kEpoch).ok());
  EXPECT_EQ(receiver_.cached_epochs(), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(receiver_.highest_opened(), 7u);
  // With 7 as the highest, the window reaches back only to 6, so epoch 5 is refused by its number
  // alone although the packet is genuine.
  EXPECT_EQ(error_of(open(5 * kEpoch + 100)), "packet number out of range");
  // An older cached epoch does not pull highest_opened back.
  EXPECT_TRUE(open(6 * kEpoch + 100).ok());
  EXPECT_EQ(receiver_.highest_opened(), 7u);
}

// Each kind of refusal must leave both the cached epochs and the highest epoch as they were. If a
// forged packet could advance them, it would push out a key that genuine late packets still need.
TEST_F(EpochKeysTest, FailedOpenChangesNothing) {
  open_up_to(5);
  const std::vector<uint64_t> cached = receiver_.cached_epochs();
  enum class Damage { None, Header, Tag, Cut };
  struct Case {
    const char* name;
    uint64_t pn;
    Damage damage;
    std::string error;
  };
  const Case cases[] = {
      {"new epoch, damaged tag", 6 * kEpoch, Damage::Tag, "packet failed the tamper check"},
      {"new epoch, damaged header", 6 * kEpoch, Damage::Header,
       "packet failed the tamper check"},
      {"new epoch, too short", 6 * kEpoch, Damage::Cut, "packet too short"},
      {"cached epoch, damaged", 5 * kEpoch + 2, Damage::Tag, "packet failed the tamper check"},
      {"out of window", 7 * kEpoch, Damage::None, "packet number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = packet(c.pn);
    switch (c.damage) {
      case Damage::None: break;
      // The header is associated data, so a flipped bit in it breaks the tag. The packet number
      // given to open is a separate argument and stays correct, so the epoch chosen is still the
      // right one.
      case Damage::Header: p[4] ^= 0x01; break;
      case Damage::Tag: p.back() ^= 0x80; break;
      // One byte below the minimum, so the length check refuses it before the tag is looked at.
      case Damage::Cut: p.resize(kMinPacketLen - 1); break;
    }
    Result<size_t> r = receiver_.open(c.pn, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(receiver_.cached_epochs(), cached);
    EXPECT_EQ(receiver_.highest_opened(), 5u);
  }
  // The refused epoch is still welcome once a good packet comes.
  EXPECT_TRUE(open(6 * kEpoch + 1).ok());
  EXPECT_EQ(receiver_.cached_epochs(), (std::vector<uint64_t>{5, 6}));
}

TEST_F(EpochKeysTest, WrongPacketNumberFailsTheTamperCheck) {
  Bytes p = packet(10);
  // Packets 10 and 11 share an epoch and so a key, but the nonce differs, which is enough to make
  // the tag fail.
  Result<size_t> r = receiver_.open(11, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "packet failed the tamper check");
}

TEST_F(EpochKeysTest, SealingKeepsTheTwoNewestEpochs) {
  EXPECT_TRUE(sender_.cached_epochs().empty());
  const struct {
    uint64_t pn;
    std::vector<uint64_t> cached;
  } steps[] = {
      {0, {0}},
      {4'194'304, {0, 1}},
      {8'388'608, {1, 2}},
      {8'388'609, {1, 2}},
  };
  for (const auto& step : steps) {
    Bytes p(kHeaderLen + 10 + kTagLen);
    sender_.seal(step.pn, p);
    EXPECT_EQ(sender_.cached_epochs(), step.cached) << "after pn " << step.pn;
  }
  EXPECT_FALSE(sender_.highest_opened().has_value()) << "sealing is not opening";
}

TEST_F(EpochKeysTest, DirectionsHaveDifferentKeys) {
  EpochKeys other(master_, Direction::ClientToServer);
  Bytes p = packet(1);
  Result<size_t> r = other.open(1, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "packet failed the tamper check");
  // The key tried for the refused packet is not listed, because an epoch enters this list on
  // opening only after a packet has passed.
  EXPECT_TRUE(other.cached_epochs().empty());
}

TEST_F(EpochKeysTest, ForgedPacketsOfAnUncachedEpochCostOneDerivationEach) {
  // Forged packets (the header of a real one, a wrong tag) to epochs in the window that
  // no key is cached for yet, in an order that alternates between them.
  struct Case {
    const char* name;
    std::vector<uint64_t> opened;  // epochs opened first, in order
    std::vector<uint64_t> forged;  // uncached epochs of the window, attacked in turn
  };
  const Case cases[] = {
      {"fresh receiver", {}, {0, 1}},
      {"next epoch", {0, 1, 2}, {3}},
      {"late first epoch and the next", {1}, {0, 2}},
  };
  constexpr uint64_t kForgeries = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_ = EpochKeys(master_, Direction::ServerToClient);
    for (const uint64_t e : c.opened) ASSERT_TRUE(open(e * kEpoch + 1).ok()) << e;
    // Both values are taken after the genuine opens, so the derivations those needed are not
    // charged to the forgeries.
    const uint64_t before = receiver_.derivations();
    const std::vector<uint64_t> cached = receiver_.cached_epochs();
    for (uint64_t i = 0; i < kForgeries; ++i) {
      // Takes the forged epochs in turn with a new packet number each time. In the last case i = 1
      // picks epoch 2 and gives 2 * 4'194'304 + 3 = 8'388'611.
      const uint64_t pn = c.forged[i % c.forged.size()] * kEpoch + 2 + i;
      Bytes p = packet(pn);
      p.back() ^= 0x01;
      Result<size_t> r = receiver_.open(pn, p);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "packet failed the tamper check");
    }
    // The cost follows the number of epochs, not packets: 50 forgeries alternating between epochs
    // 0 and 2 cause two derivations. Keeping just one unconfirmed key would derive again at every
    // switch.
    EXPECT_EQ(receiver_.derivations() - before, c.forged.size());
    EXPECT_EQ(receiver_.cached_epochs(), cached) << "a forged packet moved the cache";
    // The real packets of those epochs then open with the keys already derived.
    for (const uint64_t e : c.forged) EXPECT_TRUE(open(e * kEpoch + 1000).ok()) << e;
    EXPECT_EQ(receiver_.derivations() - before, c.forged.size());
  }
}

TEST_F(EpochKeysTest, KeyDerivedForAForgeryServesTheRealPacketsOfItsEpoch) {
  open_up_to(1);
  Bytes forged = packet(2 * kEpoch);
  forged.back() ^= 0x01;
  ASSERT_FALSE(receiver_.open(2 * kEpoch, forged).ok());
  // Epochs 2 and 3 open; epoch 2's key was derived for the forgery.
  const uint64_t before = receiver_.derivations();
  ASSERT_TRUE(open(2 * kEpoch + 1).ok());
  ASSERT_TRUE(open(3 * kEpoch + 1).ok());
  // Epoch 2 reuses the key left by the forgery and epoch 3 needs a new one, so two epochs cost one
  // derivation.
  EXPECT_EQ(receiver_.derivations() - before, 1u);
  EXPECT_EQ(receiver_.cached_epochs(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(error_of(open(1 * kEpoch + 5)), "packet number out of range");
}

// ---- random

TEST(RandomBytesTest, FillsWithFreshBytes) {
  // Both arrays start as zeros, so a source that wrote nothing would leave them equal and fail the
  // first comparison. Two honest 32-byte fills match with a chance of 2^-256.
  std::array<uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  random_bytes({});  // nothing to fill
  EXPECT_TRUE(random_fill({}).ok());
  std::array<uint8_t, 32> c{};
  ASSERT_TRUE(random_fill(c).ok());
  EXPECT_NE(c, a);
}

// random_fill reports a failing source as a Status, while random_bytes has no result to report it
// with and ends the process, so its caller never goes on with unfilled bytes.
TEST(RandomBytesDeathTest, FailingSourceFailsTheFillAndKillsTheOther) {
  std::array<uint8_t, 16> out{};
  {
    const CryptoFaults fault({.random = true});
    const Status st = random_fill(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "system random source failed");
    EXPECT_DEATH(random_bytes(out), "system random source failed");
  }
  EXPECT_TRUE(random_fill(out).ok()) << "the fault outlived its scope";
}

}  // namespace
}  // namespace tarlume
