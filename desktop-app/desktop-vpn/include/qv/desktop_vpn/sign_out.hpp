#pragma once

// The VPN side of sign-out: the VPN stopped, the extension's copy of the sign-in forgotten.

#include <asio/awaitable.hpp>

#include "qv/desktop_link/link.hpp"

namespace qv::desktop_vpn {

// Never fails; each failure is logged and the sign-out goes on.
asio::awaitable<void> sign_out(desktop_link::Link& link);

}  // namespace qv::desktop_vpn
