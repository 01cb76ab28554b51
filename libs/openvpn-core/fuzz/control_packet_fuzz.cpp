// Reads a control packet's header and body from arbitrary bytes; whatever reads must write out
// to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control_packet.hpp"

using namespace qv::openvpn_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kOpcodeHeaderSize) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = bytes.first<kOpcodeHeaderSize>();
  const auto body = bytes.subspan(kOpcodeHeaderSize);
  const auto packet = decode_packet(header, body);
  if (!packet) return 0;
  if (packet->acks.size() > kMaxAcks) std::abort();
  const auto again_header = encode_header(*packet);
  const auto again_body = encode_body(*packet);
  if (!std::equal(again_header.begin(), again_header.end(), header.begin())) std::abort();
  if (!std::equal(again_body.begin(), again_body.end(), body.begin(), body.end())) std::abort();
  return 0;
}
