#include "engine/delta/basis_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/fatal.h"
#include "base/thread.h"
#include "engine/delta/gear_cut.h"
#include "engine/sys/cpu_budget.h"

namespace tarlume {
namespace {

// ---- chunk digests -------------------------------------------------------------

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetched once: a fetch per digest takes the provider store's lock.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  if (!md) fatal("OpenSSL has no SHA-256");
  return md.get();
}

// Digests spans into out (same length) with one context for all of them. OpenSSL 3.0
// still makes its small digest state anew at each init: one allocation per chunk of
// more than 16 KiB, nothing beside the hashing of it.
void digest_into(std::span<const ChunkSpan> spans, std::span<ChunkDigest> out) {
  if (spans.empty()) return;
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("out of memory for a SHA-256 context");
  const EVP_MD* md = sha256();
  std::array<uint8_t, 32> full;
  for (size_t i = 0; i < spans.size(); ++i) {
    const ChunkSpan& s = spans[i];
    unsigned len = 0;
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), s.head.data(), s.head.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), s.body.data(), s.body.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), full.data(), &len) != 1 || len != full.size()) {
      fatal("SHA-256 of a chunk failed");
    }
    std::memcpy(out[i].data(), full.data(), out[i].size());
  }
}

// ---- whole-file BLAKE3 ---------------------------------------------------------

// The BLAKE3 of a file fed in order in blocks of any size, each block's subtrees
// cut into leaves that other threads may hash side by side. Keeps the chaining values
// of the complete subtrees on a stack, merged as BLAKE3's own hasher merges them, and
// holds back the last 1..1024 bytes, which may turn out to be the root's only chunk.
// A block goes in as begin, hash_leaf for each of its leaves, then end.
class FileHasher {
 public:
  // Takes the next block `in` (which must stay unchanged until end) and answers how
  // many leaves of it hash_leaf must hash before end.
  size_t begin(std::span<const uint8_t> in) {
    pending_ = {};
    leaves_.clear();
    subtrees_.clear();
    if (in.empty()) return 0;
    if (tail_len_ > 0) {
      const size_t take = std::min(tail_.size() - tail_len_, in.size());
      std::memcpy(tail_.data() + tail_len_, in.data(), take);
      tail_len_ += take;
      in = in.subspan(take);
      if (in.empty()) return 0;
      // A full chunk with more to come: it is not the root.
      push(blake3_subtree_cv(chunks_ * kBlake3ChunkLen, tail_), 1);
      tail_len_ = 0;
    }
    pending_ = in;
    plan(in);
    return leaves_.size();
  }

  // Leaf i of the block begun last; any thread, each leaf once, all before end.
  void hash_leaf(size_t i) { leaves_[i].cv = blake3_subtree_cv(leaves_[i].offset, leaves_[i].bytes); }

  // Folds the block's hashed leaves into the file's state.
  void end() {
    if (pending_.empty()) return;
    size_t leaf = 0;
    for (const Subtree& s : subtrees_) {
      ChainingValue* cvs = &leaves_[leaf].cv;
      // Leaves of one subtree are adjacent and a power of two in number.
      for (size_t width = s.leaves; width > 1; width /= 2) {
        for (size_t i = 0; i < width / 2; ++i) {
          leaves_[leaf + i].cv = blake3_parent_cv(leaves_[leaf + 2 * i].cv,
                                                  leaves_[leaf + 2 * i + 1].cv);
        }
      }
      push(*cvs, s.chunks);
      leaf += s.leaves;
    }
    const std::span<const uint8_t> rest = pending_.subspan(planned_);
    std::memcpy(tail_.data(), rest.data(), rest.size());
    tail_len_ = rest.size();
    merge_to(std::popcount(chunks_));
    pending_ = {};
  }

  Blake3Hash finish() {
    const std::span<const uint8_t> tail(tail_.data(), tail_len_);
    if (depth_ == 0) return blake3_hash(tail);
    ChainingValue cv = blake3_subtree_cv(chunks_ * kBlake3ChunkLen, tail);
    while (depth_ > 1) cv = blake3_parent_cv(stack_[--depth_], cv);
    return blake3_root_hash(stack_[0], cv);
  }

