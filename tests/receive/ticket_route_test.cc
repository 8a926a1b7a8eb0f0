// The HTTPS ticket route's outcome arithmetic and its route notes.
#include "receive/ticket_route.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(RouteOutcomeTest, ArithmeticOfTheLastRoute) {
  Outcome fast;
  fast.ok = true;
  fast.verified = true;
  fast.blake3 = std::string(64, 'b');
  fast.bytes = 5 * GiB;
  fast.resumed_bytes = 3 * GiB;
  fast.seconds = 9;
  // Unlike the fast outcome's hash, so the expected blake3 shows which of the two was used.
  const std::string digest(64, 'd');
  const struct {
    const char* name;
    std::optional<RouteKind> last;
    std::optional<Outcome> fast;
    uint64_t moved;
    std::optional<std::string> digest;
    uint64_t bytes;
    uint64_t resumed;
    std::optional<std::string> blake3;
    std::optional<bool> verified;
  } cases[] = {
      // 5 GiB over HTTPS of which 2 GiB were there.
      {"https only", RouteKind::Https, std::nullopt, 3 * GiB, std::nullopt, 5 * GiB, 2 * GiB, std::nullopt,
       std::nullopt},
      {"https upload of one file", RouteKind::Https, std::nullopt, 5 * GiB, digest, 5 * GiB, 0, digest, std::nullopt},
      // What HTTPS moved before the switch is not "resumed" for the fast route's outcome.
      {"udp after https", RouteKind::Udp, fast, 1 * GiB, std::nullopt, 5 * GiB, 2 * GiB, fast.blake3, true},
      {"tcp, https moved more than it resumed", RouteKind::Tcp, fast, 4 * GiB, std::nullopt, 5 * GiB, 0, fast.blake3,
       true},
      // A fast route that failed before HTTPS finished leaves HTTPS the last route.
      {"https after a failed udp", RouteKind::Https, fast, 1 * GiB, std::nullopt, 5 * GiB, 4 * GiB, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With HTTPS last, resumed is the total less what HTTPS moved: 5 - 3 = 2 GiB, and blake3 is
    // the digest passed in, if any. With UDP or TCP last, it is the fast outcome's resumed less
    // what HTTPS moved: 3 - 1 = 2 GiB, while 3 - 4 stops at 0 instead of wrapping the unsigned
    // count; blake3 and verified then come from that outcome. The seconds passed in win over the
    // fast outcome's 9.
    const Outcome o = route_outcome(std::nullopt, c.last, c.fast, 5 * GiB, c.moved, c.digest, 12.5);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, c.bytes);
    EXPECT_EQ(o.resumed_bytes, c.resumed);
    EXPECT_EQ(o.blake3, c.blake3);
    EXPECT_EQ(o.verified, c.verified);
    EXPECT_DOUBLE_EQ(o.seconds, 12.5);
    EXPECT_EQ(o.reused_bytes, 0u);
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_FALSE(o.no_answer);
  }
  // An error overrides both the successful fast outcome and the digest: no bytes and no hash are
  // reported, and the context precedes the cause in the text.
  const Outcome failed =
      route_outcome(Error::msg("broke").context("the HTTPS transfer"), RouteKind::Https, fast, 5 * GiB, GiB, digest, 3);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "the HTTPS transfer: broke");
  EXPECT_EQ(failed.bytes, 0u);
  EXPECT_EQ(failed.blake3, std::nullopt);
  EXPECT_DOUBLE_EQ(failed.seconds, 3);
  EXPECT_FALSE(failed.no_answer);
}

TEST(RouteNoteTest, NotesAndTheCheckingFlag) {
  TicketRouteDriver d;
  test::StderrCapture err;
  // For Checking the kind is the route in use, for Switched the one taken up, and for Fallback the
  // one that stopped.
  write_route_note(d, RouteNote::Checking, RouteKind::Https);
  EXPECT_TRUE(d.checking.load());
  write_route_note(d, RouteNote::Switched, RouteKind::Udp);
  EXPECT_FALSE(d.checking.load());
  // Raises the flag again, so the next check proves that Fallback lowers it and not merely that
  // Switched had.
  write_route_note(d, RouteNote::Checking, RouteKind::Https);
  write_route_note(d, RouteNote::Fallback, RouteKind::Tcp);
  EXPECT_FALSE(d.checking.load());
  EXPECT_EQ(err.text(),
            "tarlume: Connected over HTTPS. Checking for a faster route\n"
            "tarlume: Switched to Tarlume (UDP)\n"
            "tarlume: Connected over HTTPS. Checking for a faster route\n"
            "tarlume: Tarlume (TCP) stopped working. Continuing over HTTPS\n");
}

}  // namespace
}  // namespace tarlume
