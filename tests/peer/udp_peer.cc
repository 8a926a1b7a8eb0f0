#include "tests/peer/udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "blake3.h"
#include "engine/net/bits.h"
#include "engine/net/conn.h"
#include "engine/net/ranges.h"
#include "engine/data/file_source.h"
#include "engine/sender/send_lane.h"
#include "engine/sender/sender_lanes.h"
#include "proto/crypto.h"
#include "proto/hex.h"
#include "proto/wire.h"
#include "tests/peer/peer_address.h"
#include "tests/peer/peer_source.h"
#include "tests/peer/probe_peer.h"
#include "tests/support/send_settings.h"

namespace tarlume::testpeer {
namespace {

constexpr uint64_t kPollNs = 2000000;
// Room for the largest hello a client sends (9001 less the IPv4 overhead).
constexpr uint64_t kLargestHello = 9216;
constexpr size_t kTooManyIds = kMaxLaneIds + 1;
constexpr std::string_view kUndecodableBody = "not a hello body";

// Datagrams a lane's inbox holds before further arrivals are lost, as a socket
// buffer would lose them.
constexpr size_t kInboxLimit = 4096;
// Blocks a lane claims at a time: one offloaded send's worth.
constexpr uint64_t kChunkBlocks = 64;
// Packets of a lane in flight at most; a power of two, so a packet number finds its
// record by masking. At 1,448-byte blocks this covers a 256 MiB window.
constexpr uint64_t kRecordSlots = uint64_t{1} << 18;
// A packet is lost once a packet this many numbers later is acknowledged, or after
// max(50 ms, 4 round trips) without an acknowledgement.
constexpr uint64_t kLossAfterPackets = 3;
constexpr uint64_t kLossAfterNs = 50000000;
// Lanes other than lane 0 wait this long after the Accept unless the script wants
// data at once: the receiver hands those lanes their writers after it accepted.
constexpr uint64_t kLaterLaneDelayNs = 10000000;
// Pacing that fell behind (a late wake) catches up by at most this much at once.
constexpr uint64_t kBurstNs = 2000000;
constexpr int kBatchesPerTurn = 8;
// A lane that has heard nothing for this long sends no more data.
constexpr uint64_t kQuietStopNs = 3000000000;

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

void raise_to(std::atomic<uint64_t>& value, uint64_t at_least) {
  uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least)) {
  }
}

// The file a script sends, mapped read-only: lanes copy block bytes straight from the
// mapping into their packets, with no read call per block.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  }

  Status open(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      return Error::last_os().context("cannot open the file to send " + path);
    }
    size_ = static_cast<uint64_t>(st.st_size);
    if (size_ == 0) return {};
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (at == MAP_FAILED) return Error::last_os().context("cannot open the file to send " + path);
    data_ = static_cast<const uint8_t*>(at);
    (void)::madvise(at, size_, MADV_SEQUENTIAL);
    return {};
  }

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

std::string blake3_hex(std::span<const uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hex_encode(out);
}

// One sent packet of a lane that carried a block.
struct Record {
  uint64_t pn = UINT64_MAX;  // the slot holds another packet's record when it differs
  uint64_t block = 0;
  uint64_t sent_ns = 0;
  bool open = false;  // neither acknowledged nor given up as lost
};

}  // namespace

class UdpPeer::Key {
  friend class UdpPeer;
  Key() = default;
};

struct UdpPeer::Impl {
  // What one session sends, shared by its lanes. Every block is sent and resent only
  // by the lane that claimed its chunk, so only that lane sets its bit in `done`.
  struct Plan {
    uint64_t size = 0;
    uint64_t block = 1;
    uint64_t blocks = 0;
    BlockBitmap done;  // acknowledged, or held by the receiver
    std::atomic<bool> accepted{false};  // release: have marked, credit and time set
    std::atomic<uint64_t> accepted_ns{0};
    std::atomic<uint64_t> credit{0};  // the largest credit any lane heard
    std::atomic<uint64_t> until{UINT64_MAX};
    std::atomic<uint64_t> next_chunk{0};
    uint64_t lanes = 1;                   // the session's
    std::atomic<uint64_t> first_claims{0};  // lanes that have claimed a chunk
    std::atomic<bool> close_acked{false};   // the last block's hold under CloseWhen::BeforeDone
    std::atomic<uint64_t> passed{0};  // blocks the chunk cursors went past: sent or skipped
    std::atomic<uint64_t> blocks_sent{0};
    std::atomic<uint64_t> blocks_resent{0};
    std::atomic<uint64_t> blocks_skipped{0};
    std::atomic<uint64_t> bytes_sent{0};
    SendCounts flags;  // under the peer's mutex; the counters are the atomics above
  };
  struct Session {
    std::vector<uint32_t> ids;
    // What the first hello asked of a listener.
    std::vector<std::string> want;
    std::optional<std::string> to;
    uint64_t lanes = 1;
    size_t opened = 0;
    std::unique_ptr<Plan> plan;  // with a send script
    // Receiving or an engine send: the session's lanes in the order they opened, and the
    // thread that runs them once all have (from then on the dispatcher leaves them alone).
    std::vector<size_t> members;
    bool running = false;
    std::optional<Thread<void>> runner;
  };
  struct Lane {
    Lane(Conn c, Session& s, size_t i) : conn(std::move(c)), session(s), index(i) {}
    Conn conn;  // the lane thread's alone once it runs
    Session& session;
    const size_t index;  // within the session; lane 0 holds the conversation
    std::mutex mutex;    // over the inbox and its spare buffers
    std::condition_variable wake;
    std::vector<std::vector<uint8_t>> inbox;
    std::vector<std::vector<uint8_t>> spare;
    std::optional<Thread<void>> thread;
  };
  // A lane thread's sending state.
  struct Sender {
    std::vector<Record> records;
    uint64_t tail = 0;  // lowest packet number whose record may still be open
    std::optional<uint64_t> largest_acked;
    uint64_t srtt_ns = 0;
    std::vector<uint64_t> resend;  // lost blocks, taken from resend_at on
    size_t resend_at = 0;
    uint64_t chunk_next = 0;  // the claimed chunk's blocks not yet passed
    uint64_t chunk_end = 0;
    uint64_t next_send_ns = 0;
    bool started = false;
    bool claimed = false;  // a chunk at some time
    std::vector<uint8_t> packets;  // one batch, built and sealed in place
    AckFrame frame;
  };
  // Lane 0's side of the conversation.
  struct Talk {
    bool accepted = false;
    bool data_held = false;  // accepted, but the early Hash is not yet acknowledged
    bool eof_sent = false;
    bool hash_sent = false;
    uint32_t hash_seq = 0;
    bool close_sent = false;
    uint32_t close_seq = 0;
    bool all_acked = false;
    bool ended = false;
    uint64_t scan = 0;  // blocks below are done
    std::optional<MsgDone> done;
  };
  using HelloKey = std::pair<uint32_t, Nonce>;

