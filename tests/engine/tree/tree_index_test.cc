/*
 * Tests the packed form of a folder: a JSON index followed by the listed files' bytes end to end,
 * addressed by one running offset. The cases climb from the index text, through path checks and
 * the folder laid out on disk, to slices read from and written to that layout, and last to
 * assembly, where file bytes may come before the index. Expected offsets are worked out by hand
 * from small trees, so an entry's order or size can't change without its numbers. Refusals are
 * mostly compared by their exact text, which makes the wording part of what is tested.
 */
#include "engine/tree/tree_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/tree/packed_tree.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

using test::bytes_of;
std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A missing fixture is recorded as a failure but does not stop the caller, since a function that
// returns a value can't use a fatal assertion. The caller goes on with no bytes, so a second, less
// telling failure may follow the one that names the path.
std::vector<uint8_t> fixture(const std::string& name) {
  const fs::path path = fs::path(test::data_dir()) / "engine" / "tree" / name;
  const std::optional<std::string> text = test::read_text(path);
  if (!text) ADD_FAILURE() << "missing fixture " << path;
  return bytes_of(text.value_or(""));
}

// The JSON reader's own message (without its place), or the whole text of any other
// failure.
std::string failure_text(const Error& e) {
  if (const auto* j = e.find<json::JsonFault>()) return j->message();
  return e.text();
}

// Modes are decimal here because JSON has no octal: 493 is 0755 and 420 is 0644. The single file's
// 12 bytes are what the offer-size and read-offset tests count on.
const std::vector<IndexEnt> kExample = {
    {"photos", 0, 493, 1000, true},
    {"photos/a.jpg", 12, 420, 2000, false},
};

TEST(TreeIndex, ExampleIndexIsWrittenByteForByteAndReadsBack) {
  const std::vector<uint8_t> bytes = tree_index_bytes("photos", kExample);
  EXPECT_EQ(text_of(bytes), text_of(fixture("example-index.json")));
  // 34 bytes up to the opening bracket, 46 for the folder's entry, a comma, 54 for the file's
  // entry and 3 for the closing "]}" and newline make 138. The payload tests below use 138 as the
  // offset of the first file byte.
  EXPECT_EQ(bytes.size(), 138u);
  EXPECT_EQ(bytes.back(), '\n');
  Result<TreeIndex> back = TreeIndex::read(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->v, 1u);
  EXPECT_EQ(back->name, "photos");
  EXPECT_EQ(back->entries, kExample);
}

TEST(TreeIndex, WriterEscapesTextsAndKeepsTheKeyOrder) {
  const std::vector<IndexEnt> entries = {{"q\"b\\s\x01\xc3\xa9", 18446744073709551615u, 511, -5, false}};
  const std::vector<uint8_t> bytes = tree_index_bytes("n\tame", entries);
  EXPECT_EQ(text_of(bytes),
            "{\"v\":1,\"name\":\"n\\tame\",\"entries\":[{\"p\":\"q\\\"b\\\\s\\u0001\xc3\xa9\",\"s\":18446744073709551615,"
            "\"m\":511,\"t\":-5,\"d\":false}]}\n");
  Result<TreeIndex> back = TreeIndex::read(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->name, "n\tame");
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(text_of(tree_index_bytes("e", {})), "{\"v\":1,\"name\":\"e\",\"entries\":[]}\n");
}

TEST(TreeIndex, ReadFormAcceptsAndRefusesAsListed) {
  struct Case {
    const char* fixture;
    const char* refusal;            // nullptr: accepted
    std::vector<IndexEnt> entries;  // when accepted
  };
  // The accepted cases show what a reader tolerates: white space around the document, keys it does
  // not know, and entries with no size, mode or time, which read as 0. The numeric refusals sit
  // just outside each field's type: -1 for an unsigned size, and 4294967296, which is 2^32, for a
  // 32-bit mode.
  const std::vector<Case> cases = {
      {"index-white-space-around.json", nullptr, {{"photos", 0, 0, 0, true}}},
      {"index-unknown-keys.json", nullptr, {{"photos", 0, 0, 0, true}, {"photos/a", 7, 0, 0, false}}},
      {"index-only-p-and-d.json",
       nullptr,
       {{"photos", 0, 0, 0, true}, {"photos/sub", 0, 0, 0, true}, {"photos/sub/e.txt", 0, 0, 0, false}}},
      {"index-version-2.json", "unsupported tree index version 2", {}},
      {"index-v-twice.json", "duplicate field `v`", {}},
      {"index-entry-p-twice.json", "duplicate field `p`", {}},
      {"index-trailing-text.json", "trailing characters", {}},
      {"index-missing-name.json", "missing field `name`", {}},
      {"index-missing-entries.json", "missing field `entries`", {}},
      {"index-entry-without-p.json", "missing field `p`", {}},
      {"index-size-negative.json", "invalid value: integer `-1`, expected u64", {}},
      {"index-mode-above-u32.json", "invalid value: integer `4294967296`, expected u32", {}},
      {"index-time-fraction.json", "invalid type: floating point `1.5`, expected i64", {}},
      {"index-folder-flag-number.json", "invalid type: integer `1`, expected a boolean", {}},
      {"index-cut-short.json", "EOF while parsing an object", {}},
      {"index-form-feed-inside.json", "key must be a string", {}},
      {"index-not-json.bin", "expected value", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Result<TreeIndex> got = TreeIndex::read(fixture(c.fixture));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->name, "photos");
      EXPECT_EQ(got->entries, c.entries);
    } else {
      ASSERT_FALSE(got.ok());
      // The bare message is compared, so the table need not carry a line and column for each
      // fixture; the full text, place included, is printed when the comparison fails.
      EXPECT_EQ(failure_text(got.error()), c.refusal) << got.error().text();
    }
  }
}

