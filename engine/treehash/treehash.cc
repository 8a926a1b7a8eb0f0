#include "engine/treehash/treehash.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#include "base/fatal.h"

namespace tarlume {
namespace {

constexpr uint64_t kChunk = kBlake3ChunkLen;
// Smallest read-back step, so that holes are read in large sequential reads.
constexpr uint64_t kMinReadStep = uint64_t{1} << 20;
constexpr const char* kReadBackFailed = "cannot read the file back to check it";

// Left child of a node of len > 1024 bytes: the largest power of two below len.
uint64_t left_of(uint64_t len) { return std::bit_floor(len - 1); }

// Worth of the lowest set bit; offset > 0.
uint64_t low_bit(uint64_t offset) { return offset & (~offset + 1); }

// Index of `offset` in the spine, or -1.
ptrdiff_t spine_index(const std::vector<uint64_t>& spine, uint64_t offset) {
  const auto it = std::lower_bound(spine.begin(), spine.end(), offset);
  if (it == spine.end() || *it != offset) return -1;
  return std::distance(spine.begin(), it);
}

Result<ChainingValue> read_node(const TreeHashReader& reader, uint64_t offset, uint64_t length,
                                uint64_t step, std::span<uint8_t> buffer) {
  if (length <= step) {
    const std::span<uint8_t> out = buffer.first(length);
    TL_TRY(reader(offset, out));
    return blake3_subtree_cv(offset, out);
  }
  // Only nodes larger than a step get here, and their left children are whole steps,
  // so every read but the last in the node is exactly one step.
  const uint64_t left_len = left_of(length);
  TL_ASSIGN(const ChainingValue left, read_node(reader, offset, left_len, step, buffer));
  TL_ASSIGN(const ChainingValue right,
            read_node(reader, offset + left_len, length - left_len, step, buffer));
  return blake3_parent_cv(left, right);
}

// Makes room for one read of min(step, length) bytes and returns it.
std::span<uint8_t> grow_to(std::vector<uint8_t>& buffer, uint64_t step, uint64_t length) {
  const uint64_t want = std::min(step, length);
  if (buffer.size() < want) buffer.resize(want);
  return std::span<uint8_t>(buffer);
}

// Whether a piece may stay once the final length n is known: any piece that can still
// be a node of the tree of n bytes.
bool may_be_node(uint64_t offset, uint64_t length, uint64_t n) {
  const uint64_t end = offset + length;
  if (end > n) return false;
  if (end == n) return true;
  return std::has_single_bit(length) && offset % length == 0;
}

}  // namespace

TreeHash treehash_new(std::optional<uint64_t> total) {
  TreeHash th;
  th.total = total;
  if (total) th.spine = treehash_layout(*total);
  return th;
}

std::vector<uint64_t> treehash_layout(uint64_t n) {
  std::vector<uint64_t> spine{0};
  while (n - spine.back() > kChunk) spine.push_back(spine.back() + left_of(n - spine.back()));
  return spine;
}

TreeHashSpans::TreeHashSpans(uint64_t start, uint64_t end, std::optional<uint64_t> total)
    : cur_(start), end_(end), total_(total), to_end_(total && end == *total) {
  if (start % kChunk != 0) fatal("tree hash spans from an offset that is not chunk-aligned");
}

bool TreeHashSpans::next(TreeHashSpan& span) {
  if (done_ || cur_ >= end_) return false;
  const uint64_t rest = end_ - cur_;
  uint64_t d = 0;
  if (to_end_) {
    if (cur_ > 0 && rest <= low_bit(cur_)) {
      // The right-edge node that ends the input, partial chunk and all.
      span = {cur_, rest};
      done_ = true;
      return true;
    }
    if (cur_ > 0) {
      d = std::min(low_bit(cur_), std::bit_floor(rest));
    } else {
      d = std::bit_floor(end_);
      // The whole input is the root, never a subtree.
      if (end_ < kChunk || d == *total_) {
        done_ = true;
        return false;
      }
    }
  } else {
    // A partial chunk inside the input waits for the read-back.
    if (rest < kChunk) {
      done_ = true;
      return false;
    }
    d = std::bit_floor(rest);
    if (cur_ > 0) {
      d = std::min(d, low_bit(cur_));
    } else if (total_ && d == *total_) {
      done_ = true;
      return false;
    }
  }
  span = {cur_, d};
  cur_ += d;
  return true;
}

std::vector<TreeHashSpan> treehash_spans(uint64_t start, uint64_t end,
                                         std::optional<uint64_t> total) {
  std::vector<TreeHashSpan> out;
  TreeHashSpans spans(start, end, total);
  for (TreeHashSpan s; spans.next(s);) out.push_back(s);
  return out;
}

void treehash_add(uint64_t offset, std::span<const uint8_t> bytes, std::optional<uint64_t> total,
                  std::vector<TreeHashPiece>& out) {
  out.clear();
  const uint64_t e = offset + bytes.size();
  const uint64_t start = (offset + kChunk - 1) / kChunk * kChunk;
  // A range that ends the input keeps its last partial chunk.
  const uint64_t end = (total && e == *total) ? e : e / kChunk * kChunk;
  if (start >= end) return;
  TreeHashSpans spans(start, end, total);
  for (TreeHashSpan s; spans.next(s);) {
    const ChainingValue cv = blake3_subtree_cv(s.offset, bytes.subspan(s.offset - offset, s.length));
    out.push_back({s.offset, cv, s.length});
  }
}

std::vector<TreeHashPiece> treehash_add(uint64_t offset, std::span<const uint8_t> bytes,
                                        std::optional<uint64_t> total) {
  std::vector<TreeHashPiece> out;
  treehash_add(offset, bytes, total, out);
  return out;
}

void treehash_merge(TreeHash& th, uint64_t offset, const ChainingValue& cv, uint64_t length) {
  auto& pieces = th.pieces;
  // The joined root would be the whole input: its two children stay stored as they are.
  const auto is_root = [&th](uint64_t o, uint64_t len) {
    return th.total && o == 0 && len == *th.total;
  };
  uint64_t o = offset;
  uint64_t len = length;
  ChainingValue c = cv;
  // A sibling's map node, reused for the store so that a merge allocates nothing.
  std::map<uint64_t, TreeHashNode>::node_type spare;
  for (;;) {
    if (len >= kChunk && std::has_single_bit(len) && o % len == 0) {
      if ((o / len) % 2 == 1) {
        const auto it = pieces.find(o - len);
        if (it != pieces.end() && it->second.length == len && !is_root(o - len, 2 * len)) {
          c = blake3_parent_cv(it->second.cv, c);
          o -= len;
          len *= 2;
          spare = pieces.extract(it);
          continue;
        }
      } else {
        const auto it = pieces.find(o + len);
        if (it != pieces.end()) {
          const uint64_t s = it->second.length;
          // Either an equal sibling, or the right-edge node whose left child this is.
          bool sibling = s == len;
          if (!sibling && th.total && o + len + s == *th.total) {
            const ptrdiff_t j = spine_index(th.spine, o);
            sibling = j >= 0 && static_cast<size_t>(j) + 1 < th.spine.size() &&
                      th.spine[static_cast<size_t>(j) + 1] == o + len;
          }
          if (sibling && !is_root(o, len + s)) {
            c = blake3_parent_cv(c, it->second.cv);
            len += s;
            spare = pieces.extract(it);
            continue;
          }
        }
      }
    } else if (th.total && o + len == *th.total) {
      // A right-edge node joins its left sibling, the previous spine node's left child.
      const ptrdiff_t j = spine_index(th.spine, o);
      if (j >= 1) {
        const uint64_t prev = th.spine[static_cast<size_t>(j) - 1];
        const auto it = pieces.find(prev);
        if (it != pieces.end() && it->second.length == o - prev && !is_root(prev, o - prev + len)) {
          c = blake3_parent_cv(it->second.cv, c);
          len += o - prev;
          o = prev;
          spare = pieces.extract(it);
          continue;
        }
      }
    }
    break;
  }
  const TreeHashNode node{c, len};
  const auto it = pieces.find(o);
  if (it != pieces.end()) {
    it->second = node;
  } else if (spare) {
    spare.key() = o;
    spare.mapped() = node;
    pieces.insert(std::move(spare));
  } else {
    pieces.emplace(o, node);
  }
}

void treehash_merge(TreeHash& th, const TreeHashPiece& piece) {
  treehash_merge(th, piece.offset, piece.cv, piece.length);
}

Result<ChainingValue> treehash_read_back(const TreeHashReader& reader, uint64_t offset,
                                         uint64_t length, std::vector<uint8_t>& buffer) {
  // Whole powers of two keep every read but the last of a node the same size.
  const uint64_t step = std::bit_floor(std::max<uint64_t>(buffer.capacity(), kMinReadStep));
  Result<ChainingValue> cv = read_node(reader, offset, length, step, grow_to(buffer, step, length));
  if (!cv.ok()) return std::move(cv).error().context(kReadBackFailed);
  return cv;
}

Result<ChainingValue> treehash_range(TreeHash& th, uint64_t offset, uint64_t length,
                                     const TreeHashReader& reader, std::vector<uint8_t>& buffer) {
  if (const auto it = th.pieces.find(offset);
      it != th.pieces.end() && it->second.length == length) {
    const ChainingValue cv = it->second.cv;
    th.pieces.erase(it);
    return cv;
  }
  if (length > kChunk) {
    const auto inside = th.pieces.lower_bound(offset);
    if (inside != th.pieces.end() && inside->first < offset + length) {
      const uint64_t left_len = left_of(length);
      TL_ASSIGN(const ChainingValue left, treehash_range(th, offset, left_len, reader, buffer));
      TL_ASSIGN(const ChainingValue right,
                treehash_range(th, offset + left_len, length - left_len, reader, buffer));
      return blake3_parent_cv(left, right);
    }
  }
  return treehash_read_back(reader, offset, length, buffer);
}

Result<Blake3Hash> treehash_root(TreeHash& th, uint64_t n, const TreeHashReader& reader,
                                 std::vector<uint8_t>& buffer) {
  if (!th.total || *th.total != n) {
    th.total = n;
    th.spine = treehash_layout(n);
    std::erase_if(th.pieces, [n](const auto& entry) {
      return !may_be_node(entry.first, entry.second.length, n);
    });
  }
  if (n <= kChunk) {
    if (n == 0) return blake3_hash({});
    const std::span<uint8_t> out = grow_to(buffer, n, n).first(n);
    if (Status read = reader(0, out); !read.ok()) {
      return std::move(read).error().context(kReadBackFailed);
    }
    return blake3_hash(out);
  }
  const uint64_t left_len = left_of(n);
  TL_ASSIGN(const ChainingValue left, treehash_range(th, 0, left_len, reader, buffer));
  TL_ASSIGN(const ChainingValue right, treehash_range(th, left_len, n - left_len, reader, buffer));
  return blake3_root_hash(left, right);
}

}  // namespace tarlume
