#pragma once

// The VPN settings of the app's 1.x generation, carried over once per user: the 1.x defaults
// reader's record becomes the link's settings (unless it has its own) and the window's
// "from-1.x.json"; the marker "settings-from-1.x" stops later starts from looking again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/desktop_link/link.hpp"
#include "qv/from_1x/defaults.hpp"
#include "qv/ipc/settings.hpp"

namespace qv::desktop_vpn::from_1x {

// The carry-over works on the 1.x reader's record.
using qv::from_1x::LegacyDefaults;

inline constexpr std::string_view kMarkerFile = "settings-from-1.x";

// Reads the 1.x defaults: the record, or the reader's message (then an empty record counts).
using DefaultsReader = std::function<Result<LegacyDefaults, std::string>()>;

// The app's own defaults domain read with an empty keychain map; an unreadable domain gives
// the parser's message.
DefaultsReader own_defaults_reader();

struct CarriedSettings {
  ipc::Settings settings;
  std::vector<std::string> notes;
};

// The 2.0 settings of a 1.x record; apps are found by their desktop-file id in `folders`
// unless the record names their path.
CarriedSettings settings_from_1x(const LegacyDefaults& defaults,
                                 const std::vector<std::filesystem::path>& folders);

// Creates `folder` and the empty marker; a failure is logged as "remembering 1.x's settings:
// {}".
void mark_carried_over(const std::filesystem::path& folder);

// The carry-over of the set-up: none when the marker exists, nothing was found (then the
// marker is written) or there is no reader; otherwise the record, its notes logged.
std::optional<LegacyDefaults> read_1x(const std::filesystem::path& folder,
                                      const DefaultsReader& reader);

// Stores the carried settings when the link has none (saved, the window told) and writes
// "from-1.x.json" and the marker. True when the settings were stored.
bool carry_over(desktop_link::Link& link, const std::filesystem::path& folder,
                const LegacyDefaults& defaults);

}  // namespace qv::desktop_vpn::from_1x
