#include "engine/data/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "base/file_io.h"
#include "base/path_text.h"

namespace tarlume {
namespace {

constexpr SourceTexts kFileTexts{
    "tarlume-read",
    "tarlume-merge",
    "read failed at byte ",
    "file source not started",
    "file ended early (was it changed during the copy?)",
    " is outside the chunk in hand (file changed during the copy?)",
    "reader thread failed",
    "the file was not read to its end before the hash was asked for",
};

// The last component of a path when it is a normal name, else empty. Trailing
// slashes and "." components are not components of their own (so "dir/a.bin/." names
// a.bin), which std::filesystem::path::filename does not do.
std::string_view last_normal_name(std::string_view path) {
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return {};
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(start, end - start);
    if (part == ".." || (part == "." && start == 0)) return {};
    if (part != ".") return part;
    end = start;
  }
}

}  // namespace

std::string file_source_name(const std::filesystem::path& path) {
  const std::string_view last = last_normal_name(path.native());
  return last.empty() ? std::string("file") : lossy_utf8(last);
}

FileSource::FileSource(Key, std::filesystem::path path, std::shared_ptr<const UniqueFd> file, uint64_t size,
                       uint32_t mode, int64_t mtime, std::optional<std::string> known)
    : PipelineSource(kFileTexts, size, std::move(known)),
      path_(std::move(path)),
      file_(std::move(file)),
      mode_(mode),
      mtime_(mtime) {}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path,
                                                     const std::optional<KnownFileHash>& known) {
  // O_NONBLOCK so that a FIFO in place of the file is refused below instead of
  // waiting for a writer; it changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::last_os().context("cannot open " + path_text(path));
  auto file = std::make_shared<UniqueFd>(fd);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode)) return Error::msg(path_text(path) + " is not a regular file");
  // A refusal costs only read-ahead, so it is not worth a failure.
  static_cast<void>(::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL));

  const auto size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = st.st_mtim.tv_sec;
  std::optional<std::string> adopted;
  if (known && known->size == size && known->mtime == mtime) adopted = known->blake3;
  return std::make_unique<FileSource>(Key(), path, std::move(file), size,
                                      static_cast<uint32_t>(st.st_mode & 0777), mtime, std::move(adopted));
}

std::function<ChunkReader()> FileSource::reader_maker() const {
  return [file = file_] {
    return ChunkReader([file](uint64_t offset, std::span<uint8_t> out) {
      return pread_exact(file->get(), out, offset);
    });
  };
}

std::unique_ptr<ChunkStream> FileSource::make_stream(ChunkCursorEnds ends) const {
  return std::make_unique<FileChunkStream>(std::move(ends), file_);
}

FileChunkStream::FileChunkStream(ChunkCursorEnds ends, std::shared_ptr<const UniqueFd> file)
    : PipelineChunkStream(std::move(ends), kFileTexts.outside_in_hand), file_(std::move(file)) {}

Status FileChunkStream::read_from_disk(uint64_t offset, std::span<uint8_t> out) const {
  return pread_exact(file_->get(), out, offset).context(std::string(kFileTexts.read_failed) + std::to_string(offset));
}

}  // namespace tarlume
