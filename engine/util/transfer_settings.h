// Every tunable of one transfer in one record, the "xfer" JSON form that carries it to a
// counterpart started over SSH, and the rate texts people write ("25g", "500m").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json_write.h"
#include "base/result.h"
#include "engine/cc/rate_policy.h"
#include "engine/util/beside_ranges.h"

namespace tarlume {

// Rates are bytes per second. Copying takes new references to the two shared members.
struct TransferSettings {
  RatePolicy policy = RatePolicy::Auto;
  double max_rate = 3.125e9;  // "25g"
  double min_rate = 0;        // 0: none
  double start_rate = 2.5e6;  // "20m"
  std::optional<double> expect_rate;
  bool keep_start_rate = false;  // route memory then sets only expect_rate
  uint64_t mtu = 0;              // 0: probe the path
  uint64_t gso = 64;             // most datagrams per offloaded send
  bool verify = true;
  bool fsync = false;
  std::string transport = "auto";  // "auto", "udp", "tcp", "ssh"
  uint64_t streams = 8;
  std::string tcp_cc = "bbr";
  bool resume = true;
  uint64_t lanes = 0;  // 0: choose
  std::optional<std::string> trace_log;
  // Published by the consumer of the received data; bounds the receive window.
  std::shared_ptr<const std::atomic<uint64_t>> drain_rate;
  // The route beside this one on the same file.
  std::shared_ptr<BesideRanges> beside_route;
  bool report = true;  // "tarlume: " notes and warnings on standard error
  // Silence after which a UDP lane, sending or receiving, gives up (30 s; tests shorten it).
  uint64_t silence_ns = 30'000'000'000;
  // What the session and its lanes read the time from and sleep on; never travels.
  WaitClock clock = WaitClock::system();

  // Writes the "xfer" member into the object the writer is in: the 14 members that
  // travel, in their fixed order; the local ones never leave. Rates are the shortest
  // text that reads back ("3125000000.0"), a rate that is not finite is null.
  // Fails: "the JSON writer is not inside an object" when it is in no container, before
  // writing anything; a writer inside an array or just after a key ends the process, as
  // every misuse of a json::Writer does. Thread: any.
  Status write(json::Writer& writer) const;
};

// Reads a rate text in bits per second ("25g", "1 Gbit", "10mbps", "2e3k") into bytes
// per second.
// Fails: "bad rate '<text>' (use a number with k, m or g, for example 500m)" with the
// number reader's failure as its cause; "bad rate '<text>'" for a negative, infinite or
// not-a-number rate. The text is quoted as passed. Thread: any.
Result<double> parse_rate(std::string_view text);

}  // namespace tarlume