 private:
  // Small enough to spread a 16 MiB block over every thread, large enough for the
  // SIMD paths to run at full width.
  static constexpr size_t kLeafBytes = 256 * 1024;

  struct Leaf {
    uint64_t offset = 0;
    std::span<const uint8_t> bytes;
    ChainingValue cv{};
  };
  struct Subtree {
    uint64_t chunks = 0;
    size_t leaves = 0;
  };

  // Cuts `in` into the largest aligned subtrees that leave at least one byte over,
  // as BLAKE3's hasher does, and those into leaves of at most kLeafBytes.
  void plan(std::span<const uint8_t> in) {
    subtrees_.clear();
    leaves_.clear();
    planned_ = 0;
    uint64_t at_chunk = chunks_;
    while (in.size() - planned_ > kBlake3ChunkLen) {
      size_t len = std::bit_floor(in.size() - planned_ - 1);
      while (((len / kBlake3ChunkLen - 1) & at_chunk) != 0) len /= 2;
      const size_t leaf = std::min(len, kLeafBytes);
      for (size_t o = 0; o < len; o += leaf) {
        leaves_.push_back({(at_chunk * kBlake3ChunkLen) + o, in.subspan(planned_ + o, leaf), {}});
      }
      subtrees_.push_back({len / kBlake3ChunkLen, len / leaf});
      planned_ += len;
      at_chunk += len / kBlake3ChunkLen;
    }
  }

  // Merging down to one entry per set bit of the chunks so far leaves the stack as
  // the left edge of the tree; only then may a new subtree go on top.
  void push(const ChainingValue& cv, uint64_t chunks) {
    merge_to(std::popcount(chunks_));
    stack_[depth_++] = cv;
    chunks_ += chunks;
  }
  void merge_to(int entries) {
    while (depth_ > static_cast<size_t>(entries)) {
      const ChainingValue right = stack_[--depth_];
      stack_[depth_ - 1] = blake3_parent_cv(stack_[depth_ - 1], right);
    }
  }

  std::array<ChainingValue, 64> stack_{};  // 0..depth_ used; one per set bit and one more
  size_t depth_ = 0;
  uint64_t chunks_ = 0;  // whole chunks behind the stack
  std::array<uint8_t, kBlake3ChunkLen> tail_{};
  size_t tail_len_ = 0;  // 1..1024 once anything was fed
  // Reused from block to block, so they stop allocating after the first.
  std::vector<Leaf> leaves_;
  std::vector<Subtree> subtrees_;
  std::span<const uint8_t> pending_;  // the block between begin and end, after the tail's share
  size_t planned_ = 0;                // bytes of pending_ in leaves
};

// ---- pipeline ------------------------------------------------------------------

// Every thread here comes from base/thread, the one facility of the whole program:
// named, each joined by its owner before file_chunks_hash returns, and a panic comes
// back as an error. A data-parallel library beside it would keep a second pool, of
// nameless threads that outlive the call.
constexpr std::string_view kReaderThread = "tarlume-chread";
constexpr std::string_view kHashThread = "tarlume-chunk";
constexpr std::string_view kDigestThread = "tarlume-digest";
// Reads of a block side by side, their threads, and the least a piece is worth a
// thread for.
constexpr std::string_view kReadPieceThread = "tarlume-chpiece";
constexpr size_t kReadPieces = 4;
constexpr size_t kReadPieceBytes = 1024 * 1024;

// Cuts spans into at most `threads` groups of about total / threads bytes each, in
// order: group g is [ends[g], ends[g + 1]). Every group but the last holds at least
// that many bytes, so no more than `threads` of them close before the spans run out.
void digest_groups(std::span<const ChunkSpan> spans, unsigned threads, std::vector<size_t>& ends) {
  ends.clear();
  ends.push_back(0);
  uint64_t total = 0;
  for (const ChunkSpan& s : spans) total += s.size();
  const uint64_t target = std::max<uint64_t>(1, (total + threads - 1) / threads);
  uint64_t sum = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    sum += spans[i].size();
    if (sum >= target && ends.size() <= threads) {
      ends.push_back(i + 1);
      sum = 0;
    }
  }
  if (ends.back() != spans.size()) {
    if (ends.size() > threads) {
      ends.back() = spans.size();
    } else {
      ends.push_back(spans.size());
    }
  }
}

