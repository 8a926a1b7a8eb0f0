// The HTTPS lanes beside the fast route: claiming pieces from the end, the header
// texts, and whole lanes against the loopback peer over TLS: downloads into a part
// file the fast route shares, uploads placed by the peer, and the replies a lane must
// refuse.
#include "receive/route/ticket_range.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/refused.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/treehash/treehash.h"
#include "proto/hex.h"
#include "tests/peer/https_peer.h"
#include "tests/peer/ticket_content_api.h"
#include "tests/peer/ticket_peer.h"
#include "tests/peer/ticket_range_api.h"
#include "tests/support/files.h"
#include "tests/support/https_peer_fixture.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::KiB;
using test::MiB;
// The peer state is built with this secret and the lanes present it; the last upload case passes
// another one to be refused.
constexpr const char* kLaneSecret = "a-lane-secret";

// Pieces are cut at multiples of the piece length counted from the start of the file, so a short
// piece is the file's last one and is claimed first: 10 MiB in 4 MiB pieces gives [8, 10), then
// [4, 8), then [0, 4) MiB. An exact multiple leaves no empty piece at the end.
TEST(LaneShareTest, PiecesAreClaimedFromTheEnd) {
  struct Case {
    uint64_t size;
    uint64_t piece;
    std::vector<ByteRange> claims;
  };
  const Case cases[] = {
      {10 * MiB, 4 * MiB, {{8 * MiB, 10 * MiB}, {4 * MiB, 8 * MiB}, {0, 4 * MiB}}},
      {8 * MiB, 4 * MiB, {{4 * MiB, 8 * MiB}, {0, 4 * MiB}}},
      {1, 4 * MiB, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LaneShare share;
    share.piece = c.piece;
    // set_pieces is handed only the file's size, so the piece length is put into the share before
    // it, here and in the other tests.
    share.set_pieces(c.size);
    // Claims until there is none left, so a piece too many would show up as well as a missing one.
    std::vector<ByteRange> got;
    while (const std::optional<ByteRange> p = share.claim()) got.push_back(*p);
    EXPECT_EQ(got, c.claims);
  }
}

TEST(LaneShareTest, OnlyTheFirstFailureIsKept) {
  LaneShare share;
  EXPECT_FALSE(share.failure.failed());
  share.failure.record(Error::msg("first"));
  share.failure.record(Error::msg("second"));
  EXPECT_TRUE(share.failure.failed());
  const std::optional<Error> kept = share.failure.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text(), "first");
}

TEST(LaneTextTest, RangeHeadersAndSource) {
  // Lane ranges are half open while the header's end is inclusive: [0, 1) becomes 0-0, and an end
  // of 8388608 is written as 8388607.
  EXPECT_EQ(lane_range_header(0, 1), "bytes=0-0");
  EXPECT_EQ(lane_range_header(4 * MiB, 8 * MiB), "bytes=4194304-8388607");
  EXPECT_EQ(lane_content_range(8, 10, 10), "bytes 8-9/10");
  DownloadItem item;
  item.bytes = 10;
  // The source text is the size and the modification value joined by a colon. An item whose value
  // was never set gives 0, and a negative one keeps its sign.
  EXPECT_EQ(lane_source_text(item), "10:0");
  item.modified = -5;
  EXPECT_EQ(lane_source_text(item), "10:-5");
  item.modified = 1'700'000'000'000'000'000;
  EXPECT_EQ(lane_source_text(item), "10:1700000000000000000");
}

TEST(LaneTextTest, FrontHeaderIsADecimalOfVisibleAsciiElseZero) {
  struct Case {
    std::optional<std::string> value;
    uint64_t front;
  };
  // The largest 64-bit value still counts as a front; one more gives 0, neither wrapped around nor
  // held at the maximum.
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"0", 0},
      {"123", 123},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},  // past 64 bits
      {"+5", 0},
      {"-5", 0},
      {"1 2", 0},   // a space is not visible
      {"12\t", 0},  // a tab may stand there, but is no digit
      {"1\x7f", 0},
      {"\xc3\xa9", 0},
      {"0x10", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    // A null pointer stands for a reply without the header, which must read the same as an
    // unreadable one.
    EXPECT_EQ(read_front_header(c.value ? &*c.value : nullptr), c.front);
  }
}

