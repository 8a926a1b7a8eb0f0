// The worker's own lines on standard error that the window reads back: step lines while
// a file is compared or checked, and the route line of a race beside the fast route.
// Each line is one locked write, so lines of different threads never interleave.
//
//   tarlume-step: compare 1048576 10485760
//   tarlume-step: check 5 9
//   tarlume-route: udp+https 4
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "version/server_client.h"

namespace tarlume {

// The word of a step kind: "server", "compare", "reuse", "check", "settle".
// Fails: never. Thread: any.
const char* step_kind_word(StepKind kind);

// The pacing of one delta preparation's step lines, and the slow-disk rule: a local copy
// read slower than three times the rate the connection carried is not worth comparing.
struct StepPacer {
  std::optional<uint64_t> compare_start_ns;
  double link_rate = 0;  // bytes per second; 0 never stops a compare
  bool too_slow = false;
  struct Last {
    StepKind kind;
    uint64_t at_ns;
  };
  std::optional<Last> last_step;
  WaitClock clock = WaitClock::system();  // what the unstamped writes read the time from
};

// The text of a step line, line feed included: "tarlume-step: <word> <done> <total>\n".
// Fails: never. Thread: any.
std::string step_line_text(StepKind kind, uint64_t done, uint64_t total);

// Writes the step line for `kind` (server, compare or reuse) at `now_ns` on the
// monotonic clock unless pacing holds it back (another line of the same kind less than
// 250 ms ago while done < total). Answers false, writing nothing, when a compare that
// has run for a second reads slower than 3 × link_rate: the caller stops comparing
// (too_slow is then set).
// Fails: never. Thread: the preparation's own.
bool write_step_line(StepPacer& pacer, StepKind kind, uint64_t done, uint64_t total, uint64_t now_ns);
// The same at pacer.clock's now.
bool write_step_line(StepPacer& pacer, StepKind kind, uint64_t done, uint64_t total);

// Writes "tarlume-step: check|settle <done> <total>" for a server's report, unpaced.
// Fails: never. Thread: any.
void write_check_step(const StepReport& report);

// Sets `flag`, then writes "tarlume-route: udp+https <count>".
// Fails: never. Thread: any.
void write_route_line(std::atomic<bool>& flag, uint64_t count);

}  // namespace tarlume