// Digests group g of the spans cut by digest_groups into out.
void digest_group(std::span<const ChunkSpan> spans, const std::vector<size_t>& ends, size_t g,
                  std::span<ChunkDigest> out) {
  const size_t count = ends[g + 1] - ends[g];
  digest_into(spans.subspan(ends[g], count), out.subspan(ends[g], count));
}

}  // namespace

void basis_block_reader(int fd, size_t block_bytes, Sender<Result<BasisBlock>> out) {
  // Unbounded, yet it never holds more than the blocks in flight: a spare is always
  // taken before a new buffer is made.
  auto [spare_tx, spares] = unbounded_channel<BlockStorage>();
  // One thread copying from the page cache into cold buffers falls behind the cutting
  // and hashing threads, so a seekable file's blocks are read in pieces side by side.
  const off_t first = ::lseek(fd, 0, SEEK_CUR);
  const size_t pieces = first < 0 ? 1 : std::clamp<size_t>(block_bytes / kReadPieceBytes, 1, kReadPieces);
  WorkerPool pool(kReadPieceThread, pieces - 1);
  const size_t piece = (block_bytes + pieces - 1) / pieces;
  std::array<size_t, kReadPieces> got{};
  std::array<int, kReadPieces> failed{};
  uint64_t pos = first < 0 ? 0 : static_cast<uint64_t>(first);
  for (;;) {
    RecvResult<BlockStorage> spare = spares.try_recv();
    // Every byte that goes on is read first; the buffer needs no zeroing.
    BasisBlock block(spare.ok() ? std::move(*spare.value)
                                : std::make_unique_for_overwrite<uint8_t[]>(block_bytes),
                     0, spare_tx);
    if (pieces == 1) {
      while (block.size < block_bytes) {
        const ssize_t n = ::read(fd, block.data.get() + block.size, block_bytes - block.size);
        if (n < 0) {
          if (errno == EINTR) continue;
          static_cast<void>(out.send(Error::last_os()));
          return;
        }
        if (n == 0) break;
        block.size += static_cast<size_t>(n);
      }
    } else {
      auto job = [&](size_t k) {
        const size_t from = k * piece;
        const size_t want = std::min(block_bytes, from + piece) - from;
        got[k] = 0;
        failed[k] = 0;
        while (got[k] < want) {
          const ssize_t n = ::pread(fd, block.data.get() + from + got[k], want - got[k],
                                    static_cast<off_t>(pos + from + got[k]));
          if (n < 0) {
            if (errno == EINTR) continue;
            failed[k] = errno;
            return;
          }
          if (n == 0) return;
          got[k] += static_cast<size_t>(n);
        }
      };
      pool.run(pieces, job);
      // The block is the pieces up to the first short one: a file that grew meanwhile
      // is read on from there.
      for (size_t k = 0; k < pieces; ++k) {
        if (failed[k] != 0) {
          static_cast<void>(out.send(Error::os(failed[k])));
          return;
        }
        block.size += got[k];
        if (k * piece + got[k] < std::min(block_bytes, (k + 1) * piece)) break;
      }
      pos += block.size;
    }
    if (block.size == 0) return;
    if (!out.send(std::move(block)).ok()) return;
  }
}

std::vector<ChunkDigest> chunk_digest(std::span<const ChunkSpan> spans) {
  std::vector<ChunkDigest> out(spans.size());
  digest_into(spans, out);
  return out;
}

std::vector<ChunkDigest> chunk_digests_parallel(std::span<const ChunkSpan> spans,
                                                unsigned threads) {
  if (threads < 2 || spans.size() < 2) return chunk_digest(spans);
  std::vector<ChunkDigest> out(spans.size());
  std::vector<size_t> ends;
  digest_groups(spans, threads, ends);
  const size_t groups = ends.size() - 1;
  WorkerPool pool(kDigestThread, groups - 1);
  auto job = [&](size_t g) { digest_group(spans, ends, g, out); };
  pool.run(groups, job);
  return out;
}

