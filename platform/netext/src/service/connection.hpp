#pragma once

// One client connection of the service, after its caller was checked: reads a request line,
// answers it, reads the next. A request goes to the packet tunnel's configuration, or to the
// split proxy's when it carries "target": "split_proxy". While a provider message awaits its
// reply the connection watches for the caller hanging up. A "follow_status" request turns the
// connection into a status follower for the rest of its life.
//
// Threads: everything runs on the service's thread; answers that come from other threads
// (provider replies) come back through the gate.

#include <array>
#include <asio/local/stream_protocol.hpp>
#include <asio/streambuf.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "configuration_controller.hpp"
#include "gate.hpp"

namespace qv::netext {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // `on_closed` runs once when the connection closes (by either side).
  Connection(Socket socket, ConfigurationController& tunnel, ConfigurationController& split_proxy,
             std::shared_ptr<Gate> gate, std::function<void(Connection*)> on_closed);

  void start();
  void close();

 private:
  void read_request();
  void handle(const std::string& line);
  void handle_request(const nlohmann::json& request);
  void handle_request(const nlohmann::json& request, ConfigurationController& controller);
  void start(const nlohmann::json& request, ConfigurationController& controller);
  void send_message(const nlohmann::json& request, ConfigurationController& controller);
  void save_configuration(const nlohmann::json& request, ConfigurationController& controller);
  void load_configuration(ConfigurationController& controller);
  void follow(ConfigurationController& controller);
  void drain_follower();
  void watch_hang_up(std::uint64_t message);
  void answer(nlohmann::json answer, bool then_read = true);
  void write_next();

  Socket socket_;
  ConfigurationController& tunnel_;
  ConfigurationController& split_proxy_;
  ConfigurationController* followed_ = nullptr;
  std::shared_ptr<Gate> gate_;
  std::function<void(Connection*)> on_closed_;
  asio::streambuf buffer_;
  std::array<char, 256> discard_{};
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool read_after_write_ = false;
  bool closed_ = false;
  std::optional<std::uint64_t> listener_;
  // The provider message whose reply is awaited (0: none); a caller that hangs up meanwhile
  // is closed at once rather than when the reply comes, if it ever does.
  std::uint64_t pending_message_ = 0;
  std::uint64_t messages_sent_ = 0;
};

}  // namespace qv::netext
