// Sends one offered payload over the UDP lanes a send session connected: cuts it into
// blocks, builds the group the lanes share, offers it on lane 0, starts lanes 1 and up
// on "tarlume-lane<i>" threads, runs lane 0 on the caller's thread and joins every
// lane before it returns.
#pragma once

#include <vector>

#include "base/result.h"
#include "engine/data/data_source.h"
#include "engine/net/conn.h"
#include "engine/sender/send_control.h"
#include "engine/sender/send_lane.h"

namespace tarlume {

// The result of one send: the outcome or the failure, and lane 0's connection, handed
// back in every case.
struct SendRun {
  Result<SendOutcome> outcome;
  std::optional<Conn> lane0;
};

// Sends `source` over `lanes` (lane 0 first, all connected; at least one). Every
// failure but the receiver's own report is told to the receiver with an Error.
// Fails: the source's start and chunk-stream failures; "cannot start a lane thread:
// <system error>"; lane 0's failure; a lane thread's failure while the receiver has
// not confirmed the end ("a lane thread failed" for one that ended abnormally); "the
// file hash on the receiver does not match the source (source <a>, receiver <b>)";
// the Close's reason when the receiver's size differed ("size mismatch: sent <n>,
// received <m>"). Thread: the caller's, which runs lane 0.
SendRun sender_run_lanes(std::vector<Conn> lanes, DataSource& source,
                         const SendLaneSettings& settings);

// The body of a "tarlume-lane<i>" thread: the loop without a context; a failure is
// stored as the group's first failure (unless one is) and ends the send.
// Fails: never (the failure is in the outcome). Thread: its own.
LaneOutcome sender_lane_thread(SendLane lane);

}  // namespace tarlume
