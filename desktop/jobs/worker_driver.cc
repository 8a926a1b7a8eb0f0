#include "desktop/jobs/worker_driver.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <span>
#include <utility>

#include "base/file_io.h"
#include "base/json.h"
#include "base/thread.h"
#include "desktop/worker/worker_trust.h"

namespace tarlume {
namespace {

// Weight of a new rate sample in the job's smoothed rate: 1 − e^(−0.2).
constexpr double kRateWeight = 0.18126924692201818;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

uint64_t whole_bits(double rate) {
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

// The final line shows the size to one decimal of its unit, so within a twentieth of
// it; the ticket's exact size stands for it only then.
uint64_t finished_size(uint64_t ticket_size, uint64_t shown) {
  const uint64_t apart = ticket_size > shown ? ticket_size - shown : shown - ticket_size;
  return apart <= shown / 20 + 1 ? ticket_size : shown;
}

bool apply_status(DrivenJob& job, const WorkerStatus& status, uint64_t now_ns) {
  if (job.state != JobState::Running) return false;
  if (!status.finished && status.phase == WorkerPhase::Checking) {
    job.step = status.check_percent ? Step{"verify", *status.check_percent, 100} : Step{"verify", 0, 0};
  } else if (!status.finished && status.phase == WorkerPhase::Writing) {
    job.step = Step{"settle", 0, 0};
  } else {
    job.step.reset();
  }
  JobAttempt& attempt = job.attempt;
  if (!attempt.started_ns) {
    if (job.done == 0) {
      job.moved_secs = 0;
      job.moved_bytes = 0;
    }
    attempt.started_ns = now_ns;
    attempt.last_sample_ns = now_ns;
    attempt.start_bytes = job.done;
    attempt.last_sample_bytes = job.done;
    attempt.counted = false;
    attempt.grown_ns = now_ns;
  }
  const uint64_t before = job.done;
  job.done = status.finished ? finished_size(job.size, status.bytes) : status.bytes;
  if (job.done > before) attempt.grown_ns = now_ns;
  if (!attempt.counted) {
    attempt.last_sample_ns = now_ns;
    attempt.last_sample_bytes = job.done;
    // One final line closes the attempt's count; more of them change nothing.
    if (status.finished && status.elapsed) {
      job.moved_secs += *status.elapsed;
      job.moved_bytes += job.done > attempt.start_bytes ? job.done - attempt.start_bytes : 0;
      attempt.counted = true;
    }
  }
  if (status.finished) {
    job.rate_bps = 0;
    job.phase = "Finishing";
    return true;
  }
  switch (status.phase) {
    case WorkerPhase::Writing:
      job.rate_bps = 0;
      job.phase = "Writing to disk";
      return true;
    case WorkerPhase::Checking:
      job.rate_bps = 0;
      job.phase = "Verifying";
      return true;
    case WorkerPhase::Closing:
      job.rate_bps = 0;
      job.phase = "Finishing";
      return true;
    case WorkerPhase::Moving:
      break;
  }
  // A rate the line still shows while nothing arrives is made up: no rate, no time left.
  if (now_ns - std::min(now_ns, attempt.grown_ns) >= kSilentServerNs) {
    job.rate_bps = 0;
    job.phase = std::string(kSilentServerPhase);
    return true;
  }
  job.rate_bps = job.rate_bps <= 0 ? status.rate : job.rate_bps + (status.rate - job.rate_bps) * kRateWeight;
  if (job.rate_bps > 0) job.carried_bps = whole_bits(job.rate_bps);
  job.phase.clear();
  return true;
}

// Writes all of `bytes` to a pipe whose reader may have gone: the write then fails
// with EPIPE instead of raising SIGPIPE, whose default would end the window.
void write_to_worker(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  (void)sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  (void)write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!was_pending) {
    // Takes back the SIGPIPE of this write, if any, before the old mask returns.
    sigemptyset(&pending);
    (void)sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Waits until the placed child has ended, while it stays killable in the run handle:
// a worker that closed its standard error early must not outlive a stop.
void wait_while_placed(RunHandle& run) {
  int pidfd = -1;
  (void)run.with_child([&](ChildProcess& child) { pidfd = child.pidfd.get(); });
  // The descriptor stays open while the child is in the slot, which only this thread
  // changes.
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool apply_worker_line(DrivenJob& job, const WorkerLine& line, uint64_t now_ns) {
  return std::visit(
      Overloaded{
          [&](const RouteLine& route) {
            job.step.reset();
            job.route = route.route;
            job.checking = route.checking;
            job.https_beside = route.https_beside;
            return true;
          },
          [&](const StepLine& step) {
            job.step = step.step;
            return true;
          },
          [&](const ReusedLine& reused) {
            job.reused = reused.bytes;
            if (job.done == 0) {
              job.moved_secs = 0;
              job.moved_bytes = 0;
            }
            job.done = std::max(job.done, reused.bytes);
            return true;
          },
          [&](const LanesLine& lanes) {
            job.lanes_running = lanes.lanes;
            job.lanes_why = lanes.source;
            job.lanes_pending = false;
            return true;
          },
          [&](const WorkerStatus& status) { return apply_status(job, status, now_ns); },
          [](const NoteLine&) { return false; },
          [](const OtherLine&) { return false; },
      },
      line);
}

ChildSpec transfer_worker_command(const std::filesystem::path& program,
                                  const std::optional<std::filesystem::path>& trusted_folder) {
  ChildSpec spec;
  spec.argv = {program.native(), "--transfer-worker"};
  spec.in = ChildIo::Pipe;
  spec.out = ChildIo::Pipe;
  spec.err = ChildIo::Pipe;
  hand_trusted_folder(spec, trusted_folder);
  return spec;
}

std::string drain_pipe_thread(UniqueFd fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  if (!json::valid_utf8(text)) return {};
  return text;
}

std::string worker_start_failure(const Error& reason) {
  return reason.context("cannot start the transfer process").text();
}

std::optional<std::string> drive_transfer_worker(WorkerJobTable& table, uint64_t job_id, RunHandle& run,
                                                 const WorkerJob& job, const WaitClock& clock) {
  Result<ChildProcess> spawned = spawn_child(transfer_worker_command(table.program(), table.trusted_folder()));
  if (!spawned.ok()) {
    table.settle(job_id, run, kNoStop, failure_outcome(worker_start_failure(spawned.error())), "");
    return std::nullopt;
  }
  ChildProcess child = std::move(spawned).value();
  UniqueFd input = std::move(child.stdin_fd);
  UniqueFd output = std::move(child.stdout_fd);
  UniqueFd errors = std::move(child.stderr_fd);

  // Placed before the job is written: a worker that does not read its job can still be
  // stopped.
  run.place_child(std::move(child));
  if (const StopReason early = run.stop_reason(); early != kNoStop) kill_worker(run, early);

  // A job that cannot be written leaves the input empty: the worker then says the job
  // is not readable.
  if (Result<std::string> text = job.write(); text.ok()) write_to_worker(input.get(), *text);
  input.reset();

  Result<Thread<std::string>> drain =
      spawn_thread("tarlume-drain", [fd = std::move(output)]() mutable { return drain_pipe_thread(std::move(fd)); });

  WorkerLineReader reader([&](const WorkerLine& line) {
    if (const auto* note = std::get_if<NoteLine>(&line)) {
      table.set_phase(job_id, note->sentence);
      return;
    }
    if (std::holds_alternative<OtherLine>(line)) return;
    const uint64_t at = clock.now_ns();
    if (table.apply(job_id, [&](DrivenJob& j) { return apply_worker_line(j, line, at); })) table.publish();
  });
  read_worker_lines(errors.get(), reader);
  errors.reset();

  wait_while_placed(run);
  if (std::optional<ChildProcess> ended = run.take_child()) (void)wait_child(*ended);

  std::optional<Outcome> outcome;
  if (drain.ok()) {
    Result<std::string> text = drain->join();
    if (text.ok()) outcome = find_outcome(*text);
  }
  // A drain thread that could not start (the output pipe then closed) or that ended
  // abnormally gives no outcome.
  table.settle(job_id, run, run.stop_reason(), outcome, reader.details_text());

  std::optional<std::pair<std::string, std::string>> send;
  const bool finishing = table.apply(job_id, [&](DrivenJob& j) {
    if (j.state != JobState::Done || !j.receive || !j.receive->upload_token) return false;
    send.emplace(j.receive->origin, *j.receive->upload_token);
    j.receive->stage = kReceiveFinishing;
    return true;
  });
  if (finishing) table.publish();
  if (send) table.close_receive_send(job_id, send->first, send->second, run.stop_flag());

  if (outcome && outcome->ok) return outcome->blake3;
  return std::nullopt;
}

}  // namespace tarlume
