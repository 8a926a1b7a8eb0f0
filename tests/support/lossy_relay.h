// A loopback relay between client lanes and a server that spoils the link on purpose:
// seeded loss, reordering and duplication, each by percentage and per direction.
//
// Every client lane sends to the one client-facing socket. The first datagram from a
// client address makes a socket facing the server for that address alone, so the
// server sees one address per lane and what it answers there goes back to that client:
//
//   client lanes --> [client-facing] --[tl-test-relay]--> [server-facing] x clients --> server
//
// One thread moves every datagram; it is joined within a few milliseconds of the
// relay's destruction. Counters can be read from any thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/net/sock_addr.h"

namespace tarlume::test {

// What the relay does to one direction, in percent of its datagrams (0..100). A
// duplicate goes right behind its original; a held datagram goes right behind the next
// one of its lane and direction, or alone once the relay's hold time has passed.
struct RelayFaults {
  double loss_pct = 0;
  double reorder_pct = 0;
  double duplicate_pct = 0;
  // Loss spares datagrams of at most this many bytes, so that data can be lost while
  // the short acknowledgements and control packets pass (0: any length can be lost).
  uint64_t lose_longer_than = 0;
};

struct LossyRelayOptions {
  SockAddr server{};  // a loopback address; the client-facing socket takes its family
  RelayFaults to_server{};
  RelayFaults to_client{};
  uint32_t seed = 1;
  uint64_t hold_ns = 200000;  // longest a reordered datagram waits for the next one
  // The same faults both ways.
  LossyRelayOptions& both(const RelayFaults& faults) {
    to_server = faults;
    to_client = faults;
    return *this;
  }
};

// Counters of one direction; they only grow.
struct RelayCounts {
  uint64_t forwarded = 0;   // datagrams passed on (once each; duplicates not included)
  uint64_t dropped = 0;     // lost on purpose
  uint64_t reordered = 0;   // held and sent after a later datagram
  uint64_t duplicated = 0;  // sent a second time
  uint64_t send_failed = 0;  // passed on but refused by the kernel
};

class LossyRelay {
  struct Key {};

 public:
  // Most client addresses one relay serves; datagrams from further ones are dropped.
  static constexpr size_t kMaxClients = 64;

  // Binds the client-facing socket and starts the relay's thread.
  // Fails: "the relay runs on loopback only" (a server address outside loopback); the
  // system error of socket, bind or getsockname; the error of starting the thread.
  // Thread: any.
  static Result<std::unique_ptr<LossyRelay>> start(const LossyRelayOptions& options);

  // For start alone.
  LossyRelay(Key, const LossyRelayOptions& options);
  // Stops and joins the thread (within a few milliseconds); what is held is lost.
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Where every client lane sends. Fails: never. Thread: any.
  SockAddr client_facing() const { return client_local_; }

  // The address the server sees for `client` (the client's own socket address): the
  // local address of its server-facing socket, made now if that client has sent
  // nothing yet, for a server end that may speak first.
  // Fails: "the relay serves at most 64 clients"; the system error of socket, bind or
  // getsockname. Thread: any.
  Result<SockAddr> server_facing(const SockAddr& client);

  // Distinct client addresses seen or made so far. Fails: never. Thread: any.
  size_t clients() const;

  // Counters so far of each direction and of both together. Fails: never. Thread: any.
  RelayCounts to_server() const { return to_server_.counts.load(); }
  RelayCounts to_client() const { return to_client_.counts.load(); }
  RelayCounts total() const;

 private:
  struct AtomicCounts {
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> reordered{0};
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> send_failed{0};
    RelayCounts load() const;
  };
  // A datagram kept back to go out behind a later one.
  struct Held {
    std::vector<uint8_t> bytes;
    uint64_t since_ns = 0;
    bool holding = false;
  };
  // One client address and the socket that stands for it towards the server.
  struct Path {
    SockAddr client;
    UniqueFd server_fd;
    SockAddr server_local;
    Held to_server;
    Held to_client;
  };
  // One direction's faults, coin and counters. Each way has its own coin, so that what
  // happens to one direction does not hang on how its arrivals interleave with the other's.
  struct Way {
    Way(const RelayFaults& f, uint32_t seed, uint32_t way);
    RelayFaults faults;
    std::mt19937_64 rng;
    AtomicCounts counts;
  };

  Result<Path*> path_for(const SockAddr& client);  // under mutex_
  void run();
  void turn(std::vector<uint8_t>& buf);  // under mutex_
  void pass(Way& way, Held& held, int fd, const SockAddr& to, std::span<const uint8_t> d,
            uint64_t now);
  // Counts only a failure: the callers count what they forward.
  void send(Way& way, int fd, const SockAddr& to, std::span<const uint8_t> d);
  void release_stale(Way& way, Held& held, int fd, const SockAddr& to, uint64_t now);

  const LossyRelayOptions options_;
  UniqueFd client_fd_;
  SockAddr client_local_;
  Way to_server_;
  Way to_client_;
  mutable std::mutex mutex_;  // paths_ and the ways' coins; the thread holds it per turn
  std::vector<std::unique_ptr<Path>> paths_;
  std::atomic<bool> stop_{false};
  std::optional<Thread<void>> thread_;
};

}  // namespace tarlume::test