HashedChunks basis_hash_thread(Receiver<ChunkBatch> in, unsigned threads, bool with_file_hash) {
  HashedChunks out;
  std::optional<FileHasher> file_hash;
  if (with_file_hash) file_hash.emplace();
  const unsigned digest_threads = std::max(1u, threads);
  // The calling thread takes a digest group too; the BLAKE3 leaves get one thread
  // more, which starts on them while the others digest.
  WorkerPool pool(kDigestThread, digest_threads - 1 + (with_file_hash ? 1 : 0));
  std::vector<ChunkSpan> spans;
  std::vector<size_t> ends;
  std::vector<ChunkDigest> digests;
  while (std::optional<ChunkBatch> batch = in.recv()) {
    const std::span<const uint8_t> block = batch->block.bytes();
    spans.clear();
    size_t start = 0;
    for (const size_t cut : batch->cuts) {
      const std::span<const uint8_t> head =
          spans.empty() ? std::span<const uint8_t>(batch->carry) : std::span<const uint8_t>();
      spans.push_back({head, block.subspan(start, cut - start)});
      start = cut;
    }
    digests.resize(spans.size());
    digest_groups(spans, digest_threads, ends);
    const size_t groups = ends.size() - 1;
    const size_t leaves = file_hash ? file_hash->begin(block) : 0;
    // The digest groups come first: they are the longest jobs, and the BLAKE3 leaves
    // fill the threads that finish early.
    auto job = [&](size_t i) {
      if (i < groups) {
        digest_group(spans, ends, i, digests);
      } else {
        file_hash->hash_leaf(i - groups);
      }
    };
    pool.run(groups + leaves, job);
    if (file_hash) file_hash->end();
    for (size_t i = 0; i < spans.size(); ++i) {
      out.entries.push_back({digests[i], static_cast<uint32_t>(spans[i].size())});
    }
  }
  if (file_hash) out.file_hash = file_hash->finish();
  return out;
}

Result<FileChunks> file_chunks_hash(int fd, uint32_t c, const ChunkProgress& progress,
                                    const ChunkHashOptions& options) {
  TL_TRY(chunk_size_check(c));
  if (options.block_bytes == 0) fatal("file_chunks_hash with a block size of 0");
  const unsigned threads =
      options.threads != 0 ? options.threads : std::min(available_cpus(), MAX_HASH_THREADS);
  // Advice only: a file that cannot take it is read all the same.
  static_cast<void>(::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));

  // Members end in reverse order: the ends go first, which lets the reader fail its
  // next send and closes the hashing thread's channel; then both threads are joined.
  // So whichever way this function returns, no thread it started is left running.
  struct Pipeline {
    std::optional<Thread<void>> reader;
    std::optional<Thread<HashedChunks>> hasher;
    std::optional<Receiver<Result<BasisBlock>>> blocks;
    std::optional<Sender<ChunkBatch>> batches;
  } pipe;

  {
    auto [block_tx, block_rx] = bounded_channel<Result<BasisBlock>>(1);
    pipe.blocks.emplace(std::move(block_rx));
    TL_ASSIGN(pipe.reader, spawn_thread(kReaderThread, [fd, size = options.block_bytes,
                                                        tx = std::move(block_tx)]() mutable {
                basis_block_reader(fd, size, std::move(tx));
              }));
  }
  {
    auto [batch_tx, batch_rx] = bounded_channel<ChunkBatch>(1);
    pipe.batches.emplace(std::move(batch_tx));
    TL_ASSIGN(pipe.hasher, spawn_thread(kHashThread, [threads, with = options.with_file_hash,
                                                      rx = std::move(batch_rx)]() mutable {
                return basis_hash_thread(std::move(rx), threads, with);
              }));
  }

  ParallelGearCutter cutter(c, {.threads = threads, .segment_bytes = options.cut_segment_bytes});
  std::vector<uint8_t> carry;
  uint64_t read = 0;
  while (std::optional<Result<BasisBlock>> next = pipe.blocks->recv()) {
    if (!next->ok()) return std::move(*next).error();
    ChunkBatch batch{{}, std::move(*next).value(), {}};
    const std::span<const uint8_t> block = batch.block.bytes();
    read += block.size();
    cutter.scan(block, batch.cuts);
    if (!batch.cuts.empty()) {
      batch.carry = std::move(carry);
      carry.assign(block.begin() + static_cast<std::ptrdiff_t>(batch.cuts.back()), block.end());
    } else {
      carry.insert(carry.end(), block.begin(), block.end());
    }
    // The hashing thread ends only when its channel closes; a refused send means
    // it is gone, and its join below tells why.
    if (!pipe.batches->send(std::move(batch)).ok()) break;
    if (progress.report && !progress.report(CHUNK_STEP_HASH, read, progress.total)) {
      return Error::msg("stopped");
    }
  }
  pipe.blocks.reset();
  pipe.batches.reset();
  // A reader that panicked closed its channel as if the file had ended: its failure
  // comes before whatever the hashing thread made of the blocks it had.
  TL_TRY(pipe.reader->join());
  TL_ASSIGN(HashedChunks hashed, pipe.hasher->join());

  FileChunks out;
  out.list.entries = std::move(hashed.entries);
  out.file_hash = hashed.file_hash;
  if (!carry.empty()) {
    const ChunkSpan last{{}, carry};
    out.list.entries.push_back({chunk_digest({&last, 1})[0], static_cast<uint32_t>(carry.size())});
  }
  out.list.size = read;
  out.list.chunk = c;
  return out;
}

