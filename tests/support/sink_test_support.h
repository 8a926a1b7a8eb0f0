// What the sink tests share beyond the file helpers: lanes that pump a payload into a
// sink, a bounded wait for a sink's finish, and a receiver killed at a point it chose.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/data/data_sink.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "tests/support/files.h"
#include "tests/support/gate.h"

namespace tarlume::test {

// The size of a lane's writes: one packet's payload.
inline constexpr uint64_t kLaneBlock = 1424;

// The modification time the sink tests give the files they receive.
inline constexpr int64_t kStamp = 1'700'000'000;

// A sink thread's gate (FileSinkOptions' job_gate, write_gate) that holds the thread at
// `gate` until the test opens it.
inline std::function<void(const std::atomic<bool>&)> held_at(Gate& gate) {
  return [&gate](const std::atomic<bool>&) { (void)gate.pass(); };
}
// One that counts the thread at `gate` and holds it until the sink is stopped, which a
// drop does first: the stop flag is polled, as nothing notifies it.
inline std::function<void(const std::atomic<bool>&)> until_stopped(Gate& gate) {
  return [&gate](const std::atomic<bool>& stop) {
    gate.arrive();
    (void)wait_until([&stop] { return stop.load(); });
  };
}

// The resume record at `resume`, or nullopt when there is none or it does not parse.
inline std::optional<ResumeState> record_at(const fs::path& resume) {
  return parsed_file(resume, [](const std::string& t) { return resume_state_parse(t); });
}

// Bytes the ranges cover.
inline uint64_t covered(const std::vector<ByteRange>& ranges) {
  uint64_t n = 0;
  for (const auto& [start, end] : ranges) n += end - start;
  return n;
}

// The bytes the resume record beside the part file `part` claims, 0 while there is
// none (or it does not parse).
inline uint64_t resume_claimed(const fs::path& part) {
  const std::optional<ResumeState> record = record_at(resume_path_for(part));
  return record ? covered(record->ranges) : 0;
}

// "" when the resume record beside the part file `part` claims something and every
// byte it claims is `data`'s byte at that offset in the part file; else what is wrong.
inline std::string record_claims_only_data(const fs::path& part, std::span<const uint8_t> data) {
  const std::optional<ResumeState> record = record_at(resume_path_for(part));
  if (!record) return "no record beside the part file";
  if (record->ranges.empty()) return "the record claims nothing";
  const std::vector<uint8_t> on_disk = read_file(part);
  for (const auto& [start, end] : record->ranges) {
    if (end > on_disk.size() || end > data.size() ||
        !std::equal(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(end),
                    on_disk.begin() + static_cast<ptrdiff_t>(start))) {
      return "claimed bytes [" + std::to_string(start) + ", " + std::to_string(end) + ") are not on disk";
    }
  }
  return "";
}

// [start, end) of each range cut into blocks of kLaneBlock bytes, in order.
inline std::vector<ByteRange> lane_blocks(const std::vector<ByteRange>& ranges) {
  std::vector<ByteRange> out;
  for (const auto& [start, end] : ranges) {
    for (uint64_t o = start; o < end; o += kLaneBlock) out.emplace_back(o, std::min(o + kLaneBlock, end));
  }
  return out;
}

// Delivers `ranges` of `data` through `lanes` writers in shuffled blocks, as receiving
// lanes do, and then `last` in order through one more writer (a chunk that came late).
inline void pump(DataSink& sink, std::span<const uint8_t> data, const std::vector<ByteRange>& ranges,
                 const std::vector<ByteRange>& last = {}, unsigned lanes = 3, uint64_t seed = 1) {
  std::vector<ByteRange> blocks = lane_blocks(ranges);
  std::mt19937_64 rng(seed);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  std::vector<std::string> failures(lanes + 1);
  {
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < lanes; ++t) {
      threads.emplace_back([&, t, w = sink.writer()] {
        for (size_t i = t; i < blocks.size(); i += lanes) {
          const auto [start, end] = blocks[i];
          if (const Status s = w->sink_queue_write(start, data.subspan(start, end - start)); !s.ok()) {
            failures[t] = s.error().text();
            return;
          }
        }
        if (const Status s = w->flush(); !s.ok()) failures[t] = s.error().text();
      });
    }
  }
  const std::unique_ptr<SinkWriter> w = sink.writer();
  for (const auto& [start, end] : lane_blocks(last)) {
    if (const Status s = w->sink_queue_write(start, data.subspan(start, end - start)); !s.ok()) {
      failures[lanes] = s.error().text();
      break;
    }
  }
  if (const Status s = w->flush(); !s.ok() && failures[lanes].empty()) failures[lanes] = s.error().text();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// poll_finish until it answers, for at most `limit`: the finish thread's end is all
// there is to wait for.
inline std::optional<FinishResult> wait_finish(DataSink& sink, std::chrono::milliseconds limit = 60s) {
  std::optional<FinishResult> r;
  (void)wait_until([&] { return (r = sink.poll_finish()).has_value(); }, limit);
  return r;
}

// finish, then its result as text: the hash, "no hash", "failed: <error>", "finish:
// <error>" when it cannot start, or "no finish result in time".
inline std::string finish_hash(DataSink& sink, bool verify = true, bool fsync = false) {
  if (const Status started = sink.finish(verify, fsync); !started.ok()) return "finish: " + started.error().text();
  std::optional<FinishResult> r = wait_finish(sink);
  if (!r) return "no finish result in time";
  if (!r->ok()) return "failed: " + r->error().text();
  return r->value() ? *r->value() : "no hash";
}

// Runs `body` in a forked child and kills it with SIGKILL once it has called `ready`
// (within `limit`); a body that returns first waits for the kill. Answers "" when the
// child said it was ready and died by the kill, else what went wrong.
inline std::string kill_when_ready(const std::function<void(const std::function<void()>& ready)>& body,
                                   std::chrono::milliseconds limit = 60s) {
  int told[2];
  int hold[2];
  if (::pipe(told) != 0 || ::pipe(hold) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(told[0]);
    ::close(hold[1]);
    body([fd = told[1]] { (void)::write(fd, "r", 1); });
    // Blocks until the kill, or until the parent is gone and its end of `hold` closes.
    char c = 0;
    (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(hold[0]);
  struct pollfd p {told[0], POLLIN, 0};
  char c = 0;
  const bool ready = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(told[0], &c, 1) == 1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(told[0]);
  ::close(hold[1]);
  if (!ready) return "the child never said it was ready";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "child ended with status " + std::to_string(status);
  return "";
}

}  // namespace tarlume::test
