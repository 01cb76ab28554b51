// The owner's answers to the app's requests.

#include <type_traits>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/base/overloaded.hpp"
#include "qv/vpn/transports.hpp"
#include "qv/vpn_core/owner.hpp"
#include "qv/vpn_core/settings_bounds.hpp"

namespace qv::vpn_core {

namespace {

// Shared by the three update requests. The empty second member names no ipc::Problem, unlike the
// kill switch error in connect.
ipc::Response update_response() {
  return ipc::response::Error{"on Linux, the app updates itself", std::nullopt};
}

}  // namespace

// Takes one request to its one reply. Requests that need no waiting are settled by answer_at_once;
// the rest are awaited here. The serve loop awaits this in turn, so no other job runs until it
// returns.
asio::awaitable<void> Owner::handle(ipc::Request request, Reply reply) {
  namespace rq = ipc::request;
  // Connect is taken out first because it gives the reply away: connect either sends a refusal
  // itself or passes the reply on to the attempt, so the send at the end must not run for it.
  if (auto* connect_request = std::get_if<rq::Connect>(&request)) {
    co_await connect(std::move(*connect_request), std::move(reply));
    co_return;
  }
  // An empty answer means the request still has to wait. Those handlers leave the request
  // untouched, so its fields can still be read below.
  std::optional<ipc::Response> answer = answer_at_once(request);
  if (!answer) {
    auto& life = services_.life_cycle;
    if (auto* kill_switch = std::get_if<rq::SetKillSwitch>(&request)) {
      answer = co_await set_kill_switch(kill_switch->enabled);
    } else if (auto* filters = std::get_if<rq::SetFilters>(&request)) {
      answer = co_await set_filters(filters->filters);
    } else if (std::holds_alternative<rq::Disconnect>(request)) {
      co_await life.disconnect(*this);
      // Built after the wait, so the reply shows the state that the disconnect left behind.
      answer = state_response();
    } else if (std::holds_alternative<rq::SignOut>(request)) {
      co_await sign_out();
      answer = state_response();
    } else {  // hello, get_state
      // A request that answer_at_once leaves open and no branch above names also ends here and
      // gets the state, so a new waiting request needs a branch of its own.
      life.warm_up_dns(*this, false);
      answer = state_response();
    }
  }
  reply.send(std::move(*answer));  // a receiver that is gone is ignored
}

std::optional<ipc::Response> Owner::answer_at_once(ipc::Request& request) {
  namespace rq = ipc::request;
  using Answer = std::optional<ipc::Response>;
  // Edits a copy and hands it over whole, so the current settings stay as they are until
  // change_settings decides on the new ones.
  const auto change = [&](auto replace) -> Answer {
    ipc::Settings changed = settings;
    replace(changed);
    return change_settings(std::move(changed));
  };
  // There is no catch-all handler, so a new request type does not compile until it is given a
  // place here. Each handler has to return the same Answer type, which is why those returning a
  // bare response or nullopt spell it out.
  return std::visit(
      base::Overloaded{
          [&](const rq::GetSettings&) -> Answer { return settings_response(); },
          [&](const rq::GetTransportOptions&) -> Answer {
            return ipc::response::TransportOptions{vpn::available_transports(true, true, false)};
          },
          [&](const rq::SetAutoConnectTarget& r) {
            return change([&](ipc::Settings& s) { s.auto_connect_target = r.target; });
          },
          [&](const rq::SetTransportMode& r) {
            return change([&](ipc::Settings& s) { s.transport_mode = r.mode; });
          },
          [&](const rq::SetOpenVpnTransport& r) {
            return change([&](ipc::Settings& s) { s.openvpn_transport = r.transport; });
          },
          [&](const rq::SetAutoConnectNetworks& r) {
            return change([&](ipc::Settings& s) { s.auto_connect_networks = r.networks; });
          },
          [&](const rq::SetAutoConnect& r) {  // the token is not used
            return change([&](ipc::Settings& s) { s.auto_connect = r.enabled; });
          },
          // The token is not used.
          [&](const rq::KeepSignIn&) -> Answer { return settings_response(); },
          [](const rq::CheckForUpdate&) -> Answer { return update_response(); },
          [](const rq::GetUpdate&) -> Answer { return update_response(); },
          [](const rq::InstallUpdate&) -> Answer { return update_response(); },
          [](const rq::GetAnalyzer&) -> Answer { return analyzer_response(); },
          [](const rq::SetAnalyzer&) -> Answer { return analyzer_response(); },
          [](const rq::ClearAnalyzer&) -> Answer { return analyzer_response(); },
          [&](rq::SetSplitTunnel& r) -> Answer {
            return set_split_tunnel(std::move(r.split_tunnel));
          },
          [&](const rq::GetStatistics&) -> Answer {
            return ipc::response::Statistics{statistics()};
          },
          // Answered after waiting, by `handle`.
          [](const rq::Hello&) -> Answer { return std::nullopt; },
          [](const rq::GetState&) -> Answer { return std::nullopt; },
          [](const rq::Connect&) -> Answer { return std::nullopt; },
          [](const rq::Disconnect&) -> Answer { return std::nullopt; },
          [](const rq::SignOut&) -> Answer { return std::nullopt; },
          [](const rq::SetKillSwitch&) -> Answer { return std::nullopt; },
          [](const rq::SetFilters&) -> Answer { return std::nullopt; },
      },
      request);
}

asio::awaitable<void> Owner::connect(ipc::request::Connect request, Reply reply) {
  // Checked before anything is touched, so a refused location leaves the running attempt, the live
  // connection and the stored state as they were.
  if (auto refused = location_refusal(request.location)) {
    reply.send(ipc::response::Error{std::move(*refused), std::nullopt});
    co_return;
  }
  auto& life = services_.life_cycle;
  co_await life.stop_attempt(*this);
  // A retry left in place would still come due in the serve loop and start retry_now on top of
  // this request.
  retry.reset();
  // The live connection is preferred, the replaced one used only when none is live. The key has to
  // be read here, before the exchange below empties active.
  const std::optional<Active>& previous = active ? active : replaced;
  if (previous) life.forget_issued(*this, previous->connection->issued().offer.public_key);
  life.release_issued(*this);
  // Emptying active also stops the serve loop's health tick. The traffic is counted before the
  // connection is moved away.
  if (auto live = std::exchange(active, std::nullopt)) {
    count_traffic(*live->connection);
    life.keep_until_replaced(*this, std::move(*live));
  }
  end_session();
  // Recorded before the attempt starts, so the wish and the location are noted whatever its
  // outcome.
  stored.wanted = true;
  stored.location = request.location;
  save_state();
  if (settings.kill_switch && !replaced) {
    // A false result ends the request here: the caller gets the error, not_wanted is given the
    // Disconnected state, and no attempt is started.
    const bool blocked = co_await life.block(*this, "connect");
    if (!blocked) {
      reply.send(ipc::response::Error{"Another VPN app is active", ipc::Problem::ThisPc});
      co_await life.not_wanted(*this, ipc::tunnel_state::Disconnected{});
      co_return;
    }
  }
  life.bind_underlying(*this);
  // The location is copied here because the next statement moves it into the intent.
  set_state(ipc::tunnel_state::Connecting{request.location});
  // Not awaited: the reply now belongs to the attempt, and the serve loop picks up its result
  // later while still taking other jobs.
  life.start_attempt(*this, Intent{std::move(request.token), std::move(request.location)},
                     reconnect::None{}, Origin::Request, std::move(reply));
}

asio::awaitable<void> Owner::sign_out() {
  // Disconnecting comes first, so anything it adds to the history is cleared as well.
  co_await services_.life_cycle.disconnect(*this);
  history.clear();
  auto cleared = store.clear_history();
  // A store that fails is only logged: the history in memory is already empty and the sign-out
  // still gets its answer.
  if (!cleared) base::log::error("owner", "forgetting the sessions: {}", cleared.error());
}

}  // namespace qv::vpn_core
