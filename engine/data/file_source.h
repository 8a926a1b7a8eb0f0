// Offers one regular file to a sender: its bytes up to its size at open, cut into
// chunks for the lanes, and its whole BLAKE3 computed in order while they go out.
//
// The file is opened once and shared, read-only and with positioned reads only, by
// the four readers of the chunk pipeline and by every lane's FileChunkStream. Its
// metadata is never looked at again: a file that grew is sent up to its old size, one
// that shrank fails at the first chunk it no longer fills.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/data/chunk_pipeline.h"
#include "engine/data/data_source.h"

namespace tarlume {

// A whole-file BLAKE3 that the caller already holds, with the size and modification
// time (whole seconds since the Unix epoch) of the file it was computed for.
struct KnownFileHash {
  uint64_t size = 0;
  std::optional<int64_t> mtime;
  std::string blake3;  // lower-case hexadecimal
};

// The name a file source offers for `path`: its last component when that is a normal
// name (trailing slashes and "." components do not count), else "file" (a root, "."
// or ".."); bytes that are not UTF-8 become U+FFFD. Cannot fail; any thread.
std::string file_source_name(const std::filesystem::path& path);

// A PipelineSource over one file. The payload is the file up to its size at open
// (size()). finish answers the file's BLAKE3 over that size, or the known hash when
// held chunks were not read; none before start, after a read failure and at a second
// call. The failure texts: "file source not started" (read_at and chunk_stream before
// start or after finish), "file ended early (was it changed during the copy?)"
// (read_at), "read failed at byte <offset>: <cause>" (a chunk's read), "the file was
// not read to its end before the hash was asked for" (finish before every chunk had
// gone out) and "reader thread failed" (finish, when the merge thread ended
// abnormally).
class FileSource final : public PipelineSource {
  // Only open makes a FileSource.
  struct Key {
    explicit Key() = default;
  };

 public:
  // Opens the file at `path` read-only with sequential read-ahead advice; reads none
  // of it. `known` is adopted only when its size and modification time equal the
  // file's: held chunks are then not read and finish answers it.
  // Fails with the system's error under "cannot open <path>", with the system's error
  // when the metadata cannot be read, and with "<path> is not a regular file".
  // Any thread.
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path,
                                                  const std::optional<KnownFileHash>& known = std::nullopt);

  // file_source_name of the path given to open.
  std::string name() const override { return file_source_name(path_); }
  bool synthetic() const override { return false; }
  // mode & 0o777 at open.
  std::optional<uint32_t> mode() const override { return mode_; }
  // Modification time at open, whole seconds since the Unix epoch.
  std::optional<int64_t> mtime() const override { return mtime_; }
  uint64_t index_len() const override { return 0; }
  bool is_tree() const override { return false; }

  // The hash adopted at open, if any.
  const std::optional<std::string>& known_blake3() const { return known_hash(); }

  FileSource(Key, std::filesystem::path path, std::shared_ptr<const UniqueFd> file, uint64_t size,
             uint32_t mode, int64_t mtime, std::optional<std::string> known);

 private:
  std::function<ChunkReader()> reader_maker() const override;
  std::unique_ptr<ChunkStream> make_stream(ChunkCursorEnds ends) const override;

  const std::filesystem::path path_;
  const std::shared_ptr<const UniqueFd> file_;
  const uint32_t mode_;
  const int64_t mtime_;
};

// A lane's stream of a file source's chunks. read_in_hand's remark is " is outside
// the chunk in hand (file changed during the copy?)".
class FileChunkStream final : public PipelineChunkStream {
 public:
  FileChunkStream(ChunkCursorEnds ends, std::shared_ptr<const UniqueFd> file);

  // Reads the file again. Fails with the cause under "read failed at byte <offset>"
  // ("failed to fill whole buffer" for a file that has become shorter).
  Status read_from_disk(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::shared_ptr<const UniqueFd> file_;
};

}  // namespace tarlume