  UdpPeerOptions options;
  LaneSocket socket;
  SockAddr address;
  std::optional<Prk> probe_material;  // of options.probe_secret
  Mapping file;  // what a send script sends
  std::string hash_text;  // the Hash a script sends
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> dropped{0};
  uint64_t ignored = 0;  // hellos let pass under ignore_hellos

  // The receiving thread's own (the lanes themselves are reached through their inbox).
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::map<uint32_t, size_t> by_conn_id;   // lane by the id of its packets
  std::map<HelloKey, size_t> by_hello;     // lane by the id and nonce of its hellos
  std::map<uint32_t, size_t> further_ids;  // session by the ids of lanes not yet opened

  mutable std::mutex mutex;  // over the observations below
  mutable std::condition_variable hello_seen;
  mutable std::condition_variable sender_ended;
  std::vector<SeenHello> seen;
  std::vector<Msg> messages;
  std::vector<PeerLane> lane_info;
  const Plan* latest = nullptr;  // the newest session's, which the counts report
  mutable std::condition_variable receive_ended;
  std::vector<ReceiveOutcome> outcomes;
  std::vector<EngineSendEnd> engine_sends;
  // Receiving, shared by the sessions' threads.
  ReceiveWatch watch;
  ReceiveStop receive_stop;

  void run();
  void handle(std::span<uint8_t> datagram, const SockAddr& source);
  void note_hello(std::span<const uint8_t> datagram, const PacketHeader& header);
  void open_lane(std::span<uint8_t> datagram, const PacketHeader& header, const SockAddr& source);
  void deliver(Lane& lane, std::span<const uint8_t> datagram);
  void answer_hello(Lane& lane, std::span<uint8_t> datagram);
  void answer_undecodable(Lane& lane, std::span<uint8_t> datagram);
  uint32_t fresh_id() const;
  void stop_lanes();
  void start_session(Session& session);
  bool owns_lanes() const { return options.receive || options.engine_send; }
  // A scripted sender past its silent_after_bytes: nothing more goes out, nothing is read.
  bool silenced(const Lane& lane) const {
    const uint64_t after = options.send ? options.send->silent_after_bytes : 0;
    return after != 0 && lane.session.plan &&
           lane.session.plan->bytes_sent.load(std::memory_order_relaxed) >= after;
  }

  // On the lane's thread.
  void lane_run(Lane& lane);
  void take(Lane& lane, Sender& sender, Talk& talk, std::span<uint8_t> datagram, uint64_t now);
  void on_msg(Lane& lane, Talk& talk, const Msg& msg, uint64_t now);
  void on_ack(Lane& lane, Sender& sender, std::span<const uint8_t> payload, uint64_t now);
  void talk_begin(Lane& lane, Talk& talk);
  void release_data(Plan& plan, uint64_t now);
  void talk_step(Lane& lane, Talk& talk, uint64_t now);
  void queue_hash(Lane& lane, Talk& talk);
  void queue_close(Lane& lane, Talk& talk);
  void find_lost(Lane& lane, Sender& sender, uint64_t now);
  std::optional<uint64_t> data_step(Lane& lane, Sender& sender, uint64_t now);
  uint64_t send_batch(Lane& lane, Sender& sender, uint64_t now);
  std::optional<std::pair<uint64_t, bool>> next_block(Plan& plan, Sender& sender,
                                                      uint64_t limit, uint64_t credit,
                                                      uint64_t& passed);
  void set_flag(Plan& plan, bool SendCounts::*flag);
  SendCounts counts() const;
};

