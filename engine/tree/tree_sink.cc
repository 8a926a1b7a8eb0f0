#include "engine/tree/tree_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/path_text.h"
#include "base/private_folder.h"
#include "engine/data/file_sink_workers.h"
#include "engine/disk/part_file.h"
#include "engine/sys/osutil.h"
#include "engine/tree/tree_commit.h"
#include "engine/treehash/blake3_subtree.h"
#include "engine/treehash/treehash.h"
#include "proto/hex.h"

namespace tarlume {

namespace fs = std::filesystem;

// What the threads of one tree sink share with the sink.
struct TreeSinkShared {
  TreeSinkShared(uint64_t index_len, uint64_t pending_limit) : assembly(index_len, pending_limit) {}

  // The write queue, held_count, the HeldMap and the TreeHash, kept the way the file
  // sink keeps them so that its hash threads hash a tree's runs unchanged. `stop` tells
  // the writer that nobody will ask for the final hash. The part file, basis, copies
  // and jobs stay unused.
  FileSinkShared core;
  // Index buffer and ranges, layout slot and pending writes.
  TreeAssembly assembly;
  fs::path part_path;
  fs::path index_path;
  uint64_t size = 0;
  // Set by a drop that removes the part folder: the writer throws away what is still
  // queued instead of writing it into a folder that is going away.
  std::atomic<bool> discard{false};
};

namespace {

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Payload bytes for the read-backs of the sink's threads: index bytes from the index
// buffer, file bytes through the caller's own cache.
Status tree_read_back(const TreeSinkShared& s, OpenFileCache& cache, uint64_t offset, std::span<uint8_t> out) {
  const uint64_t index_len = s.assembly.index_len();
  if (offset < index_len) {
    const auto k = static_cast<size_t>(std::min<uint64_t>(out.size(), index_len - offset));
    s.assembly.read_index(offset, out.first(k));
    out = out.subspan(k);
    offset += k;
    if (out.empty()) return {};
  }
  // A reference of its own, not the layout lock: the tree never changes once laid
  // out, and the writer need not wait behind a 4 MiB read.
  const std::shared_ptr<const PackedTree> tree = s.assembly.layout();
  if (!tree) return Error::os(EIO, "tree index not ready");
  return packed_read_at(*tree, cache, out, offset);
}

TreeHashReader read_back_reader(const TreeSinkShared& s, OpenFileCache& cache) {
  return [&s, &cache](uint64_t offset, std::span<uint8_t> out) { return tree_read_back(s, cache, offset, out); };
}

// Hashes what an earlier attempt left on disk, range by range: whole chunks only, and
// the last partial one where a range ends the payload.
Status hash_kept_ranges(TreeSinkShared& s, const std::vector<ByteRange>& kept) {
  OpenFileCache cache;
  const TreeHashReader reader = read_back_reader(s, cache);
  std::vector<uint8_t> buffer;
  buffer.reserve(COPY_STEP_BYTES);
  for (const auto& [start, end] : kept) {
    const uint64_t lo = (start + kBlake3ChunkLen - 1) / kBlake3ChunkLen * kBlake3ChunkLen;
    const uint64_t hi = end == s.size ? end : end / kBlake3ChunkLen * kBlake3ChunkLen;
    if (lo >= hi) continue;
    TreeHashSpans spans(lo, hi, s.size);
    for (TreeHashSpan span; spans.next(span);) {
      TL_ASSIGN(const ChainingValue cv, treehash_read_back(reader, span.offset, span.length, buffer));
      std::lock_guard lock(s.core.tree_mu);
      treehash_merge(s.core.tree, span.offset, cv, span.length);
    }
  }
  return {};
}

void tree_hash_thread(const std::shared_ptr<TreeSinkShared>& shared, const std::vector<ByteRange>& kept,
                      Receiver<WriteItem> hash_rx, Sender<WriteBuffer> free_tx) {
  if (Status done = hash_kept_ranges(*shared, kept); !done.ok()) {
    shared->core.queue->set_error("hash failed: " + done.error().text());
    return;
  }
  file_hash_thread(std::shared_ptr<FileSinkShared>(shared, &shared->core), std::move(hash_rx), std::move(free_tx));
}

// Hands every run to packed_write_at, counting bytes as held once they reach the part
// folder (file data that waits for the index counts when it is replayed); at the end
// waits for the hash threads and, when verifying, sends the payload hash.
void tree_write_thread(const std::shared_ptr<TreeSinkShared>& shared, WriterEnds ends) {
  TreeSinkShared& s = *shared;
  FileSinkShared& c = s.core;
  OpenFileCache cache;
  const PackedLanded landed = [&c](uint64_t offset, uint64_t length) {
    // Counted before it enters the map, so held_bytes may run a moment ahead.
    c.held_count.fetch_add(length, std::memory_order_relaxed);
    c.held_map.insert(offset, offset + length);
  };
  bool failed = false;
  for (;;) {
    std::optional<WriteItem> item = ends.queue_rx.recv();
    if (!item || item->end) break;
    const bool discard = s.discard.load(std::memory_order_acquire);
    if (!discard) {
      Status w = packed_write_at(item->buffer, item->offset, s.assembly, s.part_path, s.index_path, cache, landed);
      if (!w.ok()) {
        c.queue->set_error("write failed at packed byte " + std::to_string(item->offset) + ": " + w.error().text());
        failed = true;
        break;
      }
    }
    if (ends.hash_tx && !discard) {
      (void)ends.hash_tx->send(std::move(*item));
    } else {
      item->buffer.clear();
      (void)ends.free_tx.send(std::move(item->buffer));
    }
  }
  cache.close();
  ends.hash_tx.reset();
  (void)ends.hash_threads.join_each();
  if (failed || !ends.hash_result_tx) return;

  if (std::optional<std::string> stored = c.queue->error_text()) {
    (void)ends.hash_result_tx->send(Error::msg(std::move(*stored)));
    return;
  }
  if (c.stop.load(std::memory_order_acquire)) return;
  const uint64_t n = c.held_map.prefix();
  TreeHash tree;
  {
    // Every hash thread has been joined: this thread owns the tree now.
    std::lock_guard lock(c.tree_mu);
    tree = std::move(c.tree);
  }
  OpenFileCache read_cache;
  std::vector<uint8_t> buffer;
  buffer.reserve(COPY_STEP_BYTES);
  // Only the contiguous prefix is hashed, so an incomplete payload never yields the
  // sender's hash.
  Result<Blake3Hash> root = treehash_root(tree, n, read_back_reader(s, read_cache), buffer);
  if (root.ok()) {
    (void)ends.hash_result_tx->send(hex_encode(*root));
  } else {
    (void)ends.hash_result_tx->send(std::move(root).error());
  }
}

Result<std::optional<std::string>> tree_finish_thread(const std::shared_ptr<TreeSinkShared>& shared,
                                                      std::optional<Thread<void>> writer,
                                                      std::optional<Receiver<Result<std::string>>> hash_rx,
                                                      UniqueFd part_dir, bool verify, bool fsync) {
  if (writer) (void)writer->join();
  const WriteQueue& queue = *shared->core.queue;
  if (std::optional<std::string> stored = queue.error_text()) return queue.failure(*stored);
  if (fsync) {
    if (const std::shared_ptr<const PackedTree> tree = shared->assembly.layout()) {
      TL_TRY(tree_sync(*tree, std::move(part_dir)));
    }
  }
  // The tree sink never reads its payload back here: without a hash channel there is
  // nothing to check against.
  if (!verify || !hash_rx) return std::optional<std::string>();
  std::optional<Result<std::string>> got = hash_rx->recv();
  if (!got) return Error::msg("hash channel closed");
  if (!got->ok()) return std::move(*got).error();
  return std::optional<std::string>(std::move(*got).value());
}

struct TakenOver {
  std::vector<ByteRange> ranges;
  std::shared_ptr<const PackedTree> tree;
};

// What an earlier attempt left, when all of it can be trusted for this offer.
std::optional<TakenOver> take_over(const fs::path& part, const fs::path& resume_path, const fs::path& index_path,
                                   uint64_t size, uint64_t index_len, std::optional<int64_t> mtime) {
  const Result<std::string> text = part_side_file_open(resume_path);
  if (!text.ok()) return std::nullopt;
  Result<TreeResume> record = tree_resume_parse(*text);
  if (!record.ok()) return std::nullopt;
  if (record->v != 1 || record->size != size || record->index_len != index_len) return std::nullopt;
  if (!record->mtime || !mtime || *record->mtime != *mtime) return std::nullopt;
  if (!ranges_fit(record->ranges, size)) return std::nullopt;
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const Result<std::string> index = part_side_file_open(index_path);
  if (!index.ok() || index->size() != index_len) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(index->data());
  Result<PackedTree> tree = PackedTree::open(std::span<const uint8_t>(bytes, index->size()), part);
  if (!tree.ok() || tree->payload_size() != size) return std::nullopt;
  // The record says which bytes were written, not that they are still there.
  if (!tree_files_match(*tree, record->ranges, index_len)) return std::nullopt;
  return TakenOver{std::move(record->ranges), std::make_shared<const PackedTree>(std::move(tree).value())};
}

}  // namespace

void json_fields(json::Fields& f, TreeResume& r) {
  f.name("TreeResume");
  f.required("v", r.v);
  f.required("size", r.size);
  f.optional("mtime", r.mtime);
  f.required("index_len", r.index_len);
  f.required("ranges", r.ranges);
}

Result<TreeResume> tree_resume_parse(std::string_view text) {
  TreeResume record;
  TL_TRY(json::read(text, record));
  return record;
}

std::string tree_resume_encode(const TreeResume& record) { return json::to_text(record); }

Status tree_index_len_check(uint64_t size, uint64_t index_len) {
  if (index_len == 0 || index_len > size || index_len > TREE_INDEX_MAX_BYTES) {
    return Error::msg(std::string(kBadTreeIndexLength) + std::to_string(index_len));
  }
  return {};
}

bool tree_files_match(const PackedTree& tree, std::span<const ByteRange> ranges, uint64_t index_len) {
  if (tree.roots.empty()) return tree.files.empty();
  const int dir = tree.roots[0].handle.get();
  size_t r = 0;
  for (const PackedFile& f : tree.files) {
    if (f.size == 0) continue;
    const uint64_t start = index_len + f.offset;
    const uint64_t end = start + f.size;
    while (r < ranges.size() && ranges[r].second <= start) ++r;
    const bool claimed = r < ranges.size() && ranges[r].first < end;
    const int root = f.root < tree.roots.size() ? tree.roots[f.root].handle.get() : dir;
    struct stat st {};
    if (::fstatat(root, f.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (claimed || errno != ENOENT) return false;
      continue;
    }
    // Every file that was opened for writing was preallocated to its listed size.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) return false;
  }
  return true;
}

Result<std::unique_ptr<TreeSink>> TreeSink::open(const fs::path& target, const fs::path& part, uint64_t size,
                                                 uint64_t index_len, bool verify, std::optional<int64_t> mtime,
                                                 bool resume, TreeSinkOptions options) {
  // The index buffer is allocated at once: an offer must not choose its size freely.
  TL_TRY(tree_index_len_check(size, index_len));
  fs::path resume_path = resume_path_for(part);
  fs::path index_path = part / std::string(TREE_INDEX_FILE);

  std::optional<TakenOver> kept;
  if (resume) {
    kept = take_over(part, resume_path, index_path, size, index_len, mtime);
  } else {
    remove_tree(part);
  }
  // From here until the first save a crash leaves no record, so none can outlive what
  // it described.
  (void)::unlink(resume_path.c_str());
  if (kept && kept->ranges.empty()) kept.reset();
  if (!kept) remove_tree(part);

  if (Status made = make_private_folder(part); !made.ok()) {
    return std::move(made).error().context("cannot create " + tarlume::path_text(part));
  }
  UniqueFd part_dir;
  if (kernel_release()) part_dir.reset(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

  auto shared = std::make_shared<TreeSinkShared>(index_len, options.pending_limit);
  shared->part_path = part;
  shared->index_path = index_path;
  shared->size = size;
  FileSinkShared& core = shared->core;
  core.part_path = part;
  core.size = size;
  core.verify = verify;
  WriteQueueEnds ends = write_queue_new(part, {.buffer_wait = options.buffer_wait});
  core.queue = ends.queue;
  std::vector<ByteRange> held;
  if (kept) {
    for (const auto& [start, end] : kept->ranges) core.held_map.insert(start, end);
    shared->assembly.adopt(std::move(kept->tree));
    held = std::move(kept->ranges);
  }
  core.held_count.store(core.held_map.total(), std::memory_order_relaxed);

  WriterEnds writer_ends{.rehash_threads = {},
                         .hash_threads = {},
                         .queue_rx = std::move(ends.queue_rx),
                         .hash_tx = std::nullopt,
                         .free_tx = std::move(ends.free_tx),
                         .hash_result_tx = std::nullopt};
  std::optional<Receiver<Result<std::string>>> hash_rx;
  if (verify) {
    core.tree = treehash_new(size);
    auto [hash_tx, hash_queue_rx] = unbounded_channel<WriteItem>();
    for (uint32_t i = 0; i < TREE_HASH_THREADS; ++i) {
      // Only the first thread reads back what was kept; the others hash new runs from
      // the start.
      std::vector<ByteRange> to_rehash = i == 0 ? held : std::vector<ByteRange>();
      TL_TRY(writer_ends.hash_threads.spawn(
          "tarlume-thash", [shared, k = std::move(to_rehash), rx = hash_queue_rx, tx = writer_ends.free_tx] {
            tree_hash_thread(shared, k, rx, tx);
          }));
    }
    auto [result_tx, result_rx] = bounded_channel<Result<std::string>>(1);
    writer_ends.hash_tx = std::move(hash_tx);
    writer_ends.hash_result_tx = std::move(result_tx);
    hash_rx = std::move(result_rx);
  }
  TL_ASSIGN(Thread<void> writer, spawn_thread("tarlume-twrite", [shared, e = std::move(writer_ends)]() mutable {
              tree_write_thread(shared, std::move(e));
            }));

  auto sink = std::make_unique<TreeSink>(OpenKey{});
  sink->offered_mtime_ = mtime;
  sink->offered_size_ = size;
  sink->index_len_ = index_len;
  sink->save_interval_ns_ = options.resume_save_interval_ns;
  sink->target_path_ = target;
  sink->part_path_ = part;
  sink->resume_path_ = std::move(resume_path);
  sink->index_path_ = std::move(index_path);
  sink->held_at_open_ = std::move(held);
  sink->own_writer_ = std::make_unique<SinkWriter>(shared->core.queue);
  sink->shared_ = std::move(shared);
  sink->hash_rx_ = std::move(hash_rx);
  sink->writer_thread_ = std::move(writer);
  sink->part_dir_ = std::move(part_dir);
  sink->saving_ = mtime.has_value();
  return sink;
}

TreeSink::~TreeSink() {
  FileSinkShared& core = shared_->core;
  // Whatever happens below, the writer must hear the end: it holds the queue itself, so
  // the channel would never close on its own.
  const auto end_writer = [&core] { (void)core.queue->queue_tx.send(WriteItem{{}, 0, true}); };
  // Nobody will ask for the hash any more.
  core.stop.store(true, std::memory_order_release);
  own_writer_.reset();
  if (committed_) {
    // The tree is in place: nothing at the part path is ours any more.
    if (writer_thread_) {
      end_writer();
      release_thread(std::move(*writer_thread_));
    }
    if (finish_thread_) release_thread(std::move(*finish_thread_));
    return;
  }
  if (writer_thread_) {
    // Writes everything queued, so the record below covers it.
    end_writer();
    (void)writer_thread_->join();
    writer_thread_.reset();
  }
  const bool keep = saving_ && save_resume().ok() && core.held_count.load(std::memory_order_relaxed) != 0;
  if (!keep) {
    // A writer still running for the finish thread must not fill the folder again.
    shared_->discard.store(true, std::memory_order_release);
    remove_tree(part_path_);
    (void)::unlink(resume_path_.c_str());
  }
  if (finish_thread_) release_thread(std::move(*finish_thread_));
}

Status TreeSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (!own_writer_) return Error::msg("tree written after the finish began");
  return own_writer_->sink_queue_write(offset, bytes);
}

std::unique_ptr<SinkWriter> TreeSink::writer() { return std::make_unique<SinkWriter>(shared_->core.queue); }

uint64_t TreeSink::held_bytes() const { return shared_->core.held_count.load(std::memory_order_relaxed); }

std::shared_ptr<const std::atomic<uint64_t>> TreeSink::held_counter() const {
  return std::shared_ptr<const std::atomic<uint64_t>>(shared_, &shared_->core.held_count);
}

uint64_t TreeSink::pending_bytes() const { return shared_->assembly.queued_bytes(); }

std::vector<ByteRange> TreeSink::have_ranges() const { return held_at_open_; }

void TreeSink::mark_held(uint64_t, uint64_t) {}

uint64_t TreeSink::held_total() const { return held_bytes(); }

uint64_t TreeSink::held_prefix() const { return 0; }

void TreeSink::maybe_save_resume(uint64_t now_ns) {
  // After the commit the part folder is gone: a record would describe nothing.
  if (!saving_ || committed_) return;
  const uint64_t elapsed = now_ns > last_save_ns_ ? now_ns - last_save_ns_ : 0;
  if (elapsed < save_interval_ns_) return;
  last_save_ns_ = now_ns;
  (void)save_resume();
}

void TreeSink::stop_saving() { saving_ = false; }

std::optional<uint64_t> TreeSink::check_progress() const { return std::nullopt; }

Status TreeSink::save_resume() {
  std::vector<ByteRange> list = shared_->core.held_map.list();
  if (list.empty()) {
    (void)::unlink(resume_path_.c_str());
    return {};
  }
  const TreeResume record{1, offered_size_, offered_mtime_, index_len_, std::move(list)};
  return write_file_atomic(resume_path_, tree_resume_encode(record));
}

Status TreeSink::finish(bool verify, bool fsync) {
  if (std::unique_ptr<SinkWriter> own = std::move(own_writer_)) TL_TRY(own->flush());
  (void)shared_->core.queue->queue_tx.send(WriteItem{{}, 0, true});
  std::optional<Thread<void>> writer = std::move(writer_thread_);
  writer_thread_.reset();
  std::optional<Receiver<Result<std::string>>> hash_rx = std::move(hash_rx_);
  hash_rx_.reset();
  TL_ASSIGN(Thread<std::optional<std::string>> thread,
            spawn_thread("tarlume-tfinish", [shared = shared_, w = std::move(writer), rx = std::move(hash_rx),
                                             dir = std::move(part_dir_), verify, fsync]() mutable {
              return tree_finish_thread(shared, std::move(w), std::move(rx), std::move(dir), verify, fsync);
            }));
  // An earlier finish thread is let go, not waited for.
  if (finish_thread_) release_thread(std::move(*finish_thread_));
  finish_thread_ = std::move(thread);
  return {};
}

std::optional<FinishResult> TreeSink::poll_finish() {
  if (!finish_thread_ || !finish_thread_->finished()) return std::nullopt;
  FinishResult result = finish_thread_->join();
  finish_thread_.reset();
  if (!result.ok() && result.error().holds<ThreadPanic>()) return FinishResult(Error::msg("finish thread failed"));
  return result;
}

Status TreeSink::commit(std::optional<uint32_t>) {
  if (committed_) return {};
  (void)::unlink(index_path_.c_str());
  (void)::unlink(resume_path_.c_str());
  const std::shared_ptr<const PackedTree> tree = shared_->assembly.layout();
  TL_TRY(tree_place(tree.get(), part_path_, target_path_, hold_folder_));
  committed_ = true;
  return {};
}

std::string TreeSink::path_text() const { return tarlume::path_text(target_path_); }

}  // namespace tarlume
