/*
 * Fixes the byte layout of the 16-byte packet header and of the variable-length integers, and the
 * errors for datagrams that cannot be read. Headers go through header_encode and header_decode;
 * numbers go through varint_write or varint_put and back through varint_read, which returns the
 * value with the position after it. Unreadable input gives an error Result, while a caller's
 * mistake, such as a short header buffer, ends the process.
 */
#include "proto/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarlume {
namespace {

using Bytes = std::vector<uint8_t>;

// A datagram of `len` bytes whose header has the given first byte and packet number.
Bytes datagram(uint8_t byte0, uint64_t pn, size_t len) {
  // Starts with room for a whole header even when len is smaller, so the writes below stay in
  // bounds; the resize at the end cuts it to the wanted length.
  Bytes d(std::max(len, kHeaderLen), 0xee);
  d[0] = byte0;
  d[1] = 1;
  d[2] = 0;
  d[3] = 0;
  for (size_t i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(0xa0 + i);
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
  for (size_t i = 0; i < 8; ++i) d[8 + i] = static_cast<uint8_t>(pn >> (56 - 8 * i));
  d.resize(len);
  return d;
}

TEST(WireHeaderTest, EncodesTheKnownLayoutAndDecodesItBack) {
  // 16909060 is 0x01020304, so a wrong byte order would show in bytes 4 to 7.
  const PacketHeader header{PacketType::Data, 1, 16909060, 5};
  Bytes packet(kMinPacketLen, 0xee);
  header_encode(header, packet);
  const Bytes expected = {0x33, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 16), expected);
  EXPECT_EQ(Bytes(packet.begin() + 16, packet.end()), Bytes(16, 0xee)) << "wrote past 16";

  Result<PacketHeader> decoded = header_decode(packet);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  EXPECT_EQ(*decoded, header);

  Bytes by_fields(kHeaderLen);
  header_encode(PacketType::Data, 1, 16909060, 5, by_fields);
  EXPECT_EQ(by_fields, expected);
}

TEST(WireHeaderTest, RoundTripsEveryFieldAtItsLimits) {
  const PacketHeader cases[] = {
      {PacketType::Hello, 0, 0, 0},
      {PacketType::HelloAnswer, 1, 0xffffffff, kPacketNumberLimit - 1},
      {PacketType::Ack, 0xff, 0x80000001, uint64_t{1} << 40},
      {PacketType::Control, 0x7e, 0x12345678, 0x0123456789abcdef},
      {static_cast<PacketType>(0), 1, 7, 7},
      {static_cast<PacketType>(15), 1, 7, 7},
  };
  for (const PacketHeader& h : cases) {
    // Decoding refuses fewer than kMinPacketLen bytes, so a buffer of header size alone would not
    // read back.
    Bytes packet(kMinPacketLen);
    header_encode(h, packet);
    Result<PacketHeader> back = header_decode(packet);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, h) << "pn " << h.pn;
  }
}

TEST(WireHeaderTest, EncodeKeepsOnlyTheTypeNibble) {
  Bytes packet(kHeaderLen);
  // 0xa4 keeps only its low nibble 4, joined to version 3 in the high nibble. Without the mask,
  // 0xa0 would spill into the version.
  header_encode(PacketHeader{static_cast<PacketType>(0xa4), 1, 0, 0}, packet);
  EXPECT_EQ(packet[0], 0x34);
}