TEST(TreeIndex, EntryPathsAreCheckedPartByPart) {
  // Paths are refused, not tidied: "a//b" and "a/./b" would name a usable file after normalising,
  // yet both fail. The explicit length of 3 keeps the NUL inside "a\0b"; built from the literal
  // alone, the string would end at "a" and be a good path.
  const std::vector<std::string> refused = {
      "",           "/etc",           "a/",           "a//b",           ".",
      "..",         "./a",            "a/./b",        "a/../b",         std::string("a\0b", 3),
      "//",
      // The part folder's own files: the saved index and the file it is saved through.
      ".tarlume-index", ".tarlume-index.tmp", ".tarlume-index/x", ".tarlume-index.tmp/y",
  };
  for (const std::string& p : refused) {
    SCOPED_TRACE(p);
    Result<TreePath> got = check_index_path(p);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "bad path in tree index: " + p);
  }
  // The literal with accented letters is split before "de" because a hex escape takes as many hex
  // digits as follow it, and d and e are hex digits. The reserved names bind at the top of the
  // tree alone: ".tarlume-index/x" is refused above, "a/b/.tarlume-index" is accepted here.
  const std::vector<std::string> accepted = {
      "a", "a b/c d", "back\\slash", "\xc3\xbcnic\xc3\xb6" "de/\xe6\x97\xa5", "...", ".hidden/.x",
      "a.tarlume-part", ".tarlume-indexx", "x/.tarlume-held.txt", "x/y/z",
      // Named as the engine's state files but below the top: laid out, never merged.
      "x/.tarlume-part", ".tarlume-held/y", "a/b/.tarlume-index", ".tarlume-part", ".tarlume-held",
      "x/.y.tarlume-part.resume", "x/.tarlume-index.tmp",
  };
  for (const std::string& p : accepted) {
    SCOPED_TRACE(p);
    Result<TreePath> got = check_index_path(p);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The accepted path comes back byte for byte, backslash and non-ASCII bytes included, so the
    // name on disk is the one the index gave.
    EXPECT_EQ(got->native(), p);
  }
}

TEST(TreeIndex, SlashTextJoinsComponents) {
  // Empty parts and inner "." parts fall away, but a leading "." stays. A byte that is not valid
  // UTF-8 becomes the three bytes of U+FFFD, so the result can always be sent as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.txt", "a/b.txt"}, {"a//b/", "a/b"},   {"a/./b", "a/b"},  {"./a", "./a"},
      {"x\xff/y", "x\xef\xbf\xbd/y"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path_slash_text(in), want) << in;
  // The length is passed on both sides because a NUL is an ordinary byte here; a comparison of C
  // strings would stop at "a/b" and miss a lost tail.
  EXPECT_EQ(path_slash_text(std::string_view("a/b\0c", 5)), std::string("a/b\0c", 5));
}

// ---------------------------------------------------------------------------------------
// The packed payload.

// A tree of `entries` laid out under `root` the way a receiver lays it out.
PackedTree lay_out(const std::vector<IndexEnt>& entries, const fs::path& root) {
  // Opening makes the folders and the empty files on disk as well as reading the index. On failure
  // the caller gets an empty tree with no files, which is why callers that index into the files
  // check the count first or rely on a list known to be good.
  Result<PackedTree> tree = PackedTree::open(tree_index_bytes("t", entries), root);
  if (!tree.ok()) {
    ADD_FAILURE() << tree.error().text();
    return PackedTree{};
  }
  return std::move(tree).value();
}

TEST(PackedTreeOpen, LaysOutFoldersParentsAndEmptyFilesButNotFilesWithBytes) {
  ScratchDir dir("/tmp");
  // Neither "deep" nor "part" exists yet, so the open has to make the root together with its
  // missing parent.
  const fs::path root = dir / "deep" / "part";
  const std::vector<IndexEnt> entries = {
      {"x", 0, 0755, 10, true},           {"x/y/z", 4, 0640, 11, false},     {"x/e", 0, 06755, 12, false},
      {"x/empty", 0, 0700, 13, true},     {"x/w", 5, 0600, 14, false},
  };
  const std::vector<uint8_t> index = tree_index_bytes("t", entries);
  Result<PackedTree> tree = PackedTree::open(index, root);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  EXPECT_EQ(tree->name, "t");
  EXPECT_EQ(tree->index, index);
  ASSERT_EQ(tree->roots.size(), 1u);
  EXPECT_EQ(tree->roots[0].path, root);
  EXPECT_TRUE(tree->roots[0].handle.valid());
  EXPECT_EQ(tree->total, 9u);
  EXPECT_EQ(tree->payload_size(), index.size() + 9);

  ASSERT_EQ(tree->files.size(), 3u);
  // Offsets count file bytes alone and leave the index out: x/y/z takes 0 to 4, the empty x/e sits
  // at 4 and takes nothing, and x/w starts at 4 as well, which gives the total of 9. The listed
  // mode 06755 is kept as 0755, without its set-id bits.
  const std::vector<std::tuple<std::string, uint64_t, uint64_t, uint32_t, int64_t>> files = {
      {"x/y/z", 4, 0, 0640, 11}, {"x/e", 0, 4, 0755, 12}, {"x/w", 5, 4, 0600, 14}};
  for (size_t i = 0; i < files.size(); ++i) {
    const PackedFile& f = tree->files[i];
    EXPECT_EQ(std::tie(f.path.native(), f.size, f.offset, f.mode, f.mtime), files[i]) << i;
    EXPECT_EQ(f.root, 0u);
  }
  ASSERT_EQ(tree->folders.size(), 2u);
  EXPECT_EQ(tree->folders[0].path, "x");
  EXPECT_EQ(tree->folders[1].path, "x/empty");
  EXPECT_EQ(tree->folders[1].mode, 0700u);

  EXPECT_TRUE(fs::is_directory(root / "x" / "y")) << "a file's parent is made without an entry of its own";
  EXPECT_TRUE(fs::is_directory(root / "x" / "empty"));
  EXPECT_TRUE(fs::is_empty(root / "x" / "empty"));
  EXPECT_TRUE(fs::is_regular_file(root / "x" / "e"));
  EXPECT_EQ(fs::file_size(root / "x" / "e"), 0u);
  // Checked on disk too, because the empty file is made during the open and not by the writer that
  // makes files with bytes.
  EXPECT_EQ(test::mode_of(root / "x" / "e") & 07000, 0u);
  EXPECT_FALSE(test::exists(root / "x" / "y" / "z")) << "made on its first write";
  EXPECT_FALSE(test::exists(root / "x" / "w"));
}

// Fields an entry leaves out read as their defaults, never as what the entry before
// it gave.
TEST(PackedTreeOpen, AFieldLeftOutReadsAsItsDefaultWhateverCameBefore) {
  const std::string text = R"({"v":1,"name":"t","entries":[{"p":"t","m":493,"t":9,"d":true},)"
                           R"({"p":"t/a","s":3,"m":420,"t":7},{"p":"t/b"},{"p":"t/c","d":true}]})";
  // This call reads and checks the index without a root, so nothing is laid out and the test needs
  // no scratch folder.
  Result<PackedTree> tree = PackedTree::from_index(bytes_of(text));
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_EQ(tree->files.size(), 2U);
  EXPECT_EQ(tree->files[0].size, 3U);
  EXPECT_EQ(tree->files[0].mode, 0644U);
  EXPECT_EQ(tree->files[0].mtime, 7);
  EXPECT_EQ(tree->files[1].path.native(), "t/b");
  EXPECT_EQ(tree->files[1].size, 0U);
  EXPECT_EQ(tree->files[1].mode, 0U);
  EXPECT_EQ(tree->files[1].mtime, 0);
  ASSERT_EQ(tree->folders.size(), 2U);
  EXPECT_EQ(tree->folders[1].path.native(), "t/c");
  // The folder entry just before, t, has mode 493 and time 9, and the file t/a has 420 and 7.
  // Zeros here show that neither leaks into a later entry that leaves the fields out.
  EXPECT_EQ(tree->folders[1].mode, 0U);
  EXPECT_EQ(tree->folders[1].mtime, 0);
  EXPECT_EQ(tree->total, 3U);
}

