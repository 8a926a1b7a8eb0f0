#include "tests/peer/udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "engine/net/conn.h"
#include "proto/crypto.h"
#include "proto/wire.h"

namespace tarlume::testpeer {
namespace {

constexpr uint64_t kPollNs = 2000000;
// Room for the largest hello a client sends (9001 less the IPv4 overhead).
constexpr uint64_t kLargestHello = 9216;
constexpr size_t kTooManyIds = kMaxLaneIds + 1;
constexpr std::string_view kUndecodableBody = "not a hello body";

bool is_loopback(const SockAddr& a) {
  if (a.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a.sa());
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.sa());
  return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

// Whether the calling thread has entered a network namespace other than the process's
// own (a test's, with setns): only there may the peer use addresses beyond loopback.
bool in_private_network_namespace() {
  struct stat mine {};
  struct stat process {};
  if (::stat("/proc/thread-self/ns/net", &mine) != 0 ||
      ::stat("/proc/self/ns/net", &process) != 0) {
    return false;
  }
  return mine.st_ino != process.st_ino || mine.st_dev != process.st_dev;
}

Nonce nonce_of(std::span<const uint8_t> datagram) {
  Nonce n{};
  std::memcpy(n.data(), datagram.data() + kHeaderLen, n.size());
  return n;
}

// The body of an opened hello or answer, empty when its length field is wrong.
std::string body_of(std::span<const uint8_t> opened) {
  const size_t len = size_t{opened[kHelloAadLen]} << 8 | opened[kHelloAadLen + 1];
  if (len + kHelloFrameLen > opened.size()) return {};
  return std::string(reinterpret_cast<const char*>(opened.data()) + kHelloBodyAt, len);
}

uint32_t random_id() {
  uint32_t id = 0;
  while (id == 0) {
    std::array<uint8_t, 4> b{};
    random_bytes(b);
    id = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  }
  return id;
}

}  // namespace

class UdpPeer::Key {
  friend class UdpPeer;
  Key() = default;
};

struct UdpPeer::Impl {
  struct Session {
    std::vector<uint32_t> ids;
    uint64_t lanes = 1;
  };
  struct Lane {
    Conn conn;
    size_t session = 0;
  };
  using HelloKey = std::pair<uint32_t, Nonce>;

  UdpPeerOptions options;
  LaneSocket socket;
  SockAddr address;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> dropped{0};
  uint64_t ignored = 0;  // hellos let pass under ignore_hellos

  // The peer thread's own.
  std::vector<Session> sessions;
  std::vector<Lane> lanes;
  std::map<uint32_t, size_t> by_conn_id;   // lane by the id of its packets
  std::map<HelloKey, size_t> by_hello;     // lane by the id and nonce of its hellos
  std::map<uint32_t, size_t> further_ids;  // session by the ids of lanes not yet opened
  std::vector<uint64_t> sent_pns;

  mutable std::mutex mutex;  // over the observations below
  mutable std::condition_variable hello_seen;
  std::vector<SeenHello> seen;
  std::vector<Msg> messages;
  std::vector<PeerLane> lane_info;

