#pragma once

// What the core announces to the app between answers.

#include <optional>
#include <string>
#include <variant>

#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/json_form.hpp"
#include "qv/ipc/problem.hpp"
#include "qv/ipc/settings.hpp"

namespace qv::ipc {

// Something for the user.
namespace notice {

// The core gave up and no longer wants the VPN; `detail` is the failure's text. `problem` is
// always written, as null when there is none.
struct GaveUp {
  std::optional<Problem> problem;
  std::string detail;
  bool operator==(const GaveUp&) const = default;
};
// The sign-in token that the tunnel extension keeps was not readable; `detail` says why.
struct SignInUnreadable {
  std::string detail;
  bool operator==(const SignInUnreadable&) const = default;
};
struct SplitGivenUp {
  bool operator==(const SplitGivenUp&) const = default;
};

}  // namespace notice

using Notice = std::variant<notice::GaveUp, notice::SignInUnreadable, notice::SplitGivenUp>;

namespace event {

struct StateChanged {
  TunnelState state;
  bool operator==(const StateChanged&) const = default;
};
// The whole new settings record.
struct SettingsChanged {
  Settings settings;
  bool operator==(const SettingsChanged&) const = default;
};
struct Notice {
  ipc::Notice notice;
  bool operator==(const Notice&) const = default;
};
// An update to `version` is being installed.
struct Updating {
  std::string version;
  bool operator==(const Updating&) const = default;
};
// An update to `version` is ready to install.
struct UpdateReady {
  std::string version;
  bool operator==(const UpdateReady&) const = default;
};

}  // namespace event

using Event = std::variant<event::StateChanged, event::SettingsChanged, event::Notice,
                           event::Updating, event::UpdateReady>;

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::Notice);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::Event);
