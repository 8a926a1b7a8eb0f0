// The public roots compiled into the program, trusted beside the system's own: a
// client on a system without a CA bundle still reaches publicly certified servers.
#pragma once

#include <span>
#include <string_view>

namespace tarlume {

// The DER bytes of each built-in root certificate.
// Fails: never. Thread: any.
std::span<const std::string_view> builtin_root_certificates();

}  // namespace tarlume
