// Keeps the resume record of a part file: which byte ranges it already holds, for which
// version of the offered file, and the rules that decide whether a record is trusted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/disk/held_ranges.h"

namespace tarlume {

namespace json {
class Fields;
}

struct ResumeState {
  // Format version; only 1 is trusted.
  uint32_t v = 1;
  // Length of the offered file.
  uint64_t size = 0;
  // The sender's modification stamp of the offered file, compared only for equality.
  std::optional<int64_t> mtime;
  // Held bytes, ascending and disjoint when the record is trusted.
  std::vector<ByteRange> ranges;
  bool operator==(const ResumeState&) const = default;
};

// Keys "v", "size", "mtime" (may be null, never absent) and "ranges".
void json_fields(json::Fields& f, ResumeState& s);

// The longest record, file or tree, that a payload of `size` bytes can have: its
// fixed fields at their widest and one range per byte, each "[start,end]," at 20
// digits a number, at most STATE_FILE_MAX_BYTES. A longer file is no record of ours.
// Cannot fail; any thread.
uint64_t resume_record_max_bytes(uint64_t size);

// A record from its JSON text: an object with the four keys in any order (unknown keys
// skipped) or an array of the four values. Fails with the JSON error, among them a
// missing or repeated key and trailing characters. Any thread.
Result<ResumeState> resume_state_parse(std::string_view text);

// The record at `resume` when it may be trusted for an offer of `size` bytes with the
// stamp `mtime`: a plain file of ours, no longer than resume_record_max_bytes, that parses, has version 1, the offer's size and
// its stamp (both present), sits beside a part file (not a link) of exactly that size,
// and holds ascending, non-empty, disjoint ranges within the size. Anything else gives
// none; nothing is deleted. Any thread.
std::optional<ResumeState> resume_state_load(const std::filesystem::path& part, const std::filesystem::path& resume,
                                             uint64_t size, std::optional<int64_t> mtime);

// The record as compact JSON, keys in the order v, size, mtime (null when absent),
// ranges: {"v":1,"size":5000,"mtime":1500000000,"ranges":[[0,1024],[2048,4096]]}.
// Cannot fail; any thread.
std::string resume_state_encode(const ResumeState& state);

}  // namespace tarlume
