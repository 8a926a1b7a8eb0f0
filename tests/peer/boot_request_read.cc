/*
 * Turns the start request of a transfer from hexadecimal text into a BootRequest. The hex form is
 * decoded to bytes and handed on as JSON text; the outer record is read first, with its settings
 * kept as a raw JSON value that a second pass converts. The first failure ends the read, so no
 * partly filled request is returned.
 */
#include "tests/peer/boot_request_read.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "proto/hex.h"

namespace tarlume::testpeer {
namespace {

// Tests the optional, not the number: a rate of 0 stays 0, and only an empty one becomes infinity.
double rate_or_infinite(const std::optional<double>& rate) { return rate ? *rate : HUGE_VAL; }

Result<TransferSettings> settings_from(const json::Value& xfer) {
  TransferSettings s;
  std::string policy;
  std::optional<double> max_rate, min_rate, start_rate;
  TL_TRY(json::record_from_value(xfer, [&](json::Fields& f) {
    f.name("xfer");
    f.required("policy", policy);
    f.optional("max_rate", max_rate);
    f.optional("min_rate", min_rate);
    f.optional("start_rate", start_rate);
    // Goes straight into the settings, so it skips the conversion to infinity that the other three
    // rates get below.
    f.optional("expect_rate", s.expect_rate);
    f.required("mtu", s.mtu);
    f.required("gso", s.gso);
    f.required("verify", s.verify);
    f.required("fsync", s.fsync);
    f.required("transport", s.transport);
    f.required("streams", s.streams);
    f.required("tcp_cc", s.tcp_cc);
    f.required("resume", s.resume);
    f.required("lanes", s.lanes);
  }));
  // The match is exact: "Auto" is refused, as is an empty policy.
  if (policy == "auto") {
    s.policy = RatePolicy::Auto;
  } else if (policy == "fixed") {
    s.policy = RatePolicy::Fixed;
  } else if (policy == "background") {
    s.policy = RatePolicy::Background;
  } else {
    return Error::msg("unknown rate policy '" + policy + "'");
  }
  s.max_rate = rate_or_infinite(max_rate);
  s.min_rate = rate_or_infinite(min_rate);
  s.start_rate = rate_or_infinite(start_rate);
  return s;
}

}  // namespace

Result<BootRequest> boot_request_read(std::string_view text) {
  BootRequest r;
  uint64_t v = 0;
  json::Value xfer;
  TL_TRY(json::read_record(text, [&](json::Fields& f) {
    f.name("BootRequest");
    f.required("v", v);
    f.required("op", r.mode);
    f.optional("path", r.path);
    f.required("extra", r.extra);
    f.required("sink", r.sink);
    f.required("port", r.port);
    f.required("xfer", xfer);
  }));
  // Checked only after the whole record was read, so a request of version 2 that also lacks a
  // required member fails with the decoder's error instead.
  if (v != 1) return Error::msg("unknown boot request version " + std::to_string(v));
  if (r.mode != "recv" && r.mode != "send") return Error::msg("unknown boot request op '" + r.mode + "'");
  TL_ASSIGN(r.xfer, settings_from(xfer));
  return r;
}

Result<BootRequest> boot_request_from_hex(std::string_view hex) {
  const std::optional<std::vector<uint8_t>> bytes = hex_decode(hex);
  if (!bytes) return Error::msg("the boot request is not hexadecimal");
  // The view borrows the buffer of `bytes`, which stays alive until the call has returned.
  return boot_request_read(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace tarlume::testpeer
