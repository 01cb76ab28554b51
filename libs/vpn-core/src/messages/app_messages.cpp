/*
 * Takes raw messages from the app and sends back JSON answers. app_message decodes the bytes and
 * answers at once if they are malformed or no core runs. A hello is answered on the core's
 * executor without the owner, while other requests go to the owner's queue with a one-shot channel
 * for the response. Answers made on the executor also drain the shared event buffer, which is how
 * events reach the app.
 */
#include "qv/vpn_core/app_messages.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/base/text.hpp"
#include "qv/base/utf8.hpp"
#include "qv/brand/brand.hpp"
#include "qv/ipc/codec.hpp"
#include "qv/ipc/protocol.hpp"
#include "qv/json/codec.hpp"
#include "qv/vpn_core/answer_frame.hpp"
#include "qv/vpn_core/host_text.hpp"

namespace qv::vpn_core {
namespace {

constexpr std::string_view kMessagesLog = "qv_vpn_core::app_messages";

asio::awaitable<void> answer_hello(std::uint64_t id, HostReply reply,
                                   std::shared_ptr<EventBuffer> events) {
  reply.send(frames(id, hello_answer(), drain(*events)));
  co_return;
}

// Answers with the owner's response, or with "the VPN core stopped" when the owner's queue is
// closed or the owner dropped the answer.
asio::awaitable<void> answer_request(std::uint64_t id, ipc::Request request, HostReply reply,
                                     std::shared_ptr<EventBuffer> events, SubmitRequest submit) {
  auto channel = base::make_one_shot<ipc::Response>();
  // Stands unless a real response replaces it, so both ways of getting no answer end in the same
  // error and the app is not left waiting.
  ipc::Response response = error_answer("the VPN core stopped");
  // The hand-over is made before it is awaited: g++ 12 mishandles argument temporaries that live
  // across a co_await.
  auto hand_over = submit(std::move(request), std::move(channel.first));
  const bool handed = co_await std::move(hand_over);
  if (handed) {
    auto answered = co_await channel.second.receive();
    if (answered) response = std::move(*answered);
  }
  // Drained only after the response has come, so events buffered while the request was handled
  // travel with its answer.
  reply.send(frames(id, response, drain(*events)));
}

}  // namespace

void HostReply::send(std::string_view answer) const {
  // The answer is passed on as a C string, which a NUL byte would cut short unnoticed.
  if (answer.find('\0') != std::string_view::npos) {
    base::log::error(kMessagesLog, "JSON has no NUL byte");
    std::abort();
  }
  // A string_view need not end in a NUL, so a copy provides one. The copy lives only until the
  // call returns.
  const std::string text(answer);
  function_(context_, text.c_str());
}

ipc::Response hello_answer() {
  return ipc::response::Hello{.protocol = ipc::kProtocol,
                              .service_version = std::string(brand::kVersion)};
}

ipc::Response error_answer(std::string message) {
  return ipc::response::Error{.message = std::move(message), .problem = std::nullopt};
}

// UTF-8 is checked on the raw bytes before any parsing, and white space around the JSON is
// allowed.
Result<ipc::ClientMessage, std::string> read_app_message(std::string_view bytes) {
  if (!base::is_utf8(bytes)) return unexpected(ipc::CodecError::invalid_utf8().text());
  auto message = json::from_text<ipc::ClientMessage>(base::trim_white_space(bytes));
  if (!message) return unexpected(message.error().text());
  return std::move(*message);
}

void app_message(const std::uint8_t* bytes, std::size_t length, const HostReply& reply,
                 const AppCore* core) {
  if (!reply.present()) return;
  // A null pointer counts as an empty message whatever the length says, and so takes the normal
  // path for a bad message.
  const std::string_view text =
      bytes ? std::string_view(reinterpret_cast<const char*>(bytes), length) : std::string_view();
  auto message = read_app_message(text);
  if (!message) {
    base::log::warn(kMessagesLog, "bad message from the app: {}", message.error());
    // The id could not be read, so the answer carries 0.
    reply.send(frames(0, error_answer(fmt::format("bad message: {}", message.error())), {}));
    return;
  }
  if (!core) {
    reply.send(frames(message->id, error_answer("the VPN core is not running"), {}));
    return;
  }
  if (std::holds_alternative<ipc::request::Hello>(message->request)) {
    asio::co_spawn(core->executor, answer_hello(message->id, reply, core->events), asio::detached);
    return;
  }
  // Logged here because the request is moved into the coroutine below.
  base::log::info(kMessagesLog, "request: {}", ipc::debug_text(message->request));
  asio::co_spawn(
      core->executor,
      answer_request(message->id, std::move(message->request), reply, core->events, core->submit),
      asio::detached);
}

}  // namespace qv::vpn_core
