/*
 * Brings the settings of an installed 1.x into 2.0's link file. read_1x reads the old defaults
 * unless a marker in the data folder shows that this was already settled; carry_over converts them
 * with settings_from_1x, stores them only where 2.0 has no settings yet, tells the window and
 * writes the old preferences to a file of their own. The marker is set last, so a run that ends
 * before it is repeated at the next start.
 */
#include "qv/desktop_vpn/from_1x.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "qv/base/log.hpp"
#include "qv/desktop_link/desktop_log.hpp"
#include "qv/desktop_native/native.hpp"
#include "qv/desktop_vpn/small_commands.hpp"
#include "qv/desktop_vpn/split_apps.hpp"
#include "qv/ipc/messages.hpp"

namespace qv::desktop_vpn::from_1x {

// The carry-over works on the 1.x reader's records.
using namespace qv::from_1x;

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "qv_desktop_vpn";

// The first entry directly in `folders` whose desktop-file id is `id`.
std::optional<std::string> find_app(const std::string& id, const std::vector<fs::path>& folders) {
  // A folder that is absent or cannot be read sets `error`, which ends the inner loop without
  // throwing, and the search goes on with the next folder.
  for (const auto& folder : folders) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() != ".desktop") continue;
      if (split::bundle_identifier(it->path()) == id) return it->path().string();
    }
  }
  return std::nullopt;
}

}  // namespace

CarriedSettings settings_from_1x(const LegacyDefaults& defaults,
                                 const std::vector<fs::path>& folders) {
  CarriedSettings carried;
  auto& settings = carried.settings;
  settings.kill_switch = defaults.kill_switch;
  const bool wifi = defaults.auto_connect_wifi;
  const bool ethernet = defaults.auto_connect_ethernet;
  // The main switch alone is not enough: with auto_connect on but both Wi-Fi and Ethernet off, the
  // result is false.
  settings.auto_connect = (wifi || ethernet) && defaults.auto_connect;
  // Wi-Fi without Ethernet becomes AnyWifi and the other combinations become AnyNetwork. Ethernet
  // alone therefore widens to any network, which the note below records when auto-connect was on.
  settings.auto_connect_networks =
      wifi && !ethernet ? ipc::AutoConnectNetworks::AnyWifi : ipc::AutoConnectNetworks::AnyNetwork;
  if (!wifi && ethernet && defaults.auto_connect) {
    carried.notes.push_back("auto-connect: without Wi-Fi in 1.x, any network in 2.0");
  }
  if (defaults.auto_connect_location) {
    settings.auto_connect_target =
        ipc::auto_connect_target::Location{*defaults.auto_connect_location};
  } else {
    settings.auto_connect_target = ipc::auto_connect_target::LastLocation{};
  }
  settings.filters = {defaults.ad_blocking, defaults.anti_malware, defaults.family_safe};
  auto& split = settings.split_tunnel;
  split.enabled = defaults.split_enabled;
  split.mode = ipc::SplitMode::Exclude;
  // Only the list of the mode in use is carried: domains in Domains mode, otherwise apps.
  if (defaults.split_mode == LegacySplitMode::Domains) {
    split.domains = defaults.split_domains;
  } else {
    for (const auto& app : defaults.split_apps) {
      // A path stored by 1.x is taken as it is; the folders are searched by identifier only when
      // there is none.
      auto path = app.match_path ? app.match_path : find_app(app.signing_identifier, folders);
      if (!path) {
        carried.notes.push_back(
            fmt::format("split tunnelling: {} is not installed, left out", app.signing_identifier));
        continue;
      }
      // Two 1.x entries can lead to the same path. The first one wins, which keeps apps and
      // app_signatures at one entry per path and in the same order.
      if (std::ranges::find(split.apps, *path) != split.apps.end()) continue;
      split.apps.push_back(*path);
      split.app_signatures.push_back({*path, app.signing_identifier, app.designated_requirement});
    }
  }
  settings.transport_mode = ipc::TransportMode::WireGuard;
  settings.openvpn_transport = ipc::OpenVpnTransport::Auto;
  return carried;
}