void UdpPeer::Impl::run() {
  RecvPool pool = udp_recv_pool(socket.gro_segments, kLargestHello);
  while (!stop.load(std::memory_order_relaxed)) {
    if (!udp_wait_readable(socket, kPollNs)) continue;
    if (!udp_recv(socket, pool).ok()) continue;
    for_each_datagram(pool, [this](std::span<uint8_t> datagram, const SockAddr& source) { handle(datagram, source); });
  }
}

void UdpPeer::Impl::handle(std::span<uint8_t> datagram, const SockAddr& source) {
  if (options.drop_above != 0 && datagram.size() > options.drop_above) {
    dropped.fetch_add(1);
    return;
  }
  if (probe_material && probe_ask_opens(*probe_material, datagram)) {
    const std::vector<uint8_t> answer =
        probe_reply(*probe_material, datagram.first<64>(), ProbeReply::Valid);
    (void)udp_send(socket, source, answer, false, 0);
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
    if (found != by_hello.end() && owns_lanes()) {
      // Until its session runs, the engine lane's connection is the dispatcher's.
      Lane& lane = *lanes[found->second];
      if (!lane.session.running) answer_hello(lane, datagram);
    } else if (found != by_hello.end()) {
      deliver(*lanes[found->second], datagram);
    } else {
      open_lane(datagram, *header, source);
    }
    return;
  }
  if (owns_lanes()) return;
  const auto found = by_conn_id.find(header->conn_id);
  if (found != by_conn_id.end()) deliver(*lanes[found->second], datagram);
}

void UdpPeer::Impl::deliver(Lane& lane, std::span<const uint8_t> datagram) {
  {
    const std::lock_guard lock(lane.mutex);
    if (lane.inbox.size() >= kInboxLimit) return;
    std::vector<uint8_t> copy;
    if (!lane.spare.empty()) {
      copy = std::move(lane.spare.back());
      lane.spare.pop_back();
    }
    copy.assign(datagram.begin(), datagram.end());
    lane.inbox.push_back(std::move(copy));
  }
  lane.wake.notify_one();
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
  const std::vector<uint32_t>& unanswered = options.unanswered_ids;
  if (std::find(unanswered.begin(), unanswered.end(), header.conn_id) != unanswered.end()) return;
  const Nonce client_nonce = nonce_of(datagram);
  PacketKey hello_key = derive_hello_key(options.secret, client_nonce);
  std::vector<uint8_t> opened(datagram.begin(), datagram.end());
  if (!hello_key.open(header.pn, opened, kHelloAadLen).ok()) return;
  const HelloBody body = hello_body_read(body_of(opened)).value_or(HelloBody{});
  const uint64_t granted =
      options.lanes != 0 ? options.lanes : std::max<uint64_t>(body.lanes.value_or(1), 1);

  // The flag byte says who names the lanes: 0 leaves it to us.
  const bool we_name = header.flag == 0;
  const std::vector<uint32_t>& prepared = options.prepared_ids;
  const bool opens_prepared = !we_name && !prepared.empty() && header.conn_id == prepared.front();
  size_t session = sessions.size();
  uint32_t lane_id = header.conn_id;
  if (const auto further = further_ids.find(header.conn_id);
      !we_name && !opens_prepared && further != further_ids.end()) {
    session = further->second;
    further_ids.erase(further);
  } else {
    auto fresh = std::make_unique<Session>();
    fresh->lanes = granted;
    fresh->want = body.want;
    fresh->to = body.to;
    if (we_name) {
      for (uint64_t i = 0; i < granted; ++i) fresh->ids.push_back(fresh_id());
      lane_id = fresh->ids.front();
      for (size_t i = 1; i < fresh->ids.size(); ++i) further_ids[fresh->ids[i]] = session;
    } else if (opens_prepared) {
      // The client names its lanes by the prepared ids; the answer names none.
      fresh->lanes = std::min<uint64_t>(granted, prepared.size());
      for (size_t i = 1; i < fresh->lanes; ++i) further_ids[prepared[i]] = session;
    }
    if (options.send) {
      auto plan = std::make_unique<Plan>();
      plan->size = file.bytes().size();
      plan->block = std::max<uint64_t>(options.send->block.value_or(datagram.size() - kDataPacketOverhead), 1);
      plan->blocks = (plan->size + plan->block - 1) / plan->block;
      plan->done.reserve(plan->blocks);
      {
        const std::lock_guard lock(mutex);
        latest = plan.get();
      }
      sender_ended.notify_all();
      fresh->plan = std::move(plan);
    }
    if (fresh->plan) fresh->plan->lanes = fresh->lanes;
    sessions.push_back(std::move(fresh));
  }
  Session& owner = *sessions[session];
  std::vector<uint32_t> ids = owner.ids;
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
                                                             owner.lanes,
                                                             header.conn_id,
                                                             options.grant.pull,
                                                             options.grant.put,
                                                             options.features});
  OPENSSL_cleanse(master.data(), master.size());

  const size_t index = lanes.size();
  lanes.push_back(std::make_unique<Lane>(std::move(conn), owner, owner.opened++));
  Lane& lane = *lanes.back();
  by_conn_id[answer_id] = index;
  by_hello[{header.conn_id, client_nonce}] = index;
  {
    const std::lock_guard lock(mutex);
    lane_info.push_back(PeerLane{source, answer_id, header.conn_id, server_nonce, ids, owner.lanes});
  }
  // Answered before the lane's thread takes the connection over.
  answer_hello(lane, datagram);
  if (owns_lanes()) {
    owner.members.push_back(index);
    if (owner.members.size() >= owner.lanes) start_session(owner);
    return;
  }
  Result<Thread<void>> thread = spawn_thread("tl-peer-lane", [this, &lane] { lane_run(lane); });
  if (thread.ok()) lane.thread.emplace(std::move(thread).value());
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

