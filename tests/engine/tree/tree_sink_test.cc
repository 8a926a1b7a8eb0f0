/*
 * Drives the receiver of a folder sent as one packed stream, a tree index followed by file
 * contents, from opening through receiving, hashing and committing to resuming after a drop or a
 * kill. A test typically builds a Payload, opens a sink with its size, index length and stamp,
 * feeds byte ranges with pump or write_at, takes the result from finish_hash and then commits the
 * sink or lets it go. An unfinished attempt lives on disk as a part folder with a resume record
 * beside it, so the tests read those files as well as asking the sink. Writes are queued and
 * applied in the background: a test must wait for the expected byte count before it looks at files
 * or saves a record, and a failed write shows up at the finish.
 */
#include "engine/tree/tree_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/disk/part_file.h"
#include "engine/tree/packed_tree.h"
#include "engine/tree/sink_open.h"
#include "engine/tree/tree_index.h"
#include "engine/tree/tree_list.h"
#include "engine/tree/tree_source.h"
#include "tests/support/sink_test_support.h"
#include "tests/support/tree_test_support.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
using test::covered;
using test::mode_of;
using test::read_text;
using test::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Payloads and how lanes deliver them.

struct Payload {
  // The index comes first and the file contents follow in index order, so a position here is the
  // packed offset that the sink is given.
  std::vector<uint8_t> bytes;
  // Splits `bytes`: [0, index_len) is the index and [index_len, size()) is file data. The two are
  // equal for a tree without file bytes.
  uint64_t index_len = 0;
  // Computed from the index bytes. It is offered to the sink and stored as the record's mtime; a
  // resume needs both to be present and equal.
  int64_t stamp = 0;
  std::string hash;  // BLAKE3 of every byte, index first
  uint64_t size() const { return bytes.size(); }
  // A view into `bytes`, not a copy: it ends with the payload and must not be held across a
  // resize.
  std::span<const uint8_t> index() const { return std::span(bytes).first(index_len); }
};

// Reads the whole packed stream of a built tree into memory. A function that returns a value
// cannot use ASSERT, so a failed read marks the test as failed and the payload is still returned.
Payload payload_of(const PackedTree& tree) {
  Payload p;
  p.bytes.resize(tree.payload_size());
  OpenFileCache cache;
  const Status read = packed_read_at(tree, cache, p.bytes, 0);
  if (!read.ok()) ADD_FAILURE() << read.error().text();
  // Must be set before the stamp is taken: index() cuts by this length, and at 0 the stamp would
  // come from an empty span.
  p.index_len = tree.index_len();
  p.stamp = tree_stamp(p.index());
  p.hash = test::b3_hex(p.bytes);
  return p;
}

// A payload made from entries and the contents of its files (in index order).
Payload payload_from(const std::vector<IndexEnt>& entries, uint64_t seed) {
  Payload p;
  p.bytes = tree_index_bytes("t", entries);
  // Taken while `bytes` holds nothing but the index; after the loop the size would include the
  // file data too.
  p.index_len = p.bytes.size();
  for (const IndexEnt& e : entries) {
    // Folders and empty files add no bytes and use up no seed. With kSmall and seed 1, t/a, t/b
    // and t/c get seeds 1, 2 and 3, and t/empty is passed over.
    if (e.d || e.s == 0) continue;
    const std::vector<uint8_t> data = test::random_bytes(e.s, seed++);
    p.bytes.insert(p.bytes.end(), data.begin(), data.end());
  }
  p.stamp = tree_stamp(p.index());
  p.hash = test::b3_hex(p.bytes);
  return p;
}

using test::finish_hash;
using test::kLaneBlock;
using test::pump;

// The whole payload with its index arriving after every file byte.
void pump_index_last(DataSink& sink, const Payload& p) {
  // The file bytes go in the first list of ranges and the index in the second, which is what makes
  // it last. The sink then has to keep data whose paths it does not know yet.
  pump(sink, p.bytes, {{p.index_len, p.size()}}, {{0, p.index_len}});
}

// What `have` leaves out of [0, size).
std::vector<ByteRange> missing(uint64_t size, const std::vector<ByteRange>& have) {
  std::vector<ByteRange> out;
  // `at` is the end of what is covered so far. The ranges must be sorted by start. With size 10
  // and {2,4}, {6,8} the result is {0,2}, {4,6}, {8,10}; with no ranges it is the whole [0, size).
  uint64_t at = 0;
  for (const auto& [start, end] : have) {
    if (start > at) out.emplace_back(at, start);
    // The maximum keeps `at` from moving back when a range ends inside an earlier one, which would
    // report covered bytes as missing.
    at = std::max(at, end);
  }
  if (at < size) out.emplace_back(at, size);
  return out;
}


// The first difference between the received tree `dst` and the folder `src` it was
// sent from (contents, and modes below the top), or "".
std::string compare_trees(const fs::path& src, const fs::path& dst) {
  // Counted so that an empty source cannot pass as equal: with no file compared the result is a
  // message, not "".
  size_t files = 0;
  // Walks the source, so an entry that exists in `dst` alone is not reported.
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), src);
    const fs::path there = dst / rel;
    if (mode_of(it->path()) != mode_of(there)) return "mode of " + rel.string();
    if (it->is_regular_file()) {
      ++files;
      if (test::read_file(it->path()) != test::read_file(there)) return "contents of " + rel.string();
    }
  }
  return files > 0 ? "" : "no files compared";
}

// ---------------------------------------------------------------------------------------
// The record and the offer checks.

TEST(TreeResumeTest, EncodesCompactlyInKeyOrder) {
  const TreeResume record{1, 70000, 77, 412, {{0, 65536}}};
  // The whole text is compared, which fixes the key order, the lack of spaces and the form of a
  // range as a [start, end) pair.
  EXPECT_EQ(tree_resume_encode(record), R"({"v":1,"size":70000,"mtime":77,"index_len":412,"ranges":[[0,65536]]})");
  // A missing stamp is written out as null and an empty list of ranges as [], so the set of keys
  // stays the same.
  EXPECT_EQ(tree_resume_encode(TreeResume{1, 9, std::nullopt, 3, {}}),
            R"({"v":1,"size":9,"mtime":null,"index_len":3,"ranges":[]})");
}

