/*
 * Turns control packets into bytes and back. The encoders produce a packet in two pieces, a
 * fixed-size header and a variable body, and decode_packet takes the same two pieces. It walks the
 * body with Reader in exactly the order encode_body appends the fields, so a layout change on one
 * side needs the matching change on the other. No state is kept between calls.
 */
#include "control_packet.hpp"

#include <algorithm>

namespace qv::openvpn_core {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A cursor over borrowed bytes, which must outlive it. A read is all or nothing: when too few
// bytes remain it returns false and the cursor stays where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool take(std::span<std::uint8_t> out) {
    if (bytes_.size() < out.size()) return false;
    std::ranges::copy(bytes_.first(out.size()), out.begin());
    bytes_ = bytes_.subspan(out.size());
    return true;
  }
  bool u8(std::uint8_t& value) { return take({&value, 1}); }
  bool u32(std::uint32_t& value) {
    std::array<std::uint8_t, 4> raw{};
    if (!take(raw)) return false;
    value = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
            (std::uint32_t{raw[2]} << 8) | raw[3];
    return true;
  }
  std::span<const std::uint8_t> rest() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

bool is_control_opcode(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::ControlSoftReset:
    case Opcode::Control:
    case Opcode::Ack:
    case Opcode::HardResetClientV2:
    case Opcode::HardResetServerV2:
    case Opcode::HardResetClientV3:
    case Opcode::ControlWkc:
      return true;
    default:
      return false;
  }
}

std::array<std::uint8_t, kOpcodeHeaderSize> encode_header(const ControlPacket& packet) {
  std::array<std::uint8_t, kOpcodeHeaderSize> header{};
  // The opcode takes the upper five bits and the key id the lower three: Control (4) with key id 1
  // gives 4 << 3 | 1 = 0x21.
  header[0] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(packet.opcode) << 3) |
                                        (packet.key_id & 7));
  std::ranges::copy(packet.session, header.begin() + 1);
  return header;
}

std::vector<std::uint8_t> encode_body(const ControlPacket& packet) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + packet.acks.size() * 4 + 8 + 4 + packet.payload.size());
  // The count is a single byte and is not checked here; decode_packet refuses more than kMaxAcks,
  // so callers keep the list within that. An Ack with two ids and no payload comes to 1 + 8 + 8 =
  // 17 bytes.
  out.push_back(static_cast<std::uint8_t>(packet.acks.size()));
  for (const auto id : packet.acks) put32(out, id);
  if (!packet.acks.empty())
    out.insert(out.end(), packet.remote_session.begin(), packet.remote_session.end());
  if (packet.opcode != Opcode::Ack) put32(out, packet.packet_id.value_or(0));
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

std::optional<ControlPacket> decode_packet(std::span<const std::uint8_t, kOpcodeHeaderSize> header,
                                           std::span<const std::uint8_t> body) {
  ControlPacket packet;
  const std::uint8_t opcode = header[0] >> 3;
  if (!is_control_opcode(opcode)) return std::nullopt;
  packet.opcode = static_cast<Opcode>(opcode);
  packet.key_id = header[0] & 7;
  std::ranges::copy(header.subspan(1), packet.session.begin());
  Reader reader(body);
  std::uint8_t count = 0;
  // Checking the count before the resize bounds the allocation, whatever the byte says.
  if (!reader.u8(count) || count > kMaxAcks) return std::nullopt;
  packet.acks.resize(count);
  for (auto& id : packet.acks) {
    if (!reader.u32(id)) return std::nullopt;
  }
  if (count > 0 && !reader.take(packet.remote_session)) return std::nullopt;
  if (packet.opcode != Opcode::Ack) {
    std::uint32_t id = 0;
    if (!reader.u32(id)) return std::nullopt;
    packet.packet_id = id;
  }
  // The payload is copied, so the packet does not depend on the caller's buffer afterwards.
  packet.payload.assign(reader.rest().begin(), reader.rest().end());
  return packet;
}

}  // namespace qv::openvpn_core
