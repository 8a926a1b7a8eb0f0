/*
 * Answers probe asks on a loopback UDP socket from one thread. start() derives the key material
 * and binds the socket before it spawns that thread, and afterwards the owner and the thread share
 * the atomic stop flag and counters. Each pass of the loop sends the replies that are due, then
 * waits briefly for one datagram, which is counted, opened and queued with its due time.
 */
#include "tests/peer/probe_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "proto/crypto.h"
#include "proto/protocol_constants.h"
#include "proto/wire.h"
#include "tests/peer/session_peer.h"

namespace tarlume::testpeer {
namespace {

constexpr size_t kLen = 64;
constexpr size_t kAad = 32;

struct Due {
  uint64_t at_ns = 0;
  SockAddr to;
  std::array<uint8_t, kLen> ask{};
};

}  // namespace

Prk probe_peer_material(std::string_view secret_text) {
  return hkdf_extract(kProbeSalt, ticket_secret(secret_text));
}

bool probe_ask_opens(const Prk& material, std::span<const uint8_t> datagram) {
  // The size is tested first, so the byte reads here and the 64-byte copy below stay in bounds.
  if (datagram.size() != kLen || datagram[0] != (kProtocolVersion << 4 | 6) || datagram[1] != 0x01) return false;
  std::array<uint8_t, kLen> opened{};
  std::copy(datagram.begin(), datagram.end(), opened.begin());
  // The nonce in bytes 16 to 31 goes into the derivation, so each nonce has its own key and packet
  // number 0 can be fixed.
  PacketKey key = derive_packet_key(material, kProbeAskLabel, std::span<const uint8_t>(opened.data() + 16, 16));
  return key.open(0, opened, kAad).ok();
}

std::vector<uint8_t> probe_reply(const Prk& material, std::span<const uint8_t, 64> ask, ProbeReply kind) {
  std::vector<uint8_t> out(ask.begin(), ask.begin() + kAad);
  out.resize(kLen, 0);
  // Set before sealing, since byte 1 lies in the 32 authenticated bytes and a later change would
  // break the tag.
  out[1] = kind == ProbeReply::AskFlag ? 0x01 : 0x03;
  const std::span<const uint8_t> nonce(ask.data() + 16, 16);
  PacketKey key = derive_packet_key(material, kind == ProbeReply::AskKey ? kProbeAskLabel : kProbeAnswerLabel, nonce);
  key.seal(0, out, kAad);
  // Added after sealing, so the first 64 bytes are still a valid answer and only the length is
  // wrong.
  if (kind == ProbeReply::Long) out.push_back(0);
  return out;
}

struct ProbePeer::Impl {
  ProbePeerOptions options;
  Prk material{};
  UniqueFd fd;
  SockAddr address;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> asks{0};
  std::atomic<uint64_t> opened{0};
  std::optional<Thread<void>> thread;

  void run() {
    std::deque<Due> due;
    std::array<uint8_t, 2048> room{};
    while (!stop.load()) {
      const uint64_t now = clock_now_ns();
      // Every ask gets the same delay, so the queue is in due order and looking at the front is
      // enough.
      while (!due.empty() && due.front().at_ns <= now) {
        for (const ProbeReply kind : options.replies) {
          const std::vector<uint8_t> d = probe_reply(material, due.front().ask, kind);
          (void)::sendto(fd.get(), d.data(), d.size(), 0, due.front().to.sa(), due.front().to.len());
        }
        due.pop_front();
      }
      uint64_t wait_ms = 20;
      // Rounds up: with 300,000 ns left the wait is 0 + 1 = 1 ms, where 0 would make poll spin.
      // The 20 ms cap bounds how long a stop goes unnoticed.
      if (!due.empty()) wait_ms = std::min<uint64_t>(wait_ms, (due.front().at_ns - now) / 1'000'000 + 1);
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait_ms)) <= 0) continue;
      SockAddr from;
      socklen_t from_len = SockAddr::capacity();
      const ssize_t got = ::recvfrom(fd.get(), room.data(), room.size(), 0, from.sa(), &from_len);
      if (got < 0) continue;
      from.set_len(from_len);
      asks.fetch_add(1);
      if (!probe_ask_opens(material, std::span<const uint8_t>(room.data(), static_cast<size_t>(got)))) continue;
      std::array<uint8_t, kLen> ask{};
      std::copy(room.begin(), room.begin() + kLen, ask.begin());
      opened.fetch_add(1);
      due.push_back(Due{clock_now_ns() + options.delay_ns, from, ask});
    }
  }
};

Result<std::unique_ptr<ProbePeer>> ProbePeer::start(ProbePeerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->material = probe_peer_material(impl->options.secret_text);
  impl->fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!impl->fd.valid()) return Error::last_os();
  const std::optional<SockAddr> any = SockAddr::parse("127.0.0.1:0");
  if (::bind(impl->fd.get(), any->sa(), any->len()) != 0) return Error::last_os();
  socklen_t len = SockAddr::capacity();
  if (::getsockname(impl->fd.get(), impl->address.sa(), &len) != 0) return Error::last_os();
  impl->address.set_len(len);
  // The Impl stays at its heap address when the unique_ptr moves into the ProbePeer, so the
  // thread's pointer remains valid.
  Impl* raw = impl.get();
  TL_ASSIGN(Thread<void> thread, spawn_thread("tl-probe-peer", [raw] { raw->run(); }));
  impl->thread.emplace(std::move(thread));
  return std::unique_ptr<ProbePeer>(new ProbePeer(std::move(impl)));
}

ProbePeer::ProbePeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins before `impl_` is freed, since run() uses its socket and counters; replies still queued
// are dropped.
ProbePeer::~ProbePeer() {
  impl_->stop.store(true);
  if (impl_->thread) (void)impl_->thread->join();
}

const SockAddr& ProbePeer::address() const { return impl_->address; }
uint64_t ProbePeer::asks() const { return impl_->asks.load(); }
uint64_t ProbePeer::opened_asks() const { return impl_->opened.load(); }

}  // namespace tarlume::testpeer
