// Feeds arbitrary bytes to chunk_list_decode: it fails with one of its five texts or
// yields a list that keeps every rule and encodes back to exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/delta/chunk_list.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  tarlume::Result<tarlume::ChunkList> list = tarlume::chunk_list_decode(in);
  if (!list.ok()) {
    const std::string text = list.error().text();
    check(text == "not a chunk list this version reads" ||
          (text.starts_with("a chunk size of ") &&
           text.ends_with(" bytes is not one this version uses")) ||
          text == "the chunk list is cut short or too long" ||
          text == "the chunk list has a chunk of an impossible size" ||
          text == "the chunk list does not add up to the file's size");
    return 0;
  }
  check(tarlume::chunk_size_check(list->chunk).ok());
  uint64_t sum = 0;
  for (size_t i = 0; i < list->entries.size(); ++i) {
    const uint64_t len = list->entries[i].len;
    check(len >= 1 && len <= uint64_t{list->chunk} * 4);
    check(i + 1 == list->entries.size() || len >= list->chunk / 4);
    sum += len;
  }
  check(sum == list->size);
  check(tarlume::chunk_list_encode(*list) == std::vector<uint8_t>(in.begin(), in.end()));
  return 0;
}
