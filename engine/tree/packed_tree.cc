#include "engine/tree/packed_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/fatal.h"
#include "base/file_io.h"
#include "engine/disk/part_file.h"
#include "engine/tree/tree_index.h"

namespace tarlume {
namespace {

Error past_end() { return Error::os(EIO, "past packed end"); }
Error write_past_end() { return Error::os(EINVAL, "write past packed end"); }

// The folder part of a relative path ("" for a bare name).
std::string_view parent_of(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

bool is_folder_at(int dirfd, const std::string& rel) {
  struct stat st {};
  return ::fstatat(dirfd, rel.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Creates `rel` below the folder handle with every missing folder above it (0777
// before the umask); an existing folder is fine. Paths come from check_index_path, so
// they have no empty, "." or ".." parts. Fails with the system's error.
Status make_folders_at(int dirfd, std::string_view rel) {
  const std::string path(rel);
  if (::mkdirat(dirfd, path.c_str(), 0777) == 0) return {};
  if (errno == EEXIST) return is_folder_at(dirfd, path) ? Status() : Error::os(EEXIST);
  if (errno != ENOENT) return Error::last_os();
  const std::string_view parent = parent_of(rel);
  if (parent.empty()) return Error::os(ENOENT);
  TL_TRY(make_folders_at(dirfd, parent));
  if (::mkdirat(dirfd, path.c_str(), 0777) == 0) return {};
  if (errno == EEXIST && is_folder_at(dirfd, path)) return {};
  return Error::last_os();
}

const TreeRoot& root_of(const PackedTree& tree, uint32_t root) {
  if (root >= tree.roots.size()) fatal("packed file names a root the tree does not have");
  return tree.roots[root];
}

Status open_for_read(const PackedTree& tree, std::size_t i, OpenFileCache& cache) {
  const PackedFile& pf = tree.files[i];
  // O_NONBLOCK: a FIFO put in the file's place fails at the read instead of holding
  // the reader until someone writes to it. It changes nothing for a regular file.
  const int fd = ::openat(root_of(tree, pf.root).handle.get(), pf.path.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::last_os();
  // A refusal costs only read-ahead.
  static_cast<void>(::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));
  cache.descriptor.reset(fd);
  cache.holding = true;
  cache.file = i;
  return {};
}

// `whole`: the write that opens it fills it from its first byte to its last, so that
// preallocating it would only cost a call.
Status open_for_write(const PackedTree& tree, std::size_t i, OpenFileCache& cache, bool whole) {
  const PackedFile& pf = tree.files[i];
  const int dirfd = root_of(tree, pf.root).handle.get();
  // A listed mode is a peer's word: only permission bits, never setuid, setgid or
  // sticky, may reach a file this side creates. The owner keeps reading and writing
  // until commit sets the listed mode: a file listed 0444 must still open for the
  // next write, the read-back and a resumed attempt.
  const auto mode = static_cast<mode_t>((pf.mode & 0777) | 0600);
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirfd, pf.path.c_str(), kFlags, mode);
  // Parents are usually there (laid out with the index, or made for the previous
  // file), so they are made only when the open did not work.
  const std::string_view parent = parent_of(pf.path.native());
  if (fd < 0 && !parent.empty()) {
    TL_TRY(make_folders_at(dirfd, parent));
    fd = ::openat(dirfd, pf.path.c_str(), kFlags, mode);
  }
  if (fd < 0) return Error::last_os();
  cache.descriptor.reset(fd);
  cache.holding = true;
  cache.file = i;
  if (whole) return {};
  const auto size = static_cast<off_t>(std::min<uint64_t>(pf.size, std::numeric_limits<off_t>::max()));
  if (::fallocate(fd, 0, 0, size) != 0) {
    // Without preallocation the writes still work, only less contiguously.
    while (::ftruncate(fd, size) != 0 && errno == EINTR) {
    }
  }
  return {};
}

}  // namespace

namespace {

// What the first reading of an index learns, before anything is allocated for it.
struct IndexCount {
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t path_bytes = 0;
  uint64_t total = 0;
  // Whether the paths came in index_path_order, each above the one before; only then
  // were duplicates and paths below a file found already.
  bool ordered = true;
  std::string last;
  bool last_is_file = false;
};

Status same_or_below(std::string_view earlier, bool earlier_is_file, std::string_view later) {
  if (earlier == later) return Error::msg("tree index lists " + std::string(later) + " twice");
  if (earlier_is_file && index_path_below(later, earlier)) {
    return Error::msg("tree index lists " + std::string(later) + " inside the file " + std::string(earlier));
  }
  return {};
}

// The entries that were not listed in order, sorted by their paths, so that a path
// listed twice, or one below a file, sits right after the other.
Status check_sorted(const PackedTree& tree) {
  const size_t files = tree.files.size();
  const auto path_of = [&](uint32_t i) -> const std::string& {
    return i < files ? tree.files[i].path.native() : tree.folders[i - files].path.native();
  };
  std::vector<uint32_t> order(files + tree.folders.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return index_path_order(path_of(a), path_of(b)) < 0; });
  for (size_t k = 1; k < order.size(); ++k) {
    TL_TRY(same_or_below(path_of(order[k - 1]), order[k - 1] < files, path_of(order[k])));
  }
  return {};
}

}  // namespace

Result<PackedTree> PackedTree::from_index(std::span<const uint8_t> index_bytes, const TreeIndexLimits& limits) {
  const uint64_t index_len = index_bytes.size();
  PackedTree tree;
  IndexCount count;
  Status checked = tree_index_scan(index_bytes, tree.name, [&](IndexEnt& e) -> Status {
    TL_TRY(index_path_check(e.p));
    // Offsets must never wrap, or the binary search over them would lie.
    if (!e.d && e.s > std::numeric_limits<uint64_t>::max() - count.total) {
      return Error::msg("bad size in tree index: " + e.p);
    }
    (e.d ? count.folders : count.files) += 1;
    count.path_bytes += e.p.size();
    if (tree_index_cost(index_len, count.files + count.folders, count.path_bytes) > limits.memory_max) {
      return Error::msg("tree index too large: " + std::to_string(count.files + count.folders) + " entries in " +
                        std::to_string(index_len) + " bytes");
    }
    if (!e.d) count.total += e.s;
    if (count.ordered && count.files + count.folders > 1) {
      TL_TRY(same_or_below(count.last, count.last_is_file, e.p));
      count.ordered = index_path_order(count.last, e.p) < 0;
    }
    if (count.ordered) {
      // Swapped, not copied: the entry's text is read afresh, and a path of 200 MiB
      // must not be held three times.
      count.last.swap(e.p);
      count.last_is_file = !e.d;
    }
    return {};
  });
  if (!checked.ok()) return std::move(checked).error();
  std::string().swap(count.last);
  if (limits.file_bytes && count.total != *limits.file_bytes) {
    return Error::msg("tree index lists " + std::to_string(count.total) + " bytes of files but the offer has " +
                      std::to_string(*limits.file_bytes));
  }

  tree.files.reserve(count.files);
  tree.folders.reserve(count.folders);
  uint64_t offset = 0;
  TL_TRY(tree_index_scan(index_bytes, tree.name, [&](IndexEnt& e) -> Status {
    const uint32_t mode = e.m & 0777;
    if (e.d) {
      tree.folders.push_back(PackedFolder{TreePath(std::move(e.p)), 0, mode, e.t});
    } else {
      tree.files.push_back(PackedFile{TreePath(std::move(e.p)), 0, e.s, e.t, offset, mode});
      offset += e.s;
    }
    return {};
  }));
  tree.total = offset;
  if (!count.ordered) TL_TRY(check_sorted(tree));
  return tree;
}

Status PackedTree::lay_out(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Error::os(ec.value());
  TL_ASSIGN(TreeRoot handle, open_dir_handle(root));
  const int dirfd = handle.handle.get();
  roots.clear();
  roots.push_back(std::move(handle));
  // The folder made last: files follow their folder's entry, so most need no mkdir;
  // nor does a file whose folder has an entry of its own, made in the first loop.
  std::string made;
  std::unordered_set<std::string_view> listed;
  listed.reserve(folders.size());
  for (const PackedFolder& folder : folders) {
    if (folder.path.native() != made) TL_TRY(make_folders_at(dirfd, folder.path.native()));
    made = folder.path.native();
    listed.insert(folder.path.native());
  }
  for (const PackedFile& file : files) {
    const std::string_view parent = parent_of(file.path.native());
    if (!parent.empty() && parent != made && listed.count(parent) == 0) {
      TL_TRY(make_folders_at(dirfd, parent));
      made.assign(parent);
    }
    if (file.size == 0) {
      // Closed at once. A failure is let go: it costs the tree one empty file, no data.
      const UniqueFd made_empty(
          ::openat(dirfd, file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    }
  }
  return {};
}

Result<PackedTree> PackedTree::open(std::span<const uint8_t> index_bytes, const std::filesystem::path& root) {
  TL_ASSIGN(PackedTree tree, from_index(index_bytes));
  tree.index.assign(index_bytes.begin(), index_bytes.end());
  TL_TRY(tree.lay_out(root));
  return tree;
}

std::optional<std::size_t> packed_file_at(const PackedTree& tree, uint64_t f) {
  if (f >= tree.total) return std::nullopt;
  const auto it = std::partition_point(tree.files.begin(), tree.files.end(),
                                       [f](const PackedFile& pf) { return pf.offset + pf.size <= f; });
  if (it == tree.files.end() || f < it->offset) return std::nullopt;
  return static_cast<std::size_t>(it - tree.files.begin());
}

Status packed_read_at(const PackedTree& tree, OpenFileCache& cache, std::span<uint8_t> out, uint64_t offset) {
  const uint64_t index_len = tree.index.size();
  size_t done = 0;
  while (done < out.size()) {
    if (offset > std::numeric_limits<uint64_t>::max() - done) return past_end();
    const uint64_t q = offset + done;
    const size_t want = out.size() - done;
    if (q < index_len) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(want, index_len - q));
      std::memcpy(out.data() + done, tree.index.data() + q, n);
      done += n;
      continue;
    }
    const uint64_t f = q - index_len;
    const std::optional<std::size_t> i = packed_file_at(tree, f);
    if (!i) return past_end();
    if (!cache.holding || cache.file != *i) TL_TRY(open_for_read(tree, *i, cache));
    const PackedFile& pf = tree.files[*i];
    const auto n = static_cast<size_t>(std::min<uint64_t>(want, pf.offset + pf.size - f));
    TL_TRY(pread_exact(cache.descriptor.get(), out.subspan(done, n), f - pf.offset));
    done += n;
  }
  return {};
}

Status packed_write_files(const PackedTree& tree, OpenFileCache& cache, std::span<const uint8_t> bytes,
                          uint64_t f0) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (f0 > std::numeric_limits<uint64_t>::max() - done) return write_past_end();
    const uint64_t f = f0 + done;
    const std::optional<std::size_t> i = packed_file_at(tree, f);
    if (!i) return write_past_end();
    const PackedFile& pf = tree.files[*i];
    const auto n = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, pf.offset + pf.size - f));
    if (!cache.holding || cache.file != *i) TL_TRY(open_for_write(tree, *i, cache, f == pf.offset && n == pf.size));
    TL_TRY(pwrite_all(cache.descriptor.get(), bytes.subspan(done, n), f - pf.offset));
    done += n;
  }
  return {};
}

