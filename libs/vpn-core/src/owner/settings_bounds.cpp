/*
 * Checks the size of locations and split-tunnel choices, returning the reason for a refusal or
 * nothing when they fit; an auto-connect location obeys the same limit as one in a connect
 * request.
 */
#include "qv/vpn_core/settings_bounds.hpp"

#include <fmt/format.h>

#include "qv/vpn_core/split.hpp"

namespace qv::vpn_core {

std::optional<std::string> location_refusal(std::string_view location) {
  // Counts bytes, not letters, and a name of exactly kMaxLocationBytes still passes.
  if (location.size() <= kMaxLocationBytes) return std::nullopt;
  return fmt::format("the location name is too long ({} bytes; at most {})", location.size(),
                     kMaxLocationBytes);
}

std::optional<std::string> settings_refusal(const ipc::Settings& settings) {
  if (auto refused = split::size_refusal(settings.split_tunnel)) return refused;
  if (const auto* target =
          std::get_if<ipc::auto_connect_target::Location>(&settings.auto_connect_target)) {
    return location_refusal(target->location);
  }
  return std::nullopt;
}

}  // namespace qv::vpn_core
