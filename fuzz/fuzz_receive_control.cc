// Drives lane 0's receive control with random messages, times, arriving blocks and
// finish results on an in-memory sink. Whatever comes, the phase only moves forward, a
// file is kept only after matching hashes or the sender's word after the Done (or the
// Done's wait running out without a mismatch), and never once it was dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/receiver/receive_control.h"
#include "fuzz/fuzz_lane_socket.h"

namespace {

using namespace tarlume;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint64_t kBlock = 1204;
// A BLAKE3 hash in hex has 64 digits. Two fixed values are enough for the sender's and the sink's
// hash to agree or differ as the input chooses.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// What the sink saw, checked after every step.
struct Seen {
  const ReceiveState* state = nullptr;
  bool discarded = false;
  int commits = 0;
  bool bad_commit = false;
};

// Stores no bytes, only counts them. The input decides when and how its finish ends, and commit()
// judges each keep against the state that Seen points to, so seen.state must be set before a sink
// can commit.
class MemorySink final : public DataSink {
 public:
  MemorySink(Seen& seen, std::vector<ByteRange> held) : seen_(seen), held_(std::move(held)) {}

  std::optional<FinishResult> result;  // what poll_finish answers once finish began
  bool finishing = false;

  Status write_at(uint64_t, std::span<const uint8_t> bytes) override {
    counter_->fetch_add(bytes.size());
    return {};
  }
  std::unique_ptr<SinkWriter> writer() override {
    return std::make_unique<SinkWriter>(write_queue_new("/nonexistent/part").queue);
  }
  uint64_t held_bytes() const override { return counter_->load(); }
  std::shared_ptr<const std::atomic<uint64_t>> held_counter() const override { return counter_; }
  std::vector<ByteRange> have_ranges() const override { return held_; }
  void mark_held(uint64_t start, uint64_t end) override { marked_ += end - start; }
  uint64_t held_total() const override { return counter_->load() + marked_; }
  uint64_t held_prefix() const override { return 0; }
  void maybe_save_resume(uint64_t) override {}
  // Counts as dropping the file. The flag is never cleared, so a commit at any later step is a bad
  // one.
  void stop_saving() override { seen_.discarded = true; }
  std::optional<uint64_t> check_progress() const override { return counter_->load(); }
  Status finish(bool, bool) override {
    finishing = true;
    return {};
  }
  std::optional<FinishResult> poll_finish() override {
    // A result chosen before finish() is held back until it is called. Until both have happened
    // the check reads as still running, which lets time and messages come in between.
    if (!finishing || !result) return std::nullopt;
    return *result;
  }
  Status commit(std::optional<uint32_t>) override {
    const ReceiveState& s = *seen_.state;
    // Both hashes must be present as well as equal: two missing hashes are no match. A bad commit
    // is only noted here; the main loop aborts on it after the step.
    const bool matched = s.phase == ReceivePhase::Checking && s.local_blake3 && s.sender_blake3 &&
                         *s.local_blake3 == *s.sender_blake3;
    const bool after_done = s.phase == ReceivePhase::AwaitClose || s.phase == ReceivePhase::Lingering;
    if (seen_.discarded || !(matched || after_done)) seen_.bad_commit = true;
    ++seen_.commits;
    return {};
  }
  std::string path_text() const override { return "/memory/file"; }

 private:
  Seen& seen_;
  std::vector<ByteRange> held_;
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t marked_ = 0;
};

class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  // Gives 0 once the input has run out, so a message cut short is still built whole.
  uint8_t next() { return pos_ < in_.size() ? in_[pos_++] : 0; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Takes three bytes whatever the kind, so changing one message's bytes does not shift the steps
// after it. For example 8, 1, 10 is kind 2: a hash over 970 bytes with the value kHashB.
Msg make_msg(Bytes& in) {
  const uint8_t kind = in.next() % 6;
  const uint8_t a = in.next();
  const uint8_t b = in.next();
  switch (kind) {
    case 0: {
      MsgOffer o;
      o.name = "f";
      // One value of `a` in eight offers a block size other than the group's 1204.
      o.block = a % 8 == 0 ? 1400 : kBlock;
      // A multiple of 5 leaves the size unknown. Otherwise it is at most 254 * 97 = 24638 bytes,
      // 21 blocks, and the Eof and Hash messages use the same factor so that their lengths can
      // agree with it.
      if (b % 5 != 0) o.size = uint64_t{b} * 97;
      o.tree = a % 16 == 1;
      return o;
    }
    case 1:
      return MsgEof{uint64_t{a} % 8, uint64_t{b} * 97};
    case 2:
      return MsgHash{uint64_t{b} * 97, a % 2 == 0 ? kHashA : kHashB};
    case 3: {
      MsgClose c;
      c.ok = a % 2 == 0;
      if (b % 2 == 0) c.reason = "r";
      c.verified = b % 4 == 0;
      return c;
    }
    case 4:
      return MsgChecking{uint64_t{a}};
    default:
      return MsgUntil{0, uint64_t{a}};
  }
}

}  // namespace

// The first three bytes set the peer's features, how the sink opens and whether there are side
// ranges; the rest are steps, each an operation byte followed by what that operation reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(std::span<const uint8_t>(data, size));
  std::optional<fuzz::FuzzSocket> lane_socket = fuzz::fuzz_lane_socket();
  if (!lane_socket) return 0;
  const SockAddr self = lane_socket->self;
  LaneSocket socket = std::move(lane_socket->socket);
  Prk master{};
  Conn conn(master, Direction::ClientToServer, std::move(socket), self, 1);
  conn.datagram_size = kBlock + 48;
  if (in.next() % 2 == 0) conn.peer_features = {"until", "checkprog"};
  auto group = std::make_shared<LaneGroup>(1, kBlock);
  uint64_t now = 1'000'000'000;
  ReceiverLane lane = receiver_lane_new(0, group, std::move(conn), std::nullopt, now);
  lane.conn.last_recv_ns = now;

