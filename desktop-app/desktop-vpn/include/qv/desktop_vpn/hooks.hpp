#pragma once

// The eight VPN operations handed to the desktop shell (menu bar and account code). Each looks
// the link up when it is called and keeps its reference until it ends; none logs of its own.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/desktop_link/link.hpp"
#include "qv/ipc/connection_state.hpp"

namespace qv::desktop_vpn {

// The shared link, or none before the set-up made one.
using LinkLookup = std::function<std::shared_ptr<desktop_link::Link>()>;

struct Vpn {
  // Connects to the last location; false at once when there is none.
  std::function<asio::awaitable<bool>()> reconnect;
  std::function<asio::awaitable<void>()> disconnect;
  std::function<asio::awaitable<void>()> sign_out;
  std::function<asio::awaitable<ipc::TunnelState>()> state;
  std::function<asio::awaitable<bool>(std::string location)> connect;
  std::function<asio::awaitable<bool>()> kill_switch;
  std::function<asio::awaitable<bool>(bool enabled)> set_kill_switch;
  std::function<std::optional<std::string>()> last_location;
};

Vpn vpn_hooks(LinkLookup lookup);

}  // namespace qv::desktop_vpn
