// Sealing and opening of full-size data packets, beside plain OpenSSL in the same run.
//
// BM_EvpBulkEncrypt is what `openssl speed -evp aes-256-gcm` measures: one long GCM
// stream with no per-packet nonce, associated data or tag, so it is the ceiling.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "proto/crypto.h"
#include "proto/gcm.h"
#include "proto/wire.h"

namespace tarlume {
namespace {

constexpr size_t kPayload = 1424;
constexpr size_t kPacket = kHeaderLen + kPayload + kTagLen;

Prk bench_master() {
  Prk m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

std::vector<uint8_t> data_packet(uint64_t pn) {
  std::vector<uint8_t> p(kPacket, 0x5a);
  header_encode(PacketHeader{PacketType::Data, 1, 1, pn}, p);
  return p;
}

void BM_EpochSeal(benchmark::State& state) {
  EpochKeys keys(bench_master(), Direction::ServerToClient);
  std::vector<uint8_t> packet = data_packet(0);
  uint64_t pn = 0;
  for (auto _ : state) {
    keys.seal(pn++, packet);
    benchmark::DoNotOptimize(packet.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_EpochSeal);

// One sealing lane per thread, each with keys of its own, to show that lanes scale.
BENCHMARK(BM_EpochSeal)->Name("BM_EpochSealLanes")->Threads(1)->Threads(4)->UseRealTime();

// Each round restores the received ciphertext first, as a fresh datagram would be.
void BM_EpochOpen(benchmark::State& state) {
  const Prk master = bench_master();
  EpochKeys sender(master, Direction::ServerToClient);
  EpochKeys receiver(master, Direction::ServerToClient);
  constexpr uint64_t kPn = 12345;
  std::vector<uint8_t> sealed = data_packet(kPn);
  sender.seal(kPn, sealed);
  std::vector<uint8_t> packet(kPacket);
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), kPacket);
    Result<size_t> n = receiver.open(kPn, packet);
    if (!n.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(*n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_EpochOpen);

// Forged packets (right connection id, wrong tag) that a peer can send without any key:
// one aimed at the epoch after the highest opened, one at a cached epoch.
void forged_open(benchmark::State& state, uint64_t pn) {
  const Prk master = bench_master();
  EpochKeys sender(master, Direction::ServerToClient);
  EpochKeys receiver(master, Direction::ServerToClient);
  std::vector<uint8_t> good = data_packet(1);
  sender.seal(1, good);
  if (!receiver.open(1, good).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> forged = data_packet(pn);
  std::vector<uint8_t> packet(kPacket);
  for (auto _ : state) {
    std::memcpy(packet.data(), forged.data(), kPacket);
    Result<size_t> n = receiver.open(pn, packet);
    if (n.ok()) {
      state.SkipWithError("a forged packet opened");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ForgedNextEpochOpen(benchmark::State& state) {
  forged_open(state, (uint64_t{1} << kEpochShift) + 5);
}
BENCHMARK(BM_ForgedNextEpochOpen);

void BM_ForgedCachedEpochOpen(benchmark::State& state) { forged_open(state, 5); }
BENCHMARK(BM_ForgedCachedEpochOpen);

// Baseline: the bulk stream of `openssl speed`, 1424 bytes per update.
void BM_EvpBulkEncrypt(benchmark::State& state) {
  const Prk key = bench_master();
  const std::array<uint8_t, 12> iv{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1) {
    std::abort();
  }
  std::vector<uint8_t> buf(kPayload, 0x5a);
  int out_len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, buf.data(), &out_len, buf.data(), static_cast<int>(kPayload));
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_EvpBulkEncrypt);

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("packet cipher", std::string(tarlume::gcm::backend_name()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
