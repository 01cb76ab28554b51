#pragma once

#include <functional>
#include <memory>

#include "qv/openvpn_core/client.hpp"

// The protocol behind Client: what eval_config, connect and the statistics do. The library's
// own is the OpenVPN protocol; tests may put a scripted protocol in its place.
namespace qv::openvpn_core {

class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual EvalConfig evaluate(const Config& config) = 0;
  // Runs on the connecting thread; calls back into `client`.
  virtual Status run(Client& client) = 0;
  virtual ConnectionInfo connection_info() = 0;
  virtual TransportStats transport_stats() const = 0;
  virtual std::int64_t error_count(std::size_t index) const = 0;
};

using ProtocolFactory = std::function<std::unique_ptr<Protocol>()>;

// The protocol of every client made from now on; an empty factory brings the library's own back.
void use_protocol(ProtocolFactory factory);

// The parts of a profile every protocol reads first: an error unless it has a "remote".
EvalConfig check_profile(const Config& config);

}  // namespace qv::openvpn_core
