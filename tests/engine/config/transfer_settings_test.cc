/*
 * Pins down how transfer settings are written as JSON and how a rate typed as text becomes bytes
 * per second. The settings tests go through one helper that wraps the output in an object, then
 * compare the exact text, so member order and number format count as part of the contract. The
 * rate tests run tables of inputs through parse_rate, one for accepted text with exact results and
 * one for refusals with their full messages.
 */
#include "engine/config/transfer_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarlume {
namespace {

// Has no outer braces, so a test can set it alone in an object or after another member.
constexpr char kDefaultXfer[] =
    R"("xfer":{"policy":"auto","max_rate":3125000000.0,"min_rate":0.0,"start_rate":2500000.0,)"
    R"("expect_rate":null,"mtu":0,"gso":64,"verify":true,"fsync":false,"transport":"auto",)"
    R"("streams":8,"tcp_cc":"bbr","resume":true,"lanes":0})";

// The settings written as the only member of an object, or after a "t" member.
std::string written(const TransferSettings& s, bool after_member = false) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // With a member already in the object, the settings must put a comma before "xfer".
  if (after_member) w.field("t", "boot");
  const Status st = s.write(w);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_TRUE(st.ok()) << st.error().text();
  w.end_object();
  return out;
}

TEST(TransferSettingsTest, DefaultsAreTheWorkersAndTravelInOrder) {
  const TransferSettings s;
  EXPECT_EQ(written(s), std::string("{") + kDefaultXfer + "}");
  EXPECT_EQ(written(s, true), std::string(R"({"t":"boot",)") + kDefaultXfer + "}");
}

TEST(TransferSettingsTest, MembersTakeTheirValues) {
  TransferSettings s;
  // Each value set here that travels differs from its default, so a member written from the
  // default would show up in the comparison.
  s.policy = RatePolicy::Background;
  s.max_rate = 12500;
  s.min_rate = 0.5;
  // Large enough to be written with an exponent, 1e17, while 12500 keeps the plain form 12500.0.
  s.start_rate = 1e17;
  s.mtu = 9000;
  s.gso = 1;
  s.verify = false;
  s.fsync = true;
  s.transport = "t\"cp";
  s.streams = 16;
  s.tcp_cc = "cubic";
  s.resume = false;
  s.lanes = 3;
  // The local members never travel.
  s.keep_start_rate = true;
  s.trace_log = "/tmp/trace";
  s.drain_rate = std::make_shared<const std::atomic<uint64_t>>(5);
  s.beside_route = std::make_shared<BesideRanges>();
  s.report = false;
  EXPECT_EQ(written(s),
            R"({"xfer":{"policy":"background","max_rate":12500.0,"min_rate":0.5,"start_rate":1e17,)"
            R"("expect_rate":null,"mtu":9000,"gso":1,"verify":false,"fsync":true,"transport":"t\"cp",)"
            R"("streams":16,"tcp_cc":"cubic","resume":false,"lanes":3}})");

  s.policy = RatePolicy::Fixed;
  s.expect_rate = 1.5e6;
  EXPECT_NE(written(s).find(R"("policy":"fixed")"), std::string::npos);
  // The closing comma in the pattern makes the whole number match, not just its first digits.
  EXPECT_NE(written(s).find(R"("expect_rate":1500000.0,)"), std::string::npos);
  // Any value past the known ones is written as the yielding policy.
  s.policy = static_cast<RatePolicy>(7);
  EXPECT_NE(written(s).find(R"("policy":"background")"), std::string::npos);
}

TEST(TransferSettingsTest, NonFiniteRatesAreNull) {
  TransferSettings s;
  // JSON has no infinity or NaN, so these rates become null. For expect_rate that reads the same
  // as leaving it unset.
  s.max_rate = std::numeric_limits<double>::infinity();
  s.min_rate = -std::numeric_limits<double>::infinity();
  s.start_rate = std::nan("");
  s.expect_rate = std::numeric_limits<double>::infinity();
  EXPECT_NE(written(s).find(R"("max_rate":null,"min_rate":null,"start_rate":null,"expect_rate":null,)"),
            std::string::npos);
}

TEST(TransferSettingsTest, WritingOutsideAnObjectFails) {
  std::string out;
  json::Writer w(out);
  const Status st = TransferSettings().write(w);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "the JSON writer is not inside an object");
  // The refusal comes before any text is appended, so the caller's string is untouched.
  EXPECT_EQ(out, "");
}

