// Lays out the worst tree indexes a receiver accepts, as a tree sink does (the index
// arriving in 1 MiB writes through packed_write_at), and prints for each the index
// size, entries, time and the peak resident memory of the process. One shape per run,
// so each peak is its own:
//   tree_index_mem <short|short-reversed|paths16|long|escaped> <scratch folder>
// With /usr/bin/time -v around it the kernel's figure can be checked against ours.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/tree/packed_tree.h"
#include "engine/tree/tree_index.h"

namespace {

using namespace tarlume;

// One shape: the text of entry i (with its leading comma when i > 0) and the bytes of
// its path as a receiver decodes it.
struct Shape {
  uint64_t entries = 0;
  std::function<void(uint64_t i, std::string& out, uint64_t& path_bytes, uint64_t& file_bytes)> entry;
};

constexpr std::string_view kHead = R"({"v":1,"name":"w","entries":[)";
constexpr std::string_view kTail = "]}\n";

// Base-36 digits of i, `width` wide.
std::string name_of(uint64_t i, size_t width) {
  std::string s(width, '0');
  for (size_t k = width; k-- > 0 && i > 0; i /= 36) s[k] = "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
  return s;
}

struct Totals {
  uint64_t index_len = 0;
  uint64_t path_bytes = 0;
  uint64_t file_bytes = 0;
};

Totals measure(const Shape& shape) {
  Totals t{kHead.size() + kTail.size(), 0, 0};
  std::string text;
  for (uint64_t i = 0; i < shape.entries; ++i) {
    text.clear();
    shape.entry(i, text, t.path_bytes, t.file_bytes);
    t.index_len += text.size();
  }
  return t;
}

// The most entries of `make(n)` that a receiver accepts. Every entry of these shapes
// but the first (which has no comma) has the same text length, so two samples give
// the totals of any n.
Shape largest_accepted(const std::function<Shape(uint64_t)>& make, uint64_t hi) {
  const Totals one = measure(make(1));
  const Totals two = measure(make(2));
  const auto totals_of = [&](uint64_t n) {
    return Totals{one.index_len + (n - 1) * (two.index_len - one.index_len),
                  one.path_bytes + (n - 1) * (two.path_bytes - one.path_bytes), 0};
  };
  uint64_t lo = 1;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    const Totals t = totals_of(mid);
    const bool fits = t.index_len <= TREE_INDEX_MAX_BYTES &&
                      tree_index_cost(t.index_len, mid, t.path_bytes) <= TREE_INDEX_MEMORY_MAX;
    if (fits) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return make(lo);
}

Shape short_files(uint64_t n, bool reversed) {
  return Shape{n, [n, reversed](uint64_t i, std::string& out, uint64_t& path_bytes, uint64_t& file_bytes) {
                 const uint64_t k = reversed ? n - 1 - i : i;
                 if (i > 0) out += ',';
                 const std::string p = "d/" + name_of(k, 6);
                 out += R"({"p":")" + p + R"(","s":1})";
                 path_bytes += p.size();
                 file_bytes += 1;
               }};
}

Shape paths16(uint64_t n) {
  return Shape{n, [](uint64_t i, std::string& out, uint64_t& path_bytes, uint64_t& file_bytes) {
                 if (i > 0) out += ',';
                 // 16 bytes: just past the length a string keeps without a heap block.
                 const std::string p = "d/" + name_of(i, 14);
                 out += R"({"p":")" + p + R"(","s":1})";
                 path_bytes += p.size();
                 file_bytes += 1;
               }};
}

long peak_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tree_index_mem <short|short-reversed|paths16|long|escaped> <scratch folder>\n");
    return 2;
  }
  const std::string which = argv[1];
  const std::filesystem::path scratch = argv[2];
  Shape shape;
  // A single path of `long_path` bytes instead of `shape`, fed in pieces so that this
  // program never holds its text.
  uint64_t long_path = 0;
  bool escaped = false;
  Totals totals;
  if (which == "short" || which == "short-reversed") {
    const bool reversed = which == "short-reversed";
    shape = largest_accepted([reversed](uint64_t n) { return short_files(n, reversed); }, 20'000'000);
    totals = measure(shape);
  } else if (which == "paths16") {
    shape = largest_accepted(paths16, 20'000'000);
    totals = measure(shape);
  } else if (which == "long" || which == "escaped") {
    escaped = which == "escaped";
    const std::string_view open = R"({"p":"d)";
    const std::string_view close = R"(","s":1})";
    const auto len_of = [&](uint64_t n) {
      return kHead.size() + open.size() + (escaped ? 6 : 1) * n + close.size() + kTail.size();
    };
    uint64_t lo = 1, hi = TREE_INDEX_MAX_BYTES;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo + 1) / 2;
      const bool fits = len_of(mid) <= TREE_INDEX_MAX_BYTES &&
                        tree_index_cost(len_of(mid), 1, 1 + mid) <= TREE_INDEX_MEMORY_MAX;
      if (fits) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    long_path = lo;
    shape.entries = 1;
    totals = Totals{len_of(lo), 1 + lo, 1};
  } else {
    std::fprintf(stderr, "unknown shape %s\n", which.c_str());
    return 2;
  }
  const long before_kib = peak_kib();

  std::error_code ec;
  std::filesystem::remove_all(scratch / "part", ec);
  TreeAssembly state(totals.index_len, PENDING_WRITES_MAX_BYTES, totals.index_len + totals.file_bytes);
  OpenFileCache cache;
  const auto start = std::chrono::steady_clock::now();
  std::string chunk;
  uint64_t offset = 0;
  Status status;
  constexpr size_t kWrite = size_t{1} << 20;
  // Cut into writes of 1 MiB, as lanes deliver a payload.
  const auto feed = [&](std::string_view text) {
    while (!text.empty() && status.ok()) {
      const size_t n = std::min(text.size(), kWrite - chunk.size());
      chunk.append(text.substr(0, n));
      text.remove_prefix(n);
      if (chunk.size() < kWrite) continue;
      status = packed_write_at(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), offset, state,
                               scratch / "part", scratch / "index", cache);
      offset += chunk.size();
      chunk.clear();
    }
  };
  feed(kHead);
  if (long_path > 0) {
    feed(R"({"p":"d)");
    const std::string piece(escaped ? 6 * 4096 : 4096, 'x');
    std::string escapes;
    for (int k = 0; k < 4096; ++k) escapes += "\\u0001";
    for (uint64_t done = 0; done < long_path; done += 4096) {
      const uint64_t n = std::min<uint64_t>(4096, long_path - done);
      feed(std::string_view(escaped ? escapes : piece).substr(0, (escaped ? 6 : 1) * n));
    }
    feed(R"(","s":1})");
  } else {
    std::string text;
    for (uint64_t i = 0; i < shape.entries && status.ok(); ++i) {
      text.clear();
      uint64_t unused_path = 0, unused_files = 0;
      shape.entry(i, text, unused_path, unused_files);
      feed(text);
    }
  }
  feed(kTail);
  if (status.ok() && !chunk.empty()) {
    status = packed_write_at(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()), offset, state,
                             scratch / "part", scratch / "index", cache);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string outcome =
      !status.ok() ? "refused: " + status.error().text() : state.layout() ? "laid out" : "incomplete";
  std::printf("%-15s index %10llu bytes  %9llu entries  cost %5.1f MiB  %s  %6.2f s  peak %6.1f MiB (%.1f before)\n",
              which.c_str(), static_cast<unsigned long long>(totals.index_len),
              static_cast<unsigned long long>(shape.entries),
              static_cast<double>(tree_index_cost(totals.index_len, shape.entries, totals.path_bytes)) / 1048576.0,
              outcome.c_str(), seconds, static_cast<double>(peak_kib()) / 1024.0,
              static_cast<double>(before_kib) / 1024.0);
  std::filesystem::remove_all(scratch / "part", ec);
  return status.ok() ? 0 : 1;
}
