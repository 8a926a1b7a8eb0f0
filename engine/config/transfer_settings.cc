#include "engine/config/transfer_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/unicode_space.h"

namespace tarlume {

namespace {

void strip_repeated_suffix(std::string_view& s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

// A decimal float as a general reader takes it: an optional sign, digits with an
// optional fraction and exponent, or the words for infinity and not-a-number; a value
// too large is infinite and one too small is zero.
Result<double> read_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  // from_chars would also take "nan(...)" and a second sign; neither is a float here.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body[0] == 'i' || body[0] == 'n') {
    return Error::msg("invalid float literal");
  }
  double v = 0;
  const char* end = body.data() + body.size();
  const auto res = std::from_chars(body.data(), end, v, std::chars_format::general);
  if (res.ptr != end || res.ec == std::errc::invalid_argument) {
    return Error::msg("invalid float literal");
  }
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves `v` alone on overflow and underflow alike; the text tells which.
    v = std::strtod(std::string(body).c_str(), nullptr);
  }
  return negative ? -v : v;
}

}  // namespace

Status TransferSettings::write(json::Writer& writer) const {
  // The Writer ends the process on a key outside an object; a writer in no container is
  // the one such misuse it lets a caller see beforehand.
  if (writer.depth() == 0) return Error::msg("the JSON writer is not inside an object");
  const char* policy_name = policy == RatePolicy::Auto    ? "auto"
                            : policy == RatePolicy::Fixed ? "fixed"
                                                          : "background";
  writer.key("xfer").begin_object();
  writer.field("policy", policy_name)
      .field("max_rate", max_rate)
      .field("min_rate", min_rate)
      .field("start_rate", start_rate)
      .field("expect_rate", expect_rate)
      .field("mtu", mtu)
      .field("gso", gso)
      .field("verify", verify)
      .field("fsync", fsync)
      .field("transport", transport)
      .field("streams", streams)
      .field("tcp_cc", tcp_cc)
      .field("resume", resume)
      .field("lanes", lanes);
  writer.end_object();
  return {};
}

Result<double> parse_rate(std::string_view text) {
  std::string lowered(trim_unicode_space(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = lowered;
  strip_repeated_suffix(rest, "bps");
  strip_repeated_suffix(rest, "bit");
  strip_repeated_suffix(rest, "b/s");
  double factor = 1;
  if (!rest.empty()) {
    switch (rest.back()) {
      case 'k': factor = 1e3; break;
      case 'm': factor = 1e6; break;
      case 'g': factor = 1e9; break;
      case 't': factor = 1e12; break;
      default: break;
    }
    if (factor != 1) rest.remove_suffix(1);
  }
  const Result<double> number = read_float(trim_unicode_space(rest));
  const std::string quoted = "bad rate '" + std::string(text) + "'";
  if (!number.ok()) {
    return number.error().context(quoted + " (use a number with k, m or g, for example 500m)");
  }
  const double v = *number;
  if (!std::isfinite(v) || v < 0) return Error::msg(quoted);
  if (v == 0) return 0.0;  // "-0" is a zero rate, not a negative one
  return factor * v * 0.125;
}

}  // namespace tarlume