TEST(TransferSettingsTest, CopiesShareTheSharedMembers) {
  TransferSettings s;
  s.beside_route = std::make_shared<BesideRanges>();
  s.drain_rate = std::make_shared<const std::atomic<uint64_t>>(1);
  const TransferSettings copy = s;
  EXPECT_EQ(copy.beside_route.get(), s.beside_route.get());
  // Two owners, s and copy: a copy of the settings points at the same record and the same counter,
  // not at duplicates.
  EXPECT_EQ(s.beside_route.use_count(), 2);
  EXPECT_EQ(s.drain_rate.use_count(), 2);
}

TEST(ParseRateTest, ReadsBitsPerSecondAsBytes) {
  // Suffixes are decimal and eight bits make a byte: "25g" is 25e9 / 8 = 3.125e9, and "2e3k" is
  // 2000 * 1000 / 8 = 2.5e5. Units may repeat, and "bps" goes before "bit": "8kbitbps" loses both,
  // leaving "8k", which is 1000.
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"25g", 3.125e9},
      {"20m", 2.5e6},
      {"500M", 6.25e7},
      {"1 Gbit", 1.25e8},
      {"10mbps", 1.25e6},
      {"100", 12.5},
      {"0", 0},
      {"-0", 0},
      {"2e3k", 2.5e5},
      {"1t", 1.25e11},
      {"8K", 1000},
      {"  40 kbit  ", 5000},
      {"\t8\n", 1},
      {"\xC2\xA0" "20m\xE3\x80\x80", 2.5e6},  // no-break and ideographic spaces
      {"\xE2\x80\x83" "8", 1},                  // em space
      {"8bpsbps", 1},
      {"8bitbit", 1},
      {"8b/sb/s", 1},
      {"8kbitbps", 1000},
      {"+8", 1},
      {".8k", 100},
      {"8.", 1},
      {"1e-3k", 0.125},
      {"1e-400", 0},
  };
  for (const auto& c : cases) {
    const Result<double> r = parse_rate(c.text);
    // ASSERT leaves the test here on failure, so *r below is read only when it holds a value.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
    // Negative zero compares equal to zero, so the check above would let "-0" through with its
    // sign kept.
    EXPECT_FALSE(std::signbit(*r)) << c.text;
  }
}

TEST(ParseRateTest, RefusalsQuoteTheTextAsPassed) {
  // Two forms of message: text that reads as a number but is negative or not finite gets the short
  // one, and text that is no number gets the hint and the cause. "1e400" overflows and is refused,
  // whereas "1e-400" in the table above underflows to an accepted 0.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"-5m", "bad rate '-5m'"},
      {"inf", "bad rate 'inf'"},
      {"nan", "bad rate 'nan'"},
      {" -Infinity ", "bad rate ' -Infinity '"},
      {"NaN", "bad rate 'NaN'"},
      {"1e400", "bad rate '1e400'"},
      {"", "bad rate '' (use a number with k, m or g, for example 500m): invalid float literal"},
      {"fast", "bad rate 'fast' (use a number with k, m or g, for example 500m): invalid float literal"},
      // After "b/s" goes, the "bps" before it stays.
      {"5bpsb/s", "bad rate '5bpsb/s' (use a number with k, m or g, for example 500m): invalid float literal"},
      {" 5 X ", "bad rate ' 5 X ' (use a number with k, m or g, for example 500m): invalid float literal"},
      {"k", "bad rate 'k' (use a number with k, m or g, for example 500m): invalid float literal"},
      {"5mm", "bad rate '5mm' (use a number with k, m or g, for example 500m): invalid float literal"},
      {"0x10", "bad rate '0x10' (use a number with k, m or g, for example 500m): invalid float literal"},
      {"+-5", "bad rate '+-5' (use a number with k, m or g, for example 500m): invalid float literal"},
      {"nan(1)", "bad rate 'nan(1)' (use a number with k, m or g, for example 500m): invalid float literal"},
      {"1,5m", "bad rate '1,5m' (use a number with k, m or g, for example 500m): invalid float literal"},
  };
  for (const auto& c : cases) {
    const Result<double> r = parse_rate(c.text);
    // The streamed *r is evaluated only when the check fails, which is when r does hold a value.
    ASSERT_FALSE(r.ok()) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The long message's cause is the number reader's own failure.
  const Result<double> r = parse_rate("fast");
  ASSERT_FALSE(r.ok());
  // The root text leaves out the "bad rate" context put in front of it.
  EXPECT_EQ(r.error().root_text(), "invalid float literal");
}

}  // namespace
}  // namespace tarlume
