// Helpers shared by the data-source tests: a watchdog, payload patterns, temporary
// files, a lane-like consumer of a ChunkStream and lanes of a whole source.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/unique_fd.h"
#include "blake3.h"
#include "engine/data/buffer_pool.h"
#include "engine/data/data_source.h"
#include "proto/hex.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume::test {

using namespace std::chrono_literals;

// Ends the test program when a test runs past its limit, so that a pipeline that
// hangs (a join that never returns) fails CI instead of stalling it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: test ran past %lld s\n", static_cast<long long>(limit.count()));
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The payload byte at `offset`: bytes of a splitmix64 sequence, so that a chunk put
// at the wrong offset or read twice can never pass for the right one.
inline uint64_t pattern_word(uint64_t index) {
  uint64_t z = index + 0x9e3779b97f4a7c15;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

inline void fill_pattern(std::span<uint8_t> out, uint64_t offset) {
  std::size_t i = 0;
  while (i < out.size()) {
    const uint64_t at = offset + i;
    const uint64_t word = pattern_word(at / 8);
    const std::size_t skip = static_cast<std::size_t>(at % 8);
    const std::size_t n = std::min<std::size_t>(8 - skip, out.size() - i);
    std::memcpy(out.data() + i, reinterpret_cast<const uint8_t*>(&word) + skip, n);
    i += n;
  }
}

inline std::vector<uint8_t> pattern(uint64_t offset, uint64_t n) {
  std::vector<uint8_t> out(n);
  fill_pattern(out, offset);
  return out;
}

inline bool matches_pattern(std::span<const uint8_t> bytes, uint64_t offset) {
  std::array<uint8_t, 4096> expect;
  for (std::size_t i = 0; i < bytes.size(); i += expect.size()) {
    const std::size_t n = std::min(expect.size(), bytes.size() - i);
    fill_pattern(std::span<uint8_t>(expect).first(n), offset + i);
    if (std::memcmp(expect.data(), bytes.data() + i, n) != 0) return false;
  }
  return true;
}

using TempDir = ScratchDir;

// Writes `size` pattern bytes to `path` and answers their BLAKE3, hashed in the same
// pass with the plain C hasher. A file that cannot be written (a full scratch place)
// fails the test and answers a text that is no hash, so the test goes on to fail
// rather than end the program.
inline std::string write_pattern_file(const std::filesystem::path& path, uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return "<not written>";
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::vector<uint8_t> piece(8 << 20);
  for (uint64_t at = 0; at < size; at += piece.size()) {
    const auto part = std::span<uint8_t>(piece).first(std::min<uint64_t>(piece.size(), size - at));
    fill_pattern(part, at);
    blake3_hasher_update(&h, part.data(), part.size());
    if (const Status written = pwrite_all(fd.get(), part, at); !written.ok()) {
      ADD_FAILURE() << "cannot write " << path << ": " << written.error().text();
      return "<not written>";
    }
  }
  std::array<uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return hex_encode(out);
}

// What a lane saw of one stream.
struct Drained {
  std::vector<uint64_t> offsets;  // of the chunks taken, in the order taken
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // (first block, block count) of each
  std::optional<Error> failure;   // a Failed answer
  bool finished = false;          // a Finished answer came
  bool bytes_ok = true;           // every chunk matched `check`
};

// Takes chunks as a lane does until Finished (also after a Failed) or the deadline:
// next_chunk, then the chunk's bytes through read_in_hand in block-sized pieces into
// one reused buffer, each piece given to `check` (bytes, offset) when set.
inline Drained drain(ChunkStream& stream, uint64_t block, uint64_t size,
                     const std::function<bool(std::span<const uint8_t>, uint64_t)>& check,
                     std::chrono::steady_clock::time_point deadline) {
  Drained out;
  std::vector<uint8_t> piece(block);
  while (std::chrono::steady_clock::now() < deadline) {
    NextChunk next = stream.next_chunk();
    switch (next.kind) {
      case NextChunk::Kind::NotReady:
        std::this_thread::yield();
        continue;
      case NextChunk::Kind::Finished:
        out.finished = true;
        return out;
      case NextChunk::Kind::Failed:
        out.failure = std::move(next.error);
        continue;
      case NextChunk::Kind::Chunk:
        break;
    }
    const uint64_t offset = next.first_block * block;
    const uint64_t end = std::min(size, offset + next.block_count * block);
    out.offsets.push_back(offset);
    out.blocks.emplace_back(next.first_block, next.block_count);
    for (uint64_t at = offset; at < end; at += block) {
      const auto part = std::span<uint8_t>(piece).first(std::min(block, end - at));
      Status got = stream.read_in_hand(at, part);
      if (!got.ok()) {
        ADD_FAILURE() << "read_in_hand(" << at << "): " << got.error().text();
        out.bytes_ok = false;
        return out;
      }
      if (check && !check(part, at)) out.bytes_ok = false;
    }
  }
  ADD_FAILURE() << "stream did not finish in time";
  return out;
}

// Whether every pool of the process has gone, which holds as soon as every source
// has finished or gone (both join the readers, the last holders of a pool); starts a
// new peak either way.
inline bool settle_budget() {
  const bool settled = BufferBudget::process().in_use() == 0;
  BufferBudget::process().reset_peak();
  return settled;
}

// The next chunk of `stream`, asking again while it is not ready; NotReady only when
// the deadline passed first.
inline NextChunk next_chunk_polling(ChunkStream& stream, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  NextChunk next = stream.next_chunk();
  while (next.kind == NextChunk::Kind::NotReady && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    next = stream.next_chunk();
  }
  return next;
}

// Reads `out` at offset through read_at, asking again while the answer is not yet;
// NotYet only when the deadline passed first.
inline Result<ReadAtStatus> read_at_polling(DataSource& src, uint64_t offset, std::span<uint8_t> out,
                                            std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Result<ReadAtStatus> r = src.read_at(offset, out);
    if (!r.ok() || *r == ReadAtStatus::Served || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::yield();
  }
}

// A new stream of `src`, or null after a test failure.
inline std::unique_ptr<ChunkStream> stream_of(DataSource& src) {
  Result<std::unique_ptr<ChunkStream>> s = src.chunk_stream();
  if (!s.ok()) {
    ADD_FAILURE() << s.error().text();
    return nullptr;
  }
  return std::move(s).value();
}

// What finish answered: the hash, "none", or "error: <text>".
inline std::string finish_text(DataSource& src) {
  Result<std::optional<std::string>> r = src.finish();
  if (!r.ok()) return "error: " + r.error().text();
  return r->value_or("none");
}

// What read_at answered, asking again while not yet: "served", or the error's text.
inline std::string read_at_text(DataSource& src, uint64_t offset, uint64_t n) {
  std::vector<uint8_t> out(n);
  Result<ReadAtStatus> r = read_at_polling(src, offset, out);
  if (!r.ok()) return r.error().text();
  return *r == ReadAtStatus::Served ? "served" : "not yet";
}

// What chunk_stream answered: "a stream", or the error's text.
inline std::string chunk_stream_text(DataSource& src) {
  Result<std::unique_ptr<ChunkStream>> s = src.chunk_stream();
  return s.ok() ? "a stream" : s.error().text();
}

// A text a source gave, and the byte offset it names, if any.
struct Said {
  std::string text;
  uint64_t at = 0;
};

// One row of a source's table of its own texts: `text` spells the offset "@".
struct TextCase {
  const char* what;
  std::function<Said()> say;
  std::string text;
};

// Checks every row of a table of texts.
inline void expect_texts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog dog(std::chrono::seconds(60));
    const Said said = c.say();
    std::string want = c.text;
    for (std::size_t at = want.find('@'); at != std::string::npos; at = want.find('@', at)) {
      const std::string number = std::to_string(said.at);
      want.replace(at, 1, number);
      at += number.size();
    }
    EXPECT_EQ(said.text, want);
  }
}

