/*
 * Turns a server address and secret into a vector of connected UDP lanes, lane 0 first.
 * connect_udp_lanes shakes hands for lane 0 alone, because its result decides the rest: the
 * datagram size the others reuse and, when the caller passes no ids, how many lanes there are and
 * under which ids. connect_more_lanes then runs the remaining handshakes in parallel, giving each
 * thread its own copy of the request, and collects them in lane order. The outcome is all or
 * nothing: one lane that fails drops the others.
 */
#include "engine/session/udp_connect.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/thread.h"
#include "base/trace.h"

namespace tarlume {
namespace {

constexpr std::string_view kPullRefused =
    "this listener only receives files. Install the current tarlume on that machine to copy a "
    "file from it.";
constexpr std::string_view kPutRefused =
    "this listener saves what it receives in its folder, under each file's own name. Install "
    "the current tarlume on that machine to choose the name or a subfolder, or copy to "
    "tarlume://HOST/ to save into its folder.";

Result<LaneSocket> bind_towards(const SockAddr& server) {
  // The wildcard address has to match the server's family, since an IPv4 socket cannot send to an
  // IPv6 address; port 0 lets the system pick a free one.
  const std::optional<SockAddr> any =
      SockAddr::parse(server.family() == AF_INET6 ? "[::]:0" : "0.0.0.0:0");
  return udp_bind(*any);
}

uint32_t random_conn_id() {
  std::array<uint8_t, 4> b{};
  random_bytes(b);
  // Each byte is widened before its shift, as a plain uint8_t would promote to a signed int. Bytes
  // 1, 2, 3, 4 give 0x01020304.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// A listener may answer lane 0 and still refuse what the copy asked of it.
Status check_grant(const HandshakeAnswer& answer, const ListenerCopyRequest& listener) {
  if (listener.paths.empty() && !listener.extra) return {};
  // The listener's own words come first, ahead of the general texts chosen from its missing pull
  // or put grant.
  if (answer.error) return Error::msg(*answer.error);
  if (!listener.paths.empty() && !answer.pull) return Error::msg(std::string(kPullRefused));
  if (listener.extra && !answer.put) return Error::msg(std::string(kPutRefused));
  return {};
}

void trace_lane0(uint64_t lanes, std::string_view tail) {
  if (!debug_enabled()) return;
  debug_line("lane 0 connected (" + std::to_string(lanes) + " lanes, one port" + std::string(tail) +
             ")");
}

}  // namespace

uint64_t lane_count(uint64_t settings_lanes) {
  return std::clamp<uint64_t>(settings_lanes, 1, kMaxLanes);
}

uint64_t whole_rate(double bytes_per_second) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up as 0.
  if (!(bytes_per_second > 0)) return 0;
  // 2^64 is the first double beyond the range; every double below it converts.
  constexpr double kBeyond = 18446744073709551616.0;
  if (bytes_per_second >= kBeyond) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes_per_second);
}

Result<std::vector<Conn>> connect_udp_lanes(const SockAddr& server,
                                            std::span<const uint8_t, kSecretLen> secret,
                                            const TransferSettings& settings,
                                            uint64_t time_limit_ns, std::span<const uint32_t> ids,
                                            const ListenerCopyRequest& listener) {
  uint64_t lanes = lane_count(settings.lanes);
  if (!ids.empty()) {
    // With 8 lanes set and 3 ids prepared, 3 lanes open; connect_more_lanes relies on there being
    // an id for each lane.
    lanes = std::min<uint64_t>(lanes, ids.size());
    TL_ASSIGN(LaneSocket socket, bind_towards(server));
    TL_ASSIGN(Handshake lane0,
              client_handshake(std::move(socket), server, secret, settings.mtu, time_limit_ns,
                               lanes, false, ids.front(), std::nullopt));
    trace_lane0(lanes, "");
    return connect_more_lanes(std::move(lane0.conn), server, secret, ids, lanes);
  }

  const ListenerRequest request{listener.paths, whole_rate(settings.max_rate), listener.extra};
  TL_ASSIGN(LaneSocket socket, bind_towards(server));
  TL_ASSIGN(Handshake lane0,
            client_handshake(std::move(socket), server, secret, settings.mtu, time_limit_ns, lanes,
                             true, random_conn_id(), request));
  // Checked before further lanes start, so a refused copy costs one handshake and no threads.
  TL_TRY(check_grant(lane0.answer, listener));
  // An answer granting 8 lanes but naming 4 ids gives 4. One naming none still gives 1, the lane
  // already open, which needs no entry in the ids.
  lanes = std::max<uint64_t>(std::min<uint64_t>(lane0.answer.lanes, lane0.answer.ids.size()), 1);
  trace_lane0(lanes, ", server named them");
  return connect_more_lanes(std::move(lane0.conn), server, secret, lane0.answer.ids, lanes);
}

Result<std::vector<Conn>> connect_more_lanes(Conn lane0, const SockAddr& server,
                                             std::span<const uint8_t, kSecretLen> secret,
                                             std::span<const uint32_t> ids, uint64_t lanes,
                                             const LaneConnect& connect) {
  if (lanes > 1 && ids.size() < lanes) fatal("fewer lane ids than lanes");
  LaneRequest request{server, {}, lane0.datagram_size + kUdpOverheadV4, 0};
  std::copy(secret.begin(), secret.end(), request.secret.begin());

  ThreadGroup<Conn> threads;
  std::optional<Error> failed;
  for (uint64_t i = 1; i < lanes; ++i) {
    request.conn_id = ids[i];
    // The request is captured by value because the loop overwrites conn_id for the next lane;
    // `connect` can be a reference because the threads are joined before this function returns.
    Status started = threads.spawn("", [&connect, request] { return connect(request); });
    if (!started.ok()) {
      failed =
          std::move(started).error().context("starting the thread of lane " + std::to_string(i));
      // Leaves the loop instead of returning, so that the threads already started still reach the
      // join below.
      break;
    }
  }

  // Joined whatever happened above, so that no handshake outlives the call.
  std::vector<Result<Conn>> joined = threads.join_each();
  if (failed) return std::move(*failed);
  std::vector<Conn> out;
  out.reserve(lanes);
  out.push_back(std::move(lane0));
  for (size_t k = 0; k < joined.size(); ++k) {
    Result<Conn>& lane = joined[k];
    if (lane.ok()) {
      out.push_back(std::move(lane).value());
      continue;
    }
    // Dropping `out` and `joined` on the way out closes every lane that did connect.
    // The panic stays beneath, so that what went wrong in the thread is not lost.
    if (lane.error().holds<ThreadPanic>()) {
      return std::move(lane).error().context("a lane thread failed");
    }
    // Lane 0 has no thread, so result k belongs to lane k + 1: the first entry is lane 1.
    return std::move(lane).error().context("lane " + std::to_string(k + 1) +
                                           " did not connect on UDP port " +
                                           std::to_string(server.port()) + "; use --lanes 1");
  }
  return out;
}

}  // namespace tarlume
