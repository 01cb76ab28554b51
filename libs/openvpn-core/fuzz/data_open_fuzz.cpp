// Opens arbitrary datagrams with a client's data channel. The input's first byte picks the
// cipher; the rest is a list of datagrams, each after a 2-byte length. Whatever opens must
// have the layout's size, must not open a second time, and every refusal must be the one its
// bytes call for.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/data_channel.hpp"

using namespace qv::openvpn_core::data;

namespace {

DataChannel make_channel(Cipher cipher) {
  std::array<std::uint8_t, kKeyBlockSize> block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::uint8_t(1 + i * 7);
  DataChannel channel(7);
  channel.install(0, *DataKey::make(cipher, block));
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::uint8_t(77 + i * 7);
  channel.install(1, *DataKey::make(cipher, block));
  return channel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  DataChannel channel = make_channel(data[0] & 1 ? Cipher::Chacha20Poly1305 : Cipher::Aes256Gcm);
  std::size_t at = 1;
  std::vector<std::uint8_t> datagram;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(data[at] << 8 | data[at + 1], size - at - 2);
    datagram.assign(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    const std::vector<std::uint8_t> copy = datagram;
    const auto opened = channel.open(datagram);
    const bool data_packet = is_data_packet(copy);
    const std::size_t header = !copy.empty() && copy[0] >> 3 == kOpDataV2 ? 4 : 1;
    if (!opened) {
      if (copy.empty() && opened.error() != OpenError::Short) std::abort();
      if (!copy.empty() && !data_packet && opened.error() != OpenError::Decrypt) std::abort();
      if (data_packet && copy.size() < header + 20 && opened.error() != OpenError::Short)
        std::abort();
      if (opened.error() == OpenError::PacketIdExhausted) std::abort();
      continue;
    }
    if (!data_packet || opened->key_id != (copy[0] & 7) || opened->key_id > 1) std::abort();
    if (opened->payload.size() != copy.size() - header - 20) std::abort();
    if (opened->payload.data() != datagram.data() + header + 20) std::abort();
    std::vector<std::uint8_t> again = copy;
    const auto replayed = channel.open(again);
    if (replayed || replayed.error() != OpenError::Replay) std::abort();
  }
  return 0;
}
