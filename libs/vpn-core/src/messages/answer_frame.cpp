/*
 * Builds the text of one answer: the response with its request id as compact JSON, then each event
 * on a line of its own, with no newline at the end.
 */
#include "qv/vpn_core/answer_frame.hpp"

#include "qv/ipc/messages.hpp"
#include "qv/json/codec.hpp"

namespace qv::vpn_core {

std::string frames(std::uint64_t id, const ipc::Response& response,
                   const std::vector<ipc::Event>& events) {
  std::string text = json::to_compact(
      ipc::ServerMessage{ipc::server_message::Response{.id = id, .response = response}});
  for (const auto& event : events) {
    text += '\n';
    text += json::to_compact(ipc::ServerMessage{ipc::server_message::Event{.event = event}});
  }
  return text;
}

}  // namespace qv::vpn_core
