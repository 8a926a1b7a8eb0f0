/*
 * Lays out a GVariant a{sv} byte by byte in one buffer. The adders only queue views; finish then
 * walks the entries twice, first to check the strings and work out exact sizes, then to write at
 * the places those sizes fix. Both walks must agree on padding, NULs and offset widths, since the
 * buffer is allocated from the first.
 */
#include "desktop/shell/call_arguments.h"

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/json.h"

namespace tarlume {

namespace {

// GVariant's framing: a container's offsets are as wide as its whole size needs.
size_t offset_width(size_t total) {
  if (total > UINT32_MAX) return 8;
  if (total > UINT16_MAX) return 4;
  if (total > UINT8_MAX) return 2;
  return total > 0 ? 1 : 0;
}

// Tries widths 1, 2, 4 and 8 in turn, because the offsets count towards the size that sets their
// own width. A body of 254 with one offset gives 255; a body of 255 gives 257, as 256 no longer
// fits one byte.
size_t framed_size(size_t body, size_t offsets) {
  if (body + offsets <= UINT8_MAX) return body + offsets;
  if (body + 2 * offsets <= UINT16_MAX) return body + 2 * offsets;
  if (body + 4 * offsets <= UINT32_MAX) return body + 4 * offsets;
  return body + 8 * offsets;
}

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

bool fits(std::string_view text) {
  return std::memchr(text.data(), '\0', text.size()) == nullptr && json::valid_utf8(text);
}

// One {sv}'s sizes: the key with its NUL, where the variant starts, the variant's
// value, and the whole entry with its one offset (the key's end).
struct EntrySize {
  size_t key = 0;
  size_t value = 0;
  size_t variant_at = 0;
  size_t total = 0;
};

size_t list_size(const std::vector<std::string_view>& texts) {
  size_t body = 0;
  for (std::string_view t : texts) body += t.size() + 1;
  return texts.empty() ? 0 : framed_size(body, texts.size());
}

char* put(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

char* put_offset(char* out, size_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) *out++ = static_cast<char>(value >> (8 * i));
  return out;
}

char* zeros(char* out, size_t n) {
  std::memset(out, 0, n);
  return out + n;
}

}  // namespace

CallArguments& CallArguments::text(std::string_view key, std::string_view value) {
  entries_.push_back({key, {value}, false});
  return *this;
}

CallArguments& CallArguments::texts(std::string_view key, std::vector<std::string_view> values) {
  entries_.push_back({key, std::move(values), true});
  return *this;
}

GVariant* CallArguments::finish() const {
  std::vector<EntrySize> sizes;
  sizes.reserve(entries_.size());
  size_t body = 0;
  for (const Entry& e : entries_) {
    if (!fits(e.key)) return nullptr;
    for (std::string_view t : e.texts) {
      if (!fits(t)) return nullptr;
    }
    EntrySize s;
    s.key = e.key.size() + 1;
    s.value = e.list ? list_size(e.texts) : e.texts[0].size() + 1;
    s.variant_at = align8(s.key);
    const size_t variant = s.value + 1 + (e.list ? 2 : 1);  // value, NUL, type
    // For key "name" and text "n": key 5, value 2, variant_at 8, variant 4, so 12 bytes and a
    // one-byte offset make 13.
    s.total = framed_size(s.variant_at + variant, 1);
    // Entries start on multiples of 8, so padding goes before an entry and none follows the last.
    body = align8(body) + s.total;
    sizes.push_back(s);
  }
  const size_t total = entries_.empty() ? 0 : framed_size(body, entries_.size());
  char* const data = static_cast<char*>(g_malloc(total > 0 ? total : 1));
  char* out = data;
  std::vector<size_t> ends;
  ends.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const EntrySize& s = sizes[i];
    out = zeros(out, align8(static_cast<size_t>(out - data)) - static_cast<size_t>(out - data));
    out = put(out, e.key);
    // Covers both the key's NUL and the padding up to the variant: 4 zeros for "name".
    out = zeros(out, s.variant_at - e.key.size());
    if (e.list) {
      for (std::string_view t : e.texts) out = zeros(put(out, t), 1);
      size_t end = 0;
      for (std::string_view t : e.texts) {
        end += t.size() + 1;
        out = put_offset(out, end, offset_width(s.value));
      }
      out = put(zeros(out, 1), "as");
    } else {
      // The length is given because the literal begins with a NUL, the separator that follows the
      // text's own NUL.
      out = put(zeros(put(out, e.texts[0]), 1), std::string_view("\0s", 2));
    }
    out = put_offset(out, s.key, offset_width(s.total));
    ends.push_back(static_cast<size_t>(out - data));
  }
  for (size_t end : ends) out = put_offset(out, end, offset_width(total));
  GBytes* bytes = g_bytes_new_take(data, total);
  // TRUE makes GLib take the bytes as normal form without checking, so fits and the layout above
  // must hold. Sinking turns the floating reference into an owned one.
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("a{sv}"), bytes, TRUE));
  g_bytes_unref(bytes);
  return v;
}

}  // namespace tarlume
