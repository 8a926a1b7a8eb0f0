// A UDP port on loopback that answers every datagram with a hello answer sealed under a
// key of its own: a server that knows the lane by another secret than the client's.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/thread.h"
#include "engine/net/handshake.h"
#include "engine/net/lane_socket.h"
#include "engine/net/sock_addr.h"

namespace tarlume::test {

class OtherKeyAnswerer {
 public:
  // Answers as lane `conn_id` with answers of `size` bytes until destroyed (at most 200
  // looks of 100 ms each).
  explicit OtherKeyAnswerer(uint32_t conn_id, uint64_t size = 1300) {
    Result<LaneSocket> bound = udp_bind(*SockAddr::parse("127.0.0.1:0"));
    if (!bound.ok()) return;
    socket_ = std::move(bound).value();
    address_ = *udp_local_addr(*socket_);
    Result<Thread<void>> t = spawn_thread("other-key", [this, conn_id, size]() -> Status {
      PacketKey other = derive_answer_key(Prk{});
      const std::array<uint8_t, kHandshakeNonceLen> server_nonce{};
      uint8_t buf[2048];
      for (uint64_t pn = 0; pn < 200 && !done_.load(); ++pn) {
        pollfd p{socket_->fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        SockAddr from;
        socklen_t len = SockAddr::capacity();
        if (::recvfrom(socket_->fd.get(), buf, sizeof buf, 0, from.sa(), &len) < 0) continue;
        from.set_len(len);
        TL_ASSIGN(const std::vector<uint8_t> answer,
                  hello_answer_build(other, pn, conn_id, server_nonce, size, 1, {}, AnswerGrant{}));
        (void)::sendto(socket_->fd.get(), answer.data(), answer.size(), 0, from.sa(), from.len());
      }
      return {};
    });
    if (t.ok()) thread_ = std::move(t).value();
  }
  ~OtherKeyAnswerer() {
    done_.store(true);
    if (thread_) (void)thread_->join();
  }
  OtherKeyAnswerer(const OtherKeyAnswerer&) = delete;
  OtherKeyAnswerer& operator=(const OtherKeyAnswerer&) = delete;

  // Whether the port and its thread started.
  bool running() const { return thread_.has_value(); }
  const SockAddr& address() const { return address_; }

 private:
  std::optional<LaneSocket> socket_;
  SockAddr address_;
  std::atomic<bool> done_{false};
  std::optional<Thread<void>> thread_;
};

}  // namespace tarlume::test
