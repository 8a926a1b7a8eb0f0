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

class FileSource final : public DataSource {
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

  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // Stops the pipeline without waiting for any of its threads; they end by
  // themselves once their channel partners are gone.
  ~FileSource() override = default;

  // The size measured at open.
  std::optional<uint64_t> size() const override { return size_; }
  // file_source_name of the path given to open.
  std::string name() const override { return file_source_name(path_); }
  bool synthetic() const override { return false; }
  // Fails with the system's error when a thread cannot be started.
  Status start(uint64_t block_size) override;
  // Chunks claimed by the readers after this call are checked against the new list.
  void skip_ranges(std::span<const ByteRange> ranges) override;
  // Fails with a chunk's read failure, "file source not started", or "file ended early
  // (was it changed during the copy?)".
  Result<ReadAtStatus> read_at(uint64_t offset, std::span<uint8_t> out) override;
  // A new FileChunkStream. Fails with "file source not started".
  Result<std::unique_ptr<ChunkStream>> chunk_stream() override;
  uint64_t end_blocks() const override { return 0; }
  // Stops the pipeline and answers the file's BLAKE3 over its size at open, or the
  // known hash when held chunks were not read; none before start, after a read
  // failure and at a second call. Only after every chunk has gone out: fails with
  // "the file was not read to its end before the hash was asked for" when chunks had
  // not all passed through yet, and with "reader thread failed".
  Result<std::optional<std::string>> finish() override;
  // mode & 0o777 at open.
  std::optional<uint32_t> mode() const override { return mode_; }
  // Modification time at open, whole seconds since the Unix epoch.
  std::optional<int64_t> mtime() const override { return mtime_; }
  uint64_t index_len() const override { return 0; }
  bool is_tree() const override { return false; }

  // The hash adopted at open, if any.
  const std::optional<std::string>& known_blake3() const { return known_blake3_; }
  // The pipeline's pool while started (null before start and after finish), for its
  // counters.
  const BufferPool* buffer_pool() const { return pipeline_.pool(); }

  FileSource(Key, std::filesystem::path path, std::shared_ptr<const UniqueFd> file, uint64_t size,
             uint32_t mode, int64_t mtime, std::optional<std::string> known);

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<const UniqueFd> file_;
  const uint64_t size_;
  const uint32_t mode_;
  const int64_t mtime_;
  const std::optional<std::string> known_blake3_;
  const std::shared_ptr<SourceHeldRanges> held_ranges_;
  ChunkPipeline pipeline_;
};

// A lane's stream of a file source's chunks.
class FileChunkStream final : public ChunkStream {
 public:
  FileChunkStream(ChunkCursorEnds ends, std::shared_ptr<const UniqueFd> file)
      : cursor_(std::move(ends)), file_(std::move(file)) {}

  NextChunk next_chunk() override { return cursor_.next_chunk(); }
  // Fails with "no chunk in hand for byte <offset>" or "byte <offset> is outside the
  // chunk in hand (file changed during the copy?)".
  Status read_in_hand(uint64_t offset, std::span<uint8_t> out) const override;
  // Reads the file again. Fails with the cause under "read failed at byte <offset>"
  // ("failed to fill whole buffer" for a file that has become shorter).
  Status read_from_disk(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  ChunkCursor cursor_;
  std::shared_ptr<const UniqueFd> file_;
};

}  // namespace tarlume
