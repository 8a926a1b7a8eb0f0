// Derives the packet keys of a session and seals and opens packets with AES-256-GCM.
//
// Keys come from HKDF-SHA256 (RFC 5869) over the session's 32-byte secret and the two
// handshake nonces; the session master serves directly as the PRK of the keys derived
// from it. Everything works on caller-owned buffers; nothing is sent, stored or logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proto/packet_key.h"

namespace tarlume {

inline constexpr size_t kSecretLen = 32;
inline constexpr size_t kHandshakeNonceLen = 16;
// Packet numbers of one epoch: 2^22, so the first key change is at packet 4,194,304.
inline constexpr unsigned kEpochShift = 22;

// An HKDF pseudo-random key; the session master is one.
using Prk = std::array<uint8_t, 32>;

enum class Direction : uint8_t { ClientToServer, ServerToClient };

// The 3-byte label of a direction.
std::string_view direction_label(Direction direction);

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
// any, epochs 0 and 1), and caches a key only after a packet opened with it: a forged
// or damaged packet can neither move the window nor evict a good key. The key of an
// epoch of the window that no packet has opened yet waits in a pending slot, which a
// failed open leaves alone, so a flood of forgeries costs one derivation per epoch.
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
  // or the failures of PacketKey::open. A failure changes nothing here but a pending
  // key.
  // Thread: the owning lane.
  Result<size_t> open(uint64_t pn, std::span<uint8_t> packet);

  // Highest epoch opened so far; only grows.
  std::optional<uint64_t> highest_opened() const { return highest_opened_; }
  // Cached epochs, ascending (for tests and diagnostics; allocates).
  std::vector<uint64_t> cached_epochs() const;
  // Keys derived so far, for sealing and opening; only grows.
  uint64_t derivations() const { return derivations_; }

 private:
  struct Slot {
    uint64_t epoch;
    PacketKey key;
  };

  PacketKey* find(uint64_t epoch);
  // Whether a packet of `epoch` may open: next to the highest opened, or 0 and 1 first.
  bool in_window(uint64_t epoch) const;
  PacketKey derive(uint64_t epoch);
  // Puts the key into a free slot, or in place of the lowest epoch.
  void keep(uint64_t epoch, PacketKey key);
  // The pending slot of a window epoch not cached, holding its key (derived here when
  // no slot has it).
  std::optional<Slot>& pending(uint64_t epoch);

  Prk master_;
  Direction direction_;
  std::optional<uint64_t> highest_opened_;
  std::array<std::optional<Slot>, 2> slots_;
  // Keys derived for window epochs that nothing has opened yet. The window holds three
  // epochs around the highest opened, which is cached, so two never have to replace
  // each other.
  std::array<std::optional<Slot>, 2> pending_;
  uint64_t derivations_ = 0;
};

// Fills `out` from the system's secure random source.
// Fails: "system random source failed". Thread: any.
Status random_fill(std::span<uint8_t> out);

// As random_fill, for callers that have no way to report a failure.
// Fails: never; a failing source is fatal ("system random source failed").
// Thread: any.
void random_bytes(std::span<uint8_t> out);

}  // namespace tarlume
