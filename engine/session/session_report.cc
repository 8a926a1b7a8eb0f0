/*
 * Turns what either transport learned into the fields of one report. UDP and stream sessions both
 * name their route through the same helper, so the protocol and the route flags follow from the
 * route text alone. The stream path also settles the remote child: it is killed after a failed
 * transfer and waited for after a good one.
 */
#include "engine/session/session_report.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/unicode_space.h"
#include "engine/net/handshake.h"
#include "engine/sender/send_group.h"
#include "engine/session/protocol_name.h"

namespace tarlume {
namespace {

void set_route(SessionReport& report, std::string route) {
  // Worked out first, because the last line moves the text away.
  const bool named = !trim_unicode_space(route).empty();
  report.protocol = protocol_name(route);
  report.route_known = named;
  report.route_named = named;
  report.route_mark = 3;
  report.route = std::move(route);
}

}  // namespace

double session_mbps(uint64_t bytes, uint64_t resumed_bytes, double seconds) {
  // Written this way round so that NaN seconds give 0 as well. For example, 150,000,000 bytes with
  // 25,000,000 resumed in 2 s give 500.
  if (!(seconds > 0)) return 0;
  const uint64_t moved = bytes > resumed_bytes ? bytes - resumed_bytes : 0;
  return static_cast<double>(moved) * 8 / seconds / 1e6;
}

std::optional<std::string> session_blake3(const SessionReport& report) {
  if (report.send_outcome && report.send_outcome->receiver_blake3) return report.send_outcome->receiver_blake3;
  if (report.receive_summary && report.receive_summary->local_blake3) return report.receive_summary->local_blake3;
  if (report.stream_report && report.stream_report->blake3) return report.stream_report->blake3;
  return std::nullopt;
}

Verified verified_of(HashState state) {
  switch (state) {
    case HashState::Mismatch:
      return Verified::No;
    case HashState::Match:
      return Verified::Yes;
    case HashState::NotCompared:
      break;
  }
  return Verified::NotKnown;
}

Verified verified_of(StreamVerified state) {
  // A stream check yields no Verified::No: whatever is not verified is reported as not known.
  return state == StreamVerified::Verified ? Verified::Yes : Verified::NotKnown;
}

void report_udp_route(SessionReport& report, const Conn& lane0) {
  set_route(report, "udp");
  report.peer = lane0.peer.text();
  report.wire_datagram = lane0.datagram_size + kUdpOverheadV4;
  report.block_payload = lane0.datagram_size > kDataPacketOverhead ? lane0.datagram_size - kDataPacketOverhead : 0;
  const LaneSocket& s = lane0.socket;
  report.gso_segments = s.gso_segments;
  report.gro_offs = s.gro_offs;
  report.sndbuf = s.sndbuf;
  report.rcvbuf = s.rcvbuf;
  report.gso_off = s.gso_off;
  report.gro_on = s.gro_on;
}

Status report_stream_result(const Result<StreamReport>& result, const std::string& label,
                            const std::string& address, std::optional<RemoteChild> child,
                            SessionReport& report) {
  // Set before the result is looked at, so a failed transfer still names its route and peer.
  set_route(report, label);
  report.peer = address;
  if (!result.ok()) {
    if (child) kill_remote_child(*child);
    return result.error();
  }
  const StreamReport& r = *result;
  report.bytes = r.bytes;
  report.resumed_bytes = r.resumed;
  report.seconds = r.seconds;
  report.mbps = session_mbps(r.bytes, r.resumed, r.seconds);
  report.verified = verified_of(r.verified);
  report.stream_report = r;
  if (child) return wait_remote_exit(std::move(*child), false);
  return {};
}

void report_stream_held(const StreamHeld& held, SessionReport& report) {
  // Without this, a failure before the accept would look like a receiver that holds 0 bytes.
  if (!held.accepted) return;
  report.kept = KeptBytes{held.bytes, held.resumed};
}

}  // namespace tarlume
