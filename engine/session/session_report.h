// What a session tells its caller: the report it fills and the route fields of either
// transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/net/conn.h"
#include "engine/sender/send_control.h"
#include "engine/ssh/remote_exit.h"
#include "engine/stream/stream_sender.h"
#include "engine/stream/stream_set.h"
#include "engine/config/transfer_settings.h"

namespace tarlume {

// Three states: the copy's hash did not match, matched, or was not compared.
enum class Verified : uint8_t { No = 0, Yes = 1, NotKnown = 2 };

// What a UDP receive learned.
struct ReceiveSummary {
  std::string name;
  std::string target_path;
  std::optional<std::string> local_blake3;
  uint64_t bytes = 0;
  uint64_t resumed_bytes = 0;
  double seconds = 0;
  uint64_t lanes = 0;
  uint64_t packets = 0;
  uint64_t duplicates = 0;
  uint64_t duplicate_blocks = 0;
  uint64_t bad_packets = 0;
  uint64_t acks_sent = 0;
  uint64_t stalls = 0;
  uint64_t rcvbuf_drops = 0;
  double cpu_s = 0;
  double stall_ms = 0;
  bool verified = false;
  std::optional<bool> close_ok;
};

// What the receiving side held when a session failed after the offer was accepted.
struct KeptBytes {
  uint64_t bytes = 0;          // bytes of the offer held, resumed ones included
  uint64_t resumed_bytes = 0;  // of those, the ones held before this session
  bool operator==(const KeptBytes&) const = default;
};

// Owned by the caller, who may set fields before the call; a session overwrites only
// the fields its route fills. A failed session leaves `bytes`, `resumed_bytes` and
// `seconds` as the caller set them; once the offer was accepted (the data phase
// began) it fills `kept` instead.
struct SessionReport {
  std::string route;     // "udp", or the stream label ("TCP x8 (bbr)")
  std::string protocol;  // protocol_name(route)
  std::string congestion_control;
  std::string peer;  // lane 0's peer address, or the streams' address
  std::optional<SendOutcome> send_outcome;
  std::optional<ReceiveSummary> receive_summary;
  std::optional<StreamReport> stream_report;
  uint64_t wire_datagram = 0;
  uint64_t block_payload = 0;
  uint64_t gso_segments = 0;
  uint64_t gro_offs = 0;
  int64_t sndbuf = 0;
  int64_t rcvbuf = 0;
  bool gso_off = false;
  bool gro_on = false;
  uint64_t bytes = 0;
  uint64_t resumed_bytes = 0;
  double seconds = 0;
  double mbps = 0;
  std::optional<KeptBytes> kept;  // after a failure in the data phase; none before it
  uint64_t packets_sent = 0;
  uint64_t retransmitted = 0;
  double retransmit_share = 0;
  double loss_share = 0;
  double min_rtt_ms = 0;
  double avg_rtt_ms = 0;
  double peak_mbps = 0;
  double max_pacing_lag_s = 0;
  double cpu_seconds = 0;
  uint64_t lanes = 0;
  Verified verified = Verified::NotKnown;
  RatePolicy policy = RatePolicy::Auto;
  // Read by the transfer worker: whether the route text (trimmed) is not empty, twice,
  // and a mark byte of 3.
  bool route_known = false;
  bool route_named = false;
  uint8_t route_mark = 0;
};

// The whole file's BLAKE3 hex as the route learned it: a UDP send's from the
// receiver, a UDP receive's own, a stream transfer's agreed one; none when unknown.
// Fails: never. Thread: any.
std::optional<std::string> session_blake3(const SessionReport& report);

// (bytes - resumed, at least 0) * 8 / seconds / 10^6; 0 for seconds <= 0.
// Fails: never. Thread: any.
double session_mbps(uint64_t bytes, uint64_t resumed_bytes, double seconds);

// The report's three states for a UDP send's hash comparison and a stream transfer's
// check. Fails: never. Thread: any.
Verified verified_of(HashState state);
Verified verified_of(StreamVerified state);

// Route "udp" and lane 0's figures: peer, datagram sizes, socket copies.
// Fails: never. Thread: any.
void report_udp_route(SessionReport& report, const Conn& lane0);

// Route = the stream label, peer = the address; on success the transfer's figures
// (and, with a remote child, its wait unconfirmed); on failure the child is killed.
// Fails: the transfer's error; wait_remote_exit's failures. Thread: the session's.
Status report_stream_result(const Result<StreamReport>& result, const std::string& label,
                            const std::string& address, std::optional<RemoteChild> child,
                            SessionReport& report);

// After a failed stream transfer: `kept` from what the receiving side held once the
// offer was accepted; nothing before the accept. Fails: never. Thread: any.
void report_stream_held(const StreamHeld& held, SessionReport& report);

}  // namespace tarlume
