#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qv/base/one_shot.hpp"
#include "qv/base/result.hpp"
#include "qv/ipc/messages.hpp"
#include "qv/ipc/request.hpp"
#include "qv/ipc/response.hpp"
#include "qv/vpn_core/event_buffer.hpp"

// One app message becomes one answer frame: a bad message and a message without a running core
// are answered at once on the calling thread; `hello` is answered by the core itself; every other
// request goes to the connection owner and is answered when the owner answers it.

namespace qv::vpn_core {

// The host's reply function and its context. Copyable; `send` may be called on any thread.
class HostReply {
 public:
  using Function = void (*)(void* context, const char* answer);

  HostReply(void* context, Function function) : context_(context), function_(function) {}

  bool present() const { return function_ != nullptr; }

  // Calls the reply function with a NUL-terminated copy of `answer`, valid during the call only.
  // The answer is JSON, which escapes every NUL: a NUL byte in it is a programming error.
  void send(std::string_view answer) const;

 private:
  void* context_;
  Function function_;
};

// Hands one app request to the connection owner, waiting for room in the owner's queue (an app
// request is never dropped). Gives false when the queue is closed. The owner answers through
// `answer`; dropping it unanswered means the core stopped, keeping it forever leaves the app
// without an answer.
using SubmitRequest = std::function<asio::awaitable<bool>(
    ipc::Request request, base::OneShotSender<ipc::Response> answer)>;

// What answering the app needs of a running core. Answer tasks run on `executor`.
struct AppCore {
  asio::any_io_executor executor;
  std::shared_ptr<EventBuffer> events;
  SubmitRequest submit;
};

// The core's answer to `hello`: the protocol number and the core's version text.
ipc::Response hello_answer();

// The error response with `message` and no problem code.
ipc::Response error_answer(std::string message);

// Reads one app message: the bytes must be UTF-8; white space at both ends is ignored. The error
// is the UTF-8 check's or the JSON reader's text (the latter with its line and column).
Result<ipc::ClientMessage, std::string> read_app_message(std::string_view bytes);

// Handles one app message (`bytes` may be NULL: an empty message). Without a reply function
// nothing happens. `core` is null while no core runs. Returns without waiting for the owner;
// the reply is sent exactly once, unless the owner keeps the request's answer forever.
void app_message(const std::uint8_t* bytes, std::size_t length, const HostReply& reply,
                 const AppCore* core);

}  // namespace qv::vpn_core
