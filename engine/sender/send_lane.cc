#include "engine/sender/send_lane.h"

namespace tarlume {
namespace {

FalconConfig per_lane(FalconConfig c, uint64_t lanes) {
  const double n = static_cast<double>(lanes == 0 ? 1 : lanes);
  if (c.expect_rate) *c.expect_rate /= n;
  c.max_rate /= n;
  c.min_rate /= n;
  c.start_rate /= n;
  c.lanes = lanes == 0 ? 1 : lanes;
  return c;
}

}  // namespace

SendLane::SendLane(uint64_t index, std::shared_ptr<SendLaneGroup> g, Conn c,
                   std::unique_ptr<ChunkStream> chunk_stream, const SendLaneSettings& settings,
                   uint64_t lanes, uint64_t now_ns)
    : conn(std::move(c)),
      controller(per_lane(settings.controller, lanes), settings.rate_cap),
      group(std::move(g)),
      lane_index(index),
      chunks(std::move(chunk_stream)),
      gso_limit(settings.gso_limit),
      gso_in_use(settings.gso_limit),
      start_ns(now_ns),
      next_send_ns(now_ns),
      fixed(settings.fixed) {
  rec.last_ack_ns = now_ns;
}

}  // namespace tarlume
