// Opens the TCP streams of one Tarlume TCP transfer: connects them in parallel, one
// thread each, and keys them with the stream hello.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/net/tcp_connect.h"
#include "engine/stream/stream_set.h"
#include "proto/crypto.h"

namespace tarlume {

struct TcpStreams {
  std::vector<StreamPair> pairs;
  // "TCP x<n> (<congestion control>)", or "TCP x<n>" when no name could be read.
  std::string label;
};

// Connects `count` streams to `address` (tcp_connect with `cc`, one unnamed thread
// each, all started first and joined in order), sets TCP_NODELAY, splits each socket
// into a read and a write duplicate, and runs the stream hello with `secret` and
// `conn_id` (the first lane id).
// Fails: "connect thread failed" (a thread that ended abnormally); the first failed
// connect's error; a system error of the socket options or duplicates; the
// handshake's failures ("between 1 and 64 streams" for a count of 0). The streams
// opened so far are closed and every connect thread is joined before it returns.
// Thread: the session's.
Result<TcpStreams> open_tcp_streams(const SockAddr& address, uint64_t count, std::string_view cc,
                                    std::span<const uint8_t, kSecretLen> secret, uint32_t conn_id);

}  // namespace tarlume
