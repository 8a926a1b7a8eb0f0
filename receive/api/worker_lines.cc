/*
 * Builds the worker's progress and route lines and writes them to standard error. The stamped
 * write_step_line makes the decisions: it judges first whether a compare is too slow, then whether
 * the line comes too soon, and it keeps its memory in the pacer, so one pacer must serve a whole
 * preparation. The check and route writers hold nothing back.
 */
#include "receive/api/worker_lines.h"

#include "base/clock.h"
#include "base/stderr_write.h"

namespace tarlume {
namespace {

constexpr uint64_t kStepPaceNs = 250'000'000;
constexpr uint64_t kSlowDiskAfterNs = 1'000'000'000;
constexpr double kSlowDiskFactor = 3.0;

}  // namespace

const char* step_kind_word(StepKind kind) {
  switch (kind) {
    case StepKind::Server: return "server";
    case StepKind::Compare: return "compare";
    case StepKind::Reuse: return "reuse";
    case StepKind::Check: return "check";
    case StepKind::Settle: return "settle";
  }
  return "server";
}

std::string step_line_text(StepKind kind, uint64_t done, uint64_t total) {
  return std::string("tarlume-step: ") + step_kind_word(kind) + " " + std::to_string(done) + " " +
         std::to_string(total) + "\n";
}

bool write_step_line(StepPacer& pacer, StepKind kind, uint64_t done, uint64_t total, uint64_t now_ns) {
  if (kind == StepKind::Compare && done < total) {
    if (!pacer.compare_start_ns) pacer.compare_start_ns = now_ns;
    const uint64_t start = *pacer.compare_start_ns;
    const double elapsed = now_ns > start ? static_cast<double>(now_ns - start) / 1e9 : 0.0;
    // The first test guarantees at least one second elapsed, so the division never meets zero.
    // With link_rate 50 MB/s, 100 MB read after 1 s stops the compare, since 150 > 100.
    if (now_ns >= start + kSlowDiskAfterNs && pacer.link_rate * kSlowDiskFactor > static_cast<double>(done) / elapsed) {
      pacer.too_slow = true;
      return false;
    }
  }
  // A change of kind or a finished step goes out at once; a time before the last line counts as
  // too soon.
  if (pacer.last_step && pacer.last_step->kind == kind && done < total &&
      (now_ns < pacer.last_step->at_ns || now_ns - pacer.last_step->at_ns < kStepPaceNs)) {
    return true;
  }
  pacer.last_step = StepPacer::Last{kind, now_ns};
  stderr_write(step_line_text(kind, done, total));
  return true;
}

bool write_step_line(StepPacer& pacer, StepKind kind, uint64_t done, uint64_t total) {
  return write_step_line(pacer, kind, done, total, pacer.clock.now_ns());
}

void write_check_step(const StepReport& report) {
  stderr_write(step_line_text(report.kind == StepKind::Check ? StepKind::Check : StepKind::Settle, report.done,
                              report.total));
}

void write_route_line(std::atomic<bool>& flag, uint64_t count) {
  flag.store(true);
  stderr_write("tarlume-route: udp+https " + std::to_string(count) + "\n");
}

}  // namespace tarlume
