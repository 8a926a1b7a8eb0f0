/*
 * Encodes and decodes the fixed packet header and the variable-length numbers. Bad arguments on
 * the writing side are fatal, while bad input on the reading side comes back as an Error, since it
 * arrives from the network.
 */
#include "proto/wire.h"

#include <string>

#include "base/fatal.h"

namespace tarlume {

// A flood of stray datagrams must not cost an allocation each: every refusal here is
// built once and handed out as copies, which only share the root.

namespace {

Error truncated_number() {
  static const Error e = Error::msg("truncated number");
  return e;
}

Error unknown_version(unsigned nibble) {
  static const std::vector<Error> errors = [] {
    std::vector<Error> all;
    for (unsigned v = 0; v < 16; ++v) {
      all.push_back(Error::msg("unknown protocol version " + std::to_string(v)));
    }
    return all;
  }();
  // The mask keeps the index within the 16 prepared errors.
  return errors[nibble & 0x0f];
}

}  // namespace

Error packet_too_short_error() {
  static const Error e = Error::msg("packet too short");
  return e;
}

Error pn_out_of_range_error() {
  static const Error e = Error::msg("packet number out of range");
  return e;
}

void header_encode(const PacketHeader& header, std::span<uint8_t> out) {
  if (out.size() < kHeaderLen) fatal("header buffer too short");
  out[0] = static_cast<uint8_t>(kProtocolVersion << 4 |
                                (static_cast<uint8_t>(header.packet_type) & 0x0f));
  out[1] = header.flag;
  // Bytes 2 and 3 go out as zero, and header_decode does not look at them.
  out[2] = 0;
  out[3] = 0;
  store_be(header.conn_id, out.subspan(4, 4));
  store_be(header.pn, out.subspan(8, 8));
}

Result<PacketHeader> header_decode(std::span<const uint8_t> datagram) {
  // This must come first: the fixed offsets read below reach up to byte 15.
  if (datagram.size() < kMinPacketLen) return packet_too_short_error();
  const unsigned version = datagram[0] >> 4;
  if (version != kProtocolVersion) return unknown_version(version);
  const uint64_t pn = load_be(datagram.subspan(8, 8));
  if (pn >= kPacketNumberLimit) return pn_out_of_range_error();
  // The type nibble is passed on without a check against the known packet types.
  return PacketHeader{
      .packet_type = static_cast<PacketType>(datagram[0] & 0x0f),
      .flag = datagram[1],
      .conn_id = static_cast<uint32_t>(load_be(datagram.subspan(4, 4))),
      .pn = pn,
  };
}

void varint_too_large() { fatal("number too large for a varint"); }

void varint_write(std::vector<uint8_t>& out, uint64_t value) {
  const size_t at = out.size();
  out.resize(at + varint_len(value));
  // The pointer is taken after the resize, which may move the buffer.
  varint_put(out.data() + at, value);
}

Result<VarintRead> varint_read(std::span<const uint8_t> bytes, size_t pos) {
  if (pos >= bytes.size()) return truncated_number();
  // The top two bits select a length of 1, 2, 4 or 8 bytes. For 0x41 0x02 they are 01, so len is
  // 2; raw is 0x4102, and the 14-bit mask 0x3fff leaves 258.
  const size_t len = size_t{1} << (bytes[pos] >> 6);
  // `pos` is already known to be inside, so the subtraction cannot wrap.
  if (bytes.size() - pos < len) return truncated_number();
  const uint64_t raw = load_be(bytes.subspan(pos, len));
  // Drop the two length bits, which sit at the top of the first byte.
  const uint64_t value = raw & (~uint64_t{0} >> (64 - 8 * len + 2));
  return VarintRead{value, pos + len};
}

}  // namespace tarlume
