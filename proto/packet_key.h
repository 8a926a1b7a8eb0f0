// Seals and opens packets in place with one AES-256-GCM key and its 12-byte IV.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "proto/gcm.h"

namespace tarlume {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kIvLen = 12;
inline constexpr size_t kTagLen = 16;

// An AES-256-GCM key with its 12-byte IV, its key schedule done once.
//
// Per packet only the nonce is set, so nothing is allocated. The schedule is mutable: a
// key is used by one thread at a time (the lane that owns it). A copy prepares a
// schedule of its own and can be handed to another thread. A moved-from key may only be
// assigned to or destroyed.
class PacketKey {
 public:
  // Fails: never; a cipher that refuses the key is fatal ("bad key length").
  PacketKey(std::span<const uint8_t, kKeyLen> key, std::span<const uint8_t, kIvLen> iv);
  PacketKey(const PacketKey& other);
  PacketKey& operator=(const PacketKey& other);
  PacketKey(PacketKey&&) noexcept = default;
  PacketKey& operator=(PacketKey&&) noexcept = default;
  ~PacketKey();

  // Seals `packet` in place: packet[0..aad_len) is authenticated, the bytes up to the
  // last 16 are encrypted, and the tag is written into the last 16.
  // Fails: "encryption failed" (a packet shorter than aad_len + 16, or a refusal of the
  // cipher). Thread: the one using this key.
  Status seal_checked(uint64_t nonce_input, std::span<uint8_t> packet, size_t aad_len);

  // As seal_checked, for the data path, whose callers always leave room for the tag.
  // Fails: never; a failure is fatal ("encryption failed").
  // Thread: the one using this key.
  void seal(uint64_t nonce_input, std::span<uint8_t> packet, size_t aad_len);

  // Checks and decrypts `packet` (laid out as for seal) in place and returns the
  // plaintext length, packet.size() - aad_len - 16; the plaintext starts at aad_len.
  // Fails: "packet too short" (under aad_len + 16 bytes), "packet failed the tamper
  // check" (wrong tag, or any refusal of the cipher; the payload area is then zeroed
  // so no unauthenticated plaintext is left behind).
  // Thread: the one using this key.
  Result<size_t> open(uint64_t nonce_input, std::span<uint8_t> packet, size_t aad_len);

  // The IV with its last 8 bytes XORed with nonce_input, big-endian.
  // Fails: never. Thread: any.
  std::array<uint8_t, kIvLen> nonce(uint64_t nonce_input) const;

  std::span<const uint8_t, kKeyLen> key_bytes() const { return key_; }
  std::span<const uint8_t, kIvLen> iv() const { return iv_; }

 private:
  bool seal_packet(uint64_t nonce_input, std::span<uint8_t> packet, size_t aad_len);

  std::array<uint8_t, kKeyLen> key_;
  std::array<uint8_t, kIvLen> iv_;
  gcm::SchedulePtr schedule_;
};

}  // namespace tarlume
