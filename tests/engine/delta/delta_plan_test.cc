/*
 * Checks how a new file is rebuilt partly from an old one, the basis, by a plan of runs: a run
 * {at, from, len} says that len bytes at offset at of the new file equal those at from in the
 * basis. A plan is encoded as JSON into a seed file whose path derives from the part file's, then
 * read back and checked against the offer and the basis on disk. Ranges already held are cut out
 * of the runs, aligned middles are cloned, and what is left is split into pieces that workers
 * copy. The tests take these stages one at a time with inputs of their own, so the path through
 * them shows only in the shared types.
 */
#include "engine/delta/delta_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "engine/disk/part_file.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

using test::KiB;
using test::MiB;
using test::ScratchDir;

// Asks statx for the modification time alone and follows links, so a link gives the stamp of its
// target. A file that cannot be examined gives nullopt, not a stamp of zero.
std::optional<uint64_t> stamp_of(const std::filesystem::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_MTIME, &sx) != 0) return std::nullopt;
  return mtime_to_stamp(sx.stx_mtime);
}

// Creates the file when it is missing but does not truncate it, so existing bytes stay. The caller
// owns the descriptor and has to check that it is valid.
UniqueFd open_rw(const std::filesystem::path& p) {
  return UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

TEST(PlanEncode, WritesCompactKeysInFieldOrder) {
  // The offer's mtime is signed and negative here, while basis_changed is an unsigned stamp. The
  // quotes in the path show that the encoder escapes them.
  const Plan plan{1, 5000, -7, "/srv/old \"a\".bin", 4000, 1500000000123, {{0, 100, 10}, {20, 0, 5}}};
  const Result<std::string> text = plan_encode(plan);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            R"({"v":1,"size":5000,"mtime":-7,"basis":"/srv/old \"a\".bin","basis_size":4000,)"
            R"("basis_changed":1500000000123,"runs":[{"at":0,"from":100,"len":10},{"at":20,"from":0,"len":5}]})");
  const Plan empty{1, 0, 0, "b", 0, 0, {}};
  EXPECT_EQ(*plan_encode(empty),
            R"({"v":1,"size":0,"mtime":0,"basis":"b","basis_size":0,"basis_changed":0,"runs":[]})");
}

