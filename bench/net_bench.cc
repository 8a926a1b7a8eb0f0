// The lane socket layer on loopback, beside plain system-call loops in the same run.
//
// Each round sends one run of 1472-byte datagrams and receives all of it on one thread:
// on loopback the kernel delivers during the send, so a round measures the send and
// receive paths without any queueing between threads. The Raw* cases are the same
// system calls written out by hand on sockets with the same options (the lane
// socket's packet-info, TOS and timestamp options cost the kernel a control message
// per datagram, so the baseline pays them too); RawBare* drops those options to show
// what they cost. ConnSendPacket seals each packet in the connection's scratch buffer
// and sends it alone, beside LaneSendOne, the same datagram sent unsealed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "engine/net/conn.h"
#include "engine/net/lane_socket.h"

namespace tarlume {
namespace {

constexpr size_t kDatagram = 1472;
constexpr size_t kGsoRun = 44;    // 44 x 1472 = 64768 bytes, the most one send carries
constexpr size_t kBatchRun = 32;  // one recvmmsg of a plain pool takes 32
constexpr double kSeconds = 2.0;

struct LanePair {
  LaneSocket tx;
  LaneSocket rx;
  SockAddr rx_addr;
};

bool make_lane_pair(LanePair& p) {
  const SockAddr lo = *SockAddr::parse("127.0.0.1:0");
  Result<LaneSocket> tx = udp_bind(lo);
  Result<LaneSocket> rx = udp_bind(lo);
  if (!tx.ok() || !rx.ok()) return false;
  Result<SockAddr> a = udp_local_addr(*rx);
  if (!a.ok()) return false;
  p.tx = std::move(tx).value();
  p.rx = std::move(rx).value();
  p.rx_addr = *a;
  return true;
}

void count_rate(benchmark::State& state, size_t per_round) {
  const auto datagrams = static_cast<double>(state.iterations() * per_round);
  state.counters["dgram/s"] = benchmark::Counter(datagrams, benchmark::Counter::kIsRate);
  state.counters["Gbit/s"] =
      benchmark::Counter(datagrams * kDatagram * 8 / 1e9, benchmark::Counter::kIsRate);
}

// Receives until `want` datagrams arrived; false when the kernel lost some.
bool lane_drain(LaneSocket& rx, RecvPool& pool, size_t want) {
  size_t got = 0;
  while (got < want) {
    Result<size_t> n = udp_recv(rx, pool);
    if (!n.ok()) return false;
    if (*n == 0 && !udp_wait_readable(rx, 100000000)) return false;
    for (size_t i = 0; i < *n; ++i) {
      const RecvMeta& m = pool.meta(i);
      got += m.stride == 0 ? 1 : (m.len + m.stride - 1) / m.stride;
    }
  }
  return true;
}

void BM_LaneGsoToGro(benchmark::State& state) {
  LanePair p;
  if (!make_lane_pair(p) || p.tx.gso_segments < 2 || p.rx.gro_segments < 2) {
    state.SkipWithError("no UDP GSO/GRO on this kernel");
    return;
  }
  RecvPool pool = udp_recv_pool(p.rx.gro_segments, 1500);
  const size_t run = udp_gso_run_max(p.tx, kDatagram);
  std::vector<uint8_t> buf(run * kDatagram, 0x5a);
  for (auto _ : state) {
    if (!udp_send(p.tx, p.rx_addr, buf, true, kDatagram).ok() || !lane_drain(p.rx, pool, run)) {
      state.SkipWithError("send or receive failed");
      return;
    }
  }
  count_rate(state, run);
}
BENCHMARK(BM_LaneGsoToGro)->MinTime(kSeconds)->UseRealTime();

void BM_LaneMmsg(benchmark::State& state) {
  LanePair p;
  if (!make_lane_pair(p)) {
    state.SkipWithError("bind failed");
    return;
  }
  RecvPool pool = udp_recv_pool(1, 1500);
  std::vector<uint8_t> buf(kBatchRun * kDatagram, 0x5a);
  for (auto _ : state) {
    if (!udp_send_batch(p.tx, p.rx_addr, buf, kDatagram).ok() ||
        !lane_drain(p.rx, pool, kBatchRun)) {
      state.SkipWithError("send or receive failed");
      return;
    }
  }
  count_rate(state, kBatchRun);
}
BENCHMARK(BM_LaneMmsg)->MinTime(kSeconds)->UseRealTime();

// One sealed 1472-byte packet per round, against the bare send of one such datagram.
void BM_ConnSendPacket(benchmark::State& state) {
  LanePair p;
  if (!make_lane_pair(p)) {
    state.SkipWithError("bind failed");
    return;
  }
  Prk master{};
  master.fill(0x42);
  Conn conn(master, Direction::ClientToServer, std::move(p.tx), p.rx_addr, 1);
  RecvPool pool = udp_recv_pool(1, 1500);
  const std::vector<uint8_t> payload(kDatagram - kHeaderLen - kTagLen, 0x5a);
  // A lane loop reads the clock once per batch and passes it to every send.
  uint64_t now = 1;
  for (auto _ : state) {
    if (!conn_send_packet(conn, PacketType::Data, payload, now++).ok() ||
        !lane_drain(p.rx, pool, 1)) {
      state.SkipWithError("send or receive failed");
      return;
    }
  }
  count_rate(state, 1);
}
BENCHMARK(BM_ConnSendPacket)->MinTime(kSeconds)->UseRealTime();

void BM_LaneSendOne(benchmark::State& state) {
  LanePair p;
  if (!make_lane_pair(p)) {
    state.SkipWithError("bind failed");
    return;
  }
  RecvPool pool = udp_recv_pool(1, 1500);
  const std::vector<uint8_t> buf(kDatagram, 0x5a);
  for (auto _ : state) {
    if (!udp_send(p.tx, p.rx_addr, buf, false, 0).ok() || !lane_drain(p.rx, pool, 1)) {
      state.SkipWithError("send or receive failed");
      return;
    }
  }
  count_rate(state, 1);
}
BENCHMARK(BM_LaneSendOne)->MinTime(kSeconds)->UseRealTime();

// --- The same system calls by hand --------------------------------------------------

struct RawPair {
  int tx = -1;
  int rx = -1;
  sockaddr_in rx_addr{};
  ~RawPair() {
    if (tx >= 0) ::close(tx);
    if (rx >= 0) ::close(rx);
  }
};

void raw_options(int fd, bool lane_options, bool gro) {
  int one = 1;
  int big = 64 << 20;
  if (lane_options) {
    setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  }
  if (gro) setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
}

bool make_raw_pair(RawPair& p, bool lane_options, bool gro) {
  p.tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  p.rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  if (bind(p.tx, sa, sizeof a) != 0 || bind(p.rx, sa, sizeof a) != 0) return false;
  socklen_t len = sizeof p.rx_addr;
  getsockname(p.rx, reinterpret_cast<sockaddr*>(&p.rx_addr), &len);
  raw_options(p.tx, lane_options, false);
  raw_options(p.rx, lane_options, gro);
  return true;
}

// recvmmsg until `want` datagrams, taking the GRO segment size from the control data.
bool raw_drain(int fd, std::vector<uint8_t>& bufs, size_t slot, size_t slots, size_t want) {
  mmsghdr hdr[32];
  iovec iov[32];
  sockaddr_in from[32];
  alignas(cmsghdr) char ctl[32][256];
  size_t got = 0;
  while (got < want) {
    for (size_t i = 0; i < slots; ++i) {
      iov[i] = {bufs.data() + i * slot, slot};
      msghdr& h = hdr[i].msg_hdr;
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = ctl[i];
      h.msg_controllen = sizeof ctl[i];
      h.msg_flags = 0;
    }
    const int n = recvmmsg(fd, hdr, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) return false;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      size_t seg = hdr[i].msg_len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&hdr[i].msg_hdr); c; c = CMSG_NXTHDR(&hdr[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int s;
          memcpy(&s, CMSG_DATA(c), sizeof s);
          seg = static_cast<size_t>(s);
        }
      }
      got += seg ? (hdr[i].msg_len + seg - 1) / seg : 1;
    }
  }
  return true;
}

