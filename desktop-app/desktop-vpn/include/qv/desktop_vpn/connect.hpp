#pragma once

// The connect orchestration: a connect request to the running core, or a start of the
// packet tunnel with the location and the sign-in token, followed until the core reports an
// outcome; after a failure the configuration stays armed (kill switch) or is stopped.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "qv/base/result.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/event.hpp"

namespace qv::desktop_vpn::link {

using desktop_link::Link;
using desktop_link::LinkError;

inline constexpr std::chrono::milliseconds kConnectPoll{300};
inline constexpr std::chrono::seconds kConnectWait{90};

asio::awaitable<Result<ipc::TunnelState, LinkError>> connect(Link& link, std::string location);

// The error of a start whose tunnel went down, from the last disconnect error's text.
LinkError start_failure(const std::optional<std::string>& last_error);

// The gave_up notice that a tunnel's end carried as its reason, if it did.
std::optional<ipc::notice::GaveUp> gave_up_of(const std::optional<std::string>& last_error);

// "[qv-link] connect to {} failed: {}" with the location and the error.
std::string connect_failure_line(std::string_view location, const LinkError& error);

}  // namespace qv::desktop_vpn::link
