/*
 * Looks up and stores encoded chunk lists on disk. Loading and saving derive the same cache file
 * name from the local path, and on load a 16-byte header with the stamp decides whether the body
 * is decoded. Saving checks the stamp against the file first, publishes the new content, and trims
 * the folder only after a successful write. A failure ends as a missing list or a line on standard
 * error.
 */
#include "desktop/worker/chunk_cache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/stderr_write.h"
#include "blake3.h"
#include "proto/hex.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHeaderLen = 16;
constexpr size_t kNameHexChars = 32;

// Byte i carries bits 8i to 8i + 7, whatever the machine's own byte order: 0x0102 becomes 02 01
// and six zero bytes.
void put_le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

// Checks no bounds: the caller makes sure that eight bytes exist from `at`, as load_chunk_list
// does with kHeaderLen.
uint64_t get_le64(const std::string& in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return v;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  Result<std::string> text = read_whole_file(path.c_str());
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

void trim(const fs::path& folder) {
  struct Entry {
    fs::file_time_type modified;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // The constructor and increment both report through ec; after an error the trim goes on with the
  // entries gathered so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".zkd") continue;
    std::error_code stat_ec;
    const fs::file_time_type t = it->last_write_time(stat_ec);
    if (!stat_ec) entries.push_back({t, it->path()});
  }
  if (entries.size() <= kChunkListsKept) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Equal times fall back to the path, so the order does not depend on how the directory lists
    // its entries.
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  // Oldest first: with 35 entries i takes 0, 1 and 2. A failed removal is ignored, and the next
  // successful save tries again.
  for (size_t i = 0; i + kChunkListsKept < entries.size(); ++i) {
    std::error_code rm_ec;
    fs::remove(entries[i].path, rm_ec);
  }
}

}  // namespace

fs::path chunk_list_path(const fs::path& folder, const fs::path& file) {
  const std::string& text = file.native();
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, text.data(), text.size());
  std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&h, digest.data(), digest.size());
  return folder / (hex_encode(digest).substr(0, kNameHexChars) + ".zkd");
}

std::optional<ChunkList> load_chunk_list(const fs::path& folder, const fs::path& file, const FileStamp& stamp) {
  const std::optional<std::string> bytes = read_whole(chunk_list_path(folder, file));
  if (!bytes || bytes->size() < kHeaderLen) return std::nullopt;
  if (get_le64(*bytes, 0) != stamp.size || get_le64(*bytes, 8) != stamp.modified_ns) return std::nullopt;
  const auto* body = reinterpret_cast<const uint8_t*>(bytes->data()) + kHeaderLen;
  Result<ChunkList> list = chunk_list_decode(std::span<const uint8_t>(body, bytes->size() - kHeaderLen));
  if (!list.ok()) return std::nullopt;
  return std::move(list).value();
}

void save_chunk_list(const fs::path& folder, const fs::path& file, const FileStamp& stamp, const ChunkList& list) {
  // A file that changed during the transfer, or that has no stamp any more, compares unequal here,
  // so no list is stored under a state it does not describe.
  if (list.size != stamp.size || read_modified_ns(file) != stamp) return;
  std::string content;
  put_le64(content, stamp.size);
  put_le64(content, stamp.modified_ns);
  const std::vector<uint8_t> encoded = chunk_list_encode(list);
  content.append(encoded.begin(), encoded.end());
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The window and its workers may save the same file's list at once: each save goes
  // through a temporary of its own, never a shared one, or two halves could meet under
  // one header. A cache: a list lost to a power loss is made again, so the folder is
  // not flushed.
  Status saved = ec ? Status(Error::os(ec.value()))
                    : save_file(chunk_list_path(folder, file), content, {.concurrent = true, .flush_folder = false});
  if (!saved.ok()) {
    (void)stderr_write("tarlume-desktop: could not keep the chunk list of a file: " + saved.error().text() + "\n");
    return;
  }
  trim(folder);
}

}  // namespace tarlume
