/*
 * Turns the page's JSON arguments into a fixed array of typed values, driven by the command's list
 * of specs. decode_args walks the specs in order, finds each key in the object and passes its
 * value to decode_one, which picks a decoder by ArgType. Each success fills the next slot, so a
 * value's position equals its spec's position, which is how command bodies read it. The first
 * failure ends the walk with an error naming the command and the key.
 */
#include "desktop/app/command_args.h"

#include <optional>

#include "base/json_fields.h"

namespace tarlume {
namespace {

template <class T>
Status decode_into(const json::Value& v, ArgValue& out) {
  // Decodes into a local first, so a failed decode returns with `out` unchanged.
  T decoded{};
  TL_TRY(json::from_value(v, decoded));
  out = std::move(decoded);
  return {};
}

// Decodes at the narrow width so the range check is the narrow type's, then stores uint64_t: a U8
// of 200 is read back with u64(), while 256 fails here.
template <class T>
Status decode_widened(const json::Value& v, ArgValue& out) {
  T decoded{};
  TL_TRY(json::from_value(v, decoded));
  out = static_cast<uint64_t>(decoded);
  return {};
}

Status decode_object(const json::Value& v, ArgValue& out) {
  if (v.as_object() == nullptr) return json::invalid_type(v, "a map");
  out = v;
  return {};
}

Status decode_one(ArgType type, const json::Value& v, ArgValue& out) {
  const bool nullable = type == ArgType::U64OrNull || type == ArgType::I64OrNull || type == ArgType::TextOrNull ||
                        type == ArgType::ObjectOrNull;
  // Null is settled before the switch, so the "OrNull" types can share the plain types' decoders;
  // for a plain type null goes on to the decoder.
  if (nullable && v.is_null()) {
    out = std::monostate{};
    return {};
  }
  switch (type) {
    case ArgType::Bool:
      return decode_into<bool>(v, out);
    case ArgType::U8:
      return decode_widened<uint8_t>(v, out);
    case ArgType::U32:
      return decode_widened<uint32_t>(v, out);
    case ArgType::U64:
    case ArgType::U64OrNull:
      return decode_into<uint64_t>(v, out);
    case ArgType::I64:
    case ArgType::I64OrNull:
      return decode_into<int64_t>(v, out);
    case ArgType::Text:
    case ArgType::TextOrNull:
      return decode_into<std::string>(v, out);
    case ArgType::Object:
    case ArgType::ObjectOrNull:
      return decode_object(v, out);
    case ArgType::U64List:
      return decode_into<std::vector<uint64_t>>(v, out);
    case ArgType::I64List:
      return decode_into<std::vector<int64_t>>(v, out);
    case ArgType::TextList:
      return decode_into<std::vector<std::string>>(v, out);
  }
  return json::data_error("unknown argument type");
}

}  // namespace

Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const json::Value& arguments) {
  Args args;
  // A command without arguments returns before the object check, so it accepts whatever value came
  // with the call.
  if (specs.empty()) return args;
  if (arguments.as_object() == nullptr) {
    return Error::msg(std::string(command) + ": the arguments are not an object");
  }
  for (const ArgSpec& spec : specs) {
    const json::Value* v = arguments.find(spec.key);
    if (v == nullptr && spec.may_be_missing) {
      // The slot is used up even for a missing key, which keeps later arguments at their table
      // positions.
      args.values_[args.size_++] = std::monostate{};
      continue;
    }
    if (v == nullptr) {
      return Error::msg(std::string(command) + ": missing argument `" + std::string(spec.key) + "`");
    }
    // Decodes straight into the next free slot, which counts only once size_ is raised below. The
    // array has kMaxArgs slots and no check here, so a longer spec list must not be passed.
    const Status decoded = decode_one(spec.type, *v, args.values_[args.size_]);
    if (!decoded.ok()) {
      return Error::msg(std::string(command) + ": argument `" + std::string(spec.key) + "`: " + decoded.error().text());
    }
    ++args.size_;
  }
  return args;
}

}  // namespace tarlume
