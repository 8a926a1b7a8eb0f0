// Reads and writes the tree index, the JSON listing at the head of a packed folder
// payload, and checks the entry paths a peer sends before anything is made from them.
//
// Written form (byte-exact, what both ends hash): compact JSON with the keys in the
// order "v", "name", "entries" and, in every entry, "p", "s", "m", "t", "d", then one
// line feed. Read form: white space around the object, keys in any order, unknown
// keys skipped, a repeated key refused, only "p" required in an entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tarlume {

// The largest index a receiver accepts: far above what a real folder needs (a few
// million entries), low enough that an offer cannot make it allocate without limit.
// A tree sink refuses a longer `index_len` with kBadTreeIndexLength; tree_build
// refuses to write one.
inline constexpr uint64_t TREE_INDEX_MAX_BYTES = 268'435'456;
// Followed by the offered index length in decimal.
inline constexpr std::string_view kBadTreeIndexLength = "bad tree index length ";

// What a receiver spends on one index, bounding entry count and index bytes together:
// the index bytes, and for every entry its path plus TREE_INDEX_ENTRY_COST (the
// PackedFile record, the path's heap block, a slot should the entries need sorting).
// The worst index it accepts stays below 512 MiB of memory with the process around it.
inline constexpr uint64_t TREE_INDEX_MEMORY_MAX = 402'653'184;
inline constexpr uint64_t TREE_INDEX_ENTRY_COST = 128;

// The memory an index of `index_len` bytes costs with `entries` entries whose paths
// add up to `path_bytes`, as TREE_INDEX_MEMORY_MAX counts it. Cannot fail; any thread.
inline uint64_t tree_index_cost(uint64_t index_len, uint64_t entries, uint64_t path_bytes) {
  return index_len + path_bytes + entries * TREE_INDEX_ENTRY_COST;
}

// Names this system keeps inside a part folder or a receiving folder: the saved
// index, a part folder within a receiving folder, the hold folder, and the temporary
// file the index is saved through (save_file's "<path>.tmp"). A sender leaves
// items of these names out.
inline constexpr std::string_view kReservedTreeNames[] = {".tarlume-index", ".tarlume-part", ".tarlume-held",
                                                          ".tarlume-index.tmp"};

// Whether `name` (one path component, as bytes) is one of kReservedTreeNames. Cannot
// fail; any thread.
bool is_reserved_tree_name(std::string_view name);

// The files a part folder holds next to the received tree: the saved index and the
// temporary it is saved through. A received entry whose first part bears one of these
// names would overwrite the index or be overwritten by it.
inline constexpr std::string_view kPartFolderOwnNames[] = {".tarlume-index", ".tarlume-index.tmp"};

// Whether `name` (one path component) is named as one of the engine's state files:
// ".tarlume-index", ".tarlume-part", ".tarlume-held", a name ending in ".tarlume-part",
// ".tarlume-part.resume" or ".tarlume-part.seed", or any of these followed by ".tmp".
// A received entry of such a name is laid out like any other but is never moved to
// the destination: a later receive there would take it for its own. Cannot fail; any
// thread.
bool is_engine_state_name(std::string_view name);

// A path below a tree's root, kept as its bytes, parts joined with "/". Not a
// std::filesystem::path, which splits itself into components when made: for a tree of
// 100,000 files that costs more than listing them. It reads like one where the engine
// uses it (native, c_str, joining onto a folder, conversion).
class TreePath {
 public:
  TreePath() = default;
  TreePath(std::string bytes) : bytes_(std::move(bytes)) {}
  TreePath(const char* bytes) : bytes_(bytes) {}

  const std::string& native() const { return bytes_; }
  const char* c_str() const { return bytes_.c_str(); }
  const std::string& string() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  operator std::filesystem::path() const { return std::filesystem::path(bytes_); }

  friend bool operator==(const TreePath& a, const TreePath& b) { return a.bytes_ == b.bytes_; }
  friend std::filesystem::path operator/(const std::filesystem::path& folder, const TreePath& p) {
    return folder / p.bytes_;
  }
  friend std::ostream& operator<<(std::ostream& os, const TreePath& p) { return os << p.bytes_; }

