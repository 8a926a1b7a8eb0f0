// Feeds a sender's lane 0 what a receiver could send it: acknowledgement frames and
// control messages sealed with the receiver's keys (well formed or not, in or out of
// order, repeated, across epochs), and raw datagrams that must not open, with turns
// of the lane and batches of data in between, on a fake clock and source. Whatever
// comes, nothing crashes or hangs, a datagram not sealed with the keys is only counted
// as rejected, the credit only grows once accepted and, until the receiver's Done,
// the acknowledged counts stay within the payload.
#include <malloc.h>
#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/net/conn.h"
#include "engine/net/ranges.h"
#include "engine/sender/send_control.h"
#include "engine/sender/send_lane.h"
#include "engine/sender/send_loop.h"
#include "fuzz/fuzz_lane_socket.h"
#include "proto/crypto.h"
#include "proto/msg.h"
#include "proto/wire.h"

namespace {

using namespace tarlume;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kConnId = 0x51e0d001;
constexpr uint64_t kBlock = 1352;  // a 1400-byte datagram's block
const std::string kSourceHash(64, 'c');
const std::string kOtherHash(64, 'd');

// The clock send_batches reads between batches: the input moves it, nothing else.
uint64_t fake_now = 0;
uint64_t read_fake_now() { return fake_now; }
const WaitClock kFakeClock{read_fake_now, [](uint64_t) {}};

// Hands out the payload's chunks in order to every stream; bytes are zeros.
struct ChunkTally {
  uint64_t next = 0;
  uint64_t count = 0;
  uint64_t chunk_bytes = 0;
  uint64_t size = 0;
};

class ZeroChunks final : public ChunkStream {
 public:
  explicit ZeroChunks(ChunkTally& tally) : tally_(tally) {}
  NextChunk next_chunk() override {
    if (tally_.next >= tally_.count) return NextChunk::finished();
    const uint64_t index = tally_.next++;
    const uint64_t offset = index * tally_.chunk_bytes;
    const uint64_t length = std::min(tally_.chunk_bytes, tally_.size - offset);
    return NextChunk::chunk(offset / kBlock, (length + kBlock - 1) / kBlock);
  }
  Status read_in_hand(uint64_t, std::span<uint8_t> out) const override {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return {};
  }
  Status read_from_disk(uint64_t, std::span<uint8_t> out) const override {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return {};
  }

 private:
  ChunkTally& tally_;
};

class ZeroSource final : public DataSource {
 public:
  explicit ZeroSource(uint64_t size) {
    tally_.size = size;
    tally_.chunk_bytes = chunk_size_for(kBlock);
    tally_.count = chunk_count(size, tally_.chunk_bytes);
  }
  std::optional<uint64_t> size() const override { return tally_.size; }
  std::string name() const override { return "zeros.bin"; }
  bool synthetic() const override { return false; }
  Status start(uint64_t) override { return {}; }
  void skip_ranges(std::span<const ByteRange>) override {}
  Result<ReadAtStatus> read_at(uint64_t, std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return ReadAtStatus::Served;
  }
  Result<std::unique_ptr<ChunkStream>> chunk_stream() override {
    return std::unique_ptr<ChunkStream>(std::make_unique<ZeroChunks>(tally_));
  }
  uint64_t end_blocks() const override { return (tally_.size + kBlock - 1) / kBlock; }
  Result<std::optional<std::string>> finish() override {
    if (tally_.next < tally_.count) return Error::msg("source finished early");
    return std::optional<std::string>(kSourceHash);
  }
  std::optional<uint32_t> mode() const override { return std::nullopt; }
  std::optional<int64_t> mtime() const override { return std::nullopt; }
  uint64_t index_len() const override { return 0; }
  bool is_tree() const override { return false; }

