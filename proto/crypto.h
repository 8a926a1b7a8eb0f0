// Derives the packet keys of a session and seals and opens packets with AES-256-GCM.
//
// Keys come from HKDF-SHA256 (RFC 5869) over the session's 32-byte secret and the two
// handshake nonces; the session master serves directly as the PRK of the keys derived
// from it. Everything works on caller-owned buffers; nothing is sent, stored or logged.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarlume {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kIvLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kSecretLen = 32;
inline constexpr size_t kHandshakeNonceLen = 16;
// Packet numbers of one epoch: 2^22, so the first key change is at packet 4,194,304.
inline constexpr unsigned kEpochShift = 22;

// An HKDF pseudo-random key; the session master is one.
using Prk = std::array<uint8_t, 32>;

enum class Direction : uint8_t { ClientToServer, ServerToClient };

// The 3-byte label of a direction.
std::string_view direction_label(Direction direction);

// Frees an OpenSSL cipher context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};

// An AES-256-GCM key with its 12-byte IV, its key schedule done once.
//
// It keeps one prepared cipher context for sealing and one for opening; per packet
// only the nonce is set, so nothing is allocated. The contexts are mutable: a key is
// used by one thread at a time (the lane that owns it). A copy prepares contexts of
// its own and can be handed to another thread. A moved-from key may only be assigned
// to or destroyed.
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
  // Fails: never; a packet shorter than aad_len + 16, or a cipher failure, is fatal
  // ("encryption failed").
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
  using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

  std::array<uint8_t, kKeyLen> key_;
  std::array<uint8_t, kIvLen> iv_;
  CipherCtx seal_ctx_;
  CipherCtx open_ctx_;
};

// HKDF-Extract: the PRK of `input` under `salt`. This is HMAC-SHA256 keyed with the
// salt, so it also yields the secret of a ticket transfer (salt: the ticket salt,
// input: the ticket).
// Fails: never; an OpenSSL refusal is fatal ("key derivation failed"). Thread: any.
Prk hkdf_extract(std::string_view salt, std::span<const uint8_t> input);

// Key = HKDF-Expand(prk, label | context | " key"-suffix, 32 bytes); IV the same with
// the IV suffix, 12 bytes.
// Fails: never; OpenSSL refusals are fatal ("key derivation failed", "bad key length").
// Thread: any.
PacketKey derive_packet_key(std::span<const uint8_t, 32> prk, std::string_view label,
                            std::span<const uint8_t> context);

// The key of the client's hellos (associated data: header and client nonce, 32 bytes).
// Fails: never (fatal as derive_packet_key). Thread: any.
PacketKey derive_hello_key(std::span<const uint8_t, kSecretLen> secret,
                           std::span<const uint8_t, kHandshakeNonceLen> client_nonce);

// The 32-byte session master, to be used directly as the PRK of the session's keys.
// Fails: never (fatal as derive_packet_key). Thread: any.
Prk derive_session_master(std::span<const uint8_t, kSecretLen> secret,
                          std::span<const uint8_t, kHandshakeNonceLen> client_nonce,
                          std::span<const uint8_t, kHandshakeNonceLen> server_nonce);

// The key of the hello answers of both handshakes (answer label, empty context).
// Fails: never (fatal as derive_packet_key). Thread: any.
PacketKey derive_answer_key(std::span<const uint8_t, 32> master);

// The key of one encrypted stream: stream label, context the direction label and the
// index as 2 bytes big-endian.
// Fails: never (fatal as derive_packet_key). Thread: any.
PacketKey derive_stream_key(std::span<const uint8_t, 32> master, Direction direction,
                            uint16_t stream_index);

// The keys of one direction of one connection, one per epoch (packet number >> 22),
// at most two cached. The associated data of every packet is its 16-byte header.
//
// A receiver accepts a new epoch only next to the highest one it has opened (before
// any, epochs 0 and 1), and keeps a key only after a packet opened with it: a forged
// or damaged packet can neither move the window nor evict a good key.
// Used by one thread only (the connection's lane); no locks.
class EpochKeys {
 public:
  // Fails: never. Thread: any.
  EpochKeys(std::span<const uint8_t, 32> master, Direction direction);
  EpochKeys(EpochKeys&&) noexcept = default;
  EpochKeys& operator=(EpochKeys&&) noexcept = default;
  ~EpochKeys();

  // Seals a whole packet (header, payload, 16 bytes of tag room) with the key of the
  // packet number's epoch, deriving it on the epoch's first packet (the oldest of two
  // cached keys then goes).
  // Fails: never (fatal as PacketKey::seal). Thread: the owning lane.
  void seal(uint64_t pn, std::span<uint8_t> packet);

  // Opens a whole received packet in place; returns the payload length (size - 32).
  // Fails: "packet number out of range" (epoch outside the window; nothing derived),
  // or the failures of PacketKey::open. A failure changes nothing here.
  // Thread: the owning lane.
  Result<size_t> open(uint64_t pn, std::span<uint8_t> packet);

  // Highest epoch opened so far; only grows.
  std::optional<uint64_t> highest_opened() const { return highest_opened_; }
  // Cached epochs, ascending (for tests and diagnostics; allocates).
  std::vector<uint64_t> cached_epochs() const;

 private:
  struct Slot {
    uint64_t epoch;
    PacketKey key;
  };

  PacketKey* find(uint64_t epoch);
  PacketKey derive(uint64_t epoch) const;
  // Puts the key into a free slot, or in place of the lowest epoch.
  void keep(uint64_t epoch, PacketKey key);

  Prk master_;
  Direction direction_;
  std::optional<uint64_t> highest_opened_;
  std::array<std::optional<Slot>, 2> slots_;
};

// Fills `out` from the system's secure random source.
// Fails: never; a failing source is fatal ("system random source failed").
// Thread: any.
void random_bytes(std::span<uint8_t> out);

}  // namespace tarlume