// A front at or past the piece a lane claims ends every lane before it asks: the client
// points at a port nobody listens on, so any request would fail the share.
TEST(LaneLoopTest, FrontAtOrPastTheClaimedPieceEndsEveryLaneWithoutARequest) {
  Result<ServerClient> client = ServerClient::make("https://127.0.0.1:1", "tarlume-test/1.0");
  ASSERT_TRUE(client.ok());
  const std::atomic<bool> stop{false};
  for (const bool upload : {false, true}) {
    // The first claim is [8, 10) MiB, so 10 MiB is exactly its end and 11 MiB lies past it; both
    // must end the lane.
    for (const uint64_t front : {10 * MiB, 11 * MiB}) {
      SCOPED_TRACE(std::to_string(upload) + " " + std::to_string(front));
      LaneShare share;
      share.stop = &stop;
      share.piece = 4 * MiB;
      share.set_pieces(10 * MiB);
      // The front of an upload is kept in the share itself, that of a download in the record
      // shared with the fast route, so each direction sets its own. The paths do not exist: a lane
      // that went for its file before looking at the front would record a failure.
      if (upload) {
        share.size = 10 * MiB;
        share.front = front;
        share.file.local = "/nonexistent";
      } else {
        share.item.bytes = 10 * MiB;
        share.part = "/nonexistent";
        share.beside = std::make_shared<BesideRanges>();
        share.beside->front = front;
      }
      // Runs one after another on this thread, as many as there are pieces, to show that a lane
      // starting after the first has ended stops just as quietly.
      for (int lane = 0; lane < 3; ++lane) {
        if (upload) {
          ticket_put_range(share, *client, kLaneSecret);
        } else {
          ticket_get_content(share, *client, kLaneSecret);
        }
      }
      EXPECT_FALSE(share.failure.failed());
      // No piece is left to claim although none was moved, so a later lane has nothing to start
      // on.
      EXPECT_FALSE(share.claim().has_value());
      EXPECT_EQ(share.lane_bytes.load(), 0u);
    }
  }
}

// Gives each test a TLS peer that serves downloads through content_ and takes uploads through
// ranges_. Both work on state_, which holds the secret and the log of requests. A test fills a
// share, runs lanes against client_, and then reads the outcome from the share, the files and the
// peer's records.
class LanePeerTest : public test::ApiPeerTest {
 protected:
  void SetUp() override {
    ApiPeerTest::SetUp();
    start_peer([this](httplib::Server& s) {
      content_.install(s);
      ranges_.install(s);
    });
  }
  void TearDown() override {
    // The gates are stopped before the base class tears down, since a test that ended early may
    // have left a reply waiting at one.
    content_.gate().stop();
    content_.body_gate().stop();
    ApiPeerTest::TearDown();
  }

  // A served file of `size` bytes and a part file of zeros at its full size.
  void prepare_download(uint64_t size) {
    // A failed ASSERT in a helper leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(test::write_random_file(source_, size, 11));
    content_.add_file("", source_, 0);
    // Starting from zeros makes an unwritten byte range recognisable: tests compare the file with
    // the hash of zeros or look for zeros past the last write.
    test::write_text(part_, std::string(size, '\0'));
  }

  void fill_download(LaneShare& share, uint64_t size, uint64_t piece) {
    share.stop = &stop_;
    share.piece = piece;
    share.lane = 7;
    share.item.bytes = size;
    share.part = part_;
    // Made from the item, so item.bytes has to be set first. A size of 10485765 with no
    // modification value gives "10485765:0".
    share.source = lane_source_text(share.item);
    share.beside = std::make_shared<BesideRanges>();
    share.set_pieces(size);
  }

