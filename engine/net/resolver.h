// Turns a host name or address literal into a socket address with the system resolver.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "engine/net/sock_addr.h"

namespace tarlume {

// Resolves a host name or address literal with the system resolver: the first IPv4
// answer, else the first answer, with `port`.
// Fails: "cannot resolve <host>" (cause: the resolver's error), "<host> has no address".
// Thread: any.
Result<SockAddr> resolve_addrs(std::string_view host, uint16_t port);

}  // namespace tarlume
