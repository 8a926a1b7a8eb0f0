// The lane socket of one fuzz input: a copy of one socket bound for the whole run,
// since binding a socket with its large buffers costs more than the rest of a run.
#pragma once

#include <unistd.h>

#include <optional>

#include "base/unique_fd.h"
#include "engine/net/lane_socket.h"

namespace tarlume::fuzz {

struct FuzzSocket {
  LaneSocket socket;
  SockAddr self;  // where the shared socket is bound
};

// None when the shared socket could not be bound or copied.
inline std::optional<FuzzSocket> fuzz_lane_socket() {
  static const Result<LaneSocket> bound = udp_bind(*SockAddr::parse("127.0.0.1:0"));
  if (!bound.ok()) return std::nullopt;
  static const SockAddr self = *udp_local_addr(*bound);
  FuzzSocket out;
  out.socket.fd = UniqueFd(::dup(bound->fd.get()));
  if (!out.socket.fd) return std::nullopt;
  out.self = self;
  return out;
}

}  // namespace tarlume::fuzz
