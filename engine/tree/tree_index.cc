#include "engine/tree/tree_index.h"

#include <algorithm>
#include <utility>

#include "base/json_write.h"
#include "base/path_text.h"

namespace tarlume {
namespace {

bool is_index_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The text without the ASCII white space around it. The JSON reader alone would refuse
// a form feed there, which the index format allows.
std::string_view trim_index_space(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && is_index_space(s[begin])) ++begin;
  while (end > begin && is_index_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

bool is_reserved_tree_name(std::string_view name) {
  return std::find(std::begin(kReservedTreeNames), std::end(kReservedTreeNames), name) !=
         std::end(kReservedTreeNames);
}

void json_fields(json::Fields& f, IndexEnt& e) {
  f.name("IndexEnt");
  f.required("p", e.p);
  f.defaulted("s", e.s);
  f.defaulted("m", e.m);
  f.defaulted("t", e.t);
  f.defaulted("d", e.d);
}

void json_fields(json::Fields& f, TreeIndex& t) {
  f.name("TreeIndex");
  f.required("v", t.v);
  f.required("name", t.name);
  f.required("entries", t.entries);
}

Result<TreeIndex> TreeIndex::read(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  TreeIndex out;
  TL_TRY(json::read(trim_index_space(text), out));
  if (out.v != 1) return Error::msg("unsupported tree index version " + std::to_string(out.v));
  return out;
}

TreeIndexWriter::TreeIndexWriter(std::string_view name) : w_(text_) {
  w_.begin_object().field("v", uint32_t{1}).field("name", name).key("entries").begin_array();
}

void TreeIndexWriter::add(std::string_view p, uint64_t s, uint32_t m, int64_t t, bool d) {
  // By hand rather than through the record, which would build a field table per entry.
  w_.begin_object().field("p", p).field("s", s).field("m", m).field("t", t).field("d", d).end_object();
}

std::vector<uint8_t> TreeIndexWriter::finish() {
  w_.end_array().end_object();
  text_ += '\n';
  std::vector<uint8_t> out(text_.begin(), text_.end());
  std::string().swap(text_);
  return out;
}

std::vector<uint8_t> tree_index_bytes(std::string_view name, std::span<const IndexEnt> entries) {
  TreeIndexWriter w(name);
  for (const IndexEnt& e : entries) w.add(e.p, e.s, e.m, e.t, e.d);
  return w.finish();
}

Result<TreePath> check_index_path(std::string_view p) {
  const auto refuse = [p] { return Error::msg("bad path in tree index: " + std::string(p)); };
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return refuse();
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view part = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || is_reserved_tree_name(part)) return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return TreePath(std::string(p));
}

std::string path_slash_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool first = true;
  const auto add = [&](std::string_view part) {
    if (!first) out += '/';
    first = false;
    out += lossy_utf8(part);
  };
  if (!s.empty() && s.front() == '/') {
    add("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    const size_t slash = std::min(s.find('/', i), s.size());
    const std::string_view part = s.substr(i, slash - i);
    // "." is a component only at the very start of a relative path.
    if (part != "." || (i == 0 && first)) add(part);
    i = slash;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

}  // namespace tarlume
