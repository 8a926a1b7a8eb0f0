#include "base/json_fields.h"

#include <algorithm>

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

}  // namespace

Status read_fields(Parser& p, Fields& f) {
  for (Fields::Field& field : f.fields_) field.seen = false;
  const std::string expect = record_expectation(f.name_);
  TL_ASSIGN(const char open, p.begin_container(expect));
  if (open == '[') {
    Status visited = [&]() -> Status {
      bool first = true;
      for (size_t k = 0; k < f.fields_.size(); ++k) {
        Fields::Field& field = f.fields_[k];
        TL_ASSIGN(const bool more, p.next_element(first));
        if (more) {
          TL_TRY(field.from_text(p, field.out));
        } else if (field.presence != Fields::Presence::Defaulted) {
          return invalid_length(k, elements_text(expect + " with ", f.fields_.size()));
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
      const auto it = std::find_if(f.fields_.begin(), f.fields_.end(),
                                   [&](const Fields::Field& field) { return field.key == key; });
      if (it == f.fields_.end()) {
        TL_TRY(p.colon());
        TL_TRY(p.skip_value());
        continue;
      }
      if (it->seen) return data_error(duplicate_field(it->key));
      it->seen = true;
      TL_TRY(p.colon());
      TL_TRY(it->from_text(p, it->out));
    }
    for (const Fields::Field& field : f.fields_) {
      if (field.presence == Fields::Presence::Required && !field.seen) return data_error(missing_field(field.key));
    }
    return {};
  }();
  return p.end_map(std::move(visited));
}

Status fields_from_value(const Value& v, Fields& f) {
  for (Fields::Field& field : f.fields_) field.seen = false;
  if (const Value::Array* items = v.as_array()) {
    const size_t n = f.fields_.size();
    for (size_t k = 0; k < n; ++k) {
      Fields::Field& field = f.fields_[k];
      if (k < items->size()) {
        TL_TRY(field.from_value((*items)[k], field.out));
      } else if (field.presence != Fields::Presence::Defaulted) {
        return invalid_length(k, elements_text(record_expectation(f.name_) + " with ", n));
      }
    }
    if (items->size() > n) return invalid_length(items->size(), elements_text("", n) + " in sequence");
    return {};
  }
  const Value::Object* members = v.as_object();
  if (members == nullptr) return invalid_type(v, record_expectation(f.name_));
  for (const Member& m : *members) {
    const auto it = std::find_if(f.fields_.begin(), f.fields_.end(),
                                 [&](const Fields::Field& field) { return field.key == m.key; });
    if (it == f.fields_.end()) continue;
    if (it->seen) return data_error(duplicate_field(it->key));
    it->seen = true;
    TL_TRY(it->from_value(m.value, it->out));
  }
  for (const Fields::Field& field : f.fields_) {
    if (field.presence == Fields::Presence::Required && !field.seen) return data_error(missing_field(field.key));
  }
  return {};
}

}  // namespace tarlume::json
