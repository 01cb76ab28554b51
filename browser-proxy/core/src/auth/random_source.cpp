/*
 * Supplies random ids and numbers from OpenSSL's generator through one shared object.
 */
#include "qv/browser_core/random_source.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace qv::browser_core {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  // RAND_bytes fails only when the generator cannot be seeded; nothing random may go on then.
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) std::abort();
  return bytes;
}

class SystemRandom final : public RandomSource {
 public:
  std::string uuid() override {
    auto b = random_bytes<16>();
    // The top four bits of byte 6 become 4, the version of a random UUID: 0xab turns into 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant, so that group starts with 8, 9,
    // a or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
        "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
  }

  double uniform(double low, double high) override {
    const auto b = random_bytes<8>();
    std::uint64_t bits = 0;
    for (auto byte : b) bits = (bits << 8) | byte;
    // A double holds 53 bits exactly, so the top 53 of the 64 are kept. The unit runs from 0 to
    // just below 1.
    const double unit = static_cast<double>(bits >> 11) / static_cast<double>(1ULL << 53);
    return low + (high - low) * unit;
  }
};

}  // namespace

// The first call creates the object, and the language makes that safe across threads.
std::shared_ptr<RandomSource> system_random() {
  static const auto source = std::make_shared<SystemRandom>();
  return source;
}

}  // namespace qv::browser_core
