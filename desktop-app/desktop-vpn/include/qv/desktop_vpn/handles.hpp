#pragma once

// The two optional handles of the link: the IKEv2 side (the system's shared IKEv2
// configuration) and the split side (app signatures and the split-tunnel proxy). Nothing in
// this build installs an IKEv2 handle; while none is installed the IKEv2 paths do nothing.
//
// Both are shared; their operations may be called from any task of the run time.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/desktop_link/link_file.hpp"
#include "qv/ipc/split_tunnel.hpp"
#include "qv/native_vpn/native_error.hpp"

namespace qv::desktop_vpn {

class Ikev2Handle {
 public:
  struct Traffic {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
  };

  virtual ~Ikev2Handle() = default;
  // Writes the profile into the shared IKEv2 configuration; the configuration's description.
  virtual asio::awaitable<Result<std::string, native_vpn::NativeError>> profile(
      std::string profile_json, bool arm) = 0;
  // The raw byte counts of the IKEv2 connection to `endpoint`, or none. Synchronous and quick:
  // it is called with the link lock held.
  virtual std::optional<Traffic> traffic(const desktop_link::Ikev2Endpoint& endpoint) = 0;
  // When the current IKEv2 connection started, whole seconds since 1970, or none.
  virtual asio::awaitable<std::optional<std::uint64_t>> connection_start() = 0;
  virtual asio::awaitable<Result<void, std::string>> on_demand_off() = 0;
  virtual asio::awaitable<Result<void, std::string>> stop() = 0;
  // Hands the lease back to the service with the sign-in token; never fails.
  virtual asio::awaitable<void> release(desktop_link::Ikev2Held lease, std::string token) = 0;
};

class SplitHandle {
 public:
  virtual ~SplitHandle() = default;
  // The same choice with `app_signatures` filled in for the paths in `apps`, or why an app
  // cannot be taken. Runs synchronously inside the calling task.
  virtual Result<ipc::SplitTunnel, std::string> prepare(const ipc::SplitTunnel& choice) = 0;
  // Rewrites the split-tunnel proxy's configuration from `choice`; failures are logged.
  virtual asio::awaitable<void> apply(ipc::SplitTunnel choice, bool connected) = 0;
};

}  // namespace qv::desktop_vpn