uint32_t UdpPeer::Impl::fresh_id() const {
  for (;;) {
    const uint32_t id = random_id();
    if (!by_conn_id.contains(id) && !further_ids.contains(id)) return id;
  }
}

void UdpPeer::Impl::start_session(Session& session) {
  session.running = true;
  const bool sends = options.engine_send.has_value();
  size_t slot = 0;
  {
    const std::lock_guard lock(mutex);
    slot = sends ? engine_sends.size() : outcomes.size();
    if (sends) {
      engine_sends.emplace_back();
    } else {
      outcomes.emplace_back();
    }
  }
  const auto fail = [&](const Error& e) {
    {
      const std::lock_guard lock(mutex);
      if (sends) {
        engine_sends[slot].ended = true;
        engine_sends[slot].status = e.text();
      } else {
        outcomes[slot].ended = true;
        outcomes[slot].status = e.text();
      }
    }
    receive_ended.notify_all();
  };
  std::vector<Conn> conns;
  for (const size_t index : session.members) {
    Lane& lane = *lanes[index];
    Result<LaneSocket> own = udp_bind(address, UdpBindShare{true, lane.conn.peer});
    if (!own.ok()) return fail(own.error());
    lane.conn.socket = std::move(own).value();
    conns.push_back(std::move(lane.conn));
  }
  if (sends) {
    const EngineSend& send = *options.engine_send;
    const std::string& path = send.wanted && !session.want.empty() ? session.want.front() : send.path;
    Result<std::unique_ptr<DataSource>> opened = peer_send_source(path);
    if (!opened.ok()) return fail(opened.error());
    Result<Thread<void>> thread = spawn_thread(
        "tl-peer-send", [this, slot, conns = std::move(conns), source = std::move(opened).value()]() mutable {
          const EngineSend& how = *options.engine_send;
          SendLaneSettings settings = test::fixed_send_settings(how.rate);
          settings.resume = how.resume;
          SendRun run = sender_run_lanes(std::move(conns), *source, settings);
          EngineSendEnd end;
          end.ended = true;
          if (run.outcome.ok()) {
            end.outcome = std::move(run.outcome).value();
          } else {
            end.status = run.outcome.error().text();
          }
          {
            const std::lock_guard lock(mutex);
            engine_sends[slot] = std::move(end);
          }
          receive_ended.notify_all();
        });
    if (!thread.ok()) return fail(thread.error());
    session.runner.emplace(std::move(thread).value());
    return;
  }
  ReceiveScript script = *options.receive;
  if (session.to) script.save_as = session.to;
  Result<Thread<void>> thread =
      spawn_thread("tl-peer-recv", [this, slot, conns = std::move(conns), script = std::move(script)]() mutable {
        ReceiveOutcome out = peer_receive_run(std::move(conns), script, watch, receive_stop);
        {
          const std::lock_guard lock(mutex);
          outcomes[slot] = std::move(out);
        }
        receive_ended.notify_all();
      });
  if (!thread.ok()) return fail(thread.error());
  session.runner.emplace(std::move(thread).value());
}

void UdpPeer::Impl::stop_lanes() {
  stop.store(true);
  receive_stop.request();
  for (const std::unique_ptr<Session>& session : sessions) {
    if (session->runner) (void)session->runner->join();
  }
  for (const std::unique_ptr<Lane>& lane : lanes) {
    // Taken once, so that a lane between its check of `stop` and its wait cannot miss it.
    { const std::lock_guard lock(lane->mutex); }
    lane->wake.notify_all();
    if (lane->thread) (void)lane->thread->join();
  }
}

// --- One lane's thread -------------------------------------------------------------

