#include "engine/delta/basis_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/fatal.h"
#include "engine/delta/gear_cut.h"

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
// hashed side by side on the data-parallel pool. Keeps the chaining values of the
// complete subtrees on a stack, merged as BLAKE3's own hasher merges them, and
// holds back the last 1..1024 bytes, which may turn out to be the root's only chunk.
class FileHasher {
 public:
  void update(std::span<const uint8_t> in) {
    if (in.empty()) return;
    if (tail_len_ > 0) {
      const size_t take = std::min(tail_.size() - tail_len_, in.size());
      std::memcpy(tail_.data() + tail_len_, in.data(), take);
      tail_len_ += take;
      in = in.subspan(take);
      if (in.empty()) return;
      // A full chunk with more to come: it is not the root.
      push(blake3_subtree_cv(chunks_ * kBlake3ChunkLen, tail_), 1);
      tail_len_ = 0;
    }
    plan(in);
    hash_leaves();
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
    const std::span<const uint8_t> rest = in.subspan(planned_);
    std::memcpy(tail_.data(), rest.data(), rest.size());
    tail_len_ = rest.size();
    merge_to(std::popcount(chunks_));
  }

  Blake3Hash finish() {
    const std::span<const uint8_t> tail(tail_.data(), tail_len_);
    if (depth_ == 0) return blake3_hash(tail);
    ChainingValue cv = blake3_subtree_cv(chunks_ * kBlake3ChunkLen, tail);
    while (depth_ > 1) cv = blake3_parent_cv(stack_[--depth_], cv);
    return blake3_root_hash(stack_[0], cv);
  }

 private:
  // Small enough to spread a 16 MiB block over every core, large enough for the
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

  void hash_leaves() {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, leaves_.size(), 1),
                      [this](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) {
                          leaves_[i].cv = blake3_subtree_cv(leaves_[i].offset, leaves_[i].bytes);
                        }
                      });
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
  size_t planned_ = 0;
};

// ---- pipeline ------------------------------------------------------------------

unsigned available_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Starts a thread, or answers the system's error.
template <class F>
Result<std::jthread> start_thread(F&& fn) {
  try {
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Error::os(e.code().value());
  }
}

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

// Threads that the hashing thread keeps for the length of one file, so that each
// block's digests and its BLAKE3 update start at once instead of waiting for new
// threads (which costs milliseconds a block on a busy or virtual machine). They end
// when the team goes, before the hashing thread returns.
class Team {
 public:
  // Starts up to `workers` threads; those that cannot start leave their share to the
  // others and the caller.
  explicit Team(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      Result<std::jthread> t = start_thread([this] { work(); });
      if (!t.ok()) break;
      threads_.push_back(std::move(t).value());
    }
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  ~Team() {
    {
      const std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::jthread& t : threads_) t.join();
  }

  // Runs job(0) .. job(n - 1) on the team and the calling thread, jobs taken in
  // order; returns when all have ended. From the team's owner only.
  template <class F>
  void run(size_t n, F& job) {
    std::unique_lock lock(mu_);
    call_ = [](void* f, size_t i) { (*static_cast<F*>(f))(i); };
    job_ = &job;
    next_ = 0;
    jobs_ = n;
    unfinished_ = n;
    ++round_;
    lock.unlock();
    wake_.notify_all();
    lock.lock();
    take_jobs(lock);
    finished_.wait(lock, [this] { return unfinished_ == 0; });
  }

