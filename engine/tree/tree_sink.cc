#include "engine/tree/tree_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/json_fields.h"
#include "base/path_text.h"
#include "base/private_folder.h"
#include "engine/disk/part_file.h"
#include "engine/disk/resume_state.h"
#include "engine/sys/osutil.h"
#include "engine/tree/tree_commit.h"
#include "engine/treehash/treehash.h"

namespace tarlume {

namespace fs = std::filesystem;

// What the threads of one tree sink share with the sink. Runs go through the packed
// layout into the files of the part folder (index bytes into the index buffer first),
// and are read back from there.
struct TreeSinkShared final : SinkShared {
  TreeSinkShared(fs::path part, fs::path index, uint64_t payload_size, uint64_t index_len, uint64_t pending_limit,
                 bool verify_runs, UniqueFd dir)
      : SinkShared(payload_size, verify_runs),
        assembly(index_len, pending_limit, payload_size),
        part_path(std::move(part)),
        index_path(std::move(index)),
        part_dir(std::move(dir)) {}

  // Fails with "write failed at packed byte <offset>: <cause>".
  Status write_run(std::span<const uint8_t> bytes, uint64_t offset) override;
  void writes_ended() override { write_cache.close(); }
  TreeHashReader disk_reader() override;
  Status hash_held() override;
  // tree_sync's failures; nothing before the layout.
  Status sync() override;
  // The tree sink never reads its payload back here: without a hash channel there is
  // nothing to check against.
  Result<std::optional<std::string>> unverified_hash() override { return std::optional<std::string>(); }

