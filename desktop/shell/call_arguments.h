// The arguments of a page function call (webkit_web_view_call_async_javascript_function):
// a GVariant a{sv} whose values are texts or lists of texts, written in GVariant's
// serialised form into one buffer, each text checked and copied once, rather than a
// tree of values built, checked and copied field by field.
//
//   CallArguments args;  args.text("name", n).texts("pieces", p);
//   GVariant* v = args.finish();   // {'name': <'..'>, 'pieces': <['..', ..]>}
#pragma once

#include <string_view>
#include <vector>

typedef struct _GVariant GVariant;

namespace tarlume {

class CallArguments {
 public:
  // Adds `key` with the text `value` (type s). The views are read by finish.
  CallArguments& text(std::string_view key, std::string_view value);
  // Adds `key` with the texts `values` in order (type as).
  CallArguments& texts(std::string_view key, std::vector<std::string_view> values);

  // The a{sv} of the entries in the order added, in normal form: an owned reference
  // (g_variant_unref). Fails: null when a key or a text is not UTF-8 or holds a NUL,
  // which a GVariant text cannot carry. Thread: any.
  GVariant* finish() const;

 private:
  struct Entry {
    std::string_view key;
    std::vector<std::string_view> texts;
    bool list = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace tarlume
