/*
 * Moves outgoing messages from waiting_ to in_flight_ as `due` lets them through, and drops them
 * once `acknowledge` names their id. No timer runs here: the caller passes the time in and asks
 * next_due when to come back. On the other side, `receive` stores payloads by id, take_in_order
 * releases the unbroken run starting at next_id_, and take_acks drains the ids to confirm.
 */
#include "reliable.hpp"

#include <algorithm>

#include "limits.hpp"

namespace qv::openvpn_core {

void ReliableSend::queue(Opcode opcode, std::vector<std::uint8_t> payload) {
  waiting_.push_back({opcode, next_id_++, std::move(payload)});
}

std::vector<OutgoingMessage> ReliableSend::due(Clock::time_point now, bool retransmit) {
  std::vector<OutgoingMessage> result;
  if (retransmit) {
    for (auto& entry : in_flight_) {
      if (entry.resend_at > now) continue;
      // The wait doubles before it is applied, so each resend is followed by a longer pause, up to
      // the cap.
      entry.wait = std::min<Clock::duration>(entry.wait * 2, limits::kRetransmitMax);
      entry.resend_at = now + entry.wait;
      result.push_back(entry.message);
    }
  }
  while (!waiting_.empty() && in_flight_.size() < window_) {
    // The window counts packet ids: a message may go only while the oldest one in flight is
    // less than a window behind.
    if (!in_flight_.empty() &&
        waiting_.front().packet_id - in_flight_.front().message.packet_id >= window_)
      break;
    result.push_back(waiting_.front());
    in_flight_.push_back(
        {std::move(waiting_.front()), now + limits::kRetransmitFirst, limits::kRetransmitFirst});
    waiting_.pop_front();
  }
  return result;
}

void ReliableSend::acknowledge(std::uint32_t packet_id) {
  std::erase_if(in_flight_,
                [&](const InFlight& entry) { return entry.message.packet_id == packet_id; });
}

std::optional<Clock::time_point> ReliableSend::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& entry : in_flight_) {
    if (!next || entry.resend_at < *next) next = entry.resend_at;
  }
  return next;
}

bool ReliableReceive::receive(std::uint32_t packet_id, std::vector<std::uint8_t> payload) {
  // For an id below next_id_ the subtraction wraps to a huge number; the second test lets such a
  // duplicate through to be acknowledged again.
  if (packet_id - next_id_ >= window_ && packet_id >= next_id_) return false;
  if (std::ranges::find(acks_, packet_id) == acks_.end()) acks_.push_back(packet_id);
  if (packet_id >= next_id_) held_.try_emplace(packet_id, std::move(payload));
  return true;
}

std::vector<std::vector<std::uint8_t>> ReliableReceive::take_in_order() {
  std::vector<std::vector<std::uint8_t>> result;
  for (auto found = held_.find(next_id_); found != held_.end(); found = held_.find(next_id_)) {
    result.push_back(std::move(found->second));
    held_.erase(found);
    ++next_id_;
  }
  return result;
}

std::vector<std::uint32_t> ReliableReceive::take_acks() {
  std::vector<std::uint32_t> result;
  while (!acks_.empty() && result.size() < kMaxAcks) {
    result.push_back(acks_.front());
    acks_.pop_front();
  }
  return result;
}

}  // namespace qv::openvpn_core
