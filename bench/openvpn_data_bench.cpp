// Throughput of the OpenVPN data channel: one side seals a packet, the other opens it in place,
// per cipher and packet size, with the buffers a session keeps. Reports bytes per second and
// heap allocations per packet (ours and OpenSSL's); the target is none.

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "data/data_channel.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

void* counted_malloc(std::size_t size, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void* counted_realloc(void* memory, std::size_t size, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(memory, size);
}
void plain_free(void* memory, const char*, int) {
  std::free(memory);
}

// OpenSSL's allocations count too; set before OpenSSL allocates anything.
const bool openssl_counted = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, plain_free);

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using namespace qv::openvpn_core::data;
using Block = std::array<std::uint8_t, kKeyBlockSize>;

Block block_for(bool server) {
  Block block;
  for (std::size_t i = 0; i < block.size(); ++i)
    block[(i + (server ? 128 : 0)) % 256] = std::uint8_t(i * 7 + 1);
  return block;
}

void BM_SealAndOpen(benchmark::State& state) {
  const auto cipher = static_cast<Cipher>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  DataChannel client(7);
  DataChannel server(7);
  client.install(0, *DataKey::make(cipher, block_for(false)));
  server.install(0, *DataKey::make(cipher, block_for(true)));
  std::vector<std::uint8_t> packet(size, 0x45);
  std::vector<std::uint8_t> wire(size + client.overhead());
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    const auto sealed = client.seal(packet, wire);
    if (!sealed) state.SkipWithError("seal");
    const auto opened = server.open(std::span(wire.data(), sealed->size()));
    if (!opened) state.SkipWithError("open");
    benchmark::DoNotOptimize(opened->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
  state.counters["allocations/packet"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetLabel(std::string(cipher_name(cipher)) +
                 (openssl_counted ? "" : " (OpenSSL not counted)"));
}

BENCHMARK(BM_SealAndOpen)
    ->ArgsProduct({{static_cast<int>(Cipher::Aes256Gcm),
                    static_cast<int>(Cipher::Chacha20Poly1305)},
                   {64, 1400}});

}  // namespace

BENCHMARK_MAIN();
