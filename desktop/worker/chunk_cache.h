// Keeps the chunk lists of local files between transfers: one small file per local
// path in a cache folder, valid only while the file keeps the stamp it was made under,
// at most 32 files.
//
//   <folder>/<first 32 hex of BLAKE3(path bytes)>.zkd
//     size (8, LE) | modified_ns (8, LE) | chunk list as chunk_list_encode writes it
//
// Writers publish through a rename from a temporary file of each save's own
// ("<name>.tmp.<pid>.<n>"), so a reader sees a whole old file or a whole new one, however
// many processes save at once; a file trimmed away meanwhile reads as missing. The trim
// counts ".zkd" names only: a temporary that a crash left is neither counted nor removed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "desktop/worker/file_stamp.h"
#include "engine/delta/chunk_list.h"

namespace tarlume {

// Cache files kept after a save.
inline constexpr size_t kChunkListsKept = 32;

// The cache file of `file` in `folder`: depends on the path's text only, not on the
// file's content. Fails: never. Thread: any.
std::filesystem::path chunk_list_path(const std::filesystem::path& folder, const std::filesystem::path& file);

// The cached list of `file` when its cache file is at least 16 bytes long, its two
// header words equal `stamp` and the rest decodes; none in every other case.
// Fails: never. Thread: any.
std::optional<ChunkList> load_chunk_list(const std::filesystem::path& folder, const std::filesystem::path& file,
                                         const FileStamp& stamp);

// Stores `list` for `file` when the list's size equals the stamp's and the file still
// has `stamp`; then keeps only the 32 newest cache files. Writes
// "tarlume-desktop: could not keep the chunk list of a file: <failure>" on standard
// error when the folder or the file cannot be written.
// Fails: never. Thread: any; concurrent savers leave whole files.
void save_chunk_list(const std::filesystem::path& folder, const std::filesystem::path& file, const FileStamp& stamp,
                     const ChunkList& list);

}  // namespace tarlume
