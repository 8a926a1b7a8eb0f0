// The ticket session: its settings and lanes line as tables, the pauses, the run of
// tries on a script with the fake clock (no real pause is ever slept), the outcome,
// and whole runs against the loopback session peer with a state folder of the test's
// own.
#include "receive/route/ticket_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/handshake.h"
#include "engine/session/local_failure.h"
#include "proto/peer_error.h"
#include "tests/peer/session_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/stderr_capture.h"

namespace tarlume {
namespace {

namespace fs = std::filesystem;
using test::MiB;
using testpeer::SessionPeer;
using testpeer::SessionPeerOptions;

// The fake clock counts in nanoseconds, so a scripted try's length in seconds is multiplied by
// this before the clock is advanced.
constexpr uint64_t kSecond = 1'000'000'000;

// Rates are in bytes per second, so 3 Gbit/s is 375e6. 1.5e9 / 375e6 is exactly 4 and stays at 4
// lanes; one byte more rounds up past 4 and so to the next power of two, 8. The same edge at 3e9
// leads from 8 to 16. Zero, negative, NaN and infinite rates are no usable measurement and give
// the minimum, so infinity yields 4 and not 16, while a huge finite rate is held at 16.
TEST(TicketLaneCountTest, OneLanePerThreeGigabitsAsAPowerOfTwoWithinFourToSixteen) {
  const struct {
    double rate;
    uint64_t lanes;
  } cases[] = {
      {0, 4},
      {-1, 4},
      {std::nan(""), 4},
      {std::numeric_limits<double>::infinity(), 4},
      {1e6, 4},
      {1.5e9, 4},      // 12 Gbit/s
      {1.5e9 + 1, 8},  // just above
      {2e9, 8},        // 16 Gbit/s
      {3e9, 8},        // 24 Gbit/s
      {3e9 + 1, 16},
      {1e12, 16},
  };
  // The rate is printed on failure because the rows have no names; a NaN row could not be told
  // apart by its lanes alone.
  for (const auto& c : cases) EXPECT_EQ(lane_count(c.rate), c.lanes) << c.rate;
}

// Both rates here are in bits per second, unlike the settings they lead to: 800'000'000 carried
// becomes an expected rate of 1e8 bytes per second. Zero stands for not given in lanes, carried
// rate and limit alike.
WorkerJob job_with(uint64_t lanes, std::string transport = "auto", uint64_t carried_bps = 0,
                   uint64_t max_rate_bps = 0) {
  WorkerJob job;
  job.lanes = lanes;
  job.transport = std::move(transport);
  job.carried_bps = carried_bps;
  job.max_rate_bps = max_rate_bps;
  return job;
}

// The rows show which source wins: asked lanes come before a remembered rate, tcp before a carried
// rate, and a remembered rate before a carried one. The lanes line and the settings are checked
// together because they can differ: for a new route the line says 4 while the setting stays 0 with
// 8 streams, whereas asked or carried lanes are written into both fields.
TEST(TicketTrySettingsTest, LanesLineAndSettingsFromTheFirstRowThatApplies) {
  const RouteRate none;
  // A usable remembered rate of 2e9 bytes per second. The lanes line prints it in bits,
  // 16000000000, and 2e9 / 375e6 is 5.3, which rounds up to 8 lanes.
  const RouteRate fresh{true, 2e9};
  // Worked row, "carried fast": 32 Gbit/s is 4e9 bytes per second, cut to the 3.125e9 ceiling,
  // hence 25000000000 in the line. 3.125e9 / 375e6 is 8.3, so 16 lanes, and sending starts at
  // three quarters of the ceiling. With tcp the carried rate sets the expected and starting rates
  // but leaves the line at "8 tcp". In the asked row the line ends in a space because no reason
  // follows the number.
  const struct {
    const char* name;
    WorkerJob job;
    RouteRate remembered;
    std::string line;
    uint64_t lanes;
    uint64_t streams;
    std::string transport;
    std::optional<double> expect_rate;
    double start_rate;
  } cases[] = {
      {"asked lanes, capped", job_with(40), fresh, "tarlume-lanes: 16 \n", 16, 16, "auto", std::nullopt, 2.5e6},
      {"a new route", job_with(0), none, "tarlume-lanes: 4 new\n", 0, 8, "auto", std::nullopt, 2.5e6},
      {"tcp", job_with(0, "tcp"), none, "tarlume-lanes: 8 tcp\n", 0, 8, "tcp", std::nullopt, 2.5e6},
      {"tcp, carried", job_with(0, "tcp", 800'000'000), none, "tarlume-lanes: 8 tcp\n", 0, 8, "tcp", 1e8, 7.5e7},
      {"remembered", job_with(0, "udp"), fresh, "tarlume-lanes: 8 history:16000000000\n", 0, 8, "udp", std::nullopt,
       2.5e6},
      {"carried", job_with(0, "auto", 800'000'000), none, "tarlume-lanes: 4 history:800000000\n", 4, 4, "auto", 1e8,
       7.5e7},
      {"carried fast", job_with(0, "auto", 32'000'000'000), none, "tarlume-lanes: 16 history:25000000000\n", 16, 16,
       "auto", 3.125e9, 0.75 * 3.125e9},
      {"carried, but remembered", job_with(0, "auto", 800'000'000), fresh, "tarlume-lanes: 8 history:16000000000\n", 0,
       8, "auto", std::nullopt, 2.5e6},
      {"upper case is auto", job_with(0, "UDP"), none, "tarlume-lanes: 4 new\n", 0, 8, "auto", std::nullopt, 2.5e6},
      {"https is auto", job_with(0, "https"), none, "tarlume-lanes: 4 new\n", 0, 8, "auto", std::nullopt, 2.5e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrySettings got = ticket_try_settings(c.job, c.remembered);
    EXPECT_EQ(got.lanes_line, c.line);
    EXPECT_EQ(got.settings.lanes, c.lanes);
    EXPECT_EQ(got.settings.streams, c.streams);
    // Transport names are matched exactly: "UDP" in upper case and "https" are not among the
    // session's own transports and turn into "auto".
    EXPECT_EQ(got.settings.transport, c.transport);
    // The expected rate is set only in the rows where a carried rate was used. A remembered rate
    // chooses the lanes but leaves this empty, and the start rate then stays at the default 2.5e6.
    EXPECT_EQ(got.settings.expect_rate, c.expect_rate);
    EXPECT_DOUBLE_EQ(got.settings.start_rate, c.start_rate);
    // From here on the values do not depend on the row: whichever source chose the lanes,
    // verification and resuming stay on and fsync stays off.
    EXPECT_EQ(got.settings.gso, 64u);
    EXPECT_TRUE(got.settings.verify);
    EXPECT_TRUE(got.settings.resume);
    EXPECT_FALSE(got.settings.fsync);
    EXPECT_EQ(got.settings.tcp_cc, "bbr");
    EXPECT_EQ(got.settings.policy, RatePolicy::Auto);
  }
}

// The limit is given in bits and applied in bytes, between a floor of 12,500 and a ceiling of
// 3.125e9 bytes per second. 8'000'000'000 bits lies between them and becomes exactly 1e9; no limit
// at all gives the ceiling.
TEST(TicketTrySettingsTest, RateLimits) {
  EXPECT_DOUBLE_EQ(ticket_try_settings(job_with(0), {}).settings.max_rate, 3.125e9);
  // 50'000 bits per second would be 6,250 bytes, so the floor doubles it to 12,500. The start rate
  // must follow the limit down, or the default 2.5e6 would begin the transfer at 200 times the
  // allowed speed.
  const TransferSettings slow = ticket_try_settings(job_with(0, "auto", 0, 50'000), {}).settings;
  EXPECT_DOUBLE_EQ(slow.max_rate, 12'500);
  EXPECT_DOUBLE_EQ(slow.start_rate, 12'500);
  // A download keeps to the same limit: what it takes in drains at the rate.
  ASSERT_NE(slow.drain_rate, nullptr);
  EXPECT_EQ(slow.drain_rate->load(), 12'500u);
  // Without a limit there is no drain rate object at all, so a null pointer means unlimited and
  // has to be checked before it is read.
  EXPECT_EQ(ticket_try_settings(job_with(0), {}).settings.drain_rate, nullptr);
  EXPECT_DOUBLE_EQ(ticket_try_settings(job_with(0, "auto", 0, 8'000), {}).settings.max_rate, 12'500);
  EXPECT_DOUBLE_EQ(ticket_try_settings(job_with(0, "auto", 0, 8'000'000'000), {}).settings.max_rate, 1e9);
  const auto handle = std::make_shared<BesideRanges>();
  // The very same shared object must come through, not an equal one, since the comparison is of
  // the pointers.
  EXPECT_EQ(ticket_try_settings(job_with(0), {}, handle).settings.beside_route, handle);
}

// The base is 2^(n-1) seconds, held at 60 from the seventh try on, where doubling would give 64.
// The 16-bit random value then takes away its share of a quarter: 0 takes nothing and 65535 the
// full quarter, so a pause is never longer than its base.
TEST(RetryPauseTest, BasesDoubleToSixtySecondsAndAreCutByUpToAQuarter) {
  const double bases[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
  for (uint64_t n = 1; n <= 10; ++n) {
    EXPECT_DOUBLE_EQ(retry_pause_seconds(n, 0), bases[n - 1]) << n;
    EXPECT_DOUBLE_EQ(retry_pause_seconds(n, 65535), 0.75 * bases[n - 1]) << n;
  }
  // A value in the middle shows that the cut is linear: 32768 / 65535 is just over a half, so the
  // 4 s base loses just over an eighth and comes to about 3.5 s.
  EXPECT_DOUBLE_EQ(retry_pause_seconds(3, 32768), 4 * (1 - 0.25 * 32768 / 65535));
}

// The chance that leaves every pause whole, and one that cuts each by a quarter.
const PauseChance kWholePauses = [] { return uint16_t{0}; };
// The largest 16-bit value, so the pauses run 0.75 s, 1.5 s, 3 s and so on.
const PauseChance kQuarterOff = [] { return uint16_t{65535}; };

// The pauses the fake clock slept, in seconds.
std::vector<double> pauses_of(const test::FakeClock& clock) {
  // Lengths are there to read only if keep_sleep_lengths was called on the clock before the run.
  std::vector<double> out;
  for (const uint64_t ns : clock.sleep_lengths()) out.push_back(static_cast<double>(ns) / 1e9);
  return out;
}

// How failure_of builds the error. The kinds matter because the retry logic judges a failure by
// its type as well as by its text and by what arrived before it.
enum class FailureKind : uint8_t { Plain, Local, RefusedKey };

// One scripted try: what it reports and how it ends. The defaults describe a try that got no sign
// of the server, so a row names only what differs.
struct TryStep {
  std::optional<std::string> failure;  // none: the try succeeds
  uint64_t bytes = 0;
  bool from_peer = false;
  FailureKind kind = FailureKind::Plain;
  std::optional<KeptBytes> kept = std::nullopt;  // a failure after the offer was accepted
};

// Turns a scripted failure into the error a real try would return. It needs step.failure to be
// set, so the caller handles success first. from_peer is looked at only for the Plain kind.
Error failure_of(const TryStep& step) {
  switch (step.kind) {
    case FailureKind::Local:
      // The system error supplies the end of the text: "cannot open /x.bin" becomes "cannot open
      // /x.bin: No such file or directory".
      return local_failure(Error::os(ENOENT).context(*step.failure));
    case FailureKind::RefusedKey:
      return Error::make<HelloRefused>(*step.failure);
    case FailureKind::Plain:
      break;
  }
  // The peer's error is wrapped in a further context on purpose: it must still be recognised as
  // the other side's words beneath that layer.
  if (step.from_peer) return peer_error("receiver: " + *step.failure).context("the transfer stopped");
  return Error::msg(*step.failure);
}

// Each row scripts the tries and states how many are made, the pauses between them and the
// resulting outcome. Worked row, "continuing": after seven tries of 1 s and pauses of 1 to 32 s,
// 70 s have gone, under the 90 s window, so a 60 s pause follows; the eighth try ends at 131 s and
// is the last. In the hour's row the fourth try of 1000 s ends at 4007 s, past 3600.
TEST(SessionTriesTest, ScriptedRuns) {
  const TryStep silent{"cannot connect"};
  const TryStep refused{"no room", 0, true};
  // Whether a failure is retried depends on signs of life: bytes moved, an accepted offer or an
  // error from the peer. These are remembered across tries, so "cannot connect" after an accepted
  // offer is retried up to ten times, while the same text on a first try ends the run. Texts such
  // as "No space left on device" and "permission denied" end it at once in either case, even when
  // continuing.
  const struct {
    const char* name;
    std::vector<TryStep> steps;  // the last repeats
    uint64_t try_seconds;
    bool continuing;
    size_t tries;
    std::vector<double> slept;
    std::optional<std::string> error;
    bool no_answer;
  } cases[] = {
      {"silent server: one try", {silent}, 1, false, 1, {}, "the server did not answer; ask for a new one: cannot connect",
       true},
      {"continuing: tried until 90 s have passed",
       {silent},
       1,
       true,
       8,
       {1, 2, 4, 8, 16, 32, 60},
       "the server did not answer; ask for a new one: cannot connect",
       true},
      {"the other side: ten tries",
       {refused},
       1,
       false,
       10,
       {1, 2, 4, 8, 16, 32, 60, 60, 60},
       "gave up after 10 tries: no room",
       false},
      {"permanent: one try", {TryStep{"No space left on device"}}, 1, true, 1, {}, "No space left on device", true},
      {"the hour's budget",
       {refused},
       1000,
       false,
       4,
       {1, 2, 4},
       "gave up after 60 minutes of trying: no room",
       false},
      {"something arrived: retried, then done",
       {TryStep{"link broke", 100}, TryStep{"link broke again"}, TryStep{std::nullopt, 1000}},
       1,
       false,
       3,
       {1, 2},
       std::nullopt,
       false},
      {"a failure on this machine: one try, and no silence",
       {TryStep{"cannot open /x.bin", 0, false, FailureKind::Local}},
       1,
       true,
       1,
       {},
       "cannot open /x.bin: No such file or directory",
       false},
      {"a key the server refused: one try, and no silence",
       {TryStep{"refused this key", 0, false, FailureKind::RefusedKey}},
       1,
       false,
       1,
       {},
       "refused this key",
       false},
      {"the offer was accepted, then the server went quiet: retried",
       {TryStep{"lane 0 heard nothing for 30 s", 0, false, FailureKind::Plain, KeptBytes{300, 100}},
        TryStep{"cannot connect"}},
       1,
       false,
       10,
       {1, 2, 4, 8, 16, 32, 60, 60, 60},
       "gave up after 10 tries: cannot connect",
       false},
      {"arrived and then failed for good",
       {TryStep{"link broke", 100}, TryStep{"permission denied"}},
       1,
       false,
       2,
       {1},
       "permission denied",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock time;  // moves only when a try takes its time or a pause is slept
    // Has to come before the run, or the pauses compared below would not have been recorded.
    time.keep_sleep_lengths();
    size_t tries = 0;
    const SessionTry one = [&](uint64_t n, SessionReport& report) -> Status {
      EXPECT_EQ(n, tries + 1);
      EXPECT_EQ(report.bytes, 0u) << "each try starts with a fresh report";
      // Clamping the index makes the last step repeat, so a one-step script can describe a run of
      // ten tries.
      const TryStep& step = c.steps[std::min(tries, c.steps.size() - 1)];
      ++tries;
      time.advance(c.try_seconds * kSecond);
      // The report is filled before a failure is returned, because a failed try's bytes and kept
      // state decide whether another try follows.
      report.bytes = step.bytes;
      report.kept = step.kept;
      if (!step.failure) return {};
      return failure_of(step);
    };
    test::StderrCapture err;
    const TriesEnd end = run_session_tries(one, c.continuing, time.clock(), kWholePauses);
    const std::string notes = err.text();
    // The session's last failure and the signs of life are turned into the outcome here, so one
    // row checks the retry loop and the outcome together.
    const Outcome o = session_outcome(end);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(pauses_of(time), c.slept);
    // The table keeps the short form; this puts the peer's context between the "gave up" prefix
    // and the message. For the ten tries the full text is "gave up after 10 tries: the transfer
    // stopped: receiver: no room".
    if (c.error && c.steps.front().from_peer) {
      // The peer's failure carries its own context.
      EXPECT_EQ(o.error, c.error->substr(0, c.error->rfind("no room")) + "the transfer stopped: receiver: no room");
    } else {
      EXPECT_EQ(o.error, c.error);
    }
    EXPECT_EQ(o.ok, !c.error.has_value());
    EXPECT_EQ(o.no_answer, c.no_answer);
    EXPECT_EQ(o.reused_bytes, 0u);
    size_t notices = 0;
    for (size_t at = notes.find("starting again in"); at != std::string::npos;
         at = notes.find("starting again in", at + 1)) {
      ++notices;
    }
    // A notice belongs to a pause, not to a failure: the last failed try is followed by no pause
    // and so must print none.
    EXPECT_EQ(notices, c.slept.size()) << notes;
  }
}

// A peer gone mid-transfer: the outcome of the failed run tells what is kept on disk for
// the next attempt (not the last try's nothing) and the time the tries took.
TEST(SessionTriesTest, AFailedRunTellsWhatIsKeptAndHowLongItTried) {
  test::FakeClock time;
  size_t tries = 0;
  const SessionTry one = [&](uint64_t, SessionReport& report) -> Status {
    time.advance(3 * kSecond);
    // Try 1 keeps 1000 bytes with none resumed, try 2 keeps 2000 with 1000 resumed, and tries 3 to
    // 10 report nothing. The outcome must hold the values of try 2. The first kept report also
    // counts as an answer, which is why the run goes on to ten tries.
    if (++tries <= 2) report.kept = KeptBytes{tries * 1000, (tries - 1) * 1000};
    return Error::msg("lane 0 heard nothing for 30 s");
  };
  test::StderrCapture err;
  const TriesEnd end = run_session_tries(one, false, time.clock(), kWholePauses);
  const Outcome o = session_outcome(end);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(tries, 10u);
  EXPECT_EQ(o.bytes, 2000u);
  EXPECT_EQ(o.resumed_bytes, 1000u);
  // Ten tries of 3 s and the pauses between them.
  EXPECT_DOUBLE_EQ(o.seconds, 10 * 3 + 1 + 2 + 4 + 8 + 16 + 32 + 60 + 60 + 60);
  EXPECT_FALSE(o.no_answer);
}

// The failure text holds a line break followed by something that looks like a status line of the
// worker's. CR and LF are each replaced by U+FFFD, the bytes EF BF BD, so the notice stays on one
// line and no false "tarlume-route:" line begins. The real pauses are 0.75 s and 1.5 s; the notice
// shows 1 and 2 whole seconds.
TEST(SessionTriesTest, RetryNoticeNamesTheTryTheFailureAndThePause) {
  test::FakeClock time;
  int tries = 0;
  const SessionTry one = [&](uint64_t, SessionReport& report) -> Status {
    // Bytes arrived, so the failure is worth another try; without them the run would end after the
    // first one.
    report.bytes = 10;
    if (++tries == 3) return {};
    return Error::msg("lost the link\r\ntarlume-route: https");
  };
  test::StderrCapture err;
  (void)run_session_tries(one, false, time.clock(), kQuarterOff);  // 2 s less a quarter on the second pause
  EXPECT_EQ(err.text(),
            "tarlume: try 1 stopped (lost the link\xEF\xBF\xBD\xEF\xBF\xBDtarlume-route: https); starting again in 1 s, "
            "keeping what is already there\n"
            "tarlume: try 2 stopped (lost the link\xEF\xBF\xBD\xEF\xBF\xBDtarlume-route: https); starting again in 2 s, "
            "keeping what is already there\n");
}

// Success is the absence of a failure, not the verification result. The hash is passed on only
// with Verified::Yes; NotKnown leaves verified empty and No makes it false, and both drop the hash
// although the summary still holds it.
TEST(SessionOutcomeTest, ReportAndFailureMakeTheOutcome) {
  TriesEnd verified;
  verified.report.bytes = 900;
  verified.report.resumed_bytes = 100;
  verified.report.seconds = 2.5;
  verified.report.verified = Verified::Yes;
  verified.report.receive_summary.emplace().local_blake3 = std::string(64, 'a');
  verified.arrived = true;
  const Outcome ok = session_outcome(verified);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.verified, true);
  EXPECT_EQ(ok.blake3, std::string(64, 'a'));
  EXPECT_EQ(ok.bytes, 900u);
  EXPECT_EQ(ok.resumed_bytes, 100u);
  EXPECT_DOUBLE_EQ(ok.seconds, 2.5);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_FALSE(ok.no_answer);

  // A hash that was not compared is not reported.
  TriesEnd unchecked = verified;
  unchecked.report.verified = Verified::NotKnown;
  EXPECT_EQ(session_outcome(unchecked).verified, std::nullopt);
  EXPECT_EQ(session_outcome(unchecked).blake3, std::nullopt);
  unchecked.report.verified = Verified::No;
  EXPECT_EQ(session_outcome(unchecked).verified, false);
  EXPECT_EQ(session_outcome(unchecked).blake3, std::nullopt);

  // Nothing is marked as arrived here, yet an error sent by the peer is itself an answer, so
  // no_answer stays false.
  TriesEnd from_peer;
  from_peer.failure = peer_error("the receiver refused the file: full");
  EXPECT_FALSE(session_outcome(from_peer).no_answer);
  TriesEnd after_bytes;
  after_bytes.failure = Error::msg("broke");
  after_bytes.arrived = true;
  EXPECT_FALSE(session_outcome(after_bytes).no_answer);
  // The same failure with only the arrived flag changed, which shows that the flag alone decides
  // no_answer for a plain error.
  after_bytes.arrived = false;
  EXPECT_TRUE(session_outcome(after_bytes).no_answer);
}

// Whole runs against the session peer, each with a state folder of its own.
class TicketSessionPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(in);
    // The state folder lies in the scratch folder, so rates remembered by other runs on the
    // machine cannot change the lanes line that a test expects.
    state.emplace("XDG_STATE_HOME", (dir / "state").string());
  }

  // Returns null after recording the failure, because a fatal assertion cannot be used in a
  // function that returns a value. Callers must therefore assert that the peer is not null before
  // they use it.
  std::unique_ptr<SessionPeer> start(SessionPeerOptions o) {
    Result<std::unique_ptr<SessionPeer>> peer = SessionPeer::start(std::move(o));
    if (!peer.ok()) {
      ADD_FAILURE() << peer.error().text();
      return nullptr;
    }
    return std::move(peer).value();
  }

  struct Ran {
    Outcome outcome;
    std::string err;
  };
  // Goes through the ticket's text form, as a real run would. The defaults use the system clock
  // and real random pauses, so a test that expects retries has to pass a fake clock or it would
  // wait for minutes.
  Ran run(const SessionPeer& peer, const WorkerJob& job, const WaitClock& clock = WaitClock::system(),
          const PauseChance& chance = secure_random16) {
    const Result<Ticket> ticket = Ticket::parse(peer.ticket());
    EXPECT_TRUE(ticket.ok());
    test::StderrCapture err;
    Ran r;
    r.outcome = run_ticket_session(*ticket, job, std::nullopt, nullptr, clock, chance);
    r.err = err.text();
    return r;
  }

  // The order of these members matters: the path below is built from dir, and on the way out the
  // environment is restored before the scratch folder goes.
  test::ScratchDir dir;
  fs::path in = dir / "in";
  std::optional<test::ScopedEnv> state;
};

TEST_F(TicketSessionPeerTest, FileEachWayOverUdpAndTcpIsVerified) {
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 8 * MiB, 7));
  const std::optional<std::string> b3 = test::b3sum_file(file);
  ASSERT_TRUE(b3.has_value());
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    // The download of the previous transport is removed, so that the second one has to bring the
    // whole file again and not find it in place.
    fs::remove(in / "file.bin");
    {
      SessionPeerOptions o;
      o.direction = "download";
      o.file = file.string();
      std::unique_ptr<SessionPeer> peer = start(o);
      ASSERT_NE(peer, nullptr);
      WorkerJob job;
      job.local = in;
      job.transport = transport;
      const Ran r = run(*peer, job);
      ASSERT_TRUE(r.outcome.ok) << r.outcome.error.value_or("") << "\n" << r.err;
      EXPECT_EQ(r.outcome.verified, true);
      EXPECT_EQ(r.outcome.blake3, b3);
      EXPECT_EQ(r.outcome.bytes, 8 * MiB);
      EXPECT_EQ(test::b3sum_file(in / "file.bin"), b3);
      // An address is not looked up, and no line says it is.
      EXPECT_EQ(r.err.find("tarlume: looking up"), std::string::npos) << r.err;
      // The udp download is the first run on this test's empty state folder, so its route is new
      // and gets 4 lanes. With tcp the line is "8 tcp" whatever is remembered.
      EXPECT_NE(r.err.find((transport == "tcp" ? "tarlume-lanes: 8 tcp\n" : "tarlume-lanes: 4 new\n")),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("tarlume-route: " + transport + "\n"), std::string::npos) << r.err;
    }
    {
      const fs::path up = dir / ("up-" + transport);
      fs::create_directories(up);
      SessionPeerOptions o;
      o.direction = "upload";
      o.folder = up.string();
      std::unique_ptr<SessionPeer> peer = start(o);
      ASSERT_NE(peer, nullptr);
      WorkerJob job;
      job.local = file;
      job.transport = transport;
      const Ran r = run(*peer, job);
      ASSERT_TRUE(r.outcome.ok) << r.outcome.error.value_or("") << "\n" << r.err;
      EXPECT_EQ(r.outcome.verified, true);
      EXPECT_EQ(r.outcome.blake3, b3);
      EXPECT_EQ(test::b3sum_file(up / "file.bin"), b3);
    }
  }
}

// The ticket's name is made safe for the folder: the colon in "My: Files" becomes a dash. The sent
// folder's own name, "My Files", is kept as a level below it, so a file lands at "My- Files/My
// Files/a.bin".
TEST_F(TicketSessionPeerTest, SetOfFilesLandsInANewFolderOfTheSafeName) {
  const fs::path tree = dir / "My Files";
  fs::create_directories(tree / "sub");
  ASSERT_TRUE(test::write_random_file(tree / "a.bin", 300'000, 1));
  ASSERT_TRUE(test::write_random_file(tree / "sub" / "b.bin", 70'000, 2));
  SessionPeerOptions o;
  o.direction = "download";
  o.version = 2;
  o.file = tree.string();
  o.name = "My: Files";
  std::unique_ptr<SessionPeer> peer = start(o);
  ASSERT_NE(peer, nullptr);
  WorkerJob job;
  job.local = in;
  job.transport = "udp";
  const Ran r = run(*peer, job);
  ASSERT_TRUE(r.outcome.ok) << r.outcome.error.value_or("") << "\n" << r.err;
  const fs::path landed = in / "My- Files";
  EXPECT_EQ(test::b3sum_file(landed / "My Files" / "a.bin"), test::b3sum_file(tree / "a.bin"));
  EXPECT_EQ(test::b3sum_file(landed / "My Files" / "sub" / "b.bin"), test::b3sum_file(tree / "sub" / "b.bin"));
}

TEST_F(TicketSessionPeerTest, SilentServerEndsAtOnceWithNoAnswerAndNoFolderMade) {
  for (const uint8_t version : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(version);
    SessionPeerOptions o;
    o.direction = "download";
    o.version = version;
    o.file = (dir / "none").string();
    // Both transports are silenced, because the job leaves the transport at its default and an
    // answer over either one would end the silence.
    o.mute_udp = true;
    o.mute_tcp = true;
    std::unique_ptr<SessionPeer> peer = start(o);
    ASSERT_NE(peer, nullptr);
    WorkerJob job;
    // Two levels that do not exist yet, so the check for the upper one also catches a folder made
    // on the way to the lower.
    job.local = in / "new" / "deeper";
    const Ran r = run(*peer, job);
    EXPECT_FALSE(r.outcome.ok);
    ASSERT_TRUE(r.outcome.error.has_value());
    EXPECT_TRUE(r.outcome.error->starts_with("the server did not answer; ask for a new one: ")) << *r.outcome.error;
    EXPECT_TRUE(r.outcome.no_answer);
    EXPECT_EQ(r.err.find("starting again"), std::string::npos) << r.err;
    // Folders are made when the server's offer arrives: nothing came, nothing is made.
    EXPECT_FALSE(fs::exists(in / "new"));
  }
}

// What fails on this machine says so, with no try again and no word of the server's
// silence: a file to send that is not there, and a destination that cannot be made
// (found only once the server's offer arrived).
TEST_F(TicketSessionPeerTest, LocalFailuresAreTheirOwnAndNotTriedAgain) {
  // The download row needs a real file on the peer: only an offer that arrives takes the worker as
  // far as creating its destination. That creation fails because "a-file" is a plain file and
  // cannot hold a folder.
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 100'000, 5));
  const fs::path blocker = dir / "a-file";
  ASSERT_TRUE(test::write_random_file(blocker, 10, 6));
  const struct {
    const char* name;
    std::string direction;
    fs::path local;
    std::string error_start;
  } cases[] = {
      {"a missing file to send", "upload", dir / "missing.bin", "cannot open " + (dir / "missing.bin").string()},
      {"a destination under a file", "download", blocker / "in", "cannot create " + (blocker / "in").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPeerOptions o;
    o.direction = c.direction;
    if (c.direction == "download") {
      o.file = file.string();
    } else {
      o.folder = (dir / "up").string();
      fs::create_directories(dir / "up");
    }
    std::unique_ptr<SessionPeer> peer = start(o);
    ASSERT_NE(peer, nullptr);
    WorkerJob job;
    job.local = c.local;
    job.transport = "udp";
    test::FakeClock time;
    const Ran r = run(*peer, job, time.clock(), kWholePauses);
    EXPECT_FALSE(r.outcome.ok);
    ASSERT_TRUE(r.outcome.error.has_value());
    EXPECT_TRUE(r.outcome.error->starts_with(c.error_start)) << *r.outcome.error;
    EXPECT_EQ(r.outcome.error->find("did not answer"), std::string::npos) << *r.outcome.error;
    EXPECT_FALSE(r.outcome.no_answer);
    // No sleep on the fake clock means no second try, since a retry is always preceded by a pause.
    EXPECT_EQ(time.sleeps(), 0u) << r.err;
  }
}

// The server names what arrives by the name its ticket gave; a download lands under
// the name the HTTPS route gives it too.
TEST_F(TicketSessionPeerTest, TheTicketsNameIsOfferedAndExpected) {
  const fs::path tree = dir / "chosen";
  fs::create_directories(tree / "sub");
  ASSERT_TRUE(test::write_random_file(tree / "a.bin", 300'000, 3));
  ASSERT_TRUE(test::write_random_file(tree / "sub" / "b.bin", 70'000, 4));
  const struct {
    const char* name;
    uint8_t version;
    std::string direction;
    std::string ticket_name;
    fs::path landed;  // below the folder the peer or the worker receives into
    fs::path source;
  } cases[] = {
      {"one file sent", 1, "upload", "report.bin", "report.bin", tree / "a.bin"},
      {"a set sent", 2, "upload", "Shared", fs::path("Shared") / "sub" / "b.bin", tree / "sub" / "b.bin"},
      {"a download of a name that is not plain", 1, "download", "..", "transfer", tree / "a.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index gives each case its own folder, so a file landed by one row cannot satisfy
    // the check of another.
    const fs::path folder = dir / (std::string("to-") + std::to_string(&c - cases));
    fs::create_directories(folder);
    SessionPeerOptions o;
    o.direction = c.direction;
    o.version = c.version;
    o.name = c.ticket_name;
    WorkerJob job;
    job.transport = "udp";
    if (c.direction == "upload") {
      o.folder = folder.string();
      job.local = tree / "a.bin";
      // The set row looks for sub/b.bin, which only the items list can supply, below a folder
      // named "Shared" by the ticket. The single-file row sends a.bin and finds it renamed to
      // "report.bin".
      job.items = {tree / "a.bin", tree / "sub"};
    } else {
      o.file = c.source.string();
      job.local = folder;
    }
    std::unique_ptr<SessionPeer> peer = start(o);
    ASSERT_NE(peer, nullptr);
    const Ran r = run(*peer, job);
    ASSERT_TRUE(r.outcome.ok) << r.outcome.error.value_or("") << "\n" << r.err;
    // Contents are compared by hash, so a file under the right name but from the wrong source
    // would fail. For the ticket name ".." the expected place is "transfer" inside the folder, not
    // its parent.
    EXPECT_EQ(test::b3sum_file(folder / c.landed), test::b3sum_file(c.source));
  }
}

TEST_F(TicketSessionPeerTest, PeerErrorIsRetriedToTheTenthTryWithoutNoAnswer) {
  const fs::path file = dir / "file.bin";
  ASSERT_TRUE(test::write_random_file(file, 100'000, 3));
  SessionPeerOptions o;
  o.direction = "download";
  o.file = file.string();
  // The line break inside the peer's message is deliberate: the checks below look for the words
  // before it and make sure the break itself is not passed on to stderr.
  o.peer_error = "the disk is\nfull";
  std::unique_ptr<SessionPeer> peer = start(o);
  ASSERT_NE(peer, nullptr);
  WorkerJob job;
  job.local = in;
  job.transport = "udp";
  test::FakeClock time;
  const Ran r = run(*peer, job, time.clock(), kWholePauses);
  EXPECT_FALSE(r.outcome.ok);
  ASSERT_TRUE(r.outcome.error.has_value());
  EXPECT_TRUE(r.outcome.error->starts_with("gave up after 10 tries: ")) << *r.outcome.error;
  EXPECT_NE(r.outcome.error->find("the disk is"), std::string::npos) << *r.outcome.error;
  EXPECT_FALSE(r.outcome.no_answer);
  // Ten tries have nine pauses between them. They add up to 243 s, all of it on the fake clock.
  EXPECT_EQ(time.sleeps(), 9u);
  // The server's words never break a line of the worker's.
  EXPECT_EQ(r.err.find("is\nfull"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarlume
