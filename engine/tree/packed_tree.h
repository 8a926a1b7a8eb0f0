// Maps the packed payload of a folder (index bytes, then every regular file's bytes
// back to back in index order) onto the files: reads it on the sending side, writes it
// on the receiving side, and lays a received index out as folders and files.
//
// Both ends see one flat range of bytes: [0, index_len) is the index, a file with
// packed offset o and size s fills [index_len + o, index_len + o + s). Folders and
// empty files take no bytes. A PackedTree is built once and then shared read-only;
// every thread that moves payload bytes keeps its own OpenFileCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/dir_handle.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/data/data_sink.h"
#include "engine/disk/held_ranges.h"
#include "engine/tree/tree_index.h"

namespace tarlume {

// File bytes a receiver keeps in memory while the index is still incomplete. Beyond
// this, packed_write_at refuses further file data rather than let a peer that holds
// the index back fill the memory.
inline constexpr uint64_t PENDING_WRITES_MAX_BYTES = 268'435'456;

// What a received index may ask for, beyond being well formed.
struct TreeIndexLimits {
  // The bytes of files the offer carries (payload size minus index length), when known.
  std::optional<uint64_t> file_bytes;
  // The most tree_index_cost may come to.
  uint64_t memory_max = TREE_INDEX_MEMORY_MAX;
};

struct PackedFile {
  TreePath path;  // below its root, the parts of the entry's "p"
  uint32_t root = 0;           // index into PackedTree::roots
  uint64_t size = 0;
  int64_t mtime = 0;           // whole seconds since the Unix epoch
  uint64_t offset = 0;         // packed offset, counted from the end of the index
  uint32_t mode = 0;           // permission bits
};

struct PackedFolder {
  TreePath path;
  uint32_t root = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;
};

// Invariants: the first file's offset is 0 and each next one is the previous offset
// plus the previous size; total is the sum of the sizes. Dropping it closes every
// root handle.
struct PackedTree {
  std::string name;            // root name, the index's "name"
  std::vector<uint8_t> index;  // the index bytes exactly as sent or received
  std::vector<PackedFile> files;
  std::vector<PackedFolder> folders;
  std::vector<TreeRoot> roots;
  uint64_t total = 0;

  uint64_t index_len() const { return index.size(); }
  uint64_t payload_size() const { return index.size() + total; }

  // The tree a received index describes, checked but not laid out: no roots yet, and
  // `index` left empty for the caller to move the bytes in, so that an index is kept
  // once. The text is read twice, first only to check and count it, so that the lists
  // are allocated once at their final size and nothing is allocated for an index that
  // is refused. Modes are kept masked with 0777. Refused, before anything is made:
  // TreeIndex::read's errors, "bad path in tree index: <p>", "bad size in tree index:
  // <p>" (sizes adding up past 64 bits), "tree index lists <p> twice", "tree index
  // lists <q> inside the file <p>", "tree index too large: <n> entries in <len> bytes"
  // (once tree_index_cost passes limits.memory_max), and, with limits.file_bytes,
  // "tree index lists <total> bytes of files but the offer has <file_bytes>". Any
  // thread.
  static Result<PackedTree> from_index(std::span<const uint8_t> index_bytes, const TreeIndexLimits& limits = {});

  // Lays the tree out under `root`: creates `root` and its missing parents, opens it as
  // the only root (replacing any root before), creates every folder entry (with
  // missing parents), the parent of every file entry, and every empty file entry empty
  // (failure ignored). Files with bytes are created on their first write; neither modes
  // nor times are applied here. Fails with the operating system's error of a creation
  // or of the root's open. Any thread, before the tree is shared.
  Status lay_out(const std::filesystem::path& root);

  // from_index, a copy of the bytes as `index`, and lay_out. Fails as those do. Any
  // thread.
  static Result<PackedTree> open(std::span<const uint8_t> index_bytes, const std::filesystem::path& root);
};

// The index into tree.files of the file holding file-region offset f (payload offset
// minus index_len): the first file whose end lies above f, so empty files are passed
// over. None when f lies at or past the end of the file region. A binary search;
// cannot fail; any thread.
std::optional<std::size_t> packed_file_at(const PackedTree& tree, uint64_t f);

// The one file a thread keeps open between calls, for one tree. Empty at first;
// dropping it closes the descriptor. One thread.
struct OpenFileCache {
  bool holding = false;
  std::size_t file = 0;  // index into the tree's files, while holding
  UniqueFd descriptor;

