// A receiver lane driven by hand: a sender's Conn on a second loopback socket seals the
// datagrams the test makes, the lane takes them with the time the test gives, and the
// test reads back what the lane sent. The sink is a real FileSink on a scratch folder,
// seen through TestSink, which can answer a chosen list of held ranges, hold the
// finish back and report checked bytes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/file_sink.h"
#include "engine/receiver/receive_control.h"
#include "engine/receiver/receiver_lane.h"
#include "engine/treehash/treehash.h"
#include "proto/wire.h"
#include "tests/support/files.h"
#include "tests/support/scratch.h"
#include "tests/support/threads.h"

namespace tarlume::test {

using Bytes = std::vector<uint8_t>;
inline constexpr uint64_t kSec = 1'000'000'000;
inline constexpr uint64_t kT0 = 1000 * kSec;
inline constexpr uint32_t kLaneConnId = 0x51525354;
inline constexpr uint64_t kBlock = 1204;

inline Prk lane_master() {
  Prk m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0x21 + i);
  return m;
}

inline LaneSocket loopback_socket() {
  Result<LaneSocket> s = udp_bind(*SockAddr::parse("127.0.0.1:0"));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(s).value();
}

// The two ends of one lane: `receiver` for the lane, `sender` for the test.
struct ConnPair {
  Conn receiver;
  Conn sender;
};

inline ConnPair conn_pair(uint64_t datagram_size = kBlock + 48) {
  LaneSocket a = loopback_socket();
  LaneSocket b = loopback_socket();
  const SockAddr a_addr = *udp_local_addr(a);
  const SockAddr b_addr = *udp_local_addr(b);
  ConnPair p{Conn(lane_master(), Direction::ClientToServer, std::move(a), b_addr, kLaneConnId),
             Conn(lane_master(), Direction::ServerToClient, std::move(b), a_addr, kLaneConnId)};
  p.receiver.datagram_size = datagram_size;
  p.sender.datagram_size = datagram_size;
  return p;
}

// What TestSink did, readable after the sink moved into the receive state.
struct SinkLog {
  int commits = 0;
  bool discarded = false;
  std::vector<ByteRange> marked;
  std::vector<TreeHashPiece> hashed;  // what add_hashed was given
};

// A FileSink with a few answers of the test's choosing.
class TestSink final : public DataSink {
 public:
  TestSink(std::unique_ptr<DataSink> real, std::shared_ptr<SinkLog> log) : real_(std::move(real)), log_(std::move(log)) {}

  std::optional<std::vector<ByteRange>> held;  // have_ranges' answer when set
  std::optional<uint64_t> checked;             // check_progress' answer when set
  std::shared_ptr<std::atomic<bool>> hold_finish = std::make_shared<std::atomic<bool>>(false);

  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override { return real_->write_at(offset, bytes); }
  std::unique_ptr<SinkWriter> writer() override { return real_->writer(); }
  uint64_t held_bytes() const override { return real_->held_bytes(); }
  std::shared_ptr<const std::atomic<uint64_t>> held_counter() const override { return real_->held_counter(); }
  std::vector<ByteRange> have_ranges() const override { return held ? *held : real_->have_ranges(); }
  void mark_held(uint64_t start, uint64_t end) override {
    log_->marked.emplace_back(start, end);
    real_->mark_held(start, end);
  }
  void add_hashed(std::span<const TreeHashPiece> pieces) override {
    log_->hashed.insert(log_->hashed.end(), pieces.begin(), pieces.end());
    real_->add_hashed(pieces);
  }
  uint64_t held_total() const override { return real_->held_total(); }
  uint64_t held_prefix() const override { return real_->held_prefix(); }
  void maybe_save_resume(uint64_t now_ns) override { real_->maybe_save_resume(now_ns); }
  void stop_saving() override {
    log_->discarded = true;
    real_->stop_saving();
  }
  std::optional<uint64_t> check_progress() const override { return checked ? checked : real_->check_progress(); }
  Status finish(bool verify, bool fsync) override { return real_->finish(verify, fsync); }
  std::optional<FinishResult> poll_finish() override {
    if (hold_finish->load()) return std::nullopt;
    return real_->poll_finish();
  }
  Status commit(std::optional<uint32_t> mode) override {
    ++log_->commits;
    return real_->commit(mode);
  }
  std::string path_text() const override { return real_->path_text(); }

 private:
  std::unique_ptr<DataSink> real_;
  std::shared_ptr<SinkLog> log_;
};

// Seals `payload` as packet `pn` of `type` from `from`.
inline Bytes seal_packet(Conn& from, PacketType type, uint64_t pn, std::span<const uint8_t> payload) {
  Bytes d(kHeaderLen + payload.size() + kTagLen, 0);
  header_encode(type, 1, from.conn_id, pn, d);
  if (!payload.empty()) std::memcpy(d.data() + kHeaderLen, payload.data(), payload.size());
  from.seal_keys.seal(pn, d);
  return d;
}

inline void append_be(Bytes& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (bytes - 1 - i))));
}

inline Bytes data_payload(uint64_t block, std::span<const uint8_t> bytes, uint32_t reserved = 0,
                          uint32_t clock_us = 0) {
  Bytes p;
  p.reserve(16 + bytes.size());
  append_be(p, reserved, 4);
  append_be(p, clock_us, 4);
  append_be(p, block, 8);
  p.insert(p.end(), bytes.begin(), bytes.end());
  return p;
}

