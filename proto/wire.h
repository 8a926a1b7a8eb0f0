// Lays out the 16-byte packet header and the variable-length integers of the protocol.
//
// Pure functions over caller-owned buffers: no state, no locks, and no allocation
// beyond growing the caller's vector in varint_write. Any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace tarlume {

// Big-endian integers as the wire carries them: `bytes.size()` bytes wide, at most 8.
// Fails: never. Thread: any.
inline uint64_t load_be(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (const uint8_t b : bytes) v = v << 8 | b;
  return v;
}
inline void store_be(uint64_t v, std::span<uint8_t> out) {
  for (size_t i = out.size(); i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
}
// The fixed widths of the packet fields, for the per-packet paths.
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t{load_be32(p)} << 32 | load_be32(p + 4); }
inline void store_be32(uint8_t* p, uint32_t v) { store_be(v, std::span<uint8_t>(p, 4)); }
inline void store_be64(uint8_t* p, uint64_t v) { store_be(v, std::span<uint8_t>(p, 8)); }

// Header bytes at the front of every datagram; it is the associated data of the seal.
inline constexpr size_t kHeaderLen = 16;
// Header plus the tag around an empty payload: nothing shorter can be a packet.
inline constexpr size_t kMinPacketLen = 32;
// High nibble of byte 0.
inline constexpr uint8_t kProtocolVersion = 3;
// Packet numbers and varints stay below this.
inline constexpr uint64_t kPacketNumberLimit = uint64_t{1} << 62;

// Low nibble of byte 0. A decoded header may carry any other value of 0..15; what to
// do with an unknown type is the receiver's business.
enum class PacketType : uint8_t {
  Hello = 1,
  HelloAnswer = 2,
  Data = 3,
  Ack = 4,
  Control = 5,
};

struct PacketHeader {
  PacketType packet_type = PacketType::Data;  // 0..15 after decoding
  uint8_t flag = 0;                            // carried unchanged
  uint32_t conn_id = 0;
  uint64_t pn = 0;  // below 2^62 after decoding

  bool operator==(const PacketHeader&) const = default;
};

// Writes the header into out[0..16): version 3 and the type's low nibble, the flag,
// two zero bytes, the connection id and the packet number, big-endian. The packet
// number is not checked (senders count from 0 and never reach 2^62).
// Fails: never; an `out` shorter than 16 bytes is a programming error (fatal).
// Thread: any.
void header_encode(const PacketHeader& header, std::span<uint8_t> out);

inline void header_encode(PacketType type, uint8_t flag, uint32_t conn_id, uint64_t pn,
                          std::span<uint8_t> out) {
  header_encode(PacketHeader{type, flag, conn_id, pn}, out);
}

// Reads the header of a whole received datagram. Bytes 2-3 and everything after
// byte 15 are not examined.
// Fails, first failing check wins: "packet too short" (under 32 bytes, header not
// looked at), "unknown protocol version " + the high nibble in decimal, "packet number
// out of range" (2^62 or more).
// Thread: any.
Result<PacketHeader> header_decode(std::span<const uint8_t> datagram);

// The refusals "packet too short" and "packet number out of range", for code that
// applies the checks of header_decode in place (and for the packet keys). Each is built
// once; the copy returned allocates nothing.
// Fails: never. Thread: any.
Error packet_too_short_error();
Error pn_out_of_range_error();

// The fatal end of a varint of 2^62 or more (a programming error). Thread: any.
[[noreturn]] void varint_too_large();

// Appends the shortest encoding of `value` (1, 2, 4 or 8 bytes; the two top bits of the
// first byte give the length).
// Fails: never; a value of 2^62 or more is a programming error (fatal).
// Thread: any.
void varint_write(std::vector<uint8_t>& out, uint64_t value);

// Bytes of the shortest encoding of `value`: 1, 2, 4 or 8.
// Fails: never. Thread: any.
inline size_t varint_len(uint64_t value) {
  return value < 64 ? 1 : value < 16384 ? 2 : value < (uint64_t{1} << 30) ? 4 : 8;
}

// Writes the shortest encoding of `value` at `p`, which has room for varint_len(value)
// bytes, and returns the position after it: for writers that size their buffer once
// (inline, with a fixed-width store per length: an acknowledgement writes 400 of them).
// Fails: never; a value of 2^62 or more is a programming error (fatal).
// Thread: any.
inline uint8_t* varint_put(uint8_t* p, uint64_t value) {
  if (value < 64) {
    p[0] = static_cast<uint8_t>(value);
    return p + 1;
  }
  if (value < 16384) {
    p[0] = static_cast<uint8_t>(0x40 | value >> 8);
    p[1] = static_cast<uint8_t>(value);
    return p + 2;
  }
  if (value < (uint64_t{1} << 30)) {
    store_be32(p, static_cast<uint32_t>(value) | 0x80000000u);
    return p + 4;
  }
  if (value >= kPacketNumberLimit) varint_too_large();
  store_be64(p, value | (uint64_t{3} << 62));
  return p + 8;
}

struct VarintRead {
  uint64_t value = 0;
  size_t next = 0;  // position just after the integer

  bool operator==(const VarintRead&) const = default;
};

// Reads one integer starting at bytes[pos]. Longer encodings than necessary are
// accepted (40 05 reads as 5).
// Fails: "truncated number" when pos is at or past the end, or the integer's length
// runs past it.
// Thread: any.
Result<VarintRead> varint_read(std::span<const uint8_t> bytes, size_t pos);

}  // namespace tarlume
