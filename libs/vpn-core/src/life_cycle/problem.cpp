// The problem codes of connection errors.

#include <type_traits>
#include <variant>

#include "qv/vpn_core/life_cycle.hpp"

namespace qv::vpn_core {
namespace {

// Failures that a missing network could explain share this choice: the server is blamed only when
// the device is online.
ipc::Problem unreachable_or_offline(bool online) {
  return online ? ipc::Problem::ServerUnreachable : ipc::Problem::NoNetwork;
}

// An error without an HTTP status depends on `online` only if the request itself failed; the other
// kinds without a status give ServerUnreachable even when offline. With a status, an answer did
// arrive, so the network is not asked about: 503 gives LocationUnavailable, 403 gives
// SignInRefused and 500 falls to ServerUnreachable.
ipc::Problem problem_of_api(const api::ApiError& error, bool online) {
  const auto status = error.http_status();
  if (!status) {
    if (std::holds_alternative<api::ApiError::RequestFailed>(error.kind())) {
      return unreachable_or_offline(online);
    }
    return ipc::Problem::ServerUnreachable;
  }
  switch (*status) {
    case 400:
    case 503:
      return ipc::Problem::LocationUnavailable;
    case 401:
    case 403:
      return ipc::Problem::SignInRefused;
    default:
      return ipc::Problem::ServerUnreachable;
  }
}

}  // namespace

// Chooses by the type held in the error, at compile time for each alternative. Only Middleware,
// Cancelled and Stealth take `online` into account.
ipc::Problem problem_of(const vpn::Error& error, bool online) {
  using E = vpn::Error;
  return std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Setup> || std::is_same_v<T, E::NoHandshake> ||
                      std::is_same_v<T, E::AllFailed>) {
          return ipc::Problem::ServerNotResponding;
        } else if constexpr (std::is_same_v<T, E::RequiresV2>) {
          return ipc::Problem::ProtocolRequiresV2;
        } else if constexpr (std::is_same_v<T, E::ProtocolFailed>) {
          // Any protocol text other than exactly "OpenVPN" counts as IKEv2.
          return e.protocol == "OpenVPN" ? ipc::Problem::OpenVpnFailed : ipc::Problem::Ikev2Failed;
        } else if constexpr (std::is_same_v<T, E::Middleware>) {
          return problem_of_api(e.error, online);
        } else if constexpr (std::is_same_v<T, E::Tunnel> || std::is_same_v<T, E::Platform> ||
                             std::is_same_v<T, E::AnotherVpn>) {
          return ipc::Problem::ThisPc;
        } else if constexpr (std::is_same_v<T, E::NoEndpoint> ||
                             std::is_same_v<T, E::InvalidField> ||
                             std::is_same_v<T, E::NoStealth>) {
          return ipc::Problem::LocationUnavailable;
        } else if constexpr (std::is_same_v<T, E::Cancelled> || std::is_same_v<T, E::Stealth>) {
          return unreachable_or_offline(online);
        } else if constexpr (std::is_same_v<T, E::NoNetwork>) {
          return ipc::Problem::NoNetwork;
        } else if constexpr (std::is_same_v<T, E::WireGuardFailed>) {
          return ipc::Problem::WireGuardFailed;
        } else {
          // Makes a newly added error alternative fail to compile until it gets a branch of its
          // own, instead of passing as StealthFailed.
          static_assert(std::is_same_v<T, E::StealthFailed>);
          return ipc::Problem::StealthFailed;
        }
      },
      error.variant());
}

// The enum value is the index into the names, so both must keep the same order.
std::string_view problem_name(ipc::Problem problem) {
  return ipc::EnumNames<ipc::Problem>::values.at(static_cast<std::size_t>(problem));
}

// Tells errors that count as final from passing ones; close_replaced skips the block for them. A
// 401 is permanent, a 503 is not, and an error without a status never equals any of the three
// codes.
bool is_permanent(const vpn::Error& error) {
  if (error.is<vpn::Error::RequiresV2>()) return true;
  const auto* middleware = error.get_if<vpn::Error::Middleware>();
  if (!middleware) return false;
  const auto status = middleware->error.http_status();
  return status == 400 || status == 401 || status == 403;
}

}  // namespace qv::vpn_core
