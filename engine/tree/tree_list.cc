#include "engine/tree/tree_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/path_text.h"
#include "base/stderr_write.h"
#include "engine/disk/part_file.h"
#include "engine/tree/tree_index.h"

namespace tarlume {
namespace {

void notice(std::string line) {
  line += '\n';
  (void)stderr_write(line);
}

std::string os_text(int code) { return Error::os(code).text(); }

// What the listing keeps of an item's status.
struct ItemStatus {
  uint32_t mode = 0;  // the whole st_mode: type and permission bits
  uint64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  uint32_t perm() const { return mode & 0777; }
};

ItemStatus status_of(const struct stat& st) {
  return ItemStatus{static_cast<uint32_t>(st.st_mode), static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec};
}

// A folder's entries with their status, read in one pass while the folder is open:
// names back to back in one buffer, so a folder of many files costs a few allocations.
struct FolderItem {
  uint32_t name_at = 0;
  uint32_t name_len = 0;
  uint32_t text_at = 0;
  uint32_t text_len = 0;
  int stat_error = 0;  // errno of the status read, 0 when `status` holds it
  // Not a whole struct stat: that would make the list of a large folder big enough to
  // be mapped and unmapped afresh for every folder.
  ItemStatus status;
};

struct FolderListing {
  std::string names;  // as bytes
  std::string texts;  // as text, invalid UTF-8 replaced
  std::vector<FolderItem> items;
  bool replaced = false;  // some name is not UTF-8
  std::string_view name(const FolderItem& item) const { return std::string_view(names).substr(item.name_at, item.name_len); }
  std::string_view text(const FolderItem& item) const { return std::string_view(texts).substr(item.text_at, item.text_len); }
};

// An open folder listing, closed (with its descriptor) when its owner goes.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads every entry of the open folder `fd` (which it closes) and the status of each,
// not following links, in name-byte order. Fails with the system's error of the
// listing itself.
Result<FolderListing> list_folder(UniqueFd fd) {
  const DirHandle dir(::fdopendir(fd.get()));
  if (!dir) return Error::last_os();
  // The listing owns the descriptor from here on.
  static_cast<void>(fd.release());
  FolderListing out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return Error::last_os();
      break;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    const size_t len = std::strlen(ent->d_name);
    out.items.push_back(FolderItem{static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(len), 0, 0, 0, {}});
    out.names.append(ent->d_name, len);
  }
  std::sort(out.items.begin(), out.items.end(),
            [&out](const FolderItem& a, const FolderItem& b) { return out.name(a) < out.name(b); });
  // The status is read here, with the folder still open, rather than per path later:
  // one lookup of a name in its folder, not of the whole path from the root.
  const int dirfd = ::dirfd(dir.get());
  std::string name;
  out.texts.reserve(out.names.size());
  for (FolderItem& item : out.items) {
    name.assign(out.name(item));
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.status = status_of(st);
    } else {
      item.stat_error = errno;
    }
    const std::string text = lossy_utf8(name);
    out.replaced = out.replaced || text != name;
    item.text_at = static_cast<uint32_t>(out.texts.size());
    item.text_len = static_cast<uint32_t>(text.size());
    out.texts += text;
  }
  return out;
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view root_name, const TreeSkipSet& skip) : skip_(skip), index_(root_name) {}

  Status add_chosen(const std::filesystem::path& p) {
    const std::string shown = path_text(p);
    // The system call would stop at the NUL and look at some other path.
    if (p.native().find('\0') != std::string::npos) {
      return Error::os(EINVAL, "path contains NUL").context("cannot read " + shown);
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Error::last_os().context("cannot read " + shown);
    if (S_ISLNK(st.st_mode)) return Error::msg(shown + " is a symlink; copy the target by name");
    const PathTail tail = path_tail(p.native());
    // "/", "." or "a/.." would give entry paths that every receiver refuses.
    if (!tail.name) return Error::msg(shown + " has no name to send it under");
    if (is_reserved_tree_name(*tail.name)) return Error::msg(shown + " has a name reserved for transfers");
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) return Error::msg(shown + " is not a file or directory");
    const std::string_view parent = tail.parent && !tail.parent->empty() ? *tail.parent : std::string_view(".");
    TL_ASSIGN(TreeRoot root, open_dir_handle(std::filesystem::path(std::string(parent))));
    const auto r = static_cast<uint32_t>(roots_.size());
    roots_.push_back(std::move(root));

    std::string text = lossy_utf8(*tail.name);
    if (!chosen_names_.insert(text).second) return Error::msg("duplicate name " + text + " in the transfer");
    std::string raw(*tail.name);
    if (folder) {
      add_folder(raw, text, r, status_of(st));
      return walk(r, raw, text);
    }
    add_file(std::move(raw), text, r, status_of(st));
    return index_size_check();
  }

  Result<PackedTree> finish(std::string_view root_name) {
    PackedTree tree;
    tree.name = std::string(root_name);
    tree.index = index_.finish();
    if (tree.index.size() > TREE_INDEX_MAX_BYTES) return too_big();
    if (tree_index_cost(tree.index.size(), entries_, path_bytes_) > TREE_INDEX_MEMORY_MAX) return too_many();
    tree.files = std::move(files_);
    tree.folders = std::move(folders_);
    tree.roots = std::move(roots_);
    tree.total = offset_;
    return tree;
  }

 private:
  static Error too_big() {
    return Error::msg("tree index is larger than the " + std::to_string(TREE_INDEX_MAX_BYTES) +
                      " bytes a receiver accepts");
  }
  static Error too_many() { return Error::msg("tree index lists more entries than a receiver accepts"); }
  // Stops a walk as soon as the index is past what any receiver takes, rather than
  // after listing the rest of a huge folder.
  Status index_size_check() const {
    if (index_.size() > TREE_INDEX_MAX_BYTES) return too_big();
    if (tree_index_cost(index_.size(), entries_, path_bytes_) > TREE_INDEX_MEMORY_MAX) return too_many();
    return {};
  }

  void count_entry(const std::string& text) {
    ++entries_;
    path_bytes_ += text.size();
  }

  void add_folder(const std::string& raw, const std::string& text, uint32_t r, const ItemStatus& st) {
    count_entry(text);
    index_.add(text, 0, st.perm(), st.mtime, true);
    folders_.push_back(PackedFolder{raw, r, st.perm(), st.mtime});
  }

  void add_file(const std::string& raw, const std::string& text, uint32_t r, const ItemStatus& st) {
    if (!skip_.empty() && skip_.count(text) != 0) return;
    count_entry(text);
    index_.add(text, st.size, st.perm(), st.mtime, false);
    files_.push_back(PackedFile{raw, r, st.size, st.mtime, offset_, st.perm()});
    offset_ += st.size;
  }

  // Lists roots_[r] / rel, whose entry (text `text`) is already taken, and everything
  // below it, depth first.
  Status walk(uint32_t r, const std::string& rel, const std::string& text) {
    const TreeRoot& root = roots_[r];
    UniqueFd fd(::openat(root.handle.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Error::last_os().context("cannot read " + path_text(root.path / rel));
    TL_ASSIGN(const FolderListing listing, list_folder(std::move(fd)));

    // Names that are not UTF-8 may read the same once replaced; only then can two
    // items of one folder clash (siblings differ, and so do their folders' texts).
    std::optional<std::unordered_set<std::string>> seen;
    if (listing.replaced) seen.emplace();
    std::string child_raw;
    std::string child_text;
    for (const FolderItem& item : listing.items) {
      TL_TRY(index_size_check());
      const std::string_view name = listing.name(item);
      child_raw.assign(rel).append(1, '/').append(name);
      if (item.stat_error != 0) {
        notice("tarlume: skip " + path_text(root.path / child_raw) + ": " + os_text(item.stat_error));
        continue;
      }
      child_text.assign(text).append(1, '/').append(listing.text(item));
      if (seen && !seen->insert(child_text).second) {
        return Error::msg("duplicate path " + child_text + " in the transfer");
      }
      const ItemStatus& st = item.status;
      if (is_reserved_tree_name(name)) {
        notice("tarlume: skip " + path_text(root.path / child_raw) + ": reserved name");
      } else if (S_ISDIR(st.mode)) {
        add_folder(child_raw, child_text, r, st);
        TL_TRY(walk(r, child_raw, child_text));
      } else if (S_ISREG(st.mode)) {
        add_file(child_raw, child_text, r, st);
      } else if (S_ISLNK(st.mode)) {
        notice("tarlume: skip symlink " + path_text(root.path / child_raw));
      } else {
        notice("tarlume: skip " + path_text(root.path / child_raw));
      }
    }
    return index_size_check();
  }

  const TreeSkipSet& skip_;
  TreeIndexWriter index_;
  std::vector<PackedFile> files_;
  std::vector<PackedFolder> folders_;
  std::vector<TreeRoot> roots_;
  uint64_t offset_ = 0;
  // What a receiver counts against TREE_INDEX_MEMORY_MAX.
  uint64_t entries_ = 0;
  uint64_t path_bytes_ = 0;
  std::unordered_set<std::string> chosen_names_;
};

}  // namespace

