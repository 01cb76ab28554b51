/*
 * Gives the outer envelopes of the protocol their JSON form. A client message is a plain record
 * without a "type", while a server message is a tagged enum, so a reader looks at "type" first to
 * tell a response from an event. The payloads are nested under their own key and keep their own
 * "type".
 */
#include "qv/ipc/messages.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<ClientMessage> {
  static constexpr std::string_view name = "struct ClientMessage";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("id", r.id, kRequired);
    visit("request", r.request, kRequired);
  }
};

template <>
struct Schema<ServerMessage> {
  static constexpr std::string_view name = "internally tagged enum ServerMessage";
};
template <>
struct Schema<server_message::Response> {
  static constexpr std::string_view tag = "response";
  static constexpr std::string_view name = "struct variant ServerMessage::Response";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("id", r.id, kRequired);
    visit("response", r.response, kRequired);
  }
};
// Unlike a response, an event has no id:
// {"type":"event","event":{"type":"updating","version":...}}.
template <>
struct Schema<server_message::Event> {
  static constexpr std::string_view tag = "event";
  static constexpr std::string_view name = "struct variant ServerMessage::Event";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("event", r.event, kRequired);
  }
};

}  // namespace qv::ipc::detail

QV_IPC_DEFINE_JSON_FORM(qv::ipc::ClientMessage)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::ServerMessage)
