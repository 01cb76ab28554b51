#pragma once

// The setup status: its texts, its JSON form, and the "service-status" event that tells the
// window whenever it changes.

#include <string>
#include <string_view>

#include "qv/desktop_link/link.hpp"
#include "qv/desktop_link/setup_status.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_vpn::link {

using desktop_link::Link;
using desktop_link::SetupStatus;
using desktop_link::SetupStep;

// The window event that carries the setup status.
inline constexpr std::string_view kServiceStatus = "service-status";

// "the network extension is starting" and the like.
std::string describe(const SetupStep& step);

// {"kind":"approval","pane":"login_items"} and the like.
json::Json setup_step_json(const SetupStep& step);
// {"connected":…,"error":…[,"setup":…][,"permissions":{"extension":…,"vpn_configuration":…}]}
json::Json setup_status_json(const SetupStatus& status);

// A copy of the last status sent (the answer of "service_status").
SetupStatus setup_status(Link& link);

// Computes the status from the link state; when it differs from the last one sent, stores it
// and emits "service-status". Computing, comparing and storing take one hold of the link lock.
void emit_service_status(Link& link);

// Notes whether the last start was refused the VPN permission; a change emits the status.
void set_permission_refused(Link& link, bool refused);

}  // namespace qv::desktop_vpn::link
