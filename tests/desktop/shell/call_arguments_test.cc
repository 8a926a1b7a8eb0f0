/*
 * Checks that CallArguments writes the same bytes as GLib's own builder for a dictionary of texts
 * and text lists. Each row of fields is built both ways, then compared as raw bytes and as values,
 * and both results are released. A second test feeds in texts that a GVariant string can't hold
 * and expects no result at all.
 */
#include "desktop/shell/call_arguments.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarlume {
namespace {

// With `list` false the first text is the value, so such a field needs at least one; a list may be
// empty.
struct Field {
  std::string key;
  std::vector<std::string> texts;
  bool list = false;
};

// The same arguments as GLib's own builder makes them.
GVariant* built_by_glib(const std::vector<Field>& fields) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  for (const Field& f : fields) {
    GVariant* value = nullptr;
    if (f.list) {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const std::string& t : f.texts) g_variant_builder_add(&list, "s", t.c_str());
      value = g_variant_builder_end(&list);
    } else {
      value = g_variant_new_string(f.texts[0].c_str());
    }
    // The value is still floating here and the builder takes it over, so it is not released
    // separately.
    g_variant_builder_add(&b, "{sv}", f.key.c_str(), value);
  }
  // Sinking the floating result gives the caller a reference of its own, to be dropped with
  // g_variant_unref.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

GVariant* ours(const std::vector<Field>& fields) {
  CallArguments args;
  for (const Field& f : fields) {
    if (f.list) {
      args.texts(f.key, std::vector<std::string_view>(f.texts.begin(), f.texts.end()));
    } else {
      args.text(f.key, f.texts[0]);
    }
  }
  // The caller owns what comes back and must release it; it is null when a text was unusable.
  return args.finish();
}

std::string bytes_of(GVariant* v) {
  // Built with an explicit size because the serialised form contains zero bytes.
  return std::string(static_cast<const char*>(g_variant_get_data(v)), g_variant_get_size(v));
}

TEST(CallArgumentsTest, BytesAreGLibsNormalFormAtEveryOffsetWidth) {
  // Sizes around the points where a container's offsets widen (255 and 65535 bytes),
  // for an entry, a list and the whole dictionary.
  const std::string near_byte(240, 'x');
  const std::string past_byte(300, 'y');
  const std::string near_short(65'520, 'z');
  const std::string past_short(70'000, 'w');
  // Value alignment matters too: "payload" and its NUL fill 8 bytes, so the value follows
  // directly, while "payload8" takes 9 and is padded to 16. In "near 255" the payload entry is 252
  // bytes with a one-byte offset, but the dictionary reaches 16 + 252 = 268 and needs two-byte
  // ones. "near 65535" makes a dictionary of exactly 65535 bytes, the last size with two-byte
  // offsets.
  const struct {
    const char* what;
    std::vector<Field> fields;
  } cases[] = {
      {"none", {}},
      {"one empty text", {{"payload", {""}}}},
      {"an event", {{"name", {"state"}}, {"payload", {R"({"jobs":[],"notice":"caf\u00e9 \U0001F600"})"}}}},
      {"key of eight bytes", {{"payload8", {"v"}}, {"k", {"w"}}}},
      {"near 255", {{"name", {"n"}}, {"payload", {near_byte}}}},
      {"past 255", {{"name", {"n"}}, {"payload", {past_byte}}}},
      {"near 65535", {{"payload", {near_short}}}},
      {"past 65535", {{"name", {"n"}}, {"payload", {past_short}}}},
      {"empty list", {{"pieces", {}, true}}},
      {"list of empties", {{"pieces", {"", "", ""}, true}}},
      {"short list", {{"name", {"state"}}, {"pieces", {"[1,", "2]"}, true}}},
      {"list past 255", {{"pieces", {near_byte, "ab", "c"}, true}}},
      {"list past 65535", {{"pieces", {near_short, past_byte, "d"}, true}, {"name", {"n"}}}},
  };
  for (const auto& c : cases) {
    GVariant* want = built_by_glib(c.fields);
    GVariant* got = ours(c.fields);
    ASSERT_NE(got, nullptr) << c.what;
    EXPECT_TRUE(g_variant_is_normal_form(got)) << c.what;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not thousands of
    // binary bytes.
    EXPECT_TRUE(bytes_of(got) == bytes_of(want)) << c.what << ": " << g_variant_get_size(got) << " bytes, want "
                                                 << g_variant_get_size(want);
    EXPECT_TRUE(g_variant_equal(got, want)) << c.what;
    g_variant_unref(got);
    g_variant_unref(want);
  }
}

TEST(CallArgumentsTest, TextsAGVariantCannotCarryGiveNone) {
  // The texts with a NUL carry an explicit length, as a C string would stop at it. The cut
  // characters lack their last byte: C3 needs one more, E2 82 a third.
  const struct {
    const char* what;
    std::string key, text;
    bool list;
  } cases[] = {
      {"a NUL in the text", "payload", std::string("a\0b", 3), false},
      {"a NUL in a listed text", "pieces", std::string("\0", 1), true},
      {"a cut character", "payload", "caf\xc3", false},
      {"a listed cut character", "pieces", "\xe2\x82", true},
      {"a key that is not UTF-8", "pay\xff", "x", false},
  };
  for (const auto& c : cases) {
    CallArguments args;
    // A good entry comes first, so a null result shows that one bad text voids the whole
    // dictionary instead of being left out.
    args.text("name", "state");
    if (c.list) {
      args.texts(c.key, {"fine", c.text});
    } else {
      args.text(c.key, c.text);
    }
    EXPECT_EQ(args.finish(), nullptr) << c.what;
  }
}

}  // namespace
}  // namespace tarlume