 private:
  void work() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      take_jobs(lock);
    }
  }

  void take_jobs(std::unique_lock<std::mutex>& lock) {
    while (next_ < jobs_) {
      const size_t i = next_++;
      lock.unlock();
      call_(job_, i);
      lock.lock();
      if (--unfinished_ == 0) finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;      // workers: a new round, or stopping
  std::condition_variable finished_;  // owner: the round's last job ended
  void (*call_)(void*, size_t) = nullptr;
  void* job_ = nullptr;
  size_t next_ = 0;        // next job to take, 0..jobs_
  size_t jobs_ = 0;
  size_t unfinished_ = 0;  // jobs of the round not ended yet
  uint64_t round_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

void basis_block_reader(int fd, size_t block_bytes, Sender<Result<BasisBlock>> out) {
  // Unbounded, yet it never holds more than the blocks in flight: a spare is always
  // taken before a new buffer is made.
  auto [spare_tx, spares] = unbounded_channel<BlockStorage>();
  for (;;) {
    RecvResult<BlockStorage> spare = spares.try_recv();
    // Every byte that goes on is read first; the buffer needs no zeroing.
    BasisBlock block(spare.ok() ? std::move(*spare.value)
                                : std::make_unique_for_overwrite<uint8_t[]>(block_bytes),
                     0, spare_tx);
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
  auto run = [&](size_t g) {
    const size_t count = ends[g + 1] - ends[g];
    digest_into(spans.subspan(ends[g], count), std::span(out).subspan(ends[g], count));
  };
  std::vector<std::jthread> workers;
  std::vector<size_t> left_over;  // groups whose thread could not start
  workers.reserve(ends.size() - 2);
  for (size_t g = 1; g + 1 < ends.size(); ++g) {
    Result<std::jthread> t = start_thread([&run, g] { run(g); });
    if (t.ok()) {
      workers.push_back(std::move(t).value());
    } else {
      left_over.push_back(g);
    }
  }
  run(0);
  for (const size_t g : left_over) run(g);
  for (std::jthread& t : workers) t.join();
  return out;
}

HashedChunks basis_hash_thread(Receiver<ChunkBatch> in, unsigned threads, bool with_file_hash) {
  HashedChunks out;
  std::optional<FileHasher> file_hash;
  if (with_file_hash) file_hash.emplace();
  const unsigned digest_threads = std::max(1u, threads);
  // The calling thread takes a digest group too; the BLAKE3 update gets a thread of
  // its own, beside the digests, and spreads itself over the data-parallel pool.
  Team team(digest_threads - 1 + (with_file_hash ? 1 : 0));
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
    const size_t first_group = with_file_hash ? 1 : 0;
    // Job 0 is the BLAKE3 update when there is one: the longest, so taken first.
    auto job = [&](size_t i) {
      if (i < first_group) {
        file_hash->update(block);
        return;
      }
      const size_t g = i - first_group;
      const size_t count = ends[g + 1] - ends[g];
      digest_into(std::span(spans).subspan(ends[g], count),
                  std::span(digests).subspan(ends[g], count));
    };
    team.run(first_group + ends.size() - 1, job);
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
      options.threads != 0 ? options.threads : std::min(available_threads(), MAX_HASH_THREADS);
  // Advice only: a file that cannot take it is read all the same.
  static_cast<void>(::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));

  std::optional<HashedChunks> hashed;
  // Members end in reverse order: the ends go first, which lets the reader fail its
  // next send and closes the hashing thread's channel; then both threads are joined.
  // So whichever way this function returns, no thread it started is left running.
  struct Pipeline {
    std::jthread reader;
    std::jthread hasher;
    std::optional<Receiver<Result<BasisBlock>>> blocks;
    std::optional<Sender<ChunkBatch>> batches;
  } pipe;

  {
    auto [block_tx, block_rx] = bounded_channel<Result<BasisBlock>>(1);
    pipe.blocks.emplace(std::move(block_rx));
    TL_ASSIGN(pipe.reader, start_thread([fd, size = options.block_bytes,
                                         tx = std::move(block_tx)]() mutable {
                basis_block_reader(fd, size, std::move(tx));
              }));
  }
  {
    auto [batch_tx, batch_rx] = bounded_channel<ChunkBatch>(1);
    pipe.batches.emplace(std::move(batch_tx));
    TL_ASSIGN(pipe.hasher, start_thread([&hashed, threads, with = options.with_file_hash,
                                         rx = std::move(batch_rx)]() mutable {
                hashed.emplace(basis_hash_thread(std::move(rx), threads, with));
              }));
  }

  GearCutter cutter(c);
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
    // it is gone, and the wait below tells that defect apart.
    if (!pipe.batches->send(std::move(batch)).ok()) break;
    if (progress.report && !progress.report(CHUNK_STEP_HASH, read, progress.total)) {
      return Error::msg("stopped");
    }
  }
  pipe.blocks.reset();
  pipe.batches.reset();
  pipe.hasher.join();
  if (!hashed) fatal("the chunk hashing thread ended without a result");

  FileChunks out;
  out.list.entries = std::move(hashed->entries);
  out.file_hash = hashed->file_hash;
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