  // Index buffer and ranges, layout slot and pending writes.
  TreeAssembly assembly;
  const fs::path part_path;
  const fs::path index_path;
  // What the part held at open, hashed back by the first hash thread; set before the
  // threads start.
  std::vector<ByteRange> kept;
  // The writer thread's own.
  OpenFileCache write_cache;
  const PackedLanded landed = [this](uint64_t offset, uint64_t length) { land(offset, length); };
  // Open on kernels from 5.8 on, for one syncfs at the finish; taken by the first sync.
  std::mutex part_dir_mu;
  UniqueFd part_dir;
};

namespace {

// Names of the tree sink's threads.
constexpr SinkCoreOptions kTreeSinkThreads{.write_thread = "tarlume-twrite",
                                           .hash_thread = "tarlume-thash",
                                           .finish_thread = "tarlume-tfinish",
                                           .hash_threads = TREE_HASH_THREADS};

// The part folder just made, opened for the commit: a folder of ours, so that one
// swapped in between its making and this open is refused.
Result<TreeRoot> open_own_folder(const fs::path& part) {
  TL_ASSIGN(TreeRoot root, open_dir_handle(part));
  struct stat st {};
  if (::fstat(root.handle.get(), &st) != 0) return Error::last_os();
  if (st.st_uid != ::geteuid()) return Error::os(EACCES, "folder owned by someone else");
  return root;
}

// Whether both descriptors are open on one file; false when either is not open.
bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The part folder's lock: PartInUse names the target, as the user knows it.
Status lock_part_folder(int dir, const fs::path& target, const fs::path& part) {
  Status locked = part_lock(dir, tarlume::path_text(target));
  if (locked.ok() || locked.error().holds<PartInUse>()) return locked;
  return std::move(locked).error().context("cannot create " + tarlume::path_text(part));
}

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

}  // namespace

Status TreeSinkShared::write_run(std::span<const uint8_t> bytes, uint64_t offset) {
  return packed_write_at(bytes, offset, assembly, part_path, index_path, write_cache, landed)
      .context("write failed at packed byte " + std::to_string(offset));
}

// With a file cache of its own, closed with the reader.
TreeHashReader TreeSinkShared::disk_reader() {
  return [this, cache = std::make_shared<OpenFileCache>()](uint64_t offset, std::span<uint8_t> out) {
    return tree_read_back(*this, *cache, offset, out);
  };
}

// Whole chunks only, and the last partial one where a range ends the payload.
Status TreeSinkShared::hash_held() {
  const TreeHashReader reader = disk_reader();
  std::vector<uint8_t> buffer;
  buffer.reserve(READ_BACK_STEP_BYTES);
  for (const auto& [start, end] : kept) {
    bool stopped = false;
    TL_TRY(sink_hash_back(*this, reader, start, end, buffer, stopped));
    if (stopped) break;
  }
  return {};
}

Status TreeSinkShared::sync() {
  const std::shared_ptr<const PackedTree> laid_out = assembly.layout();
  if (!laid_out) return {};
  UniqueFd dir;
  {
    std::lock_guard lock(part_dir_mu);
    dir = std::move(part_dir);
  }
  return tree_sync(*laid_out, std::move(dir));
}

namespace {

struct TakenOver {
  std::vector<ByteRange> ranges;
  std::shared_ptr<const PackedTree> tree;
};

// What an earlier attempt left, when all of it can be trusted for this offer.
std::optional<TakenOver> take_over(const fs::path& part, const fs::path& resume_path, const fs::path& index_path,
                                   uint64_t size, uint64_t index_len, std::optional<int64_t> mtime) {
  const Result<std::string> text = part_side_file_open(resume_path, resume_record_max_bytes(size));
  if (!text.ok()) return std::nullopt;
  Result<TreeResume> record = tree_resume_parse(*text);
  if (!record.ok()) return std::nullopt;
  if (record->v != 1 || record->size != size || record->index_len != index_len) return std::nullopt;
  if (!record->mtime || !mtime || *record->mtime != *mtime) return std::nullopt;
  if (!ranges_fit(record->ranges, size)) return std::nullopt;
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Read into the buffer the tree keeps: an index is held once.
  Result<std::vector<uint8_t>> index = part_side_file_bytes(index_path, index_len);
  if (!index.ok() || index->size() != index_len) return std::nullopt;
  Result<PackedTree> tree = PackedTree::from_index(*index, {.file_bytes = size - index_len});
  if (!tree.ok()) return std::nullopt;
  tree->index = std::move(index).value();
  if (!tree->lay_out(part).ok()) return std::nullopt;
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
    if (!S_ISREG(st.st_mode)) return false;
    // Every file that was written to was preallocated to its listed size first. One
    // that holds no claimed byte may have been cut short by a kill between its creation
    // and the preallocation, which the next open repeats; but a longer one would keep a
    // tail that no write replaces.
    const auto on_disk = static_cast<uint64_t>(st.st_size);
    if (claimed ? on_disk != f.size : on_disk > f.size) return false;
  }
  return true;
}

Result<std::unique_ptr<TreeSink>> TreeSink::open(const fs::path& target, const fs::path& part, uint64_t size,
                                                 uint64_t index_len, bool verify, std::optional<int64_t> mtime,
                                                 bool resume, TreeSinkOptions options) {
  // The index buffer is allocated at once: an offer must not choose its size freely.
  TL_TRY(tree_index_len_check(size, index_len));
  // A NUL would cut every path at the system call: "config\0x" would clear ".config".
  for (const fs::path* p : {&target, &part}) {
    if (has_nul(p->native())) return Error::msg("bad file name " + tarlume::path_text(*p));
  }
  fs::path resume_path = resume_path_for(part);
  fs::path index_path = part / std::string(TREE_INDEX_FILE);

  // Locked before anything in it changes: a second transfer on this target fails here
  // and leaves the first one's part folder and record as they are.
  UniqueFd earlier_lock;
  if (Result<TreeRoot> earlier = open_dir_handle(part); earlier.ok()) {
    TL_TRY(lock_part_folder(earlier->handle.get(), target, part));
    earlier_lock = std::move(earlier->handle);
  }

  std::optional<TakenOver> kept;
  if (resume) {
    kept = take_over(part, resume_path, index_path, size, index_len, mtime);
  } else {
    remove_tree(part);
  }
  if (kept && kept->ranges.empty()) kept.reset();
  // A part folder taken over still holds every byte its record claims, so the record
  // stays until the first save replaces it: a crash before then keeps the earlier
  // progress. Any other record describes a tree that is gone.
  if (!kept) {
    (void)::unlink(resume_path.c_str());
    remove_tree(part);
  }

  if (Status made = make_private_folder(part); !made.ok()) {
    return std::move(made).error().context("cannot create " + tarlume::path_text(part));
  }
  UniqueFd part_dir;
  if (kernel_release()) part_dir.reset(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Result<TreeRoot> part_root = open_own_folder(part);
  if (!part_root.ok()) return std::move(part_root).error().context("cannot create " + tarlume::path_text(part));
  // A folder taken over keeps the lock it has; two open files of one folder would
  // refuse each other's. A new one is locked now: another transfer may have found it
  // first.
  if (!same_file(earlier_lock.get(), part_root->handle.get())) {
    earlier_lock.reset();
    TL_TRY(lock_part_folder(part_root->handle.get(), target, part));
  }

  auto shared = std::make_shared<TreeSinkShared>(part, index_path, size, index_len, options.pending_limit, verify,
                                                 std::move(part_dir));
  WriteQueueEnds ends = write_queue_new(part, {.buffer_wait = options.buffer_wait});
  shared->queue = ends.queue;
  std::vector<ByteRange> held;
  if (kept) {
    for (const auto& [start, end] : kept->ranges) shared->held_map.insert(start, end);
    shared->assembly.adopt(std::move(kept->tree));
    held = std::move(kept->ranges);
  }
  shared->held_count.store(shared->held_map.total(), std::memory_order_relaxed);
  if (verify) {
    shared->tree = treehash_new(size);
    shared->kept = held;
  }
  SinkCoreOptions threads = kTreeSinkThreads;
  threads.saving = mtime.has_value();
  threads.save_interval_ns = options.resume_save_interval_ns;
  TL_ASSIGN(SinkCore core, SinkCore::start(std::move(shared), std::move(ends), threads));
  auto sink =
      std::make_unique<TreeSink>(OpenKey{}, std::move(core), target, std::move(resume_path), std::move(held), mtime);
  sink->part_root_ = std::move(part_root).value();
  sink->part_lock_ = std::move(earlier_lock);
  sink->made_here_ = !kept;
  return sink;
}

TreeSink::~TreeSink() {
  // The tree is in place: nothing at the part path is ours any more. The core lets its
  // threads go.
  if (committed_) return;
  // The record of a kept part covers everything that was queued.
  if (drain_and_save()) return;
  // The drain has joined the writer: nothing fills the folder again.
  remove_tree(part_path());
  (void)::unlink(resume_path().c_str());
}

const fs::path& TreeSink::part_path() const { return shared().part_path; }

const fs::path& TreeSink::index_path() const { return shared().index_path; }

TreeSinkShared& TreeSink::shared() const { return static_cast<TreeSinkShared&>(core_.shared()); }

Status TreeSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (core_.finishing()) return Error::msg("tree written after the finish began");
  return core_.write(offset, bytes);
}

uint64_t TreeSink::pending_bytes() const { return shared().assembly.queued_bytes(); }

void TreeSink::maybe_save_resume(uint64_t now_ns) {
  // After the commit the part folder is gone: a record would describe nothing.
  if (!committed_ && core_.save_due(now_ns)) (void)save_resume();
}

Status TreeSink::save_resume() {
  std::vector<ByteRange> list = shared().held_map.list();
  if (list.empty()) {
    (void)::unlink(resume_path().c_str());
    return {};
  }
  const TreeResume record{1, *shared().size, offered_stamp_, shared().assembly.index_len(), std::move(list)};
  // Rewritten at every step without the folder flush: an older record after a power
  // loss only costs bytes sent again.
  return save_file(resume_path(), tree_resume_encode(record), {.flush_folder = false});
}

Status TreeSink::commit(std::optional<uint32_t>) {
  if (committed_) return {};
  const std::shared_ptr<const PackedTree> tree = shared().assembly.layout();
  TL_TRY(tree_place(tree.get(), part_root_, target_path_, hold_folder_, made_here_));
  (void)::unlink(resume_path().c_str());
  committed_ = true;
  return {};
}

}  // namespace tarlume
