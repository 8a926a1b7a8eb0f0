#include "receive/route/route_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/net/net.h"
#include "proto/protocol_constants.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

constexpr uint8_t kProbeByte0 = kProtocolVersion << 4 | kProbePacketType;
constexpr size_t kRecvRoom = 2048;

void write_header(ProbeDatagram& d, uint8_t flag, uint32_t lane_id, const ProbeNonce& nonce) {
  d.fill(0);
  d[0] = kProbeByte0;
  d[1] = flag;
  store_be32(d.data() + 4, lane_id);
  std::copy(nonce.begin(), nonce.end(), d.begin() + 16);
}

// A UDP socket bound to the unspecified address of `to`'s family and connected to it.
Result<UniqueFd> probe_socket(const SockAddr& to) {
  UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::last_os();
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(to.family());
  const socklen_t any_len = to.is_ipv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), any_len) != 0) return Error::last_os();
  while (::connect(fd.get(), to.sa(), to.len()) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return fd;
}

void set_receive_limit(int fd, uint64_t ns) {
  const uint64_t us = std::max<uint64_t>(ns / 1000, 1);
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends the ask every 250 ms until a valid answer comes or the window closes.
bool udp_check(const Ticket& ticket, const SockAddr& to, const ProbeClock& clock) {
  Result<UniqueFd> opened = probe_socket(to);
  if (!opened.ok()) return false;
  const UniqueFd fd = std::move(opened).value();
  const Prk material = probe_key_material(ticket.s);
  ProbeNonce nonce{};
  random_bytes(nonce);
  const uint32_t lane_id = ticket.i.front();
  const ProbeDatagram ask = probe_ask(material, lane_id, nonce);
  std::array<uint8_t, kRecvRoom> room{};
  const uint64_t deadline = clock.now_ns() + kProbeWindowNs;
  for (uint64_t now = clock.now_ns(); now < deadline; now = clock.now_ns()) {
    if (::send(fd.get(), ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return false;
    const uint64_t listen_until = std::min(now + kProbeAskEveryNs, deadline);
    for (uint64_t at = now; at < listen_until; at = clock.now_ns()) {
      set_receive_limit(fd.get(), std::min(kProbeAskEveryNs, listen_until - at));
      const ssize_t got = ::recv(fd.get(), room.data(), room.size(), 0);
      if (got < 0) break;  // timed out, refused or interrupted: ask again
      if (probe_answer_valid(material, lane_id, nonce, std::span<const uint8_t>(room.data(), size_t(got)))) {
        return true;
      }
    }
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
  key.seal(0, d, kProbeAadLen);
  return d;
}

bool probe_answer_valid(const Prk& material, uint32_t lane_id, const ProbeNonce& nonce,
                        std::span<const uint8_t> datagram) {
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

ProbeClock ProbeClock::system() { return ProbeClock{[] { return clock_now_ns(); }}; }

std::optional<RouteKind> ticket_route_probe(const Ticket& ticket, const ProbeClock& clock) {
  const std::string host = split_server_address(ticket.h, 0).host;
  const Result<SockAddr> resolved = resolve_addrs(host_without_brackets(host), ticket.p);
  if (!resolved.ok()) return std::nullopt;
  std::optional<SockAddr> tcp;
  if (ticket.t) tcp = resolved->with_port(*ticket.t);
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