// Accepted are keys in another order, spaces, an unknown key, a stamp that is null or left out,
// and the plain array form. Refused are a repeated key, a missing index length, a number given as
// a string, a range with one end and text after the closing brace.
TEST(TreeResumeTest, ReadsTheFormsItWritesAndRefusesBrokenOnes) {
  const TreeResume full{1, 70000, 77, 412, {{0, 65536}}};
  const TreeResume stampless{1, 70000, std::nullopt, 412, {{0, 65536}}};
  const struct {
    const char* text;
    // Without a value the text must be refused. That differs from a TreeResume whose mtime is
    // empty, which is a good record without a stamp.
    std::optional<TreeResume> want;
  } cases[] = {
      {R"({"v":1,"size":70000,"mtime":77,"index_len":412,"ranges":[[0,65536]]})", full},
      {R"( { "ranges" : [ [0, 65536] ], "index_len":412, "x":[1,{}], "mtime":77, "size":70000, "v":1 } )", full},
      {R"({"v":1,"size":70000,"index_len":412,"ranges":[[0,65536]]})", stampless},
      {R"({"v":1,"size":70000,"mtime":null,"index_len":412,"ranges":[[0,65536]]})", stampless},
      {R"([1,70000,77,412,[[0,65536]]])", full},
      {R"({"v":1,"v":1,"size":70000,"mtime":77,"index_len":412,"ranges":[]})", std::nullopt},
      {R"({"v":1,"size":70000,"mtime":77,"ranges":[]})", std::nullopt},
      {R"({"v":1,"size":"70000","mtime":77,"index_len":412,"ranges":[]})", std::nullopt},
      {R"({"v":1,"size":70000,"mtime":77,"index_len":412,"ranges":[[0]]})", std::nullopt},
      {R"({"v":1,"size":70000,"mtime":77,"index_len":412,"ranges":[]} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<TreeResume> got = tree_resume_parse(c.text);
    if (c.want) {
      // Must stop the test here on failure, since the next line reads the parsed value.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
}

// The accepted lengths run from 1 up to the payload size, and no further than
// TREE_INDEX_MAX_BYTES. A length equal to the size is fine: such a tree has no file bytes. The two
// rows of 2^40 bytes pin the cap from both sides, with one byte more being refused.
TEST(TreeIndexLenTest, RefusesLengthsNoRealIndexHas) {
  const struct {
    uint64_t size;
    uint64_t index_len;
    bool ok;
  } cases[] = {{100, 0, false},
               {100, 101, false},
               {100, 100, true},
               {100, 1, true},
               {uint64_t{1} << 40, TREE_INDEX_MAX_BYTES, true},
               {uint64_t{1} << 40, TREE_INDEX_MAX_BYTES + 1, false}};
  for (const auto& c : cases) {
    const Status s = tree_index_len_check(c.size, c.index_len);
    EXPECT_EQ(s.ok(), c.ok) << c.size << "/" << c.index_len;
    if (!s.ok()) {
      EXPECT_EQ(s.error().text(), "bad tree index length " + std::to_string(c.index_len));
    }
  }
}

// Public: the rows of a table reach into the fixture.
class TreeSinkTest : public ::testing::Test {
 public:
  TreeSinkTest() : dir_(fs::temp_directory_path()) {}
  fs::path at(const std::string& rel) const { return dir_ / rel; }

  // A sink for `p` under the payload's own stamp.
  Result<std::unique_ptr<TreeSink>> open(const Payload& p, bool verify = true, bool resume = true,
                                         TreeSinkOptions options = {}) {
    // The usual case, where the offer carries the stamp that belongs to the index. Tests that need
    // another stamp or none call open_with.
    return open_with(p, p.stamp, verify, resume, options);
  }
  // The stamp is a parameter of its own so that a test can make an offer that does not match the
  // payload, or one with no stamp at all.
  Result<std::unique_ptr<TreeSink>> open_with(const Payload& p, std::optional<int64_t> stamp, bool verify = true,
                                              bool resume = true, TreeSinkOptions options = {}) {
    // Target and part folder have the same names on each call, so a second open within one test
    // meets what the first one left behind.
    return TreeSink::open(at("out"), at(".out.tarlume-part"), p.size(), p.index_len, verify, stamp, resume, options);
  }

  // Outlives the sinks that test bodies hold as locals, so a sink that is dropped at the end of a
  // test still finds its part folder.
  ScratchDir dir_;
};

TEST_F(TreeSinkTest, OpenRefusesAnIndexLengthBeforeMakingAnything) {
  // Far above the cap, which the length test puts at no more than 2^40. The last length below is
  // therefore refused for passing the cap, while huge + 1 is refused for passing the payload size.
  const uint64_t huge = uint64_t{1} << 50;
  for (const uint64_t index_len : {uint64_t{0}, huge + 1, TREE_INDEX_MAX_BYTES + 1}) {
    Result<std::unique_ptr<TreeSink>> sink =
        TreeSink::open(at("out"), at(".out.tarlume-part"), huge, index_len, true, 5, true);
    ASSERT_FALSE(sink.ok());
    EXPECT_EQ(sink.error().text(), "bad tree index length " + std::to_string(index_len));
    // The length is judged before the part folder is made, so a refused offer leaves nothing to
    // clean up.
    EXPECT_FALSE(test::exists(at(".out.tarlume-part")));
  }
}

TEST_F(TreeSinkTest, OpenRefusesAPathWithANulAndLeavesWhatItWouldNameAlone) {
  // Cut at the NUL, the part folder ".config\0x.tarlume-part" is ".config".
  fs::create_directories(at(".config/app"));
  test::write_text(at(".config/app/settings"), "mine");
  const std::string config = at(".config").native();
  // The explicit length 2 keeps the NUL in the name; built from the bare literal, the string would
  // end before it.
  const fs::path part = std::string(config + std::string("\0x", 2) + ".tarlume-part");
  const fs::path target = std::string(at("config").native() + std::string("\0x", 2));
  // In the first row both paths carry a NUL and the error names the target, so that one is checked
  // first. In the second row the target is fine and the part folder alone is to blame.
  for (const auto& [t, p, named] : {std::tuple{target, part, target}, std::tuple{at("out"), part, part}}) {
    Result<std::unique_ptr<TreeSink>> sink = TreeSink::open(t, p, 100, 10, true, 5, true);
    ASSERT_FALSE(sink.ok());
    EXPECT_EQ(sink.error().text(), "bad file name " + named.native());
  }
  // An open that does not resume clears the part folder it finds. Had the path been cut at the
  // NUL, that would have been this folder.
  EXPECT_EQ(test::read_text(at(".config/app/settings")).value_or("<gone>"), "mine");
}

// ---------------------------------------------------------------------------------------
// A real folder: about 10,000 small files and three large ones, sent through the
// listing and received through the lanes' writers, the index last.

class BigTreeTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since making and packing some 10,000 files for each test would be
  // slow. The tests share the result and must not change it; they receive into a scratch folder of
  // their own.
  static void SetUpTestSuite() {
    source_dir_ = new ScratchDir(fs::temp_directory_path());
    const fs::path src = source_dir_->path() / "src";
    fs::create_directories(src / "big");
    uint64_t seed = 100;
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = src / ("d" + std::to_string(d));
      fs::create_directory(folder);
      // Modes are set by chmod, so the umask has no say in them. They vary to give compare_trees
      // something to catch: f = 77 divides by both 11 and 7 and gets 0755, because 11 is tested
      // first.
      for (int f = 0; f < 100; ++f) {
        const fs::path file = folder / ("f" + std::to_string(f));
        // Sizes run from 0 to 2499 bytes: d = 1, f = 1 gives 101 * 37 = 3737, which leaves 1237.
        // Multiples of 2500 leave 0, so d0/f0, d25/f0, d50/f0 and d75/f0 are empty files.
        test::write_file(file, test::random_bytes(static_cast<size_t>((d * 100 + f) * 37 % 2500), seed++));
        ::chmod(file.c_str(), f % 11 == 0 ? 0755 : f % 7 == 0 ? 0600 : 0644);
      }
      ::chmod(folder.c_str(), d % 5 == 0 ? 0750 : 0755);
    }
    // One size is a whole number of MiB and two are not, so the large files end both on and off
    // such a boundary.
    const size_t large[] = {3 * MiB + 1, 2 * MiB + 517, 4 * MiB};
    for (int i = 0; i < 3; ++i) {
      test::write_file(src / "big" / ("large" + std::to_string(i)), test::random_bytes(large[i], 7 + i));
    }
    const fs::path paths[] = {src};
    Result<PackedTree> tree = tree_build(paths, "src", {});
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    // Guards the tests below against passing on a listing that has lost a large part of the tree.
    ASSERT_GT(tree->files.size(), 10000U);
    payload_ = new Payload(payload_of(*tree));
  }
  // The payload pointer is still null if an assertion ended the setup early; delete accepts that.
  static void TearDownTestSuite() {
    delete payload_;
    delete source_dir_;
  }

  BigTreeTest() : dir_(fs::temp_directory_path()) {}
  fs::path at(const std::string& rel) const { return dir_ / rel; }
  // The tree is packed under this folder's own name, so it lands at "src" below the target and is
  // compared there.
  static fs::path source() { return source_dir_->path() / "src"; }
  static const Payload& payload() { return *payload_; }

  // Static because the suite's setup and teardown are static and run outside of any one test
  // object.
  static ScratchDir* source_dir_;
  static Payload* payload_;
  ScratchDir dir_;
};
ScratchDir* BigTreeTest::source_dir_ = nullptr;
Payload* BigTreeTest::payload_ = nullptr;

TEST_F(BigTreeTest, IndexLastCommitsANewTargetWithThePayloadHash) {
  const Payload& p = payload();
  fs::create_directories(at("dl"));
  // Place and name are joined by sink_open: with "dl" existing, the target is dl/photos and the
  // part folder is its hidden sibling dl/.photos.tarlume-part.
  Result<std::unique_ptr<DataSink>> sink = sink_open(ReceiveDest{ReceiveDest::Named{at("dl").string(), "photos"}},
                                                     p.size(), p.stamp, true, true, p.index_len, true);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  EXPECT_TRUE(fs::is_directory(at("dl/.photos.tarlume-part")));
  pump_index_last(**sink, p);
  EXPECT_EQ(finish_hash(**sink, true, true), p.hash);
  EXPECT_EQ((*sink)->held_bytes(), p.size());
  ASSERT_TRUE((*sink)->commit(0644).ok());
  // The target folder comes out as 0700 although the commit was given 0644. compare_trees starts
  // one level further down, so this mode is checked here.
  EXPECT_EQ(mode_of(at("dl/photos")), 0700U);
  EXPECT_EQ(compare_trees(source(), at("dl/photos/src")), "");
  // After the commit nothing of the attempt may remain: no part folder, no record beside it, and
  // no stored index carried along into the target.
  EXPECT_FALSE(test::exists(at("dl/.photos.tarlume-part")));
  EXPECT_FALSE(test::exists(at("dl/.photos.tarlume-part.resume")));
  EXPECT_FALSE(test::exists(at("dl/photos/.tarlume-index")));
}

TEST_F(BigTreeTest, IndexLastMergesIntoAnExistingFolder) {
  // Folders made by the merge take the default mode, which depends on the umask: 0777 without 022
  // gives the 0755 expected below.
  const test::ScopedUmask mask(022);
  const Payload& p = payload();
  fs::create_directories(at("dl/photos/src/d1"));
  // This file is also in the tree and must be replaced, which the comparison at the end proves.
  // "mine" is not in the tree and must survive the merge.
  test::write_text(at("dl/photos/src/d1/f1"), "older");
  test::write_text(at("dl/photos/src/d1/mine"), "only here");
  Result<std::unique_ptr<DataSink>> sink = sink_open(ReceiveDest{ReceiveDest::Named{at("dl").string(), "photos"}},
                                                     p.size(), p.stamp, true, true, p.index_len, true);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  pump_index_last(**sink, p);
  EXPECT_EQ(finish_hash(**sink), p.hash);
  ASSERT_TRUE((*sink)->commit(std::nullopt).ok());
  EXPECT_EQ(read_text(at("dl/photos/src/d1/mine")), "only here");
  fs::remove(at("dl/photos/src/d1/mine"));
  // d1 was there before the merge and keeps its mode; set it to the source's to compare.
  ::chmod(at("dl/photos/src/d1").c_str(), mode_of(source() / "d1"));
  ::chmod(at("dl/photos/src").c_str(), mode_of(source()));
  // The folders the merge made have the default mode; the same for the comparison.
  for (const auto& e : fs::directory_iterator(source())) {
    const fs::path made = at("dl/photos/src") / e.path().filename();
    if (!e.is_directory() || e.path().filename() == "d1") continue;
    // Checked before the chmod below overwrites the mode that the merge gave the folder.
    EXPECT_EQ(mode_of(made), 0755U) << made;
    ::chmod(made.c_str(), mode_of(e.path()));
  }
  EXPECT_EQ(compare_trees(source(), at("dl/photos/src")), "");
  EXPECT_FALSE(test::exists(at("dl/.photos.tarlume-part")));
}

// A receiving folder treats a clash differently from the merge above: the user's file stays in
// place and the received copy goes to the hold folder under the same relative path. Entries
// without a clash, such as d2/f4, land in the folder itself.
TEST_F(BigTreeTest, IndexLastIntoAReceivingFolderWithAHoldFolder) {
  const Payload& p = payload();
  fs::create_directories(at("set/src/d2"));
  test::write_text(at("set/src/d2/f3"), "the user's f3");
  const fs::path hold = at("set/.tarlume-held");
  Result<std::unique_ptr<DataSink>> sink =
      sink_open(ReceiveDest{ReceiveDest::Folder{at("set"), hold}}, p.size(), p.stamp, true, true, p.index_len, true);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  // For this kind of destination the part folder lies inside the receiving folder, not beside it.
  EXPECT_TRUE(fs::is_directory(at("set/.tarlume-part")));
  pump_index_last(**sink, p);
  EXPECT_EQ(finish_hash(**sink), p.hash);
  ASSERT_TRUE((*sink)->commit(std::nullopt).ok());
  EXPECT_EQ(read_text(at("set/src/d2/f3")), "the user's f3");
  EXPECT_EQ(test::read_file(hold / "src/d2/f3"), test::read_file(source() / "d2/f3"));
  EXPECT_EQ(test::read_file(at("set/src/d2/f4")), test::read_file(source() / "d2/f4"));
  EXPECT_EQ(test::read_file(at("set/src/big/large2")), test::read_file(source() / "big/large2"));
  EXPECT_FALSE(test::exists(at("set/.tarlume-part")));
}

// A receiver killed mid-tree: the next attempt with the same stamp takes over what the
// last record claimed, receives the rest and ends with the payload hash.
TEST_F(BigTreeTest, ReceiverKilledMidTreeResumesAndCompletes) {
  const Payload& p = payload();
  const ReceiveDest dest{ReceiveDest::Named{at("dl").string(), "photos"}};
  fs::create_directories(at("dl"));
  // The whole index and two fifths of the file bytes: an index of 1,000 bytes before 10,000 bytes
  // of files gives 1,000 + 4,000 = 5,000. With the index in, file data can be placed and claimed.
  const uint64_t first = p.index_len + (p.size() - p.index_len) * 2 / 5;

  // The receiver runs in a process of its own that is killed after `ready`, so no destructor gets
  // to save or tidy up. The different exit codes tell which step failed before that point.
  const std::string killed = test::kill_when_ready([&](const std::function<void()>& ready) {
    Result<std::unique_ptr<DataSink>> sink = sink_open(dest, p.size(), p.stamp, true, true, p.index_len, true);
    if (!sink.ok()) ::_exit(2);
    {
      // The block ends this writer before the wait below, which counts on everything queued
      // through it reaching the sink.
      const std::unique_ptr<SinkWriter> w = (*sink)->writer();
      for (uint64_t o = 0; o < first; o += kLaneBlock) {
        // The last block is cut at `first`, so nothing beyond it is sent before the record is
        // saved.
        if (!w->sink_queue_write(o, std::span(p.bytes).subspan(o, std::min(kLaneBlock, first - o))).ok()) ::_exit(3);
      }
    }
    // The writer's end of its work on what was queued: a bounded wait.
    if (!test::wait_until([&] { return (*sink)->held_bytes() >= first; }, 30s)) ::_exit(4);
    (*sink)->maybe_save_resume(10'000'000'000);
    // Called after the save above, which was given a time well past the first save interval, so
    // the kill cannot come before there is a record.
    ready();
    // Goes on receiving until the kill comes, most likely in the middle of it.
    const std::unique_ptr<SinkWriter> w = (*sink)->writer();
    for (uint64_t o = first; o < p.size(); o += kLaneBlock) {
      (void)w->sink_queue_write(o, std::span(p.bytes).subspan(o, std::min(kLaneBlock, p.size() - o)));
    }
  });
  ASSERT_EQ(killed, "");

  const std::optional<TreeResume> record = test::tree_record_at(at("dl/.photos.tarlume-part.resume"));
  ASSERT_TRUE(record.has_value());
  EXPECT_GE(covered(record->ranges), first);

  Result<std::unique_ptr<DataSink>> sink = sink_open(dest, p.size(), p.stamp, true, true, p.index_len, true);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  // The new sink must claim exactly what the record says. Data that reached the disk after that
  // save is not counted and is sent again.
  EXPECT_EQ((*sink)->have_ranges(), record->ranges);
  EXPECT_EQ((*sink)->held_bytes(), covered(record->ranges));
  // Sends just the bytes that the sink does not claim. The finish hash covers the whole payload,
  // so the bytes taken over have to be read back from the part folder.
  pump(**sink, p.bytes, missing(p.size(), (*sink)->have_ranges()));
  EXPECT_EQ(finish_hash(**sink), p.hash);
  ASSERT_TRUE((*sink)->commit(std::nullopt).ok());
  EXPECT_EQ(compare_trees(source(), at("dl/photos/src")), "");
}

// ---------------------------------------------------------------------------------------
// Small trees for the edges.

const std::vector<IndexEnt> kSmall = {
    {"t", 0, 0755, 0, true},        {"t/a", 5000, 0644, 0, false}, {"t/b", 3000, 0600, 0, false},
    {"t/empty", 0, 0644, 0, false}, {"t/c", 7000, 0640, 0, false},
};

// Leaves what an attempt that received the index, t/a and the start of t/b leaves: the
// part folder and a record of those bytes.
class ResumeTest : public TreeSinkTest {
 public:
  ResumeTest() : p_(payload_from(kSmall, 1)) {}
  void SetUp() override {
    // A local on purpose: its destructor at the end of SetUp saves the record and lets go of the
    // part folder, and the tests start from what that leaves.
    Result<std::unique_ptr<TreeSink>> sink = open(p_);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    part_ = (*sink)->part_path();
    record_path_ = (*sink)->resume_path();
    // The index, all 5000 bytes of t/a and the first 1000 of the 3000 bytes of t/b. Nothing of t/c
    // is claimed, which the rows about an unclaimed file rely on.
    kept_end_ = p_.index_len + 5000 + 1000;
    pump(**sink, p_.bytes, {{0, kept_end_}});
    ASSERT_TRUE(test::wait_until([&] { return (*sink)->held_bytes() == kept_end_; }));
  }

  // Changes the record through its parser and encoder, so the text stays well formed and just the
  // changed value can be the reason for a refusal.
  void rewrite_record(const std::function<void(TreeResume&)>& change) {
    std::optional<TreeResume> r = test::tree_record_at(record_path_);
    ASSERT_TRUE(r.has_value());
    change(*r);
    test::write_text(record_path_, tree_resume_encode(*r));
  }

  Payload p_;
  fs::path part_;
  fs::path record_path_;
  // The packed offset where the first attempt stopped; the byte at this offset was not sent.
  uint64_t kept_end_ = 0;
};

TEST_F(ResumeTest, TakesOverOnlyWhatStillMatchesTheOfferAndTheDisk) {
  const std::vector<ByteRange> stored = {{0, kept_end_}};
  const struct {
    const char* name;
    // Runs after SetUp's sink is gone, so it changes files that nobody holds open.
    std::function<void(ResumeTest&)> tamper;
    std::optional<int64_t> stamp;  // the offer's
    bool resume;
    // There is no middle way: either the whole stored range is taken over or the part folder
    // starts from nothing.
    bool kept;
  } cases[] = {
      {"untouched", [](ResumeTest&) {}, p_.stamp, true, true},
      {"resume off", [](ResumeTest&) {}, p_.stamp, false, false},
      {"another stamp", [](ResumeTest&) {}, 12345, true, false},
      {"offer without a stamp", [](ResumeTest&) {}, std::nullopt, true, false},
      {"record without a stamp", [](ResumeTest& t) { t.rewrite_record([](TreeResume& r) { r.mtime.reset(); }); },
       p_.stamp, true, false},
      {"neither with a stamp", [](ResumeTest& t) { t.rewrite_record([](TreeResume& r) { r.mtime.reset(); }); },
       std::nullopt, true, false},
      {"another index length", [](ResumeTest& t) { t.rewrite_record([](TreeResume& r) { r.index_len += 1; }); },
       p_.stamp, true, false},
      {"range past the payload",
       [](ResumeTest& t) { t.rewrite_record([&t](TreeResume& r) {
                             // One byte past the end of the payload is enough to drop the record
                             // as a whole; the range is not cut to fit.
                             r.ranges = {{0, t.p_.size() + 1}};
                           }); }, p_.stamp,
       true, false},
      {"index one byte short",
       [](ResumeTest& t) { ::truncate((t.part_ / ".tarlume-index").c_str(), static_cast<off_t>(t.p_.index_len - 1)); },
       p_.stamp, true, false},
      // Sparse: nothing on disk, 64 GiB to a reader that takes a state file whole.
      {"index a sparse 64 GiB",
       [](ResumeTest& t) { ::truncate((t.part_ / ".tarlume-index").c_str(), off_t{64} << 30); }, p_.stamp, true,
       false},
      {"record a sparse 64 GiB", [](ResumeTest& t) { ::truncate(t.record_path_.c_str(), off_t{64} << 30); },
       p_.stamp, true, false},
      {"claimed file missing", [](ResumeTest& t) { ::unlink((t.part_ / "t/b").c_str()); }, p_.stamp, true, false},
      {"claimed file short", [](ResumeTest& t) { ::truncate((t.part_ / "t/a").c_str(), 4999); }, p_.stamp, true, false},
      // A kill between a file's creation and its preallocation leaves it short; the next
      // open preallocates it again.
      {"unclaimed file short", [](ResumeTest& t) { test::write_text(t.part_ / "t/c", "short"); }, p_.stamp, true,
       true},
      {"unclaimed file just created", [](ResumeTest& t) { test::write_text(t.part_ / "t/c", ""); }, p_.stamp, true,
       true},
      {"unclaimed file longer than listed",
       [](ResumeTest& t) { test::write_text(t.part_ / "t/c", std::string(7001, 'x')); }, p_.stamp, true, false},
      {"part folder is a link",
       [](ResumeTest& t) {
         fs::rename(t.part_, t.at("elsewhere"));
         fs::create_directory_symlink(t.at("elsewhere"), t.part_);
       },
       p_.stamp, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the state SetUp left.
    TearDown();
    // The sink of the row before was destroyed at the end of its pass and may have saved its files
    // again, so they are cleared here before SetUp makes new ones.
    std::error_code ec;
    fs::remove_all(at("elsewhere"), ec);
    fs::remove_all(part_, ec);
    ::unlink(record_path_.c_str());
    SetUp();
    c.tamper(*this);
    Result<std::unique_ptr<TreeSink>> sink = open_with(p_, c.stamp, true, c.resume);
    // A record that does not match is no error: in each row the open succeeds, at worst with
    // nothing taken over.
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    // Until the first save, only a record of what was taken over stays.
    EXPECT_EQ(test::exists(record_path_), c.kept);
    if (c.kept) {
      EXPECT_EQ((*sink)->have_ranges(), stored);
      EXPECT_EQ((*sink)->held_bytes(), kept_end_);
      EXPECT_TRUE(test::exists(part_ / "t/a"));
      // The rest arrives; the kept bytes are read back for the hash.
      pump(**sink, p_.bytes, missing(p_.size(), stored));
      EXPECT_EQ(finish_hash(**sink), p_.hash);
    } else {
      EXPECT_TRUE((*sink)->have_ranges().empty());
      EXPECT_EQ((*sink)->held_bytes(), 0U);
      // Progress that is refused must also be removed, or old files would mix with the ones about
      // to arrive.
      EXPECT_FALSE(test::exists(part_ / "t/a"));
      // symlink_status does not follow a link, so this fails if the link is still there and passes
      // once a real folder has taken its place.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(part_)));
    }
    // Turned into a string because comparing a char pointer with a literal would compare
    // addresses.
    if (std::string(c.name) == "part folder is a link") {
      // Only the link went; what it pointed at is not ours to clear.
      EXPECT_TRUE(test::exists(at("elsewhere/t/a")));
    }
  }
}

// Sends the 15000 file bytes before the index. Without paths they count as pending, not held,
// since a record that claimed them would resume from files that were not written yet.
TEST_F(TreeSinkTest, FileDataWaitingForTheIndexIsNotClaimedUntilReplayed) {
  const Payload p = payload_from(kSmall, 2);
  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  const uint64_t file_bytes = p.size() - p.index_len;
  pump(**sink, p.bytes, {{p.index_len, p.size()}});
  ASSERT_TRUE(test::wait_until([&] { return (*sink)->pending_bytes() == file_bytes; }));
  EXPECT_EQ((*sink)->held_bytes(), 0U);
  // Saving with nothing held succeeds and writes no record.
  ASSERT_TRUE((*sink)->save_resume().ok());
  EXPECT_FALSE(test::exists((*sink)->resume_path()));

  // The index supplies the paths, the pending data is replayed into its files, and the count moves
  // from pending to held.
  pump(**sink, p.bytes, {{0, p.index_len}});
  ASSERT_TRUE(test::wait_until([&] { return (*sink)->held_bytes() == p.size(); }));
  EXPECT_EQ((*sink)->pending_bytes(), 0U);
  // The held count runs a moment ahead of the map a record is saved from.
  const std::vector<ByteRange> all = {{0, p.size()}};
  std::optional<TreeResume> record;
  ASSERT_TRUE(test::wait_until([&] {
    if (!(*sink)->save_resume().ok()) return false;
    record = test::tree_record_at((*sink)->resume_path());
    return record && record->ranges == all;
  }));
  ASSERT_TRUE(record.has_value());
  // The two parts arrived in the reverse order, yet the record joins them into a single range.
  EXPECT_EQ(*record, (TreeResume{1, p.size(), p.stamp, p.index_len, {{0, p.size()}}}));
  EXPECT_EQ(finish_hash(**sink), p.hash);
}

TEST_F(TreeSinkTest, TooMuchFileDataBeforeTheIndexFailsTheWriter) {
  const Payload p = payload_from({{"t", 0, 0755, 0, true}, {"t/big", 100 * KiB, 0644, 0, false}}, 3);
  TreeSinkOptions options;
  // The limit is 65536 bytes, below the 102400 bytes of t/big that are sent while the index is
  // still missing.
  options.pending_limit = 64 * KiB;
  Result<std::unique_ptr<TreeSink>> sink = open(p, true, true, options);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  // The call itself succeeds because it just queues the run; the failure is reported by the
  // finish. It names the offset where the run began, which is index_len here.
  ASSERT_TRUE((*sink)->write_at(p.index_len, std::span(p.bytes).subspan(p.index_len)).ok());
  EXPECT_EQ(finish_hash(**sink), "failed: " + (*sink)->part_path().string() + ": write failed at packed byte " +
                                     std::to_string(p.index_len) +
                                     ": more than 65536 bytes of file data came before the tree index");
}

TEST(TreeSinkOnAFullDisk, AFailedFileWriteKeepsItsNoSpaceFault) {
  test::SmallTmpfs disk("1m");
  if (!disk.ok()) GTEST_SKIP() << "no small tmpfs for this test: " << disk.error();
  const Payload p = payload_from({{"t", 0, 0755, 0, true}, {"t/big", 4 * MiB, 0644, 0, false}}, 17);
  const fs::path part = disk.path() / ".out.tarlume-part";
  Result<std::unique_ptr<TreeSink>> sink =
      TreeSink::open(disk.path() / "out", part, p.size(), p.index_len, true, p.stamp, false);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  (*sink)->stop_saving();
  // One run from offset 0: the index, then the file that does not fit.
  ASSERT_TRUE((*sink)->write_at(0, p.bytes).ok());
  ASSERT_TRUE((*sink)->finish(true, false).ok());
  // finish() just starts the work, so the result has to be waited for.
  const std::optional<FinishResult> r = test::wait_finish(**sink);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  // The two offsets differ: 0 is where the queued run began, and index_len is where the file write
  // inside it failed.
  EXPECT_EQ(r->error().text(), part.string() + ": write failed at packed byte 0: write at packed " +
                                   std::to_string(p.index_len) + ": " + std::strerror(ENOSPC));
  // The typed fault has to survive the added text, so that a caller can tell a full disk by its
  // code without reading the message.
  const OsFault* fault = r->error().find<OsFault>();
  ASSERT_NE(fault, nullptr) << r->error().debug();
  EXPECT_EQ(fault->code(), ENOSPC);
}

// A drop whose record cannot be written on a full disk keeps the part folder and the
// last record saved, and leaves no temporary: the next attempt resumes from them.
TEST(TreeSinkOnAFullDisk, ADropThatCannotSaveKeepsThePartFolderAndTheLastRecord) {
  test::SmallTmpfs disk("4m");
  if (!disk.ok()) GTEST_SKIP() << "no small tmpfs for this test: " << disk.error();
  const Payload p = payload_from({{"t", 0, 0755, 0, true}, {"t/big", 3 * MiB, 0644, 0, false}}, 18);
  const fs::path part = disk.path() / ".out.tarlume-part";
  const fs::path resume = resume_path_for(part);
  // Both attempts make the same offer with resume on, so the second may take over what the first
  // left.
  const auto open = [&] { return TreeSink::open(disk.path() / "out", part, p.size(), p.index_len, true, p.stamp, true); };
  const uint64_t held = p.index_len + 2 * MiB;
  const std::vector<ByteRange> saved = {{0, held}};
  {
    Result<std::unique_ptr<TreeSink>> sink = open();
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    std::unique_ptr<SinkWriter> lane = (*sink)->writer();
    ASSERT_TRUE(lane->sink_queue_write(0, std::span(p.bytes).first(held)).ok());
    // Hands over what the lane still gathers; without it the wait below might not see the last
    // bytes.
    ASSERT_TRUE(lane->flush().ok());
    ASSERT_TRUE(test::wait_until([&] { return (*sink)->held_bytes() == held; }));
    // This is the record that has to survive. It is saved while there is room, and the disk is
    // filled right after, just before the end of the block drops the sink.
    ASSERT_TRUE((*sink)->save_resume().ok());
    ASSERT_TRUE(disk.fill_up());
  }
  EXPECT_TRUE(fs::is_directory(part));
  const std::optional<TreeResume> record = test::tree_record_at(resume);
  ASSERT_TRUE(record.has_value()) << "the last record went";
  EXPECT_EQ(record->ranges, saved);
  // The name of the temporary that a save goes through; a failed save must not leave it behind.
  EXPECT_FALSE(test::exists(resume.string() + ".tmp"));

  // Makes room again, so that the last MiB of the file can be written by the second attempt.
  fs::remove(disk.fill_path());
  Result<std::unique_ptr<TreeSink>> again = open();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)->have_ranges(), saved);
  ASSERT_TRUE((*again)->write_at(held, std::span(p.bytes).subspan(held)).ok());
  EXPECT_EQ(finish_hash(**again), p.hash);
}

TEST_F(TreeSinkTest, OnlyNamesOfThePartFoldersOwnFilesAreRefused) {
  // These names would hit the sink's own index file at the top of the part folder: the file
  // itself, its temporary, and an entry that needs it to be a folder.
  for (const char* name : {".tarlume-index", ".tarlume-index.tmp", ".tarlume-index/x"}) {
    SCOPED_TRACE(name);
    const Payload p = payload_from({{"t", 0, 0755, 0, true}, {name, 4, 0644, 0, false}}, 4);
    Result<std::unique_ptr<TreeSink>> sink = open(p, true, false);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    // One run from offset 0, so the failure names it.
    ASSERT_TRUE((*sink)->write_at(0, p.bytes).ok());
    EXPECT_EQ(finish_hash(**sink), "failed: " + (*sink)->part_path().string() +
                                       ": write failed at packed byte 0: bad path in tree index: " + name);
    // The index is checked before it is stored, so a refused one is not left for a later resume.
    EXPECT_FALSE(test::exists((*sink)->index_path()));
  }
  // Named as the engine's state files elsewhere: received into the part folder like
  // any other entry (the commit leaves them there).
  for (const char* name : {"t/.tarlume-part", "t/x/.tarlume-held", "t/.tarlume-index", ".x.tarlume-part",
                           "t/.x.tarlume-part.resume", "t/.x.tarlume-part.seed.tmp"}) {
    SCOPED_TRACE(name);
    const Payload p = payload_from({{"t", 0, 0755, 0, true}, {name, 4, 0644, 0, false}}, 4);
    Result<std::unique_ptr<TreeSink>> sink = open(p, true, false);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    ASSERT_TRUE((*sink)->write_at(0, p.bytes).ok());
    EXPECT_EQ(finish_hash(**sink), p.hash);
    // The file's 4 bytes are the tail of the payload, right after the index.
    EXPECT_EQ(test::read_file((*sink)->part_path() / name),
              std::vector<uint8_t>(p.bytes.begin() + static_cast<std::ptrdiff_t>(p.index_len), p.bytes.end()));
    EXPECT_EQ(test::read_file((*sink)->index_path()), std::vector<uint8_t>(p.index().begin(), p.index().end()));
  }
}

TEST_F(TreeSinkTest, AnIndexThatListsOtherFileBytesThanTheOfferIsRefused) {
  // The index lists 7 bytes of files; the offer carries one more or one fewer.
  const Payload p = payload_from({{"t", 0, 0755, 0, true}, {"t/a", 4, 0644, 0, false}, {"t/b", 3, 0644, 0, false}}, 9);
  // With 4 + 3 = 7 bytes listed, the offers come to 8 and 6 bytes of files, so the sum must match
  // exactly and not merely fit.
  for (const uint64_t offered : {p.size() + 1, p.size() - 1}) {
    SCOPED_TRACE(offered);
    Result<std::unique_ptr<TreeSink>> sink =
        TreeSink::open(at("out"), at(".out.tarlume-part"), offered, p.index_len, true, p.stamp, false);
    // The open cannot notice the mismatch, since it is given lengths alone; the listed sizes are
    // known once the index has arrived.
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    ASSERT_TRUE((*sink)->write_at(0, p.index()).ok());
    EXPECT_EQ(finish_hash(**sink), "failed: " + (*sink)->part_path().string() +
                                       ": write failed at packed byte 0: tree index lists 7 bytes of files but the "
                                       "offer has " + std::to_string(offered - p.index_len));
    // The refusal comes before anything is laid out, so not even the top folder of the tree
    // exists.
    EXPECT_FALSE(test::exists((*sink)->part_path() / "t"));
  }
}

TEST_F(TreeSinkTest, FileModesAreMaskedWhenCreatedAndExactAfterCommit) {
  // 04755: set-user-id from a peer must never reach a file here.
  const Payload p = payload_from({{"m", 0, 0755, 0, true}, {"m/tool", 10, 04755, 0, false}}, 5);
  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  pump(**sink, p.bytes, {{0, p.size()}});
  ASSERT_TRUE(test::wait_until([&] { return (*sink)->held_bytes() == p.size(); }));
  // Covers the set-user-id, set-group-id and sticky bits, while the file is still in the part
  // folder.
  EXPECT_EQ(mode_of((*sink)->part_path() / "m/tool") & 07000, 0U);
  EXPECT_EQ(finish_hash(**sink), p.hash);
  ASSERT_TRUE((*sink)->commit(std::nullopt).ok());
  // The listed 04755 arrives as 0755: the permission bits are exact and the special bits are gone.
  EXPECT_EQ(mode_of(at("out/m/tool")), 0755U);
}

TEST_F(TreeSinkTest, ATreeWithoutFileBytesLaysOutFoldersAndEmptyFiles) {
  // None of these modes is the default one for a folder or a file, so a mode that was not applied
  // would show.
  const Payload p =
      payload_from({{"e", 0, 0750, 0, true}, {"e/sub", 0, 0705, 0, true}, {"e/sub/nothing", 0, 0640, 0, false}}, 16);
  // The index is the whole payload. No file data will follow to create anything, so the folders
  // and the empty file must come from the index alone.
  ASSERT_EQ(p.size(), p.index_len);
  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  pump(**sink, p.bytes, {{0, p.size()}});
  EXPECT_EQ(finish_hash(**sink, true, true), p.hash);
  ASSERT_TRUE((*sink)->commit(std::nullopt).ok());
  EXPECT_EQ(mode_of(at("out/e")), 0750U);
  EXPECT_EQ(mode_of(at("out/e/sub")), 0705U);
  EXPECT_EQ(mode_of(at("out/e/sub/nothing")), 0640U);
  EXPECT_EQ(fs::file_size(at("out/e/sub/nothing")), 0U);
}

TEST_F(TreeSinkTest, FinishTakesTheWriterAndAnswersOnce) {
  const Payload p = payload_from(kSmall, 6);
  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  // Before a finish has been asked for there is no result to hand out.
  EXPECT_FALSE((*sink)->poll_finish().has_value());
  EXPECT_EQ((*sink)->held_prefix(), 0U);
  (*sink)->mark_held(0, p.size());
  // The mark_held call above must not count: this sink derives its total from what it has written
  // itself.
  EXPECT_EQ((*sink)->held_total(), 0U);
  EXPECT_FALSE((*sink)->check_progress().has_value());
  pump(**sink, p.bytes, {{0, p.size()}});
  EXPECT_EQ(finish_hash(**sink), p.hash);
  // finish_hash has already taken the result, and it is given out once.
  EXPECT_FALSE((*sink)->poll_finish().has_value());
  EXPECT_EQ((*sink)->held_total(), p.size());
  EXPECT_EQ((*sink)->held_counter()->load(), p.size());
  // Unlike a failed write, which shows at the finish, a write after the finish began is refused by
  // the call itself.
  const Status late = (*sink)->write_at(0, std::span(p.bytes).first(1));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "tree written after the finish began");
  ASSERT_TRUE((*sink)->commit(std::nullopt).ok());
  // Repeating the commit is harmless and reports success again.
  ASSERT_TRUE((*sink)->commit(std::nullopt).ok());
  EXPECT_EQ((*sink)->path_text(), at("out").string());
}