  // Runs `count` lanes on threads of their own and waits for them all.
  template <class Lane>
  void run_lanes(int count, Lane lane) {
    std::vector<Thread<void>> threads;
    for (int i = 0; i < count; ++i) {
      Result<Thread<void>> t = spawn_thread("test-lane", [&] { lane(); });
      ASSERT_TRUE(t.ok());
      threads.push_back(std::move(t).value());
    }
    // The share's counters and ranges are final only once every lane has ended, so callers check
    // them after this.
    for (Thread<void>& t : threads) ASSERT_TRUE(t.join().ok());
  }

  // The order of these members matters, as they are initialised from top to bottom: both APIs are
  // built on state_, and ranges_, source_ and part_ take their paths from dir_.
  testpeer::TicketPeerState state_{kLaneSecret};
  testpeer::TicketContentApi content_{state_};
  test::ScratchDir dir_;
  testpeer::TicketRangeApi ranges_{state_, dir_ / "assembled"};
  const fs::path source_ = dir_ / "source";
  const fs::path part_ = dir_ / ".file.tarlume-part";
  std::atomic<bool> stop_{false};
};

TEST_F(LanePeerTest, DownloadLanesFillThePartFileFromTheEndAndHandTheRangesOver) {
  // Three pieces result, the last of them 2 MiB and 5 bytes long. With two lanes, at least one has
  // to come back for another piece.
  const uint64_t size = 10 * MiB + 5;
  prepare_download(size);
  LaneShare share;
  fill_download(share, size, 4 * MiB);
  run_lanes(2, [&] { ticket_get_content(share, client_, kLaneSecret); });
  ASSERT_FALSE(share.failure.failed()) << share.failure.take()->text();
  EXPECT_EQ(test::b3sum_file(part_), test::b3sum_file(source_));
  EXPECT_EQ(share.lane_bytes.load(), size);
  // The finished pieces reach from the end of the file down to its start, so `back` is 0. Where no
  // piece is finished, the tests below find it at UINT64_MAX.
  EXPECT_EQ(share.beside->back.load(), 0u);
  std::vector<ByteRange> ranges = share.beside->take();
  // The lanes may finish in either order, so ranges and requests are sorted before they are
  // compared. Each piece comes out as one range, however many writes it took.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<ByteRange>{{0, 4 * MiB}, {4 * MiB, 8 * MiB}, {8 * MiB, size}}));
  const std::vector<std::string> asked = [&] {
    std::vector<std::string> out;
    for (const testpeer::TicketLogEntry& e : state_.entries_for("/content")) out.push_back(e.range);
    std::sort(out.begin(), out.end());
    return out;
  }();
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-10485764"}));
  for (const auto& [lane, source] : content_.lane_headers()) {
    EXPECT_EQ(lane, "7");
    EXPECT_EQ(source, "10485765:0");
  }
}

