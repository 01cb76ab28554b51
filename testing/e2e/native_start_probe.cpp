// Starts the tunnel once through the desktop app's native VPN layer and prints the outcome, so
// a world test can make the attempt as another user: "started" and exit 0, or "denied: ",
// "no configuration: " or "failed: " with the error's text and exit 2, 3 or 1.
//
// Usage: qv-native-start-probe SOCKET

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/native_vpn/native_bridge.hpp"
#include "qv/native_vpn/service_native_vpn.hpp"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 2) {
    std::fputs("usage: qv-native-start-probe SOCKET\n", stderr);
    return 64;
  }
  asio::io_context io;
  base::SteadyClock clock;
  auto native = std::make_shared<native_vpn::ServiceNativeVpn>(
      asio::make_strand(io.get_executor()), clock, argv[1],
      [] { return std::optional<std::string>(); });
  native_vpn::NativeBridge bridge(native);
  auto started = asio::co_spawn(io, bridge.start("{}", std::nullopt), asio::use_future);
  io.run_for(std::chrono::seconds(60));
  if (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::puts("failed: no answer");
    return 1;
  }
  const auto outcome = started.get();
  if (outcome) {
    std::puts("started");
    return 0;
  }
  const auto& error = outcome.error();
  const char* kind = error.denied()             ? "denied"
                     : error.no_configuration() ? "no configuration"
                                                : "failed";
  const int code = error.denied() ? 2 : error.no_configuration() ? 3 : 1;
  std::printf("%s: %s\n", kind, error.text().c_str());
  return code;
}
