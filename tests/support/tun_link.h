// A link emulator between two network namespaces of the test's own: a TUN device in
// each ("tl0", 10.201.0.1/30 in A and 10.201.0.2/30 in B, MTU 1500), and one thread
// per direction that moves every IP packet from one device to the other through a
// model of a bottleneck:
//
//   tl0 in A --read--> [seeded loss] -> [drop-tail queue, rate] -> [delay] --write--> tl0 in B
//   tl0 in A <--write-- ... the same, with the other direction's options ... <--read-- tl0 in B
//
// A packet that survives the coin leaves at max(arrival, link free) + its serialization
// + the delay; one that would find more than the queue's bytes waiting is dropped.
// Random loss comes before the queue, so a lost packet takes none of the link's rate.
// Packets wait in a ring of buffers made at start, so moving one allocates nothing.
// The kernel stack of either namespace, its UDP and TCP alike, crosses the same link.
//
// Everything made (namespaces, devices, threads) goes with the TunLink, and with a
// start that fails part way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "tests/support/netns.h"

namespace tarlume::test {

// One direction of the link.
struct LinkWay {
  double rate_bps = 0;        // bits per second of IP packets; 0: no rate limit (and no queue)
  // Most bytes waiting for the link: a packet that would find more is dropped; one that
  // finds the link idle always passes.
  uint64_t queue_bytes = 0;
  uint64_t delay_ns = 0;      // one-way propagation delay
  double loss = 0;            // share of packets lost at random, 0..1
};

struct TunLinkOptions {
  LinkWay a_to_b;
  LinkWay b_to_a;
  uint64_t seed = 1;
  TunLinkOptions& both(const LinkWay& way) {
    a_to_b = way;
    b_to_a = way;
    return *this;
  }
};

// Counters of one direction; they only grow.
struct LinkCounts {
  uint64_t forwarded = 0;  // packets written to the far device
  uint64_t bytes = 0;      // their bytes
  uint64_t lost = 0;       // lost to the coin
  uint64_t dropped = 0;    // the queue was full
  uint64_t overflow = 0;   // the ring was full (it is sized so that this stays 0)
  uint64_t write_failed = 0;
  // The most a packet left after its release time: the emulator's own lateness (a
  // thread that waited for a CPU), which the far end sees as queueing delay.
  uint64_t late_max_ns = 0;
};

class TunLink {
  struct Key {};

 public:
  static constexpr const char* kAddressA = "10.201.0.1";
  static constexpr const char* kAddressB = "10.201.0.2";
  static constexpr const char* kDevice = "tl0";
  static constexpr int kMtu = 1500;

  // Makes the two namespaces and their devices and starts moving packets.
  // Fails: "needs root to make network namespaces and TUN devices" (not root); the
  // failures of NetNamespace::create; "in <namespace>: " before "cannot open
  // /dev/net/tun", "cannot make the TUN device" or "cannot configure tl0 (<step>)"
  // (cause: system error); the error of starting a thread. Thread: any.
  static Result<std::unique_ptr<TunLink>> start(const TunLinkOptions& options);

  TunLink(Key, NetNamespace a, NetNamespace b);
  // Stops and joins both threads (at once), then removes devices and namespaces.
  ~TunLink();
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  const NetNamespace& a() const { return a_; }
  const NetNamespace& b() const { return b_; }

  // Fails: never. Thread: any.
  LinkCounts a_to_b() const { return ways_[0].counts.load(); }
  LinkCounts b_to_a() const { return ways_[1].counts.load(); }

 private:
  struct AtomicCounts {
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> overflow{0};
    std::atomic<uint64_t> write_failed{0};
    std::atomic<uint64_t> late_max_ns{0};  // written by the direction's thread alone
    LinkCounts load() const;
  };
  // A packet in the ring: its bytes sit at the slot's place in `bytes`.
  struct Slot {
    uint64_t release_ns = 0;
    uint32_t len = 0;
  };
  struct Way {
    LinkWay options;
    uint64_t seed = 0;
    int in_fd = -1;   // read: what one namespace sends
    int out_fd = -1;  // write: what the other receives
    std::vector<Slot> slots;
    std::vector<uint8_t> bytes;  // slots.size() * kSlotBytes
    AtomicCounts counts;
  };

  void run(Way& way);

  NetNamespace a_;
  NetNamespace b_;
  UniqueFd tun_a_;
  UniqueFd tun_b_;
  UniqueFd stop_;  // an eventfd: readable once the threads are to end
  Way ways_[2];
  std::optional<Thread<void>> threads_[2];
};

}  // namespace tarlume::test
