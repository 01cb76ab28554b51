#pragma once

// Bounds on what the app hands the core beyond what the records themselves check: a list or
// a name past its bound is refused whole with a text saying so, never cut.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qv/ipc/settings.hpp"

namespace qv::vpn_core {

// The longest location name taken, in bytes; the service's names are a few dozen.
inline constexpr std::size_t kMaxLocationBytes = 256;

// "the location name is too long (N bytes; at most 256)", or none.
std::optional<std::string> location_refusal(std::string_view location);

// Why `settings` cannot be taken: a split-tunnel list or the auto-connect location past its
// bound. None when they are within.
std::optional<std::string> settings_refusal(const ipc::Settings& settings);

}  // namespace qv::vpn_core
