/*
 * Converts bytes to base64url text and back through one 64-symbol alphabet, which the encoder
 * indexes directly and the decoder reads through an inverse table built at compile time. The
 * decoder checks every character first, then the length, then the bits left after the last byte,
 * so a text with several faults is reported for the earliest check it fails. Calls share only
 * constant tables.
 */
#include "base/base64url.h"

#include <array>

namespace tarlume {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a real symbol value, since those run from 0 to 63.
constexpr uint8_t kNotSymbol = 0xff;

constexpr std::array<uint8_t, 256> symbol_values() {
  std::array<uint8_t, 256> values{};
  values.fill(kNotSymbol);
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return values;
}
constexpr std::array<uint8_t, 256> kValues = symbol_values();

// 'c' for printable ASCII, 0xNN for anything else, so the failure text stays one line.
std::string shown(uint8_t c) {
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'0', 'x', kDigits[c >> 4], kDigits[c & 0xf]};
}

Error bad_character(uint8_t c, size_t at) {
  const std::string where = " at byte " + std::to_string(at);
  if (c == '=') return Error::msg("padding '=' is not used in base64url text (" + where.substr(1) + ")");
  if (c == '+' || c == '/') return Error::msg(shown(c) + where + " is standard base64, not base64url");
  return Error::msg("invalid character " + shown(c) + where);
}

}  // namespace

std::string base64url_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // The exact length, 4/3 rounded up: 1 byte gives 2 symbols, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t left = bytes.size() - i;
  if (left == 1) {
    // The byte sits at the top of the 24-bit group, so the second symbol's low four bits are zero:
    // 0xff gives 63 and 48, "_w".
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (left == 2) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  // Once this loop passes, the decoding loop can use table values unchecked.
  for (size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<uint8_t>(text[at]);
    if (kValues[c] == kNotSymbol) return bad_character(c, at);
  }
  // One symbol holds 6 bits, less than a byte.
  if (text.size() % 4 == 1)
    return Error::msg("a base64url text of length " + std::to_string(text.size()) + " is cut short");

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    // At most 6 bits wait here, so 12 hold them and the new symbol; older bits are dropped.
    acc = (acc << 6 | kValues[static_cast<uint8_t>(c)]) & 0xfff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // The 2 or 4 bits left over are not part of any byte; a writer leaves them zero, and
  // accepting others would give one byte string several texts.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // For "_x" the last value is 49, whose low four bits are 0001, so byte 1 is reported.
    const size_t at = text.size() - 1;
    return Error::msg("the last character " + shown(static_cast<uint8_t>(text[at])) + " at byte " +
                      std::to_string(at) + " has unused bits set");
  }
  return out;
}

}  // namespace tarlume
