// The pure pieces of file carriage: the ticket request's body, the reply's reader, the
// carrier rule at its edge, the nanosecond conversion at its overflow, the phase
// record, and the map from a transfer's failure to the kind the pass acts on.
#include "sync/remote/sync_ticket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>

#include "base/refused.h"
#include "receive/api/request_error.h"
#include "sync/remote/sync_error.h"

namespace tarlume {
namespace {

using K = SyncErrorKind;

// The reply's reader below takes an absent key and a null alike, but the request names each key
// every time. A missing version or size hint is written as null, and a false ifNotExists is
// written out too.
TEST(SyncTicketTest, TheBodyWritesEveryKeyWithNulls) {
  EXPECT_EQ(sync_ticket_body({"r1", "a/b.txt", "upload", std::nullopt, true, std::nullopt}),
            R"({"rootId":"r1","path":"a/b.txt","direction":"upload","ifMatchVersion":null,"ifNotExists":true,)"
            R"("sizeHint":null})");
  EXPECT_EQ(sync_ticket_body({"r1", "x", "download", "v3", false, 67108864}),
            R"({"rootId":"r1","path":"x","direction":"download","ifMatchVersion":"v3","ifNotExists":false,)"
            R"("sizeHint":67108864})");
}

// Only "ticket" is required. An absent or null "fast" reads as false, an absent or null "id" as an
// empty string, and unknown keys are skipped. A repeated key, a value of the wrong type or text
// after the object fails the whole reply.
TEST(SyncTicketTest, TheReplyReadsStrictly) {
  const struct {
    const char* body;
    bool ok;
    SyncTicketReply reply;
  } rows[] = {
      {R"({"ticket":"t"})", true, {"t", false, ""}},
      {R"({"ticket":"t","fast":true,"id":"tk-1"})", true, {"t", true, "tk-1"}},
      {R"({"ticket":"t","fast":null,"id":null,"other":[1,2]})", true, {"t", false, ""}},
      {R"({"fast":true})", false, {}},
      {R"({"ticket":"t","ticket":"u"})", false, {}},
      {R"({"ticket":"t","id":7})", false, {}},
      {R"({"ticket":"t","fast":"yes"})", false, {}},
      {R"({"ticket":"t"} x)", false, {}},
      {"", false, {}},
  };
  for (const auto& r : rows) {
    const Result<SyncTicketReply> got = read_sync_ticket_reply(r.body);
    // A mismatch ends the test here, so the result is dereferenced below only when it holds a
    // reply.
    ASSERT_EQ(got.ok(), r.ok) << r.body;
    if (r.ok) {
      EXPECT_EQ(*got, r.reply) << r.body;
    }
  }
}

// All three conditions must hold together: a carrier is there, the size is known and at least the
// minimum, and the ticket is fast. 67,108,864 bytes goes to the carrier and 67,108,863 does not;
// an unknown size does not go, however fast the ticket.
TEST(SyncTicketTest, OnlyAFastTicketOfAKnownLargeSizeGoesToTheCarrier) {
  const struct {
    bool carrier;
    std::optional<uint64_t> size;
    bool fast;
    bool carried;
  } rows[] = {
      {true, 67'108'864, true, true},    {true, 67'108'863, true, false}, {true, 67'108'864, false, false},
      {false, 67'108'864, true, false},  {true, std::nullopt, true, false}, {true, UINT64_MAX, true, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(goes_to_carrier(r.carrier, r.size, r.fast), r.carried) << r.size.value_or(0);
  }
  // This ties the table's written-out figures to the constant: 64 << 20 is 67,108,864. If the
  // minimum changes, the rows at the edge must change with it.
  EXPECT_EQ(kCarrierMinBytes, uint64_t{64} << 20);
}

TEST(SyncTicketTest, ModifiedSecondsBecomeNanosecondsOrNoneAtTheOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The largest number of whole seconds whose nanoseconds still fit in an int64, the division
  // dropping the remainder.
  constexpr int64_t kEdge = kMax / 1'000'000'000;  // 9223372036
  EXPECT_EQ(modified_ns_from_unix(std::nullopt), std::nullopt);
  EXPECT_EQ(modified_ns_from_unix(0), 0);
  EXPECT_EQ(modified_ns_from_unix(1'700'000'000), int64_t{1'700'000'000'000'000'000});
  EXPECT_EQ(modified_ns_from_unix(-1), int64_t{-1'000'000'000});
  EXPECT_EQ(modified_ns_from_unix(kEdge), kEdge * 1'000'000'000);
  // One second more would be 9,223,372,037,000,000,000 ns, above the int64 maximum of
  // 9,223,372,036,854,775,807. The answer is then no time at all, not a wrapped or clamped one.
  // The negative side has its edge at the same number of seconds.
  EXPECT_EQ(modified_ns_from_unix(kEdge + 1), std::nullopt);
  EXPECT_EQ(modified_ns_from_unix(-kEdge), -kEdge * 1'000'000'000);
  EXPECT_EQ(modified_ns_from_unix(-kEdge - 1), std::nullopt);
}

TEST(SyncTicketTest, APhaseBecomesTheStep) {
  SharedTransferInfo info;
  info.info.route = "https";
  // The phase lists its two figures before its kind, the step its word before the figures. The
  // second call replaces all of the first step, so nothing of 3 and 10 remains.
  record_carry_phase(info, {3, 10, StepKind::Check});
  EXPECT_EQ(info.info.step, (TransferStep{"check", 3, 10}));
  record_carry_phase(info, {7, 9, StepKind::Settle});
  EXPECT_EQ(info.info.step, (TransferStep{"settle", 7, 9}));
  EXPECT_EQ(info.info.route, "https");  // nothing else changes
}

TEST(SyncTicketTest, AnOsErrorIsFoundBeneathItsPhrases) {
  // Two phrases lie over the OS error, so the search has to go through more than one layer.
  // Failures that did not come from an errno give nullopt, also when they have a type of their
  // own.
  EXPECT_EQ(find_io_error(Error::os(ENOSPC).context("cannot write x").context("download")), ENOSPC);
  EXPECT_EQ(find_io_error(Error::msg("no")), std::nullopt);
  EXPECT_EQ(find_io_error(Error::make<Unreached>("gone")), std::nullopt);
}

// A refusal is judged by status and code together: no_room gives QuotaFull even at status 500, and
// the code's case counts, so Quota_full at 400 is Other. A full disk on this side, ENOSPC or
// EDQUOT, is DiskFull, kept apart from the server's QuotaFull. An errno without a kind of its own,
// such as EIO, falls to Other.
TEST(SyncTicketTest, ATransferFailureGivesItsKind) {
  const struct {
    Error failure;
    K kind;
  } rows[] = {
      {Error::make<Refused>(507, "", "full"), K::QuotaFull},
      {Error::make<Refused>(500, "no_room", "full"), K::QuotaFull},
      {Error::make<Refused>(400, "quota_full", "full"), K::QuotaFull},
      {Error::make<Refused>(400, "Quota_full", "x"), K::Other},
      {Error::make<Refused>(403, "denied", "x"), K::Forbidden},
      {Error::make<Refused>(404, "", "x"), K::NotFound},
      {Error::make<Refused>(409, "", "x"), K::Conflict},
      {Error::make<Refused>(426, "", "x"), K::UpgradeRequired},
      {Error::make<Refused>(500, "", "x"), K::Other},
      {Error::make<Mismatch>("update"), K::Other},
      {Error::make<Unreached>("Could not reach 127.0.0.1"), K::Unreachable},
      {Error::os(ENOSPC).context("cannot write part"), K::DiskFull},
      {Error::os(EDQUOT), K::DiskFull},
      {Error::os(EACCES).context("cannot read f"), K::Denied},
      {Error::os(EPERM), K::Denied},
      {Error::os(EIO), K::Other},
      {Error::msg("the file ended early"), K::Other},
  };
  for (const auto& r : rows) {
    const Error e = sync_error_from_transfer(r.failure);
    EXPECT_EQ(sync_error_kind(e), r.kind) << r.failure.text();
    const SyncError* s = e.find<SyncError>();
    ASSERT_NE(s, nullptr);
    // NotFound is left out because a SyncError of that kind drops the text it is given. The other
    // kinds must keep the transfer failure's full text, its context phrases included.
    if (r.kind != K::NotFound) {
      EXPECT_EQ(s->message(), r.failure.text());
    }
  }
}

}  // namespace
}  // namespace tarlume
