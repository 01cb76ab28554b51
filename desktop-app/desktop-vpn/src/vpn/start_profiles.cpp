/*
 * Decides once, at the app's start, what becomes of the system's VPN profile: armed, connected or
 * left unarmed. start_profiles first waits a bounded time for the token and the tunnel's status,
 * then takes the IKEv2 or the packet tunnel path. Each path copies what it needs out of the locked
 * state, asks a pure decision function and acts on the answer.
 */
#include "qv/desktop_vpn/start_profiles.hpp"

#include "qv/base/log.hpp"
#include "qv/base/timer.hpp"
#include "qv/desktop_vpn/connect.hpp"
#include "qv/desktop_vpn/profile.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/statistics.hpp"

namespace qv::desktop_vpn {
namespace {

using namespace std::chrono_literals;
using desktop_link::Link;
namespace vpn = qv::desktop_vpn::link;

constexpr std::string_view kLog = "qv_desktop::watchers";
constexpr auto kKnowEnoughBound = 10s;
constexpr auto kKnowEnoughPause = 100ms;

// Until there is a token, a status report of the packet tunnel and an enabled extension, at
// most 10 seconds.
asio::awaitable<void> wait_until_known(Link& link, base::Clock& clock) {
  const auto started = clock.now();
  for (;;) {
    // The state is looked at only once there is a token. Its lock lives inside this block, so it
    // is not held across the sleep below.
    if (link.bridge().token()) {
      auto state = link.lock_state();
      if (state->tunnel_status_seen && !state->extension_step) co_return;
    }
    // Running out of time is not an error: the start goes on with what is known by then.
    if (clock.now() - started >= kKnowEnoughBound) co_return;
    auto slept = co_await base::sleep_for(clock, kKnowEnoughPause);
    if (!slept) co_return;
  }
}

asio::awaitable<void> start_ikev2(std::shared_ptr<Link> link, const ipc::Settings& settings,
                                  bool was_active) {
  const auto token = link->bridge().token();
  bool lease_held;
  bool running;
  std::optional<std::string> location;
  {
    auto state = link->lock_state();
    // A stored ikev2 entry in the link file is what counts as a held lease.
    lease_held = state->file.ikev2.has_value();
    location = state->file.location;
    running = was_active || desktop_link::is_active(state->ikev2_status);
  }
  const auto decision =
      ikev2_decision(token.has_value(), settings.auto_connect, running, lease_held);
  base::log::info(kLog, "IKEv2 profile at the start: {} (lease held {}, running {})",
                  describe(decision), lease_held, running);
  if (decision == StartDecision::Connect && token && location) {
    // No IKEv2 connect is built yet; nothing installs an IKEv2 handle, so this is not reached.
    base::log::warn(kLog, "connecting IKEv2 at the start: {}", "no IKEv2 connect here");
    co_return;
  }
  co_await vpn::apply_ikev2_profile(*link, settings, decision == StartDecision::Arm);
}

asio::awaitable<void> start_packet_tunnel(std::shared_ptr<Link> link, const ipc::Settings& settings,
                                          bool was_active, bool carried_over) {
  bool running;
  bool extension_sign_in;
  std::optional<std::string> location;
  {
    auto state = link->lock_state();
    // A tunnel seen active before the start check counts as running even if it has gone down
    // since.
    running = desktop_link::is_active(state->tunnel_status) || was_active;
    extension_sign_in = state->file.extension_token;
    location = state->file.location;
  }
  // An extension with its own sign-in is left alone, unless settings were just carried over from
  // 1.x; those still have to be applied to the profile.
  if (!carried_over && extension_sign_in) co_return;
  const bool signed_in = link->bridge().token().has_value();
  const auto decision =
      packet_tunnel_decision(signed_in, settings.auto_connect, running, extension_sign_in);
  base::log::info(kLog,
                  "VPN profile at the start: {} (signed in {}, running {}, auto-connect {}, "
                  "extension's sign-in {})",
                  describe(decision), signed_in, running, settings.auto_connect, extension_sign_in);
  // Without a known location there is nothing to connect to, so a Connect falls through and the
  // profile is applied unarmed.
  if (decision == StartDecision::Connect && location) {
    auto connected = co_await vpn::connect(*link, *location);
    if (!connected) base::log::warn(kLog, "connecting at the start: {}", connected.error().text());
    co_return;
  }
  co_await vpn::apply_vpn_profile(*link, settings, decision == StartDecision::Arm);
}

}  // namespace

std::string_view describe(StartDecision decision) {
  switch (decision) {
    case StartDecision::Arm:
      return "Arm";
    case StartDecision::Connect:
      return "Connect";
    case StartDecision::Unarmed:
      return "Unarmed";
  }
  return "Unarmed";
}

// Signing in is the first condition, then a reason to be up: auto-connect or a running tunnel.
// Signed in with auto-connect off, a running tunnel and no sign-in in the extension gives Connect;
// with that sign-in it gives Arm; signed out, it is Unarmed in each case.
StartDecision packet_tunnel_decision(bool signed_in, bool auto_connect, bool running,
                                     bool extension_sign_in) {
  if (!signed_in || !(auto_connect || running)) return StartDecision::Unarmed;
  return extension_sign_in ? StartDecision::Arm : StartDecision::Connect;
}

// The same rule as for the packet tunnel, with the held lease in the place of the extension's
// sign-in.
StartDecision ikev2_decision(bool has_token, bool auto_connect, bool running, bool lease_held) {
  if (!has_token || !(auto_connect || running)) return StartDecision::Unarmed;
  return lease_held ? StartDecision::Arm : StartDecision::Connect;
}

asio::awaitable<void> start_profiles(std::shared_ptr<Link> link, bool carried_over,
                                     base::Clock& clock) {
  co_await wait_until_known(*link, clock);
  const ipc::Settings settings = vpn::settings(*link);
  bool was_active;
  {
    auto state = link->lock_state();
    // Setting start_checked stops on_tunnel from recording tunnel_was_active. Doing it under the
    // same lock as the read below means no report can slip in between.
    state->start_checked = true;
    was_active = state->tunnel_was_active;
  }
  // The IKEv2 path needs both an installed handle and a transport mode that uses it; everything
  // else goes to the packet tunnel.
  if (vpn::ikev2(*link) && vpn::uses_ikev2(*link, settings.transport_mode)) {
    co_await start_ikev2(link, settings, was_active);
  } else {
    co_await start_packet_tunnel(link, settings, was_active, carried_over);
  }
}

}  // namespace qv::desktop_vpn
