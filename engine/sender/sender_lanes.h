// Sends one offered payload over the UDP lanes a send session connected: cuts it into
// blocks, builds the group the lanes share, offers it on lane 0, starts lanes 1 and up
// on "tarlume-lane<i>" threads, runs lane 0 on the caller's thread and joins every
// lane before it returns.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "engine/data/data_source.h"
#include "engine/net/conn.h"
#include "engine/sender/send_control.h"
#include "engine/sender/send_lane.h"

namespace tarlume {

// What the receiver holds once it accepted the offer: the bytes acknowledged (held
// ones included) and, of those, the ones it held before.
struct SendHeld {
  uint64_t bytes = 0;
  uint64_t resumed_bytes = 0;
};

// The result of one send: the outcome or the failure, and lane 0's connection, handed
// back in every case; `held` once the receiver accepted, also after a failure, so that
// a failed attempt still tells what arrived.
struct SendRun {
  Result<SendOutcome> outcome;
  std::optional<Conn> lane0;
  std::optional<SendHeld> held;
};

// Sends `source` over `lanes` (lane 0 first, all connected; at least one), every lane
// on `clock`. Every failure but the receiver's own report is told to the receiver with
// an Error.
// Fails: the source's start and chunk-stream failures; "cannot start a lane thread:
// <system error>"; lane 0's failure; the first lane thread's failure, as the Error it
// was (its OsFault or PeerError beneath), unless lane 0 ended first and the receiver
// confirmed the end ("a lane thread failed" over the ThreadPanic of one that ended
// abnormally); "the file hash on the receiver does not match the source (source <a>,
// receiver <b>)"; the Close's reason when the receiver's size differed ("size
// mismatch: sent <n>, received <m>"). Thread: the caller's, which runs lane 0.
SendRun sender_run_lanes(std::vector<Conn> lanes, DataSource& source, const SendLaneSettings& settings,
                         const WaitClock& clock = WaitClock::system());

// Adds the lanes' outcomes (lane 0 first) and their last published figures into `out`:
// sums of the counts, rates and estimates, the smallest RTT, the average of every RTT
// sample, the largest pacing lag and blocked time, and the group's acknowledged bytes.
// Fails: never. Thread: any, once the lanes have ended.
void send_outcome_add_lanes(SendOutcome& out, std::span<const LaneOutcome> lanes,
                            const SendLaneGroup& group);

// The failure of a send lane 0 ended well: the hashes differ ("the file hash on the
// receiver does not match the source (source <a>, receiver <b>)", "?" for a hash not
// known), or lane 0 closed with ok false over a size mismatch (the Close's reason); none
// otherwise. Fails: never. Thread: any.
std::optional<Error> send_verdict(const SendContext& ctx);

// The body of a "tarlume-lane<i>" thread: the loop without a context, on `clock`; a
// failure is recorded as the group's first failure (unless one is) and ends the send.
// Fails: never (the failure is in the group). Thread: its own.
LaneOutcome sender_lane_thread(SendLane lane, const WaitClock& clock);

// Adds the joined results of lanes 1 and up to `outcomes`, in order; a thread that
// ended abnormally adds none and becomes the group's failure unless one is kept: "a
// lane thread failed" over its ThreadPanic (the thread's name and what it threw).
// Fails: never. Thread: lane 0's, once the lane threads are joined.
void send_lanes_joined(std::vector<Result<LaneOutcome>> joined, FirstFailure& failure,
                       std::vector<LaneOutcome>& outcomes);

}  // namespace tarlume
