/*
 * Turns the native side's status reports into the link's state and into what the window is told.
 * The callback from status_sender only queues messages; watch_status takes them one by one and
 * awaits each handler, so two handlers of one watcher never overlap. While the packet tunnel is
 * active it also refreshes the state after each second without a message. Handlers keep the old
 * status beside the new one, because most of their steps belong to a change and not to a status.
 */
#include "qv/desktop_vpn/status_watch.hpp"

#include <limits>

#include "qv/base/log.hpp"
#include "qv/base/select.hpp"
#include "qv/desktop_vpn/connect.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/desktop_vpn/profile.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/setup_status.hpp"
#include "qv/desktop_vpn/statistics.hpp"
#include "qv/desktop_vpn/tunnel_state.hpp"

namespace qv::desktop_vpn {
namespace {

using namespace std::chrono_literals;
using desktop_link::Link;
using desktop_link::VpnStatus;
namespace vpn = qv::desktop_vpn::link;

constexpr std::string_view kLog = "qv_desktop::watchers";

// The status as the log prints it: "Connected" and the like.
std::string_view log_name(VpnStatus status) {
  switch (status) {
    case VpnStatus::Invalid:
      return "Invalid";
    case VpnStatus::Disconnected:
      return "Disconnected";
    case VpnStatus::Connecting:
      return "Connecting";
    case VpnStatus::Connected:
      return "Connected";
    case VpnStatus::Reasserting:
      return "Reasserting";
    case VpnStatus::Disconnecting:
      return "Disconnecting";
  }
  return "Invalid";
}

// The exact opposite of was_under_way. Applied to the new status, with was_under_way on the old
// one, it picks out the moment a tunnel ends.
bool is_down(VpnStatus status) {
  return status == VpnStatus::Invalid || status == VpnStatus::Disconnected;
}

// Connecting, Connected, Reasserting or Disconnecting: a tunnel that was under way.
bool was_under_way(VpnStatus status) {
  return status != VpnStatus::Invalid && status != VpnStatus::Disconnected;
}

void on_setup(Link& link, const status_message::Setup& setup) {
  if (!setup.step) {
    base::log::info(kLog, "macOS setup: the network extension is enabled");
  } else {
    base::log::info(kLog, "macOS setup: {}", vpn::describe(*setup.step));
  }
  // An empty step means the extension is enabled. The start's wait in start_profiles.cpp looks at
  // this field.
  link.lock_state()->extension_step = setup.step;
  vpn::emit_service_status(link);
}

// A core that gave up ended the tunnel with its notice as the reason, since no answer can carry
// it any more: the window hears it as it would have in an answer.
asio::awaitable<void> tell_gave_up(Link& link) {
  const std::optional<std::string> last_error = co_await link.bridge().last_error();
  auto notice = vpn::gave_up_of(last_error);
  // Nothing is sent when gave_up_of finds no notice in the last error, as for an ordinary end.
  if (notice) link.apply_event(ipc::event::Notice{std::move(*notice)});
}

asio::awaitable<void> on_tunnel(std::shared_ptr<Link> link, VpnStatus status) {
  VpnStatus old;
  {
    auto state = link->lock_state();
    // The old status is read and the new one stored under one lock. tunnel_was_active is recorded
    // only until start_profiles has made its check, and tunnel_status_seen helps end its wait.
    old = state->tunnel_status;
    state->tunnel_status = status;
    state->tunnel_status_seen = true;
    if (desktop_link::is_active(status) && !state->start_checked) state->tunnel_was_active = true;
  }
  vpn::emit_service_status(*link);

  if (status == VpnStatus::Connected) {
    bool save = false;
    {
      auto state = link->lock_state();
      // A tunnel that connects after the token was sent shows that the extension has its sign-in.
      // This is kept in the link file, where the next start finds it, and saved only after the
      // lock is released.
      if (state->token_sent) {
        state->file.extension_token = true;
        save = true;
      }
    }
    if (save) link->save_link_file();
  }

  bool signed_in_somewhere;
  {
    auto state = link->lock_state();
    signed_in_somewhere = state->token_sent || state->file.extension_token;
  }
  // On-Demand would keep starting a tunnel that has no sign-in, so stop is called when one ends
  // with neither a token sent nor a stored sign-in.
  if (was_under_way(old) && is_down(status) && !signed_in_somewhere) {
    base::log::warn(kLog, "the tunnel ended without the extension's sign-in: On-Demand off");
    auto stopped = co_await link->bridge().stop();
    if (!stopped) base::log::warn(kLog, "turning On-Demand off: {}", stopped.error().text());
  }

  if (was_under_way(old) && is_down(status)) co_await tell_gave_up(*link);

  // Only the change to Connected applies the profiles and the split tunnel; a repeated Connected
  // report does not.
  if (status == VpnStatus::Connected && old != VpnStatus::Connected) {
    ipc::Settings settings = vpn::settings(*link);
    co_await vpn::apply_profiles(*link, settings, false);
    if (auto split = vpn::split(*link)) co_await split->apply(settings.split_tunnel, true);
  }

  // An active tunnel is asked for its state. Otherwise the state comes from what the link knows,
  // and when the tunnel is down the stored session is ended first.
  if (desktop_link::is_active(status)) {
    co_await refresh_state(link);
  } else {
    if (is_down(status)) vpn::end_stored_session(*link);
    vpn::set_tunnel_state(*link, vpn::visible_state(*link));
  }
}

asio::awaitable<void> on_ikev2(std::shared_ptr<Link> link, VpnStatus status) {
  VpnStatus old;
  bool app_busy;
  {
    auto state = link->lock_state();
    old = state->ikev2_status;
    state->ikev2_status = status;
    if (status == VpnStatus::Connected) {
      state->ikev2_failures = 0;
      state->ikev2_connected = true;
    }
    // A new attempt clears ikev2_connected, so the flag tells whether the current attempt ever got
    // through. The failure count below relies on it.
    if (status == VpnStatus::Connecting && !desktop_link::is_active(old)) {
      state->ikev2_connected = false;
    }
    // While the app runs an operation of its own, this handler neither applies the profile nor
    // counts failures; it still updates the status and the visible state.
    app_busy = state->vpn_op_running || state->ikev2_connect_running;
  }
  if (old != status) {
    base::log::info(kLog, "IKEv2 status: {} -> {}", log_name(old), log_name(status));
  }
  auto handle = vpn::ikev2(*link);
  // The lock is not held while the handle is asked, so the field is checked again before it is set
  // and a value stored meanwhile wins. Without an answer the current time stands in.
  if (status == VpnStatus::Connected && !link->lock_state()->ikev2_up_since && handle) {
    std::optional<std::uint64_t> since = co_await handle->connection_start();
    if (!since) since = vpn::unix_now(*link);
    auto state = link->lock_state();
    if (!state->ikev2_up_since) state->ikev2_up_since = since;
  }

  if (!app_busy) {
    if (status == VpnStatus::Connected && old != VpnStatus::Connected) {
      co_await vpn::apply_ikev2_profile(*link, vpn::settings(*link), false);
    }
    std::optional<std::uint32_t> failures;
    {
      auto state = link->lock_state();
      // Only an attempt that ended without ever connecting counts. Connecting to Disconnected
      // three times gives 1, 2 and 3, and the third turns On-Demand off; a Connected in between
      // sets the count back to 0.
      if (is_down(status) && was_under_way(old) && !state->ikev2_connected) {
        failures = ++state->ikev2_failures;
      }
    }
    if (failures && *failures >= 3 && handle) {
      base::log::warn(kLog, "IKEv2 failed {} times in a row: On-Demand off", *failures);
      auto off = co_await handle->on_demand_off();
      if (!off) base::log::warn(kLog, "turning IKEv2's On-Demand off: {}", off.error());
      // The stored entry goes as well, so the next start finds no lease held and does not arm the
      // profile again.
      link->lock_state()->file.ikev2.reset();
      link->save_link_file();
    }
  }
  vpn::set_tunnel_state(*link, vpn::visible_state(*link));
}

}  // namespace

// Kind 0 is the packet tunnel and kind 2 is IKEv2, each with a status code; any other kind is read
// as a setup report. There, code 0 gives an empty step, meaning enabled, and a code not listed
// becomes Failed with the message, or with an empty text if there is none.
StatusMessage status_message_from(std::int32_t kind, std::int32_t code,
                                  const std::optional<std::string>& message) {
  if (kind == 0) return status_message::Tunnel{native_vpn::vpn_status_from_code(code)};
  if (kind == 2) return status_message::Ikev2{native_vpn::vpn_status_from_code(code)};
  switch (code) {
    case 0:
      return status_message::Setup{};
    case 1:
      // There is no macOS version to choose the pane by: the approval is in the login items.
      return status_message::Setup{
          desktop_link::setup_step::Approval{desktop_link::setup_step::Pane::LoginItems}};
    case 3:
      return status_message::Setup{desktop_link::setup_step::Restart{}};
    case 103:
      return status_message::Setup{desktop_link::setup_step::Move{}};
    default:
      return status_message::Setup{desktop_link::setup_step::Failed{message.value_or("")}};
  }
}

std::pair<StatusSender, StatusReceiver> make_status_channel() {
  // The capacity is the largest size there is, so in practice a report is not turned away because
  // the queue is full.
  return base::make_queue<StatusMessage>(std::numeric_limits<std::size_t>::max());
}

native_vpn::StatusCallback status_sender(StatusSender sender) {
  return [sender = std::move(sender)](std::int32_t kind, std::int32_t code,
                                      const std::optional<std::string>& message) {
    (void)sender.try_send(status_message_from(kind, code, message));
  };
}

asio::awaitable<void> refresh_state(std::shared_ptr<Link> link) {
  auto answer = co_await link->request(ipc::request::GetState{});
  if (answer) {
    // An answer of another type leaves the shown state unchanged; only a failed request falls back
    // to the link's own view.
    if (auto* state = std::get_if<ipc::response::State>(&*answer)) {
      vpn::set_tunnel_state(*link, state->state);
    }
  } else {
    vpn::set_tunnel_state(*link, vpn::visible_state(*link));
  }
  bool stale;
  {
    auto state = link->lock_state();
    // The flag is taken and cleared in one step under the lock. If it is set again while the
    // profiles are being applied, the next refresh sees it.
    stale = std::exchange(state->profile_stale, false);
  }
  if (stale) co_await vpn::apply_profiles(*link, vpn::settings(*link), false);
}

asio::awaitable<void> watch_status(std::shared_ptr<Link> link, StatusReceiver receiver,
                                   base::Clock& clock) {
  for (;;) {
    std::optional<base::Clock::Instant> tick;
    // The tick is set anew on each turn, one second after the last message or refresh was dealt
    // with, so slow refreshes do not pile up. Without an active tunnel it stays empty and only
    // messages wake the loop.
    if (desktop_link::is_active(link->lock_state()->tunnel_status)) tick = clock.now() + 1s;
    auto picked =
        co_await base::select(base::when::received(receiver), base::when::reached(clock, tick));
    if (!picked) co_return;
    if (picked->index() == 1) {
      co_await refresh_state(link);
      continue;
    }
    auto& received = std::get<0>(*picked);
    // An empty value means no more reports will come, and the task ends.
    if (!received) co_return;
    const StatusMessage message = std::move(*received);
    if (const auto* setup = std::get_if<status_message::Setup>(&message)) {
      on_setup(*link, *setup);
    } else if (const auto* tunnel = std::get_if<status_message::Tunnel>(&message)) {
      co_await on_tunnel(link, tunnel->status);
    } else {
      co_await on_ikev2(link, std::get<status_message::Ikev2>(message).status);
    }
  }
}

}  // namespace qv::desktop_vpn
