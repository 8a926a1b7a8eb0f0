// The seal of one full data packet (1,424 payload bytes), the yardstick that the
// per-packet and per-acknowledgement benchmarks of the sender are measured against in
// the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/crypto.h"
#include "proto/wire.h"

namespace tarlume::bench {

inline void seal_one_1424(benchmark::State& state) {
  constexpr size_t kBlock = 1424;
  Prk master;
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7 + 1);
  EpochKeys keys(master, Direction::ClientToServer);
  std::vector<uint8_t> packet(kHeaderLen + kBlock + kTagLen, 0x5a);
  header_encode(PacketHeader{PacketType::Data, 1, 1, 0}, packet);
  uint64_t pn = 0;
  for (auto _ : state) {
    keys.seal(pn++, packet);
    benchmark::DoNotOptimize(packet.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace tarlume::bench
