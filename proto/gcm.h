// Runs AES-256-GCM in place over caller-owned buffers with a key schedule made once per
// key: the one place that knows which cipher library the build uses (gcm_ipsec_mb.cc on
// x86-64 when the library is there, gcm_openssl.cc otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tarlume::gcm {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
// Longest payload either library takes in one call.
inline constexpr size_t kMaxPayload = size_t{1} << 30;

// The library's prepared form of one key; opaque outside the backend.
struct Schedule;
struct ScheduleFree {
  void operator()(Schedule* schedule) const;
};
using SchedulePtr = std::unique_ptr<Schedule, ScheduleFree>;

// The schedule of `key`.
// Fails: never; a library that cannot start or refuses the key is fatal ("bad key
// length"). Thread: any.
SchedulePtr prepare(std::span<const uint8_t, kKeyLen> key);

// Encrypts `payload` in place, authenticates `aad` with it and writes the tag.
// Allocates nothing.
// Fails: false when the library refuses (never for a payload up to kMaxPayload).
// Thread: one at a time per schedule.
bool seal(Schedule& schedule, std::span<const uint8_t, kNonceLen> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> payload,
          std::span<uint8_t, kTagLen> tag);

// Decrypts `payload` in place and checks `tag` over `aad` and the ciphertext, in
// constant time. Allocates nothing.
// Fails: false for a wrong tag or a refusal; `payload` may then hold unchecked
// plaintext, which the caller wipes. Thread: one at a time per schedule.
bool open(Schedule& schedule, std::span<const uint8_t, kNonceLen> nonce,
          std::span<const uint8_t> aad, std::span<uint8_t> payload,
          std::span<const uint8_t, kTagLen> tag);

// The library and the code path it chose on this machine, for diagnostics and benches:
// "ipsec-mb 1.3.0 avx512", "OpenSSL 3.0.11 ...".
// Fails: never. Thread: any.
std::string_view backend_name();

}  // namespace tarlume::gcm
