// Keeps the BLAKE3 subtrees of a file hashed so far, as its ranges arrive in any order.
//
// Written ranges are cut into subtrees and hashed on arrival; their chaining values
// are kept by offset and joined with their siblings as these turn up, and the root
// is put together at the end, reading back from disk only what was never hashed
// (partial chunks at range edges, data that bypassed the hash). The same structure
// serves a single file and a folder's packed payload; only the reader differs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "engine/treehash/blake3_subtree.h"

namespace tarlume {

// A subtree [offset, offset + length) of the input, not yet hashed.
struct TreeHashSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const TreeHashSpan&) const = default;
};

// A hashed subtree: what treehash_add returns and treehash_merge stores.
struct TreeHashPiece {
  uint64_t offset = 0;
  ChainingValue cv{};
  uint64_t length = 0;
};

// A stored piece, keyed by its offset in TreeHash::pieces.
struct TreeHashNode {
  ChainingValue cv{};
  uint64_t length = 0;
};

struct TreeHash {
  // Length of the whole file or payload, when known.
  std::optional<uint64_t> total;
  // Offsets of the right-edge nodes for `total` (treehash_layout); empty while the
  // total is unknown.
  std::vector<uint64_t> spine;
  // Subtrees hashed so far, at most one per offset; merging keeps it to a handful of
  // entries per gap in the received data. With a known total every entry is a node of
  // the input's tree below the root.
  std::map<uint64_t, TreeHashNode> pieces;
};

// Reads exactly out.size() bytes of the file or payload at `offset`; anything less
// (an end of file included) is a failure.
using TreeHashReader = std::function<Status(uint64_t offset, std::span<uint8_t> out)>;

// An empty tree hash for an input of `total` bytes, or of a length not known yet.
// Cannot fail; any thread.
TreeHash treehash_new(std::optional<uint64_t> total);

// Offsets of the right-edge nodes of an input of n bytes, starting with 0: each next
// one is the last plus the left child of what remains, while more than 1024 bytes
// remain. 3000 gives [0, 2048]; 7168 gives [0, 4096, 6144]; n <= 1024 gives [0].
// Cannot fail; any thread.
std::vector<uint64_t> treehash_layout(uint64_t n);

// Walks the subtrees that cover [start, end), start a multiple of 1024, in ascending
// order, without allocating. A partial chunk counts only where the range ends the
// input (total known and end == total); the whole input is never a subtree. A start
// that is not a multiple of 1024 is a programming error (fatal).
// Cannot fail; any thread.
class TreeHashSpans {
 public:
  TreeHashSpans(uint64_t start, uint64_t end, std::optional<uint64_t> total);
  // The next span, or false when the range is covered.
  bool next(TreeHashSpan& span);

 private:
  uint64_t cur_;
  uint64_t end_;
  std::optional<uint64_t> total_;
  bool to_end_;
  bool done_ = false;
};

// All the spans of TreeHashSpans (start, end, total) in a list.
// Cannot fail; any thread.
std::vector<TreeHashSpan> treehash_spans(uint64_t start, uint64_t end,
                                         std::optional<uint64_t> total);

// Hashes the whole chunks of the range `bytes` written at `offset` (and its last
// partial chunk when it ends an input of known total) as subtrees, and replaces the
// contents of `out` with their pieces in ascending order. Nothing else is hashed, so
// a range that does not start and end on chunk edges leaves its edge chunks to the
// read-back. Allocates only when `out` must grow (a few entries per range).
// Cannot fail; any thread, without holding the lock of the TreeHash.
void treehash_add(uint64_t offset, std::span<const uint8_t> bytes, std::optional<uint64_t> total,
                  std::vector<TreeHashPiece>& out);
// The same, returning the pieces.
std::vector<TreeHashPiece> treehash_add(uint64_t offset, std::span<const uint8_t> bytes,
                                        std::optional<uint64_t> total);

// Stores one piece, joining it with its siblings already stored as far as they go;
// the root's two children stay apart. A piece stored under an offset already held
// replaces it.
// Cannot fail; under the lock that guards `th`.
void treehash_merge(TreeHash& th, uint64_t offset, const ChainingValue& cv, uint64_t length);
void treehash_merge(TreeHash& th, const TreeHashPiece& piece);

// Chaining value of the node [offset, offset + length): from the stored piece of
// exactly that extent, else from its two children when any piece lies inside it,
// else read back. Pieces it uses are removed.
// Fails with "cannot read the file back to check it" over the reader's failure.
// The thread that holds `th` alone.
Result<ChainingValue> treehash_range(TreeHash& th, uint64_t offset, uint64_t length,
                                     const TreeHashReader& reader, std::vector<uint8_t>& buffer);

// Reads the node [offset, offset + length) back and hashes it as a subtree at that
// offset, in reads of max(buffer capacity, 1 MiB) rounded down to a power of two,
// growing `buffer` to one read if it is smaller.
// Fails with "cannot read the file back to check it" over the reader's failure.
// Any thread (the reader permitting).
Result<ChainingValue> treehash_read_back(const TreeHashReader& reader, uint64_t offset,
                                         uint64_t length, std::vector<uint8_t>& buffer);

// BLAKE3 of the whole input of n bytes. A total that was unknown or differs is set to
// n first, dropping the pieces that cannot be nodes of the final tree. Holes are
// read back; an input of at most 1024 bytes is read back whole. Consumes the pieces
// it uses.
// Fails with "cannot read the file back to check it" over the reader's failure (a
// file shorter than n included).
// The thread that holds `th` alone, after all adding and merging has ended.
Result<Blake3Hash> treehash_root(TreeHash& th, uint64_t n, const TreeHashReader& reader,
                                 std::vector<uint8_t>& buffer);

}  // namespace tarlume