TreeAssembly::TreeAssembly(uint64_t index_len, uint64_t pending_limit, std::optional<uint64_t> payload_size)
    : index_len_(index_len),
      pending_limit_(pending_limit),
      payload_size_(payload_size),
      building_(std::make_shared<PackedTree>()) {
  building_->index.resize(index_len);
}

void TreeAssembly::read_index(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > index_len_ || out.size() > index_len_ - offset) fatal("index read outside the index");
  if (out.empty()) return;
  {
    std::lock_guard lock(index_mu_);
    if (building_) {
      std::memcpy(out.data(), building_->index.data() + offset, out.size());
      return;
    }
  }
  // Adopted: the tree's index is the buffer, and it never changes.
  const std::shared_ptr<const PackedTree> tree = layout();
  std::memcpy(out.data(), tree->index.data() + offset, out.size());
}

uint64_t TreeAssembly::index_prefix() const {
  std::lock_guard lock(ranges_mu_);
  return std::min(ranges_.prefix, index_len_);
}

std::shared_ptr<const PackedTree> TreeAssembly::layout() const {
  std::lock_guard lock(layout_mu_);
  return layout_;
}

void TreeAssembly::adopt(std::shared_ptr<const PackedTree> tree) {
  if (!tree || tree->index.size() != index_len_) fatal("adopted tree does not match the index length");
  {
    std::lock_guard lock(ranges_mu_);
    range_map_insert(ranges_, 0, index_len_);
  }
  {
    std::lock_guard lock(layout_mu_);
    layout_ = std::move(tree);
  }
  std::lock_guard lock(index_mu_);
  building_.reset();
}