void raw_gso(benchmark::State& state, bool lane_options) {
  RawPair p;
  if (!make_raw_pair(p, lane_options, true)) {
    state.SkipWithError("bind failed");
    return;
  }
  std::vector<uint8_t> buf(kGsoRun * kDatagram, 0x5a);
  std::vector<uint8_t> bufs(10 * 96000);
  for (auto _ : state) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &p.rx_addr;
    msg.msg_namelen = sizeof p.rx_addr;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = kDatagram;
    memcpy(CMSG_DATA(c), &seg, sizeof seg);
    if (sendmsg(p.tx, &msg, 0) < 0 || !raw_drain(p.rx, bufs, 96000, 10, kGsoRun)) {
      state.SkipWithError("send or receive failed");
      return;
    }
  }
  count_rate(state, kGsoRun);
}

void raw_mmsg(benchmark::State& state, bool lane_options) {
  RawPair p;
  if (!make_raw_pair(p, lane_options, true)) {
    state.SkipWithError("bind failed");
    return;
  }
  std::vector<uint8_t> buf(kBatchRun * kDatagram, 0x5a);
  std::vector<uint8_t> bufs(32 * 1500);
  mmsghdr hdr[kBatchRun];
  iovec iov[kBatchRun];
  for (auto _ : state) {
    for (size_t i = 0; i < kBatchRun; ++i) {
      iov[i] = {buf.data() + i * kDatagram, kDatagram};
      hdr[i].msg_hdr = msghdr{};
      hdr[i].msg_hdr.msg_name = &p.rx_addr;
      hdr[i].msg_hdr.msg_namelen = sizeof p.rx_addr;
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < kBatchRun) {
      const int n = sendmmsg(p.tx, hdr + sent, static_cast<unsigned>(kBatchRun - sent), 0);
      if (n <= 0) {
        state.SkipWithError("send failed");
        return;
      }
      sent += static_cast<size_t>(n);
    }
    if (!raw_drain(p.rx, bufs, 1500, 32, kBatchRun)) {
      state.SkipWithError("receive failed");
      return;
    }
  }
  count_rate(state, kBatchRun);
}

void BM_RawGsoToGro(benchmark::State& state) { raw_gso(state, true); }
BENCHMARK(BM_RawGsoToGro)->MinTime(kSeconds)->UseRealTime();
void BM_RawMmsg(benchmark::State& state) { raw_mmsg(state, true); }
BENCHMARK(BM_RawMmsg)->MinTime(kSeconds)->UseRealTime();
void BM_RawBareGsoToGro(benchmark::State& state) { raw_gso(state, false); }
BENCHMARK(BM_RawBareGsoToGro)->MinTime(kSeconds)->UseRealTime();
void BM_RawBareMmsg(benchmark::State& state) { raw_mmsg(state, false); }
BENCHMARK(BM_RawBareMmsg)->MinTime(kSeconds)->UseRealTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
