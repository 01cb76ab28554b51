#pragma once

// The bodies of the first dispatcher's browser-protection commands: the three that answer a
// status when their blocking work ends, and the two openers that answer null at once.

#include <asio/awaitable.hpp>

#include "command_call.hpp"

namespace qv::desktop_shell::bodies {

asio::awaitable<webview::Outcome> safari_state(Call call);
asio::awaitable<webview::Outcome> safari_enable(Call call);
asio::awaitable<webview::Outcome> safari_disable(Call call);
webview::Outcome safari_open_safari(Call& call);
webview::Outcome safari_open_approval(Call& call);

}  // namespace qv::desktop_shell::bodies
