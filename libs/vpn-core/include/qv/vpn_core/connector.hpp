#pragma once

// What a connection attempt asks of the connector: one phase turned into a live connection,
// the endpoints of an issued peer tried again, and an issued peer handed back.
//
// Threads: the connector is shared by the owner's task and the attempt tasks on the core's
// run time; the operations may run concurrently (each attempt has its own). Host calls that
// block (`establish`, `block`) run on the run time's blocking pool.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "qv/api/connect_request.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/vpn/failures.hpp"
#include "qv/vpn/issued.hpp"
#include "qv/vpn/policy.hpp"
#include "qv/vpn_core/connection.hpp"
#include "qv/vpn_core/host_platform.hpp"

namespace qv::vpn_core {

// A phase's outcome: the live connection, or what went wrong.
using PhaseResult = Result<std::shared_ptr<Connection>, vpn::Failure>;

class PhaseConnector {
 public:
  virtual ~PhaseConnector() = default;

  // Whether the connect call's version 2 may be used; true in this system.
  virtual bool v2_enabled() const = 0;

  // Asks the service for an offer for `phase` and tries its steps. An `old` peer that differs
  // from the new offer is released first; the new peer is released when the phase fails.
  virtual asio::awaitable<PhaseResult> connect_phase(
      host::Interfaces& host, base::CancelToken cancel, base::SecureString token,
      api::ConnectRequest request, vpn::TransportPolicy phase, std::optional<vpn::Issued> old) = 0;

  // Tries the endpoints of `issued` for `phase`; the block settings are applied when none
  // connects (unless another VPN app holds the tunnel).
  virtual asio::awaitable<PhaseResult> try_endpoints(host::Interfaces& host,
                                                     base::CancelToken cancel, vpn::Issued issued,
                                                     vpn::TransportPolicy phase) = 0;

  // Hands the peer back to the service once; no retry.
  virtual asio::awaitable<vpn::Result<void>> release_issued(base::SecureString token,
                                                            vpn::Issued issued) = 0;
};

}  // namespace qv::vpn_core
