#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Control-channel packets: the opcode byte, the session ids, the acknowledgement list and the
// message packet id around a TLS record chunk.
namespace qv::openvpn_core {

enum class Opcode : std::uint8_t {
  ControlSoftReset = 3,
  Control = 4,
  Ack = 5,
  DataV1 = 6,
  HardResetClientV2 = 7,
  HardResetServerV2 = 8,
  DataV2 = 9,
  HardResetClientV3 = 10,
  ControlWkc = 11,
};

using SessionId = std::array<std::uint8_t, 8>;

inline constexpr std::size_t kMaxAcks = 8;
inline constexpr std::size_t kOpcodeHeaderSize = 1 + 8;  // opcode/key id, session id

struct ControlPacket {
  Opcode opcode = Opcode::Control;
  std::uint8_t key_id = 0;
  SessionId session{};
  std::vector<std::uint32_t> acks;
  SessionId remote_session{};              // meaningful only with acks
  std::optional<std::uint32_t> packet_id;  // every opcode but Ack carries one
  std::vector<std::uint8_t> payload;
};

bool is_control_opcode(std::uint8_t opcode);

// The opcode byte and session id that start every control packet.
std::array<std::uint8_t, kOpcodeHeaderSize> encode_header(const ControlPacket& packet);
// What follows the header (inside tls-crypt's encryption): acks, remote session, packet id,
// payload.
std::vector<std::uint8_t> encode_body(const ControlPacket& packet);

// Reads a header and a body back; nothing when any field is cut short, the opcode is not a
// control opcode, or the ack list is longer than kMaxAcks.
std::optional<ControlPacket> decode_packet(std::span<const std::uint8_t, kOpcodeHeaderSize> header,
                                           std::span<const std::uint8_t> body);

}  // namespace qv::openvpn_core