inline Bytes ctrl_payload(uint32_t seq, uint32_t ack, const std::string& json) {
  Bytes p;
  append_be(p, seq, 4);
  append_be(p, ack, 4);
  append_be(p, json.size(), 2);
  p.insert(p.end(), json.begin(), json.end());
  return p;
}

// What the lane sent, as the sender reads it.
struct Heard {
  std::vector<Msg> msgs;
  uint64_t acks = 0;
  std::optional<AckFrame> last_ack;
};

// Lane 0 (or another lane) with its receive state, driven by the test.
struct LaneScript {
  explicit LaneScript(uint64_t index = 0, uint64_t lanes = 1, uint64_t block = kBlock)
      : pair(conn_pair(block + 48)),
        group(std::make_shared<LaneGroup>(lanes, block)),
        lane(receiver_lane_new(index, group, std::move(pair.receiver), std::nullopt, kT0)),
        log(std::make_shared<SinkLog>()) {
    lane.conn.last_recv_ns = kT0;
    lane.conn.last_send_ns = kT0;
    state.accepted_at_ns = kT0;
    state.sink_opener = [this](const MsgOffer& offer) -> Result<std::unique_ptr<DataSink>> {
      TL_ASSIGN(std::unique_ptr<FileSink> real,
                FileSink::open(target(), offer.size, verify, offer.mtime, offer.resume));
      auto sink = std::make_unique<TestSink>(std::move(real), log);
      sink->held = held;
      sink->checked = checked;
      hold_finish = sink->hold_finish;
      return std::unique_ptr<DataSink>(std::move(sink));
    };
  }

  fs::path target() const { return dir / "got.bin"; }
  ReceiveState* st() { return index_is_zero() ? &state : nullptr; }
  bool index_is_zero() const { return lane.index == 0; }

  // One datagram as the lane takes it at `now`.
  void take(const Bytes& datagram) {
    Bytes d = datagram;
    receive_handle_datagram(lane, st(), d, lane_batch(lane, now));
  }
  void data(uint64_t block, std::span<const uint8_t> bytes, uint32_t reserved = 0) {
    take(seal_packet(pair.sender, PacketType::Data, next_pn++, data_payload(block, bytes, reserved)));
  }
  void msg(const Msg& m) {
    take(seal_packet(pair.sender, PacketType::Control, next_pn++, ctrl_payload(++seq, 0, msg_serialize(m))));
  }
  // The sender acknowledges the receiver's control messages up to `ack`.
  void ack_ctrl(uint32_t ack) {
    take(seal_packet(pair.sender, PacketType::Control, next_pn++, ctrl_payload(0, ack, "")));
  }
  Housekeeping step() {
    return receive_housekeeping(lane, st(), LanePass{now, now, false, 0, 0, 0});
  }
  // Steps at `now` until `cond` holds (the sink's finish runs on its own thread).
  bool step_until(const std::function<bool()>& cond) {
    return wait_until([&] {
      const Housekeeping h = step();
      if (h.end == PassEnd::Failed) {
        ADD_FAILURE() << h.error->text();
        return true;
      }
      return cond();
    });
  }
  // Everything that reached the sender so far.
  Heard heard() {
    RecvPool pool = udp_recv_pool(1, 65536);
    for (;;) {
      if (!udp_wait_readable(pair.sender.socket, 20 * kMs)) break;
      Result<size_t> n = udp_recv(pair.sender.socket, pool);
      if (!n.ok() || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) {
        Bytes d(pool.received(i).begin(), pool.received(i).end());
        Result<OpenedPacket> p = conn_open_packet(pair.sender, d);
        if (!p.ok()) continue;
        if (p->type == PacketType::Ack) {
          ++heard_.acks;
          AckFrame f;
          if (ack_frame_read(p->payload, f).ok()) heard_.last_ack = f;
        } else if (p->type == PacketType::Control) {
          Result<std::optional<Msg>> m = ctrl_recv(pair.sender, p->payload);
          if (m.ok() && m->has_value()) heard_.msgs.push_back(**m);
        }
      }
    }
    return heard_;
  }
  template <class M>
  std::vector<M> heard_of() {
    std::vector<M> out;
    const Heard all = heard();
    for (const Msg& m : all.msgs) {
      if (const auto* x = std::get_if<M>(&m)) out.push_back(*x);
    }
    return out;
  }
  // An offer of `size` bytes taken at `now`.
  void offer(std::optional<uint64_t> size, uint32_t block = kBlock) {
    MsgOffer o;
    o.name = "got.bin";
    o.size = size;
    o.block = block;
    o.resume = true;
    o.mtime = 1700000000;  // without a stamp a part keeps no resume record
    msg(o);
  }

  ScratchDir dir;
  ConnPair pair;
  std::shared_ptr<LaneGroup> group;
  ReceiverLane lane;
  ReceiveState state;
  std::shared_ptr<SinkLog> log;
  std::optional<std::vector<ByteRange>> held;
  std::optional<uint64_t> checked;
  std::shared_ptr<std::atomic<bool>> hold_finish;
  bool verify = true;
  uint64_t now = kT0;
  uint64_t next_pn = 0;
  uint32_t seq = 0;
  Heard heard_;
};

}  // namespace tarlume::test
