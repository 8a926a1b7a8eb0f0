/*
 * Turns resume records into JSON text and back, and decides whether a stored one may be used. A
 * single field list, json_fields, serves both directions, so they cannot drift apart. Loading goes
 * from a size-bounded read through parsing to checks against the offer and the part file; the
 * first failure yields none, without a reason.
 */
#include "engine/disk/resume_state.h"

#include <sys/stat.h>

#include "base/json_fields.h"
#include "engine/disk/part_file.h"

namespace tarlume {
void json_fields(json::Fields& f, ResumeState& s) {
  f.name("ResumeState");
  f.required("v", s.v);
  f.required("size", s.size);
  // Required although it may be null: a record without the key is not one we wrote.
  f.required("mtime", s.mtime);
  f.required("ranges", s.ranges);
}

uint64_t resume_record_max_bytes(uint64_t size) {
  // {"v":..,"size":..,"mtime":..,"index_len":..,"ranges":[]} with every number at its
  // widest takes about 120 bytes.
  constexpr uint64_t kHead = 256;
  // Bracket, 20 digits, comma, 20 digits, bracket, comma: 1 + 20 + 1 + 20 + 1 + 1 = 44.
  constexpr uint64_t kRange = 44;
  return state_file_bound(kHead, size, kRange);
}

Result<ResumeState> resume_state_parse(std::string_view text) {
  ResumeState state;
  TL_TRY(json::read(text, state));
  return state;
}

std::optional<ResumeState> resume_state_load(const std::filesystem::path& part, const std::filesystem::path& resume,
                                             uint64_t size, std::optional<int64_t> mtime) {
  const Result<std::string> text = part_side_file_open(resume, resume_record_max_bytes(size));
  if (!text.ok()) return std::nullopt;
  Result<ResumeState> state = resume_state_parse(*text);
  if (!state.ok()) return std::nullopt;
  if (state->v != 1 || state->size != size) return std::nullopt;
  // Two absent stamps do not count as equal: without them a changed file of the same length would
  // go unnoticed.
  if (!state->mtime || !mtime || *state->mtime != *mtime) return std::nullopt;
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  if (!ranges_fit(state->ranges, size)) return std::nullopt;
  return std::move(state).value();
}

std::string resume_state_encode(const ResumeState& state) { return json::to_text(state); }

}  // namespace tarlume