uint64_t TreeAssembly::queued_bytes() const {
  std::lock_guard lock(pending_mu_);
  return queued_bytes_;
}

Status TreeAssembly::lay_out(const std::filesystem::path& root, const std::filesystem::path& index_file,
                             OpenFileCache& cache, const PackedLanded& landed) {
  // Read without the index lock: only this thread writes the buffer, and others only
  // read it.
  PackedTree& tree = *building_;
  std::optional<uint64_t> file_bytes;
  if (payload_size_) file_bytes = *payload_size_ - std::min(*payload_size_, index_len_);
  TL_ASSIGN(PackedTree laid, PackedTree::from_index(tree.index, {.file_bytes = file_bytes}));
  tree.name = std::move(laid.name);
  tree.files = std::move(laid.files);
  tree.folders = std::move(laid.folders);
  tree.total = laid.total;
  TL_TRY(tree.lay_out(root));
  TL_TRY(save_file(index_file, std::span<const uint8_t>(tree.index)));
  const std::shared_ptr<const PackedTree> shared = building_;
  {
    std::lock_guard lock(layout_mu_);
    layout_ = shared;
  }
  if (landed) landed(0, index_len_);
  std::vector<PendingWrite> queue;
  {
    std::lock_guard lock(pending_mu_);
    queue.swap(pending_);
    queued_bytes_ = 0;
  }
  for (PendingWrite& w : queue) {
    Status wrote = packed_write_files(*shared, cache, w.bytes, w.offset - index_len_);
    if (!wrote.ok()) return std::move(wrote).context("replay write at packed " + std::to_string(w.offset));
    if (landed) landed(w.offset, w.bytes.size());
    // Gives the memory back as the replay goes, not all at the end.
    std::vector<uint8_t>().swap(w.bytes);
  }
  return {};
}

