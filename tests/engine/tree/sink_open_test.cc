/*
 * Checks how sink_open() turns a receive destination and an offer into a DataSink: which target it
 * picks, what it refuses, and when it takes up an earlier attempt. A destination is either a place
 * with an item name, or a folder with an optional hold path. A tree payload is one byte stream,
 * the index first and the file contents after it, and SmallTree supplies one. Resuming is tested
 * by letting leave_attempt() drop a half-filled sink, opening the same target again and reading
 * have_ranges().
 */
#include "engine/tree/sink_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/tree/tree_index.h"
#include "engine/tree/tree_sink.h"
#include "tests/support/sink_test_support.h"

namespace tarlume {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kStamp = 1'700'000'000;

ReceiveDest named(const std::string& place, const std::string& item) {
  return ReceiveDest{ReceiveDest::Named{place, item}};
}
ReceiveDest folder(const fs::path& f, std::optional<fs::path> hold = std::nullopt) {
  return ReceiveDest{ReceiveDest::Folder{f, std::move(hold)}};
}

// Offers one 10-byte file rather than a tree, so the tree flag is false and the index length 0.
Result<std::unique_ptr<DataSink>> open_file(const ReceiveDest& dest) {
  return sink_open(dest, 10, kStamp, true, false, 0, true);
}

// A two-file tree: its index and every payload byte.
struct SmallTree {
  std::vector<uint8_t> bytes;
  uint64_t index_len = 0;
  // The index length has to be taken before the contents are appended; after that, bytes.size() is
  // the payload size, index_len + 7000. The contents are t/a, then t/b, so t/a ends at index_len +
  // 4000.
  SmallTree() {
    const IndexEnt entries[] = {{"t", 0, 0755, 0, true}, {"t/a", 4000, 0644, 0, false}, {"t/b", 3000, 0644, 0, false}};
    bytes = tree_index_bytes("t", entries);
    index_len = bytes.size();
    const std::vector<uint8_t> data = test::random_bytes(7000, 1);
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  uint64_t size() const { return bytes.size(); }
  MsgOffer offer(bool resume) const {
    MsgOffer o;
    o.name = "t";
    o.size = size();
    o.mtime = kStamp;
    o.resume = resume;
    o.tree = true;
    o.index_len = index_len;
    return o;
  }
};

class SinkOpenTest : public ::testing::Test {
 protected:
  SinkOpenTest() : dir_(fs::temp_directory_path()) { fs::create_directories(at("dl")); }
  fs::path at(const std::string& rel) const { return dir_ / rel; }
  std::string text(const std::string& rel) const { return at(rel).string(); }

  // Leaves a resumable attempt of `tree` behind: index and the first file received,
  // then the sink dropped with its record kept.
  void leave_attempt(const ReceiveDest& dest, const SmallTree& tree) {
    Result<std::unique_ptr<DataSink>> sink = sink_open(dest, tree.size(), kStamp, true, true, tree.index_len, true);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    // Stops right at the end of t/a, leaving the 3000 bytes of t/b open. A failed ASSERT here ends
    // only this helper, not the test that called it.
    const uint64_t kept = tree.index_len + 4000;
    ASSERT_TRUE((*sink)->write_at(0, std::span(tree.bytes).first(kept)).ok());
  }