TEST(PackedTreeOpen, RefusesBadIndexesAtTheRightMoment) {
  struct Case {
    const char* what;
    std::vector<uint8_t> index;
    std::string refusal;
    std::vector<std::string> made;  // below the root, present after the refusal
    bool root_made;
  };
  // In the last case 2^64 - 1 plus 1 would wrap to a total of 0. The refusal names b, the entry
  // whose size takes the sum over the edge, and not the huge entry before it.
  const std::vector<Case> cases = {
      {"another version: nothing made", fixture("index-version-2.json"), "unsupported tree index version 2", {}, false},
      {"not JSON: nothing made", fixture("index-not-json.bin"), "expected value at line 1 column 1", {}, false},
      // Every entry is checked before anything is made.
      {"a path escaping the root: nothing made", fixture("index-path-escapes.json"),
       "bad path in tree index: x/../../etc/passwd", {}, false},
      {"a name kept for the index file", fixture("index-reserved-name.json"),
       "bad path in tree index: .tarlume-index", {}, false},
      {"sizes that add up past 64 bits",
       tree_index_bytes("t", std::vector<IndexEnt>{{"a", 18446744073709551615u, 0, 0, false}, {"b", 1, 0, 0, false}}),
       "bad size in tree index: b", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("/tmp");
    const fs::path root = dir / "part";
    Result<PackedTree> tree = PackedTree::open(c.index, root);
    ASSERT_FALSE(tree.ok());
    // This is the whole error text, so the JSON case carries its line and column, unlike the
    // shortened messages compared in the read-form test.
    EXPECT_EQ(tree.error().text(), c.refusal);
    EXPECT_EQ(test::exists(root), c.root_made);
    for (const std::string& m : c.made) EXPECT_TRUE(fs::is_directory(root / m)) << m;
    // From the root, x/../../etc climbs out of "part" and lands beside it in the scratch folder,
    // so a path let through would leave its folder here.
    EXPECT_FALSE(test::exists(dir / "etc"));
  }
}

TEST(PackedTreeOpen, APathListedTwiceOrBelowAFileIsRefusedBeforeAnythingIsMade) {
  const IndexEnt folder_a{"a", 0, 0755, 0, true};
  const IndexEnt file_a{"a", 3, 0644, 0, false};
  const struct {
    const char* what;
    std::vector<IndexEnt> entries;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      // A file listed twice would take the bytes of both entries, matching neither.
      {"a file twice", {file_a, {"b", 1, 0644, 0, false}, file_a}, "tree index lists a twice"},
      {"a file twice in a row", {file_a, file_a}, "tree index lists a twice"},
      {"a folder twice", {folder_a, {"a/x", 1, 0644, 0, false}, folder_a}, "tree index lists a twice"},
      {"a file and a folder", {folder_a, file_a}, "tree index lists a twice"},
      {"a file below a file", {file_a, {"a/b", 1, 0644, 0, false}}, "tree index lists a/b inside the file a"},
      {"a folder below a file", {file_a, {"a/b", 0, 0755, 0, true}}, "tree index lists a/b inside the file a"},
      {"deep below a file, listed first",
       {{"z/y/x", 1, 0644, 0, false}, {"b", 0, 0755, 0, true}, {"z/y", 1, 0644, 0, false}},
       "tree index lists z/y/x inside the file z/y"},
      {"out of order, twice", {{"b", 1, 0644, 0, false}, {"a", 1, 0644, 0, false}, {"b", 2, 0644, 0, false}},
       "tree index lists b twice"},
      {"names that share a start", {folder_a, {"a/b", 1, 0644, 0, false}, {"a-b", 1, 0644, 0, false},
                                    {"a.b", 1, 0644, 0, false}, {"ab", 1, 0644, 0, false}}, nullptr},
      {"a file beside a folder of a longer name", {file_a, {"a-x", 0, 0755, 0, true}, {"a-x/a", 1, 0644, 0, false}},
       nullptr},
      {"chosen paths in the order given", {{"b", 0, 0755, 0, true}, {"b/x", 1, 0644, 0, false}, file_a}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("/tmp");
    Result<PackedTree> tree = PackedTree::open(tree_index_bytes("t", c.entries), dir / "part");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(tree.ok()) << tree.error().text();
      continue;
    }
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().text(), c.refusal);
    EXPECT_FALSE(test::exists(dir / "part"));
  }
}

// Plain byte order would put "a-b" and "a.b" between "a" and "a/b", because '-' and '.' come
// before '/'. Ranking the separator below every other byte keeps a path's descendants next to it,
// so a duplicate or a child of a file can be found by looking at neighbours.
TEST(PackedTreeOpen, PathOrderPutsWhatLiesBelowAPathRightAfterIt) {
  std::vector<std::string> paths = {"a.b", "a/b/c", "a", "ab", "a/b", "a-b", "a/b-c", "a/b.c", "b"};
  std::sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) {
    return index_path_order(x, y) < 0;
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b-c", "a/b.c", "a-b", "a.b", "ab", "b"}));
  EXPECT_EQ(index_path_order("a/b", "a/b"), 0);
  // A path lies below another when the separator follows the shared start: "a/b" is below "a",
  // "ab" is not, and no path is below itself.
  EXPECT_TRUE(index_path_below("a/b", "a"));
  EXPECT_FALSE(index_path_below("ab", "a"));
  EXPECT_FALSE(index_path_below("a", "a"));
}

