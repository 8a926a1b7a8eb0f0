// Feeds arbitrary bytes to the tree index reader, then every entry path to the path
// check. An accepted index must write back to bytes that read to the same listing. An
// accepted path must stay below the folder it is laid out in and never name one of the
// part folder's own files; a refused one must have a reason the library's own path
// parser can see. The receiver's layout reading (PackedTree::from_index) must accept
// exactly the listings whose paths are good, unique and never below a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_index.h"

namespace {

// A dot part among the parts, as std::filesystem splits them, or a first part named
// as one of the part folder's own files.
bool has_bad_part(const std::filesystem::path& p) {
  bool first = true;
  for (const std::filesystem::path& part : p) {
    const std::string& s = part.native();
    if (s == "." || s == "..") return true;
    if (first && std::find(std::begin(tarlume::kPartFolderOwnNames), std::end(tarlume::kPartFolderOwnNames), s) !=
                     std::end(tarlume::kPartFolderOwnNames)) {
      return true;
    }
    first = false;
  }
  return false;
}

// Whether a layout may take the listing: paths already checked good.
bool layout_may_take(const std::vector<tarlume::IndexEnt>& entries) {
  std::map<std::string, bool> seen;  // path -> is a file
  uint64_t total = 0;
  for (const tarlume::IndexEnt& e : entries) {
    if (!seen.emplace(e.p, !e.d).second) return false;
    if (!e.d && __builtin_add_overflow(total, e.s, &total)) return false;
  }
  for (const auto& [path, file] : seen) {
    if (!file) continue;
    const auto next = seen.upper_bound(path);
    for (auto it = next; it != seen.end() && it->first.starts_with(path); ++it) {
      if (it->first.size() > path.size() && it->first[path.size()] == '/') return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarlume::Result<tarlume::TreeIndex> index = tarlume::TreeIndex::read(std::span<const uint8_t>(data, size));
  if (!index.ok()) return 0;
  const std::vector<uint8_t> again = tarlume::tree_index_bytes(index->name, index->entries);
  const tarlume::Result<tarlume::TreeIndex> back = tarlume::TreeIndex::read(again);
  if (!back.ok() || back->name != index->name || back->entries != index->entries) std::abort();

  bool paths_good = true;
  for (const tarlume::IndexEnt& e : index->entries) {
    paths_good = paths_good && tarlume::check_index_path(e.p).ok();
  }
  const tarlume::Result<tarlume::PackedTree> laid = tarlume::PackedTree::from_index(std::span<const uint8_t>(data, size));
  if (laid.ok() != (paths_good && layout_may_take(index->entries))) std::abort();
  if (laid.ok() && laid->files.size() + laid->folders.size() != index->entries.size()) std::abort();

  for (const tarlume::IndexEnt& e : index->entries) {
    const std::string_view p = e.p;
    const tarlume::Result<tarlume::TreePath> checked = tarlume::check_index_path(p);
    if (checked.ok()) {
      const std::filesystem::path path = *checked;
      if (path.native() != p || path.is_absolute() || p.find('\0') != std::string_view::npos) std::abort();
      const std::filesystem::path normal = path.lexically_normal();
      if (has_bad_part(path) || normal.empty() || *normal.begin() == "..") std::abort();
      if (p.find("//") != std::string_view::npos || p.back() == '/') std::abort();
    } else {
      const bool seen = p.empty() || p.front() == '/' || p.back() == '/' || p.find('\0') != std::string_view::npos ||
                        p.find("//") != std::string_view::npos || has_bad_part(std::filesystem::path(p));
      if (!seen) std::abort();
      if (checked.error().text() != "bad path in tree index: " + std::string(p)) std::abort();
    }
  }
  return 0;
}