TEST_F(TreeSinkTest, HashOnlyWhenOpenedAndFinishedVerifying) {
  const Payload p = payload_from(kSmall, 7);
  // One of the two switches is off in each pair, and either one is enough to leave the hash out.
  for (const auto& [open_verify, finish_verify] : {std::pair{true, false}, std::pair{false, true}}) {
    Result<std::unique_ptr<TreeSink>> sink = open(p, open_verify, false);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    pump(**sink, p.bytes, {{0, p.size()}});
    EXPECT_EQ(finish_hash(**sink, finish_verify), "no hash");
  }
}

TEST_F(TreeSinkTest, IncompletePayloadHashesItsPrefixOnly) {
  const Payload p = payload_from(kSmall, 8);
  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  // The index, t/a and 1000 bytes of t/b. The 100 bytes after it are left out, and the hash must
  // stop at that gap although later bytes did arrive.
  const uint64_t prefix = p.index_len + 6000;
  pump(**sink, p.bytes, {{0, prefix}, {prefix + 100, p.size()}});
  EXPECT_EQ(finish_hash(**sink), test::b3_hex(std::span(p.bytes).first(prefix)));
}

TEST_F(TreeSinkTest, SyncsFileByFileOrTheWholeFileSystem) {
  // Two trees one file apart, both finished with the sync asked for; the hash has to come out the
  // same whichever way the files are synced.
  for (const int count : {64, 65}) {
    std::vector<IndexEnt> entries = {{"f", 0, 0755, 0, true}};
    for (int i = 0; i < count; ++i) entries.push_back({"f/" + std::to_string(i), 10, 0644, 0, false});
    const Payload p = payload_from(entries, 9);
    Result<std::unique_ptr<TreeSink>> sink = open(p, true, false);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    pump(**sink, p.bytes, {{0, p.size()}});
    EXPECT_EQ(finish_hash(**sink, true, true), p.hash) << count << " files";
  }
}