TEST(PackedTreeOpen, EntriesAndBytesCountAgainstOneMemoryBound) {
  // Many short entries cost more than their bytes: each is a record and a path.
  std::vector<IndexEnt> entries = {{"d", 0, 0755, 0, true}};
  // Starts at 1 for the folder "d". The loop adds 10 paths of 3 bytes, 90 of 4 and 900 of 5, so
  // the 1001 entries hold 4891 path bytes.
  uint64_t path_bytes = 1;
  for (int i = 0; i < 1000; ++i) {
    entries.push_back({"d/" + std::to_string(i), 0, 0644, 0, false});
    path_bytes += entries.back().p.size();
  }
  const std::vector<uint8_t> index = tree_index_bytes("t", entries);
  const uint64_t cost = tree_index_cost(index.size(), entries.size(), path_bytes);
  EXPECT_EQ(cost, index.size() + path_bytes + entries.size() * TREE_INDEX_ENTRY_COST);
  // The bound is inclusive: an index that costs exactly the maximum is read, and one byte less of
  // allowance refuses the same index. Both sides are needed to pin the edge.
  ASSERT_TRUE(PackedTree::from_index(index, {.file_bytes = std::nullopt, .memory_max = cost}).ok());
  const Result<PackedTree> refused = PackedTree::from_index(index, {.file_bytes = std::nullopt, .memory_max = cost - 1});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "tree index too large: 1001 entries in " + std::to_string(index.size()) + " bytes");
  // The bound leaves the worst accepted index, with the process around it, below 512 MiB.
  EXPECT_LE(TREE_INDEX_MEMORY_MAX + 64 * test::MiB, 512 * test::MiB);
}

TEST(PackedTreeOpen, AnIndexMustListTheFileBytesTheOfferCarries) {
  const std::vector<uint8_t> index = tree_index_bytes("t", kExample);  // 12 bytes of files
  // An offer of 0 is a stated size and is refused like the others. The check is skipped when no
  // size is given at all, as in the calls above that pass no limits.
  const struct {
    uint64_t file_bytes;
    const char* refusal;
  } cases[] = {{12, nullptr},
               {11, "tree index lists 12 bytes of files but the offer has 11"},
               {13, "tree index lists 12 bytes of files but the offer has 13"},
               {0, "tree index lists 12 bytes of files but the offer has 0"}};
  for (const auto& c : cases) {
    const Result<PackedTree> tree = PackedTree::from_index(index, {.file_bytes = c.file_bytes});
    // An accepted index is turned into an empty string, so one comparison covers both outcomes and
    // a refusal where none was wanted prints its text.
    EXPECT_EQ(tree.ok() ? std::string() : tree.error().text(), c.refusal ? c.refusal : "") << c.file_bytes;
  }
}

