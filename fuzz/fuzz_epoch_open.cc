// Opens fuzzer bytes with EpochKeys: the first 8 bytes are the packet number
// (big-endian), the rest the packet. A failed open must leave the keys as they were,
// and no input may cost more than one key derivation however often it comes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proto/crypto.h"
#include "proto/wire.h"

namespace {

using tarlume::EpochKeys;

void check(bool ok) {
  if (!ok) std::abort();
}

tarlume::Prk master() {
  tarlume::Prk m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

// A good packet of packet number pn with a short payload, from the other end.
std::vector<uint8_t> good_packet(uint64_t pn) {
  static EpochKeys sender(master(), tarlume::Direction::ClientToServer);
  std::vector<uint8_t> p(tarlume::kHeaderLen + 6 + tarlume::kTagLen, 0x61);
  tarlume::header_encode(tarlume::PacketHeader{tarlume::PacketType::Data, 1, 9, pn}, p);
  sender.seal(pn, p);
  return p;
}

constexpr uint64_t kEpoch = uint64_t{1} << tarlume::kEpochShift;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static const std::vector<uint8_t> first = good_packet(3);
  static const std::vector<uint8_t> second = good_packet(kEpoch + 3);
  static const std::vector<uint8_t> later = good_packet(kEpoch + 4);

  // Epochs 0 and 1 opened: the input may hit a cached key, the next epoch, or neither.
  EpochKeys keys(master(), tarlume::Direction::ClientToServer);
  std::vector<uint8_t> p = first;
  check(keys.open(3, p).ok());
  p = second;
  check(keys.open(kEpoch + 3, p).ok());
  const std::vector<uint64_t> cached = keys.cached_epochs();

  uint64_t pn = 0;
  for (size_t i = 0; i < 8; ++i) pn = pn << 8 | data[i];
  std::vector<uint8_t> packet(data + 8, data + size);
  tarlume::Result<size_t> r = keys.open(pn, packet);
  // Epochs 0 and 1 cost a derivation each; any input at most one more.
  check(keys.derivations() <= 3);
  if (r.ok()) {
    check(*r == packet.size() - tarlume::kMinPacketLen);
  } else {
    check(keys.cached_epochs() == cached && keys.highest_opened() == uint64_t{1});
    if (r.error().text() == "packet failed the tamper check") {
      check(std::all_of(packet.begin() + tarlume::kHeaderLen, packet.end() - tarlume::kTagLen,
                        [](uint8_t b) { return b == 0; }));
    }
    // The same forgery again costs no further derivation.
    const uint64_t derived = keys.derivations();
    std::vector<uint8_t> again(data + 8, data + size);
    check(!keys.open(pn, again).ok() && keys.derivations() == derived);
  }
  // Whatever happened, a good packet still opens.
  p = later;
  check(keys.open(kEpoch + 4, p).ok());
  return 0;
}