 private:
  std::string bytes_;
};

// One folder or regular file of the listing.
struct IndexEnt {
  std::string p;       // relative path, parts joined with "/"
  uint64_t s = 0;      // size in bytes; 0 for a folder
  uint32_t m = 0;      // permission bits (mode & 0777)
  int64_t t = 0;       // modification time, whole seconds since the Unix epoch
  bool d = false;      // a folder
  bool operator==(const IndexEnt&) const = default;
};
// The record's fields for the JSON reader: "p" required, the rest defaulted.
void json_fields(json::Fields& f, IndexEnt& e);

struct TreeIndex {
  uint32_t v = 1;
  std::string name;  // root name of the payload; carried, not checked
  std::vector<IndexEnt> entries;

  // Parses index bytes in the read form and requires "v" 1. Fails with the JSON
  // reader's error (syntax, missing, repeated or mistyped key, number out of range,
  // trailing text) or "unsupported tree index version <v>". Any thread.
  static Result<TreeIndex> read(std::span<const uint8_t> bytes);
};
// The record's fields for the JSON reader: all three required.
void json_fields(json::Fields& f, TreeIndex& t);

// Reads index bytes as TreeIndex::read does, but hands every entry to `each`, in
// order, instead of keeping the list: the same entry object is reused, so `each` may
// move its fields away. The root name goes to `name`. Fails, in this order of
// precedence, with TreeIndex::read's errors (the whole text is read even after `each`
// failed), then "unsupported tree index version <v>", then the first failure of `each`
// (no entry after it is handed over). Any thread.
Status tree_index_scan(std::span<const uint8_t> bytes, std::string& name,
                       const std::function<Status(IndexEnt&)>& each);

// Writes the index bytes entry by entry, so that a listing need not be kept twice
// (once as entries, once as text). One thread.
class TreeIndexWriter {
 public:
  explicit TreeIndexWriter(std::string_view name);
  TreeIndexWriter(const TreeIndexWriter&) = delete;
  TreeIndexWriter& operator=(const TreeIndexWriter&) = delete;

  // Appends one entry. Never fails.
  void add(std::string_view p, uint64_t s, uint32_t m, int64_t t, bool d);
  // Bytes written so far.
  size_t size() const { return text_.size(); }
  // The finished index, line feed included; the writer is spent. Never fails.
  std::vector<uint8_t> finish();

 private:
  std::string text_;
  json::Writer w_;
};

// The index bytes of a listing in the written form, line feed included. Never fails;
// any thread.
std::vector<uint8_t> tree_index_bytes(std::string_view name, std::span<const IndexEnt> entries);

// The relative path of a received entry. Refused: an empty path, a leading "/", a NUL
// byte, an empty part, a part "." or "..", and a first part that is one of
// kPartFolderOwnNames. Any other byte is allowed, the engine's state names included.
// Fails with "bad path in tree index: " followed by `p` as received. Any thread.
Result<TreePath> check_index_path(std::string_view p);
// The same check without making the path. Any thread.
Status index_path_check(std::string_view p);

// Orders relative paths part by part ("a" < "a/b" < "a-b" < "a0"): byte order with "/"
// below every other byte, which is the order tree_build lists a folder in, and in
// which the paths below a file "a" would come right after "a". Negative, 0 or
// positive. Cannot fail; any thread.
int index_path_order(std::string_view a, std::string_view b);
// Whether `inner` lies below `outer` ("a/b" below "a", not "ab"). Any thread.
bool index_path_below(std::string_view inner, std::string_view outer);

// The components of a path given as its bytes, as text (invalid UTF-8 replaced by U+FFFD) joined with "/":
// repeated and trailing slashes and "." parts after the first are not components; a
// root is the component "/". Cannot fail; any thread.
std::string path_slash_text(std::string_view path);

}  // namespace tarlume
