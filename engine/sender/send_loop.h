// Runs one sender lane on its socket and the clock: each turn takes what arrived,
// lets lane 0's control step in (send_control.h), sends what the control channel has
// and up to kBatchesPerTurn paced batches, one system call each, publishes the lane's
// figures and waits on the socket until the next thing is due.
//
//   socket --> send_intake --> send_turn_work --> send_batches --> publish, progress --> wait
//              (lane 0: its          (lane 0: the Hash,     (clock read
//               handlers)             the finish check)       before each batch)
//
// Only this module reads the clock and the socket; the steps it runs take `now`
// (send_lane.h). Lane 0 runs it with the SendContext on the session's thread; lanes 1
// and up without one, each on its own thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/result.h"
#include "engine/net/lane_socket.h"
#include "engine/sender/send_control.h"
#include "engine/sender/send_lane.h"

namespace tarlume {

// Start of the loop at `now_ns`: registers a lane 1+ socket for wake datagrams (and
// resets its start time to 0), sizes offload and batches, allocates the receive pool
// and the send buffer. Fails: never. Thread: the lane's.
void send_lane_start(SendLane& lane, RecvPool& pool, uint64_t now_ns);

// Handles one received datagram (send_lane_intake); on lane 0 (`ctx`) a control
// message goes to its handlers, on other lanes it is dropped.
// Fails: never (handler failures go to lane.failure). Thread: the lane's.
void send_intake(SendLane& lane, SendContext* ctx, std::span<uint8_t> datagram, uint64_t now_ns);

// The turn work after the intake: send_turn_begin, lane 0's source-hash step, the
// control channel's sends, lane 0's finish check (or a lane's all-acked end),
// unblocking.
// Fails: as send_turn_begin; the control channel's and the source's failures.
// Thread: the lane's.
Result<TurnEnd> send_turn_work(SendLane& lane, SendContext* ctx, uint64_t now_ns);

// Sends up to kBatchesPerTurn paced batches, reading `clock` before each and once each
// has left. Fails: socket send failures, chunk-stream and read failures.
// Thread: the lane's.
Status send_batches(SendLane& lane, uint64_t now_ns, const WaitClock& clock);

// Runs the lane until it ends: with `ctx` as lane 0, without as a lane 1+; its times
// come from `clock`. A lane ends Done also when the group stops: a lane's failure then
// stays in the group for lane 0's run to take.
// Fails: as the steps above; "UDP receive failed". Thread: the lane's.
Status send_lane_loop(SendLane& lane, SendContext* ctx, const WaitClock& clock = WaitClock::system());

}  // namespace tarlume
