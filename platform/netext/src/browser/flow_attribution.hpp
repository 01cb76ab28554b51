#pragma once

// The browser process behind a redirected connection.

#include <sys/types.h>

#include <asio/ip/tcp.hpp>

#include "qv/netext/app_proxy.hpp"
#include "qv/netext/browser_interception.hpp"

namespace qv::netext::browser {

// The socket that connected from `browser_side` to `destination` (the address before the
// redirect), the process with the group that holds it, and that process's configured
// identifier and token; empty when any step finds nothing.
FlowMetaData attribute_flow(const asio::ip::tcp::endpoint& browser_side,
                            const asio::ip::tcp::endpoint& destination, gid_t group,
                            const BrowserExecutables& executables);

}  // namespace qv::netext::browser