// The subtrees the lanes hand over with their ranges give the file's hash; the check
// reads back only the chunk at each edge between pieces, since every write ends on a
// mebibyte of the file, whatever the pieces' size.
TEST_F(LanePeerTest, DownloadLanesHandOverTheSubtreesOfWhatTheyWrote) {
  const uint64_t size = 10 * MiB + 5;
  // Edges at multiples of 4 MiB fall between hash chunks of 1 KiB, so nothing is read back. With
  // pieces of 3 MiB + 5, the edges 3145733, 6291466 and 9437199 each cut through a chunk that no
  // single piece holds whole, which makes three chunks to read.
  const struct {
    uint64_t piece;
    uint64_t read_back_at_most;
  } cases[] = {
      {4 * MiB, 0},
      {3 * MiB + 5, 3 * KiB},  // three inner edges, one chunk each
  };
  prepare_download(size);
  const std::optional<std::string> expected = test::b3sum_file(source_);
  ASSERT_TRUE(expected.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    test::write_text(part_, std::string(size, '\0'));
    LaneShare share;
    fill_download(share, size, c.piece);
    run_lanes(2, [&] { ticket_get_content(share, client_, kLaneSecret); });
    ASSERT_FALSE(share.failure.failed()) << share.failure.take()->text();
    TreeHash tree = treehash_new(size);
    // Only the subtrees and the few bytes read back feed the root, so a missing or wrong subtree
    // shows as a different hash or as too much reading.
    for (const TreeHashPiece& p : share.beside->take_hashed()) treehash_merge(tree, p);
    const UniqueFd fd(::open(source_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    uint64_t read_back = 0;
    const TreeHashReader reader = [&](uint64_t offset, std::span<uint8_t> out) {
      // Counts what the hash asks for. The bytes come from the source file, which holds what the
      // lanes should have written.
      read_back += out.size();
      return pread_exact(fd.get(), out, offset);
    };
    std::vector<uint8_t> buffer;
    const Result<Blake3Hash> root = treehash_root(tree, size, reader, buffer);
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(hex_encode(*root), *expected);
    EXPECT_LE(read_back, c.read_back_at_most);
  }
}

// Replies a lane must not write from, and a part file that is a link: the share keeps
// the failure, nothing is recorded, and the part file keeps its zeros (an overlong body
// is found out only after the piece's own bytes stood in their place).
TEST_F(LanePeerTest, BadRepliesAndALinkedPartFileWriteNothing) {
  const uint64_t size = 2 * MiB;
  prepare_download(size);
  const std::string zeros_b3 = *test::b3sum_file(part_);
  struct Case {
    const char* name;
    testpeer::ContentSwitch sw;
    bool link;
    // Text to be found somewhere in the failure; a refusal is also checked by its type and status
    // below.
    std::string failure;
    // Set where the piece's bytes stay in the part file, so the comparison with zeros is skipped;
    // the counter and the record must still be empty.
    bool writes_piece = false;
  };
  const std::string address = "127.0.0.1:" + std::to_string(peer_->port());
  const auto fault = [](testpeer::ContentFault f, int status = 0, uint64_t after = 0) {
    testpeer::ContentSwitch sw;
    sw.fault = f;
    sw.status = status;
    sw.after_bytes = after;
    return sw;
  };
  using testpeer::ContentFault;
  const Case cases[] = {
      {"other range", fault(ContentFault::OtherRange), false, address + " did not send the range asked for"},
      {"whole file", fault(ContentFault::WholeFile), false, "answered in a way this version does not understand"},
      {"refused", fault(ContentFault::Status, 404), false, ""},
      {"overlong", fault(ContentFault::Overlong), false, address + " sent more than was asked for", true},
      {"short", fault(ContentFault::Short, 0, 4096), false, "the download from " + address + " broke off"},
      {"linked part", fault(ContentFault::None), true, "cannot write "},
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    content_.set_fault(c.sw);
    // The overlong case leaves its bytes behind, so each case starts from zeros again.
    test::write_text(part_, std::string(size, '\0'));
    fs::path part = part_;
    if (c.link) {
      test::write_text(elsewhere, std::string(size, '\0'));
      part = dir_ / ".link.tarlume-part";
      fs::remove(part);
      fs::create_symlink(elsewhere, part);
    }
    LaneShare share;
    fill_download(share, size, 1 * MiB);
    // Has to follow fill_download, which sets the ordinary part path.
    share.part = part;
    ticket_get_content(share, client_, kLaneSecret);
    std::optional<Error> failure = share.failure.take();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->text().find(c.failure), std::string::npos) << failure->text();
    if (c.sw.fault == testpeer::ContentFault::Status) {
      const Refused* refused = failure->find<Refused>();
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->status(), 404);
    }
    if (!c.writes_piece) {
      // This holds for the short reply too: the 4096 bytes that did arrive are not written.
      EXPECT_EQ(test::b3sum_file(part_), zeros_b3);
    }
    if (c.link) {
      // The lane must not write through the link into the file it points at.
      EXPECT_EQ(test::b3sum_file(elsewhere), zeros_b3);
    }
    EXPECT_EQ(share.lane_bytes.load(), 0u);
    EXPECT_TRUE(share.beside->take().empty());
    content_.set_fault({});
  }
}