void UdpPeer::Impl::lane_run(Lane& lane) {
  Sender sender;
  Talk talk;
  Plan* plan = lane.session.plan.get();
  if (plan) {
    sender.records.resize(kRecordSlots);
    sender.resend.reserve(kRecordSlots);
    if (lane.index == 0) talk_begin(lane, talk);
  }
  std::vector<std::vector<uint8_t>> taken;
  std::vector<uint64_t> sent_pns;
  while (!stop.load(std::memory_order_relaxed)) {
    {
      const std::lock_guard lock(lane.mutex);
      taken.swap(lane.inbox);
    }
    uint64_t now = clock_now_ns();
    for (std::vector<uint8_t>& datagram : taken) take(lane, sender, talk, datagram, now);
    if (!taken.empty()) {
      const std::lock_guard lock(lane.mutex);
      for (std::vector<uint8_t>& datagram : taken) lane.spare.push_back(std::move(datagram));
      taken.clear();
    }
    uint64_t wait_ns = kPollNs;
    if (!options.silent_after_handshake && !silenced(lane)) {
      now = clock_now_ns();
      if (plan && lane.index == 0) talk_step(lane, talk, now);
      (void)ctrl_send_pending(lane.conn, now, sent_pns);
      sent_pns.clear();
      if (plan) {
        const std::optional<uint64_t> next = data_step(lane, sender, now);
        if (next) wait_ns = *next > now ? std::min(wait_ns, *next - now) : 0;
      }
    }
    if (wait_ns == 0) continue;
    std::unique_lock lock(lane.mutex);
    lane.wake.wait_for(lock, std::chrono::nanoseconds(wait_ns), [&] {
      return !lane.inbox.empty() || stop.load(std::memory_order_relaxed);
    });
  }
}

void UdpPeer::Impl::take(Lane& lane, Sender& sender, Talk& talk, std::span<uint8_t> datagram,
                         uint64_t now) {
  const Result<PacketHeader> header = header_decode(datagram);
  if (!header.ok()) return;
  if (header->packet_type == PacketType::Hello) {
    answer_hello(lane, datagram);
    return;
  }
  if (options.silent_after_handshake || silenced(lane)) return;
  Result<OpenedPacket> packet = conn_open_packet(lane.conn, datagram);
  if (!packet.ok()) {
    ++lane.conn.rejected;
    return;
  }
  lane.conn.last_recv_ns = now;
  if (packet->type == PacketType::Ack) {
    if (lane.session.plan) on_ack(lane, sender, packet->payload, now);
    return;
  }
  if (packet->type != PacketType::Control) return;
  Result<std::optional<Msg>> msg = ctrl_recv(lane.conn, packet->payload);
  const bool silent = options.send && options.send->silent;
  // A silent sender does not even acknowledge what it is told.
  if (silent) lane.conn.ack_pending = false;
  if (!msg.ok() || !*msg) return;
  if (!options.send) {
    ctrl_queue_msg(lane.conn, **msg);
  } else if (lane.index == 0 && !silent) {
    on_msg(lane, talk, **msg, now);
  }
  const std::lock_guard lock(mutex);
  messages.push_back(std::move(**msg));
}

void UdpPeer::Impl::set_flag(Plan& plan, bool SendCounts::*flag) {
  {
    const std::lock_guard lock(mutex);
    plan.flags.*flag = true;
  }
  sender_ended.notify_all();
}

void UdpPeer::Impl::talk_begin(Lane& lane, Talk& talk) {
  const SendScript& script = *options.send;
  const Plan& plan = *lane.session.plan;
  if (script.reject_text) {
    ctrl_queue_msg(lane.conn, MsgReject{*script.reject_text});
    talk.ended = true;
    set_flag(*lane.session.plan, &SendCounts::gave_up);
    return;
  }
  MsgOffer offer;
  offer.name = script.name;
  if (script.send_size) offer.size = plan.size;
  offer.block = static_cast<uint32_t>(plan.block);
  offer.mode = script.mode;
  offer.mtime = script.mtime;
  offer.resume = script.resume;
  ctrl_queue_msg(lane.conn, offer);
  if (script.hash_when == HashWhen::WithOffer) queue_hash(lane, talk);
}

void UdpPeer::Impl::queue_hash(Lane& lane, Talk& talk) {
  if (talk.hash_sent || options.send->hash_when == HashWhen::Never) return;
  ctrl_queue_msg(lane.conn, MsgHash{lane.session.plan->size, hash_text});
  talk.hash_seq = ctrl_newest_seq(lane.conn);
  talk.hash_sent = true;
}

void UdpPeer::Impl::queue_close(Lane& lane, Talk& talk) {
  const SendScript& script = *options.send;
  if (talk.close_sent || script.close_when == CloseWhen::Never) return;
  // The sender's own check: the receiver's hash and size against what it sent.
  bool agrees = true;
  bool same_hash = false;
  if (talk.done) {
    same_hash = talk.done->blake3 == hash_text && talk.done->bytes == lane.session.plan->size;
    agrees = talk.done->committed || same_hash;
  }
  const bool ok = script.close_ok.value_or(agrees);
  // As a sender says it: verified when the receiver's hash matched the one it sent, which
  // holds also when its Hash came too late for the receiver to compare (a lost packet); a
  // sender that sent none has compared nothing.
  const bool verified = ok && same_hash && script.hash_when != HashWhen::Never;
  ctrl_queue_msg(lane.conn, MsgClose{ok, script.close_reason, verified});
  talk.close_seq = ctrl_newest_seq(lane.conn);
  talk.close_sent = true;
  set_flag(*lane.session.plan, &SendCounts::close_sent);
}

