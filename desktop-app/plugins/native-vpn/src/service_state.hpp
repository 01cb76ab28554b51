#pragma once

// What the service-backed native layer keeps on its main strand.

#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <optional>

#include "qv/native_vpn/service_native_vpn.hpp"
#include "qv/netext/async_client.hpp"

namespace qv::native_vpn {

struct ServiceNativeVpn::State {
  State(asio::strand<asio::any_io_executor> main, base::Clock& clock,
        std::filesystem::path socket_path)
      : main(std::move(main)),
        clock(clock),
        client(socket_path),
        split_client(socket_path, netext::ConfigurationKind::SplitProxy) {}

  asio::strand<asio::any_io_executor> main;
  base::Clock& clock;
  netext::AsyncVpnServiceClient client;
  netext::AsyncVpnServiceClient split_client;
  // The packet tunnel's configuration as last loaded or saved.
  std::optional<netext::TunnelConfiguration> current;
  // The status as the service last reported it.
  netext::VpnStatus status = netext::VpnStatus::Invalid;
  // Whether `status` is known: the service reported it, or there is no configuration.
  bool status_known = false;
  std::int32_t last_reported_tunnel = -1;
  StatusCallback on_status;
  asio::cancellation_signal follow_stop;

  // Calls the status callback with (0, status) when the status is known and differs from the
  // last one reported.
  void report_tunnel_status();
};

}  // namespace qv::native_vpn
