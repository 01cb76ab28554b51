#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "control_packet.hpp"

// The control channel's reliability layer of one key: messages numbered from 0, kept until
// acknowledged and resent with a doubling wait; received messages acknowledged and delivered
// in order once.
namespace qv::openvpn_core {

using Clock = std::chrono::steady_clock;

struct OutgoingMessage {
  Opcode opcode;
  std::uint32_t packet_id;
  std::vector<std::uint8_t> payload;
};

class ReliableSend {
 public:
  explicit ReliableSend(std::size_t window) : window_(window) {}
  // Queues a message; it goes out once the window has room.
  void queue(Opcode opcode, std::vector<std::uint8_t> payload);
  // Messages due now (new within the window, or unacknowledged past their wait), marked sent.
  std::vector<OutgoingMessage> due(Clock::time_point now, bool retransmit);
  void acknowledge(std::uint32_t packet_id);
  std::optional<Clock::time_point> next_due() const;
  bool idle() const { return in_flight_.empty() && waiting_.empty(); }

 private:
  struct InFlight {
    OutgoingMessage message;
    Clock::time_point resend_at;
    Clock::duration wait;
  };
  std::size_t window_;
  std::uint32_t next_id_ = 0;
  std::deque<OutgoingMessage> waiting_;
  std::deque<InFlight> in_flight_;
};

class ReliableReceive {
 public:
  explicit ReliableReceive(std::size_t window) : window_(window) {}
  // A received message: acknowledged (even a duplicate) unless it lies beyond the window;
  // false when it was dropped for that.
  bool receive(std::uint32_t packet_id, std::vector<std::uint8_t> payload);
  // The messages now in order, each once.
  std::vector<std::vector<std::uint8_t>> take_in_order();
  // Up to kMaxAcks acknowledgements still to send.
  std::vector<std::uint32_t> take_acks();
  bool acks_pending() const { return !acks_.empty(); }

 private:
  std::size_t window_;
  std::uint32_t next_id_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> held_;
  std::deque<std::uint32_t> acks_;
};

}  // namespace qv::openvpn_core
