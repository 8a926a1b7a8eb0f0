// Feeds arbitrary payloads to the acknowledgement frame reader; what it accepts must
// describe descending, non-overlapping ranges and survive writing and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/net/ranges.h"
#include "proto/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  tarlume::AckFrame frame;
  const tarlume::Status st = tarlume::ack_frame_read(in, frame);
  if (!st.ok()) {
    const std::string text = st.error().text();
    check(text == "ack too short" || text == "ack packet number out of range" ||
          text == "truncated number" || text == "bad first ack range" || text == "bad ack range");
    return 0;
  }
  check(frame.fields.largest < tarlume::kPacketNumberLimit);
  check(frame.ranges.empty() == (size == tarlume::kAckFixedLen));
  if (frame.ranges.empty()) return 0;
  check(frame.ranges[0].end == frame.fields.largest);
  for (size_t i = 0; i < frame.ranges.size(); ++i) {
    check(frame.ranges[i].start <= frame.ranges[i].end);
    if (i > 0) check(frame.ranges[i].end < frame.ranges[i - 1].start);
  }
  // Every pair read took at least two bytes, so the count fits range_count.
  std::vector<uint8_t> again;
  const uint16_t pairs = tarlume::ack_frame_write(frame.fields, frame.ranges,
                                                  std::numeric_limits<uint64_t>::max(), again);
  check(pairs + size_t{1} == frame.ranges.size());
  tarlume::AckFrame back;
  check(tarlume::ack_frame_read(again, back).ok());
  check(back.fields == frame.fields && back.ranges == frame.ranges);
  return 0;
}