// The byte 0xff occurs in no UTF-8 text, so a JSON string cannot carry this path. The encoder has
// to fail, because a replaced character would make the plan name another file.
TEST(PlanEncode, RefusesABasisPathThatIsNotUtf8) {
  const Plan plan{1, 1, 1, std::string("/old/\xff.bin"), 1, 1, {}};
  const Result<std::string> text = plan_encode(plan);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

struct ReadCase {
  const char* name;
  std::string seed;
  bool loads;
};

TEST(PlanRead, AcceptsTheFormsItShouldAndNothingElse) {
  // Every row is read for size 100 and stamp -5.
  const std::string runs = R"([{"at":0,"from":4,"len":10}])";
  // Both the keyed and the positional form load, for the plan and for each run. The number rows
  // catch silent wrapping: 4294967297 is 2^32 + 1 and would become version 1 in 32 bits, and
  // 18446744073709551616 is 2^64 and would become 0 in 64 bits.
  const std::vector<ReadCase> cases = {
      {"object", R"({"v":1,"size":100,"mtime":-5,"basis":"/b","basis_size":50,"basis_changed":9,"runs":)" + runs + "}",
       true},
      {"array of seven", R"([1,100,-5,"/b",50,9,[[0,4,10]]])", true},
      {"keys in another order, unknown keys, white space",
       " {\"runs\":[],\"x\":{\"y\":[1]},\"basis_changed\":9,\"basis_size\":50,\"basis\":\"/b\",\"mtime\":-5,"
       "\"size\":100,\"v\":1}\n ",
       true},
      {"run as array",
       R"({"v":1,"size":100,"mtime":-5,"basis":"/b","basis_size":50,"basis_changed":9,"runs":[[0,4,10]]})", true},
      {"repeated key",
       R"({"v":1,"v":1,"size":100,"mtime":-5,"basis":"/b","basis_size":50,"basis_changed":9,"runs":[]})", false},
      {"text after the object",
       R"({"v":1,"size":100,"mtime":-5,"basis":"/b","basis_size":50,"basis_changed":9,"runs":[]}x)", false},
      {"missing field", R"({"v":1,"size":100,"mtime":-5,"basis":"/b","basis_size":50,"runs":[]})", false},
      {"array of eight", R"([1,100,-5,"/b",50,9,[],0])", false},
      {"array of six", R"([1,100,-5,"/b",50,9])", false},
      {"run of two values", R"([1,100,-5,"/b",50,9,[[0,4]]])", false},
      {"version 2", R"([2,100,-5,"/b",50,9,[]])", false},
      {"version beyond 32 bits", R"([4294967297,100,-5,"/b",50,9,[]])", false},
      {"other size", R"([1,101,-5,"/b",50,9,[]])", false},
      {"other stamp", R"([1,100,-4,"/b",50,9,[]])", false},
      {"negative basis size", R"([1,100,-5,"/b",-50,9,[]])", false},
      {"negative run field", R"([1,100,-5,"/b",50,9,[[0,-4,10]]])", false},
      {"run field beyond 64 bits", R"([1,100,-5,"/b",50,9,[[0,18446744073709551616,10]]])", false},
      {"not json", "v=1", false},
  };
  ScratchDir dir;
  const auto part = dir / ".a.tarlume-part";
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(seed_path_for(part), c.seed);
    // Reading compares the stored size and mtime with the arguments, so a well-formed plan for
    // size 101 or stamp -4 is refused as well. The basis /b is not looked at in this step.
    const std::optional<Plan> plan = plan_read(part, 100, -5);
    EXPECT_EQ(plan.has_value(), c.loads);
    EXPECT_TRUE(test::exists(seed_path_for(part))) << "plan_read never removes the seed";
  }
  // One list may mix both run forms. The keyed run has its keys out of order and must still come
  // out as at 20, from 1, len 3.
  test::write_text(seed_path_for(part), R"([1,100,-5,"/b",50,9,[[0,4,10],{"len":3,"at":20,"from":1}]])");
  const std::optional<Plan> plan = plan_read(part, 100, -5);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, (Plan{1, 100, -5, "/b", 50, 9, {{0, 4, 10}, {20, 1, 3}}}));
}

TEST(PlanRead, RefusesALinkedSeedFile) {
  ScratchDir dir;
  const auto part = dir / ".a.tarlume-part";
  // The target holds a plan that would load for these arguments, so only the link can be the
  // reason for a refusal.
  test::write_text(dir / "elsewhere", R"([1,100,-5,"/b",50,9,[]])");
  std::filesystem::create_symlink(dir / "elsewhere", seed_path_for(part));
  EXPECT_FALSE(plan_read(part, 100, -5));
  std::filesystem::remove(seed_path_for(part));
  // A hard link is a regular file and opens like any other, so refusing symbolic links alone would
  // let it through; what gives it away is a link count of 2.
  std::filesystem::create_hard_link(dir / "elsewhere", seed_path_for(part));
  EXPECT_FALSE(plan_read(part, 100, -5));
  EXPECT_FALSE(plan_read(dir / ".missing.tarlume-part", 100, -5));
}