Result<ChunkList> basis_chunks_hash(int fd, uint32_t c, const ChunkProgress& progress) {
  TL_ASSIGN(FileChunks chunks, file_chunks_hash(fd, c, progress));
  return std::move(chunks.list);
}

// ---- matching ------------------------------------------------------------------

namespace {

struct EntKey {
  ChunkDigest digest;
  uint32_t len;
  bool operator==(const EntKey&) const = default;
};
struct EntKeyHash {
  size_t operator()(const EntKey& k) const {
    // The digest is already uniformly spread; eight of its bytes make a good hash.
    uint64_t h;
    std::memcpy(&h, k.digest.data(), sizeof h);
    return static_cast<size_t>(h ^ k.len);
  }
};

}  // namespace

std::vector<Reuse> chunk_table_build(std::span<const ChunkEnt> new_entries,
                                     std::span<const ChunkEnt> basis_entries) {
  std::vector<Reuse> runs;
  if (new_entries.empty() || basis_entries.empty()) return runs;
  std::unordered_map<EntKey, uint64_t, EntKeyHash> index;
  index.reserve(basis_entries.size());
  uint64_t q = 0;
  for (const ChunkEnt& e : basis_entries) {
    index.try_emplace(EntKey{e.digest, e.len}, q);  // a repeated chunk keeps its first place
    q += e.len;
  }
  uint64_t p = 0;
  for (const ChunkEnt& e : new_entries) {
    const auto found = index.find(EntKey{e.digest, e.len});
    if (found != index.end()) {
      const uint64_t from = found->second;
      if (!runs.empty() && runs.back().at + runs.back().len == p &&
          runs.back().from + runs.back().len == from) {
        runs.back().len += e.len;
      } else {
        runs.push_back({p, from, e.len});
      }
    }
    p += e.len;
  }

  // A group is a stretch of the new file covered without a gap: [first, last) runs.
  struct Group {
    size_t first = 0;
    size_t last = 0;
    uint64_t bytes = 0;
  };
  std::vector<Group> groups;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i == 0 || runs[i].at != runs[i - 1].at + runs[i - 1].len) groups.push_back({i, i, 0});
    groups.back().last = i + 1;
    groups.back().bytes = runs[i].at + runs[i].len - runs[groups.back().first].at;
  }
  if (groups.size() <= MAX_REUSE_GROUPS) return runs;

  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.bytes > b.bytes; });
  groups.resize(MAX_REUSE_GROUPS);
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.first < b.first; });
  std::vector<Reuse> kept;
  for (const Group& g : groups) kept.insert(kept.end(), runs.begin() + static_cast<std::ptrdiff_t>(g.first),
                                            runs.begin() + static_cast<std::ptrdiff_t>(g.last));
  return kept;
}

}  // namespace tarlume
