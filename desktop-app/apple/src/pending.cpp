// Operations declared ahead of their implementation.
#include "qv/desktop_vpn/command_table.hpp"
#include "qv/desktop_vpn/connect.hpp"
#include "qv/desktop_vpn/hooks.hpp"
#include "qv/desktop_vpn/profile.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/sign_out.hpp"
#include "qv/desktop_vpn/statistics.hpp"
#include "qv/desktop_vpn/tunnel_state.hpp"

namespace qv::apple {
namespace link {

VpnProfile system_profile(const ipc::Settings&, const std::optional<std::string>&) {
  return {};
}
std::string profile_text(Link&, const ipc::Settings&, const std::optional<std::string>&) {
  return {};
}
std::string profile_json(Link&, const ipc::Settings&, bool) {
  return {};
}
bool uses_ikev2(Link&, ipc::TransportMode) {
  return false;
}
ProfileKinds profile_kinds(Link&, ipc::TransportMode) {
  return {};
}
// The co_return makes this a coroutine, so callers still get an awaitable to await; it completes
// without touching the link.
asio::awaitable<void> apply_profiles(Link&, ipc::Settings, bool) {
  co_return;
}
asio::awaitable<void> apply_vpn_profile(Link&, ipc::Settings, bool) {
  co_return;
}
asio::awaitable<void> apply_ikev2_profile(Link&, ipc::Settings, bool) {
  co_return;
}

ipc::Settings default_settings() {
  return {};
}
ipc::Settings settings(Link&) {
  return {};
}
// Returns a shared_ptr, so a caller that keeps the result shares ownership of the handle.
std::shared_ptr<SplitHandle> split(Link& link) {
  return link.split_handle();
}
// Answers success with default-constructed settings; the function passed in is not called.
asio::awaitable<Result<ipc::Settings, LinkError>> change_settings(
    Link&, ipc::Request, std::function<void(ipc::Settings&)>, bool) {
  co_return ipc::Settings{};
}
asio::awaitable<Result<ipc::Settings, LinkError>> set_kill_switch(Link&, bool) {
  co_return ipc::Settings{};
}
asio::awaitable<ipc::Settings> fetch_settings(Link&) {
  co_return ipc::Settings{};
}
asio::awaitable<std::vector<ipc::TransportOption>> transport_options(Link&) {
  co_return std::vector<ipc::TransportOption>{};
}
asio::awaitable<Result<ipc::Settings, LinkError>> set_split_tunnel(Link&, ipc::SplitTunnel) {
  co_return ipc::Settings{};
}
LinkError unexpected_response(const ipc::Response&) {
  return LinkError::Failed{""};
}

// The time comes from the clock the link carries, so a link given another clock changes the answer
// here.
std::uint64_t unix_now(Link& link) {
  return link.wall_clock().unix_seconds();
}
std::shared_ptr<Ikev2Handle> ikev2(Link& link) {
  return link.ikev2_handle();
}
asio::awaitable<ipc::Statistics> statistics(Link&) {
  co_return ipc::Statistics{};
}

ipc::TunnelState visible_state(Link&) {
  return ipc::tunnel_state::Disconnected{};
}
void set_tunnel_state(Link&, ipc::TunnelState) {}
// Only the native error's text is carried over, as the detail of a Failed.
LinkError link_error_of(const apple_vpn::NativeError& error) {
  return LinkError::Failed{error.text()};
}
asio::awaitable<Result<ipc::TunnelState, LinkError>> disconnect(Link&) {
  co_return ipc::tunnel_state::Disconnected{};
}
asio::awaitable<ipc::TunnelState> current_state(Link&) {
  co_return ipc::tunnel_state::Disconnected{};
}

// The string is taken by value and so lives in the coroutine frame, while the link is held by
// reference and must outlive the await. The answer is the error NotSignedIn, whatever the
// arguments.
asio::awaitable<Result<ipc::TunnelState, LinkError>> connect(Link&, std::string) {
  co_return unexpected(LinkError::NotSignedIn{});
}
LinkError start_failure(const std::optional<std::string>&) {
  return LinkError::Failed{""};
}
std::string connect_failure_line(std::string_view, const LinkError&) {
  return {};
}

}  // namespace link

namespace ikev2 {
// No value is distinct from Disconnected, which would itself be a state.
std::optional<ipc::TunnelState> view(Link&) {
  return std::nullopt;
}
asio::awaitable<void> stop(Link&) {
  co_return;
}
asio::awaitable<void> release_lease(Link&, std::string) {
  co_return;
}
asio::awaitable<void> disconnect(Link&) {
  co_return;
}
}  // namespace ikev2

asio::awaitable<void> sign_out(desktop_link::Link&) {
  co_return;
}

// The lookup is not called; the result is a value-initialised Vpn.
Vpn vpn_hooks(LinkLookup) {
  return {};
}

namespace commands {
// Ignores the name and returns a reference to the whole payload_, not a copy, so the result must
// not be used after payload_ is gone.
const json::Value& Arguments::value(std::string_view) const {
  return payload_;
}
// The function-local static is built once, on the first call, even when threads race for it, and
// later calls return the same object. Callers may therefore keep the reference.
const std::vector<Command>& vpn_commands() {
  static const std::vector<Command> table;
  return table;
}
// The result is a null pointer for each name, so callers have to test it before dereferencing.
const Command* find_command(std::string_view) {
  return nullptr;
}
// The command and the JSON value are held as references across suspension, so both must live until
// the awaitable finishes; the shared_ptr parameter keeps the link alive by itself.
asio::awaitable<Outcome> invoke(const Command&, std::shared_ptr<desktop_link::Link>,
                                const json::Value&) {
  co_return json::Json();
}
}  // namespace commands

}  // namespace qv::apple