void UdpPeer::Impl::on_msg(Lane& lane, Talk& talk, const Msg& msg, uint64_t now) {
  const SendScript& script = *options.send;
  Plan& plan = *lane.session.plan;
  if (talk.ended) return;
  if (const auto* accept = std::get_if<MsgAccept>(&msg)) {
    if (talk.accepted) return;
    talk.accepted = true;
    if (script.error_text) {
      ctrl_queue_msg(lane.conn, MsgError{*script.error_text});
      talk.ended = true;
      set_flag(*lane.session.plan, &SendCounts::gave_up);
      return;
    }
    uint64_t held = 0;
    for (const auto& [first, last] : accept->have) {
      for (uint64_t b = first; b <= last && b < plan.blocks; ++b) held += plan.done.set(b) ? 1 : 0;
    }
    plan.blocks_skipped.fetch_add(held);
    raise_to(plan.credit, accept->max_data);
    // An early Hash is the receiver's before any block: its check never waits for it.
    talk.data_held = script.hash_when == HashWhen::WithOffer && !ctrl_acknowledged(lane.conn, talk.hash_seq);
    if (!talk.data_held) release_data(plan, now);
  } else if (const auto* done = std::get_if<MsgDone>(&msg)) {
    talk.done = *done;
    set_flag(*lane.session.plan, &SendCounts::done_seen);
    if (script.hash_when == HashWhen::AfterDone) queue_hash(lane, talk);
    if (script.close_when == CloseWhen::AfterDone) queue_close(lane, talk);
  } else if (const auto* until = std::get_if<MsgUntil>(&msg)) {
    if (!script.honour_until) return;
    const uint64_t before = std::min(plan.until.load(), plan.blocks);
    if (until->block >= before) return;
    uint64_t cut = 0;
    for (uint64_t b = until->block; b < before; ++b) cut += plan.done.test(b) ? 0 : 1;
    plan.blocks_skipped.fetch_add(cut);
    plan.until.store(until->block);
  } else if (std::holds_alternative<MsgReject>(msg) || std::holds_alternative<MsgError>(msg)) {
    talk.ended = true;
    set_flag(*lane.session.plan, &SendCounts::gave_up);
  }
}

void UdpPeer::Impl::release_data(Plan& plan, uint64_t now) {
  plan.accepted_ns.store(now);
  plan.accepted.store(true, std::memory_order_release);
}

void UdpPeer::Impl::talk_step(Lane& lane, Talk& talk, uint64_t now) {
  // Before the Accept a quiet client may still be opening its further lanes.
  if (talk.ended || !talk.accepted) return;
  if (now > lane.conn.last_recv_ns + kQuietStopNs) {
    talk.ended = true;
    set_flag(*lane.session.plan, &SendCounts::gave_up);
    return;
  }
  const SendScript& script = *options.send;
  Plan& plan = *lane.session.plan;
  if (talk.data_held) {
    if (!ctrl_acknowledged(lane.conn, talk.hash_seq)) return;
    talk.data_held = false;
    release_data(plan, now);
  }
  if (talk.close_sent && !plan.close_acked.load() && ctrl_acknowledged(lane.conn, talk.close_seq)) {
    plan.close_acked.store(true, std::memory_order_release);
  }
  if (!talk.all_acked) {
    const uint64_t limit =
        std::min(plan.blocks, script.honour_until ? plan.until.load() : UINT64_MAX);
    while (talk.scan < limit && plan.done.test(talk.scan)) ++talk.scan;
    talk.all_acked = talk.scan >= limit;
    if (!script.send_size && !talk.eof_sent &&
        (talk.all_acked || plan.passed.load() >= plan.blocks)) {
      ctrl_queue_msg(lane.conn, MsgEof{plan.blocks, plan.size});
      talk.eof_sent = true;
    }
    // Only the held last block is missing: the early Close goes now.
    if (script.close_when == CloseWhen::BeforeDone && limit == plan.blocks && talk.scan + 1 == limit) {
      if (script.hash_when == HashWhen::AllAcked) queue_hash(lane, talk);
      queue_close(lane, talk);
    }
    if (!talk.all_acked) return;
    set_flag(*lane.session.plan, &SendCounts::all_acked);
  }
  if (script.hash_when == HashWhen::AllAcked) queue_hash(lane, talk);
  if (script.close_when == CloseWhen::BeforeDone) queue_close(lane, talk);
}

// --- Data --------------------------------------------------------------------------

void UdpPeer::Impl::on_ack(Lane& lane, Sender& sender, std::span<const uint8_t> payload,
                           uint64_t now) {
  Plan& plan = *lane.session.plan;
  if (!ack_frame_read(payload, sender.frame).ok()) return;
  const AckFields& fields = sender.frame.fields;
  // Credit counts from the Accept on: what came before it spoke of no file.
  if (plan.accepted.load(std::memory_order_acquire)) raise_to(plan.credit, fields.max_data);
  const uint64_t sent_end = lane.conn.next_pn;
  for (const PnRange& range : sender.frame.ranges) {
    const uint64_t high = std::min(range.end + 1, sent_end);
    for (uint64_t pn = std::max(range.start, sender.tail); pn < high; ++pn) {
      Record& record = sender.records[pn & (kRecordSlots - 1)];
      if (record.pn != pn || !record.open) continue;
      record.open = false;
      plan.done.set(record.block);
      if (pn == fields.largest) {
        const uint64_t sample = now - std::min(now, record.sent_ns);
        sender.srtt_ns = sender.srtt_ns == 0 ? sample : (7 * sender.srtt_ns + sample) / 8;
      }
    }
  }
  if (!sender.largest_acked || fields.largest > *sender.largest_acked) {
    sender.largest_acked = fields.largest;
  }
}

