// The part arithmetic of an upload, the order its missing parts are handed out in, and
// the body reader of a part: all without a server.
#include "receive/upload/ticket_upload.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

// Drains the parts on the calling thread and keeps their order. It ends at the first empty take(),
// so afterwards missing must report itself empty.
std::vector<uint64_t> take_all(MissingParts& missing) {
  std::vector<uint64_t> out;
  while (const std::optional<uint64_t> n = missing.take()) out.push_back(*n);
  return out;
}

TEST(UploadPartsTest, CountsSpansThreadsAndTheOrderPartsAreTaken) {
  constexpr uint64_t B = 8 << 20;
  // In the last row, 8 * B - 5 bytes make eight parts, the last one 5 bytes short. The views mark
  // 3, 5 and 6 as received, name 6 twice, list 4 as not received and name 900, which is past the
  // end. That leaves 0, 1, 2, 4 and 7.
  const struct {
    const char* name;
    uint64_t size, part_bytes, max_in_flight;
    unsigned cap;
    std::vector<PartView> views;
    uint64_t count;
    unsigned threads;
    std::vector<uint64_t> taken;
    PartSpan last;
  } rows[] = {
      {"empty file", 0, B, 8, 8, {}, 0, 8, {}, {}},
      {"all received", 3 * B, B, 8, 8, {{0, true}, {1, true}, {2, true}}, 3, 8, {}, {2 * B, B}},
      {"partBytes 0 counts as 1", 3, 0, 8, 8, {}, 3, 8, {0, 1, 2}, {2, 1}},
      {"maxInFlight 0 gives one thread", B + 1, B, 0, 8, {}, 2, 1, {0, 1}, {B, 1}},
      {"a cap of 0 gives one thread", B, B, 4, 0, {}, 1, 1, {0}, {0, B}},
      {"the cap bounds maxInFlight", 2 * B, B, 64, 16, {}, 2, 16, {0, 1}, {B, B}},
      {"0 1 2 4 7 on three threads", 8 * B - 5, B, 3, 8,
       {{3, true}, {5, true}, {6, true}, {4, false}, {6, true}, {900, true}}, 8, 3, {0, 1, 2, 4, 7}, {7 * B, B - 5}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(upload_part_count(r.size, r.part_bytes), r.count);
    EXPECT_EQ(upload_thread_count(r.max_in_flight, r.cap), r.threads);
    // An empty file has no last part: count - 1 would wrap around to the largest uint64_t.
    if (r.count > 0) {
      EXPECT_EQ(upload_part_span(r.size, r.part_bytes, r.count - 1), r.last);
    }
    MissingParts missing(r.count, r.views);
    // empty() has to be right before anything is taken, also when the views already cover every
    // part.
    EXPECT_EQ(missing.empty(), r.taken.empty());
    EXPECT_EQ(take_all(missing), r.taken);
    EXPECT_TRUE(missing.empty());
  }
}

TEST(UploadPartsTest, ABillionPartsAreHandedOutWithoutListingThem) {
  // partBytes 1 on a gibibyte: the parts are produced as they are taken.
  MissingParts missing(uint64_t{1} << 30, std::vector<PartView>{{0, true}, {2, true}});
  // Parts 0 and 2 are received, so taking steps over both: 1, then 3, then 4.
  EXPECT_EQ(missing.take(), 1u);
  EXPECT_EQ(missing.take(), 3u);
  EXPECT_EQ(missing.take(), 4u);
  EXPECT_FALSE(missing.empty());
}

TEST(UploadPartsTest, ThreadsTakingAtOnceGetEachMissingPartOnce) {
  std::vector<PartView> views;
  // Marks 0, 3, 6 up to 999 as received: 334 parts, which leaves 666 to share out.
  for (uint32_t i = 0; i < 1000; i += 3) views.push_back({i, true});
  MissingParts missing(1000, views);
  std::mutex mu;
  // A multiset, because a plain set would hide a part that two threads both got.
  std::multiset<uint64_t> got;
  ThreadGroup<void> group;
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(group.spawn("tl-take", [&] {
                  // take() is called outside the lock, so the threads really compete in it; the
                  // mutex protects only the collected numbers.
                  while (const std::optional<uint64_t> n = missing.take()) {
                    std::lock_guard<std::mutex> g(mu);
                    got.insert(*n);
                  }
                }).ok());
  }
  // got is read without the lock below, which is right only once all threads have ended.
  ASSERT_TRUE(group.join_all().ok());
  std::multiset<uint64_t> want;
  for (uint64_t i = 0; i < 1000; ++i) {
    if (i % 3 != 0) want.insert(i);
  }
  EXPECT_EQ(got, want);
}

TEST(PartReaderTest, AHookedReaderHandsOutSmallPiecesCountsThemAndStops) {
  const std::vector<uint8_t> bytes = test::random_bytes(200'000, 1);
  // The counter starts at 10 to show that the reader adds to what is there, as several readers
  // sharing one counter need.
  UploadHook hook{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(10), nullptr};
  std::vector<uint64_t> told;
  hook.progress = std::make_shared<const std::function<void(uint64_t)>>([&](uint64_t v) { told.push_back(v); });
  PartReader reader(bytes, &hook);
  // Far larger than the 200,000 bytes to read, so it is the hook's limit, not the buffer, that
  // cuts each read to 65,536 bytes.
  std::vector<uint8_t> out(1 << 20);
  std::vector<uint8_t> seen;
  // Two reads take 131,072 bytes and leave 68,928. The third read thus fails because of the stop
  // and not for want of data.
  for (int i = 0; i < 2; ++i) {
    const Result<size_t> n = reader.read(out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, PartReader::kHookedReadMax);
    seen.insert(seen.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(told, (std::vector<uint64_t>{10 + 65'536, 10 + 131'072}));
  hook.stop->store(true);
  const Result<size_t> stopped = reader.read(out);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), "the upload was stopped");
  // The refused read has added nothing to the counter.
  EXPECT_EQ(hook.counter->load(), 10u + 131'072);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), bytes.begin()));
}

TEST(PartReaderTest, AFileReaderSendsItsRangeAndFailsWhenTheFileIsShorter) {
  test::ScratchDir dir;
  const std::vector<uint8_t> bytes = test::random_bytes(300'000, 2);
  test::write_file(dir / "f", bytes);
  const UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The range starts at byte 1000 and ends before byte 251,000, inside the file on both sides, so
  // a wrong offset or length would show in the comparison.
  PartReader reader(fd.get(), 1000, 250'000, "f", nullptr);
  HttpUpload upload = reader.upload();
  EXPECT_EQ(upload.length, 250'000u);
  std::vector<uint8_t> out(1 << 20);
  std::vector<uint8_t> got;
  // A read may return less than the buffer could take, so the body is gathered until its length is
  // reached. The check for zero keeps a stalled reader from looping forever.
  while (got.size() < upload.length) {
    const Result<size_t> n = upload.read(out);
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 1000));

  // The range claims bytes up to 304,000 of a file of 300,000. The first read gets bytes from the
  // 1000 that exist, and the next one meets the end of the file with 4000 still owed.
  PartReader past(fd.get(), 299'000, 5000, "f", nullptr);
  ASSERT_TRUE(past.read(out).ok());
  const Result<size_t> short_read = past.read(out);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().text(), "cannot read f: the file ended early");
}

}  // namespace
}  // namespace tarlume