  ScratchDir dir_;
};

// An existing folder as place takes the last part of the item name, so docs/report.pdf lands as
// dl/report.pdf. A place that does not exist is itself the target and the item is ignored, unless
// a trailing slash demands a folder. Items without a usable last part are refused.
TEST_F(SinkOpenTest, NamedDestinationsPickTheTarget) {
  const struct {
    std::string place;
    std::string item;
    std::string want;  // the target, or the failure
  } cases[] = {
      {text("dl"), "a.txt", text("dl/a.txt")},
      {text("dl") + "/", "a.txt", text("dl/a.txt")},
      {text("dl"), "docs/report.pdf", text("dl/report.pdf")},
      {text("dl/new.bin"), "whatever.txt", text("dl/new.bin")},
      {text("dl/missing") + "/", "a.txt", text("dl/missing") + "/ is not a directory"},
      {text("dl"), "", "bad file name ''"},
      {text("dl"), "/", "bad file name '/'"},
      {text("dl"), ".", "bad file name '.'"},
      {text("dl"), "..", "bad file name '..'"},
  };
  for (const auto& c : cases) {
    Result<std::unique_ptr<DataSink>> sink = open_file(named(c.place, c.item));
    EXPECT_EQ(sink.ok() ? (*sink)->path_text() : sink.error().text(), c.want) << c.place << " + " << c.item;
  }
}

TEST_F(SinkOpenTest, EmptyPlaceReceivesIntoTheWorkingFolder) {
  const fs::path here = at("dl");
  // chdir() changes the working folder of the whole process, so it is done in a child and the
  // other tests keep theirs. The child reports by text, and an empty one means success.
  const std::string report = test::run_in_child(
      [&]() -> std::string {
        if (::chdir(here.c_str()) != 0) return "chdir failed";
        Result<std::unique_ptr<DataSink>> sink = open_file(named("", "a.txt"));
        if (!sink.ok()) return sink.error().text();
        return (*sink)->path_text() == "./a.txt" ? "" : "target " + (*sink)->path_text();
      },
      false);
  EXPECT_EQ(report, "");
}

TEST_F(SinkOpenTest, TreePartFolderLiesBesideTheTargetWhoseParentIsMade) {
  const SmallTree tree;
  Result<std::unique_ptr<DataSink>> sink =
      sink_open(named(text("dl"), "photos"), tree.size(), kStamp, true, true, tree.index_len, true);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  EXPECT_EQ((*sink)->path_text(), text("dl/photos"));
  EXPECT_TRUE(fs::is_directory(at("dl/.photos.tarlume-part")));

  // The place does not exist, so it names the target. Its parents deep and er are created, but set
  // itself is not there yet while the sink is open, only its part folder.
  Result<std::unique_ptr<DataSink>> deep =
      sink_open(named(text("dl/deep/er/set"), "ignored"), tree.size(), kStamp, true, true, tree.index_len, true);
  ASSERT_TRUE(deep.ok()) << deep.error().text();
  EXPECT_EQ((*deep)->path_text(), text("dl/deep/er/set"));
  EXPECT_TRUE(fs::is_directory(at("dl/deep/er/.set.tarlume-part")));
  EXPECT_FALSE(test::exists(at("dl/deep/er/set")));
}

TEST_F(SinkOpenTest, TreeOffersAreCheckedBeforeAnythingIsMade) {
  // Serves as the payload size where the index length goes one over its cap, so that the case is
  // about the cap and not about an index longer than the payload.
  const uint64_t huge = uint64_t{1} << 50;
  const struct {
    std::optional<uint64_t> size;
    uint64_t index_len;
    std::string want;
  } cases[] = {
      {std::nullopt, 10, "directory copy needs a known size"},
      {100, 0, "bad tree index length 0"},
      {100, 101, "bad tree index length 101"},
      {huge, TREE_INDEX_MAX_BYTES + 1, "bad tree index length " + std::to_string(TREE_INDEX_MAX_BYTES + 1)},
  };
  for (const auto& c : cases) {
    for (const ReceiveDest& dest : {named(text("dl/sub/x"), "x"), folder(at("dl/set"))}) {
      Result<std::unique_ptr<DataSink>> sink = sink_open(dest, c.size, kStamp, true, true, c.index_len, true);
      ASSERT_FALSE(sink.ok());
      EXPECT_EQ(sink.error().text(), c.want);
    }
  }
  // Even the parent dl/sub must be missing, though a valid tree would have had it created.
  EXPECT_FALSE(test::exists(at("dl/sub")));
  EXPECT_FALSE(test::exists(at("dl/set")));

  // An index as long as the whole payload is a tree without file bytes.
  Result<std::unique_ptr<DataSink>> exact = sink_open(folder(at("dl/set")), 100, kStamp, true, true, 100, true);
  EXPECT_TRUE(exact.ok()) << exact.error().text();

  // nope does not exist, so the place is taken as the target itself, and its last part, .., cannot
  // name a tree.
  Result<std::unique_ptr<DataSink>> dots = sink_open(named(text("dl/nope/.."), "x"), 100, kStamp, true, true, 10, true);
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error().text(), "bad tree name " + text("dl/nope/.."));
}

TEST_F(SinkOpenTest, ANulInANameIsRefusedAndWhatItWouldCutToStaysUntouched) {
  // Cut at the NUL, "bashrc\0x" names "bashrc" and its part file ".bashrc"; the tree
  // "config\0x" would clear ".config" as its part folder.
  test::write_text(at("dl/bashrc"), "mine");
  test::write_text(at("dl/.bashrc"), "rc");
  fs::create_directories(at("dl/config/app"));
  fs::create_directories(at("dl/.config/app"));
  test::write_text(at("dl/config/app/a"), "a");
  test::write_text(at("dl/.config/app/b"), "b");
  // The length is given because a string built from the bare literal would end at the NUL and be
  // empty.
  const std::string nul("\0x", 2);
  const SmallTree tree;
  // The NUL is tried in item, place, folder and hold. In the last case the folder dl/set is fine
  // by itself, and it must still not be created when the hold is refused.
  const struct {
    ReceiveDest dest;
    bool tree;
    std::string want;
  } cases[] = {
      {named(text("dl"), "bashrc" + nul), false, "bad file name 'bashrc" + nul + "'"},
      {named(text("dl"), "config" + nul), true, "bad file name 'config" + nul + "'"},
      {named(text("dl/bashrc") + nul, "x"), false, "bad file name '" + text("dl/bashrc") + nul + "'"},
      {named(text("dl/config") + nul, "x"), true, "bad file name '" + text("dl/config") + nul + "'"},
      {folder(text("dl/config") + nul), true, "bad file name '" + text("dl/config") + nul + "'"},
      {folder(at("dl/set"), text("dl/config") + nul), true, "bad file name '" + text("dl/config") + nul + "'"},
  };
  for (const auto& c : cases) {
    Result<std::unique_ptr<DataSink>> sink = sink_open(c.dest, tree.size(), kStamp, true, c.tree, tree.index_len, true);
    ASSERT_FALSE(sink.ok()) << c.want;
    EXPECT_EQ(sink.error().text(), c.want);
  }
  EXPECT_EQ(test::read_text(at("dl/bashrc")).value_or("<gone>"), "mine");
  EXPECT_EQ(test::read_text(at("dl/.bashrc")).value_or("<gone>"), "rc");
  EXPECT_EQ(test::read_text(at("dl/config/app/a")).value_or("<gone>"), "a");
  EXPECT_EQ(test::read_text(at("dl/.config/app/b")).value_or("<gone>"), "b");
  EXPECT_FALSE(test::exists(at("dl/set")));
}

TEST_F(SinkOpenTest, AFolderDestinationTakesOnlyTrees) {
  Result<std::unique_ptr<DataSink>> sink = open_file(folder(at("dl/set")));
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error().text(), "the server sent one file where a set of files was expected");
  EXPECT_FALSE(test::exists(at("dl/set")));
}