// A body held mid-way while the record is closed: the rest arrives, the lane writes
// nothing of it and ends without a failure, and records nothing.
TEST_F(LanePeerTest, ClosedRecordTakesNoWriteOfABodyInFlight) {
  const uint64_t size = 2 * MiB;
  prepare_download(size);
  const std::string zeros_b3 = *test::b3sum_file(part_);
  // Half a mebibyte is less than the first write needs, as writes end on a mebibyte, so the part
  // file is still untouched when the record closes.
  content_.hold_body_after(512 * 1024);
  LaneShare share;
  fill_download(share, size, 2 * MiB);
  Result<Thread<void>> lane = spawn_thread("test-lane", [&] { ticket_get_content(share, client_, kLaneSecret); });
  ASSERT_TRUE(lane.ok());
  // The record may be closed only once the reply is under way; closed earlier, it would test a
  // lane that has not begun its body.
  ASSERT_TRUE(content_.body_gate().wait_for_waiting(1, 20000));
  share.beside->close();
  content_.body_gate().open();
  ASSERT_TRUE(lane->join().ok());
  // A closed record is an ordinary end for a lane, not an error.
  EXPECT_FALSE(share.failure.failed());
  EXPECT_EQ(test::b3sum_file(part_), zeros_b3);
  EXPECT_EQ(share.lane_bytes.load(), 0u);
  EXPECT_TRUE(share.beside->take().empty());
  EXPECT_EQ(share.beside->back.load(), UINT64_MAX);
}

