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

// The entries of an index, handed one by one to a callback as they are read.
struct EntryScan {
  const std::function<Status(IndexEnt&)>* each = nullptr;
  // The first failure of `each`; later entries are read but not handed over.
  Status failed;
  IndexEnt entry;

  void take() {
    if (failed.ok()) failed = (*each)(entry);
  }
};

// Fields takes a writer for every field it reads; a scan is only ever read.
[[maybe_unused]] void json_write(json::Writer& w, const EntryScan&) { w.begin_array().end_array(); }

}  // namespace

}  // namespace tarlume

namespace tarlume::json {

template <>
struct Decode<EntryScan> {
  static Status text(Parser& p, EntryScan& out) {
    TL_TRY(p.begin_seq("a sequence"));
    // One field table for all entries, which are read into the same place: an index of
    // 100,000 entries would otherwise build as many.
    Fields f(Fields::Mode::Read);
    json_fields(f, out.entry);
    return p.end_seq([&]() -> Status {
      for (bool first = true;;) {
        TL_ASSIGN(const bool more, p.next_element(first));
        if (!more) return {};
        // The defaults json_fields gives, the path's buffer kept for the next path.
        out.entry = IndexEnt{std::move(out.entry.p)};
        TL_TRY(read_fields(p, f));
        out.take();
      }
    }());
  }
  static Status value(const Value& v, EntryScan& out) {
    const Value::Array* items = v.as_array();
    if (items == nullptr) return invalid_type(v, "a sequence");
    for (const Value& item : *items) {
      TL_TRY(Decode<IndexEnt>::value(item, out.entry));
      out.take();
    }
    return {};
  }
};

}  // namespace tarlume::json

namespace tarlume {

bool is_reserved_tree_name(std::string_view name) {
  return std::find(std::begin(kReservedTreeNames), std::end(kReservedTreeNames), name) !=
         std::end(kReservedTreeNames);
}

bool is_engine_state_name(std::string_view name) {
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  if (name == ".tarlume-index" || name == ".tarlume-held") return true;
  return name.ends_with(".tarlume-part") || name.ends_with(".tarlume-part.resume") ||
         name.ends_with(".tarlume-part.seed");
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

Status tree_index_scan(std::span<const uint8_t> bytes, std::string& name,
                       const std::function<Status(IndexEnt&)>& each) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  uint32_t v = 1;
  EntryScan scan;
  scan.each = &each;
  TL_TRY(json::read_record(trim_index_space(text), [&](json::Fields& f) {
    f.name("TreeIndex");
    f.required("v", v);
    f.required("name", name);
    f.required("entries", scan);
  }));
  if (v != 1) return Error::msg("unsupported tree index version " + std::to_string(v));
  return std::move(scan.failed);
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

Status index_path_check(std::string_view p) {
  const auto refuse = [p] { return Error::msg("bad path in tree index: " + std::string(p)); };
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return refuse();
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view part = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return refuse();
    if (start == 0 && std::find(std::begin(kPartFolderOwnNames), std::end(kPartFolderOwnNames), part) !=
                          std::end(kPartFolderOwnNames)) {
      return refuse();
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<TreePath> check_index_path(std::string_view p) {
  TL_TRY(index_path_check(p));
  return TreePath(std::string(p));
}

int index_path_order(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return -1;
    if (b[i] == '/') return 1;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool index_path_below(std::string_view inner, std::string_view outer) {
  return inner.size() > outer.size() && inner[outer.size()] == '/' && inner.starts_with(outer);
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
