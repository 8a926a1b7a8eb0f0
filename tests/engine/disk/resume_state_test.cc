/*
 * Checks how the record of already downloaded byte ranges is written, parsed and matched against
 * an offer. Parsing judges only the form of the text; resume_state_load then decides whether that
 * record may be used with the part file beside it, the offered size and the offered stamp. The
 * load tests put a record and a part file into a scratch folder through a fixture, call load and
 * expect either the parsed state or nothing. A record that is refused yields std::nullopt, not an
 * error.
 */
#include "engine/disk/resume_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/disk/part_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;

using test::kNobody;
using TempDir = test::ScratchDir;

// Each row is checked both ways: the state must encode to exactly this text, and the text must
// parse back to an equal state. The last row holds the limits of the 64-bit types, where a detour
// through a double, exact only to 53 bits, would change digits.
TEST(ResumeStateEncodeTest, CompactKeysInOrder) {
  const struct {
    ResumeState state;
    std::string text;
  } cases[] = {
      {{1, 5000, 1500000000, {{0, 1024}, {2048, 4096}}},
       R"({"v":1,"size":5000,"mtime":1500000000,"ranges":[[0,1024],[2048,4096]]})"},
      {{1, 0, std::nullopt, {}}, R"({"v":1,"size":0,"mtime":null,"ranges":[]})"},
      {{1, UINT64_MAX, INT64_MIN, {{0, UINT64_MAX}}},
       R"({"v":1,"size":18446744073709551615,"mtime":-9223372036854775808,"ranges":[[0,18446744073709551615]]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resume_state_encode(c.state), c.text);
    const Result<ResumeState> back = resume_state_parse(c.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c.state);
  }
}

TEST(ResumeStateParseTest, AcceptedForms) {
  // Every text below must give this one state. In the array form the position gives the meaning:
  // version, size, stamp, ranges. Unknown keys are skipped, even with nested values.
  const ResumeState expected{1, 5000, 7, {{0, 10}, {20, 30}}};
  const std::string texts[] = {
      R"({"v":1,"size":5000,"mtime":7,"ranges":[[0,10],[20,30]]})",
      R"({"ranges":[[0,10],[20,30]],"mtime":7,"size":5000,"v":1})",
      " {\n\t\"v\" : 1 ,\"size\":5000,\r\n \"mtime\":7,\"ranges\":[ [0, 10] , [20,30] ] }\n ",
      R"({"v":1,"extra":{"deep":[1,{"x":null}]},"size":5000,"mtime":7,"ranges":[[0,10],[20,30]],"z":"s"})",
      R"([1,5000,7,[[0,10],[20,30]]])",
      " [ 1 , 5000 , 7 , [ [0,10],[20,30] ] ] ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Result<ResumeState> got = resume_state_parse(text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, expected);
  }
}

TEST(ResumeStateParseTest, RefusedForms) {
  // Known keys must appear exactly once, and the array form needs exactly four elements. The
  // numeric rows sit just past a limit: 4294967296 is 2^32, one more than 32 unsigned bits hold,
  // and 9223372036854775808 is 2^63, one above INT64_MAX.
  const std::string texts[] = {
      R"({"size":5000,"mtime":7,"ranges":[]})",
      R"({"v":1,"mtime":7,"ranges":[]})",
      R"({"v":1,"size":5000,"ranges":[]})",  // mtime may be null but not absent
      R"({"v":1,"size":5000,"mtime":7})",
      R"({"v":1,"v":1,"size":5000,"mtime":7,"ranges":[]})",
      R"({"v":1,"size":5000,"mtime":7,"ranges":[],"size":5000})",
      R"({"v":1,"size":5000,"mtime":7,"ranges":[]} x)",
      R"({"v":1,"size":5000,"mtime":7,"ranges":[]}{})",
      R"([1,5000,7])",
      R"([1,5000,7,[],0])",
      R"({"v":-1,"size":5000,"mtime":7,"ranges":[]})",
      R"({"v":4294967296,"size":5000,"mtime":7,"ranges":[]})",
      R"({"v":1,"size":-5,"mtime":7,"ranges":[]})",
      R"({"v":1,"size":5000,"mtime":9223372036854775808,"ranges":[]})",
      R"({"v":1,"size":5000,"mtime":1.5,"ranges":[]})",
      R"({"v":1,"size":5000,"mtime":7,"ranges":[[0,10,20]]})",
      R"({"v":1,"size":5000,"mtime":7,"ranges":[[0]]})",
      R"({"v":1,"size":5000,"mtime":7,"ranges":[{"0":10}]})",
      R"({"v":1,"size":5000,"mtime":7,"ranges":null})",
      R"({"v":"1","size":5000,"mtime":7,"ranges":[]})",
      "",
      "null",
      R"({"v":1,"size":5000,"mtime":7,"ranges":[)",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(resume_state_parse(text).ok());
  }
}

// A part file of `part_len` bytes with `record` beside it, loaded for an offer.
class ResumeStateLoadTest : public ::testing::Test {
 protected:
  void write(const std::string& record, uint64_t part_len) {
    test::write_text(resume_, record);
    // Only the length of the part file matters to these tests, so its content is a filler.
    test::write_text(part_, std::string(part_len, 'p'));
  }
  std::optional<ResumeState> load(uint64_t size, std::optional<int64_t> stamp) {
    return resume_state_load(part_, resume_, size, stamp);
  }

  TempDir dir_;
  // Members are initialised in the order they are declared: part_ needs dir_, and resume_ needs
  // part_. Reordering them would read an unbuilt member.
  const fs::path part_ = dir_ / ".f.tarlume-part";
  const fs::path resume_ = resume_path_for(part_);
};

TEST_F(ResumeStateLoadTest, TrustRules) {
  const std::string good = R"({"v":1,"size":100,"mtime":7,"ranges":[[0,10],[20,30]]})";
  // Everything but the ranges matches the offer, so a refusal can come only from the ranges.
  const auto with_ranges = [](const std::string& ranges) {
    return R"({"v":1,"size":100,"mtime":7,"ranges":)" + ranges + "}";
  };
  // Ranges are half open: [0,10] and [10,20] touch without overlapping, [50,100] ends exactly at
  // size 100, and [10,10] is empty and refused. A missing stamp on either side is refused too,
  // even when both are missing, because two unknown stamps prove no match.
  const struct {
    const char* name;
    std::string record;
    uint64_t part_len;
    uint64_t size;
    std::optional<int64_t> stamp;
    bool trusted;
  } cases[] = {
      {"valid", good, 100, 100, 7, true},
      {"array form", "[1,100,7,[[0,10],[20,30]]]", 100, 100, 7, true},
      {"no ranges yet", with_ranges("[]"), 100, 100, 7, true},
      {"touching ranges", with_ranges("[[0,10],[10,20]]"), 100, 100, 7, true},
      {"range to the end", with_ranges("[[50,100]]"), 100, 100, 7, true},
      {"version 2", R"({"v":2,"size":100,"mtime":7,"ranges":[]})", 100, 100, 7, false},
      {"other size", good, 100, 101, 7, false},
      {"record without stamp", R"({"v":1,"size":100,"mtime":null,"ranges":[]})", 100, 100, 7, false},
      {"offer without stamp", good, 100, 100, std::nullopt, false},
      {"neither has a stamp", R"({"v":1,"size":100,"mtime":null,"ranges":[]})", 100, 100, std::nullopt, false},
      {"other stamp", good, 100, 100, 8, false},
      {"part file shorter", good, 99, 100, 7, false},
      {"part file longer", good, 101, 100, 7, false},
      {"overlapping", with_ranges("[[0,10],[5,20]]"), 100, 100, 7, false},
      {"empty range", with_ranges("[[10,10]]"), 100, 100, 7, false},
      {"reversed range", with_ranges("[[20,10]]"), 100, 100, 7, false},
      {"out of order", with_ranges("[[20,30],[0,10]]"), 100, 100, 7, false},
      {"beyond the size", with_ranges("[[90,101]]"), 100, 100, 7, false},
      {"trailing characters", good + "x", 100, 100, 7, false},
      {"not JSON", "resume", 100, 100, 7, false},
      {"empty file", "", 100, 100, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.record, c.part_len);
    const std::optional<ResumeState> got = load(c.size, c.stamp);
    EXPECT_EQ(got.has_value(), c.trusted);
    // A trusted record is known to parse, so the result can be dereferenced here without a check.
    if (got) {
      EXPECT_EQ(*got, *resume_state_parse(c.record));
    }
    // Loading never removes anything; the sink does.
    EXPECT_TRUE(fs::exists(resume_));
  }
}

TEST_F(ResumeStateLoadTest, ValidRecordComesBackWhole) {
  write(R"({"v":1,"size":100,"mtime":-3,"ranges":[[0,10],[20,30]]})", 100);
  const std::optional<ResumeState> got = load(100, -3);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (ResumeState{1, 100, -3, {{0, 10}, {20, 30}}}));
}

