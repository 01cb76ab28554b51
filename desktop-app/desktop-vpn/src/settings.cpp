/*
 * Reads and changes the VPN settings, with the core as the first source and the link file as the
 * stand-by. A change is sent to the core, store_change keeps the answer or applies the change
 * locally when there is no connection, and announce_change then saves, notifies the window and
 * reapplies the profiles. Reads work the same way: good answers are stored, and failures fall back
 * to what was remembered.
 */
#include "qv/desktop_vpn/settings.hpp"

#include "qv/desktop_vpn/profile.hpp"
#include "qv/ipc/messages.hpp"
#include "qv/split_rules/split_rules.hpp"

namespace qv::desktop_vpn::link {
namespace {

void emit_settings_changed(Link& link, const ipc::Settings& settings) {
  link.window().emit(desktop_link::kServiceEvent,
                     json::write(ipc::Event(ipc::event::SettingsChanged{settings})));
}

struct Changed {
  ipc::Settings settings;
  bool local = false;  // made by the app, not answered by the core
};

// The settings a change leads to, stored: the core's answer, or, when the core cannot be
// reached, `local` applied to the stored settings. The local copy is taken, changed and
// stored in one hold of the link lock, so two local changes never undo each other.
Result<Changed, LinkError> store_change(
    Link& link, Result<ipc::Response, LinkError> answer,
    const std::function<std::optional<LinkError>(ipc::Settings&)>& local) {
  if (answer) {
    auto* settings = std::get_if<ipc::response::Settings>(&*answer);
    if (!settings) return unexpected(unexpected_response(*answer));
    link.lock_state()->file.settings = settings->settings;
    return Changed{std::move(settings->settings), false};
  }
  // Only a missing connection permits the local path. Any other error goes back to the caller, and
  // the stored settings stay as they were.
  if (!answer.error().is<LinkError::NotConnected>()) return unexpected(std::move(answer.error()));
  auto state = link.lock_state();
  ipc::Settings changed = state->file.settings.value_or(default_settings());
  // `local` works on a copy, so a refusal leaves the stored settings untouched. It runs with the
  // link lock held and should touch only the settings it is given.
  if (auto refused = local(changed)) return unexpected(std::move(*refused));
  state->file.settings = changed;
  return Changed{std::move(changed), true};
}

// Saves the file, tells the window of a local change and applies the profiles.
asio::awaitable<void> announce_change(Link& link, const Changed& changed, bool auto_connect) {
  link.save_link_file();
  // A local change never reached the core, so the app itself sends the event that tells the
  // window.
  if (changed.local) emit_settings_changed(link, changed.settings);
  co_await apply_profiles(link, changed.settings, auto_connect);
}

}  // namespace

// The kill switch starts on; these values apply until settings have been stored.
ipc::Settings default_settings() {
  ipc::Settings settings;
  settings.kill_switch = true;
  return settings;
}

ipc::Settings settings(Link& link) {
  auto state = link.lock_state();
  return state->file.settings.value_or(default_settings());
}

std::shared_ptr<SplitHandle> split(Link& link) {
  return link.split_handle();
}

LinkError unexpected_response(const ipc::Response& response) {
  return LinkError::Failed{"unexpected response: " + json::to_compact(response)};
}

asio::awaitable<Result<ipc::Settings, LinkError>> change_settings(
    Link& link, ipc::Request request, std::function<void(ipc::Settings&)> local,
    bool auto_connect) {
  auto answer = co_await link.request(std::move(request));
  // The wrapper adapts a change that cannot be refused to the form store_change expects, by
  // returning an empty error.
  auto changed = store_change(link, std::move(answer), [&](ipc::Settings& settings) {
    local(settings);
    return std::optional<LinkError>();
  });
  if (!changed) co_return unexpected(std::move(changed.error()));
  co_await announce_change(link, *changed, auto_connect);
  co_return std::move(changed->settings);
}

asio::awaitable<Result<ipc::Settings, LinkError>> set_kill_switch(Link& link, bool enabled) {
  ipc::Request request = ipc::request::SetKillSwitch{enabled};
  std::function<void(ipc::Settings&)> local = [enabled](ipc::Settings& s) {
    s.kill_switch = enabled;
  };
  // Passing false for auto_connect means that turning the switch does not arm an idle tunnel;
  // apply_profiles still arms an active one if its token conditions hold.
  co_return co_await change_settings(link, std::move(request), std::move(local), false);
}

// Never reports an error: without a usable answer it returns the stored settings, or the defaults
// if none are stored.
asio::awaitable<ipc::Settings> fetch_settings(Link& link) {
  ipc::Request request = ipc::request::GetSettings{};
  auto answer = co_await link.request(std::move(request));
  if (answer) {
    if (auto* settings = std::get_if<ipc::response::Settings>(&*answer)) {
      link.lock_state()->file.settings = settings->settings;
      link.save_link_file();
      co_return std::move(settings->settings);
    }
  }
  co_return settings(link);
}

asio::awaitable<std::vector<ipc::TransportOption>> transport_options(Link& link) {
  ipc::Request request = ipc::request::GetTransportOptions{};
  auto answer = co_await link.request(std::move(request));
  if (answer) {
    if (auto* options = std::get_if<ipc::response::TransportOptions>(&*answer)) {
      link.lock_state()->file.transports = options->options;
      link.save_link_file();
      co_return std::move(options->options);
    }
  }
  // The list last received from the core is preferred; the link's fallback list serves only when
  // none was ever stored.
  auto remembered = link.lock_state()->file.transports;
  co_return remembered ? std::move(*remembered) : link.fallback_transports();
}

asio::awaitable<Result<ipc::Settings, LinkError>> set_split_tunnel(Link& link,
                                                                   ipc::SplitTunnel choice) {
  auto handle = split(link);
  if (handle) {
    auto prepared = handle->prepare(choice);
    if (!prepared) co_return unexpected(LinkError::Failed{std::move(prepared.error())});
    // The prepared choice replaces the caller's and is what gets sent, checked and stored from
    // here on. If preparing fails, nothing has been sent or changed yet.
    choice = std::move(*prepared);
  }
  // The choice is copied into the request because the local change below may still need it.
  ipc::Request request = ipc::request::SetSplitTunnel{choice};
  auto answer = co_await link.request(std::move(request));
  auto changed = store_change(link, std::move(answer), [&](ipc::Settings& settings) {
    // What the core would refuse at its next start is refused now, in its words.
    if (auto refused = split_rules::refusal(choice)) {
      return std::optional<LinkError>(LinkError::Core{std::move(*refused), std::nullopt});
    }
    settings.split_tunnel = choice;
    return std::optional<LinkError>();
  });
  if (!changed) co_return unexpected(std::move(changed.error()));
  co_await announce_change(link, *changed, false);
  if (handle) {
    // Only the exact Connected status counts here; a tunnel still coming up is passed as not
    // connected.
    const bool connected = link.lock_state()->tunnel_status == desktop_link::VpnStatus::Connected;
    // Uses the stored result, not `choice`, because the core's answer may differ from what was
    // asked.
    co_await handle->apply(changed->settings.split_tunnel, connected);
  }
  co_return std::move(changed->settings);
}

}  // namespace qv::desktop_vpn::link
