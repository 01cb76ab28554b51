/*
 * Answers the window's VPN commands by name. A fixed table pairs a name with the arguments it
 * takes, where it runs and a coroutine handler; `invoke` checks the payload against the declared
 * arguments before it starts the handler. The handler reads its values through `Arguments`, calls
 * into the link or the app host, and turns the result into JSON, as a value or as an error.
 * Handlers do not check for missing keys themselves, so a key a handler reads must also be
 * declared in its row. Lasting state stays in the link, not here.
 */
#include "qv/desktop_vpn/command_table.hpp"

#include <fmt/format.h>

#include "qv/base/log.hpp"
#include "qv/desktop_vpn/connect.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/setup_status.hpp"
#include "qv/desktop_vpn/small_commands.hpp"
#include "qv/desktop_vpn/split_app_commands.hpp"
#include "qv/desktop_vpn/statistics.hpp"
#include "qv/desktop_vpn/tunnel_state.hpp"
#include "qv/ipc/messages.hpp"

namespace qv::desktop_vpn::commands {
namespace {

using desktop_link::Link;
using desktop_link::LinkError;
using LinkPtr = std::shared_ptr<Link>;

// The common ending of the handlers whose link call can fail, so that the window gets one error
// form from all of them.
template <class T>
Outcome answer(const Result<T, LinkError>& result) {
  if (!result) return unexpected(link::into_invoke_error(result.error()));
  return json::write(*result);
}

// A settings change of one member: the core's request, or the same change made locally.
template <class T, class Request>
Handler change(std::string_view key, T ipc::Settings::*member, bool auto_connect) {
  // This lambda is a coroutine, so `key`, `member` and `auto_connect` are read from the lambda
  // object and not from the coroutine's frame. The handler must therefore outlive its run, as it
  // does in the static table; running a temporary copy would leave them dangling. `key` is only a
  // view, so it must name a literal or other lasting text.
  return [key, member, auto_connect](LinkPtr link, Arguments args) -> asio::awaitable<Outcome> {
    T value = args.get<T>(key);
    // Request and local change carry the same value, so the setting ends up the same whether or
    // not the core can be reached.
    ipc::Request request = Request{value};
    std::function<void(ipc::Settings&)> local = [member, value](ipc::Settings& s) {
      s.*member = value;
    };
    auto changed =
        co_await link::change_settings(*link, std::move(request), std::move(local), auto_connect);
    co_return answer(changed);
  };
}

asio::awaitable<Outcome> set_auto_connect(LinkPtr link, Arguments args) {
  const bool enabled = args.get<bool>("enabled");
  // The request takes a second value besides the flag, passed as none; the local change touches
  // `auto_connect` alone, so the stored target and networks stay.
  ipc::Request request = ipc::request::SetAutoConnect{enabled, std::nullopt};
  std::function<void(ipc::Settings&)> local = [enabled](ipc::Settings& s) {
    s.auto_connect = enabled;
  };
  auto changed = co_await link::change_settings(*link, std::move(request), std::move(local), true);
  co_return answer(changed);
}

asio::awaitable<Outcome> vpn_connect(LinkPtr link, Arguments args) {
  const auto location = args.get<std::string>("location");
  auto connected = co_await link::connect(*link, location);
  // A failed connect is logged and still returned to the window below.
  if (!connected) {
    base::log::warn(desktop_link::kLinkLog, "{}",
                    link::connect_failure_line(location, connected.error()));
  }
  co_return answer(connected);
}

asio::awaitable<Outcome> vpn_disconnect(LinkPtr link, Arguments) {
  auto ended = co_await link::disconnect(*link);
  co_return answer(ended);
}

// The state call has its own fallbacks and returns a plain value, so there is no error branch; the
// settings, transport and statistics reads work the same way.
asio::awaitable<Outcome> vpn_state(LinkPtr link, Arguments) {
  auto state = co_await link::current_state(*link);
  co_return json::write(state);
}

asio::awaitable<Outcome> vpn_settings(LinkPtr link, Arguments) {
  auto settings = co_await link::fetch_settings(*link);
  co_return json::write(settings);
}

asio::awaitable<Outcome> transport_options(LinkPtr link, Arguments) {
  auto options = co_await link::transport_options(*link);
  co_return json::write(options);
}

asio::awaitable<Outcome> set_split_tunnel(LinkPtr link, Arguments args) {
  auto choice = args.get<ipc::SplitTunnel>("splitTunnel");
  auto changed = co_await link::set_split_tunnel(*link, std::move(choice));
  co_return answer(changed);
}

asio::awaitable<Outcome> statistics(LinkPtr link, Arguments) {
  auto statistics = co_await link::statistics(*link);
  co_return json::write(statistics);
}

asio::awaitable<Outcome> service_status(LinkPtr link, Arguments) {
  co_return link::setup_status_json(link::setup_status(*link));
}

// Fails whatever the state of the link: the fixed text reaches the window as an error, not as a
// value.
asio::awaitable<Outcome> open_vpn_settings(LinkPtr, Arguments) {
  const LinkError error = LinkError::Failed{std::string(kVpnSettingsByAdministrator)};
  co_return unexpected(link::into_invoke_error(error));
}

asio::awaitable<Outcome> form_factor(LinkPtr link, Arguments) {
  co_return std::string(form_factor_name(link->bridge().form_factor()));
}

asio::awaitable<Outcome> legacy_preferences(LinkPtr link, Arguments) {
  // Without a link file the state lives in memory only; the folder then stays none and the answer
  // is the empty preferences.
  std::optional<std::filesystem::path> folder;
  if (link->file_path()) folder = link->file_path()->parent_path();
  // The written text is parsed again so that the window gets an object, not a quoted string. The
  // `desktop_vpn::` is needed because the plain name would find this handler.
  co_return json::Json::parse(write_preferences(desktop_vpn::legacy_preferences(folder)));
}

// The retry, also behind the settings button: the system's settings have no pane for the
// extension here, so asking again (polkit) is what helps.
asio::awaitable<Outcome> mac_extension_retry(LinkPtr link, Arguments) {
  link->bridge().extension_retry();
  co_return json::Json();
}

asio::awaitable<Outcome> mac_connect_pressed(LinkPtr link, Arguments) {
  // The lock is held for this one statement only. Nothing here clears the flag again.
  link->lock_state()->connect_pressed = true;
  co_return json::Json();
}

asio::awaitable<Outcome> split_installed_apps(LinkPtr, Arguments) {
  // The host is asked for at each call, so the table can be built before there is one.
  co_return co_await split::installed_apps_command(app_host());
}

asio::awaitable<Outcome> split_app_details(LinkPtr, Arguments args) {
  co_return co_await split::app_details_command(app_host(),
                                                args.get<std::vector<std::string>>("paths"));
}

asio::awaitable<Outcome> split_pick_app(LinkPtr, Arguments args) {
  co_return co_await split::pick_app_command(app_host(), args.get<std::string>("title"));
}

// The rows under `Runs::Main` have handlers that never wait; a handler with a `co_await` on the
// link or host belongs under `Runs::Task`. The key and type in a row must match what its handler
// reads: "splitTunnel" is declared and read in that spelling.
std::vector<Command> make_table() {
  using ipc::Settings;
  namespace rq = ipc::request;
  // The last argument of `change` is true for the auto-connect target and networks, as in
  // `set_auto_connect`, and false for the other settings.
  return {
      {"service_status", {}, Runs::Main, service_status},
      {"open_vpn_settings", {}, Runs::Main, open_vpn_settings},
      {"form_factor", {}, Runs::Main, form_factor},
      {"legacy_preferences", {}, Runs::Main, legacy_preferences},
      {"mac_connect_pressed", {}, Runs::Main, mac_connect_pressed},
      {"mac_extension_retry", {}, Runs::Main, mac_extension_retry},
      {"mac_extension_settings", {}, Runs::Main, mac_extension_retry},
      {"vpn_connect", {argument<std::string>("location")}, Runs::Task, vpn_connect},
      {"vpn_state", {}, Runs::Task, vpn_state},
      {"vpn_disconnect", {}, Runs::Task, vpn_disconnect},
      {"vpn_settings", {}, Runs::Task, vpn_settings},
      {"transport_options", {}, Runs::Task, transport_options},
      {"set_transport_mode",
       {argument<ipc::TransportMode>("mode")},
       Runs::Task,
       change<ipc::TransportMode, rq::SetTransportMode>("mode", &Settings::transport_mode, false)},
      {"set_openvpn_transport",
       {argument<ipc::OpenVpnTransport>("transport")},
       Runs::Task,
       change<ipc::OpenVpnTransport, rq::SetOpenVpnTransport>("transport",
                                                              &Settings::openvpn_transport, false)},
      {"set_kill_switch",
       {argument<bool>("enabled")},
       Runs::Task,
       change<bool, rq::SetKillSwitch>("enabled", &Settings::kill_switch, false)},
      {"set_filters",
       {argument<ipc::Filters>("filters")},
       Runs::Task,
       change<ipc::Filters, rq::SetFilters>("filters", &Settings::filters, false)},
      {"set_auto_connect", {argument<bool>("enabled")}, Runs::Task, set_auto_connect},
      {"set_auto_connect_target",
       {argument<ipc::AutoConnectTarget>("target")},
       Runs::Task,
       change<ipc::AutoConnectTarget, rq::SetAutoConnectTarget>(
           "target", &Settings::auto_connect_target, true)},
      {"set_auto_connect_networks",
       {argument<ipc::AutoConnectNetworks>("networks")},
       Runs::Task,
       change<ipc::AutoConnectNetworks, rq::SetAutoConnectNetworks>(
           "networks", &Settings::auto_connect_networks, true)},
      {"set_split_tunnel",
       {argument<ipc::SplitTunnel>("splitTunnel")},
       Runs::Task,
       set_split_tunnel},
      {"statistics", {}, Runs::Task, statistics},
      {"split_installed_apps", {}, Runs::Task, split_installed_apps},
      {"split_app_details",
       {argument<std::vector<std::string>>("paths")},
       Runs::Task,
       split_app_details},
      {"split_pick_app", {argument<std::string>("title")}, Runs::Task, split_pick_app},
  };
}

}  // namespace

const json::Value& Arguments::value(std::string_view key) const {
  // A missing key and a payload that is no object both give this shared null, which is static so
  // that the returned reference stays valid.
  static const json::Value null;
  if (payload_.kind() != json::Value::Kind::Object) return null;
  for (const auto& [name, value] : payload_.as_object()) {
    if (name == key) return value;
  }
  return null;
}

const std::vector<Command>& vpn_commands() {
  // Built once at the first call and never changed, so pointers from `find_command` and the
  // handlers' captures stay valid.
  static const std::vector<Command> table = make_table();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const auto& command : vpn_commands()) {
    if (command.name == name) return &command;
  }
  // An unknown name gives null, which must be ruled out before `invoke`, as that takes a
  // reference.
  return nullptr;
}

