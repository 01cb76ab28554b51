/*
 * Provides a connector that never connects, for tests that need an owner with one in place.
 * Starting an attempt and disconnecting both end at once in the Disconnected state, so the owner
 * is not left waiting for a tunnel. Settings and final states are passed on to the owner, and most
 * other calls do nothing.
 */
#include "inert_connector.hpp"

#include "qv/base/log.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {
namespace {

constexpr std::string_view kInertLog = "connector";

class InertConnector final : public ConnectorInterface {
 public:
  asio::awaitable<void> resume(Owner&) override { co_return; }
  void warm_up_dns(Owner&, bool) override {}
  asio::awaitable<void> stop_attempt(Owner&) override { co_return; }

  // Refuses within the call: it logs a warning, sends the error if someone waits for a reply, and
  // then sets the state.
  void start_attempt(Owner& owner, Intent, Reconnect, Origin, std::optional<Reply> reply) override {
    base::log::warn(kInertLog, "{}", kNoConnector);
    if (reply) {
      reply->send(ipc::response::Error{.message = std::string(kNoConnector), .problem = {}});
    }
    owner.set_state(ipc::tunnel_state::Disconnected{});
  }
  asio::awaitable<void> attempt_ended(Owner& owner, AttemptResult) override {
    owner.attempt.reset();
    co_return;
  }

  asio::awaitable<void> disconnect(Owner& owner) override {
    owner.set_state(ipc::tunnel_state::Disconnected{});
    co_return;
  }
  // The active connection is taken by value, so it is given up on return, once its issued data has
  // been read. The connection must be set, as it is used unchecked.
  vpn::Issued close(Owner&, Active active, std::optional<std::string>) override {
    return active.connection->issued();
  }
  void release_issued(Owner&) override {}
  void forget_issued(Owner&, const std::string&) override {}
  void keep_until_replaced(Owner&, Active) override {}
  asio::awaitable<void> not_wanted(Owner& owner, ipc::TunnelState final_state) override {
    owner.set_state(std::move(final_state));
    co_return;
  }
  asio::awaitable<void> redo(Owner&, bool) override { co_return; }
  void bind_underlying(Owner&) override {}
  // Reports success without blocking anything, so callers go on as if it had worked.
  asio::awaitable<bool> block(Owner&, std::string_view) override { co_return true; }

  asio::awaitable<void> system_start(Owner&) override { co_return; }
  asio::awaitable<void> adopt(Owner& owner, ipc::Settings settings) override {
    owner.change_settings(std::move(settings));
    co_return;
  }
  asio::awaitable<void> network_changed(Owner&, Job::Network change) override {
    base::log::info(kInertLog, "network: {}", network::name(change.kind));
    co_return;
  }
  asio::awaitable<void> network_gone(Owner&) override { co_return; }
  asio::awaitable<void> retry_now(Owner&) override { co_return; }
  asio::awaitable<void> check_health(Owner&) override { co_return; }
};

}  // namespace

std::unique_ptr<ConnectorInterface> make_inert_connector(const ConnectorServices&) {
  return std::make_unique<InertConnector>();
}

}  // namespace qv::vpn_core