  Seen seen;
  ReceiveState state;
  seen.state = &state;
  MemorySink* sink = nullptr;
  const uint8_t opener_mode = in.next();
  state.sink_opener = [&](const MsgOffer&) -> Result<std::unique_ptr<DataSink>> {
    // The failure is tested first, so a mode of 21 fails although it also divides by 3. A mode of
    // 3 opens with 0 to 3612 and 6021 to 10836 held; the second range starts one byte into block
    // 5, so that block is not held whole.
    if (opener_mode % 7 == 0) return Error::msg("cannot open");
    std::vector<ByteRange> held;
    if (opener_mode % 3 == 0) held = {{0, 3 * kBlock}, {5 * kBlock + 1, 9 * kBlock}};
    auto s = std::make_unique<MemorySink>(seen, held);
    // The opener's caller owns the sink; this plain pointer only lets operation 5 reach it, and
    // stays null until an opening succeeds.
    sink = s.get();
    return std::unique_ptr<DataSink>(std::move(s));
  };
  if (in.next() % 2 == 0) state.side_ranges = std::make_shared<BesideRanges>();

  for (int steps = 0; steps < 200 && !in.empty() && !lane.pending_error; ++steps) {
    const ReceivePhase before = state.phase;
    const uint8_t op = in.next() % 7;
    bool ended = false;
    switch (op) {
      case 0:
        receive_on_msg(lane, state, make_msg(in), now);
        break;
      case 1:
        // At most 255 * 20 ms = 5.1 s a step, so waits run out only over steps the input chooses.
        now += uint64_t{in.next()} * 20'000'000;
        break;
      case 2:
        ended = !receive_control_step(lane, state, now).ok();
        break;
      case 3: {
        Result<ReceiveStatus> st = receive_status_step(lane, state, now);
        ended = !st.ok() || *st == ReceiveStatus::Finished;
        break;
      }
      case 4: {
        // Blocks arrive: up to all of them.
        const uint64_t count = group->block_count.load();
        // No block arrives while the count is unknown. Each arrival starts again from block 0, so
        // blocks_here may grow only where set() returns true: 5 and then 9 blocks make 9, not 14.
        const uint64_t want = count == kUnknownCount ? 0 : std::min<uint64_t>(count, in.next());
        for (uint64_t b = 0; b < want; ++b) {
          if (group->bitmap.set(b)) group->blocks_here.fetch_add(1);
        }
        break;
      }
      case 5:
        // Before a sink is open this step does nothing and leaves its byte to be read as the next
        // operation.
        if (sink != nullptr) {
          const uint8_t r = in.next() % 4;
          if (r == 0) sink->result = FinishResult(Error::msg("read back failed"));
          else if (r == 1) sink->result = FinishResult(std::optional<std::string>());
          else sink->result = FinishResult(std::optional<std::string>(r == 2 ? kHashA : kHashB));
        }
        break;
      default:
        // The sender acknowledges what is in flight.
        lane.conn.in_flight.reset();
        lane.conn.ctrl_queue.clear();
        break;
    }
    // Compares the enum's numeric values, so ReceivePhase must list its phases in the order they
    // are passed through.
    check(static_cast<uint8_t>(state.phase) >= static_cast<uint8_t>(before));
    check(!seen.bad_commit);
    // Also catches a drop that comes after the commit, which the test inside commit() cannot see.
    if (state.committed) check(!seen.discarded);
    // Comes after the checks so that a step that fails or finishes is checked too.
    if (ended) break;
  }
  return 0;
}