// What the lanes of one source took, each lane on a thread of its own.
struct Delivery {
  std::map<uint64_t, int> taken;  // chunk offset -> lanes that took it
  std::vector<std::string> failures;
  bool all_finished = true;
  bool bytes_ok = true;
  bool each_lane_in_order = true;
};

// Drains `lanes` new streams of `src` at once, each on a thread of its own, checking
// the bytes with `check` as drain does, until the time limit.
inline Delivery deliver(DataSource& src, int lanes, uint64_t block, uint64_t size,
                        const std::function<bool(std::span<const uint8_t>, uint64_t)>& check,
                        std::chrono::seconds limit) {
  std::vector<std::unique_ptr<ChunkStream>> streams;
  for (int i = 0; i < lanes; ++i) streams.push_back(stream_of(src));
  std::vector<Drained> seen(static_cast<std::size_t>(lanes));
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    threads.emplace_back([&, i] {
      if (streams[i]) seen[i] = drain(*streams[i], block, size, check, deadline);
    });
  }
  for (std::thread& t : threads) t.join();
  Delivery out;
  for (const Drained& s : seen) {
    out.all_finished = out.all_finished && s.finished;
    out.bytes_ok = out.bytes_ok && s.bytes_ok;
    out.each_lane_in_order = out.each_lane_in_order && std::is_sorted(s.offsets.begin(), s.offsets.end());
    for (uint64_t o : s.offsets) ++out.taken[o];
    if (s.failure) out.failures.push_back(s.failure->text());
  }
  return out;
}

}  // namespace tarlume::test
