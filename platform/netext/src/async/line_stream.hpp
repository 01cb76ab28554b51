#pragma once

// One connection to the system VPN service on asio: a request line out, answer lines in.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "qv/base/result.hpp"
#include "qv/netext/async_client.hpp"

namespace qv::netext::async_wire {

class LineStream {
 public:
  explicit LineStream(const asio::any_io_executor& executor) : socket_(executor) {}

  asio::awaitable<Result<void, ServiceFailure>> open(std::filesystem::path path);
  asio::awaitable<Result<void, ServiceFailure>> send(nlohmann::json request);
  // The next answer line with "ok" true; a refusal, an "ok" false line, a malformed line, a
  // line over the cap and the end of the stream are failures.
  asio::awaitable<Result<nlohmann::json, ServiceFailure>> answer();

 private:
  asio::local::stream_protocol::socket socket_;
  std::string buffered_;
};

// An answer line read as JSON, "ok" checked.
Result<nlohmann::json, ServiceFailure> read_answer(const std::string& line);

}  // namespace qv::netext::async_wire