// A missing domain or missing bytes is not an error: read_defaults then gets an empty dictionary.
// Only bytes that do not parse make the reader fail.
DefaultsReader own_defaults_reader() {
  return []() -> Result<LegacyDefaults, std::string> {
    const auto domain = desktop_native::own_defaults_domain();
    const auto bytes = domain ? desktop_native::defaults_plist(*domain) : std::nullopt;
    PlistDictionary dictionary;
    if (bytes) {
      auto parsed = parse_defaults(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!parsed) return unexpected(parsed.error().text());
      dictionary = std::move(*parsed);
    }
    return read_defaults({std::move(dictionary), {}});
  };
}

// Only the marker's existence counts, so nothing is written into it. A failure is logged and not
// returned; the next start then finds no marker and reads 1.x again.
void mark_carried_over(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::ofstream marker(folder / std::string(kMarkerFile), std::ios::trunc);
  if (!marker) {
    base::log::warn(kLog, "remembering 1.x's settings: {}",
                    fmt::format("{} cannot be written", (folder / kMarkerFile).string()));
  }
}

std::optional<LegacyDefaults> read_1x(const fs::path& folder, const DefaultsReader& reader) {
  std::error_code error;
  // symlink_status looks at the entry itself, so even a link that leads nowhere counts as the
  // marker. A status that cannot be read is treated like a missing marker.
  const auto marker = fs::symlink_status(folder / std::string(kMarkerFile), error);
  if (!error && marker.type() != fs::file_type::not_found) return std::nullopt;
  LegacyDefaults defaults;
  if (reader) {
    auto read = reader();
    if (read) {
      defaults = std::move(*read);
    } else {
      base::log::warn(kLog, "1.x's settings: {}", read.error());
    }
  }
  // With nothing to carry over, the marker is set right away and later starts return before they
  // call the reader.
  if (!defaults.found) {
    mark_carried_over(folder);
    return std::nullopt;
  }
  for (const auto& note : defaults.notes) base::log::info(kLog, "1.x's settings: {}", note);
  return defaults;
}

bool carry_over(desktop_link::Link& link, const fs::path& folder, const LegacyDefaults& defaults) {
  auto carried = settings_from_1x(defaults, split::application_folders());
  for (const auto& note : carried.notes) base::log::info(kLog, "1.x's settings: {}", note);
  bool stored = false;
  {
    auto state = link.lock_state();
    // The check and the store share one lock, so settings that 2.0 already has are not
    // overwritten. The location is also filled only when empty. The lock ends with this block,
    // before the link file is saved.
    if (!state->file.settings) {
      state->file.settings = carried.settings;
      if (!state->file.location) state->file.location = defaults.last_location;
      stored = true;
    }
  }
  if (stored) {
    link.save_link_file();
    link.window().emit(desktop_link::kServiceEvent,
                       json::write(ipc::Event(ipc::event::SettingsChanged{carried.settings})));
    base::log::info(kLog, "1.x's settings carried over");
  } else {
    base::log::info(kLog, "1.x's settings: 2.0 has its own, kept");
  }
  // The preferences are written whether or not the settings were stored.
  Preferences preferences{
      {}, defaults.language, defaults.last_location, defaults.dark_mode ? "dark" : "light"};
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::ofstream out(folder / std::string(kLegacyPreferencesFile), std::ios::trunc);
  if (out) out << write_preferences(preferences);
  if (!out) {
    base::log::warn(
        kLog, "keeping 1.x's preferences: {}",
        fmt::format("{} cannot be written", (folder / kLegacyPreferencesFile).string()));
  }
  out.close();
  mark_carried_over(folder);
  return stored;
}

}  // namespace qv::desktop_vpn::from_1x
