// Unwraps arbitrary bytes as a tls-crypt packet of a fixed key, and reads them as a
// tls-crypt-v2 client key block. A forged packet must never unwrap; one wrapped by the other
// side must, once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string_view>
#include <vector>

#include "tls_crypt.hpp"

using namespace qv::openvpn_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<std::uint8_t> key(kTlsCryptKeySize);
  std::iota(key.begin(), key.end(), 0);
  std::vector<std::uint8_t> swapped(key.begin() + 128, key.end());
  swapped.insert(swapped.end(), key.begin(), key.begin() + 128);

  TlsCrypt client(key);
  if (client.unwrap(bytes)) std::abort();  // nobody could tag it without the key

  if (size >= kOpcodeHeaderSize) {
    TlsCrypt server(swapped);
    const auto wire =
        server.wrap(bytes.first<kOpcodeHeaderSize>(), bytes.subspan(kOpcodeHeaderSize), 0);
    const auto opened = client.unwrap(wire);
    if (!opened || !std::equal(opened->body.begin(), opened->body.end(), data + kOpcodeHeaderSize,
                               data + size)) {
      std::abort();
    }
    if (client.unwrap(wire)) std::abort();  // a replay
  }

  if (auto parsed = parse_tls_crypt_v2_client_key(
          std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (parsed->key.size() != kTlsCryptKeySize || parsed->wrapped.size() < 2) std::abort();
  }
  return 0;
}
