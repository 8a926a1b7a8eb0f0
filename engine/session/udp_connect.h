// Opens a session's Tarlume UDP connection: lane 0's hello handshake (with a listener's
// copy request when talking to one), then every further lane on a thread of its own, all
// to the server's one UDP port.
//
//   caller ── lane 0: client_handshake ──┐
//          ├─ thread: lane 1 handshake ──┤ all started first,
//          ├─ thread: lane 2 handshake ──┤ then joined in lane order
//          └─ ...                       ─┘
//
// Every thread started here is joined before the call returns, whatever its outcome: a
// handshake left running would keep its socket and hellos going after the session has
// given up on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/net/conn.h"
#include "engine/net/handshake.h"
#include "engine/net/lane_socket.h"
#include "engine/config/transfer_settings.h"
#include "proto/crypto.h"

namespace tarlume {

// Most lanes a session opens: as many as an answer may name.
inline constexpr uint64_t kMaxLanes = kMaxLaneIds;

// What a listener is asked for along with lane 0's hello; empty for direct and SSH
// endpoints.
struct ListenerCopyRequest {
  std::vector<std::string> paths;    // what the listener is to send
  std::optional<std::string> extra;  // name or subfolder to save what it receives under
};

// The lanes asked for: the settings' count within 1..16 (0 asks for 1).
// Fails: never. Thread: any.
uint64_t lane_count(uint64_t settings_lanes);

// Bytes per second as the whole number a hello carries: saturating at the top, 0 for a
// negative or not-a-number rate.
// Fails: never. Thread: any.
uint64_t whole_rate(double bytes_per_second);

// Opens the session's lanes, lane 0 first. With lane ids (a server that prepared them)
// lane 0 shakes hands under the first id and the count is lowered to the number of ids;
// without (a listener) it shakes hands under a random id with the copy request, the
// server names the lanes, and the count is what its answer grants. `time_limit_ns`
// bounds lane 0's handshake; `settings.mtu` is its configured datagram size (0 probes).
// Fails: the failures of udp_bind and client_handshake for lane 0; the listener's own
// refusal text; "this listener only receives files. Install the current tarlume on that
// machine to copy a file from it."; "this listener saves what it receives in its folder,
// under each file's own name. Install the current tarlume on that machine to choose the
// name or a subfolder, or copy to tarlume://HOST/ to save into its folder."; the
// failures of connect_more_lanes. A failing system random source ends the process.
// Thread: any; blocks until every lane is open or the call has failed.
Result<std::vector<Conn>> connect_udp_lanes(const SockAddr& server,
                                            std::span<const uint8_t, kSecretLen> secret,
                                            const TransferSettings& settings,
                                            uint64_t time_limit_ns, std::span<const uint32_t> ids,
                                            const ListenerCopyRequest& listener);

// Opens one further lane; lane_handshake_thread outside the tests.
using LaneConnect = std::function<Result<Conn>(const LaneRequest&)>;

// Opens lanes 1 .. lanes - 1 under ids[1 ..] in parallel, one unnamed thread each, every
// one at lane 0's datagram size (its size + 28 configured, so none probes again), and
// answers all of them after lane 0. Every thread started is joined before the call
// returns; on a failure the lanes already open, lane 0 among them, are closed.
// `ids` holds at least `lanes` ids (fewer is a programming error: fatal). `connect`
// opens one lane (a seam for the tests).
// Fails: "a lane thread failed" (a thread that ended abnormally; its panic beneath);
// "lane <i> did not connect on UDP port <port>; use --lanes 1" over the handshake's
// failure; "starting the thread of lane <i>" over the system's error. The first
// failure in lane order is the one answered.
// Thread: any; blocks in the joins.
Result<std::vector<Conn>> connect_more_lanes(Conn lane0, const SockAddr& server,
                                             std::span<const uint8_t, kSecretLen> secret,
                                             std::span<const uint32_t> ids, uint64_t lanes,
                                             const LaneConnect& connect = lane_handshake_thread);

}  // namespace tarlume
