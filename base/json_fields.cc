/*
 * Matches the members of a JSON object, or the elements of an array, to a record's declared fields
 * and decodes each into the variable its field points at. One reader works on text and one on a
 * parsed Value; both use the same field list, key lookup and error wording. The list must be
 * complete before either runs, and each run clears the seen marks and the search start. A failure
 * ends the run at once, leaving fields decoded before it changed.
 */
#include "base/json_fields.h"

namespace tarlume::json {
namespace {

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string elements_text(std::string_view prefix, size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  out += n == 1 ? " element" : " elements";
  return out;
}

std::string record_expectation(std::string_view name) {
  if (name.empty()) return "a map";
  std::string out = "struct ";
  out += name;
  return out;
}

// The same text, made without an allocation for a name that fits: every record read
// needs it at hand, and nearly none ever shows it.
class Expectation {
 public:
  explicit Expectation(std::string_view name) {
    constexpr std::string_view kStruct = "struct ";
    // The prefix takes 7 of the 48 bytes, so names of up to 41 bytes stay in place. An empty name
    // also goes the long way, to become "a map".
    if (name.empty() || kStruct.size() + name.size() > sizeof fits_) {
      long_ = record_expectation(name);
      text_ = long_;
      return;
    }
    kStruct.copy(fits_, kStruct.size());
    name.copy(fits_ + kStruct.size(), name.size());
    text_ = std::string_view(fits_, kStruct.size() + name.size());
  }
  // text_ points into this object's own storage, so a copy would view the source's bytes.
  Expectation(const Expectation&) = delete;
  Expectation& operator=(const Expectation&) = delete;
  std::string_view text() const { return text_; }

 private:
  char fits_[48];
  std::string long_;
  std::string_view text_;
};

}  // namespace

void Fields::keep(const Field& field) {
  key_filter_ |= key_bit(field.key);
  if (count_ < kInlineFields) {
    inline_.at[count_++] = field;
    return;
  }
  // The 33rd field moves the first 32 over before it is appended, because fields() shows only the
  // heap once that is not empty.
  if (heap_.empty()) heap_.assign(inline_.at, inline_.at + kInlineFields);
  heap_.push_back(field);
  ++count_;
}

Fields::Field* Fields::find(std::string_view key) {
  // A set bit proves nothing, as different keys can share one, so the comparisons below still
  // decide.
  if ((key_filter_ & key_bit(key)) == 0) return nullptr;
  const std::span<Field> all = fields();
  for (size_t k = next_; k < all.size(); ++k) {
    if (all[k].key == key) {
      next_ = k + 1;
      return &all[k];
    }
  }
  // Wraps round to the fields before the start. With h, p, r declared and p just found, next_ is
  // 2: r matches at once, while h is found here.
  for (size_t k = 0; k < next_ && k < all.size(); ++k) {
    if (all[k].key == key) {
      next_ = k + 1;
      return &all[k];
    }
  }
  return nullptr;
}

Status read_fields(Parser& p, Fields& f) {
  const std::span<Fields::Field> fields = f.fields();
  for (Fields::Field& field : fields) field.seen = false;
  f.next_ = 0;
  const Expectation expect(f.name_);
  TL_ASSIGN(const char open, p.begin_container(expect.text()));
  if (open == '[') {
    Status visited = [&]() -> Status {
      bool first = true;
      for (size_t k = 0; k < fields.size(); ++k) {
        Fields::Field& field = fields[k];
        TL_ASSIGN(const bool more, p.next_element(first));
        if (more) {
          TL_TRY(field.from_text(p, field.out));
        } else if (field.presence != Fields::Presence::Defaulted) {
          // Fields left at the end are still visited, as one may not be defaulted. For the fields
          // h, p, r of a Ticket, ["x"] fails with length 1, while ["x",null] passes and r keeps
          // its default.
          return invalid_length(k, elements_text(std::string(expect.text()) + " with ", fields.size()));
        }
      }
      return {};
    }();
    return p.end_seq(std::move(visited));
  }
  Status visited = [&]() -> Status {
    std::string_view key;
    for (bool first = true;;) {
      TL_ASSIGN(const bool more, p.next_key(first, key));
      if (!more) break;
      // The lookup must come before colon(), since the next reader call may invalidate the key's
      // view.
      Fields::Field* const it = f.find(key);
      if (it == nullptr) {
        TL_TRY(p.colon());
        TL_TRY(p.skip_value());
        continue;
      }
      // Refused before the second value is decoded, so the first one stays. Repeated unknown keys
      // pass.
      if (it->seen) return data_error(duplicate_field(it->key));
      it->seen = true;
      TL_TRY(p.colon());
      TL_TRY(it->from_text(p, it->out));
    }
    for (const Fields::Field& field : fields) {
      // Names the first missing field in declaration order; optional and defaulted ones keep what
      // their declaration set.
      if (field.presence == Fields::Presence::Required && !field.seen) return data_error(missing_field(field.key));
    }
    return {};
  }();
  return p.end_map(std::move(visited));
}

Status fields_from_value(const Value& v, Fields& f) {
  const std::span<Fields::Field> fields = f.fields();
  for (Fields::Field& field : fields) field.seen = false;
  f.next_ = 0;
  if (const Value::Array* items = v.as_array()) {
    const size_t n = fields.size();
    for (size_t k = 0; k < n; ++k) {
      Fields::Field& field = fields[k];
      if (k < items->size()) {
        TL_TRY(field.from_value((*items)[k], field.out));
      } else if (field.presence != Fields::Presence::Defaulted) {
        return invalid_length(k, elements_text(record_expectation(f.name_) + " with ", n));
      }
    }
    // Surplus elements are noticed only after all fields are decoded: four for three fields gives
    // "invalid length 4, expected 3 elements in sequence".
    if (items->size() > n) return invalid_length(items->size(), elements_text("", n) + " in sequence");
    return {};
  }
  const Value::Object* members = v.as_object();
  if (members == nullptr) return invalid_type(v, record_expectation(f.name_));
  for (const Member& m : *members) {
    Fields::Field* const it = f.find(m.key);
    if (it == nullptr) continue;
    if (it->seen) return data_error(duplicate_field(it->key));
    it->seen = true;
    TL_TRY(it->from_value(m.value, it->out));
  }
  for (const Fields::Field& field : fields) {
    if (field.presence == Fields::Presence::Required && !field.seen) return data_error(missing_field(field.key));
  }
  return {};
}

}  // namespace tarlume::json
