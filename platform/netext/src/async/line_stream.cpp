/*
 * Carries newline-terminated JSON over a local stream socket and turns I/O errors and unusable
 * answers into ServiceFailure values with a text. A caller opens the stream, sends a request and
 * then takes answers one by one, as many as the service sends. Bytes that arrive beyond one line
 * wait in the stream's buffer for the next call.
 */
#include "line_stream.hpp"

#include <fmt/core.h>

#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "../service/line_socket.hpp"

namespace qv::netext::async_wire {
namespace {

using nlohmann::json;

ServiceFailure failure(std::string text) {
  return ServiceFailure{.text = std::move(text)};
}

}  // namespace

Result<json, ServiceFailure> read_answer(const std::string& line) {
  // Without exceptions a parse error yields a discarded value, which is no object, so one check
  // covers both broken JSON and JSON of another type.
  json answer = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return unexpected(failure("the VPN service's answer is not JSON"));
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) {
    return unexpected(failure("the VPN service's answer is malformed"));
  }
  if (ok->get<bool>()) return answer;
  auto error = answer.find("error");
  std::string text = error != answer.end() && error->is_string()
                         ? error->get<std::string>()
                         : std::string("the VPN service refused the request");
  auto refused = answer.find("refused");
  // Only a boolean true counts; a missing or differently typed field leaves an ordinary failure.
  const bool is_refusal = refused != answer.end() && refused->is_boolean() && refused->get<bool>();
  return unexpected(ServiceFailure{.text = std::move(text), .refused = is_refusal});
}

asio::awaitable<Result<void, ServiceFailure>> LineStream::open(std::filesystem::path path) {
  std::error_code error;
  const asio::local::stream_protocol::endpoint endpoint(path.native());
  co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return unexpected(
        failure(fmt::format("connecting to {}: {}", path.native(), error.message())));
  }
  co_return Result<void, ServiceFailure>{};
}

asio::awaitable<Result<void, ServiceFailure>> LineStream::send(json request) {
  // The compact dump escapes newlines inside strings, so the one appended is the only one on the
  // wire. Invalid UTF-8 is replaced, where the default handler would throw.
  std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::error_code error;
  const auto buffer = asio::buffer(text);
  co_await asio::async_write(socket_, buffer, asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return unexpected(failure("writing to the VPN service: " + error.message()));
  }
  co_return Result<void, ServiceFailure>{};
}

asio::awaitable<Result<json, ServiceFailure>> LineStream::answer() {
  std::error_code error;
  // The cap bounds what a peer that sends no newline can make this buffer hold; reaching it ends
  // the read with not_found.
  auto buffer = asio::dynamic_buffer(buffered_, wire::kMaxLine);
  const std::size_t length = co_await asio::async_read_until(
      socket_, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::not_found) co_return unexpected(failure("the answer is too long"));
  if (error == asio::error::eof) {
    co_return unexpected(failure("the VPN service closed the connection"));
  }
  if (error) co_return unexpected(failure("reading from the VPN service: " + error.message()));
  // The length includes the newline: for {"ok":true} it is 12, so 11 bytes are parsed and 12
  // erased.
  const std::string line = buffered_.substr(0, length - 1);
  buffered_.erase(0, length);
  co_return read_answer(line);
}

}  // namespace qv::netext::async_wire
