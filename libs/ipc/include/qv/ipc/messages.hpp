#pragma once

// The two envelopes of the app-extension protocol. The app sends one `ClientMessage`; the
// core answers with one `ServerMessage` response carrying the same id, followed by events.
// Read them with json::from_text and write them with json::to_compact: the compact form
// never holds a raw line break, so one line carries one message.

#include <cstdint>
#include <variant>

#include "qv/ipc/event.hpp"
#include "qv/ipc/json_form.hpp"
#include "qv/ipc/request.hpp"
#include "qv/ipc/response.hpp"

namespace qv::ipc {

struct ClientMessage {
  // Chosen by the app; the response carries it back.
  std::uint64_t id = 0;
  Request request;

  bool operator==(const ClientMessage&) const = default;
};

namespace server_message {

// The answer to the `ClientMessage` whose id is `id`.
struct Response {
  std::uint64_t id = 0;
  ipc::Response response;
  bool operator==(const Response&) const = default;
};
struct Event {
  ipc::Event event;
  bool operator==(const Event&) const = default;
};

}  // namespace server_message

using ServerMessage = std::variant<server_message::Response, server_message::Event>;

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::ClientMessage);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::ServerMessage);