// The receiver's name rule applies to every part of every path before the checks: the
// tree is laid out under the local names, and two names the rule makes one are refused
// as a path listed twice.
TEST(PackedTreeOpen, TheReceiversNameRuleNamesEveryPart) {
  // The cast to unsigned char is needed because toupper is undefined for a negative value, which a
  // byte above 0x7F is where char is signed. The newline case gives the rule a change other than
  // letter case to show.
  const TreeNameRule upper = [](std::string_view part) {
    std::string out(part);
    for (char& c : out) c = static_cast<char>(c == '\n' ? '-' : std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  EXPECT_EQ(tree_local_path("a/b\nc/d", upper), "A/B-C/D");
  EXPECT_EQ(tree_local_path("a/b", {}), "a/b");
  TreeIndexLimits limits;
  limits.local_name = upper;
  const std::vector<IndexEnt> entries = {{"root", 0, 0755, 0, true}, {"root/x\ny", 3, 0644, 0, false}};
  const Result<PackedTree> tree = PackedTree::from_index(tree_index_bytes("root", entries), limits);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_EQ(tree->files.size(), 1u);
  EXPECT_EQ(tree->files[0].path.native(), "ROOT/X-Y");
  EXPECT_EQ(tree->folders[0].path.native(), "ROOT");
  // "a" and "A" are different paths in the index and clash only once the rule has run. The refusal
  // therefore speaks of the local name, A.
  const std::vector<IndexEnt> clash = {{"a", 1, 0644, 0, false}, {"A", 1, 0644, 0, false}};
  const Result<PackedTree> refused = PackedTree::from_index(tree_index_bytes("t", clash), limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "tree index lists A twice");
}

TEST(PackedTreeOpen, RootThatIsAFileOrALinkIsRefused) {
  ScratchDir dir("/tmp");
  test::write_text(dir / "file", "x");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::vector<uint8_t> index = fixture("example-index.json");
  EXPECT_EQ(PackedTree::open(index, dir / "file").error().os_code(), ENOTDIR);
  // O_NOFOLLOW with O_DIRECTORY: the kernel answers a final link with ENOTDIR.
  EXPECT_EQ(PackedTree::open(index, dir / "link").error().os_code(), ENOTDIR);
  // Had the link been followed, the example index would have laid out its "photos" folder in here.
  EXPECT_TRUE(fs::is_empty(dir / "real"));
}

TEST(PackedLayout, AnOffsetBelongsToTheFirstFileThatEndsAboveIt) {
  ScratchDir dir("/tmp");
  const PackedTree tree = lay_out({{"a", 5, 0, 0, false}, {"e", 0, 0, 0, false}, {"b", 7, 0, 0, false}}, dir / "r");
  ASSERT_EQ(tree.files.size(), 3u);
  EXPECT_EQ(tree.files[0].offset, 0u);
  EXPECT_EQ(tree.files[1].offset, 5u);
  EXPECT_EQ(tree.files[2].offset, 5u);
  // a covers 0 to 4 and ends at 5, the empty e also ends at 5, and b covers 5 to 11. Offset 5
  // therefore skips both and falls to index 2, so an empty file owns no offset. At 12, the total,
  // no file is left.
  const std::vector<std::pair<uint64_t, std::optional<size_t>>> cases = {
      {0, 0}, {4, 0}, {5, 2}, {11, 2}, {12, std::nullopt}, {1u << 30, std::nullopt}};
  for (const auto& [f, want] : cases) EXPECT_EQ(packed_file_at(tree, f), want) << f;
  const PackedTree folders_only = lay_out({{"d", 0, 0, 0, true}}, dir / "r2");
  EXPECT_EQ(packed_file_at(folders_only, 0), std::nullopt);
}

// A laid-out tree whose files hold random bytes, with the payload they make.
struct FilledTree {
  // Holds the open root that the reader goes through, so the tree must live as long as reads are
  // made from it.
  PackedTree tree;
  // The index bytes followed by the files' bytes in list order, which is what a read at a payload
  // offset is compared with.
  std::vector<uint8_t> payload;
};

// The files are written by a plain helper and not by the packed writer, so a read test can't pass
// because writer and reader share a mistake. The seed moves on for each file, which gives files
// different bytes and makes a read from the wrong one show.
FilledTree filled_tree(const std::vector<IndexEnt>& entries, const fs::path& root, uint64_t seed) {
  FilledTree out{lay_out(entries, root), {}};
  out.payload = out.tree.index;
  for (const PackedFile& f : out.tree.files) {
    const std::vector<uint8_t> bytes = test::random_bytes(f.size, seed++);
    test::write_file(root / f.path, bytes);
    out.payload.insert(out.payload.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// The files, without the folders, are a, e, b and z at offsets 0, 5, 5 and 12, with 15 bytes in
// all. Tests below reach t/sub/b as files[2], so adding a file before it would shift that index.
const std::vector<IndexEnt> kSmallTree = {
    {"t", 0, 0755, 1, true},      {"t/a", 5, 0644, 2, false},    {"t/e", 0, 0644, 3, false},
    {"t/sub", 0, 0755, 4, true},  {"t/sub/b", 7, 0600, 5, false}, {"t/z", 3, 0644, 6, false},
};

TEST(PackedRead, EverySliceOfThePayloadReadsAsItsBytes) {
  ScratchDir dir("/tmp");
  const FilledTree t = filled_tree(kSmallTree, dir / "r", 7);
  const uint64_t size = t.payload.size();
  ASSERT_EQ(size, t.tree.payload_size());
  // One cache for every read, as a reader thread keeps it: switching files back and
  // forth must never serve one file's bytes for another's.
  OpenFileCache cache;
  std::vector<uint8_t> out;
  // Both loops include the end, so empty reads and a read of nothing at the very end are covered
  // too. The work grows with the square of the payload, which is a reason to keep this tree small.
  for (uint64_t at = 0; at <= size; ++at) {
    for (uint64_t n = 0; at + n <= size; ++n) {
      // Refilled before each read, so that bytes the reader failed to fill don't still hold the
      // right values from the slice before.
      out.assign(n, 0xAA);
      Status got = packed_read_at(t.tree, cache, out, at);
      ASSERT_TRUE(got.ok()) << at << "+" << n << ": " << got.error().text();
      ASSERT_TRUE(std::equal(out.begin(), out.end(), t.payload.begin() + static_cast<std::ptrdiff_t>(at)))
          << at << "+" << n;
    }
  }
}

TEST(PackedRead, ExampleOffsetsAndTheEndOfThePayload) {
  ScratchDir dir("/tmp");
  Result<PackedTree> opened = PackedTree::open(fixture("example-index.json"), dir / "r");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  const PackedTree& tree = *opened;
  ASSERT_EQ(tree.index_len(), 138u);
  ASSERT_EQ(tree.payload_size(), 150u);
  test::write_text(dir / "r" / "photos" / "a.jpg", "0123456789AB");
  OpenFileCache cache;
  const auto read = [&](uint64_t at, size_t n) -> std::string {
    // The dashes mark bytes the read never touched, which lets one string show both what arrived
    // and where it stopped.
    std::vector<uint8_t> out(n, '-');
    Status got = packed_read_at(tree, cache, out, at);
    return got.ok() ? text_of(out) : text_of(out) + " / " + got.error().text();
  };
  EXPECT_EQ(read(137, 1), "\n");
  EXPECT_EQ(read(138, 1), "0");
  EXPECT_EQ(read(149, 1), "B");
  // Crosses from the index into the first file: offsets 135 to 137 are the index's last three
  // bytes and the next two are the start of a.jpg.
  EXPECT_EQ(read(135, 5), "]}\n01");
  EXPECT_EQ(read(150, 1), "- / past packed end");
  // The payload ends at 150, so 148 and 149 give A and B and the other two bytes of the buffer
  // keep their dashes.
  EXPECT_EQ(read(148, 4), "AB-- / past packed end") << "what was read before the end stays";
  EXPECT_EQ(read(150, 0), "");
  // An empty read succeeds at whatever offset it names, even far past the end, because no byte is
  // asked for.
  EXPECT_EQ(read(uint64_t{1} << 62, 0), "");
  // The largest offset plus one wraps to 0, so an end check that trusted the plain sum would take
  // this read for one inside the payload.
  EXPECT_EQ(read(18446744073709551615u, 1), "- / past packed end");
  std::vector<uint8_t> one(1);
  EXPECT_EQ(packed_read_at(tree, cache, one, 150).error().os_code(), EIO);
}

TEST(PackedRead, FilesChangedAfterTheListingFailOrAreCutAtTheirListedSize) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // of t/sub/b
    std::string failure;                          // "": the payload reads as listed
  };
  // The link points at t/a, a real file, so the failure comes from meeting a link and not from a
  // missing target. The pipe has no writer: an open that waited for one would hang here, while the
  // error expected is the one a positioned read gets from a pipe.
  const std::vector<Case> cases = {
      {"shorter", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }, "failed to fill whole buffer"},
      {"missing", [](const fs::path& p) { fs::remove(p); }, "No such file or directory"},
      {"a link", [](const fs::path& p) { fs::remove(p); fs::create_symlink(p.parent_path().parent_path() / "a", p); },
       "Too many levels of symbolic links"},
      {"a pipe", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "Illegal seek"},
      {"longer", [](const fs::path& p) { test::write_text(p, std::string(100, 'x')); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("/tmp");
    FilledTree t = filled_tree(kSmallTree, dir / "r", 11);
    const fs::path b = dir / "r" / "t" / "sub" / "b";
    std::vector<uint8_t> want = t.payload;
    if (c.failure.empty()) {
      // Listed bytes of b come from its new content.
      const uint64_t at = t.tree.index_len() + t.tree.files[2].offset;
      // b keeps its 7 listed bytes although the file now holds 100. Reading on would push z's
      // bytes out of place, since z still starts 7 bytes after b.
      std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(at), 7, 'x');
    }
    // The change comes after the tree was listed and before the cache is made, so the reader meets
    // the altered file on its first open with the old size still in hand.
    c.change(b);
    OpenFileCache cache;
    std::vector<uint8_t> out(t.payload.size());
    Status got = packed_read_at(t.tree, cache, out, 0);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(out, want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.failure);
      // Whatever lies before b was read.
      const uint64_t before = t.tree.index_len() + t.tree.files[2].offset;
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(before), out.begin()));
    }
  }
}

TEST(PackedWrite, WritesBeyondTheFileRegionAreRefused) {
  ScratchDir dir("/tmp");
  const PackedTree tree = lay_out({{"a", 5, 0644, 0, false}, {"e", 0, 0644, 0, false}, {"b", 7, 0644, 0, false}},
                                  dir / "r");
  const PackedTree folders = lay_out({{"d", 0, 0755, 0, true}, {"d/x", 0, 0755, 0, true}}, dir / "f");
  struct Case {
    const char* what;
    const PackedTree* tree;
    uint64_t f;
    size_t n;
    bool ok;
  };
  // The total is 12. A write at 10 for 3 bytes starts inside and ends at 13, and the largest
  // offset plus 2 wraps to 1, so neither the start nor the plain sum is enough to judge by. An
  // empty write passes at 99, as an empty read does.
  const std::vector<Case> cases = {
      {"at the total", &tree, 12, 1, false},
      {"running past the total", &tree, 10, 3, false},
      {"far beyond", &tree, uint64_t{1} << 40, 1, false},
      {"wrapping around", &tree, 18446744073709551615u, 2, false},
      {"the last byte", &tree, 11, 1, true},
      {"empty, anywhere", &tree, 99, 0, true},
      {"a tree of folders", &folders, 0, 1, false},
      {"a tree of folders, empty", &folders, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenFileCache cache;
    const std::vector<uint8_t> bytes(c.n, 'w');
    Status got = packed_write_files(*c.tree, cache, bytes, c.f);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_EQ(got.error().text(), "write past packed end");
      EXPECT_EQ(got.error().os_code(), EINVAL);
    }
  }
  // The bytes before the end were written.
  EXPECT_EQ(test::read_text(dir / "r" / "b").value_or("?").substr(5), "ww");
}

