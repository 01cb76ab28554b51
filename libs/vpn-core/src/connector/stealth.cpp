/*
 * Starts a qv::stealth client for one transport and hands it out behind the StealthClient
 * interface. make_stealth_start gives back a plain function; calling it runs start_client, which
 * builds the config, starts the client with mark as its socket hook, and wraps the running client
 * with the local address reported at start. A failed start comes back as a StealthError that
 * carries the client's error text.
 */
#include <asio/ip/udp.hpp>

#include "qv/base/socket_mark.hpp"
#include "qv/stealth/client.hpp"
#include "qv/vpn_core/stealth_start.hpp"

namespace qv::vpn_core {
namespace {

// The core's view of a running qv::stealth client.
class TesslineClient final : public StealthClient {
 public:
  TesslineClient(stealth::client::Client client, asio::ip::udp::endpoint local)
      : client_(std::move(client)), local_{local.address(), local.port()} {}

  tunnel::SocketAddress local_address() const override { return local_; }
  bool is_running() const override { return client_.is_running(); }

 private:
  stealth::client::Client client_;
  tunnel::SocketAddress local_;
};

Result<void, std::string> mark(int descriptor) {
  return base::mark_socket(descriptor);
}

asio::awaitable<Result<std::unique_ptr<StealthClient>, vpn::StealthError>> start_client(
    api::StealthTransport transport, tunnel::SocketAddress server, base::Clock::Duration budget,
    base::Clock& clock) {
  stealth::client::Config config{
      .host = std::move(transport.host),
      .path = std::move(transport.path),
      .ticket = std::move(transport.ticket),
      .ca = std::nullopt,
      .timeout = budget,
      .server = asio::ip::tcp::endpoint(server.address, server.port),
  };
  auto starting = stealth::client::Client::start_with_protector(std::move(config), clock, mark);
  auto started = co_await std::move(starting);
  if (!started) co_return unexpected(vpn::StealthError{started.error().text()});
  co_return std::make_unique<TesslineClient>(std::move(started->client), started->local);
}

}  // namespace

// The returned function and the starts it launches hold the clock by reference, so the clock must
// outlive them both.
StealthStart make_stealth_start(base::Clock& clock) {
  // Not a coroutine itself: the start's frame holds its arguments, not this closure.
  return [&clock](api::StealthTransport transport, tunnel::SocketAddress server,
                  base::Clock::Duration budget) {
    return start_client(std::move(transport), server, budget, clock);
  };
}

}  // namespace qv::vpn_core
