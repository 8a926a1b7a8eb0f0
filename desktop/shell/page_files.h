// The page files the program carries, each compressed with Brotli at build time
// (page-pack), in a table sorted by path; and the reading of one back.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarlume {

struct PageFile {
  std::string_view path;  // within the page's origin, from "/": "/index.html"
  std::string_view mime;  // the exact type it is served with: "text/javascript"
  std::span<const unsigned char> brotli;
  std::size_t size = 0;   // bytes once decompressed
};

// The window's page (desktop/web/), sorted by path. Made at build time; never fails.
std::span<const PageFile> app_page_files();

// The file at `path` of `files` (sorted by path), or nullptr. Fails: never. Thread: any.
const PageFile* find_page_file(std::span<const PageFile> files, std::string_view path);

// The file's bytes, decompressed into `out` (replaced; its capacity is kept, so a
// caller that serves many requests allocates once).
// Fails: "page file /x is damaged" when the bytes do not decompress to `size` bytes.
// Thread: any.
Status unpack_page_file(const PageFile& file, std::string& out);

}  // namespace tarlume