  void close() {
    holding = false;
    descriptor.reset();
  }
};

// Fills `out` with payload bytes [offset, offset + out.size()): index bytes from
// memory, file bytes from the files, each opened (read-only, no final link followed,
// sequential read-ahead advised) once into the cache. A read of 0 bytes always
// succeeds. Fails with the I/O error "past packed end" (EIO) for bytes beyond the
// payload, with "failed to fill whole buffer" for a file shorter than listed, or with
// the open's or read's system error (a file replaced by a link: ELOOP); bytes copied
// before stay in `out`. Any thread, each with its own cache.
Status packed_read_at(const PackedTree& tree, OpenFileCache& cache, std::span<uint8_t> out, uint64_t offset);

// Writes `bytes` whose first byte belongs at file-region offset `f`. A file is opened
// when the cache switches to it: read-write, created when missing with its parent
// folders and its listed mode & 0777 plus owner read and write (before the umask;
// commit applies the listed mode), never truncated, never through a final link, and
// preallocated to its listed size unless the write that opens it fills it whole. A
// write of 0 bytes always succeeds. Fails with the invalid-input error "write past packed end" (EINVAL) for
// bytes beyond the file region (bytes before stay written), or the system error of a
// folder's creation, the open or the write. One thread per cache.
Status packed_write_files(const PackedTree& tree, OpenFileCache& cache, std::span<const uint8_t> bytes, uint64_t f);

// A file-region write that came while the index was incomplete.
struct PendingWrite {
  uint64_t offset = 0;  // payload offset
  std::vector<uint8_t> bytes;
};

// Called with (payload offset, length) for each range that has reached the part
// folder: a direct file write, the whole index once it is saved, each replayed
// pending write, and index bytes that come again after the layout. Bytes held in
// memory for later are not reported until they are replayed.
using PackedLanded = std::function<void(uint64_t offset, uint64_t length)>;

// The receiving side's state of one tree between its first byte and its layout, each
// part behind its own lock, never two at once:
// - index buffer: index_len bytes, filled as index bytes arrive;
// - index ranges: which index bytes have arrived;
// - layout slot: empty until every index byte is in, then the laid-out tree;
// - pending writes: file bytes that came before the layout, in arrival order.
// Only packed_write_at changes it (one thread at a time); the other accessors may be
// called from any thread.
class TreeAssembly {
 public:
  // index_len: at least 1. pending_limit: file bytes it may hold before the layout.
  // payload_size: when given, an index whose files do not fill the rest of it is
  // refused at the layout.
  explicit TreeAssembly(uint64_t index_len, uint64_t pending_limit = PENDING_WRITES_MAX_BYTES,
                        std::optional<uint64_t> payload_size = std::nullopt);
  TreeAssembly(const TreeAssembly&) = delete;
  TreeAssembly& operator=(const TreeAssembly&) = delete;

  uint64_t index_len() const { return index_len_; }

  // Copies index bytes [offset, offset + out.size()) as received so far (zeros where
  // none came yet), or as laid out; the range must lie within the index. Cannot fail;
  // any thread.
  void read_index(uint64_t offset, std::span<uint8_t> out) const;
  // Index bytes held from 0 without a gap, 0..index_len. Cannot fail; any thread.
  uint64_t index_prefix() const;

  // The laid-out tree, or null while the index is incomplete. Cannot fail; any thread.
  std::shared_ptr<const PackedTree> layout() const;
  // Runs fn(const PackedTree* or null) with the layout slot locked, for work that must
  // not see the layout change under it (read-backs, permission changes). fn must not
  // call back into this state. Any thread.
  template <class F>
  decltype(auto) with_layout(F&& fn) const {
    std::lock_guard lock(layout_mu_);
    return std::forward<F>(fn)(static_cast<const PackedTree*>(layout_.get()));
  }
  // Installs a tree laid out before (a resumed attempt): its index stands for the index
  // buffer, which is let go, and counts as complete. Cannot fail; before any
  // packed_write_at and before other threads use the state.
  void adopt(std::shared_ptr<const PackedTree> tree);

  // File bytes waiting for the layout, 0..pending_limit. Cannot fail; any thread.
  uint64_t queued_bytes() const;

 private:
  friend Status packed_write_at(std::span<const uint8_t>, uint64_t, TreeAssembly&, const std::filesystem::path&,
                                const std::filesystem::path&, OpenFileCache&, const PackedLanded&);

  // The step after the last index byte: layout, index file, slot, replay.
  Status lay_out(const std::filesystem::path& root, const std::filesystem::path& index_file, OpenFileCache& cache,
                 const PackedLanded& landed);

  const uint64_t index_len_;
  const uint64_t pending_limit_;
  const std::optional<uint64_t> payload_size_;

  // The index buffer is the `index` of the tree being built, so that the layout takes
  // it over without a copy; after the layout nothing writes it. Null once a tree was
  // adopted (its index is read instead).
  mutable std::mutex index_mu_;
  std::shared_ptr<PackedTree> building_;

  mutable std::mutex ranges_mu_;
  RangeMap ranges_;

  mutable std::mutex layout_mu_;
  std::shared_ptr<const PackedTree> layout_;

  mutable std::mutex pending_mu_;
  std::vector<PendingWrite> pending_;
  uint64_t queued_bytes_ = 0;  // sum of the pending lengths
};

// Takes one write of payload bytes at `offset` on the receiving side, wherever it
// falls. Index bytes go into the index buffer until the layout (later ones change
// nothing); the write that completes the index lays the tree out under `root`
// (PackedTree::from_index with the payload size, lay_out), saves the index to `index_file`
// (save_file), fills the layout slot and replays the pending writes through
// `cache` in arrival order. File bytes go to the files once laid out, else are copied
// into the pending writes.
// Fails with PackedTree::from_index's and lay_out's errors or the save's system error (the state stays
// incomplete and the next index write tries again); "write at packed <offset>" over
// packed_write_files' failure; "replay write at packed <offset>" over a replayed
// write's failure (the rest of the queue is dropped); or "more than <limit> bytes of
// file data came before the tree index" when the pending writes would pass their
// limit. One thread at a time per state (the sink's writer).
Status packed_write_at(std::span<const uint8_t> bytes, uint64_t offset, TreeAssembly& state,
                       const std::filesystem::path& root, const std::filesystem::path& index_file,
                       OpenFileCache& cache, const PackedLanded& landed = {});

}  // namespace tarlume