TEST_F(TreeSinkTest, AFailedFileWriteStopsTheWriterWithItsOffset) {
  const Payload p = payload_from(kSmall, 10);
  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  pump(**sink, p.bytes, {{0, p.index_len}});
  // The index must have been worked through first: the folder created next needs its parent "t"
  // from the layout, and has to be there before any data for t/a arrives.
  ASSERT_TRUE(test::wait_until([&] { return (*sink)->held_bytes() == p.index_len; }));
  // A folder where the file t/a must be written.
  fs::create_directory((*sink)->part_path() / "t/a");
  ASSERT_TRUE((*sink)->write_at(p.index_len, std::span(p.bytes).subspan(p.index_len, 100)).ok());
  // Both offsets are index_len because the run begins exactly where t/a begins.
  const std::string stored = "write failed at packed byte " + std::to_string(p.index_len) + ": write at packed " +
                             std::to_string(p.index_len) + ": " + std::strerror(EISDIR);
  EXPECT_EQ(finish_hash(**sink), "failed: " + (*sink)->part_path().string() + ": " + stored);
}

TEST_F(TreeSinkTest, DropKeepsOrRemovesThePartFolder) {
  const Payload p = payload_from(kSmall, 11);
  {
    // With a stamp and something held: kept, and the record covers every byte queued,
    // also the ones still in the own writer's open run.
    Result<std::unique_ptr<TreeSink>> sink = open(p);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    // No wait follows, so the sink is dropped with the run possibly still queued.
    ASSERT_TRUE((*sink)->write_at(0, p.bytes).ok());
  }
  EXPECT_TRUE(fs::is_directory(at(".out.tarlume-part")));
  const std::optional<TreeResume> record = test::tree_record_at(at(".out.tarlume-part.resume"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->ranges, (std::vector<ByteRange>{{0, p.size()}}));

  const struct {
    const char* name;
    // Without a stamp no later offer could be matched to the record, so there is no use in keeping
    // the part folder.
    bool stamp;
    bool stop;
  } removing[] = {{"no stamp", false, false}, {"stop_saving", true, true}};
  for (const auto& c : removing) {
    SCOPED_TRACE(c.name);
    {
      Result<std::unique_ptr<TreeSink>> sink =
          open_with(p, c.stamp ? std::optional<int64_t>(p.stamp) : std::nullopt, true, false);
      ASSERT_TRUE(sink.ok()) << sink.error().text();
      pump(**sink, p.bytes, {{0, p.size()}});
      ASSERT_TRUE(test::wait_until([&] { return (*sink)->held_bytes() == p.size(); }));
      (*sink)->maybe_save_resume(10'000'000'000);
      // The save above may have left a record on disk by now, so the drop has to remove that as
      // well as the part folder.
      if (c.stop) (*sink)->stop_saving();
    }
    EXPECT_FALSE(test::exists(at(".out.tarlume-part")));
    EXPECT_FALSE(test::exists(at(".out.tarlume-part.resume")));
  }
}

// Killed right after it took over a part folder, before its first save: the record of
// the attempt before is still there, and the next attempt resumes from it.
TEST_F(TreeSinkTest, AReceiverKilledRightAfterAResumedOpenKeepsTheEarlierProgress) {
  const Payload p = payload_from(kSmall, 12);
  const std::vector<ByteRange> first = {{0, p.index_len + 6000}};
  // The earlier attempt in a child too: a fork of a process whose sink threads or
  // buffer stash live on could not start threads of its own.
  const std::string earlier = test::run_in_child(
      [&]() -> std::string {
        // Dropped when the lambda returns, which saves the record that the parent reads next.
        Result<std::unique_ptr<TreeSink>> sink = open(p);
        if (!sink.ok()) return sink.error().text();
        pump(**sink, p.bytes, first);
        return "";
      },
      false);
  ASSERT_EQ(earlier, "");
  const fs::path resume = at(".out.tarlume-part.resume");
  const std::optional<TreeResume> left = test::tree_record_at(resume);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->ranges, first);

  const std::string killed = test::kill_when_ready([&](const std::function<void()>& ready) {
    Result<std::unique_ptr<TreeSink>> sink = open(p);
    // The exit code reports that the open failed or that the earlier progress was not taken over;
    // either would make the kill prove nothing.
    if (!sink.ok() || (*sink)->have_ranges() != first) ::_exit(2);
    ready();
  });
  ASSERT_EQ(killed, "");
  // No destructor ran in the killed child, so this is the record as the open left it: taking over
  // a part folder must not remove it.
  const std::optional<TreeResume> kept = test::tree_record_at(resume);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ranges, first);

  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  EXPECT_EQ((*sink)->have_ranges(), first);
  pump(**sink, p.bytes, missing(p.size(), first));
  EXPECT_EQ(finish_hash(**sink), p.hash);
}

