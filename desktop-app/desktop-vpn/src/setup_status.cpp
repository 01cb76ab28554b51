/*
 * Derives what the window shows about setup from the link state: whether the service counts as
 * connected, which step is still open and why, and the JSON form of both. A change runs through
 * one path, which computes the status afresh, compares it with the stored copy, stores it and
 * emits it only when it differs. Readers get that stored copy, so code that changes an input of
 * the computation has to trigger the emit path for the change to become visible.
 */
#include "qv/desktop_vpn/setup_status.hpp"

#include <fmt/format.h>

namespace qv::desktop_vpn::link {
namespace {

namespace step = desktop_link::setup_step;
using desktop_link::Permissions;
using desktop_link::VpnConfigurationState;

std::string_view configuration_name(VpnConfigurationState state) {
  switch (state) {
    case VpnConfigurationState::Checking:
      return "checking";
    case VpnConfigurationState::NotAdded:
      return "not_added";
    case VpnConfigurationState::Refused:
      return "refused";
    case VpnConfigurationState::Ready:
      break;
  }
  return "ready";
}

// Works out two views of one state. In the permissions a refusal outranks whatever the tunnel
// status says, while in the status itself an open extension step outranks the refusal.
SetupStatus compute(const desktop_link::LinkState& state) {
  Permissions permissions;
  permissions.extension = state.extension_step;
  if (state.vpn_permission_refused) {
    permissions.vpn_configuration = VpnConfigurationState::Refused;
  } else if (!state.tunnel_status_seen) {
    permissions.vpn_configuration = VpnConfigurationState::Checking;
  } else if (state.tunnel_status == desktop_link::VpnStatus::Invalid) {
    permissions.vpn_configuration = VpnConfigurationState::NotAdded;
  } else {
    permissions.vpn_configuration = VpnConfigurationState::Ready;
  }
  SetupStatus status;
  if (state.extension_step) {
    status.error = describe(*state.extension_step);
    status.setup = state.extension_step;
  } else if (state.tunnel_status_seen) {
    status.connected = true;
    // A refused permission still counts as connected and sets no error; only the setup step asks
    // for it. Before a first tunnel status has been seen, the same refusal appears in the
    // permissions while setup says Starting.
    if (state.vpn_permission_refused) status.setup = step::VpnPermission{};
  } else {
    status.error = "the VPN configuration is loading";
    status.setup = step::Starting{};
  }
  status.permissions = std::move(permissions);
  return status;
}

}  // namespace

std::string describe(const SetupStep& setup) {
  struct Text {
    std::string operator()(step::Starting) const { return "the network extension is starting"; }
    std::string operator()(step::Approval) const {
      return "the network extension waits for the user's approval";
    }
    std::string operator()(step::Restart) const {
      return "the network extension is ready after a restart of the Mac";
    }
    std::string operator()(step::Move) const { return "the app is not in the Applications folder"; }
    std::string operator()(const step::Failed& failed) const {
      return fmt::format("the network extension could not be installed: {}", failed.detail);
    }
    std::string operator()(step::VpnPermission) const { return "the VPN permission was not given"; }
  };
  // The visitor must accept each alternative of the variant, so a step type without a matching
  // overload stops the build.
  return std::visit(Text{}, setup);
}

json::Json setup_step_json(const SetupStep& setup) {
  json::Json out = json::Json::object();
  if (std::holds_alternative<step::Starting>(setup)) {
    out["kind"] = "starting";
  } else if (const auto* approval = std::get_if<step::Approval>(&setup)) {
    out["kind"] = "approval";
    out["pane"] = approval->pane == step::Pane::LoginItems ? "login_items" : "privacy_security";
  } else if (std::holds_alternative<step::Restart>(setup)) {
    out["kind"] = "restart";
  } else if (std::holds_alternative<step::Move>(setup)) {
    out["kind"] = "move";
  } else if (const auto* failed = std::get_if<step::Failed>(&setup)) {
    out["kind"] = "failed";
    out["detail"] = failed->detail;
  } else {
    // Takes whatever the branches above did not match, so a new step type needs its own branch
    // there.
    out["kind"] = "vpn_permission";
  }
  return out;
}

json::Json setup_status_json(const SetupStatus& status) {
  json::Json out = json::Json::object();
  out["connected"] = status.connected;
  // The error key is present in each answer, as null when there is none, while setup and
  // permissions are left out when unset.
  out["error"] = status.error ? json::Json(*status.error) : json::Json();
  if (status.setup) out["setup"] = setup_step_json(*status.setup);
  if (status.permissions) {
    json::Json permissions = json::Json::object();
    permissions["extension"] = status.permissions->extension
                                   ? setup_step_json(*status.permissions->extension)
                                   : json::Json();
    permissions["vpn_configuration"] = configuration_name(status.permissions->vpn_configuration);
    out["permissions"] = std::move(permissions);
  }
  return out;
}

SetupStatus setup_status(Link& link) {
  return link.lock_state()->setup_status;
}

void emit_service_status(Link& link) {
  // Held to the end of the function, so it spans both the store and the emit.
  auto order = link.hold_emit_order();
  SetupStatus status;
  {
    auto state = link.lock_state();
    status = compute(*state);
    if (status == state->setup_status) return;
    state->setup_status = status;
  }
  link.window().emit(kServiceStatus, setup_status_json(status));
}

void set_permission_refused(Link& link, bool refused) {
  {
    auto state = link.lock_state();
    if (state->vpn_permission_refused == refused) return;
    state->vpn_permission_refused = refused;
  }
  // Called after the block above has released the state lock, because the function takes that lock
  // itself.
  emit_service_status(link);
}

}  // namespace qv::desktop_vpn::link
