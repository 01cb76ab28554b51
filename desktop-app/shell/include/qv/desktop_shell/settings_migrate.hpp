#pragma once

// The move from the app's 1.x generation: its sign-in and message state carried over once,
// its leftovers removed once, its split-tunnel configurations cleaned up once. Each step runs
// at every start until a marker in the data folder records that it succeeded.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv/from_1x/property_list.hpp"
#include "qv/native_vpn/native_bridge.hpp"

namespace qv::desktop_shell {

inline constexpr std::string_view kMigratedMarker = "migrated-from-1.x";
inline constexpr std::string_view kCleanedUpMarker = "cleaned-up-1.x";
inline constexpr std::string_view kCleanedUpSplitMarker = "cleaned-up-1.x-split";

// Creates `folder` and the empty marker `name`; a failure is logged.
void remember_marker(const std::filesystem::path& folder, std::string_view name);

// The 1.x defaults domain `domain` (none: the app's own); empty when missing, empty or
// unreadable (then with a warning).
from_1x::PlistDictionary read_1x_defaults(std::optional<std::string> domain = {});

// The 1.x sign-in (unless 2.0 has one) and message state (unless "messages.json" exists).
void carry_over_1x(const std::filesystem::path& folder);

// The 1.x keychain item, defaults keys, suite keys and group files.
void remove_1x_leftovers(const std::filesystem::path& folder);

// Both set-up steps, each unless its marker says it is done.
void finish_1x_move(const std::filesystem::path& folder);

// The native clean-up of the 1.x split-tunnel configurations, under the split-proxy lock.
asio::awaitable<void> cleanup_1x_split(std::filesystem::path folder,
                                       std::shared_ptr<native_vpn::NativeBridge> bridge);

}  // namespace qv::desktop_shell