std::string tree_root_name(std::span<const std::filesystem::path> paths) {
  if (paths.size() != 1) return "files";
  const PathTail tail = path_tail(paths[0].native());
  return tail.name ? lossy_utf8(*tail.name) : std::string("tree");
}

Result<PackedTree> tree_build(std::span<const std::filesystem::path> paths, std::string_view root_name,
                              const TreeSkipSet& skip) {
  TreeBuilder builder(root_name, skip);
  for (const std::filesystem::path& p : paths) TL_TRY(builder.add_chosen(p));
  return builder.finish(root_name);
}

Result<TreeListing> tree_list_paths(std::span<const std::filesystem::path> paths, const TreeSkipSet& skip) {
  if (paths.empty()) return Error::msg("no paths to send");
  TL_ASSIGN(const PackedTree tree, tree_build(paths, tree_root_name(paths), skip));
  TreeListing out;
  out.files.reserve(tree.files.size());
  for (const PackedFile& f : tree.files) out.files.emplace_back(path_slash_text(f.path.native()), f.size);
  out.folders = tree.folders.size();
  out.payload = tree.payload_size();
  return out;
}

void tree_collect_files(const std::filesystem::path& folder, std::string_view prefix, std::vector<std::string>& out) {
  if (folder.native().find('\0') != std::string::npos) return;
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return;
  // Read whole before going down, so that only one folder is open at a time however
  // deep the tree.
  struct Item {
    std::string name;
    bool folder = false;
  };
  std::vector<Item> items;
  const int dirfd = ::dirfd(dir.get());
  for (;;) {
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) break;
    if (is_dot_or_dotdot(ent->d_name)) continue;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR || type == DT_REG) items.push_back(Item{ent->d_name, type == DT_DIR});
  }
  dir.reset();
  for (const Item& item : items) {
    const std::string name = lossy_utf8(item.name);
    std::string rel = prefix.empty() ? name : std::string(prefix) + "/" + name;
    if (item.folder) {
      tree_collect_files(folder / item.name, rel, out);
    } else {
      out.push_back(std::move(rel));
    }
  }
}

}  // namespace tarlume
