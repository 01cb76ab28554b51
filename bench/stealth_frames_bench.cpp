// Cost of the Tessline wire framing per datagram, in both directions, with the buffers a
// session keeps: the sender seals a datagram and encodes it as one masked binary frame; the
// receiver decodes that frame and opens it. Reports bytes per second and heap allocations per
// datagram; the sender's target is none once its buffers have grown.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "qv/stealth_proto/frame.hpp"
#include "qv/stealth_proto/ws.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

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

using namespace qv::stealth_proto;

constexpr ws::MaskingKey kKey{0x37, 0xfa, 0x21, 0x3d};

std::vector<std::uint8_t> datagram_of(std::size_t size) {
  std::vector<std::uint8_t> datagram(size);
  for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return datagram;
}

void report(benchmark::State& state, std::size_t before) {
  const auto datagrams = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["allocations/datagram"] =
      static_cast<double>(allocations.load() - before) / datagrams;
}

// The sender: seal into the frame buffer, encode into the output buffer (both kept).
void BM_SealAndEncode(benchmark::State& state) {
  const auto datagram = datagram_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> out;
  sealed.reserve(2048);
  out.reserve(2056);
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    if (!frame::seal_into(sealed, datagram)) state.SkipWithError("seal");
    out.clear();
    if (!ws::encode(out, ws::kBinary, sealed, kKey)) state.SkipWithError("encode");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before);
}

// The receiver: decode the frame from the receive buffer and open its payload.
void BM_DecodeAndOpen(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  (void)ws::encode(wire, ws::kBinary,
                   *frame::seal(datagram_of(static_cast<std::size_t>(state.range(0)))),
                   std::nullopt);
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    const auto decoded = ws::decode(wire, false);
    if (!decoded || !decoded->has_value()) state.SkipWithError("decode");
    const auto opened = frame::open((*decoded)->payload);
    if (!opened || !opened->has_value()) state.SkipWithError("open");
    benchmark::DoNotOptimize((*opened)->data());
  }
  report(state, before);
}

BENCHMARK(BM_SealAndEncode)->Arg(92)->Arg(148)->Arg(1420)->Arg(2045);
BENCHMARK(BM_DecodeAndOpen)->Arg(92)->Arg(148)->Arg(1420)->Arg(2045);

}  // namespace

BENCHMARK_MAIN();