// Two transfers on one tree: the part folder is locked while the first holds it, so the
// second fails at once, resuming or not, and the first one's part folder and record
// stay as they were; once the first is gone the target is free again.
TEST_F(TreeSinkTest, ASecondTransferOnTheSameTargetFailsAndLeavesTheFirstOnesFilesAlone) {
  const Payload p = payload_from(kSmall, 13);
  const uint64_t first_end = p.index_len + 5000;
  const fs::path resume = at(".out.tarlume-part.resume");
  {
    Result<std::unique_ptr<TreeSink>> first = open(p);
    ASSERT_TRUE(first.ok()) << first.error().text();
    pump(**first, p.bytes, {{0, first_end}});
    ASSERT_TRUE(test::wait_until([&] { return (*first)->held_bytes() == first_end; }));
    ASSERT_TRUE((*first)->save_resume().ok());
    // Contents are kept rather than mere existence, so a second open that rewrote either file
    // would be noticed.
    const std::optional<std::string> record_before = read_text(resume);
    const std::optional<std::string> file_before = read_text(at(".out.tarlume-part/t/a"));
    ASSERT_TRUE(record_before && file_before);
    for (const bool resume_it : {true, false}) {
      SCOPED_TRACE(resume_it ? "resuming" : "not resuming");
      // Not resuming is the harder case, since such an open normally clears the part folder. The
      // lock has to be tried before anything is removed.
      Result<std::unique_ptr<TreeSink>> second = open(p, true, resume_it);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().text(), at("out").string() + " is being received by another transfer");
      // The error is also told by type, so a caller need not compare its text.
      EXPECT_TRUE(second.error().holds<PartInUse>());
      EXPECT_EQ(read_text(resume), record_before);
      EXPECT_EQ(read_text(at(".out.tarlume-part/t/a")), file_before);
    }
    pump(**first, p.bytes, {{first_end, p.size()}});
    EXPECT_EQ(finish_hash(**first), p.hash);
    ASSERT_TRUE((*first)->commit(std::nullopt).ok());
  }
  EXPECT_TRUE(test::exists(at("out/t/a")));
  // Opened after `first` was destroyed; a lock left behind would make this fail as `second` did.
  Result<std::unique_ptr<TreeSink>> again = open(p);
  ASSERT_TRUE(again.ok()) << "the first transfer's lock went with it: " << again.error().text();
  (*again)->stop_saving();
}