 private:
  ChunkTally tally_;
};

class Input {
 public:
  explicit Input(std::span<const uint8_t> in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  uint8_t next() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  uint64_t next16() {
    const uint64_t high = next();
    return high << 8 | next();
  }
  // Up to `max` of the following bytes, as many as the input still has.
  std::span<const uint8_t> take(size_t max) {
    const size_t n = std::min(max, in_.size() - std::min(pos_, in_.size()));
    const std::span<const uint8_t> out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// The receiver's end of the lane: its sealing keys and packet numbers.
struct Peer {
  explicit Peer(const Prk& master) : keys(master, Direction::ServerToClient) {}
  EpochKeys keys;
  uint64_t pn = 0;
  std::vector<uint8_t> packet;

  // Moves the packet number as the input says: on, back (a copy or a late one), or
  // to the next epoch.
  void step(uint8_t how) {
    if (how == 0xff) {
      pn = ((pn >> 22) + 1) << 22;
    } else if (how < 8) {
      pn -= std::min<uint64_t>(pn, how);
    } else {
      pn += how - 8;
    }
  }
  std::span<uint8_t> seal(PacketType type, std::span<const uint8_t> payload) {
    packet.assign(kHeaderLen + payload.size() + kTagLen, 0);
    header_encode(type, 1, kConnId, pn, packet);
    std::copy(payload.begin(), payload.end(), packet.begin() + kHeaderLen);
    keys.seal(pn, packet);
    return packet;
  }
};

Msg make_msg(Input& in, uint64_t payload_size) {
  const uint8_t kind = in.next() % 12;
  const uint8_t a = in.next();
  const uint8_t b = in.next();
  switch (kind) {
    case 0: {
      MsgAccept m;
      m.file_id = a % 5 == 4 ? 1 : 0;
      m.max_data = uint64_t{b} * CHUNK_BLOCKS * kBlock / 16;
      if (a % 3 == 1) m.have = {{0, uint64_t{b} * kBlock}};
      if (a % 3 == 2) m.have = {{kBlock, 3 * kBlock}, {5 * kBlock, uint64_t{b} * 997}};
      return m;
    }
    case 1:
      return MsgUntil{a % 4 == 3 ? 1u : 0u, uint64_t{b} * 7};
    case 2:
      return MsgChecking{uint64_t{a} << 8 | b};
    case 3: {
      MsgDone m;
      m.bytes = a % 4 == 0 ? uint64_t{b} * 97 : payload_size;
      if (b % 3 == 0) m.blake3 = kSourceHash;
      if (b % 3 == 1) m.blake3 = kOtherHash;
      m.committed = a % 2 == 0;
      m.rcvbuf_drops = b;
      m.cpu_s = a * 0.5;
      return m;
    }
    case 4:
      return MsgReject{"the receiver has no room"};
    case 5:
      return MsgError{"disk full"};
    case 6: {
      MsgClose m;
      m.ok = a % 2 == 0;
      if (b % 2 == 0) m.reason = "r";
      return m;
    }
    case 7:
      return MsgPace{uint64_t{a} << 20};
    case 8:
      return MsgWait{"busy", a};
    case 9:
      return MsgHash{payload_size, kSourceHash};
    case 10:
      return MsgEof{a, uint64_t{b} * 97};
    default: {
      MsgOffer m;
      m.name = "back";
      m.block = 1000;
      return m;
    }
  }
}

// A control payload: seq, ack, the JSON's length and the JSON text.
void control_payload(std::vector<uint8_t>& out, uint32_t seq, uint32_t ack,
                     const std::string& json) {
  out.assign(kCtrlFixedLen + json.size(), 0);
  store_be32(out.data(), seq);
  store_be32(out.data() + 4, ack);
  out[8] = static_cast<uint8_t>(json.size() >> 8);
  out[9] = static_cast<uint8_t>(json.size());
  std::copy(json.begin(), json.end(), out.begin() + kCtrlFixedLen);
}

// An acknowledgement of numbers the lane has used, as a receiver would write it.
void ack_payload(Input& in, const SendLane& lane, std::vector<uint8_t>& out) {
  const uint64_t next = lane.conn.next_pn;
  const uint8_t a = in.next();
  const uint8_t b = in.next();
  const uint8_t c = in.next();
  AckFields f;
  f.largest = next == 0 ? 0 : next - 1 - std::min<uint64_t>(next - 1, a % 4);
  f.ack_delay_us = uint32_t{b} * 100;
  f.recv_clock_us = static_cast<uint32_t>(fake_now / 1000) - uint32_t{c} % 8 * 1000;
  f.bytes_received = uint64_t{a} * kBlock;
  f.data_packets = b;
  f.max_data = uint64_t{c} * CHUNK_BLOCKS * kBlock / 8;
  std::vector<PnRange> ranges;
  uint64_t end = f.largest;
  // Ranges newest first, each with a gap below the one before.
  for (int i = 0; i < 1 + (b % 5); ++i) {
    const uint64_t len = 1 + (uint64_t{a} >> i) % 40;
    const uint64_t start = end >= len - 1 ? end - (len - 1) : 0;
    ranges.push_back({start, end});
    if (start < 2) break;
    end = start - 2 - std::min<uint64_t>(start - 2, c % 3);
  }
  (void)ack_frame_write(f, ranges, lane.conn.datagram_size, out);
}

// Every lane's sent-packet ring is a block of 1.5 MiB, which the address sanitizer's
// allocator maps afresh and faults in page by page for each input: several times
// what the rest of a run costs. Blocks that large are kept when freed, poisoned so
// that a use after the free is still caught, and handed out again for the same size.
// Every form of operator new and delete goes through here, so that no block crosses
// between this and the sanitizer's own forms.
constexpr size_t kKeepFrom = size_t{1} << 20;
struct KeptBlock {
  void* block = nullptr;
  size_t size = 0;
};
KeptBlock kept_blocks[4];

void* allocate(size_t size, size_t align, bool nothrow) {
  if (size >= kKeepFrom) {
    for (KeptBlock& k : kept_blocks) {
      const bool aligned = reinterpret_cast<uintptr_t>(k.block) % align == 0;
      if (k.block != nullptr && k.size == size && aligned) {
        void* p = std::exchange(k.block, nullptr);
        ASAN_UNPOISON_MEMORY_REGION(p, size);
        return p;
      }
    }
  }
  void* p = nullptr;
  if (::posix_memalign(&p, std::max(align, sizeof(void*)), size == 0 ? 1 : size) == 0) return p;
  if (nothrow) return nullptr;
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  const size_t size = ::malloc_usable_size(p);
  if (size >= kKeepFrom) {
    for (KeptBlock& k : kept_blocks) {
      if (k.block == nullptr) {
        ASAN_POISON_MEMORY_REGION(p, size);
        k = {p, size};
        return;
      }
    }
  }
  std::free(p);
}

constexpr size_t kPlain = alignof(std::max_align_t);
size_t align_of(std::align_val_t a) { return static_cast<size_t>(a); }

}  // namespace

void* operator new(size_t n) { return allocate(n, kPlain, false); }
void* operator new[](size_t n) { return allocate(n, kPlain, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain, true); }
void* operator new(size_t n, std::align_val_t a) { return allocate(n, align_of(a), false); }
void* operator new[](size_t n, std::align_val_t a) { return allocate(n, align_of(a), false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, align_of(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, align_of(a), true);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(std::span<const uint8_t>(data, size));
  // The lane sends to itself and never reads, so once its buffer is full the kernel
  // drops what it sends.
  std::optional<fuzz::FuzzSocket> lane_socket = fuzz::fuzz_lane_socket();
  if (!lane_socket) return 0;
  const SockAddr self = lane_socket->self;
  LaneSocket socket = std::move(lane_socket->socket);

  Prk master{};
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7 + 1);
  Conn conn(master, Direction::ClientToServer, std::move(socket), self, kConnId);
  conn.datagram_size = kBlock + kDataPacketOverhead;

  const uint8_t setup = in.next();
  if (setup & 1) conn.peer_features = {"until", "checkprog"};
  const uint64_t payload_size =
      uint64_t{in.next()} * 4099 + (setup & 2 ? 0 : 3 * CHUNK_BLOCKS * kBlock);
  ZeroSource source(payload_size);
  SendLaneSettings settings;
  settings.controller.max_rate = 1.25e9;
  settings.controller.min_rate = 1e5;
  settings.controller.start_rate = 1e7;
  settings.fixed = (setup & 4) != 0;
  if (settings.fixed) settings.controller.policy = RatePolicy::Fixed;
  settings.gso_limit = 0;
  fake_now = 5'000'000'000;
  auto group = std::make_shared<SendLaneGroup>(1, kBlock, payload_size);
  Result<std::unique_ptr<ChunkStream>> chunks = source.chunk_stream();
  SendLane lane(0, group, std::move(conn), std::move(chunks).value(), settings, 1, fake_now);
  lane.conn.last_recv_ns = fake_now;
  lane.conn.last_send_ns = fake_now;
  // Sized as the loop's start sizes them; its receive pool is not needed here.
  lane.gso_in_use = 1;
  lane.batch_max = kSendBatchNoGso;
  lane.send_buffer.assign(lane.batch_max * (kBlock + kDataPacketOverhead), 0);
  MsgOffer offer;
  offer.name = source.name();
  offer.size = payload_size;
  offer.block = static_cast<uint32_t>(kBlock);
  ctrl_queue_msg(lane.conn, Msg{offer});

  SendContext ctx;
  ctx.source = &source;
  ctx.next_trace_ns = fake_now;
  ctx.peak_sample_ns = fake_now;
  ctx.outcome.name = source.name();
  ctx.outcome.lanes = 1;

  Peer peer(master);
  std::vector<uint8_t> payload;
  std::vector<uint8_t> raw;
  uint64_t credit = 0;
  bool was_accepted = false;
  bool ended = false;
  const auto turn = [&] {
    Result<TurnEnd> end = send_turn_work(lane, &ctx, fake_now);
    ended = !end.ok() || *end == TurnEnd::Done;
  };
  for (int steps = 0; steps < 256 && !in.empty() && !ended; ++steps) {
    const uint8_t op = in.next() % 6;
    std::span<uint8_t> datagram;
    const uint64_t rejected = lane.conn.rejected;
    bool sealed = true;
    switch (op) {
      case 0: {
        // Whatever bytes, as an acknowledgement.
        peer.step(in.next());
        const std::span<const uint8_t> body = in.take(in.next16() % 1500);
        datagram = peer.seal(PacketType::Ack, body);
        break;
      }
      case 1: {
        // Whatever bytes, as a control packet.
        peer.step(in.next());
        const std::span<const uint8_t> body = in.take(in.next16() % 1500);
        datagram = peer.seal(PacketType::Control, body);
        break;
      }
      case 2: {
        // A message, mostly the next one in order, acknowledging what is in flight.
        peer.step(in.next());
        const uint8_t order = in.next();
        const uint32_t seq = order % 8 == 0 ? lane.conn.ack : lane.conn.ack + 1 + (order % 16 == 1);
        const uint32_t ack = order & 0x80 ? 0 : lane.conn.next_seq - 1;
        control_payload(payload, seq, ack, msg_serialize(make_msg(in, payload_size)));
        datagram = peer.seal(PacketType::Control, payload);
        break;
      }
      case 3: {
        // An acknowledgement of numbers the lane has used.
        peer.step(in.next());
        ack_payload(in, lane, payload);
        datagram = peer.seal(PacketType::Ack, payload);
        break;
      }
      case 4: {
        // Not sealed with the receiver's keys.
        const std::span<const uint8_t> body = in.take(in.next16() % 1500);
        raw.assign(body.begin(), body.end());
        datagram = raw;
        sealed = false;
        break;
      }
      default: {
        // Time passes, by milliseconds or tenths of a second, and the lane turns.
        const uint64_t ms = in.next();
        const uint64_t unit = in.next() % 4 == 0 ? 100 : 1;
        fake_now += ms * unit * 1'000'000;
        turn();
        if (!ended && in.next() % 2 == 0 && send_possible(lane)) {
          ended = !send_batches(lane, fake_now, kFakeClock).ok();
        }
        break;
      }
    }
    if (op < 5) {
      send_intake(lane, &ctx, datagram, fake_now);
      if (!sealed) check(lane.conn.rejected == rejected + 1);
    }
    // The Accept sets the credit; from then on acknowledgements only raise it.
    const uint64_t now_credit = group->credit.load();
    if (was_accepted) check(now_credit >= credit);
    credit = now_credit;
    was_accepted = group->accepted.load();
    // A Done sets the counts to the whole payload without the bitmap, so a late
    // acknowledgement can count its blocks again; until then they stay within it.
    if (!ctx.close_ns) {
      check(group->acked_blocks.load() <= group->block_count);
      check(group->acked_bytes.load() <= group->payload_size);
    }
  }
  if (!ended) turn();
  return 0;
}
