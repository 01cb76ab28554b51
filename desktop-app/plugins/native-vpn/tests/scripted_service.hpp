/*
 * Listens on a local stream socket, reads JSON requests one line at a time, records each and
 * writes what the script returns for it. The work is done by coroutines on the caller's context,
 * so nothing is accepted or answered until the test runs that context. They share one state object
 * with `ScriptedService` and keep it alive after the service itself is gone. The state has no
 * lock: the context has to be run on the thread that uses the service. Calling `stop` and then
 * `start` acts as a service restart and keeps the requests recorded so far.
 */
#pragma once

// A stand-in for the system VPN service on a Unix socket: each request line is answered as
// the test's script says, and the test sees every request and every hang-up of the client.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::native_vpn::testing {

// The two fields give three behaviours in `serve`: lines without `close` keep the connection for
// more requests, `close` ends it after whatever was written, and neither leaves the client waiting
// until it hangs up.
struct Reply {
  // Written as they are; each line ends with "\n".
  std::string lines;
  // Close the connection after writing, or keep it open until the client goes.
  bool close = false;
};

// "ok" is set last, so it wins over one in `extra`. `extra` has to be an object.
inline Reply ok(nlohmann::json extra = nlohmann::json::object()) {
  extra["ok"] = true;
  return {extra.dump() + "\n"};
}
// Unlike `failed`, this marks the answer as a refusal and also closes the connection.
inline Reply refused() {
  return {R"({"ok":false,"refused":true,"error":"this user may not use the VPN service"})"
          "\n",
          true};
}
inline Reply failed(std::string text) {
  return {nlohmann::json{{"ok", false}, {"error", text}}.dump() + "\n"};
}
inline Reply silent() {
  return {};
}

class ScriptedService {
 public:
  using Script = std::function<Reply(const nlohmann::json& request)>;

  ScriptedService(asio::io_context& context, std::filesystem::path path, Script script)
      : state_(std::make_shared<State>(context, std::move(path), std::move(script))) {
    start();
  }
  ~ScriptedService() { stop(); }

  // Closes the listening socket and every connection.
  void stop() {
    std::error_code ignored;
    state_->acceptor.close(ignored);
    // An expired entry belongs to a connection that has already ended. Closing a live one makes
    // its pending read fail, and `serve` returns when the context next runs.
    for (auto& socket : state_->open) {
      if (auto alive = socket.lock()) alive->close(ignored);
    }
    std::filesystem::remove(state_->path, ignored);
  }
  void start() {
    // Binding fails if the path exists, so a socket file left behind has to go first.
    std::filesystem::remove(state_->path);
    state_->acceptor = asio::local::stream_protocol::acceptor(
        state_->context, asio::local::stream_protocol::endpoint(state_->path.native()));
    asio::co_spawn(state_->context, accept(state_), asio::detached);
  }

  void set_script(Script script) { state_->script = std::move(script); }
  const std::vector<nlohmann::json>& requests() const { return state_->requests; }
  std::vector<std::string> request_names() const {
    std::vector<std::string> names;
    for (const auto& request : state_->requests) names.push_back(request.value("request", ""));
    return names;
  }
  // Connections that the client closed while they waited for an answer.
  int hang_ups() const { return state_->hang_ups; }

 private:
  using Socket = asio::local::stream_protocol::socket;
  // Held by the service and by each running coroutine. The context is a plain reference and has to
  // outlive them all.
  struct State {
    State(asio::io_context& context, std::filesystem::path path, Script script)
        : context(context), path(std::move(path)), script(std::move(script)), acceptor(context) {}
    asio::io_context& context;
    std::filesystem::path path;
    Script script;
    asio::local::stream_protocol::acceptor acceptor;
    std::vector<nlohmann::json> requests;
    // Weak, so that the list does not keep a connection open: the socket closes when `serve`
    // returns and drops its share.
    std::vector<std::weak_ptr<Socket>> open;
    int hang_ups = 0;
  };

  static asio::awaitable<void> accept(std::shared_ptr<State> state) {
    for (;;) {
      std::error_code error;
      auto socket = std::make_shared<Socket>(state->context);
      co_await state->acceptor.async_accept(*socket,
                                            asio::redirect_error(asio::use_awaitable, error));
      // Closing the acceptor in `stop` lands here and ends the loop.
      if (error) co_return;
      state->open.push_back(socket);
      asio::co_spawn(state->context, serve(state, socket), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Socket> socket) {
    // Kept across requests, because one read may bring bytes from beyond the first line end.
    std::string buffered;
    for (;;) {
      std::error_code error;
      auto buffer = asio::dynamic_buffer(buffered);
      const std::size_t length = co_await asio::async_read_until(
          *socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      // `length` counts the line end. With "{}\n{" it is 3: "{}" is parsed and "{" stays for the
      // next round.
      auto request = nlohmann::json::parse(buffered.substr(0, length - 1));
      buffered.erase(0, length);
      state->requests.push_back(request);
      // Has to live until the write is done, since the buffer below only points into its text.
      const Reply reply = state->script(request);
      if (!reply.lines.empty()) {
        const auto data = asio::buffer(reply.lines);
        co_await asio::async_write(*socket, data, asio::redirect_error(asio::use_awaitable, error));
      }
      if (reply.close) {
        socket->close(error);
        co_return;
      }
      if (reply.lines.empty()) {
        // No answer: wait for the client to go.
        char byte = 0;
        const auto one = asio::buffer(&byte, 1);
        co_await socket->async_read_some(one, asio::redirect_error(asio::use_awaitable, error));
        // Only the client's own close counts. When `stop` closes the socket, the read ends with a
        // different error.
        if (error == asio::error::eof) ++state->hang_ups;
        co_return;
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace qv::native_vpn::testing