TEST(PackedWrite, PiecesInAnyOrderRoundTripIntoTheFiles) {
  ScratchDir dir("/tmp");
  std::vector<IndexEnt> entries = {{"top", 0, 0755, 0, true}};
  // A fixed seed repeats the same sizes, cuts and order from run to run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 60; ++i) {
    const std::string folder = "top/d" + std::to_string(i % 4);
    // The first four rounds name d0 to d3 in turn, which lists each folder once and ahead of its
    // files. Listing one in every round would be refused as a path listed twice.
    if (i < 4) entries.push_back({folder, 0, 0755, 0, true});
    entries.push_back({folder + "/f" + std::to_string(i), rng() % 400, i % 2 ? 0600u : 0644u, 0, false});
  }
  entries.push_back({"top/big", 300'000, 0640, 0, false});
  // Parents that the index never lists are made on the first write.
  entries.push_back({"top/new/deeper/file", 33, 0644, 0, false});
  const fs::path root = dir / "r";
  const PackedTree tree = lay_out(entries, root);
  // The layout has already made these parents, so they are taken away again to leave the making to
  // the writer.
  fs::remove_all(root / "top" / "new");
  const std::vector<uint8_t> region = test::random_bytes(tree.total, 99);

  // Cut the file region at random points and write the pieces in random order.
  std::vector<uint64_t> cuts = {0, tree.total};
  // Repeated cuts give empty pieces, which the writer has to accept. With 0 and the total among
  // them, the sorted cuts cover the region once, with no gap or overlap.
  for (int i = 0; i < 150; ++i) cuts.push_back(rng() % tree.total);
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) pieces.emplace_back(cuts[i], cuts[i + 1]);
  std::shuffle(pieces.begin(), pieces.end(), rng);
  OpenFileCache cache;
  for (const auto& [from, to] : pieces) {
    Status got = packed_write_files(tree, cache, std::span(region).subspan(from, to - from), from);
    ASSERT_TRUE(got.ok()) << from << ": " << got.error().text();
  }
  // Lets go of the open file before the results are read by path. The same cache is used again
  // further down, so closing it must leave it fit for new opens.
  cache.close();

  // The mask can be read only by setting it, so it is cleared and put back at once. It belongs to
  // the whole process: a file made by another thread in between would get the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const PackedFile& f : tree.files) {
    SCOPED_TRACE(f.path);
    const std::vector<uint8_t> on_disk = test::read_file(root / f.path);
    ASSERT_EQ(on_disk.size(), f.size);
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), region.begin() + static_cast<std::ptrdiff_t>(f.offset)));
    // Empty files are made when the tree is laid out, not by the writer under test, so their mode
    // is left out of this check.
    if (f.size > 0) {
      EXPECT_EQ(test::mode_of(root / f.path), f.mode & ~mask);
    }
  }
  // And the sending side's reader gives the same payload back.
  std::vector<uint8_t> back(tree.payload_size());
  ASSERT_TRUE(packed_read_at(tree, cache, back, 0).ok());
  EXPECT_TRUE(std::equal(back.begin() + static_cast<std::ptrdiff_t>(tree.index_len()), back.end(), region.begin()));
}