// The fast route's front passing a piece in flight ends the copy at the next read:
// what was written before counts, nothing after.
TEST_F(LanePeerTest, FrontPassingThePieceInFlightEndsItCleanly) {
  const uint64_t size = 4 * MiB;
  prepare_download(size);
  // Two whole mebibytes come before the hold, enough for the lane to write both.
  content_.hold_body_after(2 * MiB);
  LaneShare share;
  fill_download(share, size, 4 * MiB);
  Result<Thread<void>> lane = spawn_thread("test-lane", [&] { ticket_get_content(share, client_, kLaneSecret); });
  ASSERT_TRUE(lane.ok());
  ASSERT_TRUE(content_.body_gate().wait_for_waiting(1, 20000));
  // The writes before the hold are done once the last bytes before it stand in the file.
  const std::vector<uint8_t> want = test::read_file(source_);
  // A reply waiting at the gate shows what the peer has sent, not what the lane has written, so
  // the file itself is polled.
  ASSERT_TRUE(test::wait_until([&] {
    std::vector<uint8_t> tail(4096);
    const UniqueFd fd(::open(part_.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::pread(fd.get(), tail.data(), tail.size(), 2 * MiB - 4096) == 4096 &&
           std::equal(tail.begin(), tail.end(), want.begin() + 2 * MiB - 4096);
  }));
  // 3 MiB lies inside the piece [0, 4 MiB) and past the 2 MiB already written. Raised before those
  // writes were done, it could end the lane with less in the file.
  share.beside->raise_front(3 * MiB);
  content_.body_gate().open();
  ASSERT_TRUE(lane->join().ok());
  EXPECT_FALSE(share.failure.failed());
  EXPECT_EQ(share.beside->take(), (std::vector<ByteRange>{{0, 2 * MiB}}));
  EXPECT_EQ(share.lane_bytes.load(), 2 * MiB);
  // The piece was not written to its end, so `back` must not move, although the range [0, 2 MiB)
  // is recorded.
  EXPECT_EQ(share.beside->back.load(), UINT64_MAX);
  const std::vector<uint8_t> got = test::read_file(part_);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 2 * MiB, got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 2 * MiB, got.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(LanePeerTest, UploadLanesSendEveryPieceAndNotReadyIsSentAgainCountedOnce) {
  const uint64_t size = 5 * MiB + 3;
  ASSERT_TRUE(test::write_random_file(source_, size, 12));
  ranges_.set_not_ready(3);
  std::atomic<uint64_t> front{0};
  // fetch_add returns the value before the addition, so successive calls report 0, 1000 and 2000.
  // A largest front of 2000 means three reports, one for each piece taken and none for the replies
  // that were not ready.
  ranges_.set_front([&] { return std::to_string(front.fetch_add(1000)); });
  LaneShare share;
  share.stop = &stop_;
  share.piece = 2 * MiB;
  share.lane = 9;
  share.size = size;
  share.file.local = source_;
  share.set_pieces(size);
  // A single lane keeps the order of the puts fixed, which the checks by index below rely on.
  run_lanes(1, [&] { ticket_put_range(share, client_, kLaneSecret); });
  ASSERT_FALSE(share.failure.failed()) << share.failure.take()->text();
  EXPECT_EQ(test::b3sum_file(dir_ / "assembled"), test::b3sum_file(source_));
  // The last piece was sent four times but adds to the count once.
  EXPECT_EQ(share.lane_bytes.load(), size);
  EXPECT_EQ(share.front.load(), 2000u);  // the largest front reported

  const std::vector<testpeer::RangePut> puts = ranges_.puts();
  // Three pieces and three repeats. The first claim, [4 MiB, 5 MiB + 3), takes all the refusals,
  // so puts 0 to 3 are that piece and only the fourth is taken.
  ASSERT_EQ(puts.size(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(puts[i].content_range, "bytes 4194304-5242882/5242883");
    EXPECT_EQ(puts[i].lane, "9");
    EXPECT_EQ(puts[i].taken, i == 3);
    if (i > 0) {
      // The lane pauses before it sends the piece again; only the least pause is checked, so a
      // slow machine does not fail the test.
      EXPECT_GE(puts[i].at - puts[i - 1].at, std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(ranges_.taken().size(), 3u);
}

TEST_F(LanePeerTest, UploadFailuresGoIntoTheShare) {
  const std::string address = "127.0.0.1:" + std::to_string(peer_->port());
  ASSERT_TRUE(test::write_random_file(source_, 3 * MiB, 13));
  struct Case {
    const char* name;
    uint64_t size;  // what the share believes
    fs::path local;
    std::string failure;
  };
  const Case cases[] = {
      {"missing file", 3 * MiB, dir_ / "missing", "cannot read " + (dir_ / "missing").string() + ": "},
      {"shorter file", 4 * MiB, source_, "cannot read " + source_.string() + ": failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneShare share;
    share.stop = &stop_;
    // One piece covers the whole file in both cases. In the second, the share expects 4 MiB from a
    // file of 3 MiB, so the read runs out before the piece is full.
    share.piece = 4 * MiB;
    share.size = c.size;
    share.file.local = c.local;
    share.set_pieces(c.size);
    ticket_put_range(share, client_, kLaneSecret);
    const std::optional<Error> failure = share.failure.take();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->text().find(c.failure), std::string::npos) << failure->text();
    EXPECT_EQ(share.lane_bytes.load(), 0u);
  }
  // A wrong secret: the peer's refusal is the lane's failure.
  LaneShare share;
  share.stop = &stop_;
  share.piece = 4 * MiB;
  share.size = 3 * MiB;
  share.file.local = source_;
  share.set_pieces(3 * MiB);
  // File, size and pieces all agree here, so the secret is the only reason left for the peer to
  // refuse.
  ticket_put_range(share, client_, "another-secret");
  const std::optional<Error> failure = share.failure.take();
  ASSERT_TRUE(failure.has_value());
  const Refused* refused = failure->find<Refused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status(), 401);
}

}  // namespace
}  // namespace tarlume