TEST_F(ResumeStateLoadTest, ARecordLongerThanAnyValidOneIsIgnoredUnread) {
  // The widest valid record of a 100-byte file: a range per byte, the lowest stamp.
  ResumeState widest{1, 100, INT64_MIN, {}};
  // Gives [0,1], [1,2] up to [99,100]: a hundred touching ranges, which is the most that
  // non-empty, ordered ranges can split 100 bytes into.
  for (uint64_t i = 0; i < 100; ++i) widest.ranges.emplace_back(i, i + 1);
  write(resume_state_encode(widest), 100);
  // The limit must leave room for the longest valid record, or a heavily fragmented download could
  // not resume.
  ASSERT_LE(resume_state_encode(widest).size(), resume_record_max_bytes(100));
  EXPECT_EQ(load(100, INT64_MIN), widest);

  // A sparse 64 GiB record costs nothing on disk; read whole it would abort the reader.
  ASSERT_EQ(::truncate(resume_.c_str(), off_t{64} << 30), 0);
  // The load runs in a child process, so an abort there would not end the whole test run. An empty
  // answer means that load returned nothing.
  EXPECT_EQ(test::run_in_child([&] { return load(100, INT64_MIN) ? "trusted" : ""; }, false), "");
  // For a huge offer the limit stops growing with the size and stays at the fixed maximum.
  EXPECT_EQ(resume_record_max_bytes(uint64_t{1} << 62), STATE_FILE_MAX_BYTES);
}