TEST(WireHeaderTest, DecodeChecksLengthThenVersionThenPacketNumber) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string error;  // empty: decodes
  };
  // Bytes 2 and 3 are written as zero but ignored on reading.
  Bytes reserved_set = datagram(0x33, 1, 32);
  reserved_set[2] = 0xab;
  reserved_set[3] = 0xcd;
  // Inputs with two faults fix the order of the checks: 20 bytes with version 4 are too short, and
  // version 2 with an oversized packet number is a version error.
  const Case cases[] = {
      {"empty", {}, "packet too short"},
      {"31 bytes, good header", datagram(0x33, 1, 31), "packet too short"},
      {"32 bytes", datagram(0x33, 1, 32), ""},
      {"long datagram", datagram(0x35, 1, 1500), ""},
      {"short before version", datagram(0x41, 1, 20), "packet too short"},
      {"version 0", datagram(0x0f, 1, 32), "unknown protocol version 0"},
      {"version 4", datagram(0x43, 1, 32), "unknown protocol version 4"},
      {"version 15", datagram(0xf3, 1, 32), "unknown protocol version 15"},
      {"pn 2^62 - 1", datagram(0x33, kPacketNumberLimit - 1, 32), ""},
      {"pn 2^62", datagram(0x33, kPacketNumberLimit, 32), "packet number out of range"},
      {"pn top bit", datagram(0x33, uint64_t{1} << 63, 32), "packet number out of range"},
      {"version before pn", datagram(0x23, kPacketNumberLimit, 32),
       "unknown protocol version 2"},
      {"reserved bytes set", reserved_set, ""},
      {"type 0", datagram(0x30, 1, 32), ""},
      {"type 9", datagram(0x39, 1, 32), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PacketHeader> r = header_decode(c.datagram);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(static_cast<uint8_t>(r->packet_type), c.datagram[0] & 0x0f);
      EXPECT_EQ(r->flag, 1);
      EXPECT_EQ(r->conn_id, 0xa0a1a2a3u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(WireVarintTest, WritesTheShortestEncodingAndReadsItBack) {
  struct Case {
    uint64_t value;
    Bytes encoded;
  };
  // Values sit on both sides of each length step. The top two bits of the first byte give the
  // length, 1, 2, 4 or 8 bytes: 63 fits in six bits as 0x3f, while 64 needs two bytes, 0x4000 | 64
  // = 0x4040.
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(uint64_t{1} << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {uint64_t{1} << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kPacketNumberLimit - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out = {0x99};  // appends after what is there
    varint_write(out, c.value);
    Bytes expected = {0x99};
    expected.insert(expected.end(), c.encoded.begin(), c.encoded.end());
    EXPECT_EQ(out, expected);

    // Reading starts behind the 0x99 marker; next is a position in the whole buffer, not a count
    // of bytes read.
    Result<VarintRead> r = varint_read(out, 1);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (VarintRead{c.value, out.size()}));

    // The pointer form writes the same bytes in place and nothing past them.
    EXPECT_EQ(varint_len(c.value), c.encoded.size());
    // Eight bytes hold the longest encoding, and the ninth guards the byte after it.
    Bytes room(9, 0x99);
    EXPECT_EQ(varint_put(room.data(), c.value), room.data() + c.encoded.size());
    EXPECT_EQ(Bytes(room.begin(), room.begin() + c.encoded.size()), c.encoded);
    EXPECT_EQ(room[c.encoded.size()], 0x99);
  }
}

TEST(WireVarintTest, ReadsASequenceAndAcceptsLongEncodings) {
  // 0x40 0x05 is 5 in two bytes where one would do, and 0x80 0x00 0x00 0x07 is 7 in four; both are
  // accepted. Each next feeds the following read, up to 9, the end of the buffer.
  const Bytes bytes = {0x40, 0x40, 0x40, 0x05, 0x80, 0x00, 0x00, 0x07, 0x25};
  const VarintRead expected[] = {{64, 2}, {5, 4}, {7, 8}, {37, 9}};
  size_t pos = 0;
  for (const VarintRead& want : expected) {
    Result<VarintRead> r = varint_read(bytes, pos);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, want);
    pos = r->next;
  }
  EXPECT_FALSE(varint_read(bytes, pos).ok()) << "end of input";
}

TEST(WireVarintTest, RefusesANumberCutShort) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t pos;
  };
  // A start beyond the end must fail like a number cut short.
  const Case cases[] = {
      {"empty", {}, 0},
      {"lone 40", {0x40}, 0},
      {"three of four", {0x80, 0x00, 0x01}, 0},
      {"seven of eight", {0xc0, 0, 0, 0, 0, 0, 0}, 0},
      {"at the end", {0x05}, 1},
      {"past the end", {0x05}, 7},
      {"cut after a good one", {0x05, 0x40}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VarintRead> r = varint_read(c.bytes, c.pos);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "truncated number");
  }
}

TEST(WireDeathTest, ProgrammingErrorsAreFatal) {
  Bytes short_buffer(kHeaderLen - 1);
  EXPECT_DEATH(header_encode(PacketHeader{}, short_buffer), "header buffer too short");
  Bytes out;
  EXPECT_DEATH(varint_write(out, kPacketNumberLimit), "number too large for a varint");
  // Eight bytes are enough for any encoding, so only the value, 2^62, can cause the death.
  uint8_t room[8];
  EXPECT_DEATH(varint_put(room, kPacketNumberLimit), "number too large for a varint");
}

}  // namespace
}  // namespace tarlume
