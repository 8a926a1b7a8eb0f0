/*
 * Checks base64url_encode and base64url_decode against each other and against fixed texts. Valid
 * bytes must survive the trip both ways, while the decoder must refuse any text in the error table
 * with an exact message. Together they hold the decoder to the one spelling that the encoder
 * writes for given bytes.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarlume {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64urlTest, RoundTripTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Lengths 0 to 6 cover each remainder modulo 3: one spare byte takes two characters and two take
  // three. "f" is 01100110, which splits into 011001 (25, 'Z') and 10 padded to 100000 (32, 'g').
  const Case cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      // The two symbols that differ from standard base64 ('+' and '/' there).
      {{0xfb, 0xff}, "-_8"},
      {{0xff, 0xff, 0xff}, "____"},
      {{0x00, 0x00, 0x00, 0x00}, "AAAAAA"},
      {{0x03, 0xe0}, "A-A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const Result<std::vector<uint8_t>> back = base64url_decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base64urlTest, EveryByteValueSurvives) {
  std::vector<uint8_t> all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (size_t len = 0; len <= all.size(); ++len) {
    const std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<long>(len));
    const Result<std::vector<uint8_t>> back = base64url_decode(base64url_encode(part));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, part);
  }
}

TEST(Base64urlTest, RefusesWhatTheEncoderNeverWrites) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions count bytes from 0. A length of 4n+1 is cut short because its last character brings
  // only 6 bits, too few for a byte. In "Zm9" the '9' is 61, binary 111101, and its low two bits
  // belong to no byte, so they must be zero as in "Zm8".
  const Case cases[] = {
      {"Zg==", "padding '=' is not used in base64url text (at byte 2)"},
      {"Zm8=", "padding '=' is not used in base64url text (at byte 3)"},
      {"+_8", "'+' at byte 0 is standard base64, not base64url"},
      {"-/8", "'/' at byte 1 is standard base64, not base64url"},
      {"Zm9v Yg", "invalid character ' ' at byte 4"},
      {"Zm9v\n", "invalid character 0x0a at byte 4"},
      {"Zm\xc3\xa9", "invalid character 0xc3 at byte 2"},
      {"Z", "a base64url text of length 1 is cut short"},
      {"Zm9vY", "a base64url text of length 5 is cut short"},
      // The characters are checked before the length.
      {"Zm9v=", "padding '=' is not used in base64url text (at byte 4)"},
      // "Zg" is "f"; "Zh" carries the same byte with a leftover bit set.
      {"Zh", "the last character 'h' at byte 1 has unused bits set"},
      {"Zm9", "the last character '9' at byte 2 has unused bits set"},
      {"Zm_", "the last character '_' at byte 2 has unused bits set"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<uint8_t>> got = base64url_decode(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tarlume