TEST_F(ResumeStateLoadTest, PartFileMustBeARegularFile) {
  // A pipe has the length 0 that an empty offer asks for.
  test::write_text(resume_, R"({"v":1,"size":0,"mtime":7,"ranges":[]})");
  // A plain open of a pipe for reading waits for a writer, so a loader that did not guard against
  // this would hang here.
  ASSERT_EQ(::mkfifo(part_.c_str(), 0600), 0);
  EXPECT_EQ(load(0, 7), std::nullopt);
  // The same record with an empty regular file is accepted, which shows that the kind of file
  // caused the refusal.
  fs::remove(part_);
  test::write_text(part_, "");
  EXPECT_NE(load(0, 7), std::nullopt);
}

TEST_F(ResumeStateLoadTest, ValidContentInTheWrongFileIsIgnored) {
  const std::string good = R"({"v":1,"size":100,"mtime":7,"ranges":[]})";
  const bool root = ::geteuid() == 0;
  enum class Setup { Symlink, HardLink, Foreign, NoResume, NoPart, PartSymlink, PartFolder };
  const struct {
    const char* name;
    Setup setup;
  } cases[] = {
      {"resume is a symbolic link", Setup::Symlink},
      {"resume has a second hard link", Setup::HardLink},
      {"resume belongs to another user", Setup::Foreign},
      {"no resume file", Setup::NoResume},
      {"no part file", Setup::NoPart},
      {"part file is a symbolic link", Setup::PartSymlink},
      {"part file is a folder", Setup::PartFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so this row is skipped for ordinary users.
    if (c.setup == Setup::Foreign && !root) continue;
    std::error_code ec;
    // Links left by the previous row must go before write, which could otherwise follow them. A
    // leftover "elsewhere" would also make create_hard_link fail.
    fs::remove_all(part_, ec);
    fs::remove_all(resume_, ec);
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::remove(elsewhere, ec);
    write(good, 100);
    switch (c.setup) {
      case Setup::Symlink:
        // The valid file moves away and a link takes its place, so the content read through the
        // link is still good.
        fs::rename(resume_, elsewhere);
        fs::create_symlink(elsewhere, resume_);
        break;
      case Setup::HardLink: fs::create_hard_link(resume_, elsewhere); break;
      case Setup::Foreign: ASSERT_EQ(::chown(resume_.c_str(), 65534, 65534), 0); break;
      case Setup::NoResume: fs::remove(resume_); break;
      case Setup::NoPart: fs::remove(part_); break;
      case Setup::PartSymlink:
        fs::rename(part_, elsewhere);
        fs::create_symlink(elsewhere, part_);
        break;
      case Setup::PartFolder:
        fs::remove(part_);
        fs::create_directory(part_);
        break;
    }
    // Size and stamp match the record, so only the setup can be the reason for a refusal.
    EXPECT_EQ(load(100, 7), std::nullopt);
  }
}

}  // namespace
}  // namespace tarlume
