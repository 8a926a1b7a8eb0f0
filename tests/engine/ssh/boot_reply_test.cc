// The boot reply reader on its boundaries: what reads and with which defaults, and the
// decoder's own error for each line that does not.
#include "engine/ssh/boot_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarlume {
namespace {

// Only the version is set here, so a row built on this alone also pins the defaults of the other
// fields.
BootReply reply_of(std::string version) {
  BootReply r;
  r.version = std::move(version);
  return r;
}

// Each row compares the whole struct, not just the fields its line names: a default that changed,
// or a skipped key that leaked into a field, fails the row too.
TEST(BootReplyTest, LinesThatRead) {
  BootReply full = reply_of("2.17.0");
  full.port = 40001;
  full.tcp_port = 40002;
  full.paths = {"/srv/in", "a b"};
  // 4294967295 is 2^32 - 1, the largest connection id that reads; the test of refused lines has
  // 4294967296, one more.
  full.conn_ids = {0, 7, 4294967295u};
  BootReply refused = reply_of("2.16.1");
  refused.error = "no such file: x";
  BootReply ports = reply_of("2.17.0");
  // Zero must read as a port that was given, distinct from an absent or null one. Together with
  // 65535 it marks both ends of the u16 range; -1 and 65536 are refused below.
  ports.port = 0;
  ports.tcp_port = 65535;
  const struct {
    std::string_view line;
    BootReply want;
  } rows[] = {
      {R"({"version":"2.17.0","port":40001,"tcp_port":40002,"paths":["/srv/in","a b"],"conn_ids":[0,7,4294967295]})",
       full},
      // Keys in any order, white space between them.
      {R"( { "conn_ids" : [0,7,4294967295], "paths":["/srv/in","a b"], "tcp_port":40002,
           "port":40001, "version":"2.17.0" } )",
       full},
      {R"({"version":"2.16.1","error":"no such file: x"})", refused},
      // No lists: both empty; the nulls and absent keys alike.
      {R"({"version":"2.17.0"})", reply_of("2.17.0")},
      {R"({"version":"2.17.0","port":null,"tcp_port":null,"error":null})", reply_of("2.17.0")},
      // A key of a later version is skipped, whatever its value.
      {R"({"future":{"a":[1,{"b":null}]},"version":"2.17.0","port":0,"tcp_port":65535,"more":-1.5})", ports},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    const Result<BootReply> got = BootReply::read(r.line);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, r.want);
  }
}

// Columns count from 1 and show where the decoder stopped. In {"port":40001} the missing version
// is noticed only at the closing brace, the 14th character. For port 65536 it stops at the last
// digit, column 32, and a duplicate key is reported at the end of its second name, column 35,
// before its value is read.
TEST(BootReplyTest, LinesThatDoNotReadGiveTheDecodersError) {
  const struct {
    std::string_view line;
    std::string_view error;
  } rows[] = {
      {R"({"port":40001})", "missing field `version` at line 1 column 14"},
      {R"({"version":"2.17.0","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 32"},
      {R"({"version":"2.17.0","tcp_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 33"},
      {R"({"version":"2.17.0","conn_ids":[1,-2]})", "invalid value: integer `-2`, expected u32 at line 1 column 36"},
      {R"({"version":"2.17.0","conn_ids":[1.5]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {R"({"version":"2.17.0","conn_ids":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"({"version":"2.17.0","port":1,"port":2})", "duplicate field `port` at line 1 column 35"},
      {R"({"version":"2.17.0"} x)", "trailing characters at line 1 column 22"},
      {R"({"version":"2.17.0"}{})", "trailing characters at line 1 column 21"},
      {R"({"version":2})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"version":"2.17.0","paths":[1]})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"version":"2.17.0","error":false})", "invalid type: boolean `false`, expected a string at line 1 column 33"},
      {R"(["2.17.0"])", "invalid type: sequence, expected struct BootReply at line 1 column 0"},
      {"sh: 1: tarlume: not found", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The full text is compared, position included, so a change to the wording or to the point where
  // an error is raised breaks these rows.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    const Result<BootReply> got = BootReply::read(r.line);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), r.error);
  }
}

}  // namespace
}  // namespace tarlume