TEST(PlanRead, IgnoresASeedLongerThanAnyPlanUnread) {
  ScratchDir dir;
  const auto part = dir / ".a.tarlume-part";
  // The widest plan for 100 bytes: a run per byte, every number and the path at their
  // widest.
  Plan widest{1, 100, INT64_MIN, std::string(4096, '\x01'), UINT64_MAX, UINT64_MAX, {}};
  // Runs are not empty and do not overlap, so 100 bytes have room for at most 100 of them. The
  // from value has twenty digits, yet from + len is exactly UINT64_MAX and does not overflow.
  for (uint64_t i = 0; i < 100; ++i) widest.runs.push_back(Reuse{i, UINT64_MAX - 1, 1});
  const Result<std::string> text = plan_encode(widest);
  ASSERT_TRUE(text.ok()) << text.error().text();
  // The path is 4096 control characters, which JSON writes as six characters each, 24576 in all.
  // If the limit were below this text, a valid plan would be ignored as too long.
  ASSERT_LE(text->size(), plan_max_bytes(100));
  test::write_text(seed_path_for(part), *text);
  EXPECT_EQ(plan_read(part, 100, INT64_MIN), widest);
  // Sparse: nothing on disk, 64 GiB to a reader that takes it whole.
  ASSERT_EQ(::truncate(seed_path_for(part).c_str(), off_t{64} << 30), 0);
  // Truncating upwards kept the valid plan at the start and added zero bytes after it. A refusal
  // comes back as the empty string, a loaded plan as "read".
  EXPECT_EQ(test::run_in_child([&] { return plan_read(part, 100, INT64_MIN) ? "read" : ""; }, false), "");
}

// A basis of 1000 bytes and a seed plan for a new file of 2000 bytes, stamp 77.
class PlanLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Random bytes with a fixed seed give the same basis on each run. Its 1000 bytes must agree
    // with the basis size that plan_with writes.
    test::write_file(basis_, test::random_bytes(1000, 1));
    ASSERT_TRUE(stamp_of(basis_));
  }

  // Takes the stamp from the disk at the time of the call. It must run while the basis exists and
  // before a test changes it, or the plan would record the changed state.
  Plan plan_with(std::vector<Reuse> runs) const {
    return Plan{1, 2000, 77, basis_.string(), 1000, *stamp_of(basis_), std::move(runs)};
  }
  void store(const Plan& plan) const { test::write_text(seed_path_for(part_), *plan_encode(plan)); }
  bool seed_there() const { return test::exists(seed_path_for(part_)); }

  // Must stay declared before the two paths below, because members are initialised in order of
  // declaration and both paths are built from it.
  ScratchDir dir_;
  const std::filesystem::path basis_ = dir_ / "old.bin";
  const std::filesystem::path part_ = dir_ / ".new.bin.tarlume-part";
};

