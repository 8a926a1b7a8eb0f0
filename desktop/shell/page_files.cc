/*
 * Finds a packed page file by binary search and decompresses it, accepting only a result of
 * exactly the recorded size.
 */
#include "desktop/shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/error.h"

namespace tarlume {

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path) {
  // Gives the first path not below the one sought: "/b" among "/a" and "/c" lands on "/c", which
  // the equality check rejects.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const PageFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

Status unpack_page_file(const PageFile& file, std::string& out) {
  out.resize(file.size);
  size_t got = file.size;
  // Exactly `size` bytes of room: a longer stream fails for want of output.
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      file.brotli.size(), file.brotli.data(), &got, reinterpret_cast<uint8_t*>(out.data()));
  // A shorter stream can decompress successfully, so the count is compared too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || got != file.size) {
    out.clear();
    return Error::msg("page file " + std::string(file.path) + " is damaged");
  }
  return {};
}

}  // namespace tarlume
