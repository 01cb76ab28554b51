#pragma once

// What a client connection asks of one of the service's configurations: the packet tunnel's
// (TunnelController) or the split proxy's (ProxyController). Everything runs on the service's
// thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/configuration.hpp"
#include "qv/netext/vpn_status.hpp"

namespace qv::netext {

class ConfigurationController {
 public:
  using Listener = std::function<void(const StatusReport&)>;
  using MessageReply =
      std::function<void(Result<std::optional<std::vector<std::uint8_t>>, std::string>)>;

  virtual ~ConfigurationController() = default;

  virtual Result<void, std::string> save_configuration(
      const TunnelConfiguration& configuration) = 0;
  virtual Result<void, std::string> remove_configuration() = 0;
  virtual Result<std::optional<TunnelConfiguration>, std::string> load_configuration() const = 0;
  virtual Result<void, std::string> start(std::optional<nlohmann::json> options) = 0;
  // Stops the running session for the user; nothing to do is success.
  virtual void stop() = 0;
  // `reply` is called once, from any thread.
  virtual void send_message(std::vector<std::uint8_t> data, MessageReply reply) = 0;
  virtual StatusReport status() const = 0;
  virtual std::uint64_t subscribe(Listener listener) = 0;
  virtual void unsubscribe(std::uint64_t id) = 0;
};

}  // namespace qv::netext
