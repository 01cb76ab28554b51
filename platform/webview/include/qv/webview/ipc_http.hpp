#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/webview/http_answer.hpp"
#include "qv/webview/reply.hpp"

// The HTTP form of the page's calls, shared by every transport that carries them (the window's
// ipc: scheme, a driver's routed requests): the page POSTs the argument object to
// <ipc origin>/<command> and reads 200 with the value as JSON, or 400 with the error as JSON.
// Every answer names the calling page's origin as the one allowed to read it.

namespace qv::webview {

// The answer for a method other than POST: 204 to a preflight (OPTIONS), 405 otherwise. Nothing
// for POST, which goes to the router.
std::optional<HttpAnswer> answer_without_call(std::string_view method, const std::string& origin);

// The answer carrying a call's outcome.
HttpAnswer answer_outcome(const Outcome& outcome, const std::string& origin);

// The command named by a request path: "/vpn_state" gives "vpn_state".
std::string command_of_path(std::string_view path);

}  // namespace qv::webview
