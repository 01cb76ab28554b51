/*
 * These tests encode control packets into a header and a body, decode the pair again and compare
 * the fields, then feed the decoder cut or altered input that it must refuse. Both tests start
 * from the same sample packet, so a refusal can be put down to the one thing changed.
 */
#include "control_packet.hpp"

#include <gtest/gtest.h>

namespace qv::openvpn_core {
namespace {

ControlPacket sample(Opcode opcode, std::vector<std::uint32_t> acks) {
  ControlPacket packet;
  packet.opcode = opcode;
  packet.key_id = 5;
  packet.session = {1, 2, 3, 4, 5, 6, 7, 8};
  packet.acks = std::move(acks);
  packet.remote_session = {9, 9, 9, 9, 9, 9, 9, 9};
  // An Ack carries neither a packet id nor a payload, so both stay empty and the round trip must
  // bring them back empty.
  if (opcode != Opcode::Ack) packet.packet_id = 0x01020304;
  packet.payload = {0xAA, 0xBB};
  if (opcode == Opcode::Ack) packet.payload.clear();
  return packet;
}

TEST(ControlPacket, RoundTripsEveryShape) {
  for (const auto& packet :
       {sample(Opcode::Control, {}), sample(Opcode::Control, {0, 7, 0xFFFFFFFF}),
        sample(Opcode::Ack, {3}), sample(Opcode::HardResetClientV3, {}),
        sample(Opcode::ControlWkc, {1}), sample(Opcode::ControlSoftReset, {2})}) {
    const auto header = encode_header(packet);
    const auto body = encode_body(packet);
    EXPECT_EQ(header[0], (static_cast<int>(packet.opcode) << 3) | 5);
    const auto decoded = decode_packet(header, body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->opcode, packet.opcode);
    EXPECT_EQ(decoded->key_id, 5);
    EXPECT_EQ(decoded->session, packet.session);
    EXPECT_EQ(decoded->acks, packet.acks);
    // The remote session is compared only when there are acks, although the sample always sets it.
    if (!packet.acks.empty()) {
      EXPECT_EQ(decoded->remote_session, packet.remote_session);
    }
    EXPECT_EQ(decoded->packet_id, packet.packet_id);
    EXPECT_EQ(decoded->payload, packet.payload);
  }
}

TEST(ControlPacket, RefusesCutAndForeignPackets) {
  const auto packet = sample(Opcode::Control, {1, 2});
  const auto header = encode_header(packet);
  const auto body = encode_body(packet);
  // Every cut that ends inside the acks, the remote session or the packet id.
  for (std::size_t size = 0; size < 1 + 8 + 8 + 4; ++size) {
    EXPECT_FALSE(decode_packet(header, std::span(body).first(size)).has_value()) << size;
  }
  auto data = header;
  data[0] = static_cast<std::uint8_t>(9 << 3);  // P_DATA_V2
  EXPECT_FALSE(decode_packet(data, body).has_value());
  auto unknown = header;
  unknown[0] = static_cast<std::uint8_t>(1 << 3);  // the old key-method-1 reset
  EXPECT_FALSE(decode_packet(unknown, body).has_value());
  auto many = body;
  // The first body byte is the ack count.
  many[0] = kMaxAcks + 1;
  EXPECT_FALSE(decode_packet(header, many).has_value());
}

}  // namespace
}  // namespace qv::openvpn_core
