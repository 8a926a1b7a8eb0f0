// Reads the one line a counterpart started over SSH answers with: the version it runs,
// the ports it listens on, the lane ids it prepared, or why it could not start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// A boot reply as read; nothing here is judged (the version, the error and the port are
// the starter's to check). "null" and an absent key mean the same for the optional ones.
struct BootReply {
  std::string version;               // required
  std::optional<uint16_t> port;      // UDP port of the lanes
  std::optional<uint16_t> tcp_port;  // none: no TCP streams
  std::vector<std::string> paths;    // read and not used
  std::vector<uint32_t> conn_ids;    // lane ids in lane order
  std::optional<std::string> error;  // when given, the rest is not used

  // Reads one reply line: one JSON object, keys in any order, unknown keys skipped,
  // nothing but white space after it. No partial record comes back.
  // Fails: the JSON decoder's errors ("invalid type: ...", "invalid value: integer
  // `65536`, expected u16", "missing field `version`", "duplicate field `port`",
  // "trailing characters", ... each with its place). Thread: any.
  static Result<BootReply> read(std::string_view line);

  bool operator==(const BootReply&) const = default;
};
void json_fields(json::Fields& f, BootReply& reply);

}  // namespace tarlume