void UdpPeer::Impl::find_lost(Lane& lane, Sender& sender, uint64_t now) {
  Plan& plan = *lane.session.plan;
  const uint64_t timeout = std::max(kLossAfterNs, 4 * sender.srtt_ns);
  while (sender.tail < lane.conn.next_pn) {
    Record& record = sender.records[sender.tail & (kRecordSlots - 1)];
    if (record.pn == sender.tail && record.open) {
      const bool by_count =
          sender.largest_acked && *sender.largest_acked >= sender.tail + kLossAfterPackets;
      if (!by_count && now < record.sent_ns + timeout) break;
      record.open = false;
      if (!plan.done.test(record.block)) sender.resend.push_back(record.block);
    }
    ++sender.tail;
  }
}

std::optional<uint64_t> UdpPeer::Impl::data_step(Lane& lane, Sender& sender, uint64_t now) {
  Plan& plan = *lane.session.plan;
  if (!plan.accepted.load(std::memory_order_acquire)) return std::nullopt;
  const SendScript& script = *options.send;
  if (!sender.started) {
    sender.started = true;
    sender.packets.resize(std::max<uint64_t>(script.gso, 1) * (plan.block + kDataPacketOverhead));
    sender.next_send_ns = plan.accepted_ns.load() +
                          (lane.index > 0 && !script.data_at_once ? kLaterLaneDelayNs : 0);
  }
  // A receiver gone quiet (killed, say) is not sent to for ever; the further lanes hear
  // nothing before their first data.
  if (now > std::max(lane.conn.last_recv_ns, plan.accepted_ns.load()) + kQuietStopNs) return std::nullopt;
  find_lost(lane, sender, now);
  if (now < sender.next_send_ns) return sender.next_send_ns;
  sender.next_send_ns = std::max(sender.next_send_ns, now - std::min(now, kBurstNs));
  const double ns_per_byte = script.rate > 0 ? 1e9 / script.rate : 0.0;
  for (int batch = 0; batch < kBatchesPerTurn && sender.next_send_ns <= now; ++batch) {
    const uint64_t bytes = send_batch(lane, sender, now);
    if (bytes == 0) return std::nullopt;
    sender.next_send_ns += static_cast<uint64_t>(static_cast<double>(bytes) * ns_per_byte);
  }
  return sender.next_send_ns;
}

