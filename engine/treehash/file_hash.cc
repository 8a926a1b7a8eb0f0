#include "engine/treehash/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>

#include "base/file_io.h"
#include "base/first_failure.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/sys/cpu_budget.h"
#include "engine/treehash/treehash.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

// One input [base, base + length) of a file, hashed piece by piece by whoever takes the
// next piece.
class RangeHash {
 public:
  RangeHash(int fd, uint64_t base, uint64_t length, uint64_t piece)
      : fd_(fd), base_(base), length_(length), piece_(piece), pieces_((length + piece - 1) / piece),
        th_(treehash_new(length)) {}

  // Hashes pieces until none is left or the hash is stopped; `after_piece` (may be
  // empty) is asked after each one with the bytes hashed so far, and false stops it.
  void work(std::vector<uint8_t>& buffer, const std::function<bool(uint64_t)>& after_piece) {
    std::vector<TreeHashPiece> out;
    while (!failure_.stop_requested()) {
      const uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
      if (k >= pieces_) return;
      const uint64_t at = k * piece_;
      const uint64_t len = std::min(piece_, length_ - at);
      if (buffer.size() < len) buffer.resize(len);
      const std::span<uint8_t> bytes(buffer.data(), len);
      if (Status read = pread_exact(fd_, bytes, base_ + at); !read.ok()) {
        failure_.record(std::move(read).error());
        return;
      }
      treehash_add(at, bytes, length_, out);
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const TreeHashPiece& p : out) treehash_merge(th_, p);
      }
      const uint64_t done = done_.fetch_add(len, std::memory_order_relaxed) + len;
      if (after_piece && !after_piece(done)) {
        failure_.record(Error::msg("stopped"));
        return;
      }
    }
  }

  // The root, once every worker has ended; nothing is left to read back but what no
  // piece could hash as a subtree of its own (an input of one piece at most).
  Result<Blake3Hash> finish(std::vector<uint8_t>& buffer) {
    if (std::optional<Error> failed = failure_.take()) return std::move(*failed);
    const TreeHashReader reader = [this](uint64_t offset, std::span<uint8_t> out) {
      return pread_exact(fd_, out, base_ + offset);
    };
    return treehash_root(th_, length_, reader, buffer);
  }

  uint64_t pieces() const { return pieces_; }

 private:
  const int fd_;
  const uint64_t base_;
  const uint64_t length_;
  const uint64_t piece_;
  const uint64_t pieces_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> done_{0};
  FirstFailure failure_;  // a read's or the stop's; its flag ends every worker
  std::mutex mu_;         // guards th_
  TreeHash th_;
};

uint64_t usable_piece(uint64_t piece) {
  return std::max<uint64_t>(kBlake3ChunkLen, std::bit_floor(std::max<uint64_t>(piece, 1)));
}

// An input of at most one piece is read once and hashed whole: as a single piece it
// would be the root, which the tree hash only reads back.
Result<Blake3Hash> hash_small(int fd, uint64_t offset, uint64_t length, std::vector<uint8_t>& buffer) {
  if (buffer.size() < length) buffer.resize(length);
  const std::span<uint8_t> bytes(buffer.data(), length);
  TL_TRY(pread_exact(fd, bytes, offset));
  return blake3_hash(bytes);
}

}  // namespace

Result<Blake3Hash> range_blake3(int fd, uint64_t offset, uint64_t length, std::vector<uint8_t>& buffer,
                                uint64_t piece_bytes) {
  const uint64_t piece = usable_piece(piece_bytes);
  if (length <= piece) return hash_small(fd, offset, length, buffer);
  RangeHash hash(fd, offset, length, piece);
  hash.work(buffer, {});
  return hash.finish(buffer);
}

std::optional<std::string> file_blake3_hex(const std::filesystem::path& path, const HashProgress& keep_going,
                                           const FileHashOptions& options) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Result<std::optional<std::string>> hex = file_blake3_hex(fd.get(), keep_going, options);
  if (!hex.ok()) return std::nullopt;
  return *std::move(hex);
}

Result<std::optional<std::string>> file_blake3_hex(int fd, const HashProgress& keep_going,
                                                   const FileHashOptions& options) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t piece = usable_piece(options.piece_bytes);
  std::vector<uint8_t> buffer;
  if (size <= piece) {
    // One piece: read, asked once, hashed (the empty file is not asked).
    TL_ASSIGN(const Blake3Hash small, hash_small(fd, 0, size, buffer));
    if (size > 0 && keep_going && !keep_going(size, size)) return std::optional<std::string>();
    return std::optional<std::string>(hex_encode(small));
  }

  RangeHash hash(fd, 0, size, piece);
  const unsigned wanted = options.threads != 0 ? options.threads : available_cpus();
  const uint64_t threads = std::min<uint64_t>({wanted, kFileHashThreadsMax, hash.pieces()});
  ThreadGroup<void> workers;
  for (uint64_t i = 1; i < threads; ++i) {
    // A worker that cannot start leaves its pieces to the others.
    if (!workers.spawn("tl-filehash", [&hash] {
          std::vector<uint8_t> own;
          hash.work(own, {});
        }).ok()) {
      break;
    }
  }
  uint64_t asked = 0;
  bool refused = false;
  hash.work(buffer, [&](uint64_t done) {
    asked = done;
    refused = keep_going && !keep_going(done, size);
    return !refused;
  });
  // Workers never fail as threads: a read failure is kept in the hash itself.
  (void)workers.join_all();
  Result<Blake3Hash> root = hash.finish(buffer);
  if (refused) return std::optional<std::string>();
  if (!root.ok()) return std::move(root).error();
  // The workers may have hashed the last pieces (or all of them): the caller hears of
  // the whole once more, and may still refuse it.
  if (asked < size && keep_going && !keep_going(size, size)) return std::optional<std::string>();
  return std::optional<std::string>(hex_encode(*root));
}

}  // namespace tarlume
