// Reads a command's arguments from the page's JSON object, one key at a time in the
// order the command table gives them, with the JSON decoders' exact widths; the first
// key that is missing or does not decode decides the argument error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarlume {

// The type of one argument. The "OrNull" ones take JSON null as none; the key must be
// there all the same.
enum class ArgType : uint8_t {
  Bool,
  U8,
  U32,
  U64,
  I64,
  U64OrNull,
  I64OrNull,
  Text,
  TextOrNull,
  Object,
  ObjectOrNull,
  U64List,
  I64List,
  TextList,
};

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgType type;
  bool may_be_missing = false;  // a missing key is none, as null is (an "OrNull" type)
};

// The most arguments any command takes.
inline constexpr size_t kMaxArgs = 9;

// One decoded argument: none (null of an "OrNull" type), a flag, a number (every
// unsigned width as uint64_t), a text, a list, or an object as read.
using ArgValue = std::variant<std::monostate, bool, uint64_t, int64_t, std::string, std::vector<uint64_t>,
                              std::vector<int64_t>, std::vector<std::string>, json::Value>;

// The decoded arguments, in the table's order. The accessors take the argument's
// position and its type as the table gives it; another type is a programming error.
class Args {
 public:
  bool flag(size_t i) const { return std::get<bool>(values_[i]); }
  uint64_t u64(size_t i) const { return std::get<uint64_t>(values_[i]); }
  int64_t i64(size_t i) const { return std::get<int64_t>(values_[i]); }
  const std::string& text(size_t i) const { return std::get<std::string>(values_[i]); }
  bool none(size_t i) const { return std::holds_alternative<std::monostate>(values_[i]); }
  const std::vector<uint64_t>& u64_list(size_t i) const { return std::get<std::vector<uint64_t>>(values_[i]); }
  const std::vector<int64_t>& i64_list(size_t i) const { return std::get<std::vector<int64_t>>(values_[i]); }
  const std::vector<std::string>& text_list(size_t i) const { return std::get<std::vector<std::string>>(values_[i]); }
  const json::Value& object(size_t i) const { return std::get<json::Value>(values_[i]); }
  const ArgValue& value(size_t i) const { return values_[i]; }
  size_t size() const { return size_; }

 private:
  friend Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs,
                                  const json::Value& arguments);
  ArgValue values_[kMaxArgs];
  size_t size_ = 0;
};

// Decodes `specs` from `arguments` (a JSON object; keys it has beyond them are ignored,
// a key given twice counts by its first value; a missing key that may be missing is
// none). At most kMaxArgs specs.
// Fails: "<command>: missing argument `<key>`", or "<command>: argument `<key>`: " and
// the decoder's text ("invalid type: string \"1\", expected u64", "invalid value:
// integer `256`, expected u8", ...); for arguments that are no object,
// "<command>: the arguments are not an object". Thread: any.
Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const json::Value& arguments);

}  // namespace tarlume