std::optional<std::pair<uint64_t, bool>> UdpPeer::Impl::next_block(Plan& plan, Sender& sender,
                                                                  uint64_t limit, uint64_t credit,
                                                                  uint64_t& passed) {
  while (sender.resend_at < sender.resend.size()) {
    const uint64_t b = sender.resend[sender.resend_at++];
    if (b < limit && !plan.done.test(b)) return std::pair{b, true};
  }
  sender.resend.clear();
  sender.resend_at = 0;
  for (;;) {
    if (sender.chunk_next == sender.chunk_end) {
      if (plan.next_chunk.load(std::memory_order_relaxed) * kChunkBlocks >= plan.blocks) {
        return std::nullopt;
      }
      // Spread: a second chunk waits until every lane has its first.
      if (options.send->spread_first && sender.claimed &&
          plan.first_claims.load() < plan.lanes) {
        return std::nullopt;
      }
      const uint64_t first = plan.next_chunk.fetch_add(1) * kChunkBlocks;
      if (!sender.claimed) {
        sender.claimed = true;
        plan.first_claims.fetch_add(1);
      }
      if (first >= plan.blocks) return std::nullopt;
      sender.chunk_next = first;
      sender.chunk_end = std::min(first + kChunkBlocks, plan.blocks);
    }
    const uint64_t b = sender.chunk_next;
    const bool needed = b < limit && !plan.done.test(b);
    if (needed && std::min((b + 1) * plan.block, plan.size) > credit) return std::nullopt;
    if (needed && b + 1 == plan.blocks && options.send->close_when == CloseWhen::BeforeDone &&
        !plan.close_acked.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    ++sender.chunk_next;
    ++passed;
    if (needed) return std::pair{b, false};
  }
}

uint64_t UdpPeer::Impl::send_batch(Lane& lane, Sender& sender, uint64_t now) {
  const SendScript& script = *options.send;
  Plan& plan = *lane.session.plan;
  Conn& conn = lane.conn;
  const uint64_t segment = plan.block + kDataPacketOverhead;
  const uint64_t run = std::max<uint64_t>(script.gso, 1);
  const uint64_t credit =
      script.past_window ? UINT64_MAX : plan.credit.load(std::memory_order_relaxed);
  const uint64_t limit =
      std::min(plan.blocks, script.honour_until ? plan.until.load() : UINT64_MAX);
  const uint32_t clock_us = static_cast<uint32_t>(now / 1000);
  const std::span<const uint8_t> content = file.bytes();
  uint64_t used = 0;
  uint64_t count = 0;
  uint64_t first_sends = 0;
  uint64_t block_bytes = 0;
  uint64_t passed = 0;
  while (count < run && conn.next_pn - sender.tail < kRecordSlots) {
    const std::optional<std::pair<uint64_t, bool>> pick =
        next_block(plan, sender, limit, credit, passed);
    if (!pick) break;
    const auto [block, resend] = *pick;
    const uint64_t offset = block * plan.block;
    const uint64_t len = std::min(plan.block, plan.size - offset);
    const std::span<uint8_t> packet(sender.packets.data() + used, len + kDataPacketOverhead);
    const uint64_t pn = conn.next_pn++;
    const std::span<uint8_t> bytes = data_packet_begin(packet, conn.conn_id, pn, clock_us, block);
    std::memcpy(bytes.data(), content.data() + offset, len);
    conn.seal_keys.seal(pn, packet);
    sender.records[pn & (kRecordSlots - 1)] = Record{pn, block, now, true};
    used += packet.size();
    ++count;
    first_sends += resend ? 0 : 1;
    block_bytes += len;
    // Every segment of one offloaded send but the last has the full size.
    if (len < plan.block) break;
  }
  if (passed != 0) plan.passed.fetch_add(passed);
  if (count == 0) return 0;
  // A failed send loses the batch like a lossy path would: its blocks are resent.
  (void)udp_send(conn.socket, conn.peer, std::span<const uint8_t>(sender.packets.data(), used),
                 true, segment);
  conn.last_send_ns = now;
  plan.blocks_sent.fetch_add(first_sends, std::memory_order_relaxed);
  plan.blocks_resent.fetch_add(count - first_sends, std::memory_order_relaxed);
  plan.bytes_sent.fetch_add(block_bytes, std::memory_order_relaxed);
  return used;
}

// --- UdpPeer ---------------------------------------------------------------------

Result<std::unique_ptr<UdpPeer>> UdpPeer::start(UdpPeerOptions options) {
  const std::optional<SockAddr> listen = SockAddr::parse(options.listen);
  if (!listen) return Error::msg("cannot read the listening address " + options.listen);
  if (!is_loopback(*listen) && !in_private_network_namespace()) {
    return Error::msg("the test peer listens on loopback only");
  }
  if (int{options.send.has_value()} + int{options.receive.has_value()} + int{options.engine_send.has_value()} > 1) {
    return Error::msg("the test peer sends or receives, not both");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.probe_secret) impl->probe_material = probe_peer_material(*impl->options.probe_secret);
  if (const std::optional<SendScript>& script = impl->options.send) {
    TL_TRY(impl->file.open(script->path));
    impl->hash_text = script->blake3 ? *script->blake3 : blake3_hex(impl->file.bytes());
  }
  // A peer that runs the engine's lanes shares its port with them, each on its own socket.
  TL_ASSIGN(impl->socket, udp_bind(*listen, UdpBindShare{impl->owns_lanes(), std::nullopt}));
  impl->watch.on_message = [run = impl.get()](const Msg& msg) {
    const std::lock_guard lock(run->mutex);
    run->messages.push_back(msg);
  };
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
  // The receiving thread is gone, so the list of lanes holds still.
  impl_->stop_lanes();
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

// Under `mutex`.
SendCounts UdpPeer::Impl::counts() const {
  if (latest == nullptr) return {};
  SendCounts counts = latest->flags;
  counts.blocks_sent = latest->blocks_sent.load();
  counts.blocks_resent = latest->blocks_resent.load();
  counts.blocks_skipped = latest->blocks_skipped.load();
  counts.bytes_sent = latest->bytes_sent.load();
  return counts;
}

SendCounts UdpPeer::send_counts() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->counts();
}

SendCounts UdpPeer::send_counts_when_closed(uint64_t timeout_ns) const {
  std::unique_lock lock(impl_->mutex);
  impl_->sender_ended.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [&] {
    return impl_->latest != nullptr &&
           (impl_->latest->flags.close_sent || impl_->latest->flags.gave_up);
  });
  return impl_->counts();
}

std::vector<ReceiveOutcome> UdpPeer::receive_outcomes() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->outcomes;
}

ReceiveOutcome UdpPeer::receive_outcome_when(uint64_t timeout_ns) const {
  std::unique_lock lock(impl_->mutex);
  impl_->receive_ended.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [&] {
    return !impl_->outcomes.empty() && impl_->outcomes.back().ended;
  });
  return impl_->outcomes.empty() ? ReceiveOutcome{} : impl_->outcomes.back();
}

std::vector<EngineSendEnd> UdpPeer::engine_send_ends() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->engine_sends;
}

EngineSendEnd UdpPeer::engine_send_end_when(uint64_t timeout_ns) const {
  std::unique_lock lock(impl_->mutex);
  impl_->receive_ended.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [&] {
    return !impl_->engine_sends.empty() && impl_->engine_sends.back().ended;
  });
  return impl_->engine_sends.empty() ? EngineSendEnd{} : impl_->engine_sends.back();
}

uint64_t UdpPeer::blocks_past_until() const { return impl_->watch.past_until.load(); }

uint64_t UdpPeer::largest_lead() const { return impl_->watch.largest_lead.load(); }

}  // namespace tarlume::testpeer
