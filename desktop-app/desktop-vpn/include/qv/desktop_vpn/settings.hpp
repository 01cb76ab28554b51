#pragma once

// The VPN settings as the app keeps them: its defaults, the reads and changes that go to the
// core while the packet tunnel runs and to the link state while it does not, and the
// split-tunnel choice.
//
// A local change takes its copy, changes it and stores it in one hold of the link lock, so
// two local changes never undo each other.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/ipc/request.hpp"
#include "qv/ipc/settings.hpp"

namespace qv::desktop_vpn::link {

using desktop_link::Link;
using desktop_link::LinkError;

// The settings the app assumes when none are stored: the kill switch on, otherwise as
// ipc::Settings{}.
ipc::Settings default_settings();

// The stored settings, or the defaults. Never fails.
ipc::Settings settings(Link& link);
// The split handle, or none.
std::shared_ptr<SplitHandle> split(Link& link);

// One settings change: `request` to the core, or `local` on the stored settings when the core
// cannot be reached; then stored, saved and the profiles applied.
asio::awaitable<Result<ipc::Settings, LinkError>> change_settings(
    Link& link, ipc::Request request, std::function<void(ipc::Settings&)> local, bool auto_connect);
asio::awaitable<Result<ipc::Settings, LinkError>> set_kill_switch(Link& link, bool enabled);
// The core's settings when it answers, else the stored ones. Never fails.
asio::awaitable<ipc::Settings> fetch_settings(Link& link);
// The core's list when it answers, else the remembered one, else the fallback list.
asio::awaitable<std::vector<ipc::TransportOption>> transport_options(Link& link);

// The split-tunnel choice: prepared by the split handle, sent to the core (or stored), the
// profiles applied, the proxy rewritten.
asio::awaitable<Result<ipc::Settings, LinkError>> set_split_tunnel(Link& link,
                                                                   ipc::SplitTunnel choice);

// "unexpected response: " and the answer.
LinkError unexpected_response(const ipc::Response& response);

}  // namespace qv::desktop_vpn::link