TEST_F(SinkOpenTest, AFolderDestinationTakesOverThePartFolderOfAnEarlierLayout) {
  const SmallTree tree;
  // A named destination keeps its part folder and resume record beside the target, while a folder
  // destination keeps its part folder inside, as dl/set/.tarlume-part. Opening the second must
  // carry the earlier attempt over with its ranges instead of starting afresh.
  leave_attempt(named(text("dl"), "set"), tree);
  ASSERT_TRUE(fs::is_directory(at("dl/.set.tarlume-part")));
  ASSERT_TRUE(test::exists(at("dl/.set.tarlume-part.resume")));

  Result<std::unique_ptr<DataSink>> sink =
      sink_open(folder(at("dl/set")), tree.size(), kStamp, true, true, tree.index_len, true);
  ASSERT_TRUE(sink.ok()) << sink.error().text();
  EXPECT_EQ((*sink)->have_ranges(), (std::vector<ByteRange>{{0, tree.index_len + 4000}}));
  EXPECT_TRUE(fs::is_directory(at("dl/set/.tarlume-part")));
  EXPECT_FALSE(test::exists(at("dl/.set.tarlume-part")));
  EXPECT_FALSE(test::exists(at("dl/.set.tarlume-part.resume")));

  // Only the 3000 bytes of t/b are sent now. The final hash can match that of the whole stream
  // only if the index and t/a were carried over intact.
  ASSERT_TRUE((*sink)->write_at(tree.index_len + 4000, std::span(tree.bytes).subspan(tree.index_len + 4000)).ok());
  ASSERT_TRUE((*sink)->finish(true, false).ok());
  std::optional<FinishResult> r = test::wait_finish(**sink);
  ASSERT_TRUE(r && r->ok() && r->value());
  EXPECT_EQ(*r->value(), test::b3_hex(tree.bytes));
}

TEST_F(SinkOpenTest, TheLanesCallResumesOnlyWhenOfferAndSessionAllowIt) {
  const SmallTree tree;
  const ReceiveDest dest = named(text("dl"), "t");
  const std::vector<ByteRange> kept = {{0, tree.index_len + 4000}};
  // Resuming needs both the flag in the offer and the one given to SinkOpenCall; with either one
  // false the sink opens with no ranges although an attempt lies ready.
  const struct {
    bool offer_resume;
    bool session_resume;
    bool kept;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offer_resume) + "/" + std::to_string(c.session_resume));
    // Set up anew in each round so that every case starts from the same kept attempt, whatever the
    // sink of the round before did to it.
    leave_attempt(dest, tree);
    const SinkOpenCall call(dest, c.session_resume, true);
    Result<std::unique_ptr<DataSink>> sink = call.sink_open_call_mut(tree.offer(c.offer_resume));
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    EXPECT_EQ((*sink)->have_ranges(), c.kept ? kept : std::vector<ByteRange>());
  }
  leave_attempt(dest, tree);
  Result<std::unique_ptr<DataSink>> once = SinkOpenCall(dest, true, true).sink_open_call(tree.offer(true));
  ASSERT_TRUE(once.ok()) << once.error().text();
  EXPECT_EQ((*once)->have_ranges(), kept);
}

}  // namespace
}  // namespace tarlume
