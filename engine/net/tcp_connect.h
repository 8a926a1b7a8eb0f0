// Connects the TCP streams of the stream transport, within a time limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/net/sock_addr.h"

namespace tarlume {

// Connects a TCP stream within 3 s, with reads limited to 30 s and, when cc is not
// empty, that congestion control (refusal ignored). The stream is blocking.
// Fails: "cannot connect TCP <address>" (cause: system error, ETIMEDOUT after 3 s);
// the system error of SO_RCVTIMEO. Thread: any.
Result<UniqueFd> tcp_connect(const SockAddr& address, std::string_view cc);

// Connects a TCP stream within `limit_ns`; the stream is blocking, with no read limit.
// Fails: "cannot connect TCP <address>" (cause: system error, ETIMEDOUT at the limit).
// Thread: any.
Result<UniqueFd> tcp_connect_within(const SockAddr& address, uint64_t limit_ns);

}  // namespace tarlume