TEST_F(TreeSinkTest, ResumeSavesAtMostEveryInterval) {
  const Payload p = payload_from(kSmall, 12);
  Result<std::unique_ptr<TreeSink>> sink = open(p);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  pump(**sink, p.bytes, {{0, p.size()}});
  // Something must be held before a save has anything to claim, or the checks below would find no
  // record whatever the time.
  ASSERT_TRUE(test::wait_until([&] { return (*sink)->held_bytes() == p.size(); }));
  const fs::path record = (*sink)->resume_path();
  (*sink)->maybe_save_resume(1'999'999'999);
  // The first save is due at 2'000'000'000, and one unit less is still too early.
  EXPECT_FALSE(test::exists(record));
  (*sink)->maybe_save_resume(2'000'000'000);
  EXPECT_TRUE(test::exists(record));
  ::unlink(record.c_str());
  (*sink)->maybe_save_resume(3'000'000'000);
  (*sink)->maybe_save_resume(1'000);
  // At 3'000'000'000 only half the interval has passed since the save at 2'000'000'000. A time
  // before the last save must not count as a huge gap either.
  EXPECT_FALSE(test::exists(record));
  (*sink)->maybe_save_resume(4'000'000'000);
  // Exactly one interval after the last save is enough.
  EXPECT_TRUE(test::exists(record));
}

}  // namespace
}  // namespace tarlume

namespace tarlume {
namespace {

// Where receive_as_nobody puts a tree: the place it names, and where the tree's entries
// land: a new target, and an existing folder it merges into.
constexpr struct {
  const char* place;
  // "new" does not exist yet, so the tree is received as that folder itself. "existing" does, so
  // the offered name "x" is added below it.
  const char* target;
} kNobodyTargets[] = {{"new", "new"}, {"existing", "existing/x"}};

// Receives `p` as an unprivileged user at each of kNobodyTargets, checking the hash and
// committing; "" when all went well.
std::string receive_as_nobody(const TreeSinkTest& t, const Payload& p) {
  return test::run_as_nobody([&]() -> std::string {
    std::error_code ec;
    // create_directories also returns false when the folder was there before, so this needs a
    // scratch folder that has not been used yet.
    if (!fs::create_directories(t.at("existing/x"), ec)) return "mkdir failed";
    for (const auto& [place, target] : kNobodyTargets) {
      Result<std::unique_ptr<DataSink>> sink = sink_open(ReceiveDest{ReceiveDest::Named{t.at(place).string(), "x"}},
                                                         p.size(), p.stamp, true, true, p.index_len, true);
      if (!sink.ok()) return sink.error().text();
      // Checked before any data is sent, so a wrongly chosen target is reported as such and not as
      // a later mismatch of modes or contents.
      if ((*sink)->path_text() != t.at(target).string()) return "target " + (*sink)->path_text();
      pump(**sink, p.bytes, {{0, p.size()}});
      const std::string hash = finish_hash(**sink, true, true);
      if (hash != p.hash) return std::string(target) + ": " + hash;
      if (Status c = (*sink)->commit(std::nullopt); !c.ok()) return std::string(target) + ": " + c.error().text();
    }
    return "";
  });
}

// Read-only folders are closed only once they are filled, wherever the tree lands; a
// read-only (or write-only) file is still reopened for the next write when the lanes
// interleave two files, and read back for the hash, by its own unprivileged owner.
TEST_F(TreeSinkTest, AnUnprivilegedUserReceivesReadOnlyFilesAndFolders) {
  // Fixes the default mode of the folders a merge makes: 0777 without 022 is the 0755 expected
  // below.
  const test::ScopedUmask mask(022);
  // The unprivileged child has to create folders here, so the scratch folder is handed to that
  // user first. Changing the owner needs root.
  ASSERT_EQ(::chown(dir_.path().c_str(), test::kNobody, test::kNobody), 0);
  const Payload p = payload_from({{"ro", 0, 0555, 0, true},
                                  {"ro/f", 3 * MiB + 5, 0444, 0, false},
                                  {"ro/w", 100 * KiB, 0200, 0, false},
                                  {"ro/shut", 0, 0500, 0, true},
                                  {"ro/shut/g", 2 * MiB + 3, 0400, 0, false}},
                                 13);
  EXPECT_EQ(receive_as_nobody(*this, p), "");
  for (const auto& [place, target] : kNobodyTargets) {
    // Folders a merge makes get the default mode.
    const bool merged = std::string_view(place) == "existing";
    EXPECT_EQ(mode_of(at(target) / "ro"), merged ? 0755U : 0555U) << target;
    // File modes are exact in both places; just the folders differ between a new target and a
    // merge.
    EXPECT_EQ(mode_of(at(target) / "ro/f"), 0444U) << target;
    EXPECT_EQ(mode_of(at(target) / "ro/w"), 0200U) << target;
    EXPECT_EQ(mode_of(at(target) / "ro/shut"), merged ? 0755U : 0500U) << target;
    EXPECT_EQ(mode_of(at(target) / "ro/shut/g"), 0400U) << target;
    // ro/shut/g is the last entry of the index, so its contents are the last 2 MiB + 3 bytes of
    // the payload.
    EXPECT_EQ(test::read_file(at(target) / "ro/shut/g"),
              std::vector<uint8_t>(p.bytes.end() - static_cast<std::ptrdiff_t>(2 * MiB + 3), p.bytes.end()))
        << target;
  }
}

TEST_F(TreeSinkTest, APartFolderOfAnotherUserIsRefused) {
  if (const auto why = test::without_root("to make a part folder of another user")) GTEST_SKIP() << *why;
  // The scratch folder goes to the unprivileged user while the part folder made next stays with
  // root, so its owner is the one obstacle for the child.
  ASSERT_EQ(::chown(dir_.path().c_str(), test::kNobody, test::kNobody), 0);
  ASSERT_EQ(::mkdir(at(".out.tarlume-part").c_str(), 0755), 0);
  test::write_text(at(".out.tarlume-part/root-owned"), "x");
  const Payload p = payload_from(kSmall, 15);
  const std::string report = test::run_as_nobody([&]() -> std::string {
    Result<std::unique_ptr<TreeSink>> sink = open(p);
    return sink.ok() ? "opened" : sink.error().text();
  });
  EXPECT_EQ(report, "cannot create " + at(".out.tarlume-part").string() + ": folder owned by someone else");
  // The refusal must come before any clearing: a folder that belongs to another user keeps its
  // contents.
  EXPECT_TRUE(test::exists(at(".out.tarlume-part/root-owned")));
}

}  // namespace
}  // namespace tarlume
