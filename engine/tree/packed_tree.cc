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

Status open_for_write(const PackedTree& tree, std::size_t i, OpenFileCache& cache) {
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
  const auto size = static_cast<off_t>(std::min<uint64_t>(pf.size, std::numeric_limits<off_t>::max()));
  if (::fallocate(fd, 0, 0, size) != 0) {
    // Without preallocation the writes still work, only less contiguously.
    while (::ftruncate(fd, size) != 0 && errno == EINTR) {
    }
  }
  return {};
}

}  // namespace

Result<PackedTree> PackedTree::open(std::span<const uint8_t> index_bytes, const std::filesystem::path& root) {
  TL_ASSIGN(TreeIndex index, TreeIndex::read(index_bytes));
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Error::os(ec.value());
  TL_ASSIGN(TreeRoot handle, open_dir_handle(root));

  PackedTree tree;
  tree.name = std::move(index.name);
  tree.index.assign(index_bytes.begin(), index_bytes.end());
  const int dirfd = handle.handle.get();
  tree.roots.push_back(std::move(handle));
  // Room for every entry at once: a listing of 100,000 files would otherwise be moved
  // again at every doubling.
  tree.files.reserve(index.entries.size());
  // The folder made last: files follow their folder's entry, so most need no mkdir.
  std::string made;
  uint64_t offset = 0;
  for (IndexEnt& e : index.entries) {
    TL_ASSIGN(TreePath path, check_index_path(e.p));
    const uint32_t mode = e.m & 0777;
    if (e.d) {
      if (path.native() != made) TL_TRY(make_folders_at(dirfd, path.native()));
      made = path.native();
      tree.folders.push_back(PackedFolder{std::move(path), 0, mode, e.t});
      continue;
    }
    const std::string_view parent = parent_of(path.native());
    if (!parent.empty() && parent != made) {
      TL_TRY(make_folders_at(dirfd, parent));
      made.assign(parent);
    }
    if (e.s == 0) {
      // Closed at once. A failure is let go: it costs the tree one empty file, no data.
      const UniqueFd made_empty(::openat(dirfd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    }
    // Offsets must never wrap, or the binary search over them would lie.
    if (e.s > std::numeric_limits<uint64_t>::max() - offset) return Error::msg("bad size in tree index: " + e.p);
    tree.files.push_back(PackedFile{std::move(path), 0, e.s, e.t, offset, mode});
    offset += e.s;
  }
  tree.total = offset;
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
    if (!cache.holding || cache.file != *i) TL_TRY(open_for_write(tree, *i, cache));
    const PackedFile& pf = tree.files[*i];
    const auto n = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, pf.offset + pf.size - f));
    TL_TRY(pwrite_all(cache.descriptor.get(), bytes.subspan(done, n), f - pf.offset));
    done += n;
  }
  return {};
}

TreeAssembly::TreeAssembly(uint64_t index_len, uint64_t pending_limit)
    : index_len_(index_len), pending_limit_(pending_limit), index_(index_len) {}

void TreeAssembly::read_index(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > index_len_ || out.size() > index_len_ - offset) fatal("index read outside the index");
  std::lock_guard lock(index_mu_);
  if (!out.empty()) std::memcpy(out.data(), index_.data() + offset, out.size());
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
    std::lock_guard lock(index_mu_);
    index_ = tree->index;
  }
  {
    std::lock_guard lock(ranges_mu_);
    range_map_insert(ranges_, 0, index_len_);
  }
  std::lock_guard lock(layout_mu_);
  layout_ = std::move(tree);
}

uint64_t TreeAssembly::queued_bytes() const {
  std::lock_guard lock(pending_mu_);
  return queued_bytes_;
}

Status TreeAssembly::lay_out(const std::filesystem::path& root, const std::filesystem::path& index_file,
                             OpenFileCache& cache, const PackedLanded& landed) {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(index_mu_);
    bytes = index_;
  }
  TL_ASSIGN(PackedTree laid, PackedTree::open(bytes, root));
  TL_TRY(write_file_atomic(index_file, std::span<const uint8_t>(bytes)));
  auto tree = std::make_shared<const PackedTree>(std::move(laid));
  {
    std::lock_guard lock(layout_mu_);
    layout_ = tree;
  }
  if (landed) landed(0, index_len_);
  std::vector<PendingWrite> queue;
  {
    std::lock_guard lock(pending_mu_);
    queue.swap(pending_);
    queued_bytes_ = 0;
  }
  for (PendingWrite& w : queue) {
    Status wrote = packed_write_files(*tree, cache, w.bytes, w.offset - index_len_);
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
    {
      std::lock_guard lock(state.index_mu_);
      std::memcpy(state.index_.data() + offset, bytes.data(), k);
    }
    uint64_t prefix = 0;
    {
      std::lock_guard lock(state.ranges_mu_);
      range_map_insert(state.ranges_, offset, offset + k);
      prefix = state.ranges_.prefix;
    }
    bool laid_out = false;
    {
      std::lock_guard lock(state.layout_mu_);
      laid_out = state.layout_ != nullptr;
    }
    if (laid_out) {
      if (landed) landed(offset, k);
    } else if (prefix >= index_len) {
      TL_TRY(state.lay_out(root, index_file, cache, landed));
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