TEST(PackedWrite, CreatedFilesTakeOnlyPermissionBitsAndTheirFullSize) {
  ScratchDir dir("/tmp");
  Result<TreeRoot> root = open_dir_handle(dir.path());
  ASSERT_TRUE(root.ok());
  // Built by hand so that the modes reach the writer unmasked, as from a peer.
  PackedTree tree;
  tree.index = bytes_of("i");
  tree.roots.push_back(std::move(root).value());
  // The offsets are set by hand to follow the sizes: 0, then 100000, then 100010, and 4 more bytes
  // give the total of 100014. A size changed here has to be carried into the later offsets and the
  // total.
  tree.files = {PackedFile{"suid", 0, 100'000, 0, 0, 04755}, PackedFile{"sticky", 0, 10, 0, 100'000, 07777},
                PackedFile{"ro", 0, 4, 0, 100'010, 0444}};
  tree.total = 100'014;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  OpenFileCache cache;
  ASSERT_TRUE(packed_write_files(tree, cache, bytes_of("x"), 0).ok());
  EXPECT_EQ(test::mode_of(dir / "suid"), 0755 & ~mask);
  EXPECT_EQ(fs::file_size(dir / "suid"), 100'000u) << "preallocated to the listed size";
  ASSERT_TRUE(packed_write_files(tree, cache, bytes_of("y"), 100'005).ok());
  EXPECT_EQ(test::mode_of(dir / "sticky"), 0777 & ~mask);
  // The write at 100005 is byte 5 of a file that starts at 100000. The five bytes before it and
  // the four after read as zeros because the file already has its full 10 bytes.
  EXPECT_EQ(test::read_text(dir / "sticky").value_or(""), std::string(5, '\0') + "y" + std::string(4, '\0'));
  ASSERT_TRUE(packed_write_files(tree, cache, bytes_of("r"), 100'010).ok());
  EXPECT_EQ(test::mode_of(dir / "ro"), 0644 & ~mask) << "the owner may write until commit";
  // An existing file is neither truncated nor given a new mode.
  ASSERT_EQ(::chmod((dir / "suid").c_str(), 0600), 0);
  ASSERT_TRUE(packed_write_files(tree, cache, bytes_of("z"), 1).ok());
  // The listed mode would have given 0755 less the mask, so 0600 shows that the mode is applied on
  // creation alone.
  EXPECT_EQ(test::mode_of(dir / "suid"), 0600u);
  // The x written first is still there beside the new z, so opening the existing file again did
  // not cut it.
  EXPECT_EQ(test::read_text(dir / "suid").value_or("").substr(0, 2), "xz");
}

TEST(PackedWrite, AnUnprivilegedOwnerWritesReadOnlyFilesAcrossReopens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare a folder for another user";
  ScratchDir dir("/tmp");
  // The other user must be able to pass through the scratch folder to reach the root, which is the
  // one folder handed over.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path root = dir / "part";
  fs::create_directory(root);
  ASSERT_EQ(::chown(root.c_str(), test::kNobody, test::kNobody), 0);
  // The work runs as another user because root ignores permission bits and would pass whatever the
  // modes were. Assertions are replaced by a returned text, where an empty string means success.
  EXPECT_EQ(test::run_as_nobody([&]() -> std::string {
              // These modes would block the work if they held already: the folder can't take new
              // files, ro can't be written and wo can't be read. The test passes only while the
              // writer leaves the owner enough access to fill the tree.
              const std::vector<IndexEnt> entries = {
                  {"r", 0, 0555, 0, true}, {"r/ro", 6, 0444, 0, false}, {"r/wo", 6, 0200, 0, false}};
              Result<PackedTree> tree = PackedTree::open(tree_index_bytes("t", entries), root);
              if (!tree.ok()) return "open: " + tree.error().text();
              OpenFileCache cache;
              // Back and forth, so that each file is opened again after it exists.
              for (uint64_t f : {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}) {
                // Offsets 0 to 5 belong to ro and 6 to 11 to wo, so each write goes to the other
                // file than the one before. A file with bytes is made on its first write, and the
                // later ones meet it with its mode set.
                Status w = packed_write_files(*tree, cache, bytes_of(f < 6 ? "a" : "b"), f);
                if (!w.ok()) return "write at " + std::to_string(f) + ": " + w.error().text();
              }
              std::vector<uint8_t> back(12);
              Status r = packed_read_at(*tree, cache, back, tree->index_len());
              if (!r.ok()) return "read back: " + r.error().text();
              return text_of(back) == "aaaaaabbbbbb" ? "" : "read back " + text_of(back);
            }),
            "");
}

// ---------------------------------------------------------------------------------------
// The receiving side's assembly.

class PackedWriteAt : public ::testing::Test {
 protected:
  // The two files hold 12 bytes: in payload offsets a runs from the index length for 5 bytes and b
  // follows for 7. The root is named but not made, so a test can tell when the layout happens.
  void SetUp() override {
    index_ = tree_index_bytes("t", std::vector<IndexEnt>{{"t", 0, 0755, 0, true}, {"t/a", 5, 0644, 0, false}, {"t/b", 7, 0644, 0, false}});
    len_ = index_.size();
    root_ = dir_ / "part";
    index_file_ = root_ / ".tarlume-index";
  }

  // Passes each write through the same cache and notes what is reported as landed, so a test can
  // check the order in which ranges reach the disk, and not just the final contents.
  Status write(TreeAssembly& state, uint64_t offset, std::span<const uint8_t> bytes) {
    return packed_write_at(bytes, offset, state, root_, index_file_, cache_,
                           [this](uint64_t o, uint64_t n) { landed_.emplace_back(o, n); });
  }
  std::span<const uint8_t> index_part(uint64_t from, uint64_t to) const {
    return std::span(index_).subspan(from, to - from);
  }
  std::string file(const char* name) const { return test::read_text(root_ / "t" / name).value_or("<none>"); }

  ScratchDir dir_{"/tmp"};
  std::vector<uint8_t> index_;
  // Length of the index, and so also the payload offset of the first file byte.
  uint64_t len_ = 0;
  fs::path root_;
  fs::path index_file_;
  OpenFileCache cache_;
  // Offset and length of each range reported as landed, in the order of the reports. Queued bytes
  // must not show up here until they are replayed.
  std::vector<std::pair<uint64_t, uint64_t>> landed_;
};

TEST_F(PackedWriteAt, FileBytesBeforeTheIndexWaitAndLandInArrivalOrder) {
  TreeAssembly state(len_);
  const auto xs = bytes_of("XXXXX");
  const auto b = bytes_of("bbbbbbb");
  ASSERT_TRUE(write(state, len_ + 5, b).ok());
  ASSERT_TRUE(write(state, len_, xs).ok());
  ASSERT_TRUE(write(state, len_, bytes_of("YY")).ok());
  // 7, 5 and 2 bytes: the last two writes overlap in a, and both are counted because the queue
  // keeps writes as they came.
  EXPECT_EQ(state.queued_bytes(), 14u);
  ASSERT_TRUE(write(state, 10, index_part(10, len_)).ok());
  // The prefix counts from byte 0, so the index's tail does not move it while the first 10 bytes
  // are missing.
  EXPECT_EQ(state.index_prefix(), 0u);
  EXPECT_EQ(state.layout(), nullptr);
  EXPECT_FALSE(test::exists(root_)) << "nothing is laid out before the whole index is in";
  EXPECT_TRUE(landed_.empty()) << "queued bytes are not on disk yet";

  ASSERT_TRUE(write(state, 0, index_part(0, 10)).ok());
  ASSERT_NE(state.layout(), nullptr);
  EXPECT_EQ(state.index_prefix(), len_);
  EXPECT_EQ(state.queued_bytes(), 0u);
  EXPECT_EQ(test::read_file(index_file_), index_);
  // XXXXX and then YY are replayed over the same start of a, so the later arrival wins. Replaying
  // by offset, or merging the queue in another order, could leave the older bytes on top.
  EXPECT_EQ(file("a"), std::string("YYXXX"));
  EXPECT_EQ(file("b"), "bbbbbbb");
  using Landed = std::vector<std::pair<uint64_t, uint64_t>>;
  // The saved index is reported first, then the queued writes in the order they came: b, the five
  // bytes of a, the two bytes of a.
  EXPECT_EQ(landed_, (Landed{{0, len_}, {len_ + 5, 7}, {len_, 5}, {len_, 2}}));

  // After the layout: file bytes go straight to the files, index bytes change nothing.
  landed_.clear();
  ASSERT_TRUE(write(state, len_ + 3, bytes_of("zz")).ok());
  EXPECT_EQ(file("a"), "YYXzz");
  ASSERT_TRUE(write(state, 0, index_part(0, len_)).ok());
  EXPECT_EQ(test::read_file(index_file_), index_);
  // Index bytes that come again are reported as landed although the saved file keeps its contents,
  // so whoever counts ranges still sees them as held.
  EXPECT_EQ(landed_, (Landed{{len_ + 3, 2}, {0, len_}}));
  std::vector<uint8_t> head(len_);
  state.read_index(0, head);
  EXPECT_EQ(head, index_);
}

// One buffer holds the whole index, all 5 bytes of a and the first byte of b. The write has to
// finish the index, lay out the tree and then go on with the rest of the same buffer.
TEST_F(PackedWriteAt, OneWriteAcrossTheEndOfTheIndex) {
  TreeAssembly state(len_);
  std::vector<uint8_t> run = index_;
  for (char c : std::string("aaaaab")) run.push_back(static_cast<uint8_t>(c));
  ASSERT_TRUE(write(state, 0, run).ok());
  EXPECT_EQ(file("a"), "aaaaa");
  EXPECT_EQ(file("b").substr(0, 1), "b");
  // One byte was written, yet the file has its listed 7, because a file gets its full size when it
  // is made.
  EXPECT_EQ(fs::file_size(root_ / "t" / "b"), 7u);
}

TEST_F(PackedWriteAt, PendingBytesAreBoundedAndAFullQueueRefusesMore) {
  // The second argument bounds the queue at 10 bytes. 6 and 4 fill it exactly and are taken; one
  // byte more is refused and leaves the queue as it was, so the bytes already accepted still reach
  // their files.
  TreeAssembly state(len_, 10);
  ASSERT_TRUE(write(state, len_, bytes_of("123456")).ok());
  ASSERT_TRUE(write(state, len_ + 6, bytes_of("7890")).ok());
  Status refused = write(state, len_ + 10, bytes_of("1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "more than 10 bytes of file data came before the tree index");
  EXPECT_EQ(state.queued_bytes(), 10u);
  ASSERT_TRUE(write(state, 0, index_).ok());
  EXPECT_EQ(file("a"), "12345");
  EXPECT_EQ(file("b").substr(0, 5), "67890");
}

TEST_F(PackedWriteAt, ABadIndexLeavesTheTreeCollectingUntilGoodBytesCome) {
  // Same length as the good index, another version.
  std::vector<uint8_t> bad = index_;
  ASSERT_EQ(text_of(std::span(bad).first(6)), "{\"v\":1");
  // The text starts with {"v":1, so byte 5 is the version digit. Changing that digit alone keeps
  // the length, and the index is still seen as complete.
  bad[5] = '2';
  TreeAssembly state(len_);
  ASSERT_TRUE(write(state, len_, bytes_of("a")).ok());
  Status refused = write(state, 0, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "unsupported tree index version 2");
  EXPECT_EQ(state.layout(), nullptr);
  EXPECT_FALSE(test::exists(index_file_));
  EXPECT_EQ(state.queued_bytes(), 1u);
  // A single corrected byte is enough: the other index bytes are kept after the refusal, and the
  // write that mends them sets off a new try at the layout. The queued byte of a survives the
  // failure and is replayed then.
  ASSERT_TRUE(write(state, 5, index_part(5, 6)).ok());
  ASSERT_NE(state.layout(), nullptr);
  EXPECT_EQ(file("a").substr(0, 1), "a");
}

TEST_F(PackedWriteAt, AnIndexNamingTheIndexFileIsRefusedAndTheFileUntouched) {
  // The entry has 3 bytes to write, so accepting it would let file data from the payload overwrite
  // the saved index.
  const std::vector<uint8_t> evil = tree_index_bytes("t", std::vector<IndexEnt>{{".tarlume-index", 3, 0644, 0, false}});
  TreeAssembly state(evil.size());
  Status refused = write(state, 0, evil);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "bad path in tree index: .tarlume-index");
  EXPECT_FALSE(test::exists(index_file_));
  EXPECT_EQ(state.layout(), nullptr);
}

TEST_F(PackedWriteAt, AnIndexThatDoesNotFillTheOfferIsRefusedAtTheLayout) {
  // The files of index_ hold 12 bytes; an offer of one more or one fewer is refused.
  for (const uint64_t files : {uint64_t{13}, uint64_t{11}}) {
    // The third argument is the size of the whole payload, index included, so the files' share is
    // what is left after the index length. The mismatch is found when the index is complete,
    // before the root is made.
    TreeAssembly state(len_, PENDING_WRITES_MAX_BYTES, len_ + files);
    Status refused = write(state, 0, index_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "tree index lists 12 bytes of files but the offer has " + std::to_string(files));
    EXPECT_FALSE(test::exists(root_)) << "refused before anything is laid out";
    EXPECT_EQ(state.layout(), nullptr);
  }
  TreeAssembly state(len_, PENDING_WRITES_MAX_BYTES, len_ + 12);
  ASSERT_TRUE(write(state, 0, index_).ok());
  ASSERT_NE(state.layout(), nullptr);
}

TEST_F(PackedWriteAt, FailedWritesNameTheirPayloadOffset) {
  {
    TreeAssembly state(len_);
    // Taken without complaint, because no file size is known before the index is in. The bad
    // offset comes to light at the replay, when the index write returns the error for it.
    ASSERT_TRUE(write(state, len_ + 12, bytes_of("past")).ok());
    ASSERT_TRUE(write(state, len_, bytes_of("never")).ok());
    Status replay = write(state, 0, index_);
    ASSERT_FALSE(replay.ok());
    EXPECT_EQ(replay.error().text(), "replay write at packed " + std::to_string(len_ + 12) + ": write past packed end");
    EXPECT_EQ(state.queued_bytes(), 0u) << "the rest of the queue is dropped";
    // The replay stops at the first failure, so the later write never reached its file although
    // its own offset was good. The layout itself stays in place.
    EXPECT_EQ(file("a"), "<none>");
    ASSERT_NE(state.layout(), nullptr);
  }
  {
    fs::remove_all(root_);
    TreeAssembly state(len_);
    ASSERT_TRUE(write(state, 0, index_).ok());
    // The first byte fits at the end of b and the second runs past it. The message gives the
    // offset where the write began, not the one where it failed.
    Status direct = write(state, len_ + 11, bytes_of("xy"));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().text(), "write at packed " + std::to_string(len_ + 11) + ": write past packed end");
  }
}

TEST_F(PackedWriteAt, AResumedTreeCountsItsIndexAsComplete) {
  Result<PackedTree> laid = PackedTree::open(index_, root_);
  ASSERT_TRUE(laid.ok());
  TreeAssembly state(len_);
  // The tree was laid out outside this state, which has seen no index bytes. Adopting it stands in
  // for the whole index, so the next file bytes go straight to disk without waiting in the queue.
  state.adopt(std::make_shared<const PackedTree>(std::move(laid).value()));
  EXPECT_EQ(state.index_prefix(), len_);
  ASSERT_TRUE(write(state, len_ + 5, bytes_of("b")).ok());
  EXPECT_EQ(file("b").substr(0, 1), "b");
  EXPECT_EQ(state.queued_bytes(), 0u);
  EXPECT_TRUE(state.with_layout([](const PackedTree* t) { return t != nullptr && t->files.size() == 2; }));
}

}  // namespace
}  // namespace tarlume
