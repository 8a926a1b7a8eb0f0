// Feeds arbitrary bytes to the tree index reader, then every entry path to the path
// check. An accepted index must write back to bytes that read to the same listing. An
// accepted path must stay below the folder it is laid out in and never name one of the
// system's own files; a refused one must have a reason the library's own path parser
// can see.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/tree/tree_index.h"

namespace {

// A dot part or a reserved name among the parts, as std::filesystem splits them.
bool has_bad_part(const std::filesystem::path& p) {
  for (const std::filesystem::path& part : p) {
    const std::string& s = part.native();
    if (s == "." || s == ".." || tarlume::is_reserved_tree_name(s)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarlume::Result<tarlume::TreeIndex> index = tarlume::TreeIndex::read(std::span<const uint8_t>(data, size));
  if (!index.ok()) return 0;
  const std::vector<uint8_t> again = tarlume::tree_index_bytes(index->name, index->entries);
  const tarlume::Result<tarlume::TreeIndex> back = tarlume::TreeIndex::read(again);
  if (!back.ok() || back->name != index->name || back->entries != index->entries) std::abort();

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
