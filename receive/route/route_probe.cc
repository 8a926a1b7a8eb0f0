/*
 * Finds out whether a ticket's server can be reached over UDP or, failing that, over TCP.
 * ticket_route_probe resolves the host, starts the TCP attempt on a thread and meanwhile runs
 * udp_check itself, so the two windows overlap instead of adding up. udp_check sends a sealed ask
 * again and again and passes what arrives to probe_answer_valid, which ties an answer to this
 * probe by nonce, lane id and key. A valid UDP answer wins even when TCP has connected already.
 */
#include "receive/route/route_probe.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/net/lane_socket.h"
#include "engine/net/resolver.h"
#include "engine/net/sock_addr.h"
#include "engine/net/tcp_connect.h"
#include "proto/protocol_constants.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

constexpr uint8_t kProbeByte0 = kProtocolVersion << 4 | kProbePacketType;
constexpr size_t kRecvRoom = 2048;

void write_header(ProbeDatagram& d, uint8_t flag, uint32_t lane_id, const ProbeNonce& nonce) {
  // Clearing first matters: the packet number in bytes 8..15 and the plain bytes 32..47 have to be
  // zero, and the last 16 bytes are room for the tag.
  d.fill(0);
  d[0] = kProbeByte0;
  d[1] = flag;
  store_be32(d.data() + 4, lane_id);
  std::copy(nonce.begin(), nonce.end(), d.begin() + 16);
}

// A lane socket on the unspecified address of `to`'s family, connected to `to`.
Result<LaneSocket> probe_socket(const SockAddr& to) {
  const std::optional<SockAddr> any = SockAddr::parse(to.is_ipv4() ? "0.0.0.0:0" : "[::]:0");
  UdpBindShare share;
  share.connect_to = to;
  return udp_bind(*any, share);
}

// Whether a valid answer is among the datagrams one receive takes, without blocking
// (what it leaves waiting is for the next look).
bool answer_waiting(LaneSocket& socket, RecvPool& pool, const Prk& material, uint32_t lane_id,
                    const ProbeNonce& nonce) {
  const Result<size_t> got = udp_recv(socket, pool);
  if (!got.ok()) return false;
  for (size_t i = 0; i < *got; ++i) {
    const std::span<const uint8_t> entry = pool.received(i);
    // One received entry may hold several datagrams, a stride apart: 192 bytes with a stride of 64
    // are looked at from 0, 64 and 128. The floor of 1 keeps a stride of 0 from looping forever.
    const uint64_t stride = std::max<uint64_t>(pool.meta(i).stride, 1);
    for (uint64_t off = 0; off < entry.size(); off += stride) {
      if (probe_answer_valid(material, lane_id, nonce, entry.subspan(off, std::min(stride, entry.size() - off)))) {
        return true;
      }
    }
  }
  return false;
}

// Sends the ask every 250 ms and looks at what came back every 10 ms until a valid
// answer is there or the window closes.
bool udp_check(const Ticket& ticket, const SockAddr& to, const WaitClock& clock) {
  Result<LaneSocket> opened = probe_socket(to);
  if (!opened.ok()) return false;
  LaneSocket socket = std::move(opened).value();
  RecvPool pool = udp_recv_pool(socket.gro_segments, kRecvRoom);
  const Prk material = probe_key_material(ticket.s);
  ProbeNonce nonce{};
  random_bytes(nonce);
  const uint32_t lane_id = ticket.i.front();
  // Sealed once and sent again unchanged, at most six times in the window, so an answer to
  // whichever ask got through is valid.
  const ProbeDatagram ask = probe_ask(material, lane_id, nonce);
  const uint64_t deadline = clock.now_ns() + kProbeWindowNs;
  uint64_t next_ask = 0;
  for (uint64_t now = clock.now_ns(); now < deadline; now = clock.now_ns()) {
    if (now >= next_ask) {
      if (!udp_send(socket, to, ask, false, 0).ok()) return false;
      next_ask = now + kProbeAskEveryNs;
    }
    // Neither difference can wrap: the loop has now below the deadline, and next_ask was just
    // moved past now if it was due. At 1,495 ms the sleep is 5 ms, and the look after it still
    // counts.
    clock.sleep_ns(std::min({kProbeLookEveryNs, next_ask - now, deadline - now}));
    if (answer_waiting(socket, pool, material, lane_id, nonce)) return true;
  }
  return false;
}

}  // namespace

Prk probe_key_material(std::string_view s) {
  const Prk ticket_secret =
      hkdf_extract(kTicketSalt, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return hkdf_extract(kProbeSalt, ticket_secret);
}

ProbeDatagram probe_ask(const Prk& material, uint32_t lane_id, const ProbeNonce& nonce) {
  ProbeDatagram d;
  write_header(d, kProbeAskFlag, lane_id, nonce);
  PacketKey key = derive_packet_key(material, kProbeAskLabel, nonce);
  // Every probe seals packet number 0, but the key is derived from the nonce, so a new nonce
  // brings a new key.
  key.seal(0, d, kProbeAadLen);
  return d;
}

bool probe_answer_valid(const Prk& material, uint32_t lane_id, const ProbeNonce& nonce,
                        std::span<const uint8_t> datagram) {
  // The length comes first, as the nonce comparison and the copy below rely on 64 bytes.
  if (datagram.size() != kProbeLen || !std::equal(nonce.begin(), nonce.end(), datagram.begin() + 16)) return false;
  const Result<PacketHeader> header = header_decode(datagram);
  if (!header.ok()) return false;
  if (header->pn != 0 || header->conn_id != lane_id || static_cast<uint8_t>(header->packet_type) != kProbePacketType ||
      header->flag != kProbeAnswerFlag) {
    return false;
  }
  ProbeDatagram copy;
  std::copy(datagram.begin(), datagram.end(), copy.begin());
  PacketKey key = derive_packet_key(material, kProbeAnswerLabel, nonce);
  return key.open(0, copy, kProbeAadLen).ok();
}

std::optional<RouteKind> ticket_route_probe(const Ticket& ticket, const WaitClock& clock) {
  const std::string host = split_server_address(ticket.h, 0).host;
  const Result<SockAddr> resolved = resolve_addrs(host_without_brackets(host), ticket.p);
  if (!resolved.ok()) return std::nullopt;
  std::optional<SockAddr> tcp;
  if (ticket.t) tcp = resolved->with_port(*ticket.t);
  // `tcp` is captured by value because after a UDP answer the thread is released and may outlive
  // this call.
  Result<Thread<bool>> tcp_check = spawn_thread("tarlume-probe", [tcp] {
    if (!tcp) return false;
    return tcp_connect_within(*tcp, kProbeWindowNs).ok();
  });
  if (!ticket.i.empty() && udp_check(ticket, *resolved, clock)) {
    // The TCP answer no longer matters; the thread ends within its own limit.
    if (tcp_check.ok()) release_thread(std::move(tcp_check).value());
    return RouteKind::Udp;
  }
  if (!tcp_check.ok()) return std::nullopt;
  const Result<bool> connected = tcp_check->join();
  if (connected.ok() && *connected) return RouteKind::Tcp;
  return std::nullopt;
}

}  // namespace tarlume