Result<void, json::Json> check_arguments(std::string_view command,
                                         const std::vector<ArgumentKey>& keys,
                                         const json::Value& payload) {
  // Stops at the first bad argument, in declared order; keys the command does not declare are
  // ignored.
  for (const auto& argument : keys) {
    const json::Value* found = nullptr;
    if (payload.kind() == json::Value::Kind::Object) {
      for (const auto& [name, value] : payload.as_object()) {
        if (name == argument.key) {
          found = &value;
          break;
        }
      }
    }
    // A null counts as absent for an optional argument. For a required one it still goes to the
    // type's own check, while a key that is not there gets the "missing" text: `set_kill_switch`
    // with {} fails with "invalid args `enabled` for command `set_kill_switch`: command
    // set_kill_switch missing required key enabled".
    const bool absent = found == nullptr || found->kind() == json::Value::Kind::Null;
    if (absent && !argument.required) continue;
    auto checked = found != nullptr
                       ? argument.check(*found)
                       : Result<void, std::string>(unexpected(fmt::format(
                             "command {} missing required key {}", command, argument.key)));
    if (!checked) {
      return unexpected(json::Json(fmt::format("invalid args `{}` for command `{}`: {}",
                                               argument.key, command, checked.error())));
    }
  }
  return {};
}

// `command` and `payload` are references held across the wait, so the caller keeps both alive
// until the coroutine ends.
asio::awaitable<Outcome> invoke(const Command& command, std::shared_ptr<Link> link,
                                const json::Value& payload) {
  auto checked = check_arguments(command.name, command.arguments, payload);
  if (!checked) co_return unexpected(std::move(checked.error()));
  co_return co_await command.handler(std::move(link), Arguments(payload));
}

}  // namespace qv::desktop_vpn::commands