  void run();
  void handle(std::span<uint8_t> datagram, const SockAddr& source);
  void note_hello(std::span<const uint8_t> datagram, const PacketHeader& header);
  void open_lane(std::span<uint8_t> datagram, const PacketHeader& header, const SockAddr& source);
  void answer_hello(Lane& lane, std::span<uint8_t> datagram);
  void answer_undecodable(Lane& lane, std::span<uint8_t> datagram);
  void on_packet(Lane& lane, std::span<uint8_t> datagram);
  uint32_t fresh_id() const;
};

void UdpPeer::Impl::run() {
  RecvPool pool = udp_recv_pool(socket.gro_segments, kLargestHello);
  while (!stop.load(std::memory_order_relaxed)) {
    if (udp_wait_readable(socket, kPollNs)) {
      const Result<size_t> got = udp_recv(socket, pool);
      for (size_t i = 0; got.ok() && i < *got; ++i) {
        const RecvMeta& meta = pool.meta(i);
        const uint64_t stride = std::max<uint64_t>(meta.stride, 1);
        const std::span<uint8_t> entry = pool.buffer(i).first(meta.len);
        for (uint64_t off = 0; off < meta.len; off += stride) {
          handle(entry.subspan(off, std::min(stride, meta.len - off)), meta.source);
        }
      }
    }
    if (options.silent_after_handshake) continue;
    const uint64_t now = clock_now_ns();
    for (Lane& lane : lanes) {
      (void)ctrl_send_pending(lane.conn, now, sent_pns);
      sent_pns.clear();
    }
  }
}

void UdpPeer::Impl::handle(std::span<uint8_t> datagram, const SockAddr& source) {
  if (options.drop_above != 0 && datagram.size() > options.drop_above) {
    dropped.fetch_add(1);
    return;
  }
  const Result<PacketHeader> header = header_decode(datagram);
  if (!header.ok()) return;
  if (header->packet_type == PacketType::Hello) {
    note_hello(datagram, *header);
    if (ignored < options.ignore_hellos) {
      ++ignored;
      return;
    }
    if (datagram.size() < kHelloFrameLen) return;
    const auto found = by_hello.find({header->conn_id, nonce_of(datagram)});
    if (found != by_hello.end()) {
      answer_hello(lanes[found->second], datagram);
    } else {
      open_lane(datagram, *header, source);
    }
    return;
  }
  const auto found = by_conn_id.find(header->conn_id);
  if (found != by_conn_id.end()) on_packet(lanes[found->second], datagram);
}

void UdpPeer::Impl::note_hello(std::span<const uint8_t> datagram, const PacketHeader& header) {
  SeenHello hello{datagram.size(), header.flag, header.conn_id, header.pn, {}, {}};
  if (datagram.size() >= kHelloFrameLen) {
    hello.client_nonce = nonce_of(datagram);
    PacketKey key = derive_hello_key(options.secret, hello.client_nonce);
    std::vector<uint8_t> copy(datagram.begin(), datagram.end());
    if (key.open(header.pn, copy, kHelloAadLen).ok()) hello.body = body_of(copy);
  }
  {
    const std::lock_guard lock(mutex);
    seen.push_back(std::move(hello));
  }
  hello_seen.notify_all();
}

void UdpPeer::Impl::open_lane(std::span<uint8_t> datagram, const PacketHeader& header,
                              const SockAddr& source) {
  if (options.never_answer) return;
  const Nonce client_nonce = nonce_of(datagram);
  PacketKey hello_key = derive_hello_key(options.secret, client_nonce);
  std::vector<uint8_t> opened(datagram.begin(), datagram.end());
  if (!hello_key.open(header.pn, opened, kHelloAadLen).ok()) return;
  const HelloBody body = hello_body_read(body_of(opened)).value_or(HelloBody{});
  const uint64_t granted =
      options.lanes != 0 ? options.lanes : std::max<uint64_t>(body.lanes.value_or(1), 1);

  // The flag byte says who names the lanes: 0 leaves it to us.
  const bool we_name = header.flag == 0;
  size_t session = sessions.size();
  uint32_t lane_id = header.conn_id;
  if (const auto further = further_ids.find(header.conn_id);
      !we_name && further != further_ids.end()) {
    session = further->second;
    further_ids.erase(further);
  } else {
    Session fresh{{}, granted};
    if (we_name) {
      for (uint64_t i = 0; i < granted; ++i) fresh.ids.push_back(fresh_id());
      lane_id = fresh.ids.front();
      for (size_t i = 1; i < fresh.ids.size(); ++i) further_ids[fresh.ids[i]] = session;
    }
    sessions.push_back(std::move(fresh));
  }
  std::vector<uint32_t> ids = sessions[session].ids;
  if (options.answer_fault == AnswerFault::TooManyIds) {
    if (ids.empty()) ids.push_back(lane_id);
    while (ids.size() < kTooManyIds) ids.push_back(fresh_id());
  }
  const uint32_t answer_id =
      options.answer_fault == AnswerFault::OtherConnId ? lane_id + 1 : lane_id;

  LaneSocket lane_socket;
  lane_socket.fd.reset(::fcntl(socket.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lane_socket.fd) return;
  lane_socket.gso_segments = socket.gso_segments;
  lane_socket.gro_segments = socket.gro_segments;

  Nonce server_nonce{};
  random_bytes(server_nonce);
  Prk master = derive_session_master(options.secret, client_nonce, server_nonce);
  Conn conn(master, Direction::ServerToClient, std::move(lane_socket), source, answer_id);
  conn.answering = true;
  conn.datagram_size = datagram.size();
  conn.last_recv_ns = clock_now_ns();
  conn.hello_state = std::make_unique<HelloState>(HelloState{std::move(hello_key),
                                                             derive_answer_key(master),
                                                             client_nonce,
                                                             server_nonce,
                                                             ids,
                                                             {},
                                                             options.grant.error,
                                                             0,
                                                             sessions[session].lanes,
                                                             header.conn_id,
                                                             options.grant.pull,
                                                             options.grant.put});
  OPENSSL_cleanse(master.data(), master.size());

  const size_t index = lanes.size();
  lanes.push_back(Lane{std::move(conn), session});
  by_conn_id[answer_id] = index;
  by_hello[{header.conn_id, client_nonce}] = index;
  {
    const std::lock_guard lock(mutex);
    lane_info.push_back(
        PeerLane{answer_id, header.conn_id, server_nonce, ids, sessions[session].lanes});
  }
  answer_hello(lanes[index], datagram);
}

void UdpPeer::Impl::answer_hello(Lane& lane, std::span<uint8_t> datagram) {
  if (options.answer_fault == AnswerFault::Undecodable) {
    answer_undecodable(lane, datagram);
    return;
  }
  (void)hello_reanswer(lane.conn, datagram);
}

// hello_reanswer always writes a good body; this fault needs one it cannot write, so
// the peer answers these hellos itself, cached per size as the engine does.
void UdpPeer::Impl::answer_undecodable(Lane& lane, std::span<uint8_t> datagram) {
  HelloState& hs = *lane.conn.hello_state;
  const Result<PacketHeader> header = header_decode(datagram);
  if (!header.ok() || datagram.size() < kHelloMinAnswer) return;
  if (!hs.hello_key.open(header->pn, datagram, kHelloAadLen).ok()) return;
  const auto cached =
      std::find_if(hs.answers.begin(), hs.answers.end(),
                   [&](const std::vector<uint8_t>& a) { return a.size() == datagram.size(); });
  if (cached == hs.answers.end()) {
    std::vector<uint8_t> answer(datagram.size());
    if (!hello_packet_write(hs.answer_key, PacketType::HelloAnswer, 1, lane.conn.conn_id,
                            hs.next_answer_pn++, hs.server_nonce, kUndecodableBody, answer)
             .ok()) {
      return;
    }
    hs.answers.push_back(std::move(answer));
    (void)udp_send(lane.conn.socket, lane.conn.peer, hs.answers.back(), false, 0);
    return;
  }
  (void)udp_send(lane.conn.socket, lane.conn.peer, *cached, false, 0);
}

void UdpPeer::Impl::on_packet(Lane& lane, std::span<uint8_t> datagram) {
  if (options.silent_after_handshake) return;
  Result<OpenedPacket> packet = conn_open_packet(lane.conn, datagram);
  if (!packet.ok()) {
    ++lane.conn.rejected;
    return;
  }
  lane.conn.last_recv_ns = clock_now_ns();
  if (packet->type != PacketType::Control) return;
  Result<std::optional<Msg>> msg = ctrl_recv(lane.conn, packet->payload);
  if (!msg.ok() || !*msg) return;
  ctrl_queue_msg(lane.conn, **msg);
  const std::lock_guard lock(mutex);
  messages.push_back(std::move(**msg));
}

uint32_t UdpPeer::Impl::fresh_id() const {
  for (;;) {
    const uint32_t id = random_id();
    if (!by_conn_id.contains(id) && !further_ids.contains(id)) return id;
  }
}

// --- UdpPeer ---------------------------------------------------------------------

Result<std::unique_ptr<UdpPeer>> UdpPeer::start(UdpPeerOptions options) {
  const std::optional<SockAddr> listen = SockAddr::parse(options.listen);
  if (!listen) return Error::msg("cannot read the listening address " + options.listen);
  if (!is_loopback(*listen) && !in_private_network_namespace()) {
    return Error::msg("the test peer listens on loopback only");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  TL_ASSIGN(impl->socket, udp_bind(*listen));
  TL_ASSIGN(impl->address, udp_local_addr(impl->socket));
  auto peer = std::make_unique<UdpPeer>(Key(), std::move(impl));
  Impl* run = peer->impl_.get();
  TL_ASSIGN(Thread<void> thread, spawn_thread("tl-test-peer", [run] { run->run(); }));
  peer->thread_.emplace(std::move(thread));
  return peer;
}

UdpPeer::UdpPeer(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpPeer::~UdpPeer() {
  impl_->stop.store(true);
  if (thread_) (void)thread_->join();
}

const SockAddr& UdpPeer::address() const { return impl_->address; }

uint64_t UdpPeer::dropped() const { return impl_->dropped.load(); }

std::vector<SeenHello> UdpPeer::hellos() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenHello> UdpPeer::hellos_when(size_t count, uint64_t timeout_ns) const {
  std::unique_lock lock(impl_->mutex);
  impl_->hello_seen.wait_for(lock, std::chrono::nanoseconds(timeout_ns),
                             [&] { return impl_->seen.size() >= count; });
  return impl_->seen;
}

std::vector<Msg> UdpPeer::messages() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->messages;
}

std::vector<PeerLane> UdpPeer::lanes() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->lane_info;
}

}  // namespace tarlume::testpeer