Status packed_write_at(std::span<const uint8_t> bytes, uint64_t offset, TreeAssembly& state,
                       const std::filesystem::path& root, const std::filesystem::path& index_file,
                       OpenFileCache& cache, const PackedLanded& landed) {
  if (bytes.empty()) return {};
  const uint64_t index_len = state.index_len_;
  if (offset > std::numeric_limits<uint64_t>::max() - bytes.size()) return write_past_end();
  if (offset < index_len) {
    const auto k = static_cast<size_t>(std::min<uint64_t>(bytes.size(), index_len - offset));
    bool laid_out = false;
    {
      std::lock_guard lock(state.layout_mu_);
      laid_out = state.layout_ != nullptr;
    }
    if (laid_out) {
      // The tree is shared and its index saved: bytes that come again change nothing.
      if (landed) landed(offset, k);
    } else {
      {
        std::lock_guard lock(state.index_mu_);
        std::memcpy(state.building_->index.data() + offset, bytes.data(), k);
      }
      uint64_t prefix = 0;
      {
        std::lock_guard lock(state.ranges_mu_);
        range_map_insert(state.ranges_, offset, offset + k);
        prefix = state.ranges_.prefix;
      }
      if (prefix >= index_len) TL_TRY(state.lay_out(root, index_file, cache, landed));
    }
    if (k == bytes.size()) return {};
    bytes = bytes.subspan(k);
    offset = index_len;
  }

  std::shared_ptr<const PackedTree> tree = state.layout();
  if (tree) {
    Status wrote = packed_write_files(*tree, cache, bytes, offset - index_len);
    if (!wrote.ok()) return std::move(wrote).context("write at packed " + std::to_string(offset));
    if (landed) landed(offset, bytes.size());
    return {};
  }
  std::lock_guard lock(state.pending_mu_);
  if (bytes.size() > state.pending_limit_ - state.queued_bytes_) {
    return Error::msg("more than " + std::to_string(state.pending_limit_) +
                      " bytes of file data came before the tree index");
  }
  state.pending_.push_back(PendingWrite{offset, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  state.queued_bytes_ += bytes.size();
  return {};
}

}  // namespace tarlume
