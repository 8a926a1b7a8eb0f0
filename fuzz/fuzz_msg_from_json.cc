// Feeds arbitrary bytes to the tolerant message decoder; every message it accepts must
// encode to a text that decodes back to the same message. The same bytes also go through
// the document parser, whose compact text must read back to an equal value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "proto/msg.h"

namespace {

bool has_non_finite(const tarlume::Msg& m) {
  const auto* done = std::get_if<tarlume::MsgDone>(&m);
  return done != nullptr && (!std::isfinite(done->cpu_s) || !std::isfinite(done->stall_ms));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const tarlume::Result<std::optional<tarlume::Msg>> msg = tarlume::msg_from_json(text);
  if (msg.ok() && msg->has_value() && !has_non_finite(**msg)) {
    const std::string again = tarlume::msg_serialize(**msg);
    const tarlume::Result<tarlume::Msg> back = tarlume::msg_deserialize(again);
    if (!back.ok() || !(*back == **msg)) std::abort();
  }

  const tarlume::Result<tarlume::json::Value> value = tarlume::json::parse(text);
  if (value.ok()) {
    const tarlume::Result<tarlume::json::Value> back =
        tarlume::json::parse(tarlume::json::to_text(*value));
    if (!back.ok() || !(*back == *value)) std::abort();
  }
  return 0;
}
