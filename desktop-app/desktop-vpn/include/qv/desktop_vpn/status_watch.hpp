#pragma once

// The start-up watchers' status side: the native layer's reports as messages on an unbounded
// channel, and the watcher that applies them to the link state and, while the packet tunnel
// is active, asks the core for its state once a second so that its events keep flowing.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qv/base/clock.hpp"
#include "qv/base/queue.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/desktop_link/setup_status.hpp"
#include "qv/native_vpn/native_vpn.hpp"

namespace qv::desktop_vpn {

namespace status_message {
// The tunnel extension's pending step; none: the network extension is enabled.
struct Setup {
  std::optional<desktop_link::SetupStep> step;
  friend bool operator==(const Setup&, const Setup&) = default;
};
struct Tunnel {
  desktop_link::VpnStatus status = desktop_link::VpnStatus::Invalid;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};
struct Ikev2 {
  desktop_link::VpnStatus status = desktop_link::VpnStatus::Invalid;
  friend bool operator==(const Ikev2&, const Ikev2&) = default;
};
}  // namespace status_message

using StatusMessage =
    std::variant<status_message::Setup, status_message::Tunnel, status_message::Ikev2>;

// One native report as a message: kind 0 the packet tunnel, 2 the IKEv2 configuration, any
// other kind the extension (0 enabled, 1 approval in "login_items", 3 restart, 103 move, any
// other code failed with the message).
StatusMessage status_message_from(std::int32_t kind, std::int32_t code,
                                  const std::optional<std::string>& message);

using StatusSender = base::QueueSender<StatusMessage>;
using StatusReceiver = base::QueueReceiver<StatusMessage>;

// An unbounded channel: a report never waits.
std::pair<StatusSender, StatusReceiver> make_status_channel();

// The function behind the native status callback: each report goes on the channel.
native_vpn::StatusCallback status_sender(StatusSender sender);

// The status watcher: ends when the channel closes. `clock` paces the one-second tick and
// outlives the task.
asio::awaitable<void> watch_status(std::shared_ptr<desktop_link::Link> link,
                                   StatusReceiver receiver, base::Clock& clock);

// Asks the core for its state and stores it (the visible state when the core cannot be asked);
// re-applies the profiles when the core reported other settings meanwhile.
asio::awaitable<void> refresh_state(std::shared_ptr<desktop_link::Link> link);

}  // namespace qv::desktop_vpn
