/*
 * Pins down the rules for names and paths, which work on strings alone and need no files. Tables
 * cover wildcard matching, ignored paths, disposable names, names that cannot be accepted and the
 * naming of conflict copies. The wildcard matcher is also compared with a simple recursive one on
 * many generated pairs, since a table cannot cover the ways several stars can share out a name.
 */
#include "sync/scan/path_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarlume {
namespace {

struct GlobCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(GlobMatch, Table) {
  // In the first row the two stars pair up, then "b" meets "x" and the match fails, although a
  // plain reading of the star would allow it. "*c" against "abcbc" needs the star to run past the
  // first "c" to the last one. ".tarlume-part" fails in the last row because the pattern needs two
  // dots and the name has one.
  const GlobCase cases[] = {
      {"a*b", "a*xb", false},  // the name's literal star is taken as an equal character
      {"a*b", "a*b", true},
      {"a*b", "axxb", true},
      {"*.JPG", "photo.jpg", true},
      {"\xc3\xa9*", "\xc3\x89t\xc3\xa9", false},  // é against É: only ASCII folds
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "\xc3\xa9", true},  // one character of two bytes
      {"??", "\xc3\xa9", false},
      {"*", "", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a*", "a/b/c", true},  // a star crosses "/"
      {"a?b", "a/b", true},
      {"*c", "abcbc", true},
      {"*cb", "abcbc", false},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {".*.tarlume-part", ".x.tarlume-part", true},
      {".*.tarlume-part", ".tarlume-part", false},
  };
  for (const GlobCase& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

// The plain recursive reading of the wildcards, over characters given as small
// numbers, memoised so that many stars stay cheap.
class RecursiveMatcher {
 public:
  // Both vectors are held by reference and must outlive the matcher. Either index may stand one
  // past its end, so the table has one more row and column than the lengths; -1 marks a pair not
  // yet worked out.
  RecursiveMatcher(const std::vector<int>& pattern, const std::vector<int>& name, int star, int any)
      : p_(pattern), n_(name), star_(star), any_(any), memo_((p_.size() + 1) * (n_.size() + 1), -1) {}

  bool match(size_t p = 0, size_t n = 0) {
    // The table is never resized, so this reference stays good across the calls below. With a name
    // of 3 characters, p = 2 and n = 1 land in cell 2 * 4 + 1 = 9.
    int& m = memo_[p * (n_.size() + 1) + n];
    if (m >= 0) return m == 1;
    bool r = false;
    // A used-up pattern matches only a used-up name.
    if (p == p_.size()) {
      r = n == n_.size();
    } else if (p_[p] == star_) {
      // The star either takes nothing more, and the pattern moves on, or takes one character and
      // stays. Each call raises p or n, so the recursion ends.
      r = match(p + 1, n) || (n < n_.size() && match(p, n + 1));
    } else if (n < n_.size() && (p_[p] == any_ || p_[p] == n_[n])) {
      r = match(p + 1, n + 1);
    }
    m = r ? 1 : 0;
    return r;
  }

 private:
  // Declared before memo_, whose size is computed from these two while the members are being
  // initialised.
  const std::vector<int>& p_;
  const std::vector<int>& n_;
  int star_;
  int any_;
  std::vector<int> memo_;
};

TEST(GlobMatch, AgreesWithARecursiveMatcher) {
  // Characters by number; those of one ASCII letter in both cases share a number, as
  // the matcher folds them. Names hold no "*": there the matcher takes the name's star
  // as an equal character first, where the recursive reading would also try it as a
  // wildcard (the table above holds that case).
  struct Glyph {
    const char* text;
    // The accented small and capital letters have different numbers, unlike "a" and "A", because
    // only ASCII letters are folded.
    int id;
  };
  const std::vector<Glyph> glyphs = {
      {"*", 0}, {"?", 1}, {"/", 2}, {"a", 3}, {"A", 3}, {"b", 4}, {"B", 4},
      {"\xc3\xa9", 5}, {"\xc3\x89", 6}, {"\xc3\x9f", 7}, {"\xe6\x97\xa5", 8},
  };
  // These two must stay equal to the numbers of "*" and "?" in the table above, or the recursive
  // matcher would read the wildcards as plain characters.
  constexpr int kStar = 0;
  constexpr int kAny = 1;
  // Seeds that once failed stay as cases; none so far.
  std::vector<uint64_t> seeds = {};
  constexpr uint64_t kPairs = 100'000;
  for (uint64_t s = 1; s <= kPairs; ++s) seeds.push_back(s);

  int failures = 0;
  for (const uint64_t seed : seeds) {
    // Each pair has its own generator, so a reported seed is enough to build that pair again. The
    // raw output is used with %, because the results of the standard distributions may differ
    // between libraries.
    std::mt19937_64 rng(seed);
    const auto make = [&](size_t max_len, bool wildcards, std::string& text, std::vector<int>& ids) {
      // The length runs from 0 to max_len inclusive, so empty patterns and empty names come up
      // too.
      const size_t len = rng() % (max_len + 1);
      for (size_t i = 0; i < len; ++i) {
        // Starting at 1 leaves out the star, the first of the 11 glyphs, so a name draws from
        // indexes 1 to 10. It may still hold a "?", which is a plain character there.
        const size_t first = wildcards ? 0 : 1;
        Glyph g = glyphs[first + rng() % (glyphs.size() - first)];
        // The text and the numbers grow together, so both matchers are given the same characters.
        text += g.text;
        ids.push_back(g.id);
      }
    };
    std::string pattern;
    std::string name;
    std::vector<int> pattern_ids;
    std::vector<int> name_ids;
    make(8, true, pattern, pattern_ids);
    make(10, false, name, name_ids);
    const bool want = RecursiveMatcher(pattern_ids, name_ids, kStar, kAny).match();
    if (glob_match(pattern, name) != want) {
      ADD_FAILURE() << "seed " << seed << ": pattern '" << pattern << "' name '" << name << "' should "
                    << (want ? "" : "not ") << "match";
      // Five examples are enough to study; a broken matcher would otherwise report many thousands.
      if (++failures == 5) break;
    }
  }
}

struct IgnoreCase {
  const char* path;
  // Added to the built-in patterns; an empty list leaves the built-in ones alone at work.
  std::vector<std::string> patterns;
  bool ignored;
};

TEST(IsIgnored, Table) {
  const std::vector<IgnoreCase> cases = {
      {"Photos/.DS_Store", {}, true},
      {"a/THUMBS.DB", {}, true},
      {"x/Report.TMP", {}, true},
      {"~$budget.xlsx", {}, true},
      {".tarlume", {}, true},
      {".tarlume/a/b.txt", {}, true},
      {"docs/.Trashes/x", {}, true},
      {".Spotlight-V100", {}, true},
      {"desktop.ini", {}, true},
      {"a.part", {}, true},
      {"a.crdownload", {}, true},
      {".tarlume-upload-7f3a", {}, true},
      {"d/.report.pdf.tarlume-part", {}, true},
      {"d/.report.pdf.tarlume-part.resume", {}, true},
      {"d/.report.pdf.tarlume-new", {}, true},
      // Each built-in in capitals too, whichever character it ends in.
      {"A/.ds_store", {}, true},
      {"DESKTOP.INI", {}, true},
      {".SPOTLIGHT-V100/x", {}, true},
      {".trashes", {}, true},
      {"~$X", {}, true},
      {"A.PART", {}, true},
      {"B.CRDOWNLOAD", {}, true},
      {".TARLUME", {}, true},
      {".TARLUME-UPLOAD-", {}, true},
      {".R.TARLUME-PART.RESUME", {}, true},
      {".R.TARLUME-NEW", {}, true},
      {"a.tmpx", {}, false},
      {"x.parT.", {}, false},
      {"caf\xc3\xa9", {}, false},
      {".DS_Store_backup", {}, false},
      {"notes.tmp.txt", {}, false},
      {"d/report.pdf", {}, false},
      {"", {}, false},
      {"/", {}, false},
      {"/Photos/.DS_Store/", {}, true},  // leading and trailing slashes are dropped
      // Comments, empty entries and blanks are no patterns.
      {"web/node_modules/x.js", {"# node_modules", "", "   "}, false},
      {"web/node_modules/x.js", {"  node_modules  "}, true},
      {"web/node_modules/x.js", {"\t#node_modules"}, false},
      // A pattern with a slash is compared with the whole path, which never starts
      // with a slash.
      {"build/a", {"/build"}, false},
      {"build", {"/build"}, false},
      {"build/a", {"build/*"}, true},
      {"build/a/b", {"build/*"}, true},
      {"src/build/a", {"build/*"}, false},
      {"src/build/a", {"build"}, true},
      {"src/Build", {"build"}, true},
      {"src/builder", {"build"}, false},
      {"a/b.log", {"*.txt", "*.LOG"}, true},
      {"a//b", {"x"}, false},  // the empty component matches nothing here
  };
  for (const IgnoreCase& c : cases) {
    EXPECT_EQ(is_ignored(c.path, c.patterns), c.ignored) << "path '" << c.path << "'";
  }
}

TEST(IsDisposableName, Table) {
  // Only the last component counts, so ".DS_Store/x" is not disposable although its folder's name
  // is. The set is narrower than the ignored names: ".tarlume" is ignored but not disposable.
  const struct {
    const char* path;
    bool disposable;
  } cases[] = {
      {".DS_Store", true},
      {"a/b/.DS_Store", true},
      {"a/thumbs.db", true},
      {"desktop.ini", true},
      {"a/.f.tarlume-part", true},
      {"a/.f.tarlume-part.resume", true},
      {"a/.f.tarlume-new", true},
      {"a/x.tmp", false},  // ignored, yet it keeps its folder
      {".tarlume", false},
      {".DS_Store/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disposable_name(c.path), c.disposable) << c.path;
}

TEST(CheckPathName, EachRuleInItsOrder) {
  const std::string c200(200, 'a');
  // Five components of 204, 204, 204, 204 and 205 bytes and four slashes: 1,025 bytes.
  const std::string c204(204, 'a');
  // One byte over the limit, while each component stays well under 255, so that only the rule for
  // the whole path can fail.
  const std::string long_path = c204 + "/" + c204 + "/" + c204 + "/" + c204 + "/" + c204 + "a";
  ASSERT_EQ(long_path.size(), 1025u);
  const std::string c255(255, 'b');
  const std::string c256(256, 'b');
  // Breaks two rules at once, the length and the final dot, and so shows which of them is
  // reported.
  const std::string c256_dot = std::string(255, 'b') + ".";
  // Rows that break several rules fix the order of the checks, as just one error is returned.
  // Device names are compared by the part before the first dot in any case, so "Nul.tar.gz" is
  // refused while ".con", "COM0" and "COM10" pass. Literals such as "a\x01" "b" are split because
  // a hex escape takes in every hex digit that follows, and "\x01b" would be the single byte 0x1b.
  const struct {
    std::string path;
    std::string error;  // empty: acceptable
  } cases[] = {
      {"", "empty path"},
      {long_path, "path is longer than 1024 characters"},
      {long_path.substr(1), ""},  // 1,024 bytes
      {"a//b", "invalid path segment ''"},
      {"a/", "invalid path segment ''"},
      {"/a", "invalid path segment ''"},
      {"docs/../x", "invalid path segment '..'"},
      {"./x", "invalid path segment '.'"},
      {c255, ""},
      {"d/" + c256, "filename '" + c256 + "' exceeds 255 bytes"},
      {c256_dot, "filename '" + c256_dot + "' exceeds 255 bytes"},  // the length comes before the dot
      {"a:b.", "'a:b.' ends with a dot or space (unsafe on Windows)"},  // the dot comes before the colon
      {"x/a ", "'a ' ends with a dot or space (unsafe on Windows)"},
      {"con.", "'con.' ends with a dot or space (unsafe on Windows)"},
      {"a:b", "'a:b' contains a character not allowed on Windows"},
      {"a\\b", "'a\\b' contains a character not allowed on Windows"},
      {"a\"b", "'a\"b' contains a character not allowed on Windows"},
      {"a*b", "'a*b' contains a character not allowed on Windows"},
      {"a<b", "'a<b' contains a character not allowed on Windows"},
      {"a>b", "'a>b' contains a character not allowed on Windows"},
      {"a?b", "'a?b' contains a character not allowed on Windows"},
      {"a|b", "'a|b' contains a character not allowed on Windows"},
      {"a\x01" "b", "'a\x01" "b' contains a character not allowed on Windows"},
      {"a\x1f" "b", "'a\x1f" "b' contains a character not allowed on Windows"},
      {"a\x7f" "b", "'a\x7f" "b' contains a character not allowed on Windows"},
      {"a\xc2\x80" "b", "'a\xc2\x80" "b' contains a character not allowed on Windows"},
      {"a\xc2\x9f" "b", "'a\xc2\x9f" "b' contains a character not allowed on Windows"},
      {"a\xc2\xa0" "b", ""},  // U+00A0 is allowed
      {"B\xc3\xbcro/caf\xc3\xa9.txt", ""},
      {"con.txt", "'con.txt' is a reserved Windows device name"},
      {"docs/Com3.log", "'Com3.log' is a reserved Windows device name"},
      {"LPT9", "'LPT9' is a reserved Windows device name"},
      {"aux", "'aux' is a reserved Windows device name"},
      {"Nul.tar.gz", "'Nul.tar.gz' is a reserved Windows device name"},
      {"prn/x", "'prn' is a reserved Windows device name"},
      {"COM0", ""},
      {"COM10", ""},
      {"console", ""},
      {".con", ""},
      {c200 + "/" + c200 + "/ok.txt", ""},
  };
  for (const auto& c : cases) {
    const Status s = check_path_name(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << "'" << c.path << "': " << s.error().text();
    } else {
      // Has to stop the test, since the next line reads the error of a status that must have
      // failed.
      ASSERT_FALSE(s.ok()) << "'" << c.path << "' should fail with " << c.error;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(ConflictCopyName, Table) {
  // The time is passed in as text, so the expected names do not depend on the clock.
  const std::string stamp = "2024-05-01 10-20-30";
  // The note goes before the last dot of the last component, unless that dot begins the name, as
  // in ".env". In the device name, other characters become "-", one for each character: the
  // two-byte letter in "B\xc3\xbcro" gives "B-ro". Blanks at the ends are cut, an empty result
  // becomes "this computer", and the 40-character name is cut to 32: 26 letters and 6 digits.
  const struct {
    const char* path;
    const char* device;
    const char* copy;
  } cases[] = {
      {"docs/report.final.pdf", "Office PC", "docs/report.final (Conflict on Office PC 2024-05-01 10-20-30).pdf"},
      {".env", "Office PC", ".env (Conflict on Office PC 2024-05-01 10-20-30)"},
      {"a/b/.env", "Office PC", "a/b/.env (Conflict on Office PC 2024-05-01 10-20-30)"},
      {"Makefile", "Office PC", "Makefile (Conflict on Office PC 2024-05-01 10-20-30)"},
      {"archive.", "Office PC", "archive (Conflict on Office PC 2024-05-01 10-20-30)."},
      {"x.tar.gz", "Office PC", "x.tar (Conflict on Office PC 2024-05-01 10-20-30).gz"},
      {"a.b/c", "pc", "a.b/c (Conflict on pc 2024-05-01 10-20-30)"},  // a dot of the folder is no extension
      {"f.txt", "B\xc3\xbcro/PC:2", "f (Conflict on B-ro-PC-2 2024-05-01 10-20-30).txt"},
      {"f.txt", "under_score-dash 9", "f (Conflict on under_score-dash 9 2024-05-01 10-20-30).txt"},
      {"f.txt", "   ", "f (Conflict on this computer 2024-05-01 10-20-30).txt"},
      {"f.txt", "", "f (Conflict on this computer 2024-05-01 10-20-30).txt"},
      {"f.txt", "  PC  ", "f (Conflict on PC 2024-05-01 10-20-30).txt"},
      {"f.txt", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd",
       "f (Conflict on ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 2024-05-01 10-20-30).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_copy_name(c.path, c.device, stamp), c.copy) << c.path;
}

}  // namespace
}  // namespace tarlume
