/*
 * Lists the failure causes and pairs them with their strings by position.
 */
#pragma once

#include "qv/ipc/json_form.hpp"

namespace qv::ipc {

// The cause of a failure, as the app shows it.
enum class Problem {
  NoNetwork,
  ServerUnreachable,
  ServerNotResponding,
  LocationUnavailable,
  SignInRefused,
  ThisPc,
  WireGuardFailed,
  StealthFailed,
  OpenVpnFailed,
  Ikev2Failed,
  ProtocolRequiresV2,
};

template <>
struct EnumNames<Problem> {
  static constexpr std::string_view record = "enum Problem";
  // The index of a string is the value of its enumerator: ThisPc is 5 and "this_pc" sits at index
  // 5. With fewer strings than the stated size, the rest become empty views without a compile
  // error.
  static constexpr std::array<std::string_view, 11> values = {
      "no_network",           "server_unreachable",  "server_not_responding",
      "location_unavailable", "sign_in_refused",     "this_pc",
      "wire_guard_failed",    "stealth_failed",      "open_vpn_failed",
      "ikev2_failed",         "protocol_requires_v2"};
};

}  // namespace qv::ipc