TEST_F(PlanLoad, ChecksEveryRunAgainstTheFileAndTheBasis) {
  struct Case {
    const char* name;
    std::vector<Reuse> runs;
    bool loads;
  };
  // The limits are 2000 for at + len and 1000 for from + len: 1990 + 10 just fits, 1991 + 10 is
  // one too many, and so is 991 + 10 in the basis. In the overflow rows UINT64_MAX - 1 + 5 wraps
  // to 3, which a plain comparison of the sum would accept. Runs may share basis bytes but not
  // bytes of the new file.
  const std::vector<Case> cases = {
      {"no runs", {}, true},
      {"last run ends exactly at the size", {{1990, 0, 10}}, true},
      {"run from offset 0, touching runs", {{0, 0, 10}, {10, 500, 10}, {20, 990, 10}}, true},
      {"runs overlap in the basis", {{0, 0, 500}, {500, 0, 500}}, true},
      {"run ends one byte beyond the size", {{1991, 0, 10}}, false},
      {"runs overlap by one byte", {{0, 0, 10}, {9, 100, 10}}, false},
      {"runs out of order", {{100, 0, 10}, {0, 100, 10}}, false},
      {"empty run in the middle", {{0, 0, 10}, {20, 0, 0}, {30, 0, 10}}, false},
      {"run beyond the basis", {{0, 991, 10}}, false},
      {"at + len overflows", {{UINT64_MAX - 1, 0, 5}}, false},
      {"from + len overflows", {{0, UINT64_MAX - 1, 5}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored again for each case, since a refusal in the case before has removed the seed file.
    store(plan_with(c.runs));
    const std::optional<LoadedPlan> loaded = plan_load_checked(part_, 2000, 77);
    ASSERT_EQ(loaded.has_value(), c.loads);
    EXPECT_EQ(seed_there(), c.loads) << "a refused plan takes its seed file with it";
    if (loaded) {
      EXPECT_EQ(loaded->runs, c.runs);
      // A loaded plan brings the basis along as an open descriptor.
      EXPECT_TRUE(loaded->basis.valid());
    }
  }
}

// Splits a stamp in nanoseconds into seconds and the rest: 1500000000123 becomes 1500 s and 123
// ns. UTIME_OMIT leaves the access time as it is.
void set_mtime(const std::filesystem::path& p, uint64_t stamp) {
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(stamp / 1000000000), static_cast<long>(stamp % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(PlanLoad, DropsAPlanWhoseBasisChanged) {
  struct Case {
    const char* name;
    // Changes the basis; `stamp` is the one the plan recorded.
    std::function<void(const std::filesystem::path&, uint64_t stamp)> change;
  };
  // Each row breaks one thing the plan relies on. A difference of a single nanosecond is enough,
  // even with equal content.
  const std::vector<Case> cases = {
      {"touched, same content", [](const std::filesystem::path& b, uint64_t stamp) { set_mtime(b, stamp + 1); }},
      {"grown by a byte, same stamp",
       [](const std::filesystem::path& b, uint64_t stamp) {
         std::filesystem::resize_file(b, 1001);
         // Resizing moves the modification time, so the stamp is put back afterwards; in the other
         // order the row would test the stamp again and not the size.
         set_mtime(b, stamp);
       }},
      {"gone", [](const std::filesystem::path& b, uint64_t) { std::filesystem::remove(b); }},
      {"now a folder",
       [](const std::filesystem::path& b, uint64_t) {
         std::filesystem::remove(b);
         std::filesystem::create_directory(b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the case before left, be it a file, nothing or a folder. The basis is then
    // written first and its plan made second, so that the plan records the new stamp.
    std::filesystem::remove_all(basis_);
    test::write_file(basis_, test::random_bytes(1000, 1));
    const Plan plan = plan_with({{0, 0, 100}});
    store(plan);
    // The unchanged basis has to load first, which also leaves the seed file in place. The refusal
    // below can then only come from the change.
    ASSERT_TRUE(plan_load_checked(part_, 2000, 77));
    c.change(basis_, plan.basis_changed);
    EXPECT_FALSE(plan_load_checked(part_, 2000, 77));
    EXPECT_FALSE(seed_there());
  }
}

TEST_F(PlanLoad, FollowsALinkToTheBasisAndDropsStalePlans) {
  std::filesystem::create_symlink(basis_, dir_ / "link.bin");
  Plan plan = plan_with({{0, 0, 100}});
  // Size and stamp still come from the target, and they match because the check looks through the
  // link. The seed file itself, in contrast, may not be a link.
  plan.basis = (dir_ / "link.bin").string();
  store(plan);
  EXPECT_TRUE(plan_load_checked(part_, 2000, 77));
  // Another offer (size or stamp) than the plan was made for.
  EXPECT_FALSE(plan_load_checked(part_, 2000, 78));
  EXPECT_FALSE(seed_there());
  // A missing seed file is no error.
  EXPECT_FALSE(plan_load_checked(part_, 2000, 77));
}

struct MinusCase {
  const char* name;
  std::vector<Reuse> runs;
  // Ranges are half-open, begin to end, and like the runs they are in ascending order without
  // overlaps.
  std::vector<ByteRange> held;
  std::vector<Reuse> want;
};

TEST(RunsMinusRanges, CutsHeldBytesOutKeepingTheOffsetPairing) {
  // When the front of a run is cut off, at and from move by the same amount. For the run {100,
  // 1000, 100} with 130 to 150 held, 30 bytes stay in front, and the part behind starts 50 bytes
  // in, at 150 and from 1050, with 50 bytes left.
  const std::vector<MinusCase> cases = {
      {"nothing held", {{0, 5, 10}, {20, 0, 5}}, {}, {{0, 5, 10}, {20, 0, 5}}},
      {"held middle splits a run", {{100, 1000, 100}}, {{130, 150}}, {{100, 1000, 30}, {150, 1050, 50}}},
      {"held range covers a run", {{100, 1000, 100}, {300, 0, 10}}, {{50, 250}}, {{300, 0, 10}}},
      {"held ranges touching the ends change nothing", {{100, 7, 100}}, {{0, 100}, {200, 300}}, {{100, 7, 100}}},
      {"held over both edges", {{100, 1000, 100}}, {{90, 110}, {190, 210}}, {{110, 1010, 80}}},
      {"several holes in one run",
       {{0, 500, 100}},
       {{10, 20}, {30, 40}, {90, 95}},
       {{0, 500, 10}, {20, 520, 10}, {40, 540, 50}, {95, 595, 5}}},
      {"runs between held ranges", {{10, 0, 5}, {40, 9, 5}}, {{0, 10}, {15, 40}}, {{10, 0, 5}, {40, 9, 5}}},
  };
  for (const MinusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs_minus_ranges(c.runs, c.held), c.want);
  }
}

// A clone seam that logs every call and fails the calls its test asks for.
struct FakeClone {
  // Holds the offsets only; the two descriptors passed to the seam are not logged.
  struct Call {
    uint64_t from, len, at;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  size_t failing = 0;  // the first `failing` calls fail

  CloneRangeFn fn() {
    // The function captures this, so the FakeClone must outlive it and stay where it is.
    return [this](int, int, uint64_t from, uint64_t len, uint64_t at) -> Status {
      // Logged before the check, so failed calls count too. With failing = 1 the first call sees a
      // size of 1 and fails, and the second sees 2 and succeeds.
      calls.push_back({from, len, at});
      if (calls.size() <= failing) return Error::os(EOPNOTSUPP);
      return {};
    };
  }
};

class CloneAligned : public ::testing::Test {
 protected:
  void SetUp() override {
    basis_ = open_rw(dir_ / "basis");
    part_ = open_rw(dir_ / "part");
    struct stat st {};
    ASSERT_EQ(::fstat(part_.get(), &st), 0);
    // The expected offsets below are worked out for blocks of 4096 bytes, so another block size
    // would fail them without any error in the code under test.
    if (st.st_blksize != 4096) GTEST_SKIP() << "these cases assume a block size of 4096";
  }
  ScratchDir dir_;
  UniqueFd basis_;
  UniqueFd part_;
};

TEST_F(CloneAligned, ClonesTheAlignedMiddleAndLeavesHeadAndTail) {
  FakeClone fake;
  // Both offsets leave 1000 modulo 4096, so they reach a block boundary together after 3096 bytes,
  // at 4096 and from 8192. The run ends at 3146728, which rounds down to 3145728. That leaves
  // 3141632 bytes to clone and a tail of 1000.
  const CloneOutcome out = runs_clone_aligned(basis_.get(), part_.get(), {{1000, 5096, 3 * MiB}}, fake.fn());
  EXPECT_EQ(fake.calls, (std::vector<FakeClone::Call>{{8192, 3141632, 4096}}));
  EXPECT_EQ(out.cloned, (std::vector<ByteRange>{{4096, 3145728}}));
  EXPECT_EQ(out.rest, (std::vector<Reuse>{{1000, 5096, 3096}, {3145728, 3149824, 1000}}));
}

TEST_F(CloneAligned, ChoosesRunsByAlignmentAndSize) {
  FakeClone fake;
  const std::vector<Reuse> runs = {
      {0, 4097, 2 * MiB},                       // offsets disagree modulo the block: copied
      {4 * MiB, 8 * MiB, CLONE_MIN_BYTES},      // middle of exactly the least size: cloned
      {8 * MiB, 0, CLONE_MIN_BYTES + 4095},     // cloned, its unaligned tail copied
      {12 * MiB, 4096, CLONE_MIN_BYTES - 4096}, // too short
  };
  const CloneOutcome out = runs_clone_aligned(basis_.get(), part_.get(), runs, fake.fn());
  EXPECT_EQ(fake.calls, (std::vector<FakeClone::Call>{{8 * MiB, CLONE_MIN_BYTES, 4 * MiB},
                                                      {0, CLONE_MIN_BYTES, 8 * MiB}}));
  EXPECT_EQ(out.cloned, (std::vector<ByteRange>{{4 * MiB, 5 * MiB}, {8 * MiB, 9 * MiB}}));
  // The rest keeps the order of the runs, with the cut-off tail in the place of its run. Runs that
  // are not cloned come back whole, not split at block boundaries.
  EXPECT_EQ(out.rest, (std::vector<Reuse>{runs[0], {9 * MiB, CLONE_MIN_BYTES, 4095}, runs[3]}));
}

TEST_F(CloneAligned, AFailedCloneEndsCloningForTheRest) {
  FakeClone fake;
  fake.failing = 1;
  // All three runs are aligned and long enough, so without the failure each of them would be
  // cloned.
  const std::vector<Reuse> runs = {{0, 0, 2 * MiB}, {4 * MiB, 4 * MiB, 2 * MiB}, {8 * MiB, 0, 2 * MiB}};
  const CloneOutcome out = runs_clone_aligned(basis_.get(), part_.get(), runs, fake.fn());
  EXPECT_EQ(fake.calls.size(), 1u) << "no second call after the first failure";
  EXPECT_TRUE(out.cloned.empty());
  EXPECT_EQ(out.rest, runs);

  // On tmpfs the real ioctl fails the same way.
  const CloneOutcome real = runs_clone_aligned(basis_.get(), part_.get(), runs);
  EXPECT_TRUE(real.cloned.empty());
  EXPECT_EQ(real.rest, runs);
}

TEST(CloneAlignedOnXfs, ClonesSharedBlocksThatReadBackEqual) {
  test::ReflinkImage image;
  if (!image.ok()) GTEST_SKIP() << "no reflink file system for this test: " << image.error();
  const auto data = test::random_bytes(6 * MiB, 3);
  test::write_file(image.path() / "basis", data);
  UniqueFd basis(::open((image.path() / "basis").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd part = open_rw(image.path() / "part");
  ASSERT_TRUE(basis && part);
  // The part file gets its full size first, so the bytes outside the run are holes and the file
  // reads back as 8 MiB.
  ASSERT_EQ(::ftruncate(part.get(), static_cast<off_t>(8 * MiB)), 0);
  // New file [1 MiB + 100, 5 MiB + 100) equals basis [100, 4 MiB + 100).
  const CloneOutcome out = runs_clone_aligned(basis.get(), part.get(), {{MiB + 100, 100, 4 * MiB}});
  ASSERT_EQ(out.cloned.size(), 1u);
  ASSERT_EQ(out.rest.size(), 2u);
  // Cloning covers whole blocks only. With blocks of 4096 bytes the head of 3996 bytes and the
  // tail of 100 are left, and they must be copied before the run is complete.
  for (const Reuse& r : out.rest) {
    ASSERT_TRUE(pwrite_all(part.get(), std::span(data).subspan(r.from, r.len), r.at).ok());
  }
  part.reset();
  const auto back = test::read_file(image.path() / "part");
  ASSERT_EQ(back.size(), 8 * MiB);
  EXPECT_TRUE(std::equal(data.begin() + 100, data.begin() + 100 + 4 * MiB, back.begin() + MiB + 100));
}

TEST(CopyPieces, CutsRunsIntoAscendingPiecesTakenFromTheBack) {
  // The field order changes here: a Reuse is {at, from, len}, a CopyPiece {from, at, len}. The 9
  // MiB run is cut into pieces of 4, 4 and 1 MiB. The list is stored in descending order, so that
  // taking from the back yields ascending offsets.
  const std::vector<CopyPiece> pieces = copy_pieces_for(std::vector<Reuse>{{0, 100, 9 * MiB}, {20 * MiB, 5, 10}});
  EXPECT_EQ(pieces, (std::vector<CopyPiece>{{5, 20 * MiB, 10},
                                            {100 + 8 * MiB, 8 * MiB, MiB},
                                            {100 + 4 * MiB, 4 * MiB, 4 * MiB},
                                            {100, 0, 4 * MiB}}));
}

TEST(BasisCopyWorker, WorkersShareTheListAndCopyEveryPiece) {
  ScratchDir dir;
  const auto data = test::random_bytes(10 * MiB + 123, 4);
  test::write_file(dir / "basis", data);
  UniqueFd basis(::open((dir / "basis").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd part = open_rw(dir / "part");
  BasisCopyState state;
  state.basis = basis.get();
  state.part = part.get();
  // The new file is the basis shifted by 7 bytes.
  state.pieces = copy_pieces_for(std::vector<Reuse>{{7, 0, data.size()}});
  // Sized before the threads start, because each worker writes through a reference into this
  // vector and growing it would leave those references dangling.
  std::vector<Status> results(3);
  {
    std::vector<std::jthread> workers;
    // Each jthread joins when the vector goes out of scope, so the block's end is what makes it
    // valid to read the results and the part file afterwards.
    for (Status& r : results) workers.emplace_back([&state, &r] { r = basis_copy_worker(state); });
  }
  for (const Status& r : results) EXPECT_TRUE(r.ok());
  const auto back = test::read_file(dir / "part");
  // The copied bytes start at offset 7, and the 7 bytes before them count towards the size
  // although no piece writes them.
  ASSERT_EQ(back.size(), data.size() + 7);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 7));
}

TEST(BasisCopyWorker, StopsOnTheFirstFailureAndLeavesTheFilesAloneOtherwise) {
  ScratchDir dir;
  test::write_file(dir / "basis", test::random_bytes(100, 5));
  UniqueFd basis(::open((dir / "basis").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd part = open_rw(dir / "part");
  BasisCopyState state;
  state.basis = basis.get();
  state.part = part.get();

  // Empty list: nothing touched.
  EXPECT_TRUE(basis_copy_worker(state).ok());
  // Flag already set: success without taking a piece.
  state.pieces = {{0, 0, 10}};
  state.failed = true;
  EXPECT_TRUE(basis_copy_worker(state).ok());
  // The piece is still in the list, which shows that the flag is looked at before a piece is
  // taken.
  EXPECT_EQ(state.pieces.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(dir / "part"), 0u);

  // A basis shorter than the piece: the read fails and raises the flag.
  state.failed = false;
  // This piece starts at 90 in the basis and wants 20 bytes, but the basis ends at 100. A short
  // read has to count as a failure, or the part file would silently miss 10 bytes.
  state.pieces = {{90, 0, 20}};
  const Status failed = basis_copy_worker(state);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "failed to fill whole buffer");
  EXPECT_TRUE(state.failed);
}

TEST(PlannerHelpers, NameTheirFailures) {
  EXPECT_EQ(*basis_mtime_required(42), 42u);
  const Result<uint64_t> none = basis_mtime_required(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "the old file has no modification time");

  // A status without an error passes through unchanged, so a caller can wrap a result without
  // testing it first.
  EXPECT_TRUE(error_cannot_write_beside({}, "/in/.a.tarlume-part").ok());
  // For a message, the invalid byte is replaced by U+FFFD, written EF BF BD in UTF-8. Here the
  // text only has to be readable, whereas plan_encode refuses such a path because it must name the
  // exact file.
  const Status beside = error_cannot_write_beside(Error::os(ENOSPC), std::string("/in/.\xff.tarlume-part"));
  ASSERT_FALSE(beside.ok());
  EXPECT_EQ(beside.error().text(), "cannot write beside /in/.\xEF\xBF\xBD.tarlume-part: No space left on device");
}

}  // namespace
}  // namespace tarlume
