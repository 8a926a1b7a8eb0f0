// Runs a receiver lane on its socket and the clock: passes that take what the socket
// holds and hand each datagram on, the housekeeping after each pass, and the wait for
// the socket until the next one is due. Lane 0 runs with its receive state on the
// session's thread, lanes 1 and up on their own "tarlume-lane<i>" threads.
//
// The only part of the receiver that reads the clock (the loop's WaitClock) or waits on
// a socket; a test peer runs the same loop with its own seams (a stop flag, a datagram
// handler, a step after each pass).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "base/clock.h"
#include "base/result.h"
#include "engine/net/lane_socket.h"
#include "engine/receiver/receive_control.h"
#include "engine/receiver/receiver_lane.h"

namespace tarlume {

// Where a pass hands each received datagram: receive_handle_datagram in the product; a
// test peer puts its filters around it. `batch_begins` runs once per batch first.
struct DatagramHandler {
  void* context = nullptr;
  void (*handle)(void* context, ReceiverLane& lane, ReceiveState* state, std::span<uint8_t> datagram,
                 const LaneBatch& batch) = nullptr;
  void (*batch_begins)(void* context) = nullptr;
};

// What a receive loop goes by besides its lane. The product gives only the clock.
struct ReceiveLoop {
  // What every time of the loop is read from.
  WaitClock clock = WaitClock::system();
  // Raised: the lane ends between passes, without a failure. Null: never.
  const std::atomic<bool>* stop = nullptr;
  // Where each datagram goes; none: receive_handle_datagram.
  DatagramHandler handler{};
  // After each pass's housekeeping, before its failure goes back or its wait: a
  // failure given here ends the lane with it (a pass that failed keeps its own). Null:
  // nothing.
  std::function<Status(ReceiverLane& lane, ReceiveState* state, PassEnd end)> after_pass{};
};

// The receiving part of a pass: lane_take_writer, then batches of datagrams to the
// loop's handler (receive_handle_datagram when it has none), each batch followed by
// lane_after_batch, until none waits, the group's stop flag is raised or 1024 were
// handled. Gives the pass for its housekeeping, at a fresh now_ns of the loop's clock.
// Fails: "UDP receive failed", and the acknowledgement after a batch. Thread: the lane's.
Result<LanePass> receive_lane_pass(ReceiverLane& lane, RecvPool& pool, ReceiveState* state,
                                   const ReceiveLoop& loop = {});

// One pass on the socket and the clock: receive_lane_pass, receive_housekeeping, the
// loop's after_pass, then the housekeeping's wait for the socket.
// Fails: as receive_lane_pass, the housekeeping's failures and after_pass's.
// Thread: the lane's.
Result<PassEnd> receive_lane_loop(ReceiverLane& lane, RecvPool& pool, ReceiveState* state,
                                  const ReceiveLoop& loop = {});

// Runs the lane until a pass fails or is done, or the loop's stop flag is raised: lanes
// 1 and up first register their address for wake datagrams; the thread's CPU set is
// saved and put back at the end.
// Fails: as receive_lane_loop. Thread: the lane's (lane 0: the session's).
Status receiver_lane_run(ReceiverLane& lane, ReceiveState* state, const ReceiveLoop& loop = {});

// The body of a "tarlume-lane<i>" thread: receiver_lane_run without receive state; a
// failure becomes the group's first failure (unless one is there) and raises its stop
// flag. Gives the lane's counts. Fails: never (the failure is in the group).
// Thread: its own.
LaneStats receiver_lane_thread(ReceiverLane lane, const ReceiveLoop& loop = {});

}  // namespace tarlume
