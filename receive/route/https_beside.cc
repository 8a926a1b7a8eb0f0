/*
 * Moves one file over a few HTTPS threads while the UDP route carries the same file, and halts
 * those threads once their share gets too small. race_https_beside_udp checks the job, fills one
 * LaneShare on its own stack and starts threads that claim their pieces from it. It then feeds
 * their byte counts to RaceWatch::look until all have finished. The share must be complete before
 * the first thread starts, and the joins must come before the return, since the threads hold
 * references to it.
 */
#include "receive/route/https_beside.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "base/path_text.h"
#include "base/stderr_write.h"
#include "base/thread.h"
#include "engine/report/worker_words.h"
#include "receive/api/server_version.h"
#include "receive/route/ticket_range.h"
#include "receive/api/worker_lines.h"

namespace tarlume {
namespace {

constexpr uint64_t kMaxRaceLanes = 4;

bool set(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

void write_stopped_note(const Error& failure) {
  // A server's message or a path could otherwise end the line and forge the next.
  stderr_write(std::string(kNoteLinePrefix) + "HTTPS stopped beside Tarlume (UDP): " + line_safe_text(failure.text()) + "\n");
}

// Waits for the receive session to say whether lanes may write; false when they may
// not or the fast route ended first.
bool session_takes_lanes(const BesideRanges& beside, const std::atomic<bool>& stop, const WaitClock& clock) {
  for (;;) {
    const uint8_t state = beside.state.load(std::memory_order_acquire);
    if (state != BesideRanges::kStateUnknown) return state == BesideRanges::kStateWrite;
    if (set(stop)) return false;
    clock.sleep_ns(kRaceLookNs);
  }
}

// The part file's size as it stands, without following a link; none when it cannot
// be looked at or is no regular file.
std::optional<uint64_t> part_size(const std::filesystem::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

RaceSizes race_sizes(unsigned threads, uint64_t size) {
  RaceSizes s;
  s.lanes = std::max<uint64_t>(2, std::min<uint64_t>(threads, kMaxRaceLanes));
  // Aims at eight pieces a lane; the lower bound also keeps the next line from dividing by zero. 8
  // threads and 100 MiB give 4 lanes and 32 pieces of 3,276,800 bytes; 10 MiB would give 327,680
  // bytes, is raised to 1 MiB and makes 10 pieces.
  s.piece = std::clamp(size / (s.lanes * 8), kDownloadPieceMin, kDownloadPieceMax);
  s.pieces = (size + s.piece - 1) / s.piece;
  return s;
}

bool RaceWatch::look(uint64_t now_ns, uint64_t lane_bytes, uint64_t front) {
  if (now_ns < deadline_ns_) return false;
  // The first look past the deadline only notes where both sides stand; a verdict needs a full
  // window after it. While an upload's lanes have moved nothing the deadline stays, so every later
  // look tests again.
  if (!baseline_) {
    if (upload_ && lane_bytes == 0) return false;
    baseline_.emplace(lane_bytes, front);
    deadline_ns_ = now_ns + kRaceDecisionNs;
    return false;
  }
  const uint64_t a = lane_bytes - std::min(lane_bytes, baseline_->first);
  const uint64_t c = front > baseline_->second ? front - baseline_->second : 0;
  baseline_.emplace(lane_bytes, front);
  deadline_ns_ = now_ns + kRaceDecisionNs;
  // Baseline and deadline have already moved on, so an idle window is dropped and does not use up
  // the stricter first test.
  if (a == 0 && c == 0) return false;
  if (first_to_come_) {
    if (a > c) {
      first_to_come_ = false;
      return false;
    }
    return true;
  }
  // Exactly a tenth stays: 10 MiB of 100 moved goes on, 9 of 100 halts. In the first test above, a
  // tie halts.
  return static_cast<double>(a) < 0.1 * (static_cast<double>(a) + static_cast<double>(c));
}

void race_https_beside_udp(const BesideJob& job, const std::shared_ptr<BesideRanges>& beside,
                           const std::atomic<bool>& stop, const WaitClock& clock) {
  const bool upload = job.direction == "upload";
  const bool download = job.direction == "download";
  // These checks return before any line or thread. The code below leans on them: one item and one
  // lane id for front(), and for a download a record to wait on.
  if (job.reused != 0 || (!upload && !download)) return;
  if ((upload ? job.uploads.size() : job.downloads.size()) != 1) return;
  if (job.lane_ids.empty()) return;
  if (download && !beside) return;
  // The sender of the fast route keeps to the limit by itself and takes nothing from
  // the budget that lanes beside would share: under a limit an upload races none.
  if (upload && beside && beside->budget) return;

  uint64_t size = 0;
  if (upload) {
    std::error_code ec;
    size = std::filesystem::file_size(job.uploads.front().local, ec);
    if (ec) {
      write_stopped_note(Error::os(ec.value()).context("cannot read " + path_text(job.uploads.front().local)));
      return;
    }
  } else {
    size = job.downloads.front().bytes;
  }
  if (size == 0) return;

  const Version version = fetch_server_version(job.client);
  if (std::find(version.capabilities.begin(), version.capabilities.end(), "multi-route") ==
      version.capabilities.end()) {
    return;
  }

  const RaceSizes sizes = race_sizes(job.threads, size);
  LaneShare share;
  share.stop = &stop;
  share.piece = sizes.piece;
  share.lane = job.lane_ids.front();
  share.clock = clock;
  if (beside) share.budget = beside->budget.get();
  std::atomic<bool> route_line{false};
  if (download) {
    if (!session_takes_lanes(*beside, stop, clock)) return;
    const Result<PartPaths> paths = part_and_resume_paths(job.downloads.front().target);
    // Looked at only once the session allows writing. A part that cannot be looked at compares
    // unequal to any size, so a missing or linked one ends the race too.
    if (!paths.ok() || part_size(paths->part) != size) return;
    share.item = job.downloads.front();
    share.part = paths->part;
    share.source = lane_source_text(share.item);
    share.beside = beside;
    write_route_line(route_line, sizes.lanes);
  } else {
    share.size = size;
    share.file = job.uploads.front();
  }
  share.set_pieces(size);

  std::vector<Thread<void>> lanes;
  for (uint64_t i = 0; i < sizes.lanes; ++i) {
    Result<Thread<void>> lane = spawn_thread("tarlume-beside", [&share, &job, download] {
      if (download) {
        ticket_get_content(share, job.client, job.secret);
      } else {
        ticket_put_range(share, job.client, job.secret);
      }
    });
    if (!lane.ok()) {
      // The lanes already running carry on; fewer lanes is no failure.
      break;
    }
    lanes.push_back(std::move(lane).value());
  }

  const std::atomic<uint64_t>& front = download ? beside->front : share.front;
  RaceWatch watch(clock.now_ns(), upload);
  for (;;) {
    if (std::all_of(lanes.begin(), lanes.end(), [](const Thread<void>& t) { return t.finished(); })) break;
    clock.sleep_ns(kRaceLookNs);
    const uint64_t moved = share.lane_bytes.load(std::memory_order_relaxed);
    if (upload && !set(route_line) && moved > 0) write_route_line(route_line, sizes.lanes);
    if (watch.look(clock.now_ns(), moved, front.load(std::memory_order_acquire))) {
      share.failure.request_stop();
    }
  }

  // The lanes may move their first bytes and end between two looks, so the count is read once
  // more; otherwise a short upload would go without its route lines.
  if (upload && !set(route_line) && share.lane_bytes.load(std::memory_order_relaxed) > 0) {
    write_route_line(route_line, sizes.lanes);
  }
  for (Thread<void>& lane : lanes) (void)lane.join();
  if (set(route_line)) stderr_write(std::string(kRouteLinePrefix) + "udp\n");
  if (std::optional<Error> failure = share.failure.take()) write_stopped_note(*failure);
}

}  // namespace tarlume
