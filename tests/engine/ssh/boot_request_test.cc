// The start request byte for byte, as the remote side reads it, and the two remote
// command texts around it.
#include "engine/ssh/boot_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "proto/hex.h"

namespace tarlume {
namespace {

// The transfer settings stay untouched, so the text expected for this request also pins their
// defaults, such as 8 streams and a null expect_rate.
BootRequest receive_request() {
  BootRequest r;
  r.mode = "recv";
  r.path = "in/report 2.pdf";
  r.sink = true;
  r.port = 33001;
  return r;
}

// Here path and sink are the ones left alone: the unset path must come out as null, not be dropped
// from the text.
BootRequest send_request() {
  BootRequest r;
  r.mode = "send";
  // The quote, the backslash and the newline must be escaped, while the UTF-8 bytes of the last
  // name go out as they are. Its \xa9 escape ends before the t because t is no hex digit.
  r.extra = {"a\"b.bin", "c\\d\n.bin", "\xc3\xa9t\xc3\xa9"};
  r.port = 0;
  TransferSettings& x = r.xfer;
  x.policy = RatePolicy::Background;
  // JSON has no infinity, so an unlimited rate is written as null.
  x.max_rate = HUGE_VAL;
  // Rates are doubles and keep a fraction even when whole: 12500 becomes 12500.0 and 1.25e6
  // becomes 1250000.0.
  x.min_rate = 12500;
  x.start_rate = 1.25e6;
  x.expect_rate = 3.5e7;
  x.mtu = 9000;
  x.gso = 16;
  x.verify = false;
  x.fsync = true;
  x.transport = "ssh";
  x.streams = 3;
  x.tcp_cc = "cubic";
  x.resume = false;
  x.lanes = 16;
  // Local to this side: never sent.
  x.keep_start_rate = true;
  x.trace_log = "/tmp/trace.log";
  x.report = false;
  return r;
}

TEST(BootRequestTest, TheTextIsByteExactForBothModes) {
  const struct {
    BootRequest request;
    std::string text;
  } rows[] = {
      {receive_request(),
       R"({"v":1,"op":"recv","path":"in/report 2.pdf","extra":[],"sink":true,"port":33001,)"
       R"("xfer":{"policy":"auto","max_rate":3125000000.0,"min_rate":0.0,"start_rate":2500000.0,)"
       R"("expect_rate":null,"mtu":0,"gso":64,"verify":true,"fsync":false,"transport":"auto",)"
       R"("streams":8,"tcp_cc":"bbr","resume":true,"lanes":0}})"},
      {send_request(),
       R"({"v":1,"op":"send","path":null,"extra":["a\"b.bin","c\\d\n.bin","été"],"sink":false,"port":0,)"
       R"("xfer":{"policy":"background","max_rate":null,"min_rate":12500.0,"start_rate":1250000.0,)"
       R"("expect_rate":35000000.0,"mtu":9000,"gso":16,"verify":false,"fsync":true,"transport":"ssh",)"
       R"("streams":3,"tcp_cc":"cubic","resume":false,"lanes":16}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request.mode);
    EXPECT_EQ(boot_request_text(r.request), r.text);
    const std::string hex = boot_request_hex(r.request);
    const std::optional<std::vector<uint8_t>> bytes = hex_decode(hex);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), r.text);
    // Decoding would not show the case of the digits, so lower case is checked on the hex text
    // itself.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The request travels as one hex word, so the space in "in/report 2.pdf" needs no quoting in the
// remote shell.
TEST(BootRequestTest, TheRemoteCommands) {
  const BootRequest r = receive_request();
  const std::string serve = serve_command("/opt/tarlume/bin/tarlume", r);
  EXPECT_EQ(serve, "/opt/tarlume/bin/tarlume serve " + boot_request_hex(r));
  // {"v":1,"op":"recv"
  EXPECT_TRUE(boot_request_hex(r).starts_with("7b2276223a312c226f70223a227265637622"));
  EXPECT_EQ(relay_command("tarlume", 40123), "tarlume relay 40123");
  EXPECT_EQ(relay_command("tarlume", 0), "tarlume relay 0");
}

}  // namespace
}  // namespace tarlume
