// The control message `Msg`: every decision two ends of a transfer exchange outside the
// file data, as a JSON object tagged by "t".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tarlume {

// Inclusive [first, last] block ranges, as `accept` carries them.
using PairList = std::vector<std::pair<uint64_t, uint64_t>>;

struct MsgOffer {
  uint32_t file_id = 0;
  std::string name;
  std::optional<uint64_t> size;
  uint32_t block = 0;
  bool synthetic = false;
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtime;
  bool resume = true;
  bool tree = false;
  uint64_t index_len = 0;
  bool operator==(const MsgOffer&) const = default;
};

struct MsgAccept {
  uint32_t file_id = 0;
  uint64_t max_data = 0;
  PairList have;
  bool operator==(const MsgAccept&) const = default;
};

struct MsgReject {
  std::string reason;
  bool operator==(const MsgReject&) const = default;
};

struct MsgEof {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  bool operator==(const MsgEof&) const = default;
};

struct MsgHash {
  uint64_t bytes = 0;
  std::string blake3;
  bool operator==(const MsgHash&) const = default;
};

struct MsgDone {
  uint64_t bytes = 0;
  std::optional<std::string> blake3;
  bool committed = false;
  uint64_t rcvbuf_drops = 0;
  double cpu_s = 0.0;
  uint64_t stalls = 0;
  double stall_ms = 0.0;
  bool operator==(const MsgDone&) const = default;
};

struct MsgClose {
  bool ok = false;
  std::optional<std::string> reason;
  bool verified = false;
  bool operator==(const MsgClose&) const = default;
};

struct MsgError {
  std::string msg;
  bool operator==(const MsgError&) const = default;
};

struct MsgPace {
  uint64_t bps = 0;
  bool operator==(const MsgPace&) const = default;
};

struct MsgWait {
  std::string reason;
  uint32_t ahead = 0;
  bool operator==(const MsgWait&) const = default;
};

struct MsgUntil {
  uint32_t file_id = 0;
  uint64_t block = 0;
  bool operator==(const MsgUntil&) const = default;
};

struct MsgChecking {
  uint64_t done = 0;
  bool operator==(const MsgChecking&) const = default;
};

// Alternatives in declaration order: the order of the kind names in the "unknown
// variant" text and of `kMsgKindNames`.
using Msg = std::variant<MsgOffer, MsgAccept, MsgReject, MsgEof, MsgHash, MsgDone, MsgClose,
                         MsgError, MsgPace, MsgWait, MsgUntil, MsgChecking>;

// "offer", "accept", ... in declaration order (index = Msg::index()).
extern const std::string_view kMsgKindNames[12];

// Compact JSON: "t" first, then the kind's fields in declaration order, no white space.
// Never fails. Any thread.
std::string msg_serialize(const Msg& msg);

// Strict decoding of exactly one message. Fails with the reader's text, for example
// "missing field `file_id`", "trailing characters at line 1 column 3",
// "unknown variant `x`, expected one of `offer`, ...". Any thread.
Result<Msg> msg_deserialize(std::string_view json);

// Like msg_deserialize, but a well-formed message whose "t" names a kind this program
// does not know gives nullopt, so that callers can skip it. Any thread.
Result<std::optional<Msg>> msg_from_json(std::string_view json);

// Readable form for diagnostics: `Offer { file_id: 0, name: "a", size: Some(5), ... }`.
std::string msg_debug_fmt(const Msg& msg);

}  // namespace tarlume
